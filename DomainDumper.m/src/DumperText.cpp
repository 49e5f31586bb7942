#include "DumperText.h"

#include <algorithm>
#include <cctype>

#include "Utf.h"

namespace domaindumper {

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool is_password_key(std::string_view key) {
    key = trim(key);
    return iequals(key, "PWD") || iequals(key, "PASSWORD");
}

// The length of a URI scheme followed by "://" at the start of `text`, or 0.
std::size_t scheme_length(std::string_view text) {
    std::size_t i = 0;
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    return text.substr(i, 3) == "://" ? i + 3 : 0;
}

// Masks the values of password keys of "&"-separated key=value pairs.
std::string mask_query(std::string_view query) {
    std::string out;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && is_password_key(pair.substr(0, eq)) && eq + 1 < pair.size()) {
            out += pair.substr(0, eq + 1);
            out += kMasked;
        } else {
            out += pair;
        }
        if (amp == std::string_view::npos) return out;
        out += '&';
        query.remove_prefix(amp + 1);
    }
}

// A text in the URI form.
std::string mask_uri(std::string_view text, std::size_t after_scheme) {
    std::string out(text.substr(0, after_scheme));
    std::string_view rest = text.substr(after_scheme);
    const std::size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user_info = authority.substr(0, at);
        const std::size_t colon = user_info.find(':');
        if (colon != std::string_view::npos && colon + 1 < user_info.size()) {
            out += user_info.substr(0, colon + 1);
            out += kMasked;
        } else {
            out += user_info;
        }
        out += authority.substr(at);
    } else {
        out += authority;
    }
    if (authority_end == std::string_view::npos) return out;
    rest.remove_prefix(authority_end);
    const std::size_t question = rest.find('?');
    if (question == std::string_view::npos) {
        out += rest;
        return out;
    }
    out += rest.substr(0, question + 1);
    rest.remove_prefix(question + 1);
    const std::size_t hash = rest.find('#');
    out += mask_query(rest.substr(0, hash));
    if (hash != std::string_view::npos) out += rest.substr(hash);
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A "user/password[@alias]" text (the alias after the last "@") as
// "user/****[@alias]": the user is one word of letters, digits and "_$#.-",
// and the password holds no "/" (so that a path stays a path). Anything else,
// and an empty password, is kept.
std::string mask_user_password(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::string(text);
    for (std::size_t i = 0; i < slash; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '_' && c != '$' && c != '#' && c != '.' && c != '-') return std::string(text);
    }
    const std::size_t at = text.rfind('@');
    const std::size_t end = at != std::string_view::npos && at > slash ? at : text.size();
    const std::string_view password = text.substr(slash + 1, end - slash - 1);
    if (password.empty() || password.find('/') != std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, slash + 1));
    out += kMasked;
    out += text.substr(end);
    return out;
}

// A password key: the whole key, or its last blank-separated word.
bool is_password_pair_key(std::string_view key) {
    key = trim(key);
    if (is_password_key(key)) return true;
    const std::size_t blank = key.find_last_of(" \t");
    return blank != std::string_view::npos && is_password_key(key.substr(blank + 1));
}

// Where the next blank-separated pair begins in `value` (a word right after a
// blank, directly followed by "="), or npos.
std::size_t next_pair(std::string_view value) {
    for (std::size_t i = 1; i < value.size(); ++i) {
        if (!is_blank(value[i - 1]) || is_blank(value[i]) || value[i] == '=') continue;
        std::size_t j = i;
        while (j < value.size() && !is_blank(value[j]) && value[j] != '=') ++j;
        if (j < value.size() && value[j] == '=') return i;
        i = j;
    }
    return std::string_view::npos;
}

