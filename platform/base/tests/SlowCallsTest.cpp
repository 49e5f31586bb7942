// The slow-call pool's turns and bounds: peers served in turn, the bound per
// peer before the bound in all, and a queued call's deadline.
#include <gtest/gtest.h>
#include <poll.h>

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

// One call handed to the pool: a call that hangs until the case lets it go,
// or a quick one that notes its peer when a worker runs it.
struct Step {
    std::string peer;
    bool hangs = false;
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
         {{"G", true}, {"A"}, {"A"}, {"B"}, {"B"}, {"C"}},
         "",
         "A B C A B"},
        // A peer past its own bound is refused for its own calls even when
        // the bound in all is reached too; a newcomer at the bound in all
        // takes the place of the latest call of the peer holding the most,
        // and is refused once no peer holds more than it would.
        {"per-peer bound before the total",
         limits(1, 1, 2, 4),
         {{"G", true},
          {"A"},
          {"A"},
          {"B"},
          {"A", false, Outcome::peer_full},
          {"C"},
          {"D", false, Outcome::all_full}},
         "A:displaced",
         "A:displaced A B C"},
        // A call that no worker takes within its deadline is dropped; each
        // queued call has a deadline of its own.
        {"a queued call's deadline",
         limits(1, 1, 2, 64, testing_support::scaled(500ms)),
         {{"G", true}, {"A"}, {"B"}},
         "A:deadline B:deadline",
         "A:deadline B:deadline"},
        // More peers whose calls hang than workers kept ready: a newcomer is
        // served by a worker started for it while they all still hang.
        {"hanging peers do not hold a newcomer",
         limits(2, 8, 2, 64),
         {{"G1", true}, {"G2", true}, {"G3", true}, {"G4", true}, {"G4", true}, {"A"}},
         "A",
         "A"},
        // Free workers run a peer's calls side by side.
        {"free workers serve one peer's calls at once",
         limits(2, 2, 2, 64),
         {{"G", true}, {"G"}},
         "G",
         "G"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        {
            base::SlowCalls calls(c.limits);
            for (const Step& s : c.steps) {
                std::function<void()> work;
                if (s.hangs)
                    work = [released] { released.wait(); };
                else
                    work = [&journal, peer = s.peer] { journal.note(peer); };
                const auto got = calls.submit(s.peer, std::move(work), [] {}, [&journal, peer = s.peer](Dropped why) {
                    journal.note(peer + (why == Dropped::deadline ? ":deadline" : ":displaced"));
                });
                EXPECT_EQ(outcome_name(got.outcome), std::string(outcome_name(s.outcome))) << s.peer;
            }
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

}  // namespace
