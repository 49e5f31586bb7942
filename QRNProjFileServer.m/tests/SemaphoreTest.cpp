// Counting semaphores and win_error.
#include "Eventually.h"
#include "QRNError.h"
#include "QRNPFSError.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSWinError.h"
#include "SleepingThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using testing_support::eventually;

namespace {

// Clears the pending errors on both sides of a test. TearDown also runs when an ASSERT leaves the
// body early, so the semaphores are stopped even then and the next test can declare its own from
// id 0.
class Semaphores : public ::testing::Test {
protected:
    void SetUp() override { err_clear(); }
    void TearDown() override {
        sem_stop();
        err_clear();
    }
};

// Searches the whole pending report, so a text left by an earlier call matches too. Tests call
// err_clear between checks for that reason.
bool has(const std::string& text) { return err_format_pending().find(text) != std::string::npos; }

}  // namespace

TEST_F(Semaphores, DoNothingInSingleTaskModeAndBeforeActivation) {
    // With 0, sem_create gives 0 for every call here and the other calls return 0 without looking
    // at the id, so 7 and 99 pass though nothing was declared under them.
    sem_start(0);
    EXPECT_EQ(sem_create(1), 0);
    EXPECT_EQ(sem_create(5), 0);
    EXPECT_EQ(sem_activate(), 0);
    EXPECT_EQ(sem_down(0), 0);
    EXPECT_EQ(sem_down(0), 0);  // never blocks
    EXPECT_EQ(sem_down_value(7, 3), 0);
    EXPECT_EQ(sem_valid(99), 0);

    // Started again in the other mode with no sem_stop between. Ids now count up from 0.
    sem_start(1);
    int id = sem_create(0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(sem_create(1), 1);
    EXPECT_EQ(sem_down(id), 0);  // declared, not active yet: returns at once
    // 2000 is above SEM_MAX_COUNT, yet it is accepted, as nothing is counted before activation.
    // sem_count answers -1 for the same reason, and neither call leaves an error.
    EXPECT_EQ(sem_up_value(id, 2000), 0);
    EXPECT_EQ(sem_count(id), -1);
    EXPECT_EQ(err_pending_count(), 0);
}

TEST_F(Semaphores, CountsUpToTheMaximum) {
    sem_start(1);
    // The count of a runs 2, 1, 0 by two waits, 3 by the release, 2 by the interruptible wait and
    // 0 by the wait for two. Each wait finds enough units, so this single thread never blocks.
    int a = sem_create(2);
    int b = sem_create(SEM_MAX_COUNT - 1);
    ASSERT_EQ(sem_activate(), 0);
    EXPECT_EQ(sem_down(a), 0);
    EXPECT_EQ(sem_down(a), 0);
    EXPECT_EQ(sem_count(a), 0);
    EXPECT_EQ(sem_up_value(a, 3), 0);
    // Starts at 7 so that the check shows the flag is written, to 0, even when the unit is there
    // at once.
    int interrupted = 7;
    EXPECT_EQ(sem_down_interrupt(a, &interrupted), 0);
    EXPECT_EQ(interrupted, 0);
    EXPECT_EQ(sem_down_value(a, 2), 0);
    EXPECT_EQ(sem_count(a), 0);

    EXPECT_EQ(sem_up(b), 0);  // 1024: full
    EXPECT_EQ(sem_up(b), -1);
    EXPECT_TRUE(has("Cannot release a semaphore.")) << err_format_pending();
    EXPECT_TRUE(has("Unexpected system error 298."));
    err_clear();
    EXPECT_EQ(sem_down(b), 0);
    EXPECT_EQ(sem_up_value(b, 2), -1);  // 1023 + 2: refused whole
    // A release that would pass the maximum adds nothing, not even the one unit that still fitted.
    EXPECT_EQ(sem_count(b), SEM_MAX_COUNT - 1);
    err_clear();

    // Sets the count outright, here from 0 to 4, without any release.
    EXPECT_EQ(sem_reset(a, 4), 0);
    EXPECT_EQ(sem_count(a), 4);
}

TEST_F(Semaphores, WrongIdsAreReported) {
    sem_start(1);
    sem_create(1);
    ASSERT_EQ(sem_activate(), 0);
    // Only id 0 exists: 1 is the first past the end, -1 lies below the range and 50 far above it.
    for (int id : {-1, 1, 50}) {
        EXPECT_EQ(sem_up(id), -1);
        EXPECT_EQ(sem_valid(id), -1);
        EXPECT_TRUE(has("Wrong semaphore id (" + std::to_string(id) + ")")) << err_format_pending();
        err_clear();
    }
    // Declared after activation: an entry without a semaphore.
    int late = sem_create(1);
    // The late id is within the table, so the report names the handle and not a wrong id. It is
    // the text the table in the WinError test expects for WINOP_SEM_WAIT with EBADF.
    EXPECT_EQ(sem_down(late), -1);
    EXPECT_TRUE(has("Invalid semaphore handle"));
}

// A single-unit wait does not queue behind a multi-unit wait on the mutex.
TEST_F(Semaphores, SingleWaitPassesAMultiUnitWaiter) {
    sem_start(1);
    int empty = sem_create(0);
    int other = sem_create(1);
    ASSERT_EQ(sem_activate(), 0);
    std::atomic<bool> done{false};
    // Stays 0 until the thread has stored its id. The main thread polls both variables while the
    // waiter writes them, hence the atomics.
    std::atomic<pid_t> waiting{0};
    std::thread waiter([&] {
        waiting = testing_support::this_thread_id();
        sem_down_value(empty, 3);
        done = true;
    });
    // The waiter now holds the mutex, asleep until units come.
    EXPECT_TRUE(eventually([&] { return done || testing_support::thread_asleep(waiting); }));
    // Would hang here if a wait for one unit needed the mutex, since the waiter gives it up only
    // after its three units have come.
    EXPECT_EQ(sem_down_value(other, 1), 0);
    EXPECT_FALSE(done);
    // Exactly the three units asked for. With fewer, the join below would never return.
    EXPECT_EQ(sem_up_value(empty, 3), 0);
    waiter.join();
    EXPECT_TRUE(done);
}

TEST(WinError, OperationsAndCodesMapToCatalogueMessages) {
    struct Case {
        int oper;
        int err;
        // Goes into the message where the text has a place for it, as the name in ("f") or the
        // number in "100 bytes". The semaphore and mutex rows pass null.
        const char* arg;
        const char* expect;  // a text the report must hold
        int severity;
    };
    // The operation counts as well as the errno: ENOENT is a missing file for WINOP_OPEN but a
    // missing parent folder for WINOP_MKDIR. A full disk, an I/O error and a failed allocation are
    // severe, the other rows plain errors.
    const Case cases[] = {
        {WINOP_OPEN, ENOENT, "/tmp", "The file does not exist.", ERR_ERROR},
        {WINOP_MKDIR, ENOENT, "/no/such/parent/dir", "A folder of the path does not exist.", ERR_ERROR},
        {WINOP_CREAT, EACCES, "f", "Access was denied.", ERR_ERROR},
        {WINOP_OPEN, EWOULDBLOCK, "log", "Another process holds the file open.", ERR_ERROR},
        {WINOP_WRITE, ENOSPC, "f", "The disk is full.", ERR_SEVERE},
        {WINOP_WRITE, EDQUOT, "f", "The disk is full.", ERR_SEVERE},
        {WINOP_READ, EIO, "f", "input/output error", ERR_SEVERE},
        {WINOP_MKDIR, EEXIST, "d", "The file already exists.", ERR_ERROR},
        {WINOP_GET_ATTR, ENAMETOOLONG, "n", "The name is too long.", ERR_ERROR},
        {WINOP_OPEN, ENOTDIR, "a/b", "The name is not a folder.", ERR_ERROR},
        {WINOP_CREAT, EROFS, "f", "The disk is write-protected.", ERR_ERROR},
        {WINOP_OPEN, EMFILE, "f", "Two many open files in the system (\"f\").", ERR_ERROR},
        {WINOP_CLOSE, EBADF, "f", "Bad file descriptor (\"f\").", ERR_ERROR},
        {WINOP_FLUSH, EINVAL, "f", "Unexpected system error 87.", ERR_ERROR},
        {WINOP_SEM_WAIT, EBADF, nullptr, "Invalid semaphore handle", ERR_ERROR},
        {WINOP_MUTEX_CREAT, EAGAIN, nullptr, "Unexpected system error 32.", ERR_ERROR},
        {WINOP_ALLOC, EINVAL, "100", "Cannot allocate 100 bytes of memory.", ERR_SEVERE},
        {99, ENOENT, "x", "Unexpected operation identifier (99)", ERR_ERROR},
    };
    for (const Case& c : cases) {
        err_clear();
        // Set after err_clear and straight before the call, so that no other call can change it in
        // between.
        errno = c.err;
        win_error(__FILE__, __LINE__, c.oper, c.arg);
        // Reporting must leave errno as it was, so that a caller can still test it afterwards.
        EXPECT_EQ(errno, c.err);
        EXPECT_NE(err_format_pending().find(c.expect), std::string::npos)
            << c.oper << "/" << c.err << ":\n" << err_format_pending();
        EXPECT_EQ(err_pending_severity(), c.severity) << c.oper << "/" << c.err;
    }
    err_clear();
    // Takes the system code itself, so errno plays no part.
    win_error_code(__FILE__, __LINE__, WINOP_THREAD_CREAT, nullptr, 155);
    EXPECT_NE(err_format_pending().find("The system cannot start more threads."), std::string::npos);
    err_clear();
}

TEST(WinError, OutOfMemoryGoesToTheErrorStream) {
    err_clear();
    ::testing::internal::CaptureStderr();
    errno = ENOMEM;
    // The size is passed as text and put into the message. This report is looked for in the
    // captured stream, not among the pending errors.
    win_error(__FILE__, __LINE__, WINOP_ALLOC, "4096");
    std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Not enough virtual memory to allocate 4096 bytes"), std::string::npos);
    err_clear();
}

// Every operation and error type finds its texts in the catalogues.
TEST(WinError, EveryReportFindsItsCatalogueTexts) {
    // Relies on WINOP_ALLOC and WINOP_WRITE being the lowest and highest operation. One numbered
    // outside them would not be tried.
    for (int oper = WINOP_ALLOC; oper <= WINOP_WRITE; ++oper) {
        for (uint32_t code : {2u, 3u, 5u, 19u, 32u, 53u, 112u, 123u, 183u, 206u, 267u, 1117u, 9999u}) {
            err_clear();
            win_error_code(__FILE__, __LINE__, oper, "arg", code);
            std::string text = err_format_pending();
            // A key in brackets in the report is taken as the sign that its text was not found.
            EXPECT_EQ(text.find("[QRNWIN"), std::string::npos) << oper << "/" << code << ": " << text;
        }
    }
    for (int type = PFS_BT_VERSION; type <= PFS_UNCOMP_VER; ++type) {
        err_clear();
        pfs_error(__FILE__, __LINE__, type, "arg");
        std::string text = err_format_pending();
        EXPECT_EQ(text.find("[QRNPFS"), std::string::npos) << type << ": " << text;
        // A failed page write is the one type in this range reported as severe.
        EXPECT_EQ(err_pending_severity(), type == PFS_PAGE_WRITE ? ERR_SEVERE : ERR_ERROR) << type;
    }
    err_clear();
    pfs_error(__FILE__, __LINE__, 99, nullptr);
    EXPECT_NE(err_format_pending().find("Unexpected error identifier (99)"), std::string::npos);
    EXPECT_EQ(err_pending_severity(), ERR_ERROR);
    err_clear();
}
