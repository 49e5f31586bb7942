/*
 * Turns the argument list into a migrator for Oracle or DB2, ready to run. One pass over the words
 * collects values in local variables, and only after it are the mandatory ones checked, so the
 * options may come in any order. Ignore lists that were not given are filled from the defaults,
 * which the usage text prints as well. Help and errors do not return to the caller: they print the
 * usage text and end the process.
 */
#include "DataDomainCommandLine.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "PasswordPrompt.h"
#include "StandardOutput.h"

namespace migration::datadomain {

// The default lists are read from the same functions that ParseCommandLine falls back on, so the
// text follows when a default changes.
std::string UsageText() {
    std::string text =
        "Arguments : -v database_vendor -d database_name -o owner -u user [-p password] [-h] [-t] [-n] [-f file_name] "
        "[-s schema_list_to_ignore] [-m metadata_list_to_ignore]\n"
        " Mandatory Arguments :\n"
        " -v  one of : oracle, db2\n"
        " -d  database alias name\n"
        " -o  owner of the database structures\n"
        " -u  user name to connect to the database (case sensitive)\n"
        " Options :\n"
        " -p  user password (asked by the tool if not specified here)\n"
        " -t  activate traces\n"
        " -n  only update datadomain columns that are not already valuated\n"
        "     (by default, all datadomains columns are updated)\n"
        " -f  store the migration SQL orders in a file (unstead of upgrading the database data)\n"
        " -F  like -f, but do not insert CR to split long SQL orders on several lines\n"
        " -s  to specify the schema name list to ignore (no associated metadata file)\n"
        "     default is : ";
    for (const std::string& entry : DefaultSchemaIgnoreList()) text += entry + " ";
    text += "\n -m  to specify the metadata name list to ignore (no associated datadomain)\n     default is : ";
    for (const std::string& entry : DefaultMetadataIgnoreList()) text += entry + " ";
    text += "\n";
    // The options the lines above do not name.
    text +=
        " -force_a_NULL  set every datadomain column to NULL (instead of the value the dictionary gives)\n"
        " -h  print this text and stop\n";
    return text;
}

namespace {

// Prints the usage text and ends the process, so callers need no code for the case after it.
[[noreturn]] void usage(std::FILE* out, int code) {
    const std::string text = UsageText();
    // Output already waiting for stdout goes out first, so that it stays ahead of this text when
    // both streams end in the same place.
    std::fflush(stdout);
    (void)!std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    // On stdout the exit code is settled by finish_standard_output, which also handles the end of
    // that stream; on stderr the code is used as given.
    std::exit(out == stdout ? base::finish_standard_output(code, 2) : code);
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
    if (argc < 2) usage(stderr, 5);
    CommandLine result;
    // 0 means that no -v has been read yet; the check after the loop depends on it.
    int vendor = 0;
    int mode = Migrateur::UpdateAll;
    bool trace = false;
    // An optional tells a missing option from an empty value: -d followed by an empty word counts
    // as given.
    std::optional<std::string> alias, owner, user, password;
    std::optional<std::vector<std::string>> schemas, metadata;
    std::unique_ptr<ScriptSqlSink> sink;

    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Takes the next word and moves i onto it, so the loop does not read it as an option. The
        // word is taken even when it starts with a dash: after -p, the word -x is the password.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(stderr, 5);
            return argv[++i];
        };
        // Reads words up to the next one that starts with a dash: -s A B -t gives A and B, and -t
        // is then read as an option. The list is created before the loop, so -s with no names
        // gives an empty list that replaces the default. Giving the option twice is an error.
        const auto names = [&](std::optional<std::vector<std::string>>& list) {
            if (list) usage(stderr, 5);
            list.emplace();
            while (i + 1 < argc && argv[i + 1][0] != '-') list->emplace_back(argv[++i]);
        };
        if (option == "-v") {
            const std::string v = value();
            if (v == "oracle" || v == "ORACLE")
                vendor = KVXDbDatabase::Oracle;
            else if (v == "db2" || v == "DB2")
                vendor = KVXDbDatabase::DB2;
            else
                usage(stderr, 5);
        } else if (option == "-d") {
            alias = value();
        } else if (option == "-o") {
            owner = value();
        } else if (option == "-u") {
            user = value();
        } else if (option == "-p") {
            // A repeated -p blanks the earlier password before its text is replaced.
            if (password) wipe(*password);
            password = value();
            // value() has moved i onto the password, and the copy is made by now; blanking first
            // would lose it.
            hide_argument(argv[i]);  // no longer shown by ps
        } else if (option == "-t") {
            trace = true;
        } else if (option == "-n") {
            mode = Migrateur::UpdateNull;
        } else if (option == "-force_a_NULL") {
            // Shares one variable with -n, so of the two the later one counts.
            mode = Migrateur::SetNull;
        } else if (option == "-f" || option == "-F") {
            const std::string file = value();
            // The last script option counts: an earlier one is not written, so
            // that no script holding only its header is left under its name.
            if (sink) {
                const std::string note = "The script \"" + sink->Name() + "\" is not written: a later " + option +
                                         " names the script of this run\n";
                (void)!std::fwrite(note.data(), 1, note.size(), stderr);
                // Comes before the reset, so the sink knows that its script is dropped when it is
                // destroyed.
                sink->Abandon();
                sink.reset();
            }
            // The second argument is 1 for -f, which may split long orders over several lines, and
            // 0 for -F, which does not.
            sink = std::make_unique<ScriptSqlSink>(file, option == "-f" ? 1 : 0);
        } else if (option == "-s") {
            names(schemas);
        } else if (option == "-m") {
            names(metadata);
        } else if (option == "-h") {
            // Stops at this word, even if mandatory options are still missing; later words are not
            // read.
            usage(stdout, 0);
        } else {
            usage(stderr, 5);
        }
    }
    // The password is not among these: it may stay unset and is then handed on that way.
    if (vendor == 0 || !alias || !owner || !user) usage(stderr, 5);

    // The default applies only when the option was absent, not when its list is empty.
    std::vector<std::string> schema_list = schemas ? std::move(*schemas) : DefaultSchemaIgnoreList();
    std::vector<std::string> metadata_list = metadata ? std::move(*metadata) : DefaultMetadataIgnoreList();
    std::FILE* trace_stream = trace ? stdout : nullptr;
    // After the check above vendor is one of two values, so the else branch is Oracle. A null sink
    // means that no script option was given.
    if (vendor == KVXDbDatabase::DB2)
        result.migrator = std::make_unique<Db2Migrateur>(mode, *owner, trace_stream, std::move(sink),
                                                         std::move(schema_list), std::move(metadata_list), *alias,
                                                         *user, std::move(password));
    else
        result.migrator = std::make_unique<OracleMigrateur>(mode, *owner, trace_stream, std::move(sink),
                                                            std::move(schema_list), std::move(metadata_list), *alias,
                                                            *user, std::move(password));
    return result;
}

}  // namespace migration::datadomain
