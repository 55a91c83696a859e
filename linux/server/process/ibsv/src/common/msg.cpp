// Reason texts of a failover destination choice.
#include <cstdio>

#include "rc_api_dat.h"
#include "rc_common.h"

namespace {

// Result of a destination choice that found no fitting server.
constexpr int kNoDestination = 0x8000045;

// The result code is tested before the function number, so funcno only matters for kNoDestination
// and for 0. For example, funcno 3 gives "the number of activated group is minimum" with ret 0,
// but "server status is invalid" with kNoDestination.
const char *reason(int funcno, int ret) {
    if (ret == RC_ERROR_DEST) return "failover counter reaches threshold";
    if (ret == kNoDestination) {
        switch (funcno) {
        case 1: return "critical monitor error is detected";
        case 2: case 3: case 4: case 10: case 11: return "server status is invalid";
        case 99: return "there is no server can start group";
        default: return "-";
        }
    }
    if (ret != 0) return "internal error occurred";
    switch (funcno) {
    case 1: return "the number of critical error is zero";
    case 2: return "the number of failed monitor is minimum";
    case 3: return "the number of activated group is minimum";
    case 4: return "the destination server belongs to the same server group";
    case 10: return "system load of the destination server is minimum";
    case 11: return "JVM load of the destination server is minimum";
    default: return "-";
    }
}

}  // namespace

// The text is cut to fit and always terminated: size 8 turns "internal error occurred" into
// "interna". A null buffer or a size below 1 writes nothing.
extern "C" void rc_make_msg_anm(int funcno, int monnum, int grpnum, int ret, int size, char *buf) {
    if (buf == nullptr || size <= 0) return;
    std::snprintf(buf, static_cast<size_t>(size), "%s", reason(funcno, ret));
}
