// Cloud-resource common code: start-up and end of the cloud and network
// agents, the configuration row reader, counted table attaches, the status
// text, the process check and the connect probe (rsccmn.h).
#include "rsccmn.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "tracersc.h"
#include "vtqipc.h"
#include "vtqxml.h"

// Shorthand that stamps a trace line with the source position of the caller. It must stay a macro:
// in a function, __LINE__ and __func__ would name the helper. While no log is open the line is
// dropped, so steps of rsccmn_init before rsccmn_log_init show up only if the process had opened
// its log already.
#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Used when the options give no path for the value or the policy read fails, so a missing log
// setting does not stop the start-up.
constexpr int kDefaultLogLevel = 4;
constexpr int kDefaultLogSize = 1000000;

// The module's whole state, one per process and unguarded. Each flag counts successful steps still
// to be undone: it rises after a library call succeeds and falls after the matching undo succeeds,
// so a failed undo can be tried again.
struct State {
    RSCCMN_OPT options{};
    // Status text waiting for the resource table: rsccmn_shmrm_sprintf fills it and
    // rsccmn_shmrm_setdescript sends it. An empty text is sent as "Success.".
    char shmbuf[RSCCMN_SHMBUF_SIZE] = "";
    char installpath[RSCCMN_INSTALLPATH_SIZE] = "";
    // Set as the last step of rsccmn_init; most of the public calls refuse to work while it is 0.
    int rsccmninitflag = 0;
    int xmliniflag = 0;
    int xmlconflag = 0;
    int loginiflag = 0;
    // Above 0 means the resource table is attached. The status text calls test it too and do
    // nothing at 0.
    int shmrmflag = 0;
    int semflag = 0;
    int shmcmflag = 0;
};

State g;

// Goes through rsccmn_shmrm_sprintf, so the text is kept only while the resource table is
// attached; otherwise the call has no effect.
void internal_error_text(int status) { rsccmn_shmrm_sprintf("Internal error. (status=%d)", status); }

// Undoes rsccmn_xml_init in reverse order: the configuration is unloaded before the library is
// ended. The two steps are independent, so xmllib_term is tried even if the unload failed or was
// not due.
void rsccmn_xml_term() {
    TR(8, "rsccmn_xml_term()  ENTRY...");
    if (g.xmlconflag > 0) {
        int ret = xmllib_unload_config();
        if (ret != 0) {
            TR(2, "xmllib_unload_config() failed. (ret=%d)", ret);
        } else {
            --g.xmlconflag;
            TR(8, "xmllib_unload_config() succeeded.");
        }
    } else {
        TR(2, "Not executed xmllib_load_config()");
    }
    if (g.xmliniflag > 0) {
        int ret = xmllib_term();
        if (ret != 0) {
            TR(2, "xmllib_term() failed. (ret=%d)", ret);
        } else {
            --g.xmliniflag;
            TR(8, "xmllib_term() succeeded.");
        }
    } else {
        TR(2, "Not executed xmllib_init()");
    }
}

// Both counters must be above 0 for the rest of the module to read the configuration. If loading
// fails, the library is ended again here, so a caller has nothing to undo.
int rsccmn_xml_init() {
    int ret = xmllib_init(g.options.type);
    if (ret != 0) return RSCCMN_ERR;
    ++g.xmliniflag;
    ret = xmllib_load_config();
    if (ret != 0) {
        // xmlconflag has not been raised by this call yet, so on a first start the term function
        // skips the unload and only ends the library.
        rsccmn_xml_term();
        return RSCCMN_ERR;
    }
    ++g.xmlconflag;
    return RSCCMN_OK;
}

// Expects the policy to be loaded by the caller. Failure is not reported: the caller gets dflt and
// cannot tell it from a configured value.
int read_log_int(const char *path, int dflt) {
    if (path == nullptr) return dflt;
    int v = 0;
    int size = sizeof v;
    if (xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &size) != 0) return dflt;
    return v;
}

