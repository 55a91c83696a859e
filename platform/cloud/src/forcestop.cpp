// Forced-stop calls of the cloud library (see vtqcloud.h): each call turns
// the mode word into one request to the configured cloud service and reads
// the instance state it answers.
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "cloud_internal.h"
#include "vtq_http.h"
#include "vtq_json.h"
#include "vtqcloud.h"
#include "vtqxml.h"

namespace {

// Together the two masks cover each bit a mode word may carry; forcestop refuses a word with a bit
// outside them.
constexpr int kModeBases = VTQCLOUD_MODE_MONITOR | VTQCLOUD_MODE_STOP | VTQCLOUD_MODE_WAIT;
constexpr int kActionBits = VTQCLOUD_ACTION_STOP | VTQCLOUD_ACTION_REBOOT | VTQCLOUD_ACTION_FORCESTOP |
                            VTQCLOUD_ACTION_DEALLOCATE | VTQCLOUD_ACTION_POWEROFF;

using vtq::cloud::map_http;
using vtq::cloud::read_service;
using vtq::cloud::Service;

// Sends one request, retried up to `attempts` times while the service cannot
// be reached or answers 5xx; *state gets the answered instance state.
int post(const Service &svc, const std::string &path, const std::string &body, int attempts, std::string *state) {
    // Holds the result of the latest failed try, returned when the attempts run out. forcestop has
    // checked that `attempts` is at least 1, so the starting value is replaced before it can be
    // returned.
    int rc = VTQCLOUD_ERR_CONNECT;
    for (int n = 0; n < attempts; ++n) {
        vtq::http::Request req;
        req.method = "POST";
        req.url = svc.url + path;
        req.timeout_ms = svc.timeout_ms;
        req.ca_file = svc.ca_file;
        req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        req.body = body;
        vtq::http::Response resp;
        int hr = vtq::http::request(req, &resp);
        if (hr != vtq::http::HTTP_OK) {
            // Time-outs and connection failures go on to the next try at once, without a pause. An
            // action may therefore reach the service more than once when its answer was lost.
            rc = map_http(hr);
            // a refused certificate or a bad setting does not get better by asking again
            if (rc == VTQCLOUD_ERR_TLS || rc == VTQCLOUD_ERR_CONFIG || rc == VTQCLOUD_ERR_ANSWER) return rc;
            continue;
        }
        // With three attempts, the answers 503, 503, 200 end by reading the third; with two
        // attempts the same service gives ERR_REFUSED.
        if (resp.status >= 500) {
            rc = VTQCLOUD_ERR_REFUSED;
            continue;
        }
        if (resp.status < 200 || resp.status > 299) return VTQCLOUD_ERR_REFUSED;
        // A 2xx answer ends the loop even when its state is not understood, because the service
        // has already taken the request.
        return vtq::cloud::answer_state(resp.body, state) ? VTQCLOUD_SUCCESS : VTQCLOUD_ERR_ANSWER;
    }
    return rc;
}

// Several action bits may be set at once: 0x03 holds stop and reboot and gives "reboot". Without
// an action bit the result is nullptr, which only stop mode refuses.
const char *action_word(int bits) {
    // the first bit in this order wins, as the mode word is built
    if (bits & VTQCLOUD_ACTION_REBOOT) return "reboot";
    if (bits & VTQCLOUD_ACTION_FORCESTOP) return "forcestop";
    if (bits & VTQCLOUD_ACTION_STOP) return "stop";
    if (bits & VTQCLOUD_ACTION_DEALLOCATE) return "deallocate";
    if (bits & VTQCLOUD_ACTION_POWEROFF) return "poweroff";
    return nullptr;
}

// `ids` is the JSON members naming the instance (without braces).
int forcestop(const char *cloud, const std::string &ids, int dryrun, int attempts, int mode) {
    if (!vtq::cloud::started_plain()) return VTQCLOUD_ERR_NOT_INIT;
    if ((dryrun != 0 && dryrun != 1) || attempts < 1 || attempts > 10) return VTQCLOUD_ERR_PARAM;
    const int base = mode & kModeBases;
    const int bits = mode & kActionBits;
    // The base is compared as a whole, so 0x60000 (stop and wait together) equals none of the
    // three and is refused, as is a word without a base. 0x20021 fails the first test, since 0x20
    // lies in neither mask.
    if ((mode & ~(kModeBases | kActionBits)) != 0 ||
        (base != VTQCLOUD_MODE_MONITOR && base != VTQCLOUD_MODE_STOP && base != VTQCLOUD_MODE_WAIT))
        return VTQCLOUD_ERR_PARAM;
    const char *action = action_word(bits);
    if (base == VTQCLOUD_MODE_STOP && action == nullptr) return VTQCLOUD_ERR_PARAM;

    Service svc;
    int rc = read_service(&svc);
    if (rc != VTQCLOUD_SUCCESS) return rc;
    const std::string prefix = std::string("/") + cloud;
    std::string state;
    // Only this branch sends `dryrun`; the describe requests below leave it out. The answer must
    // carry a known state, but which one does not matter here.
    if (base == VTQCLOUD_MODE_STOP) {
        std::string body = "{" + ids + ",\"action\":" + vtq::json::quote(action) +
                           ",\"dryrun\":" + (dryrun != 0 ? "true" : "false") + "}";
        return post(svc, prefix + "/action", body, attempts, &state);
    }
    rc = post(svc, prefix + "/describe", "{" + ids + "}", attempts, &state);
    // Monitor mode is done once post has accepted the state; only wait mode looks at its value.
    if (rc != VTQCLOUD_SUCCESS || base == VTQCLOUD_MODE_MONITOR) return rc;
    // 0x40002 waits for "running", 0x40004 for "stopped" or "deallocated". Reboot is tested first,
    // as in action_word, so both agree when several bits are set. One call asks once and does not
    // poll; the caller repeats it.
    if (bits & VTQCLOUD_ACTION_REBOOT) return state == "running" ? VTQCLOUD_SUCCESS : VTQCLOUD_ERR_NOT_CONFIRMED;
    return state == "stopped" || state == "deallocated" ? VTQCLOUD_SUCCESS : VTQCLOUD_ERR_NOT_CONFIRMED;
}

// A NUL-terminated text of at most field-1 bytes; empty allowed when `may_be_empty`.
bool fits(const char *s, size_t field, bool may_be_empty) {
    if (s == nullptr) return false;
    // A result equal to `field` means no NUL was found within the limit, so the text is too long
    // or not terminated.
    size_t n = strnlen(s, field);
    return n < field && (may_be_empty || n > 0);
}

// Only the value is quoted and escaped; the name goes in as it stands and must be a plain literal.
std::string member(const char *name, const char *value) {
    return std::string("\"") + name + "\":" + vtq::json::quote(value);
}

int instance_call(const char *cloud, const char *insid, size_t id_field, const char *region, int dryrun,
                  int attempts, int mode) {
    try {
        // `id_field` counts the NUL, so 32 admits 31 characters. These checks run before
        // forcestop, so a NULL id gives ERR_PARAM even when the library is not started.
        if (!fits(insid, id_field, false) || !fits(region, 32, true)) return VTQCLOUD_ERR_PARAM;
        return forcestop(cloud, member("instance_id", insid) + "," + member("region", region), dryrun, attempts,
                         mode);
    } catch (...) {
        // Exceptions must end here, because the callers may be C code that cannot handle them.
        return VTQCLOUD_ERR_NOMEM;
    }
}

}  // namespace

