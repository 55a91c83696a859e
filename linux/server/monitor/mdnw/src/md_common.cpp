/*
 * Turns result codes into status texts, stores texts and results in the resource table, and checks
 * the driver, names and cluster partitions for the commands. Texts come from two tables:
 * GetDescript scans kTexts for monitor results, PrintErrMessage scans kErrTexts for library codes.
 * Access to the resource table follows one order: attach, a single read or write, detach, with the
 * detach made even when the access failed. The name checks go through checkRegular, and both row
 * printers lay out their text with row_lines. Of the four globals only g_abnormal_action is
 * written here, by ChkDrv.
 */
#include "md_common.h"

#include <fcntl.h>
#include <regex.h>
#include <stdarg.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vtqipc.h"
#include "vtqmd.h"

// Starts at -1 because 0 already means the mirror family.
int g_rscType = MD_CMDTYPE_OTHER;
int g_Errno = MD_ERR_SUCCESS;
int g_lpConnectInfo = 0;
// Stays 0 until ChkDrv has read the whole driver configuration.
int g_abnormal_action = 0;

namespace {

// A command missing from both lists is answered with -1, on which the monitor's main ends at once.
// Each name here except vtqmdperf has a hybrid counterpart below.
const char *const kMirror[] = {"vtqmd",   "vtqmdchng", "vtqmdinit", "vtqmdctrl",
                               "vtqmdnw", "vtqmdstat", "vtqmdw",    "vtqmdperf"};
const char *const kHybrid[] = {"vtqhd", "vtqhdchng", "vtqhdinit", "vtqhdctrl", "vtqhdnw", "vtqhdstat", "vtqhdw"};

struct Text {
    int code;
    const char *mirror;
    const char *hybrid;  // nullptr: the same wording
};

// A wording with %s is used directly as a snprintf format with one argument, so a row may hold one
// %s and no other conversion. Code 83 is the exception and has its own branch in GetDescript.
// Codes must be unique, as the first match is taken.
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

// Error messages of the mirror library's codes. Texts with %s take that
// many further const char * arguments (server names, the alias).
struct ErrText {
    int code;
    const char *mirror;
    const char *hybrid;  // nullptr: the same wording
};

// The number of %s in a row fixes how many arguments PrintErrMessage reads: MD_ERR_NOT_CURRENT
// takes two, the server and then the alias. A wording and its hybrid form must therefore take the
// same arguments in the same order.
const ErrText kErrTexts[] = {
    {-9, "Failed to get the mirror driver configuration.", "Failed to get the hybrid driver configuration."},
    {-10, "The mirror driver is not loaded.", "The hybrid driver is not loaded."},
    {-14, "The current server of %s is changing.", nullptr},
    {-15, "Automatic mirror recovery is disabled.", nullptr},
    {-16, "Failed to resume the automatic mirror recovery.", nullptr},
    {MD_ERR_NOTFOUND, "The mirror disk %s is not found.", "The hybrid disk %s is not found."},
    {MD_ERR_NOT_CURRENT, "Server %s is not the current server of %s.", nullptr},
    {MD_ERR_CURRENT_CHANGING, "The current server of %s is changing.", nullptr},
    {0x27000C, "Failed to allocate memory.", nullptr},
    {MD_ERR_CP_OPEN, "Failed to open the cluster partition %s.", nullptr},
    {MD_ERR_CP_TOOSMALL, "The cluster partition is too small for the bitmap.", nullptr},
    {MD_ERR_CP_SECTOR, "The sector size of the cluster partition is invalid.", nullptr},
    {MD_ERR_CP_SIZE, "Failed to get the size of the cluster partition.", nullptr},
};

// The lines of one row: column i of line k is string i from k * width on.
std::vector<std::string> row_lines(int n, int width, va_list ap) {
    // The strings are copied out of ap first, because the number of lines is known only after the
    // longest one has been seen. Starting and ending ap is left to the caller.
    std::vector<std::string> cols;
    size_t lines = 1;
    for (int i = 0; i < n; ++i) {
        const char *c = va_arg(ap, const char *);
        cols.emplace_back(c != nullptr ? c : "");
        // Division rounded up: 23 characters at width 10 give (23 + 9) / 10 = 3 lines. An empty
        // string gives 0, but lines starts at 1, so a row of empty strings still prints one blank
        // line.
        size_t need = (cols.back().size() + static_cast<size_t>(width) - 1) / static_cast<size_t>(width);
        if (need > lines) lines = need;
    }
    std::vector<std::string> out;
    for (size_t k = 0; k < lines; ++k) {
        std::string l;
        for (int i = 0; i < n; ++i) {
            if (i > 0) l += ' ';
            // A column whose text has run out is left blank on this line. The test is needed
            // because substr throws when its start lies beyond the end of the string.
            std::string part = k * static_cast<size_t>(width) < cols[i].size()
                                   ? cols[i].substr(k * static_cast<size_t>(width), static_cast<size_t>(width))
                                   : std::string();
            // Padding to the full width makes column i start at i * (width + 1) on every line.
            part.resize(static_cast<size_t>(width), ' ');
            l += part;
        }
        while (!l.empty() && l.back() == ' ') l.pop_back();
        out.push_back(l);
    }
    return out;
}

}  // namespace