// Reads level and size from the policy, then opens the module log. The configuration must be
// loaded first, hence the check of xmlconflag. If the process already has its log open, traceopen
// only counts and the values read here have no effect on it.
int rsccmn_log_init() {
    if (g.xmlconflag <= 0) return RSCCMN_ERR;
    if (xmllib_load_policy(g.options.type) != 0) return RSCCMN_ERR;
    int level = read_log_int(g.options.xmlpath_loglevel, kDefaultLogLevel);
    int size = read_log_int(g.options.xmlpath_logsize, kDefaultLogSize);
    // Both numbers are already copied into locals, so the policy can go before the log is opened.
    xmllib_unload_policy(g.options.type);
    char type[32];
    std::snprintf(type, sizeof type, "%s", g.options.type);
    traceopen(type, level, size, nullptr);
    ++g.loginiflag;
    return RSCCMN_OK;
}

// Sets the counter to 0 rather than lowering it, because one traceclose closes the log however
// often it was opened.
void rsccmn_log_term() {
    if (g.loginiflag > 0) {
        traceclose();
        g.loginiflag = 0;
    }
}

// The row's path: xmlpath with name put in for its first "%s" as text.
std::string row_path(const char *xmlpath, const char *name) {
    std::string p = xmlpath;
    if (name != nullptr) {
        // Plain text search instead of printf, so a '%' in the name or elsewhere in the path has
        // no special meaning. "/a/%s/b" with name "r1" gives "/a/r1/b"; with a NULL name the path
        // keeps its "%s".
        size_t at = p.find("%s");
        if (at != std::string::npos) p.replace(at, 2, name);
    }
    // Cuts an overlong path to RSCCMN_XMLPATH_SIZE - 1 characters, the text that fits a buffer of
    // that size with its NUL.
    if (p.size() >= RSCCMN_XMLPATH_SIZE) p.resize(RSCCMN_XMLPATH_SIZE - 1);
    return p;
}

}  // namespace

