// Network-partition and forced-stop gatherers of the cluster map: every
// server node gets the network-partition resources (settings, detail
// records, status as seen for that server) and the forced-stop settings and
// status of that server. They follow the map's rules (clsmap.h): zeroed
// blocks of the exact record size, head-inserted lists walked from the tail,
// 255 for an allocation failure, what was linked stays for freecls.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clsmap.h"
#include "statdisp.h"
#include "trace.h"
#include "vtqxml.h"

// Fills the network-partition and forced-stop parts of the cluster map in two passes over the
// server list, both walked from pitail through prev. getfncinfo stores the settings, and
// getfncstat then uses the names and the forced-stop mode found there to ask for the status, so it
// needs getfncinfo to have run on the same map. Both passes stop at the first error and return its
// code, leaving the servers after that point unfilled. The apicl calls share the handle
// _apihandle.
#define FNC_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define FNC_APICL(ret, ...) traceapicl((ret), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

extern "C" {
// Passed to each apicl call below. It starts out null, and no function here assigns it.
APICL_HANDLE _apihandle = nullptr;
}

namespace {

// These byte counts serve both as allocation sizes and as the capacity told to the library. The
// two status sizes are only the base part, to which getfncstat adds 4 bytes per server.
constexpr int kNpInfoSize = 572;
constexpr int kNpPingSize = 12248;
constexpr int kNpHttpSize = 2576;
constexpr int kFstInfoSize = 3138;
constexpr int kNpStatSize = 540;
constexpr int kFstStatSize = 1540;
// ORed into a failing xmllib code, which sets it apart from the apicl codes that are returned
// unchanged.
constexpr int kXmlFlag = 0x3000000;

// Blocks are allocated by the constants but read through the struct members, so a changed layout
// must stop the build instead of shifting fields.
static_assert(sizeof(VTQ_NP_INFO) == kNpInfoSize && offsetof(VTQ_NP_INFO, name) == 8 &&
              offsetof(VTQ_NP_INFO, type) == 264 && offsetof(VTQ_NP_INFO, devid) == 568);
static_assert(sizeof(VTQ_NP_PING_INFO) == kNpPingSize);
static_assert(sizeof(VTQ_NP_HTTP_INFO) == kNpHttpSize);
static_assert(sizeof(VTQ_FST_INFO) == kFstInfoSize && offsetof(VTQ_FST_INFO, env) == 544 &&
              offsetof(VTQ_FST_INFO, action) == 578);

// Shortens the handle to 32 bits to match %#x in the trace lines. On a 64-bit system the upper
// half is lost, so the result cannot be turned back into a handle.
unsigned int hval(APICL_HANDLE h) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(h)); }

// The function name is a parameter because __func__ would give "leave" here. The cast through
// unsigned stops sign extension: -1 is traced as 0xffffffff even where long has 64 bits.
int leave(int ret, const char *func) {
    trace(8, __FILE_NAME__, __LINE__, func, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(static_cast<unsigned>(ret)));
    return ret;
}

// A size of 0 is raised to 1 because calloc may answer a zero-byte request with null, which
// callers would take for a failure. The caller owns the block.
void *zalloc(size_t size, const char *field, const char *func) {
    void *p = std::calloc(1, size > 0 ? size : 1);
    if (p == nullptr)
        trace(1, __FILE_NAME__, __LINE__, func, "malloc(%d:%s) failed.(err:%d)", static_cast<int>(size), field, errno);
    else
        trace(8, __FILE_NAME__, __LINE__, func, "malloc(%d:%s) success.", static_cast<int>(size), field);
    return p;
}

// A fixed text field of a received record, which need not be terminated.
std::string field_text(const char *f, size_t width) { return std::string(f, strnlen(f, width)); }

const char *server_name(const CMD_SRV_INFO *s) { return s->pinfo != nullptr ? s->pinfo->name : ""; }

// The match is exact and case-sensitive, so an empty env counts as enabled.
bool disabled(const VTQ_FST_INFO *info) { return field_text(info->env, sizeof info->env) == "disabled"; }

