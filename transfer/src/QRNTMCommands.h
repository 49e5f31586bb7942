// Authorized commands and attach control.
//
// The manager runs the product's own commands (those in the user path or its
// administration folder), the commands of the authorized-command file
// (-cmdfile), and `cd` and `mkdir` itself. An attach command (qrn_attach) is
// refused for components that the control file (-ctrlfile) does not grant to
// the client's site.
//
// No command line reaches a shell: a line is split into its command word
// (split_command) and its argument words (next_word), and the program is
// started from that argv with the client session's environment and folder.
// Its standard input is /dev/null; its standard output and error are one pipe
// read into the reply; it inherits no other descriptor of the manager.
//
// Authorized-command file: words separated by blanks, tabs and line ends; a
// word that begins with a double quote runs to the next double quote on the
// same line and keeps both quotes. Each word is resolved to a full path by the
// product's search_path program.
//
// Control file: one right per line, four fields each ended by "|":
//   framework|tree|site UUID|GRANT or FORBID|  (the rest of the line ignored)
// Empty lines are skipped; line ends are LF or CR LF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrntm {

inline constexpr size_t MAX_AUTHORIZED_COMMANDS = 512;
inline constexpr size_t COMMAND_LINE_LIMIT = 4000;  // a longer MSG_CMD line is refused
inline constexpr size_t COMMAND_BUFFER = 4096;      // command word and argument text
inline constexpr size_t COMMAND_PATH_LIMIT = 1024;  // a resolved path this long is refused
inline constexpr size_t CONTROL_NAME_LIMIT = 511;   // framework and tree compared on this many characters
// What a command's output may grow to: the reply must stay below the largest
// payload a client accepts.
inline constexpr size_t COMMAND_OUTPUT_LIMIT = 64u * 1024 * 1024 - 4096;

struct AuthorizedCommand {
    std::string name;      // file name of the full path, upper case
    std::string no_suff;   // the name without a final .EXE, .BAT or .SH
    std::string fullname;  // the full path, upper case, in double quotes
    std::string path;      // the full path as resolved (what is started)
};

struct ControlRight {
    std::string fw;     // lower case, may be empty
    std::string tree;   // lower case, may be empty
    std::string site;   // as written
    std::string right;  // "grant" or "forbid"
};

// Where and how a program runs for a client: the environment ("NAME=value"
// texts; nullopt: the manager's own) and the working folder (empty: the
// manager's own). The session it belongs to is named by its client identifier.
struct CommandContext {
    std::optional<std::vector<std::string>> env;
    std::string cwd;
    std::string client_id;
    bool has_session = false;
    bool from_loopback = true;  // the request came from 127.0.0.1

    // The value of a variable of this environment (the manager's own when env
    // is nullopt).
    std::optional<std::string> lookup(std::string_view name) const;
};

// ---- Readers of outside text (pure; fuzzed) ----

// The words of an authorized-command file. A missing closing quote: the
// words before it and missing_quote set.
struct CommandFileWords {
    std::vector<std::string> words;
    bool missing_quote = false;
};
CommandFileWords split_command_file(std::string_view text);

// The rights of a control file, or the first syntax fault (the whole
// "#ERR# Syntax error at line N: ...\n" text) and no rights.
struct ControlParse {
    std::vector<ControlRight> rights;
    std::string fault;
    bool ok() const noexcept { return fault.empty(); }
};
ControlParse parse_control_text(std::string_view text);

// 0 granted, 1 not declared, 2 forbidden, for a component and tree on a site,
// against a list of rights (the first matching forbid wins).
int check_rights(const std::vector<ControlRight>& rights, std::string_view component, std::string_view tree,
                 std::string_view site);

// A command line split into its command word and argument text. Leading
// blanks and tabs are skipped; the word runs to the next blank, tab or end,
// or, when it begins with a double quote, to the closing quote (the quotes are
// dropped). `word` keeps its case with every "\" turned into "/"; `upper` is
// its upper-case form (the table lookup and the texts). `args` is the rest of
// the line after the word, its leading blank included. On a fault, `error` is
// the reply text.
struct SplitCommand {
    std::string given;  // the word as the line writes it (what messages show)
    std::string word;
    std::string upper;
    std::string args;
    std::string error;
    bool ok() const noexcept { return error.empty(); }
};
SplitCommand split_command(std::string_view line);

// One word of an argument text from `pos` on: blanks and tabs skipped; a word
// beginning with a single or double quote runs to the matching quote (both
// dropped), any other to the next blank or tab. nullopt at the end of the
// text, or when the closing quote is missing (missing_quote set).
std::optional<std::string> next_word(std::string_view text, size_t& pos, bool& missing_quote);
// Every word of an argument text (what the started program receives); false
// when a closing quote is missing.
bool split_words(std::string_view text, std::vector<std::string>& words);

// "\" to "/", then "." and ".." resolved without looking at the disk (".."
// above the root stays at the root; leading ".." of a relative path stays).
std::string normalise_lexically(std::string_view path);

// ---- The tables of this process ----

// Start-up: the authorized-command file and the control file. 0 or 5.
int load_authorized_commands();
int init_control();
// Loads (or reloads) the control file; the old rights stay in force until the
// new text has passed the syntax check. 0, or 5 with the reason in the last
// error message. Without a control file, 0.
int load_control_file(const char* user, const char* host);
int check_component_right(std::string_view component, std::string_view tree, std::string_view site);
const AuthorizedCommand* find_authorized_command(std::string_view upper_word);
const std::vector<AuthorizedCommand>& authorized_commands();

// The local site's name, from qrn_ls_site, found once per process.
std::optional<std::string> get_site_name();

// Checks and runs one command line for a client: the command's exit status
// (128 + signal for a program a signal ended), or 5 when it was refused or
// could not run; `out` is the output or the refusal text. `cd` rewrites the
// context's folder (and its session's directory line).
int run_command(const std::string& line, std::string& out, const std::string& site, bool authorise, bool parse,
                CommandContext& ctx);

// Runs a program from an argv in a context and collects its standard output
// and error: the exit status, or 5 with `out` the refusal text when it cannot
// start or its output passes COMMAND_OUTPUT_LIMIT.
int run_program(const std::vector<std::string>& argv, std::string& out, const CommandContext& ctx);

}  // namespace qrntm
