// Cluster operations: the detached operation worker, its parameter reading,
// the lookups in a fresh cluster map and the operation calls of the API
// client library, and the check the dispatcher makes before it accepts an
// operation that acts on an object's current server.
#include "rstd_ope.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cmdlib.h"
#include "trace.h"
#include "vtqapicl.h"

namespace {

// Tested against a server's stat2 when run_1107 collects the servers that go into its list along
// with the named one.
constexpr uint32_t kSimulationBit = 0x100000;
// The lookups succeed with this text for a group or resource that exists but runs nowhere, so it
// has to be told apart from a real server name before any call uses it.
constexpr const char *kNoServer = "None";

// For trace arguments only: handing a null pointer to %s is undefined. The library calls still get
// the null itself.
const char *nz(const char *s) { return s != nullptr ? s : "(null)"; }

// Splits at commas and drops empty fields, so "a,,b" gives {"a","b"} and ",," gives nothing.
// Positions therefore close up; a field to be left out has to be written as "none" to keep its
// place. No field in the result is ever empty, which rstd_ope_parse relies on when it looks at the
// first character of a name.
std::vector<std::string> split_fields(const char *data) {
    std::vector<std::string> fields;
    std::string cur;
    for (const char *p = data; *p; ++p) {
        if (*p == ',') {
            if (!cur.empty()) fields.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) fields.push_back(cur);
    return fields;
}

// Reads the ratio of 1009 as an unsigned number.
int ratio_number(const std::string &text, uint32_t *value) {
    // cknum_uint is given a writable buffer, so it works on a private copy. *value is set only on
    // success, and the caller turns any failure code into 17.
    std::string copy = text;
    u_int v = 0;
    int ret = cknum_uint(copy.data(), &v);
    if (ret != 0) return ret;
    *value = v;
    return 0;
}

// The time of 1009: a number as strtoul reads it with base 0 and one unit
// letter. 0 with the seconds, or 17 with the reason traced.
int parse_time(const std::string &text, uint32_t maxtime, uint32_t *seconds) {
    // strtoul reports overflow through errno but does not clear it on success, so a value left
    // from earlier would be mistaken for ERANGE below.
    errno = 0;
    char *end = nullptr;
    // Base 0 accepts the C prefixes: "10m" is ten minutes, "010m" eight and "0x10m" sixteen.
    unsigned long num = std::strtoul(text.c_str(), &end, 0);
    uint32_t unit = 0;
    // Exactly one character may follow the number. "10" and "10mm" leave unit at 0 and are refused
    // below, as is an unknown letter such as "10s". A lone "m" gets its unit but has the number 0,
    // which the zero test refuses.
    if (end != nullptr && end[0] != '\0' && end[1] == '\0') {
        switch (end[0]) {
        case 'm':
        case 'M':
            unit = 60;
            break;
        case 'h':
        case 'H':
            unit = 3600;
            break;
        case 'd':
        case 'D':
            unit = 86400;
            break;
        default:
            break;
        }
    }
    if (unit == 0) {
        RSTD_TRACE2(1, "time illegal error.(time:%s).", text.c_str());
        return RSTD_ERROR_BAD_REQUEST;
    }
    if (num == 0 && errno == 0) {
        RSTD_TRACE2(1, "time zero error.(time:%s).", text.c_str());
        return RSTD_ERROR_BAD_REQUEST;
    }
    // Dividing the maximum, rather than multiplying the input, keeps the test free of 32-bit
    // overflow: once num <= maxtime / unit, num * unit cannot exceed maxtime. The division rounds
    // down without loss: with maxtime 5400 and hours the limit is 1, so "1h" passes and "2h"
    // (7200) does not.
    uint32_t limit = maxtime / unit;
    // A number beyond 32 bits is over any limit; it is never cut down to a
    // small value that would pass.
    if (errno == ERANGE || num > UINT32_MAX || num > limit) {
        RSTD_TRACE2(1, "time limit over(time:%lu maxtime:%u).", num, limit);
        return RSTD_ERROR_BAD_REQUEST;
    }
    *seconds = static_cast<uint32_t>(num) * unit;
    return 0;
}

// Reads "ratio,time" for 1009; both fields are required. With limits that allow it, "3,2h" gives
// ratio 3 and 7200 seconds, and "3,none" gives ratio 3 and 0 seconds, while "3" alone is refused.
// Each refusal returns 17 with its own trace line.
int parse_ratio_time(const std::vector<std::string> &f, uint32_t maxratio, uint32_t maxtime, RstdOpeParam *p) {
    if (f.empty()) {
        RSTD_TRACE2(1, "ratio and time are not given.");
        return RSTD_ERROR_BAD_REQUEST;
    }
    RSTD_TRACE2(16, "get param success(ratio:%s time:%s).", f[0].c_str(), f.size() > 1 ? f[1].c_str() : "(null)");
    uint32_t ratio = 0;
    int ret = ratio_number(f[0], &ratio);
    if (ret != 0) {
        RSTD_TRACE2(1, "cknum_uint() failed(%d).", ret);
        return RSTD_ERROR_BAD_REQUEST;
    }
    if (ratio > maxratio) {
        RSTD_TRACE2(1, "ratio limit over(ratio:%u maxratio:%u).", ratio, maxratio);
        return RSTD_ERROR_BAD_REQUEST;
    }
    if (ratio == 0) {
        RSTD_TRACE2(1, "ratio zero error.(ratio:%u).", ratio);
        return RSTD_ERROR_BAD_REQUEST;
    }
    if (f.size() < 2) {
        RSTD_TRACE2(1, "time is not given.");
        return RSTD_ERROR_BAD_REQUEST;
    }
    uint32_t seconds = 0;
    // The word "none" is the one way to get 0 seconds, since parse_time refuses a written zero
    // such as "0m".
    if (f[1] != "none") {
        ret = parse_time(f[1], maxtime, &seconds);
        if (ret != 0) return ret;
    }
    // Stored only after both fields have passed, so a refused request leaves the defaults in *p.
    p->ratio = ratio;
    p->seconds = seconds;
    RSTD_TRACE2(16, "get param to u_int success(ratio:%u time:%u).", ratio, seconds);
    return 0;
}

// Lookups that need a gathered map, by code.
bool needs_map(int code) {
    // Has to agree with run_call: each branch there that reads the server list or looks up a group
    // or resource needs its code here, because rstd_ope_run gathers the map for these codes alone.
    // Suspend and resume of a monitor are absent since they pass a missing server on as null
    // instead of walking the list.
    switch (code) {
    case REQ_RSTAPI_SVR_ACT_DFSTART:
    case REQ_RSTAPI_GRP_ACT_STOP:
    case REQ_RSTAPI_GRP_ACT_MOVE:
    case REQ_RSTAPI_RES_ACT_START:
    case REQ_RSTAPI_RES_ACT_STOP:
    case REQ_RSTAPI_MON_ACT_DFSTART:
    case REQ_RSTAPI_MON_ACT_DFSTOP:
        return true;
    default:
        return false;
    }
}

bool is_resource_code(int code) { return code == REQ_RSTAPI_RES_ACT_START || code == REQ_RSTAPI_RES_ACT_STOP; }

// The group's current server for 1204 and 1205: 0, 29 when the map does
// not know the group, 17 when it runs nowhere (no server name to act on).
int group_current(const RSTD_OPE_ENV &env, const std::string &grp, char srv[256]) {
    // The trace prints srv on failure too, so callers pass a zeroed buffer. Whatever code the
    // lookup fails with, the request ends with 29.
    int ret = env.current_grpsrv(env.ctx, grp.c_str(), srv);
    if (ret != 0) {
        RSTD_TRACE2(1, "rstd_get_current_grpsrv(%s %s) failed(%d).", grp.c_str(), srv, ret);
        return RSTD_ERROR_NOT_EXIST_GRP;
    }
    RSTD_TRACE2(16, "rstd_get_current_grpsrv(%s %s) success(%d).", grp.c_str(), srv, ret);
    // The lookup counts this as success. Without the test, "None" would be passed to the stop or
    // move call as if it were a server.
    if (std::strcmp(srv, kNoServer) == 0) {
        RSTD_TRACE2(1, "group(%s) is not active on any server.", grp.c_str());
        return RSTD_ERROR_BAD_REQUEST;
    }
    return 0;
}

// The counterpart of group_current for stopping a resource: 30 when the map does not know it, 17
// when it is active nowhere, else 0 with the server name in srv.
int resource_current(const RSTD_OPE_ENV &env, const std::string &rsc, char srv[256]) {
    int ret = env.current_rscsrv(env.ctx, rsc.c_str(), srv);
    if (ret != 0) {
        RSTD_TRACE2(1, "rstd_get_current_rscsrv(%s %s) failed(%d).", rsc.c_str(), srv, ret);
        return RSTD_ERROR_NOT_EXIST_RSC;
    }
    if (std::strcmp(srv, kNoServer) == 0) {
        RSTD_TRACE2(1, "resource(%s) is not active on any server.", rsc.c_str());
        return RSTD_ERROR_BAD_REQUEST;
    }
    return 0;
}

// The resource start and stop calls take the type and the owning group besides the name, and a
// request carries neither, so both come from the map. The buffers hold 32 bytes each and should
// arrive zeroed, as the failure trace prints them.
int resource_info(const RSTD_OPE_ENV &env, const std::string &rsc, char type[32], char grp[32]) {
    int ret = env.rsc_info(env.ctx, rsc.c_str(), type, grp);
    if (ret != 0) {
        RSTD_TRACE2(1, "rstd_get_rsc_info(%s %s %s) failed(%d).", rsc.c_str(), type, grp, ret);
        return RSTD_ERROR_NOT_EXIST_RSC;
    }
    return 0;
}

// Makes one operation call, traces its outcome (the failure text with the
// names it carries and the library's result) and maps it: 0, 23 or 24.
#define OPE_CALL(name, expr, ...)                 \
    [&]() -> int {                                \
        int r_ = (expr);                          \
        if (r_ == 0) {                            \
            RSTD_TRACE2(16, "%s success.", name); \
            return 0;                             \
        }                                         \
        RSTD_TRACE2(1, __VA_ARGS__, r_);          \
        return rstd_ope_call_result(r_);          \
    }()

// Null stands for "no server given" in the library calls. The pointer refers to text inside p, so
// it is valid only while p lives unchanged.
const char *opt(const RstdOpeParam &p) { return p.has_server ? p.server.c_str() : nullptr; }

// Builds one list from the named server and those whose stat2 already has the simulation bit, then
// makes a single call with it. With servers A (bit set), B and C and target C, the list is {A, C}
// with count 2. A server that is both named and marked is added once.
int run_1107(const RstdOpeParam &p, const char *myname, const RSTD_OPE_ENV &env) {
    std::vector<RstdOpeServer> all = env.servers(env.ctx);
    std::vector<char *> names;
    int ret = 0;
    for (const RstdOpeServer &s : all) {
        bool named = s.name == p.target;
        if (!named && (s.stat2 & kSimulationBit) == 0) continue;
        // The call takes an array of writable strings, so each name gets its own zeroed block: 256
        // characters and the NUL, with anything longer cut by snprintf.
        char *n = static_cast<char *>(std::calloc(1, 257));
        if (n == nullptr) {
            RSTD_TRACE2(1, "servername malloc() failed(%d).", errno);
            // Leaves the loop instead of returning, so that the names collected so far are still
            // freed below.
            ret = RSTD_ERROR_ALLOC;
            break;
        }
        std::snprintf(n, 257, "%s", s.name.c_str());
        names.push_back(n);
        if (named)
            RSTD_TRACE2(16, "set(%d) url specify servername(%s).", static_cast<int>(names.size() - 1), n);
        else
            RSTD_TRACE2(16, "set(%d) status simulation servername(%s).", static_cast<int>(names.size() - 1), n);
    }
    // After a failed allocation the list is incomplete and must not reach the library. An empty
    // list is passed as a null pointer with count 0.
    if (ret == 0) {
        ret =
            OPE_CALL("apiclw_npsimu_ctrl",
                     env.npsimu_ctrl(myname, 1, names.empty() ? nullptr : names.data(), static_cast<int>(names.size())),
                     "apiclw_npsimu_ctrl(%s) failed(%d).", p.target.c_str());
    }
    for (char *n : names) std::free(n);
    if (!names.empty()) RSTD_TRACE2(16, "free(srvnamelist child) success.");
    RSTD_TRACE2(16, "free(srvnamelist) success.");
    return ret;
}

// Sends one monitor action to one server, or with a null server if none was given. The callers
// pass 1 to 4, and the default branch serves 4.
int mon_call(const RSTD_OPE_ENV &env, const char *srv, const char *mon, int action) {
    switch (action) {
    case 1:
        return OPE_CALL("apiclw_mon_ctrl(suspend)", env.mon_ctrl(srv, nullptr, mon, 1, 0),
                        "apiclw_mon_ctrl(suspend %s %s) failed(%d).", mon, nz(srv));
    case 2:
        return OPE_CALL("apiclw_mon_ctrl(resume)", env.mon_ctrl(srv, nullptr, mon, 2, 0),
                        "apiclw_mon_ctrl(resume %s %s) failed(%d).", mon, nz(srv));
    case 3:
        return OPE_CALL("apiclw_mon_ctrl(simustart)", env.mon_ctrl(srv, nullptr, mon, 3, 0),
                        "apiclw_mon_ctrl(simustart %s %s) failed(%d).", mon, nz(srv));
    default:
        return OPE_CALL("apiclw_mon_ctrl(simustop)", env.mon_ctrl(srv, nullptr, mon, 4, 0),
                        "apiclw_mon_ctrl(simustop %s %s) failed(%d).", mon, nz(srv));
    }
}

int run_mon_ctrl(const RstdOpeParam &p, int action, const RSTD_OPE_ENV &env) {
    const char *mon = p.target.c_str();
    // One call is enough when a server is named, and also for suspend and resume, where a missing
    // server goes to the library as null. Only actions 3 and 4 without a server go on to the loop.
    if (p.has_server || action == 1 || action == 2) return mon_call(env, opt(p), mon, action);
    // A dummy failure without a server: on every server in map order,
    // stopping at the first that fails.
    for (const RstdOpeServer &s : env.servers(env.ctx)) {
        int ret = mon_call(env, s.name.c_str(), mon, action);
        // Calls already made are not undone: with servers A, B and C and a failure on B, the
        // action stays requested on A and C is not tried.
        if (ret != 0) return ret;
    }
    return 0;
}

// Turns an accepted request into its library call. It expects p as filled by a successful
// rstd_ope_parse, and the client set up or the map gathered by rstd_ope_run. For the cluster codes
// t is an empty string and goes unused.
int run_call(int code, const RstdOpeParam &p, const char *myname, const RSTD_OPE_ENV &env) {
    const char *t = p.target.c_str();
    switch (code) {
    case REQ_RSTAPI_CLS_ACT_START:
        // OPE_CALL appends the library's result after the listed trace arguments, so each failure
        // format must end with one more %d than the arguments shown here supply.
        return OPE_CALL("apiclw_allsrv_start", env.allsrv_start(myname, 0x1001),
                        "apiclw_allsrv_start(start) failed(%d).");
    case REQ_RSTAPI_CLS_ACT_STOP:
        // Stop, reboot, shutdown and suspend of the cluster share this call and differ only in the
        // last digit of the flag: 1, 3, 2 and 4.
        return OPE_CALL("apiclw_allsrv_stop", env.allsrv_stop(myname, 0x1000001),
                        "apiclw_allsrv_stop(stop) failed(%d).");
    case REQ_RSTAPI_CLS_ACT_REBOOT:
        return OPE_CALL("apiclw_allsrv_stop", env.allsrv_stop(myname, 0x1000003),
                        "apiclw_allsrv_stop(reboot) failed(%d).");
    case REQ_RSTAPI_CLS_ACT_SHUTDOWN:
        return OPE_CALL("apiclw_allsrv_stop", env.allsrv_stop(myname, 0x1000002),
                        "apiclw_allsrv_stop(shutdown) failed(%d).");
    case REQ_RSTAPI_CLS_ACT_SUSPEND:
        return OPE_CALL("apiclw_allsrv_stop", env.allsrv_stop(myname, 0x1000004),
                        "apiclw_allsrv_stop(suspend) failed(%d).");
    case REQ_RSTAPI_CLS_ACT_RESUME:
        return OPE_CALL("apiclw_allsrv_start", env.allsrv_start(myname, 2), "apiclw_allsrv_start(resume) failed(%d).");
    case REQ_RSTAPI_CLS_ACT_RATIO_SET:
    case REQ_RSTAPI_CLS_ACT_RATIO_RESET: {
        // Set and reset share this call, since the parser has already turned a reset into ratio 1
        // and 0 seconds. It does without OPE_CALL because its traces show the ratio and time on
        // success, and both the mapped and the raw result on failure.
        int funcret = env.allto_extend(myname, p.ratio, p.seconds);
        if (funcret == 0) {
            RSTD_TRACE2(16, "apiclw_allto_extend() success(ratio:%u time:%u).", p.ratio, p.seconds);
            return 0;
        }
        int ret = rstd_ope_call_result(funcret);
        RSTD_TRACE2(1, "apiclw_allto_extend() failed(ret:%d funcret:%d).", ret, funcret);
        return ret;
    }
    case REQ_RSTAPI_SVR_ACT_START:
        return OPE_CALL("apiclw_srv_start", env.srv_start(myname, t, 1),
                        "apiclw_srv_start(server(%s) start) failed(%d).", t);
    case REQ_RSTAPI_SVR_ACT_STOP:
        return OPE_CALL("apiclw_srv_stop", env.srv_stop(t, 0x1000001), "apiclw_srv_stop(server(%s) stop) failed(%d).",
                        t);
    case REQ_RSTAPI_SVR_ACT_REBOOT:
        // Reboot and shutdown of one server differ only in the last argument, 5 here and 3 below.
        return OPE_CALL("apiclw_obj_ctrl", env.obj_ctrl(myname, t, 0x10, 5),
                        "apiclw_obj_ctrl(server(%s) reboot) failed(%d).", t);
    case REQ_RSTAPI_SVR_ACT_SHUTDOWN:
        return OPE_CALL("apiclw_obj_ctrl", env.obj_ctrl(myname, t, 0x10, 3),
                        "apiclw_obj_ctrl(server(%s) shutdown) failed(%d).", t);
    case REQ_RSTAPI_SVR_ACT_DFSTART:
        return run_1107(p, myname, env);
    case REQ_RSTAPI_SVR_ACT_DFSTOP:
        // Unlike the start, this names no server: it passes 0 with an empty list. That is why the
        // code needs neither a target nor a map.
        return OPE_CALL("apiclw_npsimu_ctrl", env.npsimu_ctrl(myname, 0, nullptr, 0),
                        "apiclw_npsimu_ctrl() failed(%d).");
    case REQ_RSTAPI_GRP_ACT_START:
        return OPE_CALL("apiclw_grp_start_async", env.grp_start_async(opt(p), t, 0),
                        "apiclw_grp_start_async(%s %s) failed(%d).", nz(opt(p)), t);
    case REQ_RSTAPI_GRP_ACT_STOP: {
        // Declared outside the if because srv may point into it until the call below has been
        // made.
        char cur[256] = {0};
        const char *srv = opt(p);
        // A server given in the request is used as it stands, without a lookup; otherwise the
        // group is stopped where the map says it runs.
        if (srv == nullptr) {
            int ret = group_current(env, p.target, cur);
            if (ret != 0) return ret;
            srv = cur;
        }
        return OPE_CALL("apiclw_grp_stop_async", env.grp_stop_async(srv, t, 0),
                        "apiclw_grp_stop_async(%s %s) failed(%d).", srv, t);
    }
    case REQ_RSTAPI_GRP_ACT_MOVE: {
        char cur[256] = {0};
        // The source of a move is looked up even when the request names a server, because that
        // name is the destination. Without one the destination is null.
        int ret = group_current(env, p.target, cur);
        if (ret != 0) return ret;
        return OPE_CALL("apiclw_grp_move_async", env.grp_move_async(cur, opt(p), t, 0),
                        "apiclw_grp_move_async(%s %s %s) failed(%d).", cur, nz(opt(p)), t);
    }
    case REQ_RSTAPI_RES_ACT_START: {
        char type[32] = {0}, grp[32] = {0};
        // A start needs no current server, so only the type and group are looked up; a server
        // missing from the request is passed as null.
        int ret = resource_info(env, p.target, type, grp);
        if (ret != 0) return ret;
        return OPE_CALL("apiclw_rsc_start_async", env.rsc_start_async(opt(p), t, type, grp, 1),
                        "apiclw_rsc_start_async(%s %s %s) failed(%d).", nz(opt(p)), t, type);
    }
    case REQ_RSTAPI_RES_ACT_STOP: {
        char cur[256] = {0}, type[32] = {0}, grp[32] = {0};
        // The resource is stopped on its current server, and a server named in the request is not
        // used. The first failing lookup decides the result, so a resource that runs nowhere gives
        // 17 before its type is read.
        int ret = resource_current(env, p.target, cur);
        if (ret == 0) ret = resource_info(env, p.target, type, grp);
        if (ret != 0) return ret;
        return OPE_CALL("apiclw_rsc_stop_async", env.rsc_stop_async(cur, t, type, grp, 1),
                        "apiclw_rsc_stop_async(%s %s %s) failed(%d).", cur, t, type);
    }
    case REQ_RSTAPI_MON_ACT_SUSPEND:
        return run_mon_ctrl(p, 1, env);
    case REQ_RSTAPI_MON_ACT_RESUME:
        return run_mon_ctrl(p, 2, env);
    case REQ_RSTAPI_MON_ACT_DFSTART:
        return run_mon_ctrl(p, 3, env);
    case REQ_RSTAPI_MON_ACT_DFSTOP:
        return run_mon_ctrl(p, 4, env);
    default:
        RSTD_TRACE2(1, "not support request %d.", code);
        return RSTD_ERROR_BAD_REQUEST;
    }
}

}  // namespace

bool rstd_ope_needs_object(int code) {
    // The ranges rely on the request codes of each kind being numbered in sequence, so a new code
    // placed inside a range will demand a target too. The server range ends at DFSTART, which
    // leaves DFSTOP out.
    return (code >= REQ_RSTAPI_SVR_ACT_START && code <= REQ_RSTAPI_SVR_ACT_DFSTART) ||
           (code >= REQ_RSTAPI_GRP_ACT_START && code <= REQ_RSTAPI_GRP_ACT_MOVE) || is_resource_code(code) ||
           (code >= REQ_RSTAPI_MON_ACT_SUSPEND && code <= REQ_RSTAPI_MON_ACT_DFSTOP);
}

int rstd_ope_call_result(int ret) {
    // Meant for failed calls: the four results that mean the connection is lost become 23 and
    // everything else 24. A 0 would also come out as 24, so callers test for success first.
    switch (ret) {
    case AC_ERROR_SOCK:
    case AC_ERROR_NOTCONN:
    case AC_ERROR_DISCON:
    case AC_ERROR_DOWN:
        return RSTD_ERROR_API_CONNECT;
    default:
        return RSTD_ERROR_API_EXEC;
    }
}

// Fills *p from the request data; what the data means depends on the code. "grp1,srv2" gives a
// target and a server, "grp1,none" a target alone, and "none,srv2" is refused for lack of a
// target. *p is reset first but may be partly filled on failure, and rstd_ope_check depends on
// that to recognise a refused resource name.
int rstd_ope_parse(int code, const char *data, uint32_t maxratio, uint32_t maxtime, RstdOpeParam *p) {
    *p = RstdOpeParam{};
    // Null data is treated as empty, so codes that need no data pass and the others fail with
    // their usual trace.
    if (data == nullptr) data = "";
    std::vector<std::string> f = split_fields(data);
    if (code == REQ_RSTAPI_CLS_ACT_RATIO_RESET) {
        // The reset always asks for ratio 1 and no time, whatever the data.
        p->ratio = 1;
        p->seconds = 0;
        RSTD_TRACE2(16, "get param to u_int success(ratio:%u time:%u).", p->ratio, p->seconds);
        return 0;
    }
    if (code == REQ_RSTAPI_CLS_ACT_RATIO_SET) return parse_ratio_time(f, maxratio, maxtime, p);
    if (!rstd_ope_needs_object(code)) return 0;  // the data is not used
    if (f.empty()) {
        RSTD_TRACE2(1, "request(%d) without target name.", code);
        return RSTD_ERROR_BAD_REQUEST;
    }
    if (f[0] != "none") {
        p->target = f[0];
        p->has_target = true;
    }
    // Fields after the second are ignored.
    if (f.size() > 1 && f[1] != "none") {
        p->server = f[1];
        p->has_server = true;
    }
    RSTD_TRACE2(16, "get param success(targetname:%s srvname:%s).", p->has_target ? p->target.c_str() : "(null)",
                p->has_server ? p->server.c_str() : "(null)");
    // These operations act on the object they name: without it no call can
    // say what to act on.
    if (!p->has_target) {
        RSTD_TRACE2(1, "request(%d) without target name.", code);
        return RSTD_ERROR_BAD_REQUEST;
    }
    // A resource name never starts with "-"; one that does is refused before
    // it reaches any call.
    if (is_resource_code(code) && p->target[0] == '-') {
        RSTD_TRACE2(1, "illegal resource name(%s).", p->target.c_str());
        return RSTD_ERROR_BAD_REQUEST;
    }
    return 0;
}

// Runs one operation from start to end: parse, prepare, call, release. Parsing comes first so that
// a malformed request ends before the client library is touched. Lookups and library calls go
// through env, whose ctx ties the gather, the lookups and the release to the same map.
int rstd_ope_run(int code, const char *data, const char *myname, uint32_t maxratio, uint32_t maxtime,
                 const RSTD_OPE_ENV &env) {
    RstdOpeParam p;
    int ret = rstd_ope_parse(code, data, maxratio, maxtime, &p);
    if (ret != 0) return ret;

    bool gathered = false;
    if (needs_map(code)) {
        // The gather sets up the client and connects by itself, so the separate set-up is needed
        // only in the other branch.
        ret = env.gather(env.ctx, code);
        // Set before the result is looked at, because the map has to be released even after a
        // failed gather.
        gathered = true;
        if (ret != 0) RSTD_TRACE2(1, "rstd_get_cls_all_info() failed(%d).", ret);
    } else {
        ret = env.api_init(env.ctx);
        if (ret != 0)
            RSTD_TRACE2(1, "rstd_api_init() failed(%d).", ret);
        else
            RSTD_TRACE2(16, "rstd_api_init() success.");
    }
    if (ret == 0) ret = run_call(code, p, myname, env);
    // The release has to follow run_call, whose lookups and server list read the map.
    if (gathered) {
        env.release(env.ctx);
        RSTD_TRACE2(16, "freecls(clsmap) success.");
    }
    return ret;
}

// Lets the dispatcher refuse an operation at once instead of accepting one that has nothing to act
// on. 0 means "accept", not that the operation will succeed: the worker parses and gathers again,
// and the cluster may have changed by then.
int rstd_ope_check(int code, const char *data, const RSTD_OPE_ENV &env) {
    // Resource start is let through here only for the name test below; it needs no current server.
    if (code != REQ_RSTAPI_GRP_ACT_STOP && code != REQ_RSTAPI_GRP_ACT_MOVE && code != REQ_RSTAPI_RES_ACT_STOP &&
        code != REQ_RSTAPI_RES_ACT_START)
        return 0;
    RstdOpeParam p;
    // The zero limits have no effect, as only the ratio request reads them and it has already
    // returned above.
    if (rstd_ope_parse(code, data, 0, 0, &p) != 0) {
        // A refused resource name is answered; any other fault of the data
        // is the worker's to report.
        if (is_resource_code(code) && p.has_target && p.target[0] == '-') return RSTD_ERROR_BAD_REQUEST;
        return 0;
    }
    // No current server is needed for a start, or for a group stop that names its server. A move
    // and a resource stop are checked even with a server in the data, since the worker looks up
    // the current one regardless.
    if (code == REQ_RSTAPI_RES_ACT_START || (code == REQ_RSTAPI_GRP_ACT_STOP && p.has_server)) return 0;
    int ret = env.gather(env.ctx, code);
    if (ret != 0) {
        RSTD_TRACE2(1, "rstd_get_cls_all_info() failed(%d).", ret);
    } else {
        char cur[256] = {0};
        ret =
            code == REQ_RSTAPI_RES_ACT_STOP ? resource_current(env, p.target, cur) : group_current(env, p.target, cur);
    }
    // Reached after a failed gather as well, as the map must be released whatever the result.
    env.release(env.ctx);
    return ret;
}
