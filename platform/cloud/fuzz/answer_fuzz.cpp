// The readers of the cloud service's answers on arbitrary bodies: the
// instance state of a forced stop, the platform of a describe and the files
// of a collect. Each file name taken is written in the caller's folder, so
// it must be one plain path component.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "cloud_internal.h"
#include "vtqcloud.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string body(reinterpret_cast<const char *>(data), size);
    std::string state = "unchanged";
    if (vtq::cloud::answer_state(body, &state)) {
        if (state != "pending" && state != "running" && state != "stopping" && state != "stopped" &&
            state != "deallocated")
            __builtin_trap();
    } else if (state != "unchanged") {
        __builtin_trap();
    }
    const int type = vtq::cloud::answer_platform(body);
    if (type < -1 || type > VTQCLOUD_PFTYPE_OCI) __builtin_trap();
    std::vector<std::pair<std::string, std::string>> files;
    if (vtq::cloud::answer_files(body, &files)) {
        for (const auto &f : files) {
            const std::string &n = f.first;
            if (n.empty() || n.size() > 255 || n[0] == '.' || n.find('/') != std::string::npos ||
                n.find('\0') != std::string::npos)
                __builtin_trap();
        }
    } else if (!files.empty()) {
        __builtin_trap();
    }
    return 0;
}