extern "C" {

// Starts the module in a fixed order: options, root check, configuration, log, install path. Each
// step needs the one before it, as the log settings come from the configuration. A second call
// after success returns at once and ignores its opt. After a failure past the configuration step,
// what was opened stays open until rsccmn_term.
int rsccmn_init(const RSCCMN_OPT *opt) {
    if (g.rsccmninitflag != 0) return RSCCMN_OK;
    std::memset(g.shmbuf, 0, sizeof g.shmbuf);
    if (opt == nullptr || opt->type == nullptr) return RSCCMN_ERR;
    // Copies the structure, not the strings it points to. They must outlive this call, since
    // options.type is used again by rsccmn_shmrm_setdescript.
    g.options = *opt;
    uid_t uid = geteuid();
    if (uid != 0) {
        TR(1, "Not root. (uid=%d)", static_cast<int>(uid));
        return RSCCMN_NOTROOT;
    }
    if (rsccmn_xml_init() != RSCCMN_OK) return RSCCMN_ERR;
    if (rsccmn_log_init() != RSCCMN_OK) return RSCCMN_ERR;
    TR(8, "user: root");
    int ret = xmllib_get_installpath(g.installpath, sizeof g.installpath);
    if (ret != 0) {
        TR(1, "Get install path error(ret=%d)", ret);
        return RSCCMN_ERR;
    }
    g.rsccmninitflag = 1;
    return RSCCMN_OK;
}

// Configuration first, log last, so that the messages of rsccmn_xml_term still reach the log.
// Attached tables are not detached here.
void rsccmn_term(void) {
    rsccmn_xml_term();
    rsccmn_log_term();
}

// Fills count rows under one loaded policy. The first row that fails without a usable default ends
// the loop; rows before it keep their values and rows after it are untouched. With count 0 the
// policy is just loaded and unloaded and the result is RSCCMN_OK.
int rsccmn_xml_get_config(const char *type, RSCCMN_GETCONFIG_PARAM *params, int count) {
    TR(8, "rsccmn_xml_get_config()  ENTRY...");
    if (g.rsccmninitflag == 0) {
        TR(1, "Not rsccmn initialized.");
        internal_error_text(RSCCMN_ERR);
        return RSCCMN_ERR;
    }
    if (type == nullptr) {
        TR(1, "type == null.");
        internal_error_text(RSCCMN_ERR);
        return RSCCMN_ERR;
    }
    if (params == nullptr) {
        TR(1, "params == null.");
        internal_error_text(RSCCMN_ERR);
        return RSCCMN_ERR;
    }
    int ret = xmllib_load_policy(type);
    if (ret != 0) {
        TR(1, "xmllib_load_policy(%s) failed. (ret=%d)", type, ret);
        internal_error_text(RSCCMN_ERR);
        return RSCCMN_ERR;
    }
    // From here on errors are kept in result and leave the loop by break, not return, so the
    // policy loaded above is unloaded on each path.
    int result = RSCCMN_OK;
    for (int i = 0; i < count; ++i) {
        RSCCMN_GETCONFIG_PARAM &row = params[i];
        if (row.xmlpath == nullptr || row.dest == nullptr || row.destlen <= 0) {
            TR(1, "Invalid vtqtype.");
            internal_error_text(RSCCMN_ERR);
            result = RSCCMN_ERR;
            break;
        }
        std::string path = row_path(row.xmlpath, row.rscname);
        int size = row.destlen;
        // A row with a server name is looked up through the per-server call, the others through
        // the plain one. size starts as the room in dest.
        int r = row.srvname != nullptr
                    ? xmllib_get_srvsep_value(row.srvname, path.c_str(), row.vtqtype, row.dest, &size)
                    : xmllib_get_value(path.c_str(), row.vtqtype, row.dest, &size);
        if (r != 0) {
            // Without a default the value is mandatory. With one, a failed read is silent and dflt
            // takes its place.
            if (row.dflt == nullptr) {
                if (row.srvname != nullptr)
                    TR(1, "xmllib_get_srvsep_value(%s, %d) failed. (ret=%d)", path.c_str(), row.vtqtype, r);
                else
                    TR(1, "xmllib_get_value(%s, %d) failed. (ret=%d)", path.c_str(), row.vtqtype, r);
                internal_error_text(RSCCMN_ERR);
                result = RSCCMN_ERR;
                break;
            }
            // dflt is read according to vtqtype: as a NUL-ended text, cut to destlen - 1
            // characters, or as an int, for which dest must have room. Another type cannot take a
            // default and fails the row.
            if (row.vtqtype == RSCCMN_VTQTYPE_STRING) {
                std::snprintf(static_cast<char *>(row.dest), static_cast<size_t>(row.destlen), "%s",
                              static_cast<const char *>(row.dflt));
            } else if (row.vtqtype == RSCCMN_VTQTYPE_INT && row.destlen >= static_cast<int>(sizeof(int))) {
                std::memcpy(row.dest, row.dflt, sizeof(int));
            } else {
                TR(1, "Invalid vtqtype.");
                internal_error_text(RSCCMN_ERR);
                result = RSCCMN_ERR;
                break;
            }
        }
        if (row.vtqtype == RSCCMN_VTQTYPE_STRING) {
            TR(8, "  %s", path.c_str());
        } else if (row.vtqtype == RSCCMN_VTQTYPE_INT) {
            int v = 0;
            // memcpy because dest is an untyped pointer that need not be aligned for an int.
            std::memcpy(&v, row.dest, sizeof v);
            TR(8, "  %s : %d", path.c_str(), v);
        } else {
            TR(2, "Unknown vtqtype. (%d)", row.vtqtype);
        }
    }
    ret = xmllib_unload_policy(type);
    // A failed unload is logged but leaves the result alone, as the values have been delivered.
    if (ret != 0) TR(2, "xmllib_unload_policy(%s) failed. (ret=%d)", type, ret);
    return result;
}

// Reads one string with the same load, read, unload sequence as rsccmn_xml_get_config, but without
// a default. buffer and size go to the library as they are, so *size must hold the room in buffer.
int rsccmn_xml_get_path(const char *type, const char *path, char *buffer, int *size) {
    TR(8, "rsccmn_xml_get_path()  ENTRY...");
    if (g.rsccmninitflag == 0) {
        TR(1, "Not rsccmn initialized.");
        internal_error_text(RSCCMN_ERR);
        return RSCCMN_ERR;
    }
    int ret = xmllib_load_policy(type);
    if (ret != 0) {
        TR(1, "xmllib_load_policy(%s) failed. (ret=%d)", type != nullptr ? type : "(null)", ret);
        internal_error_text(RSCCMN_ERR);
        return RSCCMN_ERR;
    }
    int result = RSCCMN_OK;
    ret = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buffer, size);
    if (ret != 0) {
        TR(2, "xmllib_get_value(%s) failed. (ret=%d)", path != nullptr ? path : "(null)", ret);
        internal_error_text(RSCCMN_ERR);
        result = RSCCMN_ERR;
    }
    ret = xmllib_unload_policy(type);
    if (ret != 0) TR(2, "xmllib_unload_policy(%s) failed. (ret=%d)", type, ret);
    return result;
}

