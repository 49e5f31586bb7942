#include "SlowCalls.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

namespace base {

SlowCalls::SlowCalls(unsigned workers, unsigned per_peer) : per_peer_(per_peer ? per_peer : 1) {
    event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_ < 0) throw std::runtime_error("cannot make an event descriptor for the worker threads");
    if (workers == 0) workers = 1;
    workers_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { run(); });
}

SlowCalls::~SlowCalls() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queued_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    ::close(event_);
}

bool SlowCalls::submit(const std::string& peer, std::function<void()> work, std::function<void()> done) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        unsigned& mine = of_peer_[peer];
        if (mine >= per_peer_) return false;
        ++mine;
        ++in_flight_;
        queued_.push_back(Call{peer, std::move(work), std::move(done)});
    }
    wake_.notify_one();
    return true;
}

void SlowCalls::run() {
    for (;;) {
        Call call;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
            if (stopping_) return;
            call = std::move(queued_.front());
            queued_.pop_front();
        }
        if (call.work) call.work();
        {
            std::lock_guard lock(mutex_);
            finished_.push_back(std::move(call));
        }
        const uint64_t one = 1;
        // The counter cannot overflow in practice; a failed write would only
        // delay the completion to the next event.
        [[maybe_unused]] const ssize_t n = ::write(event_, &one, sizeof one);
    }
}

unsigned SlowCalls::collect() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(event_, &count, sizeof count);
    std::deque<Call> done;
    {
        std::lock_guard lock(mutex_);
        done.swap(finished_);
        for (const Call& c : done) {
            const auto it = of_peer_.find(c.peer);
            if (it != of_peer_.end() && --it->second == 0) of_peer_.erase(it);
            --in_flight_;
        }
    }
    for (Call& c : done)
        if (c.done) c.done();
    return static_cast<unsigned>(done.size());
}

unsigned SlowCalls::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

unsigned SlowCalls::in_flight(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = of_peer_.find(peer);
    return it == of_peer_.end() ? 0 : it->second;
}

}  // namespace base
