// Common module of the mirror-disk command family, as the network monitor
// (vtqmdnw / vtqhdnw) and the statistics collector (vtqmdperf) use it:
// program families, the root check, name checks, core-file set-up, the
// driver check, the status texts of result codes and their storage in the
// resource table.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define MD_CMDTYPE_MIRROR 0
#define MD_CMDTYPE_HYBRID 1
#define MD_CMDTYPE_OTHER (-1)

#define MD_DESCRIPT_SIZE 128

extern int g_rscType;         // family of this program (-1 until known)
extern int g_Errno;           // error code of the last library call
extern int g_lpConnectInfo;   // connection state read by DmConnectInfo
extern int g_abnormal_action; // abnormal action of the driver configuration

// 0 mirror, 1 hybrid, -1 other; from the part of cmdline after its last '/'.
int CheckCmdType(const char *cmdline);
// TRUE when the real user id is 0.
int isRoot(void);
// matchFlag 0: TRUE when desString matches the extended expression pattern;
// 1: TRUE when it does not. A pattern that does not compile gives FALSE.
int checkRegular(const char *pattern, const char *desString, int matchFlag);
// Monitor name rule: shorter than 32 characters; letters, digits and '_',
// and inside also blanks and '-'.
int CheckResourceName(const char *nmpaliase);
// Working directory <core path>/bin, unlimited core files when asked for.
void setcore(void);
// Driver configuration readable and the driver loaded; errors -9 and -10.
int ChkDrv(int *lpErrCode);
// Status text of cmdRet into buffer (128 bytes with the NUL); answers the
// length formatted. rsctype 1: hybrid wording. retstr: the detail of the
// texts that carry one ("" when NULL).
int GetDescript(int iTimeout, const char *retstr, int errorno, int cmdRet, char *buffer, int rsctype);
// Writes the text of cmdRet for the monitor; TRUE when attach, write and
// detach all succeeded.
int WriteShrMem(int iTimeout, const char *retstr, int errorno, int cmdRet, const char *grpname, const char *rsctype,
                const char *rscname, int cmdtype);
// Stores / reads the monitor's result; 0 or the failing library code.
int GetCmdSetToRm(const char *rscType, const char *rscname, int CMDRet);
int GetCmdRetFromRm(const char *rscType, const char *rscname, int *CMDRet);
// With *lpErrCode -14: the monitor's stored result (7 when unreadable);
// otherwise *lpErrCode becomes 0x200000 and -1 (keep nothing) is answered.
int CheckResourceCurrentStatus(const char *rscType, const char *rscAlias, const char *monitorName, int *lpErrCode);

#ifdef __cplusplus
}
#endif
