/*
 * Turns the program's arguments into calls of ApplyLaunchOption, a numeric code with a text for
 * each setting or error. JoinArguments makes one string of them, BuildText pads it to a fixed size
 * on the first read, and NextToken walks it through the shared g_position. PreScanQualifiers has
 * to run first: it collects the CL base name that a bare /INSERT needs later, and puts the
 * position back to 1 for ParseQualifiers. Each pass looks names up in its own table, where the
 * first matching row wins. CollectUserText instead cuts a raw slice out of the text, using the
 * positions NextToken leaves behind.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "LaunchOptions.h"

namespace {

// Survives ResetQualifierParser, so the next read after a reset builds the text from the same
// arguments again.
std::string g_arguments;
std::string g_text;          // exactly kQualifierTextSize characters once built
std::size_t g_position = 0;  // 0 = not built; else the 1-based index where the next search starts
DefaultExtensionFields g_extensions = {{' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},
                                       {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
std::string g_clBaseName;  // set by the pre-scan
std::string g_efName;      // set by the pre-scan
// Both passes append here in the order they meet the cuts; the main pass adds to the pre-scan's
// entries and does not clear them.
std::vector<CutPath> g_cutPaths;

bool NeedsQuotes(const std::string& a) { return a.empty() || a.find_first_of(" \"") != std::string::npos; }

// Doubles inner quotes so that readQuoted in NextToken can undo it: a"b becomes "a""b" and is read
// back as a"b.
std::string Quote(const std::string& a) {
    std::string q = "\"";
    for (char c : a) {
        q += c;
        if (c == '"') q += '"';
    }
    return q + "\"";
}

std::string Cut(std::string s, std::size_t size = kQualifierFieldSize) {
    if (s.size() > size) s.resize(size);
    return s;
}

// Lays out arguments, one blank, the variable's value and blank padding. With 1000 characters of
// arguments the blank makes 1001, so a value of up to 23 characters still fits; a longer one is
// dropped whole, not cut.
void BuildText() {
    std::string text = g_arguments.substr(0, kQualifierTextSize);
    // An argument string can hold a zero character, while the text is also handed on as a C
    // string; everything from the first zero on is dropped.
    if (const std::size_t zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // Without this blank the variable's value would run into the last argument and form one token
    // with it.
    if (!text.empty() && text.size() < kQualifierTextSize) text += ' ';
    // The variable's value goes after the arguments when it fits; otherwise it counts as unset.
    if (const char* param = std::getenv("tolv_param"); param && std::strlen(param) <= kQualifierTextSize - text.size())
        text += param;
    // Full length is an invariant: NextToken and CollectUserText index g_text up to
    // kQualifierTextSize without asking for its size.
    text.resize(kQualifierTextSize, ' ');
    g_text = std::move(text);
    g_position = 1;
}

// A qualifier name matches when it is the start of the qualifier and at least
// `minimum` characters long ("/" included).
bool Matches(const std::string& name, std::string_view qualifier, std::size_t minimum) {
    // With "/POST" and a minimum of 3, "/PO" and "/POST" match, "/P" is too short and "/POSTX" too
    // long. The comparison is case-sensitive and relies on NextToken having put the name in upper
    // case.
    return name.size() >= minimum && name.size() <= qualifier.size() && qualifier.substr(0, name.size()) == name;
}

void Apply(int code, const std::string& text) {
    ApplyLaunchOption(code, text.c_str(), static_cast<std::int32_t>(text.size()));
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched. Lower does the same.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The position of the last "\", "/", ":" or "." of the value, or npos.
std::size_t LastMark(const std::string& v) { return v.find_last_of("\\/:."); }

// The last mark must be the dot itself: "part.cl" has an extension, "v1.2/part" has none because
// the "/" comes after the dot.
bool HasExtension(const std::string& v) {
    const std::size_t at = LastMark(v);
    return at != std::string::npos && v[at] == '.';
}

// Extension rule A: "." and the extension appended when the value has none;
// upper case when the file name starts with an upper-case letter.
std::string WithExtensionA(const std::string& v, const std::string& extension, bool always = false) {
    // `always` is for a name whose extension is already gone: the base name "part.a" has to become
    // "part.a.ins", although ".a" looks like an extension.
    if (!always && HasExtension(v)) return v;
    const std::size_t at = v.find_last_of("\\/:");
    const std::size_t start = at == std::string::npos ? 0 : at + 1;
    // Only the first character after the folder decides: "lib/Part" with "obj" gives
    // "lib/Part.OBJ", "LIB/part" gives "LIB/part.obj". A first character that is no letter counts
    // as lower case.
    const bool upper = start < v.size() && v[start] >= 'A' && v[start] <= 'Z';
    return Cut(v + "." + (upper ? Upper(extension) : Lower(extension)));
}

// Extension rule B: the default-extension field as it is, when it is not all blanks.
std::string WithExtensionB(const std::string& v, const char (&field)[kDefaultExtensionSize]) {
    // The field has no terminating zero when all 8 characters are used, so its length is passed
    // explicitly.
    std::string extension(field, kDefaultExtensionSize);
    while (!extension.empty() && extension.back() == ' ') extension.pop_back();
    if (extension.empty() || HasExtension(v)) return v;
    return Cut(v + "." + extension);
}

// The directory rule of tolv_cl, tolv_lst and tolv_tap.
// `added`, when given, grows by the length of the folder put in front.
std::string WithDirectory(const char* variable, const std::string& name, std::size_t* added = nullptr) {
    const char* value = std::getenv(variable);
    if (!value) return name;
    std::string dir = value;
    while (!dir.empty() && dir.back() == ' ') dir.pop_back();
    if (dir.empty()) return name;  // blank counts as unset
    if (!name.empty() && (name[0] == '\\' || name[0] == '/')) return name;
    if (name.find(':') == 1) return name;
    const bool backslash = name.find('\\') != std::string::npos || dir.find('\\') != std::string::npos;
    const bool slash = name.find('/') != std::string::npos || dir.find('/') != std::string::npos;
    // The separator follows the style already in use: "/data" and "part.cl" give "/data/part.cl".
    // A backslash in either part wins, and it is also the choice when neither holds a separator.
    const char separator = !backslash && slash ? '/' : '\\';
    if (dir.back() != '\\' && dir.back() != '/') dir += separator;
    // Counted after the separator is added and before the cut: a folder of 200 characters adds
    // 201, so a name of 60 is noted with length 261 although the result holds 255.
    if (added) *added += dir.size();
    return Cut(dir + name);
}

// Notes a path value that was cut to the field size: the launch record would
// name another file than the one given.
void NoteCut(std::string what, std::size_t length) {
    if (length > kQualifierFieldSize) g_cutPaths.push_back({std::move(what), length});
}

// How the main pass checks a value before its switch: None with a value is error 53, Required
// without one is error 52. Optional and Ignored are not checked there.
enum class Value { None, Required, Optional, Ignored };

struct Qualifier {
    std::string_view name;
    std::size_t minimum;
    Value value;
    int id;  // which row of the table
};

// The main pass's table, in the order the qualifiers are tried.
enum MainId {
    kPost, kPid, kPlot, kList, kNoList, kTape, kDbf, kMdlDbf, kModel, kVmPlayer, kQuiet, kVerbose, kDebug,
    kNoDebug, kMb, kMa, kBack, kJob, kEf, kDef, kDbgEf, kTrace, kFormat, kVm, kNoVm, kInsert, kNoInsert,
    kPasswd, kWords, kVerify, kVsw, kUser, kKit, kParentHwnd, kMemDb,
};

// Find takes the first row that matches, so a new row or a smaller minimum can capture a short
// form that another row owns. "/V" reaches /VERBOSE only because the other names in "/V" ask for
// at least 3 characters. The Ignored rows keep the main pass from reporting qualifiers of the
// pre-scan as unknown (code 50); /U is Ignored too, but has its own case.
constexpr Qualifier kMainTable[] = {
    {"/POST", 3, Value::Required, kPost},
    {"/PID", 3, Value::Required, kPid},
    {"/PLOT", 3, Value::Required, kPlot},
    {"/LIST", 2, Value::Required, kList},
    {"/NOLIST", 4, Value::None, kNoList},
    {"/TAPE", 3, Value::Required, kTape},
    {"/DBF", 3, Value::Required, kDbf},
    {"/MDLDBF", 3, Value::Required, kMdlDbf},
    {"/MODEL", 3, Value::Required, kModel},
    {"/VMPLAYER", 9, Value::Required, kVmPlayer},
    {"/QUIET", 2, Value::None, kQuiet},
    {"/VERBOSE", 2, Value::Optional, kVerbose},
    {"/DEBUG", 4, Value::None, kDebug},
    {"/NODEBUG", 6, Value::None, kNoDebug},
    {"/MB", 3, Value::Optional, kMb},
    {"/MA", 3, Value::Optional, kMa},
    {"/BACK", 2, Value::Ignored, kBack},
    {"/JOB", 2, Value::Ignored, kJob},
    {"/EF", 2, Value::Ignored, kEf},
    {"/DEF", 4, Value::Ignored, kDef},
    {"/DBG_EF", 7, Value::Ignored, kDbgEf},
    {"/TRACE", 3, Value::Optional, kTrace},
    {"/FORMAT", 2, Value::Required, kFormat},
    {"/VM", 3, Value::None, kVm},
    {"/NOVM", 5, Value::None, kNoVm},
    {"/INSERT", 2, Value::Optional, kInsert},
    {"/NOINSERT", 4, Value::None, kNoInsert},
    {"/PASSWD", 7, Value::Required, kPasswd},
    {"/WORDS", 2, Value::Required, kWords},
    {"/VERIFY", 7, Value::Required, kVerify},
    {"/VSW", 3, Value::Required, kVsw},
    {"/U", 2, Value::Ignored, kUser},
    {"/KIT", 2, Value::Ignored, kKit},
    {"/TOLV_PARAM_PARENT_HWND", 23, Value::Optional, kParentHwnd},
    {"/TOLV_PARAM_MEMDB", 17, Value::Optional, kMemDb},
};

enum PreId { kPreBack, kPreJob, kPreQuiet, kPreEf, kPreDbgEf, kPreDef, kPreVerbose, kPreKit };

// /QUIET and /VERBOSE stand in both tables, so both passes report them. The pre-scan's switch
// tells from the token itself whether a value was given.
constexpr Qualifier kPreTable[] = {
    {"/BACK", 2, Value::None, kPreBack},
    {"/JOB", 2, Value::Required, kPreJob},
    {"/QUIET", 2, Value::None, kPreQuiet},
    {"/EF", 2, Value::Optional, kPreEf},
    {"/DBG_EF", 7, Value::Ignored, kPreDbgEf},
    {"/DEF", 4, Value::Optional, kPreDef},
    {"/VERBOSE", 2, Value::Optional, kPreVerbose},
    {"/KIT", 2, Value::Optional, kPreKit},
};

template <std::size_t N>
const Qualifier* Find(const Qualifier (&table)[N], const std::string& name) {
    for (const auto& q : table)
        if (Matches(name, q.name, q.minimum)) return &q;
    return nullptr;
}

// A /PASSWD typed without its value ("/PASSWD secret"): the token after it
// is taken for the password. It never becomes the CL file, and a message
// about it shows this mask in its place.
constexpr const char* kMaskedToken = "********";
bool IsBarePasswd(const QualifierToken& t) {
    // "/PASSWD=" with nothing behind it has status 1 and counts as typed without a value too.
    if (t.plain || t.status == 0) return false;
    const Qualifier* q = Find(kMainTable, t.name);
    return q && q->id == kPasswd;
}

}  // namespace

std::string JoinArguments(const std::vector<std::string>& arguments) {
    std::string out;
    for (const auto& a : arguments) {
        if (!out.empty()) out += ' ';
        const bool slash = !a.empty() && a[0] == '/';
        const std::size_t eq = a.find('=');
        const std::size_t second = a.find('/', 1);
        // "/home/a.cl" and "/home/a=b" are paths, because their second "/" comes before any "=".
        // In "/TAPE=/tmp/a" the "=" comes first, so it stays a qualifier.
        const bool path = slash && second != std::string::npos && (eq == std::string::npos || second < eq);
        if (slash && !path) {
            const std::string name = a.substr(0, eq);
            // Quoting the whole argument makes it start with a double quote, so NextToken reads it
            // as a plain parameter and not as a qualifier.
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
    // Marks the text as not built, so the next read picks up the new arguments and the current
    // value of the variable.
    g_position = 0;
}

const std::string& ProgramArgumentsText() { return g_arguments; }

DefaultExtensionFields& ParserDefaultExtensions() { return g_extensions; }

void ResetQualifierParser() {
    g_text.clear();
    g_position = 0;
    g_clBaseName.clear();
    g_efName.clear();
    g_cutPaths.clear();
}

const std::vector<CutPath>& CutPaths() { return g_cutPaths; }

std::string FileBaseName(const std::string& path) {
    const std::size_t sep = path.find_last_of("\\/:");
    std::string name = path.substr(sep == std::string::npos ? 0 : sep + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name;
    const std::string after = name.substr(dot + 1);
    // An extension of digits only is taken for a version number, and the one before it goes as
    // well: "part.cl.3" gives "part", "a.b.cl" gives "a.b". A lone trailing dot is removed but is
    // no version.
    const bool digits = !after.empty() && after.find_first_not_of("0123456789") == std::string::npos;
    name.resize(dot);
    if (digits) {
        dot = name.rfind('.');
        if (dot != std::string::npos) name.resize(dot);
    }
    return name;
}

// Skips blanks, reads one token and leaves g_position on the character that ended it. A result
// with status -1 means the end of the text and comes again on each further call until the position
// is set back.
QualifierToken NextToken() {
    if (g_position == 0) BuildText();
    for (;;) {
        QualifierToken t;
        if (g_position > kQualifierTextSize) return t;
        std::size_t i = g_position - 1;
        while (i < kQualifierTextSize && g_text[i] == ' ') ++i;
        if (i >= kQualifierTextSize) {
            g_position = kQualifierTextSize + 1;
            return t;
        }
        t.status = 1;
        // Reads up to the first blank outside quotes and drops the quotes. Two double quotes
        // inside a quoted part stand for one. If the closing quote is missing, the rest of the
        // text, padding included, belongs to this token.
        auto readQuoted = [&](std::string& into) {
            bool quoted = false;
            auto add = [&](char c) {
                // Characters past the field size are still consumed and counted. Stopping here
                // would turn the rest into a token of its own, and NoteCut would not learn the
                // real length.
                if (into.size() < kQualifierFieldSize) into += c;
                ++t.given;
            };
            for (; i < kQualifierTextSize; ++i) {
                const char c = g_text[i];
                if (c == '"') {
                    if (!quoted) {
                        quoted = true;
                    } else if (i + 1 < kQualifierTextSize && g_text[i + 1] == '"') {
                        add('"');
                        ++i;
                    } else {
                        quoted = false;
                    }
                } else if (c == ' ' && !quoted) {
                    break;
                } else {
                    add(c);
                }
            }
        };
        // A token that starts with "//" is a plain parameter, not a qualifier.
        const bool qualifier = g_text[i] == '/' && !(i + 1 < kQualifierTextSize && g_text[i + 1] == '/');
        if (qualifier) {
            for (; i < kQualifierTextSize && g_text[i] != '=' && g_text[i] != ' '; ++i) {
                char c = g_text[i];
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                if (t.name.size() < kQualifierFieldSize) t.name += c;
            }
            if (i < kQualifierTextSize && g_text[i] == '=') {
                ++i;
                t.status = 0;
                readQuoted(t.value);
                // "/TAPE=" and "/TAPE=""" both count as having no value, so status 0 guarantees a
                // value that is not empty.
                if (t.value.empty()) t.status = 1;
            }
        } else {
            t.plain = true;
            readQuoted(t.name);
        }
        // As a 1-based index this is the blank that ended the token, or kQualifierTextSize + 1
        // when the token reached the end. CollectUserText relies on it.
        g_position = i + 1;
        // A plain "" yields an empty name and is skipped; the loop goes on to the next token.
        if (!t.name.empty()) return t;
    }
}

// In "/U abc /NU" the position after /U is 3, so the text starts at 4. Reading "abc" moves the
// position to 7 and the next read finds /NU, so characters 4 to 7 are returned: "abc " with its
// blank. Tokens are read only to find the terminator, which therefore does not count inside
// quotes. Afterwards the position stands behind the terminator.
std::string CollectUserText(const char* terminator, std::size_t minimum, bool& ranToEnd) {
    if (g_position == 0) BuildText();
    // From the character after the blank that ended /U.
    const std::size_t start = g_position + 1;
    // Has to be saved before each read, because NextToken moves the position past the terminator,
    // which is not part of the text.
    std::size_t before = g_position;
    ranToEnd = true;
    for (;;) {
        before = g_position;
        const QualifierToken t = NextToken();
        if (t.status == -1) break;
        if (!t.plain && Matches(t.name, terminator, minimum)) {
            ranToEnd = false;
            break;
        }
    }
    // The text runs from its start to where the position stood before the last read, inclusive.
    if (before < start || start > kQualifierTextSize) return {};
    const std::size_t end = std::min(before, kQualifierTextSize);
    return g_text.substr(start - 1, end - start + 1);
}

void PreScanQualifiers() {
    ResetLaunchOptions();
    g_clBaseName.clear();
    g_efName.clear();
    g_cutPaths.clear();
    bool efFlag = false, firstPlain = true, secret = false;
    for (QualifierToken t = NextToken(); t.status != -1; t = NextToken()) {
        // True for just the one token after a bare /PASSWD: exchange hands out the flag set by the
        // previous token and stores the one for the next.
        const bool masked = std::exchange(secret, IsBarePasswd(t));
        if (t.plain) {
            if (masked) continue;  // a password, not the CL file
            // Only the first plain parameter names the CL file; later ones are passed over here
            // and reported by the main pass with code 51.
            if (firstPlain) g_clBaseName = Cut(FileBaseName(t.name));
            firstPlain = false;
            continue;
        }
        const Qualifier* q = Find(kPreTable, t.name);
        if (!q) continue;  // left for the main pass
        const bool hasValue = t.status == 0;
        const std::string value = masked ? std::string(kMaskedToken) : t.value;
        switch (q->id) {
            case kPreBack: hasValue ? Apply(53, value) : Apply(33, ""); break;
            case kPreJob:
                // A missing value is an error (52) that shows the name as typed, in upper case.
                hasValue ? Apply(31, t.value) : Apply(52, t.name);
                if (hasValue) NoteCut("/JOB", t.given);
                break;
            case kPreQuiet: hasValue ? Apply(53, value) : Apply(9, ""); break;
            case kPreEf:
                efFlag = true;
                if (hasValue) g_efName = Cut(t.value);
                if (hasValue) NoteCut("/EF", t.given);
                break;
            case kPreDbgEf:
                efFlag = true;
                Apply(14, "");
                break;
            case kPreDef:
                Apply(15, t.value);
                NoteCut("/DEF", t.given);
                break;
            case kPreVerbose: Apply(10, t.value); break;
            case kPreKit: Apply(26, t.value); break;
            default: break;
        }
    }
    // Waits until the loop is over because the CL file may stand after /EF. An explicit /EF name
    // comes first, then the CL base name, then "error".
    if (efFlag) Apply(13, !g_efName.empty() ? g_efName : (!g_clBaseName.empty() ? g_clBaseName : std::string("error")));
    // The text stays built; setting 0 here would build it anew and read the variable a second
    // time.
    g_position = 1;
}

void ParseQualifiers(int* result1, int* result2) {
    if (g_position == 0) BuildText();
    // The start hook has nothing to do; the whole text goes first (code 1).
    Apply(1, g_text);
    bool firstPlain = true, ended = false, secret = false;
    while (!ended) {
        const QualifierToken t = NextToken();
        if (t.status == -1) break;
        const bool masked = std::exchange(secret, IsBarePasswd(t));
        if (t.plain) {
            if (masked) {
                Apply(51, kMaskedToken);
            } else if (firstPlain) {
                // Starts from the uncut length, to which WithDirectory adds the folder, so the
                // note covers both.
                std::size_t length = t.given;
                const std::string cl = WithDirectory("tolv_cl", t.name, &length);
                Apply(2, cl);
                NoteCut("the CL file", length);
                firstPlain = false;
            } else {
                Apply(51, t.name);
            }
            continue;
        }
        const Qualifier* q = Find(kMainTable, t.name);
        if (!q) {
            Apply(50, masked ? kMaskedToken : t.name);
            continue;
        }
        const bool hasValue = t.status == 0;
        // These two checks come before the switch, so a case of a Required row can use `v` without
        // testing it.
        if (q->value == Value::Required && !hasValue) {
            Apply(52, t.name);
            continue;
        }
        if (q->value == Value::None && hasValue) {
            Apply(53, masked ? kMaskedToken : t.value);
            continue;
        }
        const std::string& v = t.value;
        // A path value cut to the field size; the rules that add a folder or an
        // extension work on the cut text and cannot make it whole again.
        auto path = [&](const char* what, std::size_t added = 0) {
            if (hasValue) NoteCut(what, t.given + added);
        };
        switch (q->id) {
            case kPost: Apply(3, Upper(v)); break;
            case kPid: Apply(4, v); break;
            case kPlot:
                Apply(5, WithExtensionB(v, g_extensions.plot));
                path("/PLOT");
                break;
            case kList: {
                std::size_t added = 0;
                // The default extension goes on first and the folder second; `added` takes in the
                // folder only.
                Apply(6, WithDirectory("tolv_lst", WithExtensionB(v, g_extensions.list), &added));
                path("/LIST", added);
                break;
            }
            case kNoList: Apply(6, ""); break;
            case kTape: {
                std::size_t added = 0;
                Apply(7, WithDirectory("tolv_tap", v, &added));
                path("/TAPE", added);
                break;
            }
            case kDbf:
                Apply(8, v);
                path("/DBF");
                break;
            case kMdlDbf:
                Apply(29, v);
                path("/MDLDBF");
                break;
            case kModel: Apply(30, v); break;
            case kVmPlayer:
                Apply(32, v);
                path("/VMPLAYER");
                break;
            case kQuiet: Apply(9, ""); break;
            case kVerbose: Apply(10, v); break;
            case kDebug: Apply(24, "TRUE"); break;
            case kNoDebug: Apply(24, "FALSE"); break;
            case kMb:
                // An empty value stays empty; the extension rule would turn it into ".obj". /MA
                // does the same.
                Apply(11, v.empty() ? v : WithExtensionA(v, "obj"));
                path("/MB");
                break;
            case kMa:
                Apply(12, v.empty() ? v : WithExtensionA(v, "obj"));
                path("/MA");
                break;
            case kTrace: Apply(16, v); break;
            case kFormat: Apply(17, Upper(v)); break;
            case kVm: Apply(18, "TRUE"); break;
            case kNoVm: Apply(18, "FALSE"); break;
            case kInsert:
                // Without a value the name comes from the CL file: "dir/Part.cl" gives the base
                // name "Part" and so "Part.INS", without the folder.
                Apply(19, hasValue ? WithExtensionA(v, "ins") : WithExtensionA(g_clBaseName, "ins", true));
                path("/INSERT");
                break;
            case kNoInsert: Apply(19, ""); break;
            case kPasswd: Apply(20, v); break;
            case kWords:
                Apply(21, WithExtensionA(v, "dat"));
                path("/WORDS");
                break;
            case kVerify: Apply(22, v); break;
            case kVsw:
                Apply(23, v);
                path("/VSW");
                break;
            case kUser: {
                bool ranToEnd = false;
                // When /NU is found, the loop goes on with the token behind it; otherwise the raw
                // text was the last thing on the command line.
                Apply(25, CollectUserText("/NU", 3, ranToEnd));
                if (ranToEnd) {
                    g_position = kQualifierTextSize + 1;
                    ended = true;
                }
                break;
            }
            case kParentHwnd:
                if (hasValue) Apply(100, v);
                break;
            case kMemDb:
                if (hasValue) Apply(101, v);
                break;
            default: break;  // taken by the pre-scan
        }
    }
    // The end query answers 0: parsing complete.
    if (result1) *result1 = 0;
    if (result2) *result2 = 0;
}
