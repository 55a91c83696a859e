// State shared by the cloud library's sources.
#pragma once

#include <string>

namespace vtq::cloud {
// true between vtqcloud_init and vtqcloud_term
bool started_plain();

// The configured cloud service (vtqcloud.h: /root/cluster/cloud/service/*).
struct Service {
    std::string url;  // without a trailing '/'
    int timeout_ms = 10000;
    std::string ca_file;
};
// Reads the service settings from the loaded configuration: 0 or
// VTQCLOUD_ERR_CONFIG.
int read_service(Service *svc);
// The library's result for an HTTP client failure (vtq_http.h).
int map_http(int rc);
}  // namespace vtq::cloud
