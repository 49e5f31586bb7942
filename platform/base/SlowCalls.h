// Calls that may take seconds (a credential check, a name lookup, a connect)
// kept off a daemon's loop.
//
// The loop hands the slow part of a request to a small pool of worker
// threads and goes on serving the others; the result comes back as an event:
// ready_fd() turns readable, and collect(), on the loop's thread, runs each
// finished call's completion there. A peer has a bounded number of calls in
// flight, so a few peers whose lookups hang occupy a few workers, not the
// loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base {

class SlowCalls {
public:
    SlowCalls(unsigned workers = 8, unsigned per_peer = 2);
    // Waits for the calls running now; completions not collected are dropped.
    ~SlowCalls();
    SlowCalls(const SlowCalls&) = delete;
    SlowCalls& operator=(const SlowCalls&) = delete;

    // Readable while completions wait for collect() (an eventfd).
    int ready_fd() const noexcept { return event_; }

    // Runs `work` on a worker, then `done` on the thread that calls
    // collect(). False, and nothing run, when the peer has its calls in
    // flight already.
    bool submit(const std::string& peer, std::function<void()> work, std::function<void()> done);
    // Runs the completions of the calls that have finished; their count.
    unsigned collect();
    // Calls submitted whose completion has not run yet.
    unsigned in_flight() const;
    unsigned in_flight(const std::string& peer) const;

private:
    struct Call {
        std::string peer;
        std::function<void()> work, done;
    };
    void run();

    int event_ = -1;
    unsigned per_peer_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<Call> queued_;
    std::deque<Call> finished_;
    std::map<std::string, unsigned> of_peer_;
    unsigned in_flight_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace base
