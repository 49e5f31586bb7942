/*
 * Checks how the base library gathers errors, formats them and shows them, and tests its tracing,
 * timing counters, memory blocks and unique texts. In the error tests err_msg adds parts to an
 * open record, err_msg_record closes it with a severity, and err_format_pending or err_display
 * turns the pending records into text. Component switches and counters are shared by the whole
 * process, so the trace tests clear the components around their work and the counter tests compare
 * with values read at the start.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "TempDir.h"
#include "qrnbasic.h"

using testing_support::TempDir;

namespace {

// Each test starts with its own catalogue folder and an empty record.
class ErrorTest : public ::testing::Test {
protected:
    // The catalogue covers the cases used below: DISK with all three parts, ONLY and PCT with a
    // main text alone, READC with a context alone, and a continuation line, which starts with
    // blanks.
    void SetUp() override {
        dir_.write("TEST.msg",
                   "# a test catalogue\n"
                   "\n"
                   "DISKC   Cannot use the disk of \"%s\".\n"
                   "DISK    The disk is full (%s of %s bytes used).\n"
                   "DISKA   Make room, then\n"
                   "    start again.\n"
                   "ONLY    Just a text.\n"
                   "READC   Reading failed.\n"
                   "PCT     100%% of %s\n"
                   "not a key line because of this: colon\n");
        catalogue_set_dir(dir_.str());
        err_clear();
    }
    void TearDown() override {
        err_clear();
        catalogue_set_dir("");
    }
    TempDir dir_;
};

TEST_F(ErrorTest, PartsAreAssembledInOrderUnderTheirSeverity) {
    // Part 0 looks up DISKC, part 1 DISK and part 2 DISKA; the first one gets the severity word
    // and the others are indented by two blanks.
    err_msg("TEST", 0, "DISK", "/data", nullptr);
    err_msg("TEST", 1, "DISK", "90", "100", nullptr);
    err_msg("TEST", 2, "DISK", nullptr);
    err_msg_record(__FILE__, __LINE__, 2);
    EXPECT_EQ(err_format_pending(),
              "Error: Cannot use the disk of \"/data\".\n"
              "  The disk is full (90 of 100 bytes used).\n"
              "  Make room, then\n"
              "  start again.\n");

    err_clear();
    err_msg("TEST", 1, "ONLY");
    err_msg_record(__FILE__, __LINE__, 0);
    err_msg("TEST", 1, "ONLY");
    err_msg_record(__FILE__, __LINE__, 1);
    err_msg("TEST", 1, "ONLY");
    err_msg_record(__FILE__, __LINE__, 3);
    // Severity 0 has no prefix, 1 gives "Warning: ", 3 gives "Severe error: ", and 2, used above,
    // gives "Error: ".
    EXPECT_EQ(err_format_pending(), "Just a text.\nWarning: Just a text.\nSevere error: Just a text.\n");
    EXPECT_EQ(err_pending_count(), 3);
    EXPECT_EQ(err_pending_severity(), 3);
}

TEST_F(ErrorTest, MissingTextsShowTheirKeyAndParameters) {
    struct Case {
        const char* catalogue;
        int part;
        const char* id;
        std::string expected;
    } cases[] = {
        {"TEST", 0, "NOPE", "[TEST NOPEC] \"a\" \"b\""},
        {"TEST", 2, "ONLY", "[TEST ONLYA] \"a\" \"b\""},
        {"NOSUCH", 1, "X", "[NOSUCH X] \"a\" \"b\""},
        {"../etc", 1, "X", "[../etc X] \"a\" \"b\""},  // never a path outside the folders
    };
    // The key shown carries the part's suffix, C for part 0 and A for part 2, so the text tells
    // which entry is absent. ONLY exists, yet ONLYA does not, so its part 2 counts as missing.
    for (const auto& c : cases) {
        err_clear();
        err_msg(c.catalogue, c.part, c.id, "a", std::string("b"));
        err_msg_record(__FILE__, __LINE__, 0);
        EXPECT_EQ(err_format_pending(), c.expected + "\n") << c.id;
    }
}

TEST_F(ErrorTest, ParametersFillPlaceholdersAndLeftoversAreKept) {
    EXPECT_EQ(catalogue_format("TEST", "PCT", {"x"}), "100% of x");
    // ONLY has no placeholder, so "extra" is added in brackets and the empty parameter leaves no
    // trace; in the next case the second %s has no parameter and becomes empty.
    EXPECT_EQ(catalogue_format("TEST", "ONLY", {"extra", ""}), "Just a text. (extra)");
    EXPECT_EQ(catalogue_format("TEST", "DISK", {"1"}), "The disk is full (1 of  bytes used).");
    // A full context key is accepted as the id of part 0.
    err_msg("TEST", 0, "READC");
    err_msg_record(__FILE__, __LINE__, 0);
    EXPECT_EQ(err_format_pending(), "Reading failed.\n");
    // Everything after a null parameter is ignored, as with the C callers.
    EXPECT_EQ(catalogue_format("TEST", "DISK", {}), "The disk is full ( of  bytes used).");
    err_clear();
    err_msg("TEST", 1, "DISK", "1", static_cast<const char*>(nullptr), "ignored");
    err_msg_record(__FILE__, __LINE__, 0);
    EXPECT_EQ(err_format_pending(), "The disk is full (1 of  bytes used).\n");
}

TEST_F(ErrorTest, DisplayPrintsRecordsInOrderAndClears) {
    // The expected output shows Mod.cpp without its folder, and one line end although this text
    // brings its own.
    err_prog("src/Mod.cpp", 12, "Task not found\n");
    err_msg("TEST", 1, "ONLY");
    err_msg_record(__FILE__, __LINE__, 1);
    err_prog_warning("Mod.cpp", 13, "odd value %d", 7);
    err_msg("TEST", 1, "ONLY");  // left open: still shown, as an error
    ::testing::internal::CaptureStderr();
    err_display();
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out,
              "Program error (Mod.cpp 12): Task not found\n"
              "Warning: Just a text.\n"
              "Program warning (Mod.cpp 13): odd value 7\n"
              "Error: Just a text.\n");
    EXPECT_EQ(err_pending_count(), 0);
    ::testing::internal::CaptureStderr();
    err_display();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ErrorTest, ClosingWithoutOpenPartsAddsNothing) {
    err_prog("M.cpp", 1, "closed by itself");
    err_msg_record("M.cpp", 2, 2);
    EXPECT_EQ(err_pending_count(), 1);
    EXPECT_EQ(err_format_pending(), "Program error (M.cpp 1): closed by itself\n");
}

TEST_F(ErrorTest, InformationGoesToTheStandardOutput) {
    err_msg("TEST", 1, "ONLY");
    err_msg_record(__FILE__, __LINE__, 0);
    err_prog("M.cpp", 3, "bad");
    // The two severity 0 records surround an error, which shows that the stream is chosen for each
    // record.
    err_msg("TEST", 1, "ONLY");
    err_msg_record(__FILE__, __LINE__, 0);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    err_display();
    std::string err = ::testing::internal::GetCapturedStderr();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Just a text.\nJust a text.\n");
    EXPECT_EQ(err, "Program error (M.cpp 3): bad\n");
}

// The shipped catalogues: every line is a comment, an entry or a
// continuation, and no key is given twice.
TEST(CatalogueFilesTest, AreWellFormed) {
    namespace fs = std::filesystem;
    const fs::path dir = (std::filesystem::path(suite_source_path(__FILE__)).parent_path() / "../messages").lexically_normal();
    const std::regex entry("^[A-Za-z0-9_]+([ \t].*)?$");
    int files = 0;
    for (const auto& f : fs::directory_iterator(dir)) {
        if (f.path().extension() != ".msg") continue;
        ++files;
        std::ifstream in(f.path());
        std::string line;
        std::set<std::string> keys;
        int n = 0;
        while (std::getline(in, line)) {
            ++n;
            // Continuation lines start with a blank or tab and carry no key, so they are skipped
            // along with comments and empty lines.
            if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == '\t') continue;
            EXPECT_TRUE(std::regex_match(line, entry)) << f.path() << ":" << n << ": " << line;
            std::string key = line.substr(0, line.find_first_of(" \t"));
            // insert reports false in second for a key already seen in this file; the set is new
            // for each file, so two catalogues may share a key.
            EXPECT_TRUE(keys.insert(key).second) << f.path() << ":" << n << ": " << key << " given twice";
        }
    }
    // Without a lower bound the test would pass on a folder with no catalogues at all.
    EXPECT_GE(files, 6);
}

TEST_F(ErrorTest, WrongPartIsAProgramError) {
    // Parts run from 0 to 2; the number 3 returns -1 and leaves a program error in the pending
    // text.
    EXPECT_EQ(err_msg("TEST", 3, "ONLY"), -1);
    EXPECT_NE(err_format_pending().find("Wrong message part 3"), std::string::npos);
}

TEST_F(ErrorTest, SystemErrorsNameTheOperationThePathsAndTheCause) {
    catalogue_set_dir("");  // the library's own catalogues
    // errno is set right before the call, since sys_error takes the cause from it; ENOENT is 2 and
    // EACCES 13, the numbers expected in the texts.
    errno = ENOENT;
    sys_error(__FILE__, __LINE__, SYS_RENAME, "/a/old", "/a/new");
    EXPECT_EQ(sys_error_code(), ENOENT);
    errno = EACCES;
    sys_error(__FILE__, __LINE__, 99, "/x");
    std::string text = err_format_pending();
    EXPECT_NE(text.find("Cannot rename \"/a/old\" to \"/a/new\"."), std::string::npos) << text;
    EXPECT_NE(text.find("No such file or directory (system error 2)."), std::string::npos) << text;
    EXPECT_NE(text.find("The system operation 99 failed on \"/x\"."), std::string::npos) << text;
    EXPECT_NE(text.find("(system error 13)"), std::string::npos) << text;
}

TEST_F(ErrorTest, SocketErrorsUseWindowsSocketCodes) {
    catalogue_set_dir("");
    EXPECT_EQ(sock_code_from_errno(EINTR), SOCK_EINTR);
    EXPECT_EQ(sock_code_from_errno(ECONNREFUSED), 10061);
    EXPECT_EQ(sock_code_from_errno(EADDRINUSE), 10048);
    // With 0 stored, sock_error_code works from errno; a stored code, as set further down, is
    // returned instead.
    sock_set_error(0);
    errno = EINTR;
    EXPECT_EQ(sock_error_code(), SOCK_EINTR);
    sock_set_error(SOCK_HOST_NOT_FOUND);
    EXPECT_EQ(sock_error_code(), SOCK_HOST_NOT_FOUND);
    // The code is taken into the record here, so setting it to 0 afterwards leaves the text with
    // 11001.
    sock_error(__FILE__, __LINE__, SOCK_RESOLVE, "nohost");
    sock_set_error(0);
    std::string text = err_format_pending();
    EXPECT_NE(text.find("Cannot find the address of nohost."), std::string::npos) << text;
    EXPECT_NE(text.find("Host not found (socket error 11001)."), std::string::npos) << text;
}

TEST_F(ErrorTest, RecordsBelongToTheirThreadAndAreShownWhenItEnds) {
    err_msg("TEST", 1, "ONLY");
    err_msg_record(__FILE__, __LINE__, 2);
    ::testing::internal::CaptureStderr();
    // The new thread starts with no records although the main thread has one; its own is displayed
    // when it ends, which join waits for, so the capture holds it.
    std::thread([] {
        EXPECT_EQ(err_pending_count(), 0);
        err_prog("T.cpp", 1, "from the task");
    }).join();
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Program error (T.cpp 1): from the task\n");
    EXPECT_EQ(err_pending_count(), 1);
}

TEST(TraceTest, OnlyComponentsSwitchedOnPrint) {
    trc_clear_components();
    ::testing::internal::CaptureStderr();
    trc_print("alpha", "hidden %d\n", 1);
    trc_set_component("alpha");
    trc_print("alpha", "shown %d\n", 2);
    trc_print("beta", "hidden\n");
    trc_set_components_from("beta, gamma:delta");
    trc_print("beta", "b\n");
    trc_print("delta", "d\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "shown 2\nb\nd\n");
    EXPECT_FALSE(trc_component_on("epsilon"));
    trc_set_component("all");
    EXPECT_TRUE(trc_component_on("epsilon"));
    trc_clear_components();
    EXPECT_FALSE(trc_component_on("alpha"));
}

TEST(TraceTest, LongLinesAreNotCut) {
    trc_clear_components();
    trc_set_component("long");
    std::string big(5000, 'x');
    ::testing::internal::CaptureStderr();
    trc_print("long", "%s|\n", big.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), big + "|\n");
    trc_clear_components();
}

// A counter stays linked in the global list after its first use, so it lives at file scope and not
// inside a test.
perf_counter test_counter{"test counter"};

TEST(PerfTest, NestedAndConcurrentBracketsAreCounted) {
    uint64_t before = test_counter.count.load();
    perf_begin(test_counter);
    perf_begin(test_counter);
    perf_end(test_counter);
    perf_end(test_counter);
    perf_end(test_counter);  // an end without a begin is ignored
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 100; ++i) {
                perf_begin(&test_counter);
                perf_end(&test_counter);
            }
        });
    for (auto& t : threads) t.join();
    // 2 nested brackets plus 4 threads with 100 each make 402; the third perf_end adds none.
    EXPECT_EQ(test_counter.count.load() - before, 402u);
    trc_clear_components();
    trc_set_component("perf");
    ::testing::internal::CaptureStderr();
    perf_print();
    std::string out = ::testing::internal::GetCapturedStderr();
    trc_clear_components();
    EXPECT_NE(out.find("test counter"), std::string::npos) << out;
}

perf_counter outer_counter{"outer counter"};
perf_counter inner_counter{"inner counter"};

TEST(PerfTest, BracketsOfTwoCountersMayInterleaveAndNestDeeply) {
    const uint64_t outer = outer_counter.count.load(), inner = inner_counter.count.load();
    // outer ( inner ( outer ) inner ): each end closes its own counter's bracket.
    perf_begin(outer_counter);
    perf_begin(inner_counter);
    perf_end(outer_counter);
    perf_end(outer_counter);  // already closed
    perf_end(inner_counter);
    EXPECT_EQ(outer_counter.count.load() - outer, 1u);
    EXPECT_EQ(inner_counter.count.load() - inner, 1u);
    // Far deeper than any real call chain: every bracket that was timed ends
    // once, and none is left open behind for the next ones.
    for (int i = 0; i < 100; ++i) perf_begin(outer_counter);
    for (int i = 0; i < 100; ++i) perf_end(outer_counter);
    // The 1 is the interleaved bracket from above. With a stack of 64 and none left open, 64 of
    // the 100 begins are timed and 36 ends find nothing; the checks accept any count from 1 to
    // 100.
    const uint64_t deep = outer_counter.count.load() - outer - 1;
    EXPECT_GT(deep, 0u);
    EXPECT_LE(deep, 100u);
    perf_begin(inner_counter);
    perf_end(inner_counter);
    EXPECT_EQ(inner_counter.count.load() - inner, 2u);
    // An extra end must find no bracket left over; a stale one would raise the count.
    perf_end(outer_counter);
    EXPECT_EQ(outer_counter.count.load() - outer - 1, deep);
}

TEST(MemoryTest, BlocksAndUniqueTexts) {
    // A request for 0 bytes still gives a block that can be grown and freed.
    void* p = mem_alloc(0);
    ASSERT_NE(p, nullptr);
    p = mem_realloc(p, 100);
    ASSERT_NE(p, nullptr);
    mem_free(p);
    mem_free(nullptr);
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string u = uuid_gen();
        ASSERT_GE(u.size(), 20u);
        // Only the first 20 characters are compared, so these alone must differ across the 2000
        // texts.
        EXPECT_TRUE(seen.insert(u.substr(0, 20)).second);
    }
}

}  // namespace