// One ";"-part holding "=": "key=value", or blank-separated pairs
// "user=u password=p host=h". A value in braces or quotes runs to its closing
// brace or quote; otherwise up to the blanks before the next pair.
std::string mask_pairs(std::string_view part) {
    std::string out;
    while (true) {
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            out += part;
            return out;
        }
        const std::string_view key = part.substr(0, eq);
        std::string_view rest = part.substr(eq + 1);
        std::size_t value_blanks = 0;
        while (value_blanks < rest.size() && is_blank(rest[value_blanks])) ++value_blanks;
        std::size_t value_size = rest.size();
        const char open = value_blanks < rest.size() ? rest[value_blanks] : '\0';
        if (open == '{') {
            value_size = rest.size();  // a braced value fills its ";"-part
        } else if (open == '\'' || open == '"') {
            // To the closing quote when a blank-separated pair follows it;
            // else the whole rest of the part.
            const std::size_t close = rest.find(open, value_blanks + 1);
            if (close != std::string_view::npos) {
                const std::string_view after = rest.substr(close + 1);
                std::size_t gap = 0;
                while (gap < after.size() && is_blank(after[gap])) ++gap;
                if (after.empty() || (gap > 0 && next_pair(after) == gap)) value_size = close + 1;
            }
        } else if (const std::size_t next = next_pair(rest); next != std::string_view::npos) {
            value_size = next;
            while (value_size > value_blanks && is_blank(rest[value_size - 1])) --value_size;
        }
        const std::string_view value = rest.substr(0, value_size);
        out += key;
        out += '=';
        if (is_password_pair_key(key) && !trim(value).empty()) {
            out += kMasked;
        } else if (const std::size_t scheme = scheme_length(value.substr(std::min(value_blanks, value.size()))); scheme != 0) {
            out += value.substr(0, value_blanks);
            out += mask_uri(value.substr(value_blanks), scheme);
        } else {
            out += value;
        }
        if (value_size >= rest.size()) return out;
        part = rest.substr(value_size);
        // The blanks before the next pair are kept; the pair's key starts after them.
        std::size_t gap = 0;
        while (gap < part.size() && is_blank(part[gap])) ++gap;
        out += part.substr(0, gap);
        part.remove_prefix(gap);
    }
}

// The end of a value that starts at `start` of a ";"-separated list: the
// next ";" outside braces ("}}" inside braces is a brace of the value).
std::size_t value_end(std::string_view text, std::size_t start) {
    std::size_t i = start;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '{') {
        ++i;
        while (i < text.size()) {
            if (text[i] == '}') {
                if (i + 1 < text.size() && text[i + 1] == '}') {
                    i += 2;
                    continue;
                }
                ++i;
                break;
            }
            ++i;
        }
    }
    const std::size_t semi = text.find(';', i);
    return semi == std::string_view::npos ? text.size() : semi;
}

}  // namespace

std::string EscapeAttribute(std::string_view text) {
    // Every ill-formed sequence becomes U+FFFD through the suite's one conversion.
    const std::string clean = base::utf16_to_utf8(base::utf8_to_utf16(text));
    std::string out;
    out.reserve(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(clean[i]);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default:
            if (c < 0x20) {
                out += kReplacement;  // no XML text can hold these
            } else if (c == 0xEF && i + 2 < clean.size() && static_cast<unsigned char>(clean[i + 1]) == 0xBF &&
                       (static_cast<unsigned char>(clean[i + 2]) == 0xBE || static_cast<unsigned char>(clean[i + 2]) == 0xBF)) {
                out += kReplacement;  // U+FFFE, U+FFFF
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

std::string MaskConnectionString(std::string_view text) {
    // A whole text in the form "user/password[@alias]" (its password may hold ";").
    if (text.find('=') == std::string_view::npos && scheme_length(trim(text)) == 0) return mask_user_password(text);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::string_view rest = text.substr(pos);
        std::size_t blanks = 0;
        while (blanks < rest.size() && is_blank(rest[blanks])) ++blanks;
        std::size_t end;
        if (const std::size_t scheme = scheme_length(rest.substr(blanks)); scheme != 0) {
            // A URI: to the next ";".
            const std::size_t semi = rest.find(';');
            end = semi == std::string_view::npos ? text.size() : pos + semi;
            out += rest.substr(0, blanks);
            out += mask_uri(text.substr(pos + blanks, end - pos - blanks), scheme);
        } else {
            const std::size_t mark = text.find_first_of("=;", pos);
            if (mark == std::string_view::npos || text[mark] == ';') {
                // A part without "=": an authentication "user/password[@alias]"
                // or kept.
                end = mark == std::string_view::npos ? text.size() : mark;
                out += mask_user_password(text.substr(pos, end - pos));
            } else {
                end = value_end(text, mark + 1);
                out += mask_pairs(text.substr(pos, end - pos));
            }
        }
        if (end >= text.size()) return out;
        out += ';';
        pos = end + 1;
    }
}

std::string MaskAuthentication(std::string_view text) { return MaskConnectionString(text); }

}  // namespace domaindumper