// Counts attaches so that nested users share one. A failed shmrm_attach still returns RSCCMN_OK:
// the count stays 0 and the status text calls become no-ops, so the agent runs on without the
// table.
int rsccmn_shmrm_attach(void) {
    TR(8, "rsccmn_shmrm_attach()  ENTRY...");
    if (g.rsccmninitflag == 0) {
        TR(1, "Not rsccmn initialized.");
        return RSCCMN_ERR;
    }
    if (g.shmrmflag > 0) {  // the library does not count: attach once
        ++g.shmrmflag;
        return RSCCMN_OK;
    }
    int ret = shmrm_attach();
    if (ret != 0) {
        TR(2, "shmrm_attach() failed. (ret=%d)", ret);
    } else {
        ++g.shmrmflag;
        TR(8, "shmrm_attach() succeeded.");
    }
    return RSCCMN_OK;
}

// Attach, attach, detach, detach moves the count 1, 2, 1, 0, and the library is called on the
// first and the last step. A detach at count 0 does nothing and returns RSCCMN_OK.
int rsccmn_shmrm_detach(void) {
    TR(8, "rsccmn_shmrm_detach()  ENTRY...");
    if (g.rsccmninitflag == 0) {
        TR(1, "Not rsccmn initialized.");
        return RSCCMN_ERR;
    }
    if (g.shmrmflag > 1) {  // detach on the last undo only
        --g.shmrmflag;
    } else if (g.shmrmflag == 1) {
        int ret = shmrm_detach();
        if (ret != 0) {
            TR(2, "shmrm_detach() failed. (ret=%d)", ret);
        } else {
            --g.shmrmflag;
            TR(8, "shmrm_detach() succeeded.");
        }
    }
    return RSCCMN_OK;
}

// Same counting as rsccmn_shmrm_attach. As RSCCMN_OK is returned even if sem_attach failed, a
// caller that depends on the semaphores has to look at rsccmn_get_semflag.
int rsccmn_sem_attach(void) {
    TR(8, "rsccmn_sem_attach()  ENTRY...");
    if (g.rsccmninitflag == 0) {
        TR(1, "Not rsccmn initialized.");
        return RSCCMN_ERR;
    }
    if (g.semflag > 0) {  // the library does not count: attach once
        ++g.semflag;
        return RSCCMN_OK;
    }
    int ret = sem_attach();
    if (ret != 0) {
        TR(2, "sem_attach() failed. (ret=%d)", ret);
    } else {
        ++g.semflag;
        TR(8, "sem_attach() succeeded.");
    }
    return RSCCMN_OK;
}

int rsccmn_sem_detach(void) {
    TR(8, "rsccmn_sem_detach()  ENTRY...");
    if (g.rsccmninitflag == 0) {
        TR(1, "Not rsccmn initialized.");
        return RSCCMN_ERR;
    }
    if (g.semflag > 1) {  // detach on the last undo only
        --g.semflag;
    } else if (g.semflag == 1) {
        // The count drops only after success; if sem_detach fails it stays 1 and the next detach
        // tries again.
        int ret = sem_detach();
        if (ret != 0) {
            TR(2, "sem_detach() failed. (ret=%d)", ret);
        } else {
            --g.semflag;
            TR(8, "sem_detach() succeeded.");
        }
    }
    return RSCCMN_OK;
}

