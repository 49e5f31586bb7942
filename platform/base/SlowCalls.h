// Calls that may take seconds (a credential check, a name lookup, a connect)
// kept off a daemon's loop.
//
// The loop hands the slow part of a request to a pool of worker threads and
// goes on serving the others; the result comes back as an event: ready_fd()
// turns readable, and collect(), on the loop's thread, runs each finished
// call's completion there.
//
// What the pool holds is bounded per peer before it is bounded in all, and
// the peers are served in turn:
// - a peer has at most `per_peer` calls in flight; each peer has a queue of
//   its own, and a free worker takes the first call of the next peer in
//   turn, a peer with no call running before one that has;
// - when no worker is free for a peer that has no call running, another
//   worker is started for it, up to `most_workers` (those above `workers`
//   end once idle for a while); a peer's further calls wait for a free
//   worker. So peers whose calls hang hold a worker each, and a newcomer is
//   not kept waiting while fewer than `most_workers` of them hang;
// - at most `in_all` calls are queued or running in all; at that bound a
//   newcomer takes the place of the latest queued call of the peer holding
//   the most, when that peer holds more than the newcomer would, and is
//   refused otherwise;
// - a queued call that no worker has taken within `queue_deadline` is
//   dropped.
// A call that is dropped (its deadline passed, or it gave its place) runs
// neither its work nor its completion, but its `dropped` handler, on the
// collecting thread like a completion: there the caller answers its
// connection as it answers a time-out.
//
// The pool's end never waits for a call that is running: a lookup or a
// credential check may hang for as long as its service lets it. Such a call
// is abandoned to its worker, which ends when the call returns; the work
// must therefore hold what it writes to by value or by shared_ptr, never by
// a reference into the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace base {

class SlowCalls {
public:
    struct Limits {
        unsigned workers = 8;    // workers kept ready
        unsigned per_peer = 2;   // calls of one peer in flight
        unsigned in_all = 64;    // calls queued or running in all
        unsigned most_workers = 64;  // workers at most
        std::chrono::milliseconds queue_deadline = std::chrono::seconds(30);
    };
    // Why submit() took a call or not.
    enum class Outcome {
        taken,
        peer_full,  // the peer has its calls in flight already
        all_full,   // the calls in flight of all peers are at their bound
    };
    struct Submitted {
        Outcome outcome = Outcome::taken;
        explicit operator bool() const noexcept { return outcome == Outcome::taken; }
    };
    // Why a call was dropped without running.
    enum class Dropped {
        deadline,   // no worker took it within the queue deadline
        displaced,  // it gave its place to another peer's call
    };

    explicit SlowCalls(const Limits& limits);
    SlowCalls(unsigned workers = 8, unsigned per_peer = 2);
    // Ends the idle workers and abandons the calls running now, without
    // waiting for them; no completion or dropped handler runs any more.
    ~SlowCalls();
    SlowCalls(const SlowCalls&) = delete;
    SlowCalls& operator=(const SlowCalls&) = delete;

    // Readable while completions wait for collect() (an eventfd).
    int ready_fd() const noexcept;

    // Runs `work` on a worker, then `done` on the thread that calls
    // collect(); or, when the call is dropped, `dropped` there. Not taken,
    // and nothing run, when the peer has its calls in flight already or the
    // bound in all is reached (see above).
    Submitted submit(const std::string& peer, std::function<void()> work, std::function<void()> done,
                     std::function<void(Dropped)> dropped = {});
    // Runs the completions of the calls that have finished or were dropped;
    // their count.
    unsigned collect();
    // Calls submitted whose completion (or dropped handler) has not run yet.
    unsigned in_flight() const;
    unsigned in_flight(const std::string& peer) const;
    // Worker threads now.
    unsigned workers() const;

private:
    // What the workers share with the pool: it lives until the last worker
    // that still runs an abandoned call has ended.
    struct Core : std::enable_shared_from_this<Core> {
        explicit Core(const Limits& limits);
        ~Core();
        Core(const Core&) = delete;
        Core& operator=(const Core&) = delete;
        using Clock = std::chrono::steady_clock;
        struct Call {
            std::string peer;
            std::function<void()> work, done;
            std::function<void(Dropped)> dropped_handler;
            Clock::time_point due{};
            std::optional<Dropped> dropped;
        };
        struct Peer {
            std::deque<Call> queued;
            unsigned in_flight = 0;  // until the completion runs
            unsigned running = 0;
            bool in_turn = false;    // in turns_
        };
        struct Worker {
            std::thread thread;
            bool ended = false;
            bool busy = false;  // running a call's work, the mutex let go
        };
        Submitted submit(const std::string& peer, std::function<void()> work, std::function<void()> done,
                         std::function<void(Dropped)> dropped);
        unsigned collect();
        void run(Worker* self);
        void watch_deadlines();
        // With the mutex held.
        void start_worker();
        void finish(Call call);
        void drop_expired(Clock::time_point now);
        static unsigned held(const Peer& p) { return static_cast<unsigned>(p.queued.size()) + p.running; }
        void enter_turn(const std::string& name, Peer& p);
        void leave_turn(const std::string& name, Peer& p);
        unsigned fresh_turns() const;
        bool displace_for(const std::string& newcomer, unsigned mine);
        void signal();

        int event_ = -1;
        Limits limits_;
        mutable std::mutex mutex_;
        std::condition_variable wake_;   // workers: a peer's turn has come
        std::condition_variable clock_;  // the deadline watcher: the queue changed
        bool stopping_ = false;
        std::map<std::string, Peer> peers_;
        std::deque<std::string> turns_;  // peers with a queued call that may run, in turn
        std::deque<Call> finished_;
        unsigned in_flight_ = 0;  // until the completions run
        unsigned held_ = 0;       // queued or running
        unsigned idle_ = 0;       // workers waiting for a turn
        unsigned threads_ = 0;    // workers that have not ended
        std::list<Worker> workers_;
        std::thread watcher_;
    };
    std::shared_ptr<Core> core_;
};

}  // namespace base
