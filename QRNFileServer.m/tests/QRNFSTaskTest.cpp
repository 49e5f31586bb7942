// Tasks and locks.
#include "QRNError.h"
#include "QRNFSTask.h"
#include "QRNPFSMemPool.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "Eventually.h"
#include "SleepingThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testing_support::eventually;

namespace {

class Tasks : public ::testing::Test {
protected:
    void SetUp() override {
        err_clear();
        pool_start();
        sem_start(1);
        ASSERT_EQ(shm_start(1 << 20, nullptr), 0);
        ASSERT_EQ(task_table_start(), 0);
        ASSERT_EQ(sem_activate(), 0);
    }
    void TearDown() override {
        reap_all();
        task_table_stop();
        shm_stop();
        EXPECT_EQ(err_pending_count(), 0) << err_format_pending();  // no leak in the region
        sem_stop();
        pool_stop();
        err_clear();
    }
    // Reaps until no task runs (at most a few seconds).
    static void reap_all() {
        for (int i = 0; i < 500 && task_count(0) > 0; ++i) {
            task_dead_process(nullptr);
            if (task_count(0) > 0) std::this_thread::sleep_for(10ms);
        }
    }
};

std::atomic<int> g_ended{0};
int count_end(task_record*, void*) {
    g_ended.fetch_add(1);
    return 0;
}

}  // namespace

TEST_F(Tasks, TheTwoHundredFirstTaskIsRefused) {
    std::vector<task_record*> tasks;
    for (int i = 0; i < TASK_MAX; ++i) {
        tasks.push_back(task_create(0, nullptr));
        ASSERT_NE(tasks.back(), nullptr) << i;
    }
    const int changes = task_changes();
    EXPECT_EQ(task_create(0, nullptr), nullptr);
    EXPECT_NE(err_format_pending().find("A new connection was refused."), std::string::npos) << err_format_pending();
    EXPECT_EQ(task_changes(), changes);
    err_clear();
    EXPECT_EQ(task_remove(tasks[10]), 0);
    EXPECT_EQ(task_remove(tasks[10]), -1);  // not in the list any more
    EXPECT_NE(err_format_pending().find("Task not found"), std::string::npos);
    err_clear();
    EXPECT_NE(task_create(0, nullptr), nullptr);
    EXPECT_EQ(task_count(0), TASK_MAX);
    EXPECT_EQ(task_changes(), changes + 2);
    while (task_record* t = task_find(-1)) task_remove(t);  // none has a thread
    EXPECT_EQ(task_count(0), 0);
}

// A client task whose connection is shut down to give its slot to a
// newcomer still holds its record until it has ended; meanwhile the record
// counts in the reserve, so the newcomer's record is there at once. The
// reserve is bounded: past it, a newcomer finds no record until one ends.
TEST_F(Tasks, AShutDownTaskLeavesItsRecordToANewcomer) {
    struct Connection {
        int ends[2] = {-1, -1};
        ~Connection() {
            for (int fd : ends)
                if (fd >= 0) ::close(fd);
        }
    };
    std::vector<Connection> connections(TASK_MAX + TASK_ENDING_MAX + 1);
    int made = 0;
    auto client = [&] {
        task_record* t = task_create(0, nullptr);
        if (!t) return t;
        Connection& c = connections.at(static_cast<size_t>(made));
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, c.ends), 0);
        task_set_socket(t, c.ends[0]);
        task_set_slot(t, static_cast<uint64_t>(++made));
        return t;
    };
    for (int i = 0; i < TASK_MAX; ++i) ASSERT_NE(client(), nullptr) << i;
    EXPECT_FALSE(task_record_free());
    EXPECT_EQ(task_create(0, nullptr), nullptr);
    err_clear();
    // Each slot given up leaves a record to the next newcomer, until the
    // reserve is full of tasks still closing.
    for (int i = 0; i < TASK_ENDING_MAX; ++i) {
        ASSERT_TRUE(task_shutdown_slot(static_cast<uint64_t>(i + 1))) << i;
        ASSERT_TRUE(task_record_free()) << i;
        ASSERT_NE(client(), nullptr) << i;
    }
    EXPECT_EQ(task_count(0), TASK_MAX + TASK_ENDING_MAX);
    EXPECT_TRUE(task_shutdown_slot(static_cast<uint64_t>(TASK_ENDING_MAX + 1)));
    EXPECT_FALSE(task_record_free());
    EXPECT_EQ(task_create(0, nullptr), nullptr);
    err_clear();
    // A task of the reserve that ends gives its record back to the next one.
    task_record* ending = nullptr;
    task_apply([](task_record* t, void* out) {
        if (t->slot == 1) *static_cast<task_record**>(out) = t;
        return 0;
    }, &ending);
    ASSERT_NE(ending, nullptr);
    EXPECT_EQ(task_remove(ending), 0);
    EXPECT_TRUE(task_record_free());
    EXPECT_NE(client(), nullptr);
    while (task_record* t = task_find(-1)) task_remove(t);  // none has a thread
    EXPECT_EQ(task_count(0), 0);
}