extern "C" {

// The name must match a list entry whole and in the same case. A path ending in '/' leaves an
// empty name and so gives -1.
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

// Tests the real id, not the effective one, so a set-user-id start by an ordinary user still gives
// FALSE.
int isRoot(void) { return getuid() == 0 ? TRUE : FALSE; }

int checkRegular(const char *pattern, const char *desString, int matchFlag) {
    if (pattern == nullptr || desString == nullptr) return FALSE;
    regex_t re;
    // After a failed regcomp there is nothing to release, so this path skips regfree.
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return FALSE;
    int m = regexec(&re, desString, 0, nullptr, 0);
    regfree(&re);
    bool matched = m == 0;
    // Any non-zero answer of regexec counts as no match, so with matchFlag 1 a failure while
    // matching also gives TRUE.
    return (matchFlag == 0 ? matched : !matched) ? TRUE : FALSE;
}

// The length is tested apart because the pattern sets no limit. Its first half takes a single
// character, the second longer names whose ends are stricter than their middle: "a b-1" passes,
// "-ab", "ab " and an empty name do not.
int CheckResourceName(const char *nmpaliase) {
    if (nmpaliase == nullptr || strlen(nmpaliase) >= 32) return FALSE;
    return checkRegular("^[a-zA-Z0-9_]$|^[a-zA-Z0-9_]([a-zA-Z0-9_ -]*)[a-zA-Z0-9_]$", nmpaliase, 0);
}

// Changes the state of the whole process: relative paths used afterwards resolve under the bin
// directory. No failure is reported, and the caller carries on with the old directory or limit.
void setcore(void) {
    char *path = nullptr;
    int flag = 0, err = 0;
    if (MorlenGetVTQCoreConf(&path, &flag, &err) == TRUE && path != nullptr) {
        std::string bin = std::string(path) + "/bin";
        if (chdir(bin.c_str()) != 0) {
            // the working directory is only a convenience for core files
        }
        if (flag == 1) {
            // Raising the hard limit needs privilege, which the monitor has because it calls this
            // only after its root check.
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
            setrlimit(RLIMIT_CORE, &rl);
        }
    }
    // The path belongs to this function after the call and is released on both outcomes; free
    // accepts the null it started with.
    free(path);
}

// Reads the configuration in two calls, the first without a buffer to learn the size, the second
// for the record itself. The driver's name is then taken from the record and looked up.
int ChkDrv(int *lpErrCode) {
    int size = 0;
    int ok = MorlenGetDriverConf(nullptr, &size, lpErrCode);
    // MD_ERR_DRVCONF_SIZE is an expected answer to the size query and does not count as a failure,
    // provided a positive size came back.
    if ((ok == FALSE && *lpErrCode != MD_ERR_DRVCONF_SIZE) || size <= 0) {
        *lpErrCode = -9;
        return FALSE;
    }
    // the record is read into a buffer of at least its own size
    size_t bytes = static_cast<size_t>(size) + 1;
    // The record is accessed as a PG_DRIVER_CONF below, so the buffer must hold at least that
    // structure. calloc leaves whatever a shorter record does not fill as zero.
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
    // Reduces the path to a module name: "/lib/drv/abc.o" becomes "abc.o" and then "abc". A null
    // path leaves the name empty.
    if (rec->drvpath != nullptr) {
        const char *slash = strrchr(rec->drvpath, '/');
        snprintf(name, sizeof(name), "%s", slash != nullptr ? slash + 1 : rec->drvpath);
    }
    size_t n = strlen(name);
    if (n >= 2 && strcmp(name + n - 2, ".o") == 0) name[n - 2] = '\0';
    int ret = MorlenIsDriverExist(name);
    if (ret == FALSE) *lpErrCode = -10;
    int abnormal = 0;
    // Taken from byte 32 of the raw record, so this offset depends on the record's layout. The
    // value is stored even when the driver turned out not to be loaded.
    memcpy(&abnormal, static_cast<char *>(buf) + 32, sizeof(abnormal));
    g_abnormal_action = abnormal;
    free(buf);
    return ret;
}

// The answer is snprintf's length and can exceed what was stored. The mirror text of code 68 has
// 108 characters without its detail, so a 31-character name gives 139 while the buffer keeps 127
// and the NUL.
int GetDescript(int iTimeout, const char *retstr, int errorno, int cmdRet, char *buffer, int rsctype) {
    const char *detail = retstr != nullptr ? retstr : "";
    for (const Text &t : kTexts) {
        if (t.code != cmdRet) continue;
        const char *fmt = rsctype == MD_CMDTYPE_HYBRID && t.hybrid != nullptr ? t.hybrid : t.mirror;
        int n;
        // This text has a second conversion, %d, so it must be caught before the general branch,
        // which passes only the detail.
        if (cmdRet == 83)
            n = snprintf(buffer, MD_DESCRIPT_SIZE, "System command timeout (%s, timeout=%d)", detail, iTimeout);
        else if (strstr(fmt, "%s") != nullptr)
            n = snprintf(buffer, MD_DESCRIPT_SIZE, fmt, detail);
        else
            n = snprintf(buffer, MD_DESCRIPT_SIZE, "%s", fmt);
        return n;
    }
    // Codes without a row, such as 7 and 30, show errorno instead of cmdRet: 30 with 0x200001
    // reads "Internal error.(status=2097153)".
    return snprintf(buffer, MD_DESCRIPT_SIZE, "%s(status=%d)", "Internal error.", errorno);
}

// rsctype is the type word that addresses the entry in the table, while cmdtype is the family
// number that selects the wording.
int WriteShrMem(int iTimeout, const char *retstr, int errorno, int cmdRet, const char *grpname, const char *rsctype,
                const char *rscname, int cmdtype) {
    char text[MD_DESCRIPT_SIZE];
    // All 128 bytes are handed to the table, so the part behind the text is zeroed first.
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
    // An error of the write takes precedence over one of the detach.
    return ret != 0 ? ret : det;
}

int GetCmdRetFromRm(const char *rscType, const char *rscname, int *CMDRet) {
    int ret = shmrm_attach();
    if (ret != 0) return ret;
    ret = shmrm_getmonret(rscType, rscname, CMDRet);
    int det = shmrm_detach();
    // A failing detach gives a non-zero answer even if the value was read, so callers must go by
    // the answer and not by *CMDRet.
    return ret != 0 ? ret : det;
}

// While the current server is changing (-14) the disk cannot be judged, so the monitor repeats the
// result it stored last.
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

void GetSubLine(char *line, int len) {
    if (line == nullptr || len < 0) return;
    memset(line, '-', static_cast<size_t>(len));
    line[len] = '\0';
}

// A null string is allowed, but exactly n arguments must follow width, as row_lines reads that
// many.
void PrintOneRow(int isHead, int n, int width, ...) {
    if (n < 1 || width < 1) return;
    va_list ap;
    va_start(ap, width);
    std::vector<std::string> lines = row_lines(n, width, ap);
    va_end(ap);
    for (const auto &l : lines) printf("%s\n", l.c_str());
    if (isHead) {
        std::vector<char> sub(static_cast<size_t>(width) + 1);
        GetSubLine(sub.data(), width);
        // One blank between the groups matches the column gap of row_lines: two columns of width 3
        // give "--- ---".
        for (int i = 0; i < n; ++i) printf(i + 1 < n ? "%s " : "%s\n", sub.data());
    }
    // Standard output is fully buffered when it is a pipe or a file; the flush hands the row on at
    // once.
    fflush(stdout);
}

// Every record is built before the first is printed, so a failed allocation leaves no half-printed
// row.
int PrintSingleRow(int n, int width, ...) {
    if (n < 1 || width < 1) return 0;
    va_list ap;
    va_start(ap, width);
    std::vector<std::string> lines = row_lines(n, width, ap);
    va_end(ap);
    PRINT_LINE *head = nullptr, *tail = nullptr;
    int ret = 0;
    for (const auto &l : lines) {
        auto *p = static_cast<PRINT_LINE *>(calloc(1, sizeof(PRINT_LINE)));
        if (p == nullptr) {
            ret = -1;
            break;
        }
        // snprintf does the cutting: two blanks leave 78 characters of the row. Three columns of
        // width 30 make 92, so the third, starting at 62, shows only its first 16.
        snprintf(p->text, sizeof p->text, "  %s", l.c_str());
        p->lpPrev = tail;
        if (tail != nullptr) tail->lpNext = p;
        else head = p;
        tail = p;
    }
    if (ret == 0)
        for (PRINT_LINE *p = head; p != nullptr; p = p->lpNext) printf("%s\n", p->text);
    fflush(stdout);
    // Runs after success and failure alike; the link is read before its record is freed.
    while (head != nullptr) {
        PRINT_LINE *next = head->lpNext;
        free(head);
        head = next;
    }
    return ret;
}

void PrintErrMessage(int family, int *err, ...) {
    const ErrText *row = nullptr;
    // The scan does not stop at a match, so of two rows with the same code the later one would be
    // used.
    if (err != nullptr)
        for (const ErrText &t : kErrTexts)
            if (t.code == *err) row = &t;
    if (row == nullptr) {
        // The code is printed unsigned, so an unlisted -1 appears as 0xffffffff; a null err
        // appears as 0x0.
        fprintf(stderr, "Error: Internal error (errorcode: 0x%x). \nShut down the cluster and reboot the server.\n",
                err != nullptr ? static_cast<unsigned>(*err) : 0u);
        return;
    }
    const char *fmt = family == MD_CMDTYPE_HYBRID && row->hybrid != nullptr ? row->hybrid : row->mirror;
    // Each %s of the table's own text takes one string argument; nothing
    // else of the text is read as a format.
    std::string text;
    va_list ap;
    va_start(ap, err);
    // With MD_ERR_NOT_CURRENT, "sv1" and "md1" this yields "Server sv1 is not the current server
    // of md1." Too few arguments would be undefined behaviour, because va_arg cannot detect the
    // end.
    for (const char *p = fmt; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            const char *a = va_arg(ap, const char *);
            text += a != nullptr ? a : "";
            ++p;
        } else {
            text += *p;
        }
    }
    va_end(ap);
    fprintf(stderr, "Error: %s\n", text.c_str());
}

