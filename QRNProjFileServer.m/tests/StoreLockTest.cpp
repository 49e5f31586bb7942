/*
 * Checks that a log file has one exclusive holder at a time, either a StoreLock or a writable
 * log_start, while a read-only start gets past the lock. Each refusal comes back as a result, so
 * the tests go on and try the next holder.
 */
#include <gtest/gtest.h>

#include <string>

#include "QRNError.h"
#include "QRNPFSLog.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "QRNPFSStoreLock.h"
#include "TempDir.h"

namespace {

// Declared after the TempDir, so it stops everything before the folder is removed.
struct Session {
    Session() {
        EXPECT_EQ(sem_start(0), 0);
        EXPECT_EQ(shm_start(0, nullptr), 0);
    }
    ~Session() {
        shm_stop();
        sem_stop();
        err_clear();
    }
};

TEST(StoreLock, KeepsOutASecondLockAndAWritableLogStartButNotAReadOnlyOne) {
    testing_support::TempDir dir;
    Session s;
    ASSERT_EQ(log_format(dir.str().c_str()), 0);
    const std::string log = dir.file("log");
    {
        StoreLock first(log);
        ASSERT_TRUE(first.ok());
        EXPECT_TRUE(first.held());
        err_clear();
        StoreLock second(log);
        EXPECT_FALSE(second.ok());
        EXPECT_NE(err_format_pending().find("The store \"" + log + "\" is in use"), std::string::npos)
            << err_format_pending();
        err_clear();
        // Refused while first is held, with the last argument 0 for writable and 1 for read-only.
        EXPECT_EQ(log_start(dir.str().c_str(), 0), -1);
        err_clear();
        ASSERT_EQ(log_start(dir.str().c_str(), 1), 0) << err_format_pending();
        EXPECT_EQ(log_recovery(), 0);
        EXPECT_EQ(log_count(), 0);
        EXPECT_EQ(log_stop(), 0);
    }
    // Released with the object: the writable open takes the lock again, and
    // a StoreLock is refused while it holds it.
    ASSERT_EQ(log_start(dir.str().c_str(), 0), 0) << err_format_pending();
    StoreLock blocked(log);
    EXPECT_FALSE(blocked.ok());
    EXPECT_EQ(log_stop(), 0);
}

TEST(StoreLock, AMissingLogFileIsAStoreNothingServes) {
    testing_support::TempDir dir;
    StoreLock lock(dir.file("log"));
    EXPECT_TRUE(lock.ok());
    // ok without held: there was no file to lock, which is not an error.
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(err_pending_count(), 0);
}

}  // namespace
