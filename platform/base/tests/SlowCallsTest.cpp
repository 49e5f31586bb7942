// The slow-call pool's turns and bounds: peers served in turn, the bound per
// peer before the bound in all, and a queued call's deadline.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Eventually.h"
#include "SlowCalls.h"
#include "TestTime.h"

namespace {

using namespace std::chrono_literals;
using Outcome = base::SlowCalls::Outcome;
using Dropped = base::SlowCalls::Dropped;

// How a call handed to the pool runs: a quick one notes its peer when a
// worker runs it; one that hangs does so until the case lets it go, or only
// until every step is handed over.
enum Run { quick, hangs, hangs_until_all_in };

struct Step {
    std::string peer;
    Run run = quick;
    Outcome outcome = Outcome::taken;
};

struct Case {
    const char* name;
    base::SlowCalls::Limits limits;
    std::vector<Step> steps;
    // What the loop sees while the hanging calls hang, then in all: the
    // peers of the quick calls in the order the workers ran them, and
    // "PEER:deadline" or "PEER:displaced" for a call dropped unrun.
    std::string while_hanging;
    std::string in_all;
    // Each hanging call is running before the next step is handed over (so
    // the workers' picks do not race the submits).
    bool settle = false;
};

base::SlowCalls::Limits limits(unsigned workers, unsigned most_workers, unsigned per_peer, unsigned in_all,
                               std::chrono::milliseconds deadline = 600s) {
    base::SlowCalls::Limits l;
    l.workers = workers;
    l.most_workers = most_workers;
    l.per_peer = per_peer;
    l.in_all = in_all;
    l.queue_deadline = deadline;
    return l;
}

size_t words(const std::string& s) {
    std::istringstream in(s);
    size_t n = 0;
    for (std::string w; in >> w;) ++n;
    return n;
}

class Journal {
public:
    void note(const std::string& what) {
        std::lock_guard lock(mutex_);
        text_ += text_.empty() ? what : " " + what;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

const char* outcome_name(Outcome o) {
    switch (o) {
    case Outcome::taken:
        return "taken";
    case Outcome::peer_full:
        return "peer_full";
    case Outcome::all_full:
        return "all_full";
    }
    return "?";
}

TEST(SlowCalls, TurnsAndBounds) {
    const Case cases[] = {
        // One worker: the peers' first calls go in turn, then their second
        // ones, never one peer's two calls back to back while others wait.
        {"peers served in turn",
         limits(1, 1, 2, 64),
         {{"G", hangs}, {"A"}, {"A"}, {"B"}, {"B"}, {"C"}},
         "",
         "A B C A B"},
        // A peer past its own bound is refused for its own calls even when
        // the bound in all is reached too; a newcomer at the bound in all
        // takes the place of the latest call of the peer holding the most,
        // and is refused once no peer holds more than it would.
        {"per-peer bound before the total",
         limits(1, 1, 2, 4),
         {{"G", hangs},
          {"A"},
          {"A"},
          {"B"},
          {"A", quick, Outcome::peer_full},
          {"C"},
          {"D", quick, Outcome::all_full}},
         "A:displaced",
         "A:displaced A B C"},
        // A call that no worker takes within its deadline is dropped; each
        // queued call has a deadline of its own.
        {"a queued call's deadline",
         limits(1, 1, 2, 64, testing_support::scaled(500ms)),
         {{"G", hangs}, {"A"}, {"B"}},
         "A:deadline B:deadline",
         "A:deadline B:deadline"},
        // More peers whose calls hang than workers kept ready: a newcomer is
        // served by a worker started for it while they all still hang.
        {"hanging peers do not hold a newcomer",
         limits(2, 8, 2, 64),
         {{"G1", hangs}, {"G2", hangs}, {"G3", hangs}, {"G4", hangs}, {"G4", hangs}, {"A"}},
         "A",
         "A"},
        // Every worker is busy (the most are running) and a peer with a call
        // running queued its next one before a fresh peer queued its first:
        // the worker that comes free serves the fresh peer first.
        {"a peer with no call running goes first",
         limits(2, 2, 2, 64),
         {{"A", hangs}, {"C", hangs_until_all_in}, {"A"}, {"B"}},
         "B A",
         "B A",
         true},
        // Free workers run a peer's calls side by side.
        {"free workers serve one peer's calls at once",
         limits(2, 2, 2, 64),
         {{"G", hangs}, {"G"}},
         "G",
         "G"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        std::promise<void> release, all_in;
        std::shared_future<void> released = release.get_future().share(), in = all_in.get_future().share();
        std::atomic<unsigned> hanging{0};
        {
            base::SlowCalls calls(c.limits);
            unsigned handed = 0;
            for (const Step& s : c.steps) {
                std::function<void()> work;
                if (s.run == quick)
                    work = [&journal, peer = s.peer] { journal.note(peer); };
                else
                    work = [&hanging, until = s.run == hangs ? released : in] {
                        ++hanging;
                        until.wait();
                    };
                const auto got = calls.submit(s.peer, std::move(work), [] {}, [&journal, peer = s.peer](Dropped why) {
                    journal.note(peer + (why == Dropped::deadline ? ":deadline" : ":displaced"));
                });
                EXPECT_EQ(outcome_name(got.outcome), std::string(outcome_name(s.outcome))) << s.peer;
                if (c.settle && s.run != quick) {
                    ++handed;
                    EXPECT_TRUE(testing_support::eventually([&] { return hanging.load() == handed; }));
                }
            }
            all_in.set_value();
            pollfd p{calls.ready_fd(), POLLIN, 0};
            auto serve_until = [&](auto done) {
                return testing_support::eventually([&] {
                    if (::poll(&p, 1, 20) == 1) calls.collect();
                    return done();
                });
            };
            EXPECT_TRUE(serve_until([&] { return words(journal.text()) >= words(c.while_hanging); }));
            EXPECT_EQ(journal.text(), c.while_hanging);
            release.set_value();
            EXPECT_TRUE(serve_until([&] { return calls.in_flight() == 0; }));
            EXPECT_EQ(journal.text(), c.in_all);
        }
    }
}

// Workers are started for peers with nothing running, up to the most; a
// call that finds none free waits its deadline at least and is answered on
// the collecting thread; the workers started for hanging peers end once
// idle, down to the ones kept ready.
TEST(SlowCalls, ADeadlineIsKeptAndExtraWorkersEnd) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const auto deadline = testing_support::scaled(500ms);
    base::SlowCalls calls(limits(1, 4, 2, 64, deadline));
    const auto start = std::chrono::steady_clock::now();
    for (const char* peer : {"G1", "G2", "G3", "G4"})
        ASSERT_TRUE(calls.submit(peer, [released] { released.wait(); }, [] {}));
    EXPECT_EQ(calls.workers(), 4u);
    // A peer's second call waits for a free worker: none is started for it.
    ASSERT_TRUE(calls.submit("G4", [released] { released.wait(); }, [] {}));
    EXPECT_EQ(calls.workers(), 4u);
    std::chrono::steady_clock::duration waited{};
    std::thread::id answered_on;
    bool dropped = false;
    ASSERT_TRUE(calls.submit("A", [] {}, [] {}, [&](Dropped) {
        dropped = true;
        waited = std::chrono::steady_clock::now() - start;
        answered_on = std::this_thread::get_id();
    }));
    pollfd p{calls.ready_fd(), POLLIN, 0};
    EXPECT_TRUE(testing_support::eventually([&] {
        if (::poll(&p, 1, 20) == 1) calls.collect();
        return dropped;
    }));
    EXPECT_GE(waited, deadline);
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    release.set_value();
    EXPECT_TRUE(testing_support::eventually([&] {
        if (::poll(&p, 1, 20) == 1) calls.collect();
        return calls.in_flight() == 0 && calls.workers() == 1;
    }, testing_support::scaled(30s)));
}

// A pool's end does not wait for a call that hangs (a lookup or a
// credential check its service never answers): the worker is let go with the
// call, runs no completion, and when the call returns at last it ends
// without touching the pool that has gone. The pool's end beside a hanging
// call takes no longer than beside none, give or take a second.
TEST(SlowCalls, AnEndAbandonsAHangingCall) {
    auto end_of = [](base::SlowCalls* calls) {
        const auto start = std::chrono::steady_clock::now();
        delete calls;
        return std::chrono::steady_clock::now() - start;
    };
    auto quiet_pool = new base::SlowCalls(limits(2, 4, 2, 64));
    ASSERT_TRUE(quiet_pool->submit("A", [] {}, [] {}));
    const auto quiet = end_of(quiet_pool);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<std::atomic<int>>(0);  // what the hanging work writes to
    bool completed = false;
    auto pool = new base::SlowCalls(limits(1, 2, 2, 64));
    ASSERT_TRUE(pool->submit("G", [released, held] {
        held->store(1);
        released.wait();
        held->store(2);
    }, [&completed] { completed = true; }));
    ASSERT_TRUE(pool->submit("G", [] {}, [&completed] { completed = true; }));  // queued behind it
    ASSERT_TRUE(testing_support::eventually([&] { return held->load() == 1; }));
    // Ended aside, so that an end that waits for the call fails the test
    // instead of hanging it.
    auto ended = std::async(std::launch::async, end_of, pool);
    const auto bound = quiet + testing_support::scaled(1s);
    const bool in_time = ended.wait_for(bound) == std::future_status::ready;
    release.set_value();
    const auto took = ended.get();
    EXPECT_TRUE(in_time) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, quiet "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count() << " ms";
    // The abandoned call ran to its end, and its worker let go of what the
    // work held.
    EXPECT_TRUE(testing_support::eventually([&] { return held->load() == 2 && held.use_count() == 1; }));
    EXPECT_FALSE(completed);
}

}  // namespace
