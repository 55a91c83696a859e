/*
 * Pure lookups and arithmetic behind the stall check: an action code is sorted into a class, the
 * class and the wait state become an exit code, and clock ages and limits are worked out in 32-bit
 * ticks.
 */
#include "healthchk_core.h"

namespace healthchk {

Action classify_action(int action) {
    const unsigned a = static_cast<unsigned>(action);
    if (a == 0 || a == 0x1000000u || a == 0x2000000u) return Action::kNoAction;
    if ((a >= 0x1000001u && a <= 0x1000003u) || (a >= 0x2000001u && a <= 0x2000003u)) return Action::kStopped;
    // The two ranges differ: 0x2000008 and 0x2000013 stop, but 0x1000008 and 0x1000013 match
    // nothing and end as kInvalid.
    if (a == 0x2000008u || (a >= 0x100000bu && a <= 0x1000012u) || (a >= 0x200000bu && a <= 0x2000013u))
        return Action::kStopped;
    if (a == 0x1000004u || a == 0x2000004u) return Action::kSuspended;
    if (a == 0x1000005u || a == 0x2000005u) return Action::kResume;
    return Action::kInvalid;
}

int state_result(Action a, int waitstat) {
    switch (a) {
    case Action::kNoAction: return waitstat == 1 ? HEALTHCHK_SUCCESS : HEALTHCHK_ERR_STOPPED;
    case Action::kStopped: return HEALTHCHK_ERR_STOPPED;
    case Action::kSuspended: return HEALTHCHK_ERR_SUSPENDED;
    case Action::kResume: return waitstat == 1 ? HEALTHCHK_SUCCESS : HEALTHCHK_ERR_SUSPENDED;
    case Action::kInvalid: break;
    }
    return HEALTHCHK_ERR_INTERNAL;
}

uint32_t limit_ticks(int interval, int margin, long ticks_per_second) {
    // Casting before adding keeps the sum and the product unsigned: 60, 5 and 100 give 6500.
    return (static_cast<uint32_t>(interval) + static_cast<uint32_t>(margin)) * static_cast<uint32_t>(ticks_per_second);
}

uint32_t clock_age(uint32_t now, uint32_t clock) { return now - clock; }

}  // namespace healthchk
