// vtqcloudsim: a stand-in cloud service and BMC Redfish service for tests and
// the lab (both stand outside the system).
//
//   vtqcloudsim [--listen ADDR] [--port N] [--tls CERT KEY] [--record FILE]
//               [--control FILE] [--auth-file FILE] [--system-id ID]
//               [--stop-delay-ms N] [--mode MODE] [--slow-ms N]
//               [--exit-with-parent]
//
// The first line on standard output is "ready <port>" (port 0, the default,
// lets the kernel choose). Ends on SIGTERM or SIGINT, and with
// --exit-with-parent also when the process that started it ends (a test
// that crashed leaves no service behind).
//
// Requests are dispatched through one table (kRoutes: method, path pattern,
// handler); a pattern segment "{}" matches any one path segment. A request
// that matches no entry gets 404.
//
// Redfish (one system, id --system-id, default "1"; power state "On" at start):
//   GET  /redfish/v1/Systems                        the collection
//   GET  /redfish/v1/Systems/<id>                   {"Id":..,"PowerState":..}
//   POST /redfish/v1/Systems/<id>/Actions/ComputerSystem.Reset
//        body {"ResetType":T}; 204. ForceOff, GracefulShutdown and
//        PushPowerButton (when on) go "PoweringOff", then "Off" after the
//        stop delay; On and ForceOn go "PoweringOn", then "On"; ForceRestart,
//        GracefulRestart and PowerCycle end "On" after passing "PoweringOn";
//        Nmi changes nothing; any other type: 400.
//   With --auth-file (one line "user:password") every Redfish request needs
//   those HTTP Basic credentials, else 401.
//
// Cloud (the forced-stop calls of libvtqcloud):
//   POST /<cloud>/describe  and  POST /<cloud>/action, <cloud> aws, azure or
//   oci, JSON bodies as libvtqcloud sends them; the answer is
//   {"state":S}. An instance is known from its first request on, "running";
//   it is named by region and instance_id (aws, oci) or resource_group and
//   vm_name (azure). Actions: stop, forcestop, poweroff go "stopping", then
//   "stopped" after the stop delay; deallocate goes "stopping", then
//   "deallocated"; reboot goes "pending", then "running"; "dryrun":true
//   changes nothing. A missing id or an unknown action: 400.
//
// Statistics, publish and information (the further calls of libvtqcloud):
//   POST /aws/put-metric-data  {"namespace","metric","unit","entries":[..]}:
//        200 {} (1 to 20 entries, else 400)
//   POST /aws/publish          {"topic_arn","message","region"}: 200
//        {"message_id":N}; no topic_arn: 400
//   POST /platform/describe    200 {"platform":P}, P from the control line
//        "platform P" (default "unknown"), any word, answered as it stands
//   POST /platform/collect     {"pftype","timeout"}: 200 {"files":[..]}:
//        "platform.txt" (the platform word and a newline), "request.json"
//        (the request's body) and one entry per control line
//        "collect-file NAME CONTENT" (names as they stand, for tests of a
//        client that must refuse them)
//   Control lines "answer-if TEXT CODE" (any number): a request whose body
//   holds TEXT is answered CODE, changing nothing (the first line that
//   matches wins).
//
// Misbehaviour (MODE; --control FILE, read before every request, overrides
// the command line with lines "mode MODE", "slow-ms N", "stop-delay-ms N",
// "power STATE", "state STATE"):
//   ok            normal work
//   fail [CODE]   answer CODE (default 500) to every request, change nothing
//   slow          answer after slow-ms
//   silent        read requests, never answer (the client's time-out ends it)
//   close         close the connection without an answer
//   garbage       answer 200 with a body that is not JSON
//   stuck         accept actions but never change a state
//   power STATE   report this Redfish power state, whatever happened
//   state STATE   report this state for every cloud instance
//
// --record FILE: one JSON line per request, appended when it arrives:
//   {"seq":N,"time_ms":<epoch ms>,"method":..,"path":..,"user":..,
//    "auth":"ok"|"bad"|"none","body":<the body as a JSON string>}
// "user" is the HTTP Basic user name (empty without credentials); the
// password is never written.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_httpserve.h"
#include "vtq_json.h"

