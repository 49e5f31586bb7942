/*
 * Decides, call by call, whether a named operation should report failure. Each call reads QDM_FAIL
 * afresh, counts itself under its name in one process-wide table guarded by a mutex, then scans
 * the comma-separated list for an entry that matches.
 */
#include "QdmFail.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "KVXUnicodeString.h"

namespace qdm {

namespace {

struct FailState {
    std::mutex mutex;
    std::string setting;  // the value the counts belong to
    std::map<std::string, long long, std::less<>> counts;
};

FailState& state() {
    static FailState s;
    return s;
}

}  // namespace

bool qdm_fail(std::string_view operation) {
    const char* value = std::getenv("QDM_FAIL");
    // Returns before counting, so calls made while QDM_FAIL is unset or empty advance nothing;
    // setting the same value again later resumes the old counts.
    if (!value || !*value) return false;
    FailState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.setting != value) {
        s.setting = value;
        s.counts.clear();
    }
    auto it = s.counts.find(operation);
    if (it == s.counts.end()) it = s.counts.emplace(std::string(operation), 0).first;
    const long long call = ++it->second;

    std::string_view list = s.setting;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
        std::string_view name = entry;
        long long only = 0;
        const std::size_t colon = entry.rfind(':');
        // Splits at the last colon: `A:2` gives name `A` and count 2, `A:B:2` gives name `A:B`.
        // `A:`, `A:x` and `A:0` are skipped whole, and the scan goes on with the next entry.
        if (colon != std::string_view::npos) {
            int n = 0;
            const std::string_view digits = entry.substr(colon + 1);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
                !KVXConvertToDecimal(digits, n) || n < 1)
                continue;  // not a count: the entry names nothing
            name = entry.substr(0, colon);
            only = n;
        }
        if (name == operation && (only == 0 || only == call)) return true;
    }
    return false;
}

void qdm_fail_reset() {
    FailState& s = state();
    std::lock_guard lock(s.mutex);
    s.setting.clear();
    s.counts.clear();
}

}  // namespace qdm
