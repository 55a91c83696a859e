// Redfish power actions over HTTPS (see vtqredfish.h).
#include "vtqredfish.h"

#include <string.h>

#include <chrono>
#include <mutex>
#include <new>
#include <string>

#include "vtq_http.h"
#include "redfish_answer.h"
#include "vtq_json.h"
#include "vtqxml.h"

namespace {

using Clock = std::chrono::steady_clock;

// Carries out one power action or state query on a server by talking to its BMC over HTTPS.
// redfish_init puts the CA file setting and the started flag into globals under g_lock, and
// prepare copies that setting into a Call together with the target, the encoded credentials and
// one deadline. first_system then fetches the collection and takes the first member's path from
// it, and a second send on the same Call posts the reset or reads the state. The answer readers
// have external linkage, so they can be run without a network.
std::mutex g_lock;
bool g_started = false;
std::string g_ca_file;

constexpr const char *kCaKey = "/root/cluster/redfish/cafile";

// Folds the transport's results into the public codes. A broken or oversized reply counts as an
// answer that cannot be understood, and a result without a case of its own becomes
// REDFISH_ERR_CONNECT.
int map_http(int rc) {
    switch (rc) {
    case vtq::http::HTTP_OK: return REDFISH_SUCCESS;
    case vtq::http::HTTP_ERR_PARAM: return REDFISH_ERR_PARAM;
    case vtq::http::HTTP_ERR_TLS:
    case vtq::http::HTTP_ERR_CERT: return REDFISH_ERR_TLS;
    case vtq::http::HTTP_ERR_TIMEOUT: return REDFISH_ERR_TIMEOUT;
    case vtq::http::HTTP_ERR_PROTOCOL:
    case vtq::http::HTTP_ERR_TOO_LARGE: return REDFISH_ERR_ANSWER;
    default: return REDFISH_ERR_CONNECT;
    }
}

// One call's target and credentials; the requests share one deadline.
struct Call {
    std::string base;  // "https://host:port"
    std::string auth;  // "Basic ..."
    std::string ca_file;
    // Steady clock, so a change of the wall clock neither stretches nor cuts the time-out.
    Clock::time_point end;

    Call() = default;
    // Not copyable: a copy would be one more holder of auth.
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    // the credentials do not outlive the call
    ~Call() { wipe(auth); }

    static void wipe(std::string &s) {
        // explicit_bzero is not optimised away, as a plain memset before destruction may be. The
        // string keeps its length but then holds zero bytes, so it must not be sent afterwards.
        if (!s.empty()) explicit_bzero(s.data(), s.size());
    }