// Both codes also have a row in kErrTexts; this longer text adds that mirroring has to be resumed
// by hand.
void PrintAddMessage(int family, int *err) {
    (void)family;
    if (err == nullptr) return;
    if (*err == -16)
        fprintf(stderr, "%s\n",
                "Failed to resume the automatic mirror recovery. \nIts manual resumption is required to resume mirroring.");
    else if (*err == -15)
        fprintf(stderr, "%s\n",
                "Automatic mirror recovery is disabled. \nIts manual resumption is required to resume mirroring.");
}

int CheckCPMagicWord(const char *file, int *err) {
    int fd = file != nullptr ? open(file, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
        *err = MD_ERR_CP_OPEN;
        return -1;
    }
    // The descriptor served only to prove read-write access; the flag record is read by path.
    close(fd);
    PG_CP_FLAG_INFO info;
    memset(&info, 0, sizeof info);
    int code = 0;
    if (MorlenGetFlagFromCP(file, sizeof info, &info, &code) == FALSE) {
        *err = code;
        return -1;
    }
    *err = 0;
    // Only the length of the magic word is compared, so bytes after it do not matter and it need
    // not end in a NUL.
    return strncmp(info.magicWord, MD_CP_MAGIC, strlen(MD_CP_MAGIC)) == 0 ? 1 : 0;
}

