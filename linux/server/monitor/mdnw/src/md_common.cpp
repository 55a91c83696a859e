#include "md_common.h"

#include <regex.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vtqipc.h"
#include "vtqmd.h"

int g_rscType = MD_CMDTYPE_OTHER;
int g_Errno = MD_ERR_SUCCESS;
int g_lpConnectInfo = 0;
int g_abnormal_action = 0;

namespace {

const char *const kMirror[] = {"vtqmd",   "vtqmdchng", "vtqmdinit", "vtqmdctrl",
                               "vtqmdnw", "vtqmdstat", "vtqmdw",    "vtqmdperf"};
const char *const kHybrid[] = {"vtqhd", "vtqhdchng", "vtqhdinit", "vtqhdctrl", "vtqhdnw", "vtqhdstat", "vtqhdw"};

struct Text {
    int code;
    const char *mirror;
    const char *hybrid;  // nullptr: the same wording
};

const Text kTexts[] = {
    {1, "The Mirror Agent has not started.", nullptr},
    {2, "Invalid option or parameter.", nullptr},
    {4, "Failed to obtain the cluster configuration information.", nullptr},
    {5, "The configuration information of the mirror disk monitor resource is invalid.(%s)",
     "The configuration information of the hybrid disk monitor resource is invalid.(%s)"},
    {6, "User was not superuser.", nullptr},
    {9, "Mirror driver of the local server is not loaded. Confirm kernel version.", nullptr},
    {10, "NMP size of the local server is greater than that of the remote server.", nullptr},
    {11, "This monitor is not defined on this server.", nullptr},
    {12, "The host is not current server.", nullptr},
    {13, "Both sides of the cluster are orange.", nullptr},
    {14, "Current server manage error.", nullptr},
    {15, "One side of the cluster is orange.", nullptr},
    {16, "One or more nmp resource is abnormal.", nullptr},
    {31, "The network is disconnected.", nullptr},
    {51, "Failed to obtain the remote server status.", nullptr},
    {52, "The mirror driver of the remote server is not working.", nullptr},
    {53, "The mirror driver of the local server is not working.", nullptr},
    {54, "Both local and remote drivers are not working.", nullptr},
    {55, "Local mirror disk was not initialized.(%s)", "Local hybrid disk was not initialized.(%s)"},
    {56, "Remote mirror disk was not initialized.(%s)", "Remote hybrid disk was not initialized.(%s)"},
    {57, "Both mirror disks were not initialized.(%s)", "Both hybrid disks were not initialized.(%s)"},
    {58, "Local mirror disk is unknown or not constructed.(%s)", "Local hybrid disk is unknown or not constructed.(%s)"},
    {59, "Remote mirror disk is in unknown status.(%s)", "Remote hybrid disk is in unknown status.(%s)"},
    {60, "Both mirror disks are in unknown status.(%s)", "Both hybrid disks are in unknown status.(%s)"},
    {61, "The last recovery of local server ended abnormally.(%s)", nullptr},
    {62, "The last recovery of remote server ended abnormally.(%s)", nullptr},
    {63, "Local mirror disk is abnormal.(%s)", "Local hybrid disk is abnormal.(%s)"},
    {64, "Remote mirror disk is abnormal.(%s)", "Remote hybrid disk is abnormal.(%s)"},
    {65, "Both local and remote mirror disks are abnormal.(%s)", "Both local and remote hybrid disks are abnormal.(%s)"},
    {66, "The mirror disk resource was activated on both servers.(%s)",
     "The hybrid disk resource was activated on both servers.(%s)"},
    {67, "Get information of Cluster partition error.", nullptr},
    {68,
     "Failed to get the mirror disk status. Check if the Mirror Agent on the local server is operating normally.(%s)",
     "Failed to get the hybrid disk status. Check if the Mirror Agent on the local server is operating normally.(%s)"},
    {69, "Unknown mirror disk device(%s)", "Unknown hybrid disk device(%s)"},
    {76, "Group was not in config.(%s)", nullptr},
    {77, "Configuration information of the mirror disk resource is invalid. (%s)",
     "Configuration information of the hybrid disk resource is invalid. (%s)"},
    {79, "Failed to get cluster partition information.", nullptr},
    {80, "The mount point is already mounted.(%s)", nullptr},
    {81, "The local server does not have the latest data. (%s)", nullptr},
    {82, "Failed to access the cluster partition. ", nullptr},
    {83, "System command timeout (%s, timeout=%d)", nullptr},
    {84, "The mirror disk resource is not mounted.(%s)", "The hybrid disk resource is not mounted.(%s)"},
    {85, "The recovery is in progress.(%s)", nullptr},
    {87, "Failed to create the mount point. (%s)", nullptr},
    {89, "Failed to execute the system command.(%s)", nullptr},
    {100, "The mirror recovery is in progress. (%s)", nullptr},
    {101, "One of the mirror disk connection is disconnected.", "One of the hybrid disk connection is disconnected."},
};

}  // namespace