    // *answer (when given) gets the body of a 2xx answer.
    int send(const std::string &method, const std::string &path, const std::string &body,
             std::string *answer) {
        // Each request gets only what earlier ones left: with a time-out of 5000 and 1200 ms spent
        // on the collection, the second request gets at most 3800. Less than a full millisecond
        // rounds to 0 and ends the call here. The value fits an int because end was set from an
        // int.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return REDFISH_ERR_TIMEOUT;
        vtq::http::Request req;
        req.method = method;
        req.url = base + path;
        req.timeout_ms = static_cast<int>(left);
        req.ca_file = ca_file;
        // Authorization must stay the first header: the wipe after the request addresses it by
        // index 0.
        req.headers = {{"Authorization", auth}, {"Accept", "application/json"}};
        if (!body.empty()) {
            req.headers.emplace_back("Content-Type", "application/json");
            req.body = body;
        }
        vtq::http::Response resp;
        int rc = vtq::http::request(req, &resp);
        // Comes before the result is looked at, so that failed requests are wiped too.
        wipe(req.headers[0].second);
        if (rc != vtq::http::HTTP_OK) return map_http(rc);
        if (resp.status == 401 || resp.status == 403) return REDFISH_ERR_AUTH;
        // A redirect status that arrives here, such as 302, is an error like 404 or 500.
        if (resp.status < 200 || resp.status > 299) return REDFISH_ERR_HTTP;
        if (answer != nullptr) *answer = std::move(resp.body);
        return REDFISH_SUCCESS;
    }
};

bool is_path(const std::string &p) {
    // The path is appended to base and, for a reset, gets a suffix. A '?' or '#' would push that
    // suffix into the query or fragment, and a space or line break would damage the request line.
    // 512 characters pass, 513 do not.
    if (p.empty() || p[0] != '/' || p.size() > 512) return false;
    for (unsigned char c : p)
        if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#') return false;
    return true;
}

int prepare(int timeout_ms, const char *address, const char *user, const char *password, Call *call) {
    if (timeout_ms <= 0 || address == nullptr || user == nullptr || password == nullptr || *address == '\0' ||
        *user == '\0')
        return REDFISH_ERR_PARAM;
    // The deadline starts before the address is parsed, so the preparation counts against the
    // time-out as well.
    call->end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    {
        // Held only for the copy: requests of several threads run side by side, and a later
        // redfish_init does not change a call already prepared.
        std::lock_guard lk(g_lock);
        if (!g_started) return REDFISH_ERR_NOT_INIT;
        call->ca_file = g_ca_file;
    }
    std::string host;
    int port = 0;
    // HTTP Basic cannot carry a ':' in the user name
    if (!vtq::http::split_host_port(address, &host, &port) || std::string(user).find(':') != std::string::npos)
        return REDFISH_ERR_PARAM;
    call->base = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                 std::to_string(port != 0 ? port : 443);
    // The first ':' ends the user name, so the password may hold more of them. User "u" with
    // password "p" gives "u:p" and then "Basic dTpw".
    std::string plain = std::string(user) + ":" + password;
    call->auth = "Basic " + vtq::http::base64(plain);
    Call::wipe(plain);
    return REDFISH_SUCCESS;
}

// The path of the first member of the system collection.
int first_system(Call &call, std::string *path) {
    std::string coll;
    int rc = call.send("GET", "/redfish/v1/Systems", "", &coll);
    if (rc != REDFISH_SUCCESS) return rc;
    return vtq::redfish::system_path(coll, path);
}

// Accepts 1 to 31 ASCII letters; the 32nd character, at n = 31, is refused whatever it is. Unknown
// words pass, as judging them is left to the BMC.
bool valid_reset_type(const char *t) {
    if (t == nullptr || *t == '\0') return false;
    size_t n = 0;
    for (; t[n] != '\0'; ++n) {
        char c = t[n];
        if (n >= 31 || !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

}  // namespace

namespace vtq::redfish {

int system_path(const std::string &body, std::string *path) {
    vtq::json::Value coll;
    if (!vtq::json::parse(body, &coll)) return REDFISH_ERR_ANSWER;
    const vtq::json::Value *members = coll.get("Members");
    if (members == nullptr || members->type != vtq::json::Value::Array || members->a.empty())
        return REDFISH_ERR_ANSWER;
    // Only the first member counts, even when the BMC lists several. *path is written after the
    // last check, so on an error the caller's string is unchanged.
    std::string id = members->a[0].str("@odata.id");
    if (!is_path(id)) return REDFISH_ERR_ANSWER;
    *path = id;
    return REDFISH_SUCCESS;
}

int power_state(const std::string &body) {
    vtq::json::Value system;
    if (!vtq::json::parse(body, &system)) return REDFISH_ERR_ANSWER;
    const std::string state = system.str("PowerState");
    static const struct {
        const char *word;
        int state;
    } kStates[] = {{"Off", REDFISH_POWERSTATE_OFF},
                   {"On", REDFISH_POWERSTATE_ON},
                   {"PoweringOn", REDFISH_POWERSTATE_POWERINGON},
                   {"PoweringOff", REDFISH_POWERSTATE_POWERINGOFF},
                   {"Paused", REDFISH_POWERSTATE_PAUSED}};
    // Exact, case-sensitive match: "On" gives 1, while "on" gives REDFISH_ERR_ANSWER.
    for (const auto &s : kStates)
        if (state == s.word) return s.state;
    return REDFISH_ERR_ANSWER;
}

}  // namespace vtq::redfish

int redfish_init(const char *module) {
    if (module == nullptr || *module == '\0') return REDFISH_ERR_PARAM;
    try {
        char buf[1024] = {};
        int size = sizeof buf;
        int rc = xmllib_get_value(kCaKey, VTQ_XMLTYPE_STRING, buf, &size);
        std::string ca;
        if (rc == VTQ_XMLERR_SUCCESS) {
            // An empty value is kept as an empty path, the same as an absent key.
            ca = buf;
        } else if (rc != VTQ_XMLERR_NOT_INIT && rc != VTQ_XMLERR_NOT_LOAD && rc != VTQ_XMLERR_NOTEXIST_PATH &&
                   rc != VTQ_XMLERR_NOTEXIST_VALUE) {
            // A setting that exists but cannot be read stops the library, even if an earlier start
            // had succeeded: falling back to the system's trust store would silently change which
            // BMCs are accepted.
            std::lock_guard lk(g_lock);
            g_started = false;
            return REDFISH_ERR_CONFIG;
        }
        std::lock_guard lk(g_lock);
        g_ca_file = ca;
        g_started = true;
        return REDFISH_SUCCESS;
    } catch (...) {
        return REDFISH_ERR_NOMEM;
    }
}

int redfish_term(void) {
    std::lock_guard lk(g_lock);
    g_started = false;
    g_ca_file.clear();
    return REDFISH_SUCCESS;
}

int redfish_post_request(int timeout_ms, const char *address, const char *user, const char *password,
                         const char *resettype) {
    try {
        // Checked first, so a bad type costs no request. A good one is 31 letters at most and
        // needs no escaping in the JSON body.
        if (!valid_reset_type(resettype)) return REDFISH_ERR_PARAM;
        Call call;
        int rc = prepare(timeout_ms, address, user, password, &call);
        if (rc != REDFISH_SUCCESS) return rc;
        std::string sys;
        rc = first_system(call, &sys);
        if (rc != REDFISH_SUCCESS) return rc;
        // The answer's body is dropped; 2xx means accepted, not that the power state has changed.
        // After a time-out here the BMC may still have acted on the request.
        return call.send("POST", sys + "/Actions/ComputerSystem.Reset",
                         "{\"ResetType\":" + vtq::json::quote(resettype) + "}", nullptr);
    } catch (...) {
        return REDFISH_ERR_NOMEM;
    }
}

int redfish_get_powerstate(int timeout_ms, const char *address, const char *user, const char *password) {
    try {
        Call call;
        int rc = prepare(timeout_ms, address, user, password, &call);
        if (rc != REDFISH_SUCCESS) return rc;
        std::string sys;
        rc = first_system(call, &sys);
        if (rc != REDFISH_SUCCESS) return rc;
        std::string system;
        rc = call.send("GET", sys, "", &system);
        if (rc != REDFISH_SUCCESS) return rc;
        // REDFISH_POWERSTATE_OFF and REDFISH_SUCCESS are both 0, so a caller must read 0 as "off"
        // and tell errors by their values from 0x101 up.
        return vtq::redfish::power_state(system);
    } catch (...) {
        return REDFISH_ERR_NOMEM;
    }
}
