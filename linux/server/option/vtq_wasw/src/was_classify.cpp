/*
 * Turns one output line into a result and a state by substring search, so a message code counts
 * anywhere in the line.
 */
#include "was_classify.h"

namespace wasw {

Verdict CheckWasErr(const std::string &line) {
    if (line.find("ADMU0508I") != std::string::npos) return {0, WAS_STARTED};
    if (line.find("ADMU4113E") != std::string::npos || line.find("ADMN0022E") != std::string::npos)
        return {106, WAS_AUTH};
    if (line.find("ADMU0509I") != std::string::npos) return {9, WAS_STOPPED};
    return {9, WAS_UNDECIDED};
}

}  // namespace wasw
