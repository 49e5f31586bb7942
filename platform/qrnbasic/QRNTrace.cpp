/*
 * Prints trace lines for components that are switched on and gathers call counts and times in
 * counters. The component names sit behind a shared lock, with two atomic flags that let the
 * common cases skip it. perf_begin links a counter into a global list on first use and pushes a
 * start time on a stack private to the thread; perf_end takes it off and adds the time to the
 * counter's atomics. perf_print walks the list and prints through trc_print.
 */
#include "QRNTrace.h"

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "QRNFormat.h"

namespace {

struct TraceState {
    std::shared_mutex lock;
    std::set<std::string, std::less<>> components;
    std::atomic<bool> any{false};
    std::atomic<bool> all{false};
};

TraceState& trace_state() {
    static TraceState s;
    return s;
}

struct PerfList {
    std::mutex lock;
    perf_counter* first = nullptr;
};

PerfList& perf_list() {
    static PerfList l;
    return l;
}

// The brackets open in this thread, innermost last. Brackets nest a few deep,
// so a small fixed stack serves them without allocating; a bracket opened
// beyond its depth is not timed (its end finds no begin and is ignored).
struct OpenBracket {
    const perf_counter* counter;
    std::chrono::steady_clock::time_point start;
};
constexpr int kMaxOpenBrackets = 64;
thread_local OpenBracket open_brackets[kMaxOpenBrackets];
thread_local int open_count = 0;

}  // namespace

bool trc_component_on(const char* name) {
    auto& s = trace_state();
    if (!s.any.load(std::memory_order_relaxed) || !name) return false;
    if (s.all.load(std::memory_order_relaxed)) return true;
    std::shared_lock g(s.lock);
    return s.components.find(std::string_view(name)) != s.components.end();
}

void trc_set_component(const char* name) {
    if (!name || !*name) return;
    auto& s = trace_state();
    std::unique_lock g(s.lock);
    if (std::string_view(name) == "all") s.all = true;
    s.components.emplace(name);
    s.any = true;
}

void trc_clear_components() {
    auto& s = trace_state();
    std::unique_lock g(s.lock);
    s.components.clear();
    s.all = false;
    s.any = false;
}

void trc_set_components_from(const char* list) {
    if (!list) return;
    std::string word;
    for (const char* p = list;; ++p) {
        char c = *p;
        // The closing zero counts as a separator too, so the last word is also switched on; empty
        // words, as between the comma and blank of "a, b", are skipped.
        if (c == '\0' || c == ',' || c == ' ' || c == ':' || c == '\t') {
            if (!word.empty()) trc_set_component(word.c_str());
            word.clear();
            if (c == '\0') break;
        } else {
            word += c;
        }
    }
}

void trc_print(const char* component, const char* format, ...) {
    if (!trc_component_on(component)) return;
    va_list ap;
    va_start(ap, format);
    std::string text = qrn_vformat(format, ap);
    va_end(ap);
    qrn_write_stderr(text);
}

void perf_begin(perf_counter* counter) {
    if (!counter) return;
    if (!counter->listed.load(std::memory_order_acquire)) {
        auto& l = perf_list();
        std::lock_guard g(l.lock);
        // Checked again under the lock: two threads may both see an unlisted counter, and linking
        // it twice would make the list loop onto itself.
        if (!counter->listed.load(std::memory_order_relaxed)) {
            counter->next_listed = l.first;
            // The list keeps the bare pointer and nothing unlinks it, so a counter must live as
            // long as perf_print may run.
            l.first = counter;
            counter->listed.store(true, std::memory_order_release);
        }
    }
    if (open_count == kMaxOpenBrackets) return;
    open_brackets[open_count++] = {counter, std::chrono::steady_clock::now()};
}

void perf_end(perf_counter* counter) {
    if (!counter) return;
    // The innermost open bracket of this counter; brackets of other counters
    // may have been left open inside it.
    int i = open_count - 1;
    while (i >= 0 && open_brackets[i].counter != counter) --i;
    if (i < 0) return;  // an end without its begin
    auto elapsed = std::chrono::steady_clock::now() - open_brackets[i].start;
    // Closes the gap so that brackets opened later stay in order: with outer and inner open,
    // ending outer leaves inner at index 0.
    for (int j = i + 1; j < open_count; ++j) open_brackets[j - 1] = open_brackets[j];
    --open_count;
    auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    counter->count.fetch_add(1, std::memory_order_relaxed);
    counter->total_ns.fetch_add(ns, std::memory_order_relaxed);
    uint64_t old = counter->max_ns.load(std::memory_order_relaxed);
    // A failed exchange loads the current maximum into old, so the loop ends once another thread
    // has stored one at least as large.
    while (ns > old && !counter->max_ns.compare_exchange_weak(old, ns, std::memory_order_relaxed)) {
    }
}

void perf_print() {
    if (!trc_component_on("perf")) return;
    std::vector<const perf_counter*> counters;
    {
        auto& l = perf_list();
        std::lock_guard g(l.lock);
        for (const perf_counter* c = l.first; c; c = c->next_listed) counters.push_back(c);
    }
    trc_print("perf", "%-32s %12s %14s %12s %12s\n", "counter", "calls", "total ms", "mean us", "max us");
    // New counters go to the front of the list, so walking the copy backwards prints them in order
    // of first use.
    for (auto it = counters.rbegin(); it != counters.rend(); ++it) {
        const perf_counter* c = *it;
        uint64_t n = c->count.load();
        uint64_t total = c->total_ns.load();
        // Nanoseconds to microseconds: 4 calls with 10000 ns in total give 2.5; a counter with no
        // finished call gives 0.
        double mean_us = n ? double(total) / double(n) / 1000.0 : 0.0;
        trc_print("perf", "%-32s %12llu %14.3f %12.3f %12.3f\n", c->name ? c->name : "?",
                  static_cast<unsigned long long>(n), double(total) / 1e6, mean_us, double(c->max_ns.load()) / 1000.0);
    }
}
