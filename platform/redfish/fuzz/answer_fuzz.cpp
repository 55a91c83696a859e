// The readers of the BMC's answers on arbitrary bodies: the system
// collection (the path taken from it is used in the next request, so it
// must be a plain absolute path) and a system's power state.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "redfish_answer.h"
#include "vtqredfish.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    std::string path = "unchanged";
    int rc = vtq::redfish::system_path(body, &path);
    if (rc == REDFISH_SUCCESS) {
        if (path.empty() || path[0] != '/' || path.size() > 512) __builtin_trap();
        for (unsigned char c : path)
            if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#') __builtin_trap();
    } else if (rc != REDFISH_ERR_ANSWER || path != "unchanged") {
        __builtin_trap();
    }
    int state = vtq::redfish::power_state(body);
    if (state != REDFISH_ERR_ANSWER && (state < REDFISH_POWERSTATE_OFF || state > REDFISH_POWERSTATE_PAUSED))
        __builtin_trap();
    return 0;
}
