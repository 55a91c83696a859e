// Shared by the start and the handle: the pidfd calls, saturating time
// adds and poll(2) time-outs.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "vtq_proc.h"

namespace vtq::proc::detail {

// The pidfd calls by number (the C library's header of this version lacks
// C++ linkage); -1 with ENOSYS on kernels without them.
inline int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

inline int pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// t + d, saturating at kNoDeadline; a negative d counts as 0.
inline Clock::time_point add_sat(Clock::time_point t, Ms d) {
    if (t == kNoDeadline) return kNoDeadline;
    if (d <= Ms::zero()) return t;
    auto room = std::chrono::duration_cast<Ms>(kNoDeadline - t);
    if (d >= room) return kNoDeadline;
    return t + d;
}

// Milliseconds from now to `until` for poll(2), rounded up so that a wait
// never ends just before `until`: 0 once it has passed, -1 for no deadline.
inline int poll_ms(Clock::time_point until, Clock::time_point now) {
    if (until == kNoDeadline) return -1;
    if (now >= until) return 0;
    auto left = std::chrono::ceil<Ms>(until - now).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace vtq::proc::detail
