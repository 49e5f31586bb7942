// The converter front-ends with the stand-in libraries: what the entry
// receives, the programs' statuses, and how the libraries are found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Loopback.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using testing_support::EnvChanges;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;

// The test's own environment, from which the expected environment of the started program is built.
extern char** environ;

namespace {

// One converter under test. The library name is without its lib prefix and .so suffix, which the
// tests add where they need the file name.
struct Program {
    const char* path;
    const char* library;
    const char* entry;
};
const Program kEw2{EW2_PATH, "proew2toviewer_shared", "RunProEW2Conversion"};
const Program kE2k1{E2K1_PATH, "proe2k1toviewer_shared", "RunProE2k1Conversion"};

// Writes bytes as the dump does: visible ASCII stays, while blanks, control bytes, bytes above '~'
// and the backslash become \x and two hex digits, so "a b" gives a\x20b. A newline in an argument
// thus cannot split a dump line, and escaping the backslash keeps the result unambiguous.
std::string Exact(const std::string& bytes) {
    std::string out;
    char buf[8];
    // Unsigned, so that byte 0xff prints as ff; a negative char would widen to ffffffff and be cut
    // off in buf.
    for (const unsigned char c : bytes) {
        if (c < '!' || c > '~' || c == '\\') {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Splits at newlines and keeps empty lines in the middle, but a final newline adds no empty line:
// "a\n\nb\n" gives a, an empty line and b.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end - from));
        // Needed before the step below, as npos + 1 wraps to 0 and would start the text over
        // without end.
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return lines;
}

TEST(Converters, ArgumentsAndEnvironmentArriveExactly) {
    // No arguments at all, then bytes that a shell, a text encoding or the dump's own escaping
    // could change, ending with an empty argument.
    const std::vector<std::vector<std::string>> commandLines = {
        {}, {"a b", "\"quoted\" 'too'", "line\nend", "\xff\xfe not utf-8", "back\\slash", ""}};
    for (const Program& p : {kEw2, kE2k1}) {
        for (const auto& args : commandLines) {
            TempDir dir;
            const std::string dump = dir.file("dump.txt");
            const auto r = run_program(p.path, args,
                                       {{"CONVLIB_DUMP", dump}, {"CONVLIB_EXIT", "0"}, {"MY_Password", "hunter2"},
                                        {"api_token_x", "t0k"}, {"PLAIN", "v a l"}});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<std::string> lines = Lines(read_file(dump));
            // Guards the indexing below: four header lines come first, then one line for each
            // argument.
            ASSERT_GE(lines.size(), 4U + args.size());
            EXPECT_EQ(lines[0], std::string("library ") + p.library);
            EXPECT_EQ(lines[1], std::string("entry ") + p.entry);
            EXPECT_EQ(lines[2], "argc " + std::to_string(args.size() + 1));
            EXPECT_EQ(lines[3], "argv[0] " + Exact(p.path));
            for (std::size_t i = 0; i < args.size(); ++i)
                EXPECT_EQ(lines[4 + i], "argv[" + std::to_string(i + 1) + "] " + Exact(args[i]));
            EXPECT_EQ(lines.back(), "end");
            // The environment, entry for entry: ours with the three changes.
            std::vector<std::string> env;
            // Stops one short of the end, because the last line is the end mark and not an
            // environment entry.
            for (std::size_t i = 4 + args.size(); i + 1 < lines.size(); ++i) {
                // The index comes from the entries read so far, so a gap or a repeat in the dump's
                // numbering fails here.
                const std::string prefix = "envp[" + std::to_string(env.size()) + "] ";
                ASSERT_EQ(lines[i].rfind(prefix, 0), 0U) << lines[i];
                env.push_back(lines[i].substr(prefix.size()));
            }
            std::vector<std::string> expected;
            for (char** e = environ; *e; ++e) {
                const std::string s = *e;
                const std::string name = s.substr(0, s.find('='));
                // Variables set for the run are left out here and added below with their new
                // values, so one that the test itself inherited is not expected twice.
                if (name == "CONVLIB_DUMP" || name == "CONVLIB_EXIT" || name == "MY_Password" ||
                    name == "api_token_x" || name == "PLAIN")
                    continue;
                expected.push_back(Exact(s));
            }
            expected.push_back(Exact("CONVLIB_DUMP=" + dump));
            expected.push_back("CONVLIB_EXIT=0");
            // The values of these two variables appear masked in the dump, while their names stay
            // readable.
            expected.push_back("MY_Password=****");
            expected.push_back("api_token_x=****");
            expected.push_back(Exact("PLAIN=v a l"));
            // Both sides are sorted, so the order of the environment entries does not matter.
            std::sort(env.begin(), env.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(env, expected);
            EXPECT_EQ(read_file(dump).find("hunter2"), std::string::npos);
        }
    }
}

TEST(Converters, ExitStatuses) {
    struct Case {
        const Program* program;
        std::optional<std::string> exit;
        int status;
    };
    // The first program ends with 0 whatever its entry returns, while the second passes the result
    // on. A process status keeps the low eight bits, so -1 arrives as 255; with the variable unset
    // the second program ends with 2.
    const std::vector<Case> cases = {
        {&kEw2, "0", 0},   {&kEw2, "3", 0},   {&kEw2, "-1", 0},    {&kEw2, std::nullopt, 0},
        {&kE2k1, "0", 0},  {&kE2k1, "3", 3},  {&kE2k1, "-1", 255}, {&kE2k1, std::nullopt, 2},
    };
    for (const Case& c : cases) {
        // Takes CONVLIB_DUMP out of the environment, so that a value inherited by the test cannot
        // turn on a dump and disturb the output checks.
        const auto r = run_program(c.program->path, {"part.prt"}, {{"CONVLIB_EXIT", c.exit}, {"CONVLIB_DUMP", std::nullopt}});
        EXPECT_EQ(r.status, c.status) << c.program->entry << " " << c.exit.value_or("unset");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(c.program->entry) + ": stand-in conversion library, nothing converted\n");
    }
}

TEST(Converters, DumpToStandardOutput) {
    const auto r = run_program(kE2k1.path, {"x"}, {{"CONVLIB_DUMP", "-"}, {"CONVLIB_EXIT", "0"}});
    EXPECT_EQ(r.status, 0);
    // Compares the beginning alone, since the arguments and the environment follow and the latter
    // differs between machines.
    EXPECT_EQ(r.out.rfind("library proe2k1toviewer_shared\nentry RunProE2k1Conversion\nargc 2\n", 0), 0U) << r.out;
}

// The dynamic section of a program, as readelf prints it.
std::string Dynamic(const std::string& path) {
    const auto r = run_program(READELF_PATH, {"-d", path});
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns
    // void.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The kind of search path matters: the loader looks in LD_LIBRARY_PATH before RUNPATH but after
// RPATH. With RPATH the override in the installed-copy test would have no effect.
TEST(Converters, LibrariesAreNeededThroughRunpath) {
    for (const Program& p : {kEw2, kE2k1}) {
        const std::string d = Dynamic(p.path);
        EXPECT_NE(d.find(std::string("Shared library: [lib") + p.library + ".so]"), std::string::npos) << d;
        EXPECT_NE(d.find("(RUNPATH)"), std::string::npos) << d;
        EXPECT_EQ(d.find("(RPATH)"), std::string::npos) << d;
    }
}

// Every ELF file the build made that may be run or loaded (CMake's own
// folders left out).
std::vector<std::string> BuiltElfFiles(const fs::path& build) {
    std::vector<std::string> files;
    for (auto it = fs::recursive_directory_iterator(build); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == "CMakeFiles") {
            // Keeps the iterator from descending into this folder; continue alone would still
            // visit its contents.
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || (it->status().permissions() & fs::perms::owner_exec) == fs::perms::none) continue;
        // Zeroed, so a file shorter than four bytes leaves a mismatch instead of indeterminate
        // bytes.
        char magic[4] = {};
        std::ifstream(it->path(), std::ios::binary).read(magic, sizeof magic);
        // The literal is split because E is a hex digit and would otherwise be read as part of the
        // \x7f escape.
        if (std::string(magic, sizeof magic) == "\x7f" "ELF") files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Each search path of the build tree's programs and libraries is absolute or
// relative to the file itself: an empty or relative entry is read by the
// loader against the working folder, so that a library left there by
// someone else would be run.
TEST(Converters, NoBuiltProgramSearchesTheWorkingFolder) {
    const std::vector<std::string> files = BuiltElfFiles(BUILD_DIR);
    // Without files the loops below would check nothing.
    ASSERT_FALSE(files.empty());
    std::size_t seen = 0;
    // Passes at most 64 files to one readelf call to bound the command line: 130 files make runs
    // of 64, 64 and 2.
    for (std::size_t from = 0; from < files.size(); from += 64) {
        std::vector<std::string> args = {"-d"};
        args.insert(args.end(), files.begin() + static_cast<std::ptrdiff_t>(from),
                    files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), from + 64)));
        const auto r = run_program(READELF_PATH, args);
        ASSERT_EQ(r.status, 0) << r.err;
        // readelf prints a "File: " heading when it gets several files, so for a single one the
        // name is taken from the arguments.
        std::string file = args.size() == 2 ? args[1] : "";
        for (const std::string& line : Lines(r.out)) {
            if (line.rfind("File: ", 0) == 0) file = line.substr(6);
            for (const char* tag : {"Library runpath: [", "Library rpath: ["}) {
                const std::size_t at = line.find(tag);
                if (at == std::string::npos) continue;
                ++seen;
                const std::size_t start = at + std::string(tag).size();
                // The text between the brackets, for example $ORIGIN/../lib:/opt/x, which the loop
                // below splits into two entries.
                const std::string list = line.substr(start, line.rfind(']') - start);
                std::size_t p = 0;
                // The check runs before the exit test, so an empty list or a trailing colon still
                // yields an empty entry, which fails.
                for (;;) {
                    const std::size_t colon = list.find(':', p);
                    const std::string entry = list.substr(p, colon == std::string::npos ? std::string::npos : colon - p);
                    EXPECT_TRUE(!entry.empty() && (entry[0] == '/' || entry.rfind("$ORIGIN", 0) == 0))
                        << file << ": search path entry \"" << entry << "\" in [" << list << "]";
                    if (colon == std::string::npos) break;
                    p = colon + 1;
                }
            }
        }
    }
    // The converters at least carry one.
    EXPECT_GE(seen, 2U);
}

// Installs the converters under a temporary prefix and starts each there three times: with its own
// library, with another put ahead of it, and with none.
TEST(Converters, InstalledCopyFindsItsLibraryOrAnEarlierOne) {
    TempDir prefix;
    auto r = run_program(CMAKE_PATH, {"--install", BUILD_DIR, "--prefix", prefix.str(), "--component", "converters"},
                         {}, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const Program& p : {kEw2, kE2k1}) {
        const std::string program = prefix.file("bin/" + fs::path(p.path).filename().string());
        const std::string library = prefix.file(std::string("lib/lib") + p.library + ".so");
        ASSERT_TRUE(fs::exists(program));
        ASSERT_TRUE(fs::exists(library));
        const std::string d = Dynamic(program);
        // The loader replaces $ORIGIN with the program's own folder, so a program in bin finds the
        // lib folder beside it wherever the prefix lies.
        EXPECT_NE(d.find("Library runpath: [$ORIGIN/../lib]"), std::string::npos) << d;
        const std::string dump = prefix.file("dump.txt");
        fs::remove(dump);
        // LD_LIBRARY_PATH is removed so that an inherited value cannot supply the library in place
        // of the runpath.
        r = run_program(program, {}, {{"CONVLIB_DUMP", dump}, {"CONVLIB_EXIT", "0"}, {"LD_LIBRARY_PATH", std::nullopt}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dump).rfind(std::string("library ") + p.library + "\n", 0), 0U);
        // A library of the same name found earlier is the one called.
        fs::remove(dump);
        // The installed library is still present, so the other_ name in the dump shows that
        // LD_LIBRARY_PATH won over the runpath.
        r = run_program(program, {}, {{"CONVLIB_DUMP", dump}, {"CONVLIB_EXIT", "0"}, {"LD_LIBRARY_PATH", OTHER_LIB_DIR}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dump).rfind(std::string("library other_") + p.library + "\n", 0), 0U) << read_file(dump);
        // Without it the program does not start.
        fs::remove(library);
        r = run_program(program, {}, {{"LD_LIBRARY_PATH", std::nullopt}});
        // The loader itself ends with 127 when a needed library is not found, before main is
        // reached.
        EXPECT_EQ(r.status, 127);
        EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << r.err;
    }
}

}  // namespace
