// Name lookups that never get an answer, for the daemons' tests.
//
// run_with_silent_resolver() runs a body in a child process of its own, in a
// private network and mount namespace: only the loopback interface, up, and
// an /etc/resolv.conf naming a resolver on 127.0.0.1 that takes every query
// and answers none. A lookup of any name not in /etc/hosts then waits out the
// resolver's time-out (`timeout_s`), as behind a resolver that has gone
// silent. Programs the body starts inherit the namespace. Making it needs
// root (and a kernel that lets us); without it the result says why, for the
// test to skip with that message.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

struct NamespaceRun {
    bool made = false;  // the namespace was made and the body ran
    int status = -1;    // the body's return value (its exit status)
    std::string why;    // when not made: what failed
};

// The body runs in the child: report failures through its return value
// (gtest's assertions there do not reach the parent).
NamespaceRun run_with_silent_resolver(const std::function<int()>& body, int timeout_s = 30);

}  // namespace testing_support