int rsccmn_get_semflag(void) { return g.semflag; }

// Counted like the other two attaches, but without the initialisation check, so it can be used
// before rsccmn_init.
int rsccmn_shmcm_attach(void) {
    TR(8, "rsccmn_shmcm_attach()  ENTRY...");
    if (g.shmcmflag > 0) {  // the library does not count: attach once
        ++g.shmcmflag;
        return RSCCMN_OK;
    }
    int ret = shmcm_attach();
    if (ret != 0) {
        TR(2, "shmcm_attach() failed. (ret=%d)", ret);
    } else {
        ++g.shmcmflag;
        TR(8, "shmcm_attach() succeeded.");
    }
    return RSCCMN_OK;
}

int rsccmn_shmcm_detach(void) {
    TR(8, "rsccmn_shmcm_detach()  ENTRY...");
    if (g.shmcmflag > 1) {  // detach on the last undo only
        --g.shmcmflag;
    } else if (g.shmcmflag == 1) {
        int ret = shmcm_detach();
        if (ret != 0) {
            TR(2, "shmcm_detach() failed. (ret=%d)", ret);
        } else {
            --g.shmcmflag;
            TR(8, "shmcm_detach() succeeded.");
        }
    }
    return RSCCMN_OK;
}

// ratio and period are in and out: when the table is not attached or the read fails, the caller's
// values are normally what remains. Both must therefore be set before the call.
int rsccmn_shmcm_getratio(int *ratio, int *period) {
    TR(8, "rsccmn_shmcm_getratio()  ENTRY...");
    if (ratio == nullptr || period == nullptr) return RSCCMN_OK;
    if (g.shmcmflag > 0) {
        int ret = shmcm_getratio(ratio, period);
        if (ret != 0) TR(2, "shmcm_getratio() failed. (ret=%d)", ret);
    }
    // Guarantees a ratio of at least 1 on return: 0 or -3 becomes 1, while 5 stays 5.
    if (*ratio <= 0) *ratio = 1;
    TR(4, "ratio:%d", *ratio);
    TR(8, "period:%d", *period);
    return RSCCMN_OK;
}

// Returns the module's own buffer, which the caller must not free; NULL before a successful
// rsccmn_init.
char *rsccmn_get_installpath(void) {
    if (g.rsccmninitflag == 0) {
        TR(1, "Not rsccmn initialized.");
        return nullptr;
    }
    return g.installpath;
}

// Replaces the waiting status text. The result is vsnprintf's: the full length of the text, which
// can exceed the buffer when the text was cut. It is 0 while the table is not attached.
int rsccmn_shmrm_sprintf(const char *fmt, ...) {
    if (g.shmrmflag <= 0 || fmt == nullptr) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(g.shmbuf, sizeof g.shmbuf, fmt, ap);
    va_end(ap);
    return n;
}

int rsccmn_shmrm_setdescript(const char *rscname, const char *grpname) {
    TR(8, "rsccmn_shmrm_setdescript()  ENTRY...");
    // Nothing to describe or no table to write to counts as done, not as an error.
    if (rscname == nullptr || rscname[0] == '\0' || g.shmrmflag <= 0) return RSCCMN_OK;
    // The buffer is not emptied after sending, so a later call sends the same text again unless
    // rsccmn_shmrm_sprintf has replaced it.
    if (g.shmbuf[0] == '\0') std::snprintf(g.shmbuf, sizeof g.shmbuf, "%s", "Success.");
    int ret = shmrm_setdescript(grpname, g.options.type, rscname, g.shmbuf, sizeof g.shmbuf);
    if (ret != 0)
        TR(2, "shmrm_setdescript() failed. (ret=%d)", ret);
    else
        TR(8, "shmrm_setdescript() succeeded.");
    return RSCCMN_OK;
}