// Network-partition settings of one server node.
int gather_np(CMD_SRV_INFO *s, const VTQ_NAME *pname, int num) {
    CMD_NP_MAP &np = s->npmap;
    // The count is stored before anything is allocated. After a failure num can therefore exceed
    // the number of filled records, and pinfo itself may be null, so readers must test the pointer
    // too.
    np.num = num;
    if (num <= 0) return 0;
    np.pinfo = static_cast<VTQ_NP_INFO *>(zalloc(static_cast<size_t>(num) * kNpInfoSize, "pwsrvinfo->npmap.pinfo", "getfncinfo"));
    if (np.pinfo == nullptr) return GATHER_ERR_INTERNAL;
    np.pdinfo = static_cast<_DETINFO *>(zalloc(static_cast<size_t>(num) * sizeof(_DETINFO), "pwsrvinfo->npmap.pdinfo", "getfncinfo"));
    if (np.pdinfo == nullptr) return GATHER_ERR_INTERNAL;
    for (int i = 0; i < num; ++i) {
        const char *name = pname[i].name;
        // The size goes in by address, so it is set again before each call and does not carry over
        // from the one before.
        int size = kNpInfoSize;
        int ret = apicl_npinfo_get(_apihandle, name, &np.pinfo[i], &size);
        traceapicl(ret, __FILE_NAME__, __LINE__, "getfncinfo", "apicl_npinfo_get(%#x, %s)", hval(_apihandle), name);
        if (ret != 0) return ret;
        // The field may fill its whole width, and the next line reads it as a C string.
        np.pinfo[i].type[sizeof np.pinfo[i].type - 1] = '\0';
        const std::string type = np.pinfo[i].type;
        // Other types get no detail record, and their zeroed pdinfo entry stays as it is.
        if (type == "pingnp") {
            auto *d = static_cast<VTQ_NP_PING_INFO *>(zalloc(kNpPingSize, "ppinginfo", "getfncinfo"));
            if (d == nullptr) return GATHER_ERR_INTERNAL;
            np.pdinfo[i].ppinginfo = d;  // linked at once: freecls frees it by the entry's type
            size = kNpPingSize;
            // The devid comes from the settings record just fetched, so this call has to follow
            // apicl_npinfo_get.
            ret = apicl_nppinginfo_get(_apihandle, name, d, &size, np.pinfo[i].devid);
            traceapicl(ret, __FILE_NAME__, __LINE__, "getfncinfo", "apicl_nppinginfo_get(%#x, %s)", hval(_apihandle), name);
            if (ret != 0) return ret;
        } else if (type == "httpnp") {
            auto *d = static_cast<VTQ_NP_HTTP_INFO *>(zalloc(kNpHttpSize, "phttpinfo", "getfncinfo"));
            if (d == nullptr) return GATHER_ERR_INTERNAL;
            np.pdinfo[i].phttpinfo = d;
            size = kNpHttpSize;
            ret = apicl_nphttpinfo_get(_apihandle, name, d, &size, np.pinfo[i].devid);
            traceapicl(ret, __FILE_NAME__, __LINE__, "getfncinfo", "apicl_nphttpinfo_get(%#x, %s)", hval(_apihandle), name);
            if (ret != 0) return ret;
        }
    }
    for (int i = 0; i < num; ++i) trace(8, __FILE_NAME__, __LINE__, "getfncinfo", "np%d name=%s", i, pname[i].name);
    return 0;
}

// Forced-stop settings of one server node and the configured action's name.
int gather_fst(CMD_SRV_INFO *s) {
    CMD_FST_MAP &f = s->fstmap;
    f.pinfo = static_cast<VTQ_FST_INFO *>(zalloc(kFstInfoSize, "pwsrvinfo->fstmap.pinfo", "getfncinfo"));
    if (f.pinfo == nullptr) return GATHER_ERR_INTERNAL;
    int size = kFstInfoSize;
    int ret = apicl_fstinfo_get(_apihandle, server_name(s), f.pinfo, &size);
    traceapicl(ret, __FILE_NAME__, __LINE__, "getfncinfo", "apicl_fstinfo_get(%#x, %s)", hval(_apihandle), server_name(s));
    if (ret != 0) return ret;
    // Without forced stop there is no action to look up, and fstactname is left untouched.
    if (disabled(f.pinfo)) return 0;
    // The action's display name without its blanks names its configuration item.
    std::string action;
    // An action "Power Off" gives "PowerOff", and the path then ends in /actionitem/PowerOff/name.
    // The cast is needed because isspace is undefined for negative char values.
    for (char c : field_text(f.pinfo->action, sizeof f.pinfo->action))
        if (std::isspace(static_cast<unsigned char>(c)) == 0) action += c;
    const std::string env = field_text(f.pinfo->env, sizeof f.pinfo->env);
    const std::string path = "/root/forcestop/" + env + "/parameters/actionitem/" + action + "/name";
    size = sizeof f.fstactname;
    ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, f.fstactname, &size);
    tracexml(ret, __FILE_NAME__, __LINE__, "getfncinfo", "xmllib_get_value(%s)", path.c_str());
    if (ret != 0) return ret | kXmlFlag;
    return 0;
}

// The stat array must hold at least n entries, which getfncstat ensures through the size of its
// blocks.
void trace_stats(const unsigned int *stat, unsigned int color, int n, const char *func) {
    trace(8, __FILE_NAME__, __LINE__, func, "     color=%d", static_cast<int>(color));
    for (int i = 0; i < n; ++i) trace(8, __FILE_NAME__, __LINE__, func, "     stat=%d /srv%d", static_cast<int>(stat[i]), i);
}

}  // namespace

