// A test thread's wait made visible: a thread records its id before it
// blocks, and the test waits until the system shows it asleep (blocked in
// that wait) instead of sleeping for a fixed time and hoping it got there.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace testing_support {

// The calling thread's id, as /proc/self/task names it.
inline pid_t this_thread_id() { return ::gettid(); }

// Whether thread `tid` of this process is asleep (state S or D): blocked in
// a wait, not running nor ready to run.
inline bool thread_asleep(pid_t tid) {
    if (tid <= 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the command name, which is in parentheses and may
    // hold spaces or parentheses itself.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'S' || state == 'D';
}

}  // namespace testing_support