void SetInitStatus(PG_AGENT_PID_STATUS *st, int pid, int status) {
    if (st == nullptr || pid <= 0) return;
    st->agent_pid = pid;
    st->agent_status = status;
}

int CheckDEVName(const char *dev) {
    if (dev == nullptr || strlen(dev) >= 1024) return FALSE;
    return checkRegular("^/[Dd][Ee][Vv]/[A-Za-z0-9]+", dev, 0);
}

int CheckServerName(const char *name) {
    if (name == nullptr || strlen(name) >= 256) return FALSE;
    // Must be asked separately, since the pattern below would accept "123".
    if (checkRegular("^([0-9]+)$", name, 0) == TRUE) return FALSE;
    return checkRegular("(^[a-zA-Z0-9]$)|(^[a-zA-Z0-9]([a-zA-Z0-9-]*)[a-zA-Z0-9]$)", name, 0);
}

// A NULL text is refused inside checkRegular. The number of digits is not limited, so an accepted
// text may still be too large for an int.
int CheckReqCount(const char *count) { return checkRegular("^([0-9]+)$", count, 0); }

int chkBMPSize(const char *cpPath, int bmpSize, int *err) {
    int fd = cpPath != nullptr ? open(cpPath, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        *err = MD_ERR_CP_SIZE;
        return FALSE;
    }
    int sector = 0, code = 0;
    int ok = MorlenGetSectorSize(fd, &sector, &code);
    // Closed before the answer is examined, so no later return leaves the descriptor open; the
    // partition size is queried by path.
    close(fd);
    if (ok == FALSE) {
        *err = MD_ERR_CP_SIZE;
        return FALSE;
    }
    if (sector == 0) {
        *err = MD_ERR_CP_SECTOR;
        return FALSE;
    }
    const int64_t offset = sector == 4096 ? 20480 : 10240;
    // Widened to 64 bits before multiplying, as 2048 MiB would already overflow an int. For 1 MiB
    // the need is 1044 KiB with 4096-byte sectors and 1034 KiB otherwise.
    const int64_t need_kib = (static_cast<int64_t>(bmpSize) * 1024 * 1024 + offset) / 1024;
    unsigned long long kib = 0;
    if (PyxGetDevSize(cpPath, &kib, &code) == FALSE || kib == 0) {
        *err = MD_ERR_CP_SIZE;
        return FALSE;
    }
    // Both sides are in KiB, and a partition of exactly the needed size passes.
    if (static_cast<int64_t>(kib) < need_kib) {
        *err = MD_ERR_CP_TOOSMALL;
        return FALSE;
    }
    *err = 0;
    return TRUE;
}

}  // extern "C"