namespace {

using Clock = std::chrono::steady_clock;
using vtq::httpserve::Conn;
using vtq::json::quote;

struct Settings {
    std::string mode = "ok";
    int fail_code = 500;
    int slow_ms = 0;
    int stop_delay_ms = 0;
    std::string power;  // forced Redfish power state, "" none
    std::string state;  // forced cloud state, "" none
    std::string platform = "unknown";
    std::vector<std::pair<std::string, int>> answer_if;  // body text, status
    std::vector<std::pair<std::string, std::string>> collect_files;  // name, content
};

// A state that moves to `final` once `at` has passed.
struct Target {
    std::string now = "running";
    std::string final;
    Clock::time_point at{};
    std::string current() {
        if (!final.empty() && Clock::now() >= at) {
            now = final;
            final.clear();
        }
        return now;
    }
    void go(const std::string &through, const std::string &to, int delay_ms) {
        if (delay_ms <= 0) {
            now = to;
            final.clear();
            return;
        }
        now = through;
        final = to;
        at = Clock::now() + std::chrono::milliseconds(delay_ms);
    }
};

std::string g_listen = "127.0.0.1";
int g_port = 0;
std::string g_cert, g_key, g_control, g_record, g_auth, g_system_id = "1";
Settings g_base;
SSL_CTX *g_ctx = nullptr;

std::mutex g_mtx;  // the states, the record file and the sequence
Target g_power{"On", "", {}};
std::map<std::string, Target> g_instances;
int g_seq = 0;

Settings current_settings() {
    Settings s = g_base;
    if (g_control.empty()) return s;
    std::ifstream in(g_control);
    if (!in) return s;
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string k, v, w;
        ls >> k >> v >> w;
        if (k == "mode") {
            s.mode = v;
            if (v == "fail" && !w.empty()) s.fail_code = atoi(w.c_str());
        } else if (k == "slow-ms") {
            s.slow_ms = atoi(v.c_str());
        } else if (k == "stop-delay-ms") {
            s.stop_delay_ms = atoi(v.c_str());
        } else if (k == "power") {
            s.power = v;
        } else if (k == "state") {
            s.state = v;
        } else if (k == "platform") {
            s.platform = v;
        } else if (k == "answer-if" && !v.empty() && !w.empty()) {
            s.answer_if.emplace_back(v, atoi(w.c_str()));
        } else if (k == "collect-file" && !v.empty()) {
            s.collect_files.emplace_back(v, w);
        }
    }
    return s;
}

// Decodes "Basic <base64>" into user and password; false when absent or malformed.
bool basic_credentials(const std::string &header, std::string *user, std::string *password) {
    if (header.compare(0, 6, "Basic ") != 0) return false;
    static const std::string A = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : header.substr(6)) {
        if (c == '=') break;
        size_t k = A.find(c);
        if (k == std::string::npos) return false;
        v = v << 6 | static_cast<unsigned>(k);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    size_t colon = out.find(':');
    if (colon == std::string::npos) return false;
    *user = out.substr(0, colon);
    *password = out.substr(colon + 1);
    return true;
}

struct Ctx {
    const vtq::httpserve::Request &req;
    const Settings &s;
    std::string user, auth;  // auth: "ok", "bad", "none"
};

struct Answer {
    int status = 200;
    std::string body;
};

Answer json_error(int status, const std::string &why) { return {status, "{\"error\":" + quote(why) + "}"}; }

bool need_auth(const Ctx &c, Answer *a) {
    if (g_auth.empty() || c.auth == "ok") return false;
    *a = json_error(401, "unauthorized");
    return true;
}

std::string system_path() { return "/redfish/v1/Systems/" + g_system_id; }

Answer systems(const Ctx &c, const std::vector<std::string> &) {
    Answer a;
    if (need_auth(c, &a)) return a;
    return {200, "{\"@odata.id\":\"/redfish/v1/Systems\",\"Members\":[{\"@odata.id\":" + quote(system_path()) +
                     "}],\"Members@odata.count\":1}"};
}

