// What one line of WebSphere's serverStatus.sh output means.
#pragma once

#include <string>

namespace wasw {

enum { WAS_STARTED = 1, WAS_STOPPED = 2, WAS_AUTH = 4, WAS_UNDECIDED = 5 };

struct Verdict {
    int result;  // 0, 106, 9
    int state;   // WAS_*
};

// First match in this order: "ADMU0508I" started (0/1); "ADMU4113E" or
// "ADMN0022E" authority refused (106/4); "ADMU0509I" stopped or unreachable
// (9/2); none: not decisive (9/5).
Verdict CheckWasErr(const std::string &line);

}  // namespace wasw
