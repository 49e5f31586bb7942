#include "DumperText.h"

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
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const std::string_view rest = text.substr(pos);
        std::size_t blanks = 0;
        while (blanks < rest.size() && (rest[blanks] == ' ' || rest[blanks] == '\t')) ++blanks;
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
                // A part without "=": kept.
                end = mark == std::string_view::npos ? text.size() : mark;
                out += text.substr(pos, end - pos);
            } else {
                const std::string_view key = text.substr(pos, mark - pos);
                end = value_end(text, mark + 1);
                const std::string_view value = text.substr(mark + 1, end - mark - 1);
                out += key;
                out += '=';
                std::size_t value_blanks = 0;
                while (value_blanks < value.size() && (value[value_blanks] == ' ' || value[value_blanks] == '\t')) ++value_blanks;
                if (is_password_key(key) && !trim(value).empty()) {
                    out += kMasked;
                } else if (const std::size_t scheme = scheme_length(value.substr(value_blanks)); scheme != 0) {
                    out += value.substr(0, value_blanks);
                    out += mask_uri(value.substr(value_blanks), scheme);
                } else {
                    out += value;
                }
            }
        }
        if (end >= text.size()) return out;
        out += ';';
        pos = end + 1;
    }
}

std::string MaskAuthentication(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::string(text);
    const std::size_t at = text.rfind('@');
    const std::size_t end = at != std::string_view::npos && at > slash ? at : text.size();
    if (end == slash + 1) return std::string(text);
    std::string out(text.substr(0, slash + 1));
    out += kMasked;
    out += text.substr(end);
    return out;
}

}  // namespace domaindumper
