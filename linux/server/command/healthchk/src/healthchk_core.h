// The judgements of vtqhealthchk that need no tables: what the cluster's
// action code means for the check, and whether a daemon's health clock is
// too old.
//
// Time model: health clocks and the current time are clock ticks of the one
// monotonic clock of the machine (xmllib_times), kept as 32-bit values. The
// age of a clock is (now - clock) modulo 2^32, so a clock written just
// before the counter wrapped keeps its true age. The current time is taken
// after the clocks were read: a clock is then never younger than now, and a
// daemon that writes its clock between the two moments is not seen as
// nearly 2^32 ticks old.
#pragma once

#include <cstdint>

namespace healthchk {

enum {
    HEALTHCHK_SUCCESS = 0,
    HEALTHCHK_ERR_ROOT = 1,
    HEALTHCHK_ERR_RUNNING = 2,
    HEALTHCHK_ERR_OPTION = 4,
    HEALTHCHK_ERR_DISABLED = 10,
    HEALTHCHK_ERR_STOPPED = 11,
    HEALTHCHK_ERR_SUSPENDED = 12,
    HEALTHCHK_NG = 100,
    HEALTHCHK_ERR_INTERNAL = 255,
};

// What an action code of the common table asks for.
enum class Action {
    kNoAction,  // go on when the wait state is 1 (active), else stopped (11)
    kStopped,   // stop, shutdown, reboot and the like: 11
    kSuspended, // suspend: 12
    kResume,    // go on when the wait state is 1, else suspended (12)
    kInvalid,   // unknown code: 255
};
Action classify_action(int action);

// The result of the cluster state: 0 (check the daemons), 11 or 12, for an
// action that needs no wait state or one that was read.
int state_result(Action a, int waitstat);

// Ticks of (interval + margin) seconds as an unsigned 32-bit product.
uint32_t limit_ticks(int interval, int margin, long ticks_per_second);

// Age of a clock at `now`, modulo 2^32.
uint32_t clock_age(uint32_t now, uint32_t clock);

// A clock is stalled when its age is greater than the limit.
inline bool stalled(uint32_t now, uint32_t clock, uint32_t limit) { return clock_age(now, clock) > limit; }

}  // namespace healthchk