Answer system(const Ctx &c, const std::vector<std::string> &caps) {
    Answer a;
    if (need_auth(c, &a)) return a;
    if (caps[0] != g_system_id) return json_error(404, "no such system");
    std::string state;
    {
        std::lock_guard lk(g_mtx);
        state = g_power.current();
    }
    if (!c.s.power.empty()) state = c.s.power;
    return {200, "{\"@odata.id\":" + quote(system_path()) + ",\"Id\":" + quote(g_system_id) +
                     ",\"PowerState\":" + quote(state) + "}"};
}

Answer reset(const Ctx &c, const std::vector<std::string> &caps) {
    Answer a;
    if (need_auth(c, &a)) return a;
    if (caps[0] != g_system_id) return json_error(404, "no such system");
    vtq::json::Value v;
    if (!vtq::json::parse(c.req.body, &v)) return json_error(400, "body is not JSON");
    const std::string type = v.str("ResetType");
    std::lock_guard lk(g_mtx);
    const std::string now = g_power.current();
    const bool stuck = c.s.mode == "stuck";
    const int delay = c.s.stop_delay_ms;
    if (type == "ForceOff" || type == "GracefulShutdown" || (type == "PushPowerButton" && now != "Off")) {
        if (!stuck) g_power.go("PoweringOff", "Off", delay);
    } else if (type == "On" || type == "ForceOn" || type == "PushPowerButton") {
        if (!stuck) g_power.go("PoweringOn", "On", delay);
    } else if (type == "ForceRestart" || type == "GracefulRestart" || type == "PowerCycle") {
        if (!stuck) g_power.go("PoweringOn", "On", delay);
    } else if (type != "Nmi") {
        return json_error(400, "unknown ResetType");
    }
    return {204, ""};
}

// The instance's key, or "" when an id is missing.
std::string instance_key(const std::string &cloud, const vtq::json::Value &v) {
    if (cloud == "azure") {
        std::string g = v.str("resource_group"), n = v.str("vm_name");
        return g.empty() || n.empty() ? "" : cloud + "|" + g + "|" + n;
    }
    std::string id = v.str("instance_id");
    return id.empty() ? "" : cloud + "|" + v.str("region") + "|" + id;
}

bool known_cloud(const std::string &c) { return c == "aws" || c == "azure" || c == "oci"; }

Answer describe(const Ctx &c, const std::vector<std::string> &caps) {
    if (!known_cloud(caps[0])) return json_error(404, "unknown cloud");
    vtq::json::Value v;
    if (!vtq::json::parse(c.req.body, &v)) return json_error(400, "body is not JSON");
    std::string key = instance_key(caps[0], v);
    if (key.empty()) return json_error(400, "instance not named");
    std::string state;
    {
        std::lock_guard lk(g_mtx);
        state = g_instances[key].current();
    }
    if (!c.s.state.empty()) state = c.s.state;
    return {200, "{\"state\":" + quote(state) + "}"};
}

Answer action(const Ctx &c, const std::vector<std::string> &caps) {
    if (!known_cloud(caps[0])) return json_error(404, "unknown cloud");
    vtq::json::Value v;
    if (!vtq::json::parse(c.req.body, &v)) return json_error(400, "body is not JSON");
    std::string key = instance_key(caps[0], v);
    if (key.empty()) return json_error(400, "instance not named");
    const std::string act = v.str("action");
    const vtq::json::Value *dry = v.get("dryrun");
    const bool dryrun = dry != nullptr && dry->type == vtq::json::Value::Bool && dry->b;
    if (act != "stop" && act != "forcestop" && act != "poweroff" && act != "deallocate" && act != "reboot")
        return json_error(400, "unknown action");
    std::string state;
    {
        std::lock_guard lk(g_mtx);
        Target &t = g_instances[key];
        t.current();
        if (!dryrun && c.s.mode != "stuck") {
            if (act == "reboot") t.go("pending", "running", c.s.stop_delay_ms);
            else if (act == "deallocate") t.go("stopping", "deallocated", c.s.stop_delay_ms);
            else t.go("stopping", "stopped", c.s.stop_delay_ms);
        }
        state = t.current();
    }
    if (!c.s.state.empty()) state = c.s.state;
    return {200, "{\"state\":" + quote(state) + "}"};
}

