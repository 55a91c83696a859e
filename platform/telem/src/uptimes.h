// Reader of the grp_uptime metric file: one line per group,
// "<group>\t<server>\t<seconds>\n", names escaped (\\ \t \n \r); empty
// lines are skipped. The file comes from the metric collection, outside
// this library.
#pragma once

#include <string>
#include <vector>

#include "vtqtelem.h"

namespace vtq::telem {

// The records of the file's text in file order; false (and nothing usable
// in out) when a line does not hold together: not three fields, an unknown
// escape, a group name empty or over 255 bytes, a server name over 255
// bytes, a NUL in a name, seconds not 0..2147483647 in at most 10 digits.
bool parse_uptimes(const std::string &text, std::vector<TELEM_MTRC_UPTIME_INFO> &out);

}  // namespace vtq::telem
