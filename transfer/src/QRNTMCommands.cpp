/*
 * Runs command lines for clients and decides which of them may run. exec_command takes a request,
 * sets up the session's context and calls run_command, which handles cd and mkdir itself and
 * otherwise checks the program against the product folders and the authorized-command table before
 * run_program starts it and collects its output. Attach commands are also checked against the
 * control rights, which refresh_control can reload under a lock while other requests read them.
 * The two tables are filled by load_authorized_commands and load_control_file. Refusals made here
 * return 5 with a text for the client.
 */
#include "QRNTMCommands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "Process.h"
#include "QRNTMHandlers.h"
#include "QRNTMOutput.h"
#include "QRNTMSessions.h"
#include "QRNTMSettings.h"
#include "QRNTransferCommon.h"
#include "QRNFormat.h"
#include "TextLine.h"

namespace qrntm {

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char above 127 can give.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string slashes(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The carriage return is not a blank here, so in a command line it stays part of the word it
// touches.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The file name of a path (after its last "/" or "\").
std::string_view file_name_of(std::string_view path) {
    const size_t at = path.find_last_of("/\\");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

// A name without a final .EXE, .BAT or .SH (in any case) when something is
// left before it; the name itself otherwise.
std::string without_suffix(std::string_view name) {
    // At most one suffix is removed: "tool.sh.exe" becomes "tool.sh", and a name that is just
    // ".EXE" is kept.
    for (std::string_view suffix : {".EXE", ".BAT", ".SH"}) {
        if (name.size() > suffix.size() && upper(name.substr(name.size() - suffix.size())) == suffix)
            return std::string(name.substr(0, name.size() - suffix.size()));
    }
    return std::string(name);
}

bool is_attach_name(std::string_view name) { return upper(without_suffix(name)) == "QRN_ATTACH"; }

// ---- Tables ----

std::vector<AuthorizedCommand>& command_table() {
    static std::vector<AuthorizedCommand> t;
    return t;
}

// The lock guards rights and text together. Take it before touching either, since a reload
// replaces both while requests may be checking rights.
struct ControlTable {
    std::mutex lock;
    std::vector<ControlRight> rights;
    std::string text;
};

ControlTable& control() {
    static ControlTable t;
    return t;
}

// An empty control file setting switches attachment control off; loading then does nothing and
// check_component_right grants.
bool control_configured() { return !settings().ctrlfile.empty(); }

// ---- Running a program ----

struct Pipe {
    // A value of -1 marks an end that is not open, so the destructor closes only what is still
    // held.
    int fds[2] = {-1, -1};
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // Marking the end as -1 keeps the destructor from closing the same number again, which by then
    // could belong to another open file.
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
};

std::string joined(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& a : argv) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// The text must start with the six characters "#ERR# ", because run_program logs it from offset 6
// to leave that prefix out.
const char* const NO_MORE_MEMORY = "#ERR# No more memory, cannot complete execution of command.\n";

}  // namespace

// When the context has its own environment, only that one is searched. A name missing there is not
// looked up in the process environment.
std::optional<std::string> CommandContext::lookup(std::string_view name) const {
    if (env) return base::env_lookup(*env, name);
    const std::string n(name);
    if (const char* v = std::getenv(n.c_str())) return std::string(v);
    return std::nullopt;
}

// ---- Readers ----

CommandFileWords split_command_file(std::string_view text) {
    CommandFileWords out;
    text = base::skip_utf8_bom(text);  // as Windows editors save the file
    size_t i = 0;
    const auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < text.size()) {
        while (i < text.size() && separator(text[i])) ++i;
        if (i >= text.size()) break;
        const size_t start = i;
        if (text[i] == '"') {
            // The search stops at a quote or a line end, whichever comes first, so a quoted word
            // cannot run over several lines.
            const size_t close = text.find_first_of("\"\n", i + 1);
            if (close == std::string_view::npos || text[close] != '"') {
                out.missing_quote = true;
                return out;
            }
            // The closing quote ends the word even without a separator after it: "a b"c gives two
            // words. The quotes stay in the stored word and are removed by resolve_command_path.
            i = close + 1;
        } else {
            while (i < text.size() && !separator(text[i])) ++i;
        }
        out.words.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// Each line holds four fields, each closed by a bar. "Fw1|Tree1|S1|GRANT|" gives fw "fw1", tree
// "tree1", site "S1" and right "grant"; whatever follows the fourth bar is ignored.
ControlParse parse_control_text(std::string_view text) {
    ControlParse out;
    text = base::skip_utf8_bom(text);  // as Windows editors save the file
    size_t pos = 0;
    int line = 0;
    // Rights gathered from earlier lines are dropped, so a faulty text yields no partial list. The
    // format must take the line number as a string.
    auto fault = [&](const char* format) {
        out.rights.clear();
        out.fault = qrn_format(format, std::to_string(line).c_str());
        return out;
    };
    while (pos < text.size()) {
        ++line;
        const size_t eol = text.find('\n', pos);
        const bool last = eol == std::string_view::npos;
        const std::string_view l = text.substr(pos, last ? std::string_view::npos : eol - pos);
        pos = last ? text.size() : eol + 1;
        // Only a line that is empty or holds a lone carriage return is skipped, and it still
        // counts in the line number. A line of spaces is a fault.
        if (l.empty() || l == "\r") continue;
        std::string field[4];
        size_t p = 0;
        for (int k = 0; k < 4; ++k) {
            const size_t bar = l.find('|', p);
            if (bar == std::string_view::npos) {
                static const char* const at_end[4] = {
                    "#ERR# Syntax error at line %s: expected a framework name (possibly empty) followed by a '|'.\n",
                    "#ERR# Syntax error at line %s: expected a tree name (possibly empty) followed by a '|'.\n",
                    "#ERR# Syntax error at line %s: expected a site UUID followed by a '|'.\n",
                    "#ERR# Syntax error at line %s: expected GRANT or FORBID keyword followed by a '|'.\n",
                };
                // On a final line without a line feed the message names the field that was
                // expected; on other lines it speaks of the missing bars.
                if (last) return fault(at_end[k]);
                if (k == 0) return fault("#ERR# Syntax error at line %s: no pipe '|' found.\n");
                return fault("#ERR# Syntax error at line %s: there must be four '|' on each line.\n");
            }
            field[k] = std::string(l.substr(p, bar - p));
            p = bar + 1;
        }
        // Framework, tree and right are lowered so that they compare without regard to case. The
        // site keeps its case and must match exactly.
        ControlRight r{lower(field[0]), lower(field[1]), field[2], lower(field[3])};
        if (r.right != "grant" && r.right != "forbid") {
            out.rights.clear();
            out.fault = qrn_format("#ERR# Syntax error at line %s: expected GRANT or FORBID keyword instead of \"%s\".\n",
                                   std::to_string(line).c_str(), r.right.c_str());
            return out;
        }
        out.rights.push_back(std::move(r));
    }
    return out;
}

// Returns 0 for granted, 1 when no right applies and 2 for forbidden. A right applies when its
// site is equal and either the framework or the tree matches; both are not needed.
int check_rights(const std::vector<ControlRight>& rights, std::string_view component, std::string_view tree,
                 std::string_view site) {
    // Only the part before the first slash or backslash names the framework, so "Fw1/Mod.m" is
    // checked as "fw1".
    const size_t cut = component.find_first_of("/\\");
    std::string fw = lower(component.substr(0, cut));
    if (fw.size() > CONTROL_NAME_LIMIT) fw.resize(CONTROL_NAME_LIMIT);
    std::string tr = lower(tree);
    if (tr.size() > CONTROL_NAME_LIMIT) tr.resize(CONTROL_NAME_LIMIT);
    bool granted = false;
    for (const ControlRight& r : rights) {
        if ((r.fw == fw || r.tree == tr) && r.site == site) {
            // A forbid ends the search at once, while a grant is only noted, so a forbid wins
            // wherever it stands in the list.
            if (r.right == "forbid") return 2;
            granted = true;
        }
    }
    return granted ? 0 : 1;
}

// Splits off the program word and leaves the arguments untouched. For "C:\a b\x" -y with the
// quotes, given is C:\a b\x, word is C:/a b/x, upper is C:/A B/X and args is " -y" with its
// leading blank.
SplitCommand split_command(std::string_view line) {
    SplitCommand out;
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    std::string_view word;
    if (i < line.size() && line[i] == '"') {
        const size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos) {
            out.error = qrn_format("#ERR# Missing \" in %s\n", std::string(line).c_str());
            return out;
        }
        word = line.substr(i + 1, close - i - 1);
        i = close + 1;
    } else {
        const size_t start = i;
        while (i < line.size() && !is_blank(line[i])) ++i;
        word = line.substr(start, i - start);
    }
    // The arguments are always a tail of the line, blanks included. directory_operand relies on
    // this to find where the word ended from the two lengths.
    out.args = std::string(line.substr(i));
    if (word.size() >= COMMAND_BUFFER || out.args.size() >= COMMAND_BUFFER) {
        out.error = qrn_format("#ERR# Command too long: %s\n", std::string(line).c_str());
        return out;
    }
    out.given = std::string(word);
    out.word = slashes(word);
    out.upper = upper(out.word);
    return out;
}

// Returns nothing both at the end of the text and on an unclosed quote; missing_quote tells the
// two apart. An empty quoted word is returned as an empty string, so it does not end the caller's
// loop.
std::optional<std::string> next_word(std::string_view text, size_t& pos, bool& missing_quote) {
    missing_quote = false;
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (pos >= text.size()) return std::nullopt;
    const char first = text[pos];
    // Quotes count only at the start of a word, and the closing one must be of the same kind. In
    // a"b c" the quotes are ordinary characters and the result is two words, a"b and c".
    if (first == '"' || first == '\'') {
        const size_t close = text.find(first, pos + 1);
        if (close == std::string_view::npos) {
            missing_quote = true;
            pos = text.size();
            return std::nullopt;
        }
        std::string w(text.substr(pos + 1, close - pos - 1));
        pos = close + 1;
        return w;
    }
    const size_t start = pos;
    while (pos < text.size() && !is_blank(text[pos])) ++pos;
    return std::string(text.substr(start, pos - start));
}

// Words are appended, so run_command can put the program in first. On a missing quote the words
// found before it remain in the vector.
bool split_words(std::string_view text, std::vector<std::string>& words) {
    size_t pos = 0;
    bool missing = false;
    while (auto w = next_word(text, pos, missing)) words.push_back(std::move(*w));
    return !missing;
}

// Works on the text alone and does not look at the disk, so links are not followed. "/a/./b//../c"
// becomes "/a/c", "/../a" becomes "/a", "../a" stays as it is, and an empty path becomes ".".
std::string normalise_lexically(std::string_view path) {
    const std::string p = slashes(path);
    const bool absolute = !p.empty() && p[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t slash = p.find('/', i);
        if (slash == std::string::npos) slash = p.size();
        std::string part = p.substr(i, slash - i);
        i = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." removes the part before it unless that part is itself a kept "..". With
            // nothing left to remove, it is kept in a relative path and dropped at the root.
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    if (out.empty()) out = ".";
    return out;
}

// ---- Running ----

int run_program(const std::vector<std::string>& argv, std::string& out, const CommandContext& ctx) {
    debug_print("Launching: %s\n", joined(argv).c_str());
    Pipe pipe;
    // O_CLOEXEC keeps these descriptors from leaking into other programs started meanwhile. A
    // stray copy of the write end there would delay the end of file that the read loop waits for.
    if (::pipe2(pipe.fds, O_CLOEXEC) != 0) {
        out = "#ERR# Unable to start command.\n";
        log_error("Unable to start command.\n");
        return 5;
    }
    base::SpawnOptions options;
    options.argv = argv;
    options.env = ctx.env;
    options.cwd = ctx.cwd;
    options.in = base::Redirect::null();
    options.out = base::Redirect::from_fd(pipe.fds[1]);
    options.err_to_out = true;
    base::Process child = base::Process::start(options);
    // This process must give up its own write end before reading, since read reports end of file
    // only when no write end is left open.
    pipe.close_write();
    if (!child.started()) {
        debug_print("%s\n", child.error().c_str());
        out = "#ERR# Unable to start command.\n";
        log_error("Unable to start command.\n");
        return 5;
    }
    // The output in pieces of at most 4095 bytes; past the limit it is only
    // drained, so that the program can run to its end.
    std::string text;
    bool too_much = false;
    char piece[4095];
    while (true) {
        const ssize_t n = ::read(pipe.fds[0], piece, sizeof piece);
        if (n > 0) {
            if (too_much) continue;
            // Output of exactly the limit is still kept. One byte more discards what was collected
            // and turns the result into the memory error below.
            if (text.size() + static_cast<size_t>(n) > COMMAND_OUTPUT_LIMIT) {
                too_much = true;
                // Swapping with an empty string gives the memory back at once, whereas clear may
                // keep the capacity while the rest is drained.
                std::string().swap(text);
                continue;
            }
            try {
                if (text.capacity() < 4096) text.reserve(4096);
                text.append(piece, static_cast<size_t>(n));
            } catch (const std::bad_alloc&) {
                too_much = true;
                std::string().swap(text);
            }
            continue;
        }
        // A read interrupted by a signal is tried again. End of file and other read errors both
        // leave the loop.
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // The wait comes after the draining; the other way round, a child blocked on a full pipe would
    // never end. If no status is available, 255 is used.
    const int status = child.wait(std::nullopt).value_or(255);
    if (too_much) {
        out = NO_MORE_MEMORY;
        log_error("%s", NO_MORE_MEMORY + 6);
        return 5;
    }
    out = std::move(text);
    return status;
}

namespace {

// The site name's run of qrn_ls_site, once per process.
std::once_flag site_once;
// Written only inside the call_once of get_site_name and read after it, so it needs no lock of its
// own.
std::optional<std::string> site_name;

void find_site_name() {
    const Settings& s = settings();
    const std::string file = s.tmp_dir + "/QRNTransferMngrSite" + s.pid_text + ".txt";
    // An old result file is removed first, so that a failed run cannot pass off an earlier answer
    // as the current one. If it cannot be removed, the name stays unknown.
    if (remove_own_file(file) != 0) return;
    CommandContext own;
    own.env = own_environment();
    // An empty environment is turned into none, which CommandContext::lookup takes to mean the
    // environment of this process.
    if (own.env->empty()) own.env.reset();
    std::string output;
    run_program({"qrn_ls_site", "-program", "-out", file}, output, own);
    std::optional<std::string> text = read_own_file(file);
    if (!text) return;
    // Only the first line counts, and the name is what follows its first blank: "ab12 Site One"
    // gives "Site One". A line without a blank leaves the name unknown.
    const std::string first = text->substr(0, text->find('\n'));
    const size_t blank = first.find(' ');
    if (blank == std::string::npos) return;
    std::string name = first.substr(blank + 1);
    if (!name.empty() && name.back() == '\r') name.pop_back();
    site_name = name;
}

// The attach check on the words the program receives. true when allowed;
// a refusal leaves its text in `out`.
bool check_attach(const std::string& site, const std::vector<std::string>& words, std::string& out,
                  bool from_loopback) {
    // Without a site there is nothing to check rights against. A loopback client is then let
    // through with a notice, while another peer goes on and has its components treated as
    // undeclared.
    if (site.empty() && from_loopback) {
        out = "Information: no site identifier supplied, cannot control attachment of components.\n";
        log_message("%s", out.c_str());
        return true;
    }
    auto refuse = [&](std::string text) {
        out = std::move(text);
        log_message("%s", out.c_str());
        return false;
    };
    std::optional<std::string> tree;
    // Only the first "-tree" is considered. If it is the last word it has no value, and the
    // request is refused below for want of a tree.
    for (size_t k = 0; k < words.size(); ++k) {
        if (words[k] == "-tree") {
            if (k + 1 < words.size()) tree = words[k + 1];
            break;
        }
    }
    if (!tree || tree->empty())
        return refuse("#ERR# a tree must be specified since attachment of frameworks is controlled.\n");
    std::vector<std::string> components;
    for (const auto& w : words) {
        // The components are the words before the first option. An empty word also ends the list.
        if (w.empty() || w[0] == '-') break;
        components.push_back(w);
    }
    if (components.empty())
        return refuse("#ERR# the components to attach must be given before the options since attachment of "
                      "frameworks is controlled.\n");
    const std::string& host = own_identity().host;
    for (const auto& c : components) {
        // Without a site word (from a peer other than 127.0.0.1) nothing is declared.
        const int right = site.empty() ? 1 : check_component_right(c, *tree, site);
        // The loop goes on only while components are granted, so the attachment is allowed when
        // each of them is. The first that is not decides the refusal text.
        if (right == 0) continue;
        // The name only enriches the message. The first refusal in a process may run qrn_ls_site
        // to find it, and a name that is not found selects the shorter text.
        const std::optional<std::string> name = get_site_name();
        std::string text;
        if (right == 2)
            text = name ? qrn_format("#ERR# attachment of component \"%s\" is forbidden for your site.\nPlease contact "
                                     "the SCM administrator of host %s, site \"%s\".\n",
                                     c.c_str(), host.c_str(), name->c_str())
                        : qrn_format("#ERR# attachment of component \"%s\" is forbidden for your site.\nPlease contact "
                                     "the SCM administrator of host %s.\n",
                                     c.c_str(), host.c_str());
        else
            text = name ? qrn_format("#ERR# the component \"%s\" is not declared as being able to be attached on your "
                                     "site.\nPlease contact the SCM administrator of host %s, site \"%s\".\n",
                                     c.c_str(), host.c_str(), name->c_str())
                        : qrn_format("#ERR# the component \"%s\" is not declared as being able to be attached on your "
                                     "site.\nPlease contact the SCM administrator of host %s.\n",
                                     c.c_str(), host.c_str());
        return refuse(std::move(text));
    }
    return true;
}

// The directory and the rest of the line after the command word and one more
// character (cd and mkdir).
std::string directory_operand(const std::string& line, const SplitCommand& split) {
    // For "cd /tmp" the arguments are " /tmp", so the word ends at 2 and the operand starts at 3.
    // Exactly one character is skipped; further blanks and quotes remain part of the directory.
    const size_t after_word = line.size() - split.args.size();
    return after_word < line.size() ? line.substr(after_word + 1) : std::string();
}

// Calls made by this process resolve relative paths against its own directory, so the session's
// directory has to be put in front explicitly.
std::string resolve_in(const CommandContext& ctx, const std::string& path) {
    if (path.empty() || path[0] == '/' || ctx.cwd.empty()) return path;
    return ctx.cwd + "/" + path;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> get_site_name() {
    // The lookup is made once, and an unknown name is remembered too, so a lookup that found
    // nothing is not repeated by later refusals.
    std::call_once(site_once, find_site_name);
    return site_name;
}

int run_command(const std::string& line, std::string& out, const std::string& site, bool authorise, bool parse,
                CommandContext& ctx) {
    // The text the caller passed in is set aside, because out is reused for the result. It is put
    // before the program's output unless the attach check supplies a notice of its own.
    const std::string before = out;
    out.clear();
    auto refuse = [&out](std::string text) {
        out = std::move(text);
        log_message("%s", out.c_str());
        return 5;
    };
    if (parse && line.size() > COMMAND_LINE_LIMIT) return refuse("#ERR# command is too long.\n");
    const SplitCommand split = split_command(line);
    if (!split.ok()) return refuse(split.error);

    // 3, 4: cd and mkdir.
    if (split.upper == "CD") {
        // Both built-in commands are handled before the authorization step, so they need no entry
        // in the table. They take their operand from the raw line rather than from split words.
        const std::string dir = directory_operand(line, split);
        if (session_change_current_directory(ctx, dir) != 0) {
            out = qrn_format("#ERR# Unable to change current working directory to %s.\n", dir.c_str());
            return 5;
        }
        return 0;
    }
    if (split.upper == "MKDIR") {
        const std::string dir = directory_operand(line, split);
        const std::string path = resolve_in(ctx, dir);
        // A directory that already exists counts as success. An existing file of that name does
        // not, and neither does an empty operand.
        if (!dir.empty() && (::mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && is_directory(path)))) return 0;
        return refuse(qrn_format("#ERR# Unable to create directory %s\n", dir.c_str()));
    }

    std::vector<std::string> argv;
    std::string program = split.word;
    // Set when the program lies in one of the product's own folders. Such a program needs no table
    // entry, but it is subject to the attach check.
    bool product = false;
    if (authorise) {
        // The entry may be null here. That matters only for a word without a slash or for one
        // outside the product folders.
        const AuthorizedCommand* entry = find_authorized_command(split.upper);
        const size_t slash = split.word.rfind('/');
        if (slash == std::string::npos && !entry)
            return refuse("#ERR# SCM commands must be given using absolute paths.\n");
        if (slash != std::string::npos) {
            const Settings& s = settings();
            // Both sides are normalised before the comparison, so "/p/admin/../admin/x" is judged
            // by the folder "/p/admin". The match is on the whole folder, so subfolders of the
            // product folders do not qualify, apart from those listed.
            const std::string dir = normalise_lexically(split.word.substr(0, slash));
            const std::string user = normalise_lexically(s.user_path);
            const std::string admin = normalise_lexically(s.admin_dir);
            product = dir == user || dir == admin || dir == "%QRN_USER_PATH%" || dir == "%QRN_USER_PATH%/admin" ||
                      dir == "%QRN_ADMIN_PATH%";
            if (product) {
                // What was checked is what runs: the normalised folder and the
                // file name, a leading variable replaced by the session's value.
                std::string folder = dir;
                // A client may send the variables unexpanded. With QRN_USER_PATH set to /opt/q,
                // "%QRN_USER_PATH%/admin" becomes "/opt/q/admin"; an unset variable is replaced by
                // nothing.
                for (const char* var : {"QRN_USER_PATH", "QRN_ADMIN_PATH"}) {
                    const std::string mark = std::string("%") + var + "%";
                    if (folder.compare(0, mark.size(), mark) == 0)
                        folder = ctx.lookup(var).value_or("") + folder.substr(mark.size());
                }
                program = folder + "/" + split.word.substr(slash + 1);
            }
        }
        if (!product) {
            if (!entry) return refuse(qrn_format("#ERR# This is not an authorized command: %s.\n", split.given.c_str()));
            // The path recorded when the table was loaded is run, not the spelling the client
            // sent.
            program = entry->path;
        }
    }
    argv.push_back(program);
    if (!split_words(split.args, argv)) return refuse(qrn_format("#ERR# Missing \" in %s\n", line.c_str()));

    // The attach check of a product command, on the words the program gets.
    std::string info;
    if (authorise && product && control_configured()) {
        bool attach = is_attach_name(file_name_of(program));
        if (!attach) {
            // The name alone is not enough, since a link with another name may lead to the attach
            // program. realpath follows links, so the name of the real file is tested as well.
            char real[PATH_MAX];
            const std::string where = resolve_in(ctx, program);
            if (::realpath(where.c_str(), real)) attach = is_attach_name(file_name_of(real));
        }
        if (attach) {
            // The program itself is left out, because check_attach takes the words from the first
            // one on as components.
            const std::vector<std::string> words(argv.begin() + 1, argv.end());
            if (!check_attach(site, words, info, ctx.from_loopback)) {
                out = std::move(info);
                return 5;
            }
        }
    }
    if (info.empty()) info = before;

    std::string output;
    const int status = run_program(argv, output, ctx);
    debug_print("%s", output.c_str());
    if (!info.empty()) {
        // Joining needs memory for both texts at once. If that fails the notice is given up and
        // the program's output is still returned.
        try {
            out = info + "\n" + output;
        } catch (const std::bad_alloc&) {
            log_error("Not enough memory to get all traces\n");
            out = std::move(output);
        }
    } else {
        out = std::move(output);
    }
    return status;
}

// ---- Authorized commands ----

const std::vector<AuthorizedCommand>& authorized_commands() { return command_table(); }

// The word must already be upper case with forward slashes, as split_command makes it. It may be a
// file name, a name without suffix or a full path. The first entry in file order wins, and the
// pointer is valid only until the table changes.
const AuthorizedCommand* find_authorized_command(std::string_view upper_word) {
    for (const AuthorizedCommand& c : command_table()) {
        if (c.name == upper_word || c.no_suff == upper_word ||
            std::string_view(c.fullname).substr(1, c.fullname.size() - 2) == upper_word)
            return &c;
    }
    return nullptr;
}

namespace {

// The full path of a word of the authorized-command file, from search_path;
// nullopt when it does not resolve (reported).
std::optional<std::string> resolve_command_path(const std::string& word) {
    const Settings& s = settings();
    std::string arg = word;
    if (arg.size() >= 2 && arg.front() == '"' && arg.back() == '"') arg = arg.substr(1, arg.size() - 2);
    CommandContext own;
    std::string output;
    // The lookup is left to the search_path program, run in a default context and so without a
    // client's session settings.
    const int status = run_program({s.user_path + "/../bin/search_path", arg}, output, own);
    std::optional<std::string> path;
    if (status == 0) {
        // The path is what follows the first "=" on its line: "ls=/bin/ls" gives "/bin/ls".
        // Without an "=" the value is empty and the command counts as not found.
        const size_t eq = output.find('=');
        std::string value = eq == std::string::npos ? std::string() : output.substr(eq + 1);
        value = value.substr(0, value.find('\n'));
        if (!value.empty() && value.back() == '\r') value.pop_back();
        if (value.empty()) {
            if (debug_trace())
                log_error("search_path command did not return expected information for command %s\n", word.c_str());
        } else if (value.size() >= COMMAND_PATH_LIMIT) {
            log_error("Command name is too long: %s\n", value.c_str());
        } else {
            path = value;
        }
    }
    if (!path) {
        log_message("Command %s cannot be found in current path\n", word.c_str());
        error_print("Command %s cannot be found in current path\n", word.c_str());
    }
    return path;
}

}  // namespace

int load_authorized_commands() {
    const Settings& s = settings();
    std::vector<AuthorizedCommand>& table = command_table();
    // The table is emptied before anything can fail, so entries of an earlier load do not survive
    // an error. With no command file configured it stays empty, and only product programs pass the
    // authorization.
    table.clear();
    if (s.cmdfile.empty()) return 0;
    std::optional<std::string> find_program;
    // The comparison with the system's own find is made only where SystemRoot is set. C:\Windows
    // gives "C:/WINDOWS/SYSTEM32/FIND.EXE".
    if (const char* root = std::getenv("SystemRoot"); root && *root)
        find_program = slashes(upper(std::string(root) + "\\System32\\find.exe"));
    verbose_print("Loading authorized commands...");
    const std::optional<std::string> text = get_file_contents(s.cmdfile.c_str());
    if (!text) {
        log_error("Cannot open authorized command file %s\n", s.cmdfile.c_str());
        return 5;
    }
    const CommandFileWords words = split_command_file(*text);
    if (words.missing_quote) {
        log_error("Missing \" in file %s\n", s.cmdfile.c_str());
        return 5;
    }
    if (words.words.empty()) {
        log_error("File %s cannot be empty.\n", s.cmdfile.c_str());
        return 5;
    }
    for (const std::string& word : words.words) {
        const std::optional<std::string> path = resolve_command_path(word);
        // A word that cannot be resolved has already been reported and is skipped. It does not
        // make the load fail, and it does not count towards the limit.
        if (!path) continue;
        if (debug_trace()) plain_print("Authorized command in path = %s\n", path->c_str());
        const std::string full = upper(*path);
        if (find_program && slashes(full) == *find_program) {
            log_error("The 'find' command that can be used must be the one from mks but the first one found is "
                      "%s.\nYou must edit the file %s and either remove the 'find' command if you don't need it or "
                      "replace it by the full path to the one from mks\n",
                      full.c_str(), s.cmdfile.c_str());
            return 5;
        }
        if (table.size() >= MAX_AUTHORIZED_COMMANDS) {
            log_error("The authorized command file %s names more than %zu commands that can be found.\n",
                      s.cmdfile.c_str(), MAX_AUTHORIZED_COMMANDS);
            return 5;
        }
        AuthorizedCommand c;
        // For /usr/bin/Gen.sh the entry holds name "GEN.SH", no_suff "GEN" and fullname
        // "/USR/BIN/GEN.SH" in quotes. The path keeps its case, because it is what gets run.
        c.name = upper(file_name_of(*path));
        c.no_suff = without_suffix(c.name);
        c.fullname = "\"" + full + "\"";
        c.path = *path;
        table.push_back(std::move(c));
    }
    if (debug_trace()) {
        plain_print("\nList of authorized commands:\n");
        for (const auto& c : table)
            plain_print("\tname = %s ; no_suff = %s ; fullname = %s\n", c.name.c_str(), c.no_suff.c_str(),
                        c.fullname.c_str());
    }
    verbose_print("\n");
    return 0;
}

// ---- Control file ----

int init_control() { return load_control_file(nullptr, nullptr); }

// Both arguments are null for the load made by init_control; refresh_control passes the names of
// the client that asked, which only go into the log.
int load_control_file(const char* user, const char* host) {
    const Settings& s = settings();
    if (!control_configured()) return 0;
    ControlTable& t = control();
    // The lock is held through reading and parsing, so rights checks made during a reload wait and
    // then see the new table.
    std::lock_guard g(t.lock);
    if (user || host)
        log_message("Loading control file %s (asked by %s from %s)\n", s.ctrlfile.c_str(), user ? user : "",
                    host ? host : "");
    else
        log_message("Loading control file %s \n", s.ctrlfile.c_str());
    std::optional<std::string> text = get_file_contents(s.ctrlfile.c_str());
    if (!text) {
        // The message is stored as well as logged, because refresh_control fetches it afterwards
        // to tell the client what went wrong.
        store_last_error_message("#ERR# Cannot open control file %s\n", s.ctrlfile.c_str());
        log_message("%s", get_last_error_message().c_str());
        return 5;
    }
    try {
        ControlParse parsed = parse_control_text(*text);
        if (!parsed.ok()) {
            store_last_error_message("%s", parsed.fault.c_str());
            log_message("%s", parsed.fault.c_str());
            return 5;
        }
        // The table is touched only after a parse without fault, so a missing or faulty file
        // leaves the earlier rights in force.
        t.rights = std::move(parsed.rights);
        t.text = std::move(*text);
    } catch (const std::bad_alloc&) {
        log_error("Not enough memory to load the control file.\n");
        store_last_error_message("#ERR# Not enough memory to load the control file.\n");
        return 5;
    }
    log_message("Control file loaded.\n");
    if (debug_trace()) {
        std::string listing = qrn_format("%d rights are defined in control file:\n", static_cast<int>(t.rights.size()));
        for (const auto& r : t.rights)
            listing += qrn_format("\tfw = %s ; tree = %s ; site = %s ; right = %s\n", r.fw.c_str(), r.tree.c_str(),
                                  r.site.c_str(), r.right.c_str());
        listing += "\n";
        write_out(listing);
    }
    return 0;
}

int check_component_right(std::string_view component, std::string_view tree, std::string_view site) {
    if (!control_configured()) return 0;
    ControlTable& t = control();
    // The lock covers the whole scan, since a reload would otherwise replace the vector while it
    // is being walked.
    std::lock_guard g(t.lock);
    return check_rights(t.rights, component, tree, site);
}

// ---- Requests ----

int exec_command(Request& req) {
    // This reference is into the request's message and must not be used after free_message at the
    // end. The id and payload are copied out.
    const TransferMessage& m = *req.msg;
    const std::string id = m.client_id.value_or("");
    const std::string payload = m.payload_text();
    debug_print("%s Execute <%s>\n", id.c_str(), payload.c_str());
    CommandContext ctx;
    ctx.from_loopback = req.from_loopback();
    int status = set_environment_for_client(id, ctx);
    std::string site = get_session_site(id);
    // A site the peer's address may not claim is treated as not given. For a peer other than
    // loopback, controlled attachments are then refused as undeclared.
    if (!site.empty() && !peer_may_claim_site(req.peer_ipv4, site)) site.clear();
    std::string out;
    // If the session's environment could not be set up, the command is not run, but the client
    // still gets a reply carrying that status.
    if (status == 0) {
        if (payload.empty()) {
            verbose_print("Received a null command to execute.\n");
            status = 5;
        } else {
            status = run_command(payload, out, site, true, true, ctx);
        }
    }
    // A command without output is still answered, with an empty acknowledgement, so the client
    // receives its status.
    MessagePtr reply = out.empty() ? new_message(ACK, ROUTE_NONE, nullptr, 0)
                                   : new_text_message(ACK, ROUTE_NONE, out);
    if (!reply) {
        log_error("Could not allocate a message for client.\n");
    } else {
        reply->code = status;
        reply->socket = req.sock;
        if (send_message(*reply, false) != 0) {
            error_print("exec_command(%d): Failed sending message ACK to client using sock %d.\n",
                        static_cast<int>(::getpid()), req.sock);
            log_error("exec_command: Failed sending message ACK to client.\n");
        }
    }
    // The request's message is released here on both paths, whether or not the reply could be
    // built or sent. The status returned is that of the command, not of the sending.
    free_message(req.msg);
    return status;
}

void refresh_control(Request& req) {
    // User and host are copied because they are still needed for the log lines after the reload.
    const std::string user = req.msg->user.value_or("");
    const std::string host = req.msg->host.value_or("");
    const int rc = load_control_file(user.c_str(), host.c_str());
    // On failure the reply starts with the message stored by load_control_file, so it has to be
    // fetched before another error is stored over it.
    const std::string text = rc == 0 ? std::string("Control information have been refreshed.\n")
                                     : get_last_error_message() +
                                           "#ERR# Control file is not correct, it cannot be loaded.\n";
    MessagePtr reply = new_text_message(ACK, ROUTE_NONE, text);
    if (!reply) {
        log_error("Could not allocate a message for client (%s,%s).\n", user.c_str(), host.c_str());
    } else {
        reply->code = rc == 0 ? 0 : 5;
        reply->socket = req.sock;
        if (send_message(*reply, false) != 0)
            log_error("Failed sending message ACK to client(%s,%s).\n", user.c_str(), host.c_str());
    }
    free_message(req.msg);
}

}  // namespace qrntm