extern "C" {

// The same num names are queried for each server, and pname may be null only when num is not
// positive. New blocks are stored over the per-server pointers, so the map is expected to have
// none set yet.
int getfncinfo(VTQ_NAME *pname, CMD_CLS_MAP *pclsmap, int num) {
    FNC_TRACE(8, "<<< ENTER >>>");
    if (pclsmap == nullptr || (num > 0 && pname == nullptr)) return leave(GATHER_ERR_INTERNAL, __func__);
    for (CMD_SRV_INFO *s = pclsmap->srvmap.pitail; s != nullptr; s = s->prev) {
        int ret = gather_np(s, pname, num);
        if (ret == 0) ret = gather_fst(s);
        if (ret != 0) return leave(ret, __func__);
    }
    return leave(0, __func__);
}

int getfncstat(CMD_CLS_MAP *pclsmap) {
    FNC_TRACE(8, "<<< ENTER >>>");
    if (pclsmap == nullptr) return leave(GATHER_ERR_INTERNAL, __func__);
    // A negative count becomes 0, so it cannot shrink the buffers below their base size.
    const int n = pclsmap->srvmap.num > 0 ? pclsmap->srvmap.num : 0;
    // Every record gets room for all n servers, whatever size an earlier
    // answer reported, so that stat[0..n-1] is always inside it.
    const int npsize = kNpStatSize + 4 * n;
    // With 3 servers the blocks take 540 + 12 = 552 and 1540 + 12 = 1552 bytes.
    const int fstsize = kFstStatSize + 4 * n;
    // Used only to number the servers in the trace.
    int sidx = 0;
    for (CMD_SRV_INFO *s = pclsmap->srvmap.pitail; s != nullptr; s = s->prev, ++sidx) {
        const char *srv = server_name(s);
        CMD_NP_MAP &np = s->npmap;
        // The pointer test covers a server whose settings could not be allocated although num was
        // already set.
        for (int k = 0; k < np.num && np.pinfo != nullptr; ++k) {
            const std::string npname = field_text(np.pinfo[k].name, sizeof np.pinfo[k].name);
            auto *node = static_cast<CMD_NP_STAT *>(zalloc(sizeof(CMD_NP_STAT), "pnpstat", __func__));
            if (node == nullptr) return leave(GATHER_ERR_INTERNAL, __func__);
            node->pstat = static_cast<VTQ_NP_STAT *>(zalloc(static_cast<size_t>(npsize), "pnpstat->pstat", __func__));
            if (node->pstat == nullptr) {
                std::free(node);
                return leave(GATHER_ERR_INTERNAL, __func__);
            }
            int size = npsize;
            int ret = apicl_npstat_get_ex(_apihandle, npname.c_str(), srv, node->pstat, &size);
            FNC_APICL(ret, "apicl_npstat_get(%#x, %s)", hval(_apihandle), npname.c_str());
            if (ret != 0) {
                std::free(node->pstat);  // not yet in the list
                std::free(node);
                return leave(ret, __func__);
            }
            // Inserting A, B, C leaves C at the head and A at the tail, so a walk from pstail
            // through prev meets them in the order of pinfo.
            node->next = np.pshead;
            node->prev = nullptr;
            if (np.pshead != nullptr) np.pshead->prev = node;
            np.pshead = node;
            if (np.pstail == nullptr) np.pstail = node;  // the first inserted stays the tail
            FNC_TRACE(8, "srv%d=%s np%d=%s", sidx, srv, k, npname.c_str());
            trace_stats(node->pstat->stat, node->pstat->color, n, __func__);
        }
        CMD_FST_MAP &f = s->fstmap;
        // Skips only the forced-stop part; the partition status of this server is already linked.
        if (f.pinfo == nullptr || disabled(f.pinfo)) continue;
        const std::string fstname = field_text(f.pinfo->name, sizeof f.pinfo->name);
        // Unlike the list nodes above, this block belongs to the map before the call is made, so a
        // failing call does not free it here.
        f.pstat = static_cast<VTQ_FST_STAT *>(zalloc(static_cast<size_t>(fstsize), "pwsrvinfo->fstmap.pstat", __func__));
        if (f.pstat == nullptr) return leave(GATHER_ERR_INTERNAL, __func__);
        int size = fstsize;
        int ret = apicl_fststat_get(_apihandle, srv, f.pstat, &size);
        FNC_APICL(ret, "apicl_fststat_get(%#x, %s, %s)", hval(_apihandle), srv, fstname.c_str());
        if (ret != 0) return leave(ret, __func__);
        FNC_TRACE(8, "srv%d=%s fst=%s", sidx, srv, fstname.c_str());
        trace_stats(f.pstat->stat, f.pstat->color, n, __func__);
    }
    return leave(0, __func__);
}

}  // extern "C"
