// Common module of the mirror-disk command family, as the network monitor
// (vtqmdnw / vtqhdnw) and the statistics collector (vtqmdperf) use it:
// program families, the root check, name checks, core-file set-up, the
// driver check, the status texts of result codes and their storage in the
// resource table; and what the rest of the family uses (table printers,
// error messages, cluster-partition checks, name and number checks).
#pragma once

#include "vtqmd.h"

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

// ---- used by the other mirror-disk commands (neither program here calls them)

// Fills line with len hyphens and a NUL (line holds len + 1 bytes). Nothing
// for a NULL line or a negative len.
void GetSubLine(char *line, int len);
// One table row to standard output: n strings (const char *, NULL read as
// "") as columns of `width` characters separated by one blank; a longer
// string wraps onto further lines in its column. Trailing blanks are cut.
// isHead non-zero: a line of width hyphens under each column follows.
// Nothing for n or width below 1.
void PrintOneRow(int isHead, int n, int width, ...);
// The same row as 80-column lines, each indented by two blanks, built as a
// list of PRINT_LINE records and freed after printing; columns beyond the
// 80th character are cut. 0, or -1 when a record cannot be allocated
// (nothing printed).
#define PRINT_LINE_WIDTH 80
typedef struct _PRINT_LINE {
    char text[PRINT_LINE_WIDTH + 1];
    struct _PRINT_LINE *lpPrev;
    struct _PRINT_LINE *lpNext;
} PRINT_LINE;
int PrintSingleRow(int n, int width, ...);
// "Error: " and the text of the mirror-library error *err to standard error
// (family MD_CMDTYPE_HYBRID: the hybrid wording). Texts that name servers or
// the disk alias take them as further const char * arguments, in the order
// of the table in md_common.cpp. An unknown code (or a NULL err) prints
// "Internal error (errorcode: 0x%x). \nShut down the cluster and reboot the
// server.\n".
void PrintErrMessage(int family, int *err, ...);
// The hint after a failed automatic mirror recovery (-16) or a disabled one
// (-15), to standard error; nothing for other codes.
void PrintAddMessage(int family, int *err);
// Whether the cluster partition `file` carries the magic word: 1 yes, 0 no
// (*err 0); -1 when it cannot be opened read-write (*err 0x910003) or its
// flag record cannot be read (*err the library's code).
int CheckCPMagicWord(const char *file, int *err);
#define MD_CP_MAGIC "Vantorique_tarn"
// Stores pid and status into the record; nothing for a NULL record or a pid
// of 0 or less.
void SetInitStatus(PG_AGENT_PID_STATUS *st, int pid, int status);
// TRUE for a text shorter than 1024 that begins with /dev/ (any case) and a
// letter or digit. Only the beginning is checked: this is no proof that the
// text is safe in a command line.
int CheckDEVName(const char *dev);
// TRUE for a server name shorter than 256 of letters, digits and inner '-',
// not made of digits only.
int CheckServerName(const char *name);
// TRUE for a text of decimal digits only (at least one).
int CheckReqCount(const char *count);
// Whether the cluster partition cpPath holds a bitmap of bmpSize MiB after
// the bitmap offset (20480 bytes for 4096-byte sectors, else 10240): TRUE
// (*err 0); FALSE with *err 0x91001C (cannot be opened, sector size or
// partition size not read, or a size of 0), 0x91001B (sector size 0) or
// 0x91000A (too small).
int chkBMPSize(const char *cpPath, int bmpSize, int *err);
#define MD_ERR_CP_OPEN 0x910003
#define MD_ERR_CP_TOOSMALL 0x91000A
#define MD_ERR_CP_SECTOR 0x91001B
#define MD_ERR_CP_SIZE 0x91001C

// The family's own number check (kept in an object of its own, so that a
// program with a cknum_int of its own keeps that one): a text of 1 to 4
// characters converted whole with base 0 (decimal, 0 octal, 0x hex) into
// *num; TRUE when the number is above 0, else FALSE (*num holds it when the
// text converted).
int cknum_int(char *text, int *num);

#ifdef __cplusplus
}
#endif