Answer put_metric_data(const Ctx &c, const std::vector<std::string> &) {
    vtq::json::Value v;
    if (!vtq::json::parse(c.req.body, &v)) return json_error(400, "body is not JSON");
    const vtq::json::Value *e = v.get("entries");
    if (v.str("namespace").empty() || e == nullptr || e->type != vtq::json::Value::Array || e->a.empty() ||
        e->a.size() > 20)
        return json_error(400, "bad batch");
    return {200, "{}"};
}

Answer publish(const Ctx &c, const std::vector<std::string> &) {
    vtq::json::Value v;
    if (!vtq::json::parse(c.req.body, &v)) return json_error(400, "body is not JSON");
    if (v.str("topic_arn").empty()) return json_error(400, "no topic");
    std::lock_guard lk(g_mtx);
    return {200, "{\"message_id\":" + std::to_string(g_seq) + "}"};
}

Answer platform_describe(const Ctx &c, const std::vector<std::string> &) {
    return {200, "{\"platform\":" + quote(c.s.platform) + "}"};
}

Answer platform_collect(const Ctx &c, const std::vector<std::string> &) {
    vtq::json::Value v;
    if (!vtq::json::parse(c.req.body, &v)) return json_error(400, "body is not JSON");
    std::string files = "{\"name\":\"platform.txt\",\"content\":" + quote(c.s.platform + "\n") +
                        "},{\"name\":\"request.json\",\"content\":" + quote(c.req.body) + "}";
    for (const auto &[name, content] : c.s.collect_files)
        files += ",{\"name\":" + quote(name) + ",\"content\":" + quote(content) + "}";
    return {200, "{\"files\":[" + files + "]}"};
}

using Handler = Answer (*)(const Ctx &, const std::vector<std::string> &);
struct Route {
    const char *method;
    const char *pattern;
    Handler handler;
};

// The service's requests; later services add their lines here.
const Route kRoutes[] = {
    {"GET", "/redfish/v1/Systems", systems},
    {"GET", "/redfish/v1/Systems/{}", system},
    {"POST", "/redfish/v1/Systems/{}/Actions/ComputerSystem.Reset", reset},
    // before the "/{}/..." patterns, which "platform" would match
    {"POST", "/aws/put-metric-data", put_metric_data},
    {"POST", "/aws/publish", publish},
    {"POST", "/platform/describe", platform_describe},
    {"POST", "/platform/collect", platform_collect},
    {"POST", "/{}/describe", describe},
    {"POST", "/{}/action", action},
};

std::vector<std::string> segments(const std::string &path) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += path[i];
        }
    }
    return out;
}

// The route for the request and the segments its "{}" matched; nullptr when none.
const Route *match(const std::string &method, const std::string &path, std::vector<std::string> *caps) {
    if (path.empty() || path[0] != '/') return nullptr;
    std::vector<std::string> got = segments(path);
    for (const Route &r : kRoutes) {
        if (method != r.method) continue;
        std::vector<std::string> want = segments(r.pattern);
        if (want.size() != got.size()) continue;
        std::vector<std::string> c;
        bool ok = true;
        for (size_t i = 0; i < want.size() && ok; ++i) {
            if (want[i] == "{}") {
                ok = !got[i].empty();
                c.push_back(vtq::httpserve::pct_decode(got[i]));
            } else {
                ok = want[i] == got[i];
            }
        }
        if (ok) {
            *caps = c;
            return &r;
        }
    }
    return nullptr;
}

