// Tracing and timing of the file-server family.
//
// Trace lines go to the standard error stream, each call written whole, and
// only for components that are on. Components are switched on by
// trc_set_component or by the environment variable QRN_TRACE, a list of
// component names separated by commas, blanks or colons ("all" switches on
// every component), read by ErrorProcessingStart.
//
// Timing: a perf_counter is a static record named by its first field;
// perf_begin/perf_end bracket one operation in the calling thread (brackets
// may nest and several threads may time the same counter at once).
// perf_print reports every counter used so far as trace lines of the
// component "perf".
#pragma once

#include <atomic>
#include <cstdint>

void trc_print(const char* component, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trc_set_component(const char* name);
// Switches every component off (tests).
void trc_clear_components();
bool trc_component_on(const char* name);
// Switches on the components named in a list as QRN_TRACE gives it.
void trc_set_components_from(const char* list);

struct perf_counter {
    const char* name;
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> total_ns{0};
    std::atomic<uint64_t> max_ns{0};
    std::atomic<bool> listed{false};
    perf_counter* next_listed = nullptr;

    constexpr explicit perf_counter(const char* counter_name) noexcept : name(counter_name) {}
    perf_counter(const perf_counter&) = delete;
    perf_counter& operator=(const perf_counter&) = delete;
};

void perf_begin(perf_counter* counter);
void perf_end(perf_counter* counter);
inline void perf_begin(perf_counter& counter) { perf_begin(&counter); }
inline void perf_end(perf_counter& counter) { perf_end(&counter); }

// Brackets the rest of a scope with perf_begin and perf_end.
class Timed {
public:
    explicit Timed(perf_counter& c) : c_(c) { perf_begin(c_); }
    ~Timed() { perf_end(c_); }
    Timed(const Timed&) = delete;
    Timed& operator=(const Timed&) = delete;

private:
    perf_counter& c_;
};
void perf_print();
