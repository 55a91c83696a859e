// Statistics, publish and information calls of the cloud library (see
// vtqcloud.h): one request each to the configured cloud service.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cloud_internal.h"
#include "vtq_http.h"
#include "vtq_json.h"
#include "vtqcloud.h"

namespace {

// Set by vtqcloud_update_info only after an answer it understood, so a failed update keeps the
// earlier value. Atomic because the calls may run on several threads.
std::atomic<int> g_pftype{VTQCLOUD_PFTYPE_UNKNOWN};

// The Max values count characters without the NUL, so callers pass them plus one; the Field values
// include it, so kRegionField of 32 admits 31 characters.
constexpr int kEntryMax = 1023, kBatchMax = 20, kMessageMax = 1023, kArnField = 512, kRegionField = 32;

bool text_ok(const char *s, size_t field, bool may_be_empty) {
    if (s == nullptr) return false;
    // strnlen looks at no more than `field` bytes, so an array without a NUL is not read past its
    // end. A 32-byte unit filled with 32 characters gives n = 32, which is not below 32, and is
    // refused.
    size_t n = strnlen(s, field);
    return n < field && (may_be_empty || n > 0);
}

// One POST with a JSON body; 0 with the 2xx answer's body, *status the
// answer's status when one came.
int post(const std::string &path, const std::string &body, int timeout_ms, int *status, std::string *answer) {
    vtq::cloud::Service svc;
    int rc = vtq::cloud::read_service(&svc);
    if (rc != VTQCLOUD_SUCCESS) return rc;
    vtq::http::Request req;
    req.method = "POST";
    req.url = svc.url + path;
    // Callers pass 0 to take the configured time-out; the collect call passes its own deadline
    // instead.
    req.timeout_ms = timeout_ms > 0 ? timeout_ms : svc.timeout_ms;
    req.ca_file = svc.ca_file;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    req.body = body;
    vtq::http::Response resp;
    int hr = vtq::http::request(req, &resp);
    if (hr != vtq::http::HTTP_OK) return vtq::cloud::map_http(hr);
    *status = resp.status;
    // *status is already set at this point, so a caller that gets ERR_REFUSED can still tell a 4xx
    // answer from a 5xx one.
    if (resp.status < 200 || resp.status > 299) return VTQCLOUD_ERR_REFUSED;
    *answer = std::move(resp.body);
    return VTQCLOUD_SUCCESS;
}

// Writes `content` beside `name` in the folder and renames it over the
// name: the file is replaced whole; neither is followed as a link.
int write_whole(int dfd, const std::string &name, const std::string &content) {
    // The leading '.' keeps this name apart from each name plain_name accepts, and the process id
    // keeps two processes from sharing one temporary file.
    std::string tmp = "." + name + ".tmp." + std::to_string(getpid());
    unlinkat(dfd, tmp.c_str(), 0);  // a stale one of an earlier run
    // O_EXCL makes the open fail when the name exists again, even as a link, so the content goes
    // only into a newly made file.
    int fd = openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return VTQCLOUD_ERR_STORAGE;
    size_t off = 0;
    // write may take fewer bytes than asked, so `off` advances by what was taken. An interrupted
    // call is repeated; another error or a zero result leaves `off` short, which the test after
    // the loop catches.
    while (off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // The content is forced to disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    bool ok = off == content.size() && fsync(fd) == 0;
    // close can still report a write error, and then the old file must stay in place.
    if (close(fd) != 0) ok = false;
    if (!ok || renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
        unlinkat(dfd, tmp.c_str(), 0);
        return VTQCLOUD_ERR_STORAGE;
    }
    return VTQCLOUD_SUCCESS;
}

}  // namespace

int vtqcloud_aws_put_metric_data(const PERFC_METRICS_INFO *info, char **entries, int count) {
    try {
        if (!vtq::cloud::started_plain()) return VTQCLOUD_ERR_STATE;
        if (info == nullptr || entries == nullptr || count < 1 || count > kBatchMax) return VTQCLOUD_ERR_PARAM;
        if (!text_ok(info->namespace_, sizeof info->namespace_, false) ||
            !text_ok(info->metricsname, sizeof info->metricsname, false) || !text_ok(info->unit, sizeof info->unit, true))
            return VTQCLOUD_ERR_PARAM;
        std::string body = "{\"namespace\":" + vtq::json::quote(info->namespace_) +
                           ",\"metric\":" + vtq::json::quote(info->metricsname) +
                           ",\"unit\":" + vtq::json::quote(info->unit) + ",\"entries\":[";
        for (int i = 0; i < count; ++i) {
            // Entries are checked while the body is built and nothing is sent before the loop
            // ends, so one bad entry refuses the whole batch.
            if (!text_ok(entries[i], kEntryMax + 1, false)) return VTQCLOUD_ERR_PARAM;
            if (i > 0) body += ",";
            body += vtq::json::quote(entries[i]);
        }
        body += "]}";
        int status = 0;
        std::string answer;
        int rc = post("/aws/put-metric-data", body, 0, &status, &answer);
        // A 429 answer becomes VTQCLOUD_METRICS_REJECTED, while a 503 stays ERR_REFUSED. When no
        // answer came, `status` is still 0 and the failure's own code is returned.
        if (rc == VTQCLOUD_ERR_REFUSED && status >= 400 && status <= 499) return VTQCLOUD_METRICS_REJECTED;
        return rc;
    } catch (...) {
        return VTQCLOUD_ERR_NOMEM;
    }
}

int vtqcloud_aws_publish_topic(const char *arn, const char *message, const char *region) {
    try {
        if (!vtq::cloud::started_plain()) return VTQCLOUD_ERR_NOT_INIT;
        // Must come before the checks, because text_ok refuses NULL.
        if (region == nullptr) region = "";
        if (!text_ok(arn, kArnField, false) || !text_ok(message, kMessageMax + 1, true) ||
            !text_ok(region, kRegionField, true))
            return VTQCLOUD_ERR_PARAM;
        std::string body = "{\"topic_arn\":" + vtq::json::quote(arn) + ",\"message\":" + vtq::json::quote(message) +
                           ",\"region\":" + vtq::json::quote(region) + "}";
        int status = 0;
        std::string answer;
        return post("/aws/publish", body, 0, &status, &answer);
    } catch (...) {
        return VTQCLOUD_ERR_NOMEM;
    }
}

int vtqcloud_update_info(void) {
    try {
        if (!vtq::cloud::started_plain()) return VTQCLOUD_ERR_NOT_INIT;
        int status = 0;
        std::string answer;
        int rc = post("/platform/describe", "{}", 0, &status, &answer);
        if (rc != VTQCLOUD_SUCCESS) return rc;
        const int type = vtq::cloud::answer_platform(answer);
        if (type < 0) return VTQCLOUD_ERR_ANSWER;
        g_pftype.store(type);
        return VTQCLOUD_SUCCESS;
    } catch (...) {
        return VTQCLOUD_ERR_NOMEM;
    }
}

int vtqcloud_get_pftype(void) { return g_pftype.load(); }

int vtqcloud_collect_cloud_info(int pftype, const char *path, int timeout) {
    try {
        if (!vtq::cloud::started_plain()) return VTQCLOUD_ERR_NOT_INIT;
        if (pftype < VTQCLOUD_PFTYPE_UNKNOWN || pftype > VTQCLOUD_PFTYPE_OCI || path == nullptr || path[0] != '/' ||
            timeout < 1 || timeout > 3600)
            return VTQCLOUD_ERR_PARAM;
        // Opened before the request, so an unusable folder fails without asking the service. The
        // files are later written through this descriptor, so they reach the same folder even if
        // its path changes meanwhile.
        int dfd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dfd < 0) return VTQCLOUD_ERR_PARAM;
        // Closes the folder on each return below and also when an exception leaves the block.
        struct Closer {
            int fd;
            ~Closer() { close(fd); }
        } closer{dfd};
        int status = 0;
        std::string answer;
        int rc = post("/platform/collect",
                      "{\"pftype\":" + std::to_string(pftype) + ",\"timeout\":" + std::to_string(timeout) + "}",
                      timeout * 1000, &status, &answer);
        if (rc != VTQCLOUD_SUCCESS) return rc;
        // every name is checked before anything is written
        std::vector<std::pair<std::string, std::string>> files;
        if (!vtq::cloud::answer_files(answer, &files)) return VTQCLOUD_ERR_ANSWER;
        // Files are replaced one by one in the answer's order. The first failure ends the call,
        // and files renamed before it keep their new content; of two entries with one name, the
        // later stays.
        for (const auto &[name, content] : files)
            if ((rc = write_whole(dfd, name, content)) != VTQCLOUD_SUCCESS) return rc;
        return VTQCLOUD_SUCCESS;
    } catch (...) {
        return VTQCLOUD_ERR_NOMEM;
    }
}
