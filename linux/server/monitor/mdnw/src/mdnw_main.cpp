// vtqmdnw (and, under the name vtqhdnw, the hybrid-disk variant): the mirror
// connection monitor. Asks the mirror-disk libraries for the state of the
// disk the monitor names and reports through its exit code; a result other
// than 0 also writes its status text, and the hybrid variant stores every
// result in the resource table.
#include <cstdio>
#include <cstring>
#include <string>

#include "md_common.h"
#include "vtqmd.h"

namespace {

// Result of the connection state (network monitor).
int GetCmdRet(int errNum, int connStat) {
    // The error is tested first because the state means something only after a successful read.
    // When that read fails, main passes 0 as the state, so the result then rests on errNum.
    if (errNum != MD_ERR_SUCCESS) return 30;
    if (connStat == 0 || connStat == 1) return 0;
    if (connStat == 3) return 101;
    return 31;
}

}  // namespace

// Each check that fails sets CMDRet and leaves the single-pass loop, so clean-up and reporting
// below are shared by all outcomes.
int main(int argc, char **argv) {
    int CMDRet = 0;
    char monitor[256] = "";
    const char *typeword = nullptr;
    char alias[1024] = "";
    int started = FALSE;
    // Stays non-zero unless ic_api_init succeeds, which keeps ic_api_term from running without it.
    int ic_ret = -1;

    PyxSetLang();
    g_rscType = CheckCmdType(argv[0]);
    if (g_rscType == MD_CMDTYPE_OTHER) return 0;
    const bool hybrid = g_rscType == MD_CMDTYPE_HYBRID;

    // Copied before the checks, because the reporting below needs the name. With another argument
    // count it stays empty and nothing is stored.
    if (argc == 4) snprintf(monitor, sizeof(monitor), "%s", argv[3]);
    if (isRoot() != TRUE) {
        CMDRet = 6;
    } else if (argc != 4 || strcmp(argv[1], "--monitor") != 0 || strcmp(argv[2], "-n") != 0 ||
               CheckResourceName(argv[3]) != TRUE) {
        CMDRet = 2;
    } else {
        // A failed start does not end the run; it only suppresses the log line and DmStop at the
        // end.
        started = DmStart(hybrid ? MD_MODULE_HDNW : MD_MODULE_MDNW, &g_Errno);
        typeword = hybrid ? "hdnw" : "mdnw";
        setcore();
        pid_t pid = 0;
        int moduleType = 0;
        do {
            if (DmIsProcessRun(&pid, &moduleType) != TRUE || moduleType != 1) {
                CMDRet = 1;
                break;
            }
            ic_ret = ic_api_init(1);
            if (ic_ret != 0) {
                CMDRet = 30;
                break;
            }
            int ok = hybrid ? MorlenGetNMPAliasFromHDNW(monitor, alias, &g_Errno)
                            : MorlenGetNMPAliasFromMDNW(monitor, alias, &g_Errno);
            if (ok != TRUE) {
                CMDRet = 5;
                break;
            }
            int defined = 0;
            if (PyxNmpLocalDefined(alias, &defined, &g_Errno) != TRUE) {
                CMDRet = 30;
                break;
            }
            // A disk not defined on this server leaves nothing to monitor, so this counts as
            // normal.
            if (defined == 0) {
                CMDRet = 0;
                break;
            }
            int status = 0;
            if (MorlenGetShmTraceNmpOkStatusByAlias(alias, &status, &g_Errno) != TRUE) {
                CMDRet = 30;
                g_Errno = 0x200001;
                break;
            }
            if (status != 1) {
                CMDRet = 16;
                g_Errno = 0x280015;
                break;
            }
            if (hybrid) {
                PG_SERVERS_NAMES names;
                int errCode = 0;
                // Not being the current server is a normal result for the hybrid variant. A change
                // in progress is marked with -14, which is picked up after the loop.
                if (DmNormalConfirmCurrent(1, alias, &names, &errCode) != TRUE) {
                    CMDRet = 30;
                    if (errCode == MD_ERR_NOT_CURRENT)
                        CMDRet = 0;
                    else if (errCode == MD_ERR_CURRENT_CHANGING)
                        g_Errno = -14;
                    else
                        g_Errno = errCode;
                    break;
                }
            }
            if (ChkDrv(&g_Errno) == TRUE) {
                if (DmConnectInfo(alias, &g_lpConnectInfo, &g_Errno) == TRUE)
                    CMDRet = GetCmdRet(g_Errno, g_lpConnectInfo);
                else
                    CMDRet = GetCmdRet(g_Errno, 0);
            } else {
                // Other driver errors, such as the failed allocation in ChkDrv, end as 30.
                CMDRet = g_Errno == -9 ? 4 : g_Errno == -10 ? 9 : 30;
            }
        } while (false);
        if (ic_ret == 0) ic_api_term();
        // Has to precede the reporting, so that the text and the stored value describe the result
        // being kept.
        if (hybrid && g_Errno == -14) {
            int keep = CheckResourceCurrentStatus(typeword, alias, monitor, &g_Errno);
            if (keep != -1) CMDRet = keep;
        }
    }

    if (CMDRet != 0 && monitor[0] != '\0') {
        // the detail of a text that carries one is the monitor name
        if (WriteShrMem(-1, monitor, g_Errno, CMDRet, nullptr, typeword, monitor, g_rscType) != TRUE) CMDRet = 7;
    }
    // Comes after the text is written, so a 7 from that step is stored too. The next run reads
    // this value back if it meets -14.
    if (hybrid && monitor[0] != '\0') {
        if (GetCmdSetToRm(typeword, monitor, CMDRet) != 0) CMDRet = 7;
    }
    // CMDRet is final here, so the log line and the exit code agree.
    if (started == TRUE) {
        char line[512];
        snprintf(line, sizeof(line), "Monitor <%s> CMDRet<%d>", monitor, CMDRet);
        PyxMonitorLogWirte(line);
        DmStop(&g_Errno);
    }
    return CMDRet;
}
