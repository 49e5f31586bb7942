/*
 * Runs calls that may block on worker threads and returns their results through collect. submit
 * queues a call under its peer, and the peers listed in turns_ are served in rotation. Finished
 * and dropped calls go to finished_ and raise an event descriptor; collect then runs their
 * handlers on the thread that calls it. All of this state sits in a Core guarded by mutex_, which
 * workers share so that a call can outlast the pool. A watcher thread drops calls that wait too
 * long.
 */
#include "SlowCalls.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace base {

namespace {

// A worker above the ones kept ready ends after this long without a call.
constexpr std::chrono::seconds kIdleEnd{5};

SlowCalls::Limits limits_of(unsigned workers, unsigned per_peer) {
    SlowCalls::Limits limits;
    limits.workers = workers;
    limits.per_peer = per_peer;
    return limits;
}

}  // namespace

SlowCalls::SlowCalls(unsigned workers, unsigned per_peer) : SlowCalls(limits_of(workers, per_peer)) {}

SlowCalls::Core::Core(const Limits& limits) : limits_(limits) {
    // With a limit of 0 no call could be accepted or run, so each of these is at least 1.
    if (limits_.workers == 0) limits_.workers = 1;
    if (limits_.per_peer == 0) limits_.per_peer = 1;
    if (limits_.in_all == 0) limits_.in_all = 1;
    limits_.most_workers = std::max(limits_.most_workers, limits_.workers);
    // Non-blocking, so that collect returns at once when nothing has finished.
    event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_ < 0) throw std::runtime_error("cannot make an event descriptor for the worker threads");
}

SlowCalls::Core::~Core() { ::close(event_); }

SlowCalls::SlowCalls(const Limits& limits) : core_(std::make_shared<Core>(limits)) {
    Core& c = *core_;
    std::lock_guard lock(c.mutex_);
    for (unsigned i = 0; i < c.limits_.workers; ++i) c.start_worker();
    // The watcher never waits for a call: it is joined at the end.
    c.watcher_ = std::thread([&c] { c.watch_deadlines(); });
}

SlowCalls::~SlowCalls() {
    Core& c = *core_;
    // Joined only after the mutex is released, because the threads need it to wake up and see
    // stopping_.
    std::vector<std::thread> idle;
    {
        std::lock_guard lock(c.mutex_);
        c.stopping_ = true;
        for (auto& entry : c.peers_) {
            // Queued calls are discarded here without running any of their handlers.
            entry.second.queued.clear();
            entry.second.in_turn = false;
        }
        c.turns_.clear();
        // A worker running a call is let go: the call may never return, and
        // the worker holds the core until it does. The others end now.
        for (Core::Worker& w : c.workers_) {
            // busy changes only under the mutex, so this sees exactly the workers that are inside
            // a call.
            if (w.busy)
                w.thread.detach();
            else
                idle.push_back(std::move(w.thread));
        }
    }
    c.wake_.notify_all();
    c.clock_.notify_all();
    if (c.watcher_.joinable()) c.watcher_.join();
    for (std::thread& t : idle) t.join();
}

// The caller holds the mutex. Workers that have ended are cleared away first, so their entries do
// not pile up.
void SlowCalls::Core::start_worker() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (!it->ended) {
            ++it;
            continue;
        }
        it->thread.join();  // it has let the mutex go and is ending
        it = workers_.erase(it);
    }
    // The thread keeps the address of this entry, so the entry must stay in place until the thread
    // is joined or has ended.
    Worker& w = workers_.emplace_back();
    try {
        // The worker holds the core: an abandoned call may outlive the pool.
        w.thread = std::thread([core = shared_from_this(), &w] { core->run(&w); });
    } catch (const std::system_error&) {
        workers_.pop_back();
        // With no worker at all no call would ever run, so the error goes to the caller.
        if (threads_ == 0) throw;
        return;  // the workers there are serve the turns
    }
    ++threads_;
}

SlowCalls::Submitted SlowCalls::submit(const std::string& peer, std::function<void()> work, std::function<void()> done,
                                       std::function<void(Dropped)> dropped) {
    return core_->submit(peer, std::move(work), std::move(done), std::move(dropped));
}