extern "C" {

int CheckCmdType(const char *cmdline) {
    if (cmdline == nullptr) return MD_CMDTYPE_OTHER;
    const char *slash = strrchr(cmdline, '/');
    const char *name = slash != nullptr ? slash + 1 : cmdline;
    for (const char *n : kMirror)
        if (strcmp(name, n) == 0) return MD_CMDTYPE_MIRROR;
    for (const char *n : kHybrid)
        if (strcmp(name, n) == 0) return MD_CMDTYPE_HYBRID;
    return MD_CMDTYPE_OTHER;
}

int isRoot(void) { return getuid() == 0 ? TRUE : FALSE; }

int checkRegular(const char *pattern, const char *desString, int matchFlag) {
    if (pattern == nullptr || desString == nullptr) return FALSE;
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return FALSE;
    int m = regexec(&re, desString, 0, nullptr, 0);
    regfree(&re);
    bool matched = m == 0;
    return (matchFlag == 0 ? matched : !matched) ? TRUE : FALSE;
}

int CheckResourceName(const char *nmpaliase) {
    if (nmpaliase == nullptr || strlen(nmpaliase) >= 32) return FALSE;
    return checkRegular("^[a-zA-Z0-9_]$|^[a-zA-Z0-9_]([a-zA-Z0-9_ -]*)[a-zA-Z0-9_]$", nmpaliase, 0);
}

void setcore(void) {
    char *path = nullptr;
    int flag = 0, err = 0;
    if (MorlenGetVTQCoreConf(&path, &flag, &err) == TRUE && path != nullptr) {
        std::string bin = std::string(path) + "/bin";
        if (chdir(bin.c_str()) != 0) {
            // the working directory is only a convenience for core files
        }
        if (flag == 1) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
            setrlimit(RLIMIT_CORE, &rl);
        }
    }
    free(path);
}

int ChkDrv(int *lpErrCode) {
    int size = 0;
    int ok = MorlenGetDriverConf(nullptr, &size, lpErrCode);
    if ((ok == FALSE && *lpErrCode != MD_ERR_DRVCONF_SIZE) || size <= 0) {
        *lpErrCode = -9;
        return FALSE;
    }
    // the record is read into a buffer of at least its own size
    size_t bytes = static_cast<size_t>(size) + 1;
    if (bytes < sizeof(PG_DRIVER_CONF)) bytes = sizeof(PG_DRIVER_CONF);
    void *buf = calloc(1, bytes);
    if (buf == nullptr) {
        *lpErrCode = 0x27000C;
        return FALSE;
    }
    if (MorlenGetDriverConf(buf, &size, lpErrCode) == FALSE) {
        free(buf);
        *lpErrCode = -9;
        return FALSE;
    }
    auto *rec = static_cast<PG_DRIVER_CONF *>(buf);
    char name[4096] = "";
    if (rec->drvpath != nullptr) {
        const char *slash = strrchr(rec->drvpath, '/');
        snprintf(name, sizeof(name), "%s", slash != nullptr ? slash + 1 : rec->drvpath);
    }
    size_t n = strlen(name);
    if (n >= 2 && strcmp(name + n - 2, ".o") == 0) name[n - 2] = '\0';
    int ret = MorlenIsDriverExist(name);
    if (ret == FALSE) *lpErrCode = -10;
    int abnormal = 0;
    memcpy(&abnormal, static_cast<char *>(buf) + 32, sizeof(abnormal));
    g_abnormal_action = abnormal;
    free(buf);
    return ret;
}

int GetDescript(int iTimeout, const char *retstr, int errorno, int cmdRet, char *buffer, int rsctype) {
    const char *detail = retstr != nullptr ? retstr : "";
    for (const Text &t : kTexts) {
        if (t.code != cmdRet) continue;
        const char *fmt = rsctype == MD_CMDTYPE_HYBRID && t.hybrid != nullptr ? t.hybrid : t.mirror;
        int n;
        if (cmdRet == 83)
            n = snprintf(buffer, MD_DESCRIPT_SIZE, "System command timeout (%s, timeout=%d)", detail, iTimeout);
        else if (strstr(fmt, "%s") != nullptr)
            n = snprintf(buffer, MD_DESCRIPT_SIZE, fmt, detail);
        else
            n = snprintf(buffer, MD_DESCRIPT_SIZE, "%s", fmt);
        return n;
    }
    return snprintf(buffer, MD_DESCRIPT_SIZE, "%s(status=%d)", "Internal error.", errorno);
}

int WriteShrMem(int iTimeout, const char *retstr, int errorno, int cmdRet, const char *grpname, const char *rsctype,
                const char *rscname, int cmdtype) {
    char text[MD_DESCRIPT_SIZE];
    memset(text, 0, sizeof(text));
    GetDescript(iTimeout, retstr, errorno, cmdRet, text, cmdtype);
    if (shmrm_attach() != 0) return FALSE;
    int ret = shmrm_setdescript(grpname, rsctype, rscname, text, MD_DESCRIPT_SIZE);
    int det = shmrm_detach();
    return ret == 0 && det == 0 ? TRUE : FALSE;
}

int GetCmdSetToRm(const char *rscType, const char *rscname, int CMDRet) {
    int ret = shmrm_attach();
    if (ret != 0) return ret;
    ret = shmrm_setmonret(rscType, rscname, CMDRet);
    int det = shmrm_detach();
    return ret != 0 ? ret : det;
}

int GetCmdRetFromRm(const char *rscType, const char *rscname, int *CMDRet) {
    int ret = shmrm_attach();
    if (ret != 0) return ret;
    ret = shmrm_getmonret(rscType, rscname, CMDRet);
    int det = shmrm_detach();
    return ret != 0 ? ret : det;
}

int CheckResourceCurrentStatus(const char *rscType, const char *rscAlias, const char *monitorName, int *lpErrCode) {
    (void)rscAlias;
    if (*lpErrCode == -14) {
        int stored = 0;
        if (GetCmdRetFromRm(rscType, monitorName, &stored) != 0) return 7;
        return stored;
    }
    *lpErrCode = MD_ERR_SUCCESS;
    return -1;
}

}  // extern "C"