// Compares the process's command line with cmdpath over len characters. *status becomes 0 for no
// such process, 1 for a match and 2 when the pid belongs to something else. RSCCMN_ERR leaves
// *status unset.
int rsccmn_exists_process(pid_t pid, const char *cmdpath, size_t len, int *status) {
    TR(8, "rsccmn_exists_process()  ENTRY...");
    if (cmdpath == nullptr || status == nullptr) return RSCCMN_ERR;
    char procfile[64];
    std::snprintf(procfile, sizeof procfile, "/proc/%d/cmdline", static_cast<int>(pid));
    // A pid of 0 or less is not opened at all and is reported as not existing, as is a file that
    // cannot be opened.
    FILE *fp = pid > 0 ? std::fopen(procfile, "r") : nullptr;
    if (fp == nullptr) {
        TR(8, "proc file %s does not exists.", procfile);
        *status = 0;
        return RSCCMN_OK;
    }
    char buf[RSCCMN_CMDLINE_SIZE];
    std::memset(buf, 0, sizeof buf);
    // One byte less than the zeroed buffer is read, so the text stays NUL-ended even if the
    // command line is longer.
    size_t n = std::fread(buf, 1, sizeof buf - 1, fp);
    // An empty file at its end is no read error: it goes on as an empty command line. errno is
    // saved first because fclose may change it.
    if (n == 0 && !std::feof(fp)) {
        int err = errno;
        std::fclose(fp);
        TR(1, "fread() failed. (%d:%s)", err, std::strerror(err));
        return RSCCMN_ERR;
    }
    std::fclose(fp);
    // /proc separates the arguments with NULs; they become blanks so the whole line can be
    // compared and logged. The last byte is left alone: the 8 bytes "/a/b", NUL, "-x", NUL become
    // "/a/b -x".
    for (size_t i = 0; i + 1 < n; ++i)
        if (buf[i] == '\0') buf[i] = ' ';
    if (std::strncmp(cmdpath, buf, len) == 0) {
        *status = 1;
    } else {
        TR(2, "Another process: %s", buf);
        *status = 2;
    }
    return RSCCMN_OK;
}

// Tries one TCP connect. The return value tells whether the probe could be made, *opened whether
// the port answered: a refused connect is RSCCMN_OK with *opened 0. On RSCCMN_ERR *opened is not
// written.
int rsccmn_probe_port(const char *ipaddr, const char *service, int sec, int *opened) {
    TR(8, "rsccmn_probe_port()  ENTRY...");
    if (ipaddr == nullptr) {
        TR(1, "ipaddr is NULL");
        return RSCCMN_ERR;
    }
    if (service == nullptr) {
        TR(1, "service is NULL");
        return RSCCMN_ERR;
    }
    if (opened == nullptr) {
        TR(1, "opened is NULL");
        return RSCCMN_ERR;
    }
    addrinfo hints{};
    // Numeric IPv4 addresses only, so no name server is asked and the probe cannot hang in a
    // lookup.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *res = nullptr;
    int ret = getaddrinfo(ipaddr, service, &hints, &res);
    if (ret != 0 || res == nullptr) {
        TR(1, "getaddrinfo(%s:%s) failed. (%d:%s)", ipaddr, service, ret, gai_strerror(ret));
        if (res != nullptr) freeaddrinfo(res);
        return RSCCMN_ERR;
    }
    int result = RSCCMN_OK;
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        int err = errno;
        TR(1, "socket() failed. (%d:%s)", err, std::strerror(err));
        result = RSCCMN_ERR;
    } else {
        timeval tv{};
        tv.tv_sec = sec;
        // On Linux the send timeout also limits a blocking connect. When it runs out, connect
        // fails and the port counts as not open. With sec 0 the socket sets no limit of its own.
        if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            int err = errno;
            TR(1, "setsockopt() failed. (%d:%s)", err, std::strerror(err));
            result = RSCCMN_ERR;
        } else if (connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
            TR(8, "The connection is succeeded. (port=%s)", service);
            *opened = 1;
        } else {
            int err = errno;
            TR(8, "The connection is failed.(port=%s,%d:%s)", service, err, std::strerror(err));
            *opened = 0;
        }
        close(fd);
    }
    freeaddrinfo(res);
    return result;
}

}  // extern "C"
