// Status strings of a status display, read straight from the local
// shared-memory tables: the cluster state word and the status word of one
// server, heartbeat or network-partition resource, forced-stop resource,
// group, resource or monitor; "-" for a stopped cluster or a failed read.
#include <cstdio>
#include <cstring>

#include "clsinfo.h"
#include "statdisp.h"
#include "trace.h"
#include "vtqipc.h"

extern "C" {
// Turns numbers from the shared-memory tables into display words. makeClsStatus stores the cluster
// word in g_clsstatus and has to run before the other make functions and getGroupCurrent, which
// compare it with "Stop" and then leave the tables alone. The read itself is passed to status_word
// as a lambda, and mkstat supplies the word. Each make function that returns text has its own
// static buffer, overwritten by the next call of that same function.
char g_clsstatus[32];
}

namespace {

// Every state buffer given to put_state must hold at least 32 bytes, since its size is not passed
// along.
constexpr size_t kStateSize = 32;
constexpr size_t kWordSize = 128;

// Only the exact word "Stop" counts; a "Suspend" cluster is still read.
bool cluster_stopped() { return std::strcmp(g_clsstatus, "Stop") == 0; }

void put_state(char *state, const char *word) { std::snprintf(state, kStateSize, "%s", word); }

// The word of a status read by `read`, or "-".
template <typename Read>
char *status_word(char *buf, const char *func, Read read) {
    trace(8, __FILE_NAME__, __LINE__, func, "<<< ENTER >>>");
    const char *word = "-";
    int st = 0;
    // The order matters: for a stopped cluster the && keeps read from being called at all.
    if (!cluster_stopped() && read(&st) == 0) word = mkstat(static_cast<uint32_t>(st));
    // mkstat reuses one buffer for all callers. The copy lets, for example, a server word and a
    // heartbeat word stand in the same printf.
    std::snprintf(buf, kWordSize, "%s", word);
    trace(8, __FILE_NAME__, __LINE__, func, "<<< EXIT >>>");
    return buf;
}

}  // namespace

extern "C" {

void getwaitstatvtq(char *state) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    int wait = 0;
    // The unsigned cast folds negatives into the upper range: 0, 1 and 2 give "Start", while -1
    // becomes 4294967295 and gives "Stop".
    if (shmnm_getwaitstat(&wait) != 0)
        put_state(state, "Stop");
    else
        put_state(state, static_cast<unsigned>(wait) <= 2 ? "Start" : "Stop");
    RSTD_TRACE(8, "<<< EXIT >>>");
}

void getwaitstatsuspend(char *state) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    int wait = 0;
    // Only 1 means "Start" here; a value of 2, which getwaitstatvtq shows as "Start", becomes
    // "Suspend".
    if (shmnm_getwaitstat(&wait) != 0)
        put_state(state, "Stop");
    else
        put_state(state, wait == 1 ? "Start" : "Suspend");
    RSTD_TRACE(8, "<<< EXIT >>>");
}

void makeClsStatus(void) {
    RSTD_TRACE(8, "<<< ENTER >>>");
    int action = 0;
    char atype[32] = {0};
    // An unreadable action counts as a stopped cluster, which also turns the later status words
    // into "-".
    if (shmcm_getaction(&action, atype, nullptr) != 0) {
        put_state(g_clsstatus, "Stop");
    } else {
        switch (action) {
        // Apart from 0, the codes come in pairs that differ only in the top part, 0x1000000 or
        // 0x2000000, and each pair is handled alike.
        case 0: case 0x1000000: case 0x2000000:
            getwaitstatvtq(g_clsstatus);
            break;
        case 0x1000004: case 0x2000004:
            put_state(g_clsstatus, "Suspend");
            break;
        case 0x1000005: case 0x2000005:
            getwaitstatsuspend(g_clsstatus);
            break;
        default:
            put_state(g_clsstatus, "Stop");
            break;
        }
    }
    RSTD_TRACE(8, "cluster status=%s", g_clsstatus);
    RSTD_TRACE(8, "<<< EXIT >>>");
}

char *makeserstate(const char *sername) {
    static char buf[kWordSize];
    return status_word(buf, __func__, [&](int *st) { return shmnm_getnodestat(sername, st); });
}

char *makehbstate(const char *hbname) {
    static char buf[kWordSize];
    return status_word(buf, __func__, [&](int *st) { return shmnm_gethbrscstat(nullptr, hbname, st); });
}

char *makenpstatus(const char *hostname, const char *npname) {
    static char buf[kWordSize];
    return status_word(buf, __func__, [&](int *st) {
        int pri = 0;
        // The number found for the host selects the entry in the second read. If the first read
        // fails, its code is returned and the word stays "-".
        int ret = shmnm_getnodepri(hostname, &pri);
        return ret != 0 ? ret : shmnm_getnprscsvstat(nullptr, npname, pri, st);
    });
}

char *makefststatus(const char *hostname, const char *npname) {
    (void)hostname;
    (void)npname;
    static char buf[kWordSize];
    // Takes no name, so the answer is the same whatever the caller passes.
    return status_word(buf, __func__, [](int *st) { return shmnm_getfstrscstat(st); });
}

char *makegrpstatus(const char *grpname) {
    static char buf[kWordSize];
    return status_word(buf, __func__, [&](int *st) { return shmrm_getgrpstat(grpname, st); });
}

char *makeresstatus(const char *grpname, const char *resname) {
    static char buf[kWordSize];
    return status_word(buf, __func__, [&](int *st) { return shmrm_getrscstat(grpname, nullptr, resname, st); });
}

char *makemonitorstatus(const char *monitorname) {
    static char buf[kWordSize];
    const char *word = "-";
    int st = 0;
    if (!cluster_stopped() && shmrm_getmonstat(nullptr, monitorname, &st) == 0) {
        int simu = 0;
        // A failed flag read counts as not simulated, so the status already read is still shown.
        if (shmrm_getmonsimuflag(nullptr, monitorname, &simu) != 0) simu = 0;
        word = simu != 0 ? mksimulatestat(static_cast<uint32_t>(st)) : mkstat(static_cast<uint32_t>(st));
    }
    std::snprintf(buf, sizeof buf, "%s", word);
    RSTD_TRACE(8, "<<< EXIT >>>");
    return buf;
}

int getGroupCurrent(char *currnet, const char *grpname) {
    int ret = 0;
    if (!cluster_stopped()) {
        char server[256] = {0};
        ret = shmrm_getgrpsv(grpname, server);
        if (ret == 0 && server[0] != '\0' && std::strcmp(server, "???") != 0 && std::strcmp(server, "...") != 0) {
            std::snprintf(currnet, 256, "%s", server);
            return 0;
        }
    }
    // Nonzero is returned only for a failed read; a stopped cluster or a group without a server
    // gives "-" with 0. currnet must hold 256 bytes.
    std::snprintf(currnet, 256, "-");
    return ret;
}

}  // extern "C"