TEST_F(Tasks, RunHandsTheTaskItsOwnIdentity) {
    static std::atomic<bool> ok{false};
    ok = false;  // afresh when the test is repeated
    task_record* t = task_create(0, count_end);
    ASSERT_NE(t, nullptr);
    g_ended = 0;
    ASSERT_EQ(task_run(t, [](task_record* self) {
                  ok = task_find(task_current_thread_id()) == self && self->state == TASK_RUNNING &&
                       self->start_time > 0;
                  return 7;
              }),
              0);
    EXPECT_GE(t->thread_id, 0);
    EXPECT_TRUE(eventually([] { return task_dead_process(nullptr) == 0 && task_count(0) == 0; }));
    EXPECT_TRUE(ok);
    EXPECT_EQ(g_ended, 1);
}

TEST_F(Tasks, CountsLeaveOutDaemonsAndSavers) {
    std::vector<task_record*> daemons = {task_create(1, nullptr), task_create(1, nullptr), task_create(1, nullptr)};
    task_record* saver = task_create(0, nullptr);
    task_record* other = task_create(0, nullptr);
    task_save_begin(saver);
    task_save_begin(saver);  // once only
    EXPECT_EQ(task_count(0), 5);
    EXPECT_EQ(task_count(TASK_COUNT_NO_DAEMONS), 2);
    EXPECT_EQ(task_count(TASK_COUNT_NO_SAVING), 4);
    EXPECT_EQ(task_count(TASK_COUNT_NO_DAEMONS | TASK_COUNT_NO_SAVING), 1);
    task_remove(saver);  // a saver that leaves takes its count with it
    EXPECT_EQ(task_count(3), 1);
    for (task_record* d : daemons) task_remove(d);
    task_remove(other);
    EXPECT_EQ(task_count(0), 0);
}

TEST_F(Tasks, DataLockIsNotCountedAndIsFreedAtTaskEnd) {
    task_record* t = task_create(0, nullptr);
    data_begin(t);
    data_begin(t);
    EXPECT_EQ(t->data_lock, 1);
    data_end(t);
    EXPECT_EQ(t->data_lock, 0);
    std::atomic<bool> got{false};
    std::thread other([&] {
        data_begin(nullptr);
        got = true;
        data_end(nullptr);
    });
    other.join();
    EXPECT_TRUE(got);
    task_remove(t);

    // A task that ends holding the lock: its starter lets it go.
    task_record* holder = task_create(0, nullptr);
    ASSERT_EQ(task_run(holder, [](task_record* self) {
                  data_begin(self);
                  return 0;
              }),
              0);
    std::thread waiter([&] {
        data_begin(nullptr);
        data_end(nullptr);
    });
    waiter.join();  // would hang if the lock were kept
    reap_all();
}

TEST_F(Tasks, ServerLockFreezesTheStoreUntilUnlocked) {
    server_lock();
    server_lock();  // does nothing
    EXPECT_EQ(task_locked(), 1);
    std::atomic<bool> passed{false};
    std::atomic<pid_t> client_id{0};
    std::thread client([&] {
        client_id = testing_support::this_thread_id();
        data_begin(nullptr);
        passed = true;
        data_end(nullptr);
    });
    // The client waits for the data lock, asleep.
    EXPECT_TRUE(eventually([&] { return passed || testing_support::thread_asleep(client_id); }));
    EXPECT_FALSE(passed);
    // Another thread unlocks: the data lock is a semaphore, not an owned mutex.
    std::thread admin([] { server_unlock(); });
    admin.join();
    client.join();
    EXPECT_TRUE(passed);
    EXPECT_EQ(task_locked(), 0);
    server_unlock();  // not locked: nothing
}

