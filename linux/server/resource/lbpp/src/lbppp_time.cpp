/*
 * Takes the elapsed time of one wait off the caller's `left` in place, after normalising the
 * elapsed time and replacing an implausible one.
 */
#include "lbppp_time.h"

void lbppp_calc_remained_time(const struct timeval *start, const struct timeval *now, struct timeval *left) {
    long sec = now->tv_sec - start->tv_sec;
    long usec = now->tv_usec - start->tv_usec;
    if (usec < 0) {
        usec += 1000000;
        --sec;
    }
    if (sec < 0 || sec > 999) {
        sec = 1;
        usec = 0;
    }
    long lsec = left->tv_sec;
    long lusec = left->tv_usec;
    // Tested before subtracting, so lsec cannot end below 0.
    if (sec > lsec || (sec == lsec && usec >= lusec)) {
        left->tv_sec = 0;
        left->tv_usec = 0;
        return;
    }
    lsec -= sec;
    lusec -= usec;
    if (lusec < 0) {
        lusec += 1000000;
        --lsec;
    }
    left->tv_sec = lsec;
    left->tv_usec = lusec;
}