SlowCalls::Submitted SlowCalls::Core::submit(const std::string& peer, std::function<void()> work,
                                             std::function<void()> done, std::function<void(Dropped)> dropped) {
    std::lock_guard lock(mutex_);
    if (stopping_) return {Outcome::all_full};
    // The limits are checked before a peer entry is made, so a refused call leaves nothing behind.
    const auto found = peers_.find(peer);
    const unsigned mine = found == peers_.end() ? 0 : found->second.in_flight;
    if (mine >= limits_.per_peer) return {Outcome::peer_full};
    if (held_ >= limits_.in_all && !displace_for(peer, mine)) return {Outcome::all_full};
    Peer& p = peers_[peer];
    p.queued.push_back(
        Call{peer, std::move(work), std::move(done), std::move(dropped), Clock::now() + limits_.queue_deadline, {}});
    // in_flight counts a call until collect takes it, while held_ counts it only until it has
    // finished or been dropped.
    ++p.in_flight;
    ++in_flight_;
    ++held_;
    enter_turn(peer, p);
    // A peer with nothing running gets a worker of its own when none is free.
    if (p.running == 0 && fresh_turns() > idle_ && threads_ < limits_.most_workers) start_worker();
    wake_.notify_one();
    // The new call may have the earliest deadline, so the watcher has to work out its sleep again.
    clock_.notify_one();
    return {Outcome::taken};
}

// Keeps the rule that a name stands in turns_ at most once, and only with a call queued and room
// to run it. A worker that takes a turn therefore always finds a call.
void SlowCalls::Core::enter_turn(const std::string& name, Peer& p) {
    if (p.in_turn || p.queued.empty() || p.running >= limits_.per_peer) return;
    p.in_turn = true;
    turns_.push_back(name);
}

void SlowCalls::Core::leave_turn(const std::string& name, Peer& p) {
    if (!p.in_turn) return;
    p.in_turn = false;
    turns_.erase(std::find(turns_.begin(), turns_.end(), name));
}

// submit compares this with idle_. Example: two such peers and one idle worker leave one peer
// waiting, so another worker is worth starting.
unsigned SlowCalls::Core::fresh_turns() const {
    unsigned n = 0;
    for (const std::string& name : turns_)
        if (peers_.find(name)->second.running == 0) ++n;
    return n;
}

bool SlowCalls::Core::displace_for(const std::string& newcomer, unsigned mine) {
    std::map<std::string, Peer>::iterator victim = peers_.end();
    for (auto it = peers_.begin(); it != peers_.end(); ++it)
        if (it->first != newcomer && !it->second.queued.empty() &&
            (victim == peers_.end() || held(it->second) > held(victim->second)))
            victim = it;
    // Example: with mine at 1, a victim held at 3 gives up a call, but one held at 2 does not. The
    // gap of two keeps peers of nearly equal load from pushing each other out.
    if (victim == peers_.end() || held(victim->second) <= mine + 1) return false;
    Peer& p = victim->second;
    // The newest call goes, as it has waited least.
    Call call = std::move(p.queued.back());
    p.queued.pop_back();
    if (p.queued.empty()) leave_turn(victim->first, p);
    call.dropped = Dropped::displaced;
    finish(std::move(call));
    return true;
}

// Called with the mutex held. This frees a place in the overall limit, while the peer's own count
// waits for collect.
void SlowCalls::Core::finish(Call call) {
    --held_;
    finished_.push_back(std::move(call));
    signal();
}

void SlowCalls::Core::signal() {
    const uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write would only
    // delay the completion to the next event.
    [[maybe_unused]] const ssize_t n = ::write(event_, &one, sizeof one);
}

