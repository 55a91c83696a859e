// libvtqmdfunc: agent and driver access of the mirror-disk libraries, from
// the state file (vtqmd.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "md_state.h"
#include "vtqmd.h"

using vtqmd::failing;
using vtqmd::get;
using vtqmd::get_int;

namespace {

// Kept apart from forced so that functions without an error argument can pass nullptr and choose
// their own answer.
bool no_tree(int *err) {
    if (!vtqmd::install_dir().empty()) return false;
    if (err != nullptr) *err = MD_ERR_INTERNAL;
    return true;
}

// FALSE with the forced code when fail.<fn> is set (or no install tree).
bool forced(const char *fn, int *err) {
    if (no_tree(err)) return true;
    int code = 0;
    if (!failing(fn, &code)) return false;
    if (err != nullptr) *err = code;
    return true;
}

}  // namespace

extern "C" {

void PyxSetLang(void) {}

// Starts no process: it only leaves a line such as "DmStart 2" in the call log. DmIsProcessRun is
// not affected, as it answers from agent.pid.
int DmStart(int module, int *err) {
    if (forced("DmStart", err)) return FALSE;
    vtqmd::append("work/md/calls", "DmStart " + std::to_string(module));
    *err = MD_ERR_SUCCESS;
    return TRUE;
}

int DmStop(int *err) {
    if (forced("DmStop", err)) return FALSE;
    vtqmd::append("work/md/calls", "DmStop");
    *err = MD_ERR_SUCCESS;
    return TRUE;
}

// Missing tree, forced failure and a pid of 0 or less all look the same to the caller: FALSE, with
// both outputs unchanged.
int DmIsProcessRun(pid_t *pid, int *moduleType) {
    int code = 0;
    if (no_tree(nullptr) || failing("DmIsProcessRun", &code)) return FALSE;
    long p = get_int("agent.pid", 0);
    if (p <= 0) return FALSE;
    *pid = static_cast<pid_t>(p);
    *moduleType = static_cast<int>(get_int("agent.module", 1));
    return TRUE;
}

int DmNormalConfirmCurrent(int flag, const char *alias, PG_SERVERS_NAMES *names, int *err) {
    (void)flag;
    if (forced("DmNormalConfirmCurrent", err)) return FALSE;
    const std::string a = alias != nullptr ? alias : "";
    if (names != nullptr) {
        // Zeroed first, so a server that is not configured reads as an empty string.
        memset(names, 0, sizeof(*names));
        std::string sv;
        if (get("disk." + a + ".servers", &sv)) {
            auto comma = sv.find(',');
            // With "s1,s2" the comma is at 2 and the names are "s1" and "s2". Without a comma,
            // substr(0, npos) takes the whole value as the first name. Only the first comma
            // splits, so "a,b,c" gives "a" and "b,c".
            snprintf(names->svname[0], sizeof(names->svname[0]), "%s", sv.substr(0, comma).c_str());
            if (comma != std::string::npos)
                snprintf(names->svname[1], sizeof(names->svname[1]), "%s", sv.substr(comma + 1).c_str());
        }
    }
    long cur = get_int("disk." + a + ".current", 0);
    // A nonzero value is itself the error code handed back. The names are already filled by then,
    // so they can be used even though the result is FALSE.
    if (cur != 0) {
        *err = static_cast<int>(cur);
        return FALSE;
    }
    *err = MD_ERR_SUCCESS;
    return TRUE;
}

int DmConnectInfo(const char *alias, int *state, int *err) {
    if (forced("DmConnectInfo", err)) return FALSE;
    *state = static_cast<int>(get_int(std::string("disk.") + (alias ? alias : "") + ".connect", 0));
    *err = MD_ERR_SUCCESS;
    return TRUE;
}

int PyxNmpLocalDefined(const char *alias, int *defined, int *err) {
    if (forced("PyxNmpLocalDefined", err)) return FALSE;
    *defined = static_cast<int>(get_int(std::string("disk.") + (alias ? alias : "") + ".defined", 1));
    *err = MD_ERR_SUCCESS;
    return TRUE;
}

// A null text still adds an empty line; a forced failure adds nothing.
int PyxMonitorLogWirte(const char *text) {
    int err = 0;
    if (forced("PyxMonitorLogWirte", &err)) return FALSE;
    vtqmd::append("log/mdmonitor.log", text != nullptr ? text : "");
    return TRUE;
}

int ic_api_init(int mode) {
    (void)mode;
    int code = 0;
    if (no_tree(nullptr)) return MD_ERR_INTERNAL;
    // Zero means success here, so a forced code of 0 is turned into -1 to remain a failure.
    if (failing("ic_api_init", &code)) return code != 0 ? code : -1;
    return 0;
}

void ic_api_term(void) { vtqmd::append("work/md/calls", "ic_api_term"); }

// The size is in whole KiB, rounded down: 3009 bytes give 2.
int PyxGetDevSize(const char *path, unsigned long long *kib, int *err) {
    if (forced("PyxGetDevSize", err)) return FALSE;
    struct stat st;
    if (path == nullptr || kib == nullptr || stat(path, &st) != 0) {
        if (err != nullptr) *err = MD_ERR_CP_ACCESS;
        return FALSE;
    }
    unsigned long long bytes = static_cast<unsigned long long>(st.st_size);
    // For a block device st_size does not tell the capacity, so the kernel is asked for the size
    // in bytes.
    if (S_ISBLK(st.st_mode)) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        uint64_t b = 0;
        // The ioctl runs only on an open descriptor, and the close below covers both its success
        // and its failure.
        bool ok = fd >= 0 && ioctl(fd, BLKGETSIZE64, &b) == 0;
        if (fd >= 0) close(fd);
        if (!ok) {
            if (err != nullptr) *err = MD_ERR_CP_ACCESS;
            return FALSE;
        }
        bytes = b;
    }
    *kib = bytes / 1024;
    if (err != nullptr) *err = MD_ERR_SUCCESS;
    return TRUE;
}

}  // extern "C"