int vtqcloud_aws_forcestop(const char *insid, const char *region, int dryrun, int attempts, int mode) {
    return instance_call("aws", insid, 32, region, dryrun, attempts, mode);
}

int vtqcloud_oci_forcestop(const char *insid, const char *region, int dryrun, int attempts, int mode) {
    return instance_call("oci", insid, 256, region, dryrun, attempts, mode);
}

int vtqcloud_azure_forcestop(const VTQCLOUD_AZURE_INFO *info, int dryrun, int attempts, int mode) {
    try {
        // sizeof gives the limits because the fields are arrays inside the struct; changing one to
        // a pointer would break its check.
        if (info == nullptr || !fits(info->user_uri, sizeof info->user_uri, false) ||
            !fits(info->tenant_id, sizeof info->tenant_id, false) ||
            !fits(info->cert_file, sizeof info->cert_file, false) ||
            !fits(info->rsc_grp, sizeof info->rsc_grp, false) || !fits(info->vm_name, sizeof info->vm_name, false))
            return VTQCLOUD_ERR_PARAM;
        // Joined without braces, because forcestop adds them and may append the action members.
        std::string ids = member("user_uri", info->user_uri) + "," + member("tenant_id", info->tenant_id) + "," +
                          member("cert_file", info->cert_file) + "," + member("resource_group", info->rsc_grp) +
                          "," + member("vm_name", info->vm_name);
        return forcestop("azure", ids, dryrun, attempts, mode);
    } catch (...) {
        return VTQCLOUD_ERR_NOMEM;
    }
}
