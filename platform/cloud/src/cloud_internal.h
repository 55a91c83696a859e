// State shared by the cloud library's sources.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

// Readers of the service's answers (cloud_answers.cpp, fuzzed by
// cloud_answer_fuzz); none changes its output unless it answers success.
// A file name the service may give: one plain path component (letters,
// digits, '-', '_', '.', not starting with '.', at most 255 bytes).
bool plain_name(const std::string &n);
// The instance state of a forced-stop answer ({"state": ...}): one of
// pending, running, stopping, stopped, deallocated.
bool answer_state(const std::string &body, std::string *state);
// The platform of a describe answer ({"platform": ...}) as a
// VTQCLOUD_PFTYPE_* value (unknown for a name it does not know); -1 when
// the answer is not understood.
int answer_platform(const std::string &body);
// The files of a collect answer ({"files": [{"name", "content"}...]}), in
// order; false (nothing taken) when any entry is malformed or its name is
// not plain.
bool answer_files(const std::string &body, std::vector<std::pair<std::string, std::string>> *files);
}  // namespace vtq::cloud
