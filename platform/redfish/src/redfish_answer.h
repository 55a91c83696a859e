// Readers of the BMC's JSON answers, apart from the requests so that a fuzz
// target can feed them any bytes (inner to libvtqredfish).
#pragma once

#include <string>

namespace vtq::redfish {

// The path of the first member of a system collection answer
// ("Members"[0]."@odata.id"): REDFISH_SUCCESS with *path a plain absolute
// path (at most 512 printable characters, no '?' or '#'), else
// REDFISH_ERR_ANSWER.
int system_path(const std::string &body, std::string *path);

// The power state of a system answer ("PowerState"): a REDFISH_POWERSTATE_*
// value, else REDFISH_ERR_ANSWER.
int power_state(const std::string &body);

}  // namespace vtq::redfish
