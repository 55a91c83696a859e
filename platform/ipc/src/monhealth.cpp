// mon_notifyHealth: the alive tick of a resident monitor (see vtqipc.h).
#include <time.h>

#include <cstdint>

#include "vtq_base.h"
#include "vtqipc.h"

extern "C" int mon_notifyHealth(const char *type, const char *name) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return -1;
    int64_t tck = vtq_clk_tck();
    int64_t ticks = static_cast<int64_t>(ts.tv_sec) * tck + static_cast<int64_t>(ts.tv_nsec) * tck / 1000000000;
    return shmrm_setmonalive(type, name, static_cast<clock_t>(ticks));
}