void SlowCalls::Core::run(Worker* self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Counts only workers waiting for a turn, which is what submit relies on.
        ++idle_;
        const bool turn = wake_.wait_for(lock, kIdleEnd, [this] { return stopping_ || !turns_.empty(); });
        --idle_;
        if (stopping_) return;
        if (!turn) {
            // Only workers beyond the base number leave after an idle spell; the others wait
            // again.
            if (threads_ > limits_.workers) {
                self->ended = true;
                --threads_;
                return;
            }
            continue;
        }
        // The next peer in turn, one with no call running first.
        auto next = std::find_if(turns_.begin(), turns_.end(),
                                 [this](const std::string& name) { return peers_.find(name)->second.running == 0; });
        if (next == turns_.end()) next = turns_.begin();
        // A copy, because leave_turn erases the entry that next points to.
        const std::string name = *next;
        Peer& p = peers_.find(name)->second;
        leave_turn(name, p);
        Call call = std::move(p.queued.front());
        p.queued.pop_front();
        ++p.running;
        enter_turn(name, p);  // at the back, when it may run more
        self->busy = true;
        lock.unlock();
        // Runs without the mutex, so a slow call holds up neither submit nor collect. An exception
        // leaving it would end the whole program.
        if (call.work) call.work();
        lock.lock();
        self->busy = false;
        // An abandoned call: the pool has ended, nobody collects it.
        if (stopping_) return;
        // The peer stays known while it has a call in flight.
        Peer& q = peers_.find(name)->second;
        --q.running;
        // A peer that was at its limit may take turns again. This worker looks at turns_ next, so
        // no wake-up is needed.
        enter_turn(name, q);
        finish(std::move(call));
    }
}

void SlowCalls::Core::drop_expired(Clock::time_point now) {
    for (auto& [name, p] : peers_) {
        bool dropped = false;
        // submit appends calls with the same waiting time, so the front is due first and the loop
        // can stop at the first call not yet due. A running call has left the queue and is not
        // affected.
        while (!p.queued.empty() && p.queued.front().due <= now) {
            Call call = std::move(p.queued.front());
            p.queued.pop_front();
            call.dropped = Dropped::deadline;
            finish(std::move(call));
            dropped = true;
        }
        if (dropped && p.queued.empty()) leave_turn(name, p);
    }
}

void SlowCalls::Core::watch_deadlines() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        drop_expired(Clock::now());
        // Finds the earliest deadline among the queue fronts. An early wake-up only repeats the
        // round.
        std::optional<Clock::time_point> next;
        for (const auto& entry : peers_)
            if (!entry.second.queued.empty() && (!next || entry.second.queued.front().due < *next))
                next = entry.second.queued.front().due;
        if (next)
            clock_.wait_until(lock, *next);
        else
            clock_.wait(lock);
    }
}

unsigned SlowCalls::collect() { return core_->collect(); }

unsigned SlowCalls::Core::collect() {
    uint64_t count = 0;
    // Resets the counter before the list is taken. A call finishing in between raises the event
    // again; in the reverse order its signal could be lost.
    [[maybe_unused]] const ssize_t n = ::read(event_, &count, sizeof count);
    std::deque<Call> done;
    {
        std::lock_guard lock(mutex_);
        done.swap(finished_);
        for (const Call& c : done) {
            const auto it = peers_.find(c.peer);
            if (it == peers_.end()) continue;
            Peer& p = it->second;
            --p.in_flight;
            --in_flight_;
            // Forgets a peer with nothing left, so the map does not grow with every name ever
            // seen.
            if (p.in_flight == 0 && p.queued.empty() && p.running == 0) peers_.erase(it);
        }
    }
    // Handlers run without the mutex and after the counts went down, so they may submit again.
    // Each call gets either done or its dropped handler, not both.
    for (Call& c : done) {
        if (!c.dropped) {
            if (c.done) c.done();
        } else if (c.dropped_handler) {
            c.dropped_handler(*c.dropped);
        }
    }
    return static_cast<unsigned>(done.size());
}

// Includes calls that have finished but are not collected yet.
unsigned SlowCalls::in_flight() const {
    std::lock_guard lock(core_->mutex_);
    return core_->in_flight_;
}

unsigned SlowCalls::in_flight(const std::string& peer) const {
    std::lock_guard lock(core_->mutex_);
    const auto it = core_->peers_.find(peer);
    return it == core_->peers_.end() ? 0 : it->second.in_flight;
}

unsigned SlowCalls::workers() const {
    std::lock_guard lock(core_->mutex_);
    return core_->threads_;
}

// Readable once calls have finished, which is the time to call collect. The core closes it, so the
// caller must not.
int SlowCalls::ready_fd() const noexcept { return core_->event_; }

}  // namespace base
