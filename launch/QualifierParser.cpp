/*
 * Joins the process arguments into one fixed-size text, splits that text into tokens and hands the
 * recognised ones to ApplyLaunchOption as numbered options. SetProgramArguments stores the joined
 * arguments and marks the text as not built; the next read builds it. PreScanQualifiers and
 * ParseQualifiers both draw on NextToken, which keeps its place in file-wide variables, so the
 * pre-scan rewinds at its end to let the main pass read the same text again. Nothing here locks
 * those variables, so the calls belong on one thread.
 */
#include "QualifierParser.h"

#include <cstdlib>
#include <cstring>

#include "LaunchOptions.h"

namespace {

constexpr std::size_t kTextSize = 1024;
// Longest name or value a token keeps. Characters past it are dropped but still stepped over, so
// the next token starts in the right place.
constexpr std::size_t kFieldSize = 255;

std::string g_arguments;
std::string g_text;       // exactly kTextSize characters once built
std::size_t g_position = 0;  // 0 = not built; else 1-based
DefaultExtensionFields g_extensions = {{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
                                       {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};

bool NeedsQuotes(const std::string& a) { return a.empty() || a.find_first_of(" \"") != std::string::npos; }

std::string Quote(const std::string& a) {
    std::string q = "\"";
    for (char c : a) {
        q += c;
        if (c == '"') q += '"';
    }
    return q + "\"";
}

// Builds the padded text from the arguments and the environment. Arguments of 10 characters take
// 11 with the separating blank, which leaves 1013 for tolv_param; a longer value is left out whole
// rather than cut.
void BuildText() {
    std::string text = g_arguments.substr(0, kTextSize);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) text += ' ';
    const char* param = std::getenv("tolv_param");
    // The text can be 1025 characters here, when 1024 arguments characters got a blank added.
    // Without the min the unsigned subtraction would wrap to a huge room.
    if (param && std::strlen(param) <= kTextSize - std::min(text.size(), kTextSize)) text += param;
    text.resize(kTextSize, ' ');
    g_text = std::move(text);
    g_position = 1;
}

// A qualifier name matches when it is the start of the qualifier and at least
// `minimum` characters long.
bool Matches(const std::string& name, const char* qualifier, std::size_t minimum) {
    const std::size_t n = std::strlen(qualifier);
    // The comparison is case-sensitive and relies on NextToken having put the name in upper case.
    // With a minimum of 2, /Q and /QUI match /QUIET, while /QUIETLY is too long to match.
    return name.size() >= minimum && name.size() <= n && std::strncmp(name.c_str(), qualifier, name.size()) == 0;
}

void Apply(int code, const std::string& text) {
    ApplyLaunchOption(code, text.c_str(), static_cast<std::int32_t>(text.size()));
}

// Drops the folder and the extension, and also a purely numeric suffix after the extension:
// "C:\parts\wheel.cl.12" first becomes "wheel.cl" and then "wheel". A name such as "part.5" loses
// just the number.
std::string FileBaseName(const std::string& path) {
    std::string name = path.substr(path.find_last_of("\\/:") == std::string::npos ? 0 : path.find_last_of("\\/:") + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name;
    const std::string after = name.substr(dot + 1);
    const bool digits = !after.empty() && after.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        name.resize(dot);
        dot = name.rfind('.');
        if (dot != std::string::npos) name.resize(dot);
        return name;
    }
    name.resize(dot);
    return name;
}

}  // namespace

std::string JoinArguments(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& a : arguments) {
        if (!out.empty()) out += ' ';
        const bool slash = !a.empty() && a[0] == '/';
        const std::size_t eq = a.find('=');
        const std::size_t second = a.find('/', 1);
        // "/usr/part.cl" has its second slash before any "=", so it is quoted and NextToken then
        // sees a leading quote and reads a plain parameter. In "/JOB=/a/b" the second slash comes
        // after the "=", so it stays a qualifier.
        const bool path = slash && second != std::string::npos && (eq == std::string::npos || second < eq);
        if (slash && !path) {
            const std::string name = a.substr(0, eq);
            // A blank or quote before the "=" cannot be part of a qualifier name in the text, so
            // the whole argument is quoted and comes back as a plain parameter.
            if (NeedsQuotes(name)) {
                out += Quote(a);
            } else if (eq != std::string::npos) {
                const std::string value = a.substr(eq + 1);
                out += name + "=" + (NeedsQuotes(value) && !value.empty() ? Quote(value) : value);
            } else {
                out += a;
            }
        } else {
            out += (path || NeedsQuotes(a)) ? Quote(a) : a;
        }
    }
    return out;
}

void SetProgramArguments(const std::vector<std::string>& arguments) {
    g_arguments = JoinArguments(arguments);
    // Makes the next read build the text again; otherwise it would go on with the old one.
    g_position = 0;
}

const std::string& ProgramArgumentsText() { return g_arguments; }

DefaultExtensionFields& ParserDefaultExtensions() { return g_extensions; }

