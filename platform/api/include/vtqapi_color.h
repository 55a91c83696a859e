// Overall status values (colours) that the status getters put into the
// records they build, from the per-server values the information base
// server answers. Pure functions, checked as tables by the unit tests.
#pragma once

#include <cstdint>
#include <vector>

namespace vtq::api::color {

// Flag bits a status value may carry beside its value: a simulated failure
// (0x100000) and a simulated partition (0x1000000).
constexpr uint32_t kFlags = 0x100000u | 0x1000000u;

// Servers (stat of request 44, compared without flags), for VTQ_CLS_STAT
// and VTQ_ALLSRV_STAT_EX:
// 0 every server online (1); 10 every server suspended (10); 4 none online
// or no server at all; else 3 (caution: some servers are not online).
uint32_t servers(const std::vector<uint32_t> &stats);

// Groups and resources: the value (flags included) of the first server, in
// server order, where the object is active or failed (1, 3, 4, 257, 258,
// 0x10001, 0x10002 compared without flags); else 2 when it is offline on
// some server; else 15 when it is unused on every server; else 9.
uint32_t object(const std::vector<uint32_t> &stats);

// Monitors: over the servers where the monitor runs (0 normal, 3 caution,
// 4 error, compared without flags): 0 all normal, 4 all in error, else 3;
// where it runs nowhere: 10 when suspended on some server, else 2 when
// offline on some server, else 15 when unused on every server, else 9. The
// flag bits of every server are added, so a simulated failure shows.
uint32_t monitor(const std::vector<uint32_t> &stats);

}  // namespace vtq::api::color
