// Time left of the listener's wait for a probe.
#pragma once

#include <sys/time.h>

// The time left after a wait that began at `start` and ended at `now`:
// left minus the elapsed time (seconds and microseconds with borrow), 0 when
// the elapsed time is the larger. An elapsed time that is negative (a clock
// set back) or above 999 seconds counts as exactly 1 second.
void lbppp_calc_remained_time(const struct timeval *start, const struct timeval *now, struct timeval *left);