void ResetQualifierParser() {
    // The joined arguments are kept, so the next read rebuilds the text from them and looks up
    // tolv_param afresh.
    g_text.clear();
    g_position = 0;
}

QualifierToken NextToken() {
    if (g_position == 0) BuildText();
    QualifierToken t;
    for (;;) {
        std::size_t i = g_position - 1;
        while (i < kTextSize && g_text[i] == ' ') ++i;
        if (i >= kTextSize) {
            // Parks the position just past the text, so further calls keep returning -1 until it
            // is rewound or reset.
            g_position = kTextSize + 1;
            t.status = -1;
            return t;
        }
        // Clears what an empty token of the previous round may have left, such as its plain flag.
        t = QualifierToken{};
        t.status = 1;
        // Reads up to the next unquoted blank, dropping the enclosing quotes and turning a doubled
        // quote inside them into one. Quotes may open in mid-word: ab" c"d gives "ab cd". It moves
        // the shared index i and stops on the blank itself.
        auto readQuoted = [&](std::string& into) {
            bool quoted = false;
            while (i < kTextSize) {
                const char c = g_text[i];
                if (c == '"') {
                    if (!quoted) {
                        quoted = true;
                    } else if (i + 1 < kTextSize && g_text[i + 1] == '"') {
                        if (into.size() < kFieldSize) into += '"';
                        ++i;
                    } else {
                        quoted = false;
                    }
                } else if (c == ' ' && !quoted) {
                    break;
                } else if (into.size() < kFieldSize) {
                    into += c;
                }
                ++i;
            }
        };
        // A token that starts with "//" is read as a plain parameter.
        const bool qualifier = g_text[i] == '/' && !(i + 1 < kTextSize && g_text[i + 1] == '/');
        if (qualifier) {
            while (i < kTextSize && g_text[i] != '=' && g_text[i] != ' ') {
                if (t.name.size() < kFieldSize) {
                    char c = g_text[i];
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                    t.name += c;
                }
                ++i;
            }
            if (i < kTextSize && g_text[i] == '=') {
                ++i;
                t.status = 0;
                readQuoted(t.value);
                // An empty value counts as none, so "/JOB=" is handled just like "/JOB".
                if (t.value.empty()) t.status = 1;
            }
        } else {
            t.plain = true;
            readQuoted(t.name);
        }
        g_position = i + 1;
        // An empty token, such as the "" that stands for an empty argument, is skipped, so it
        // never counts as the first plain parameter.
        if (!t.name.empty()) return t;
    }
}

void PreScanQualifiers() {
    ResetLaunchOptions();
    std::string clBase, efName;
    bool efFlag = false, firstPlain = true;
    for (QualifierToken t = NextToken(); t.status != -1; t = NextToken()) {
        const bool hasValue = t.status == 0;
        if (t.plain) {
            if (firstPlain) clBase = FileBaseName(t.name);
            firstPlain = false;
            continue;
        }
        if (Matches(t.name, "/BACK", 2)) {
            hasValue ? Apply(53, t.value) : Apply(33, "");
        } else if (Matches(t.name, "/JOB", 2)) {
            hasValue ? Apply(31, t.value) : Apply(52, t.name);
        } else if (Matches(t.name, "/QUIET", 2)) {
            hasValue ? Apply(53, t.value) : Apply(9, "");
        } else if (Matches(t.name, "/EF", 2)) {
            // Just noted here, because the plain parameter that may supply the name can still
            // follow.
            efFlag = true;
            if (hasValue) efName = t.value;
        } else if (Matches(t.name, "/DBG_EF", 7)) {
            efFlag = true;
            Apply(14, "");
        } else if (Matches(t.name, "/DEF", 4)) {
            Apply(15, t.value);
        } else if (Matches(t.name, "/VERBOSE", 2)) {
            Apply(10, t.value);
        } else if (Matches(t.name, "/KIT", 2)) {
            Apply(26, t.value);
        }
    }
    // The name comes from the last /EF with a value, else from the base name of the first plain
    // parameter, else it is "error".
    if (efFlag) Apply(13, !efName.empty() ? efName : (!clBase.empty() ? clBase : std::string("error")));
    // The scan left the position past the end, where ParseQualifiers would find no tokens.
    g_position = 1;
}

void ParseQualifiers(int* result1, int* result2) {
    if (g_position == 0) BuildText();
    // Hands over the full padded text. It must be built before this line, which is why the
    // position is tested above and not left to NextToken.
    Apply(1, g_text);
    bool firstPlain = true;
    for (QualifierToken t = NextToken(); t.status != -1; t = NextToken()) {
        const bool hasValue = t.status == 0;
        if (t.plain) {
            Apply(firstPlain ? 2 : 51, t.name);
            firstPlain = false;
            continue;
        }
        if (Matches(t.name, "/QUIET", 2)) {
            hasValue ? Apply(53, t.value) : Apply(9, "");
        } else if (Matches(t.name, "/VERBOSE", 2)) {
            Apply(10, t.value);
        }
        // Every other qualifier is read by the full parser.
    }
    if (result1) *result1 = 0;
    if (result2) *result2 = 0;
}