TEST_F(Tasks, AbortShutsClientConnectionsSoTasksEndThemselves) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    task_record* client = task_create(0, nullptr);
    task_set_socket(client, pair[0]);
    static std::atomic<pid_t> reader{0};
    reader = 0;  // afresh when the test is repeated
    ASSERT_EQ(task_run(client, [](task_record* self) {
                  reader = testing_support::this_thread_id();
                  char c;
                  return int(::recv(self->socket, &c, 1, 0));  // blocks until shut down
              }),
              0);
    static std::atomic<bool> release{false};
    release = false;  // afresh when the test is repeated
    task_record* daemon = task_create(1, nullptr);
    task_set_socket(daemon, pair[1]);  // daemons are left alone
    ASSERT_EQ(task_run(daemon, [](task_record*) {
                  while (!release) std::this_thread::sleep_for(1ms);
                  return 0;
              }),
              0);
    EXPECT_EQ(task_count(0), 2);
    // The client is blocked in its read when the abort comes.
    EXPECT_TRUE(eventually([] { return testing_support::thread_asleep(reader); }));
    task_abort_all_clients();
    EXPECT_TRUE(eventually([] {
        task_dead_process(nullptr);
        return task_count(TASK_COUNT_NO_DAEMONS) == 0;
    }));
    EXPECT_EQ(task_count(0), 1);
    char c = 'x';
    EXPECT_EQ(::send(pair[1], &c, 1, MSG_NOSIGNAL), -1);  // the client's end is shut
    release = true;
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(Tasks, FailedEndFunctionStopsReapingUntilTheNextTry) {
    static std::atomic<int> calls{0};
    calls = 0;  // afresh when the test is repeated
    task_record* t = task_create(0, [](task_record*, void* arg) {
        ++calls;
        return *static_cast<int*>(arg);
    });
    ASSERT_EQ(task_run(t, [](task_record*) { return 0; }), 0);
    int result = -1;
    EXPECT_TRUE(eventually([&] { return task_dead_process(&result) == -1; }));
    EXPECT_EQ(task_count(0), 1);
    result = 0;
    EXPECT_EQ(task_dead_process(&result), 0);
    EXPECT_EQ(task_count(0), 0);
    EXPECT_EQ(calls, 2);
}

TEST_F(Tasks, ContextAndApplyAcrossThreads) {
    // Client threads change their own context and saving state while the
    // main thread creates and reaps (ThreadSanitizer watches the table).
    static std::atomic<int> spins{0};
    spins = 0;  // afresh when the test is repeated
    std::vector<task_record*> clients;
    for (int i = 0; i < 8; ++i) {
        task_record* t = task_create(0, nullptr);
        ASSERT_EQ(task_run(t, [](task_record* self) {
                      for (int k = 0; k < 50; ++k) {
                          if (task_set_context(self, "host", "Linux", "user", k) != 0) return 1;
                          task_save_begin(self);
                          task_save_end(self);
                          ++spins;
                      }
                      return 0;
                  }),
                  0);
    }
    for (int i = 0; i < 50; ++i) {
        task_record* t = task_create(1, nullptr);
        task_count(3);
        task_apply([](task_record* t, void*) { return t->pid >= -1 ? 0 : -1; }, nullptr);
        task_remove(t);
        task_dead_process(nullptr);
    }
    reap_all();
    EXPECT_EQ(spins, 400);
    EXPECT_EQ(task_count(0), 0);
    static int seen;
    seen = 0;
    task_record* a = task_create(0, nullptr);
    task_record* b = task_create(0, nullptr);
    EXPECT_EQ(task_apply([](task_record*, void*) { return ++seen == 1 ? -1 : 0; }, nullptr), -1);
    EXPECT_EQ(seen, 1);  // stopped at the first failure
    EXPECT_EQ(task_set_context(a, "h", "o", "u", 42), 0);
    EXPECT_STREQ(a->host, "h");
    EXPECT_EQ(a->pid, 42);
    task_remove(a);
    task_remove(b);
}