void record(const Ctx &c) {
    if (g_record.empty()) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::lock_guard lk(g_mtx);
    std::string line = "{\"seq\":" + std::to_string(++g_seq) + ",\"time_ms\":" + std::to_string(ms) +
                       ",\"method\":" + quote(c.req.method) + ",\"path\":" + quote(c.req.path) +
                       ",\"user\":" + quote(c.user) + ",\"auth\":" + quote(c.auth) + ",\"body\":" +
                       quote(c.req.body) + "}\n";
    int fd = open(g_record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t w = write(fd, line.data(), line.size());
    (void)w;
    close(fd);
}

std::string reason(int code) {
    switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

void serve(int fd) {
    Conn c;
    c.fd = fd;
    vtq::httpserve::set_idle_timeout(c, 30);
    if (!vtq::httpserve::start_tls(c, g_ctx)) return;
    std::string buf;
    vtq::httpserve::Request rq;
    std::string want_user, want_password;
    if (!g_auth.empty()) {
        std::ifstream in(g_auth);
        std::string line;
        std::getline(in, line);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            want_user = line.substr(0, colon);
            want_password = line.substr(colon + 1);
        }
    }
    while (read_request(c, buf, rq)) {
        Settings s = current_settings();
        Ctx ctx{rq, s, "", "none"};
        std::string user, password;
        if (basic_credentials(rq.header("authorization"), &user, &password)) {
            ctx.user = user;
            ctx.auth = !want_user.empty() && user == want_user && password == want_password ? "ok" : "bad";
        }
        record(ctx);
        if (s.mode == "close") return;
        if (s.mode == "silent") {
            char tmp[512];
            while (c.read(tmp, sizeof tmp) > 0) {
            }
            return;
        }
        if (s.mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(s.slow_ms));
        Answer a;
        if (s.mode == "fail") {
            a = json_error(s.fail_code, "failing on request");
        } else if (s.mode == "garbage") {
            a = {200, "this is not json"};
        } else if (auto hit = std::find_if(s.answer_if.begin(), s.answer_if.end(),
                                           [&](const auto &x) { return rq.body.find(x.first) != std::string::npos; });
                   hit != s.answer_if.end()) {
            a = json_error(hit->second, "answered as told");
        } else {
            std::vector<std::string> caps;
            const Route *r = match(rq.method, rq.path, &caps);
            a = r == nullptr ? json_error(404, "no such resource") : r->handler(ctx, caps);
        }
        std::string extra;
        if (a.status == 401) extra = "WWW-Authenticate: Basic realm=\"bmc\"\r\n";
        if (!c.write(vtq::httpserve::response(a.status, reason(a.status), a.body, "application/json", extra))) return;
        std::string conn = rq.header("connection");
        for (char &ch : conn) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (conn == "close") return;
    }
}

int usage() {
    fprintf(stderr,
            "usage: vtqcloudsim [--listen ADDR] [--port N] [--tls CERT KEY] [--record FILE] [--control FILE]\n"
            "                   [--auth-file FILE] [--system-id ID] [--stop-delay-ms N]\n"
            "                   [--mode ok|fail|slow|silent|close|garbage|stuck] [--slow-ms N] [--exit-with-parent]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--listen" && (v = next())) g_listen = v;
        else if (a == "--port" && (v = next())) g_port = atoi(v);
        else if (a == "--record" && (v = next())) g_record = v;
        else if (a == "--control" && (v = next())) g_control = v;
        else if (a == "--auth-file" && (v = next())) g_auth = v;
        else if (a == "--system-id" && (v = next())) g_system_id = v;
        else if (a == "--stop-delay-ms" && (v = next())) g_base.stop_delay_ms = atoi(v);
        else if (a == "--mode" && (v = next())) g_base.mode = v;
        else if (a == "--slow-ms" && (v = next())) g_base.slow_ms = atoi(v);
        else if (a == "--exit-with-parent") {
            const pid_t parent = getppid();
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;
        }
        else if (a == "--tls" && i + 2 < argc) {
            g_cert = argv[++i];
            g_key = argv[++i];
        } else return usage();
    }
    if (g_system_id.empty() || g_system_id.find('/') != std::string::npos) return usage();
    signal(SIGPIPE, SIG_IGN);
    std::string error;
    if (!g_cert.empty()) {
        g_ctx = vtq::httpserve::server_ctx(g_cert, g_key, &error);
        if (g_ctx == nullptr) {
            fprintf(stderr, "vtqcloudsim: %s\n", error.c_str());
            return 1;
        }
    }
    int port = 0;
    int lfd = vtq::httpserve::listen_on(g_listen, g_port, &port, &error);
    if (lfd < 0) {
        fprintf(stderr, "vtqcloudsim: %s\n", error.c_str());
        return 1;
    }
    vtq::httpserve::ready_line(port);
    return vtq::httpserve::accept_loop(lfd, serve);
}
