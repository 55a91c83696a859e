// Start-up steps of the daemon and their undo: options, host name,
// configuration and policies, table limits, log reopen, table attach, API
// client, single-instance check, signals.
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ibsv.h"
#include "rc_talk.h"
#include "rc_common.h"
#include "rc_trace.h"
#include "vtqapicl.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Brings the daemon up step by step and takes it down again. ibsv_init() loads the configuration
// and policies, reads the table limits, switches to the configured log, attaches the shared tables
// and starts the API client. Each step that succeeds sets its slot in init[], and ibsv_term()
// reads those slots, so it can also clean up after a start that stopped halfway. Failures come
// back as numeric codes, with 0 for success. Host name, options, signals and the search for a
// running instance are separate calls that ibsv_init() does not make.
constexpr int kExitFailed = 99;

int get_string(const char *path, char *buf, int size) {
    // The library takes the size by address, so a local copy is passed.
    int sz = size;
    return xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &sz);
}

int get_int(const char *path, int *value) {
    int v = 0;
    int sz = sizeof v;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &sz);
    // The target is written only on success, so a caller can preset a default and keep it when the
    // read fails.
    if (ret == VTQ_XMLERR_SUCCESS) *value = v;
    return ret;
}

// The configuration library's reason of the last failed file load, logged
// after the failure line.
void log_load_reason() {
    char why[1024];
    // Reads the library's last error, so it has to be called right after the failed load, before
    // another library call can replace the reason.
    if (xmllib_last_error(why, sizeof why) == VTQ_XMLERR_SUCCESS && why[0] != '\0')
        IBSV_TRACE(1, "reason: %s", why);
}

// One policy of the fixed list: name, its flag, and the failure text.
struct Policy {
    const char *name;
    _init_type flag;
    bool dotted_message;  // "failed. (%#x)" instead of "failed(%#x)."
};

// Load order; ibsv_term() walks the table backwards. The flag of each entry is its index in
// init[].
const Policy kPolicies[] = {
    {"all", LOAD_POLICY_ALL, false},           {"cluster", LOAD_POLICY_CLUSTER, false},
    {"ibsv", LOAD_POLICY_IBSV, false},         {"apisv", LOAD_POLICY_APISV, false},
    {"webmgr", LOAD_POLICY_WEBMGR, false},     {"webalert", LOAD_POLICY_WEBALERT, false},
    {"reg", LOAD_POLICY_REG, false},           {"haltp", LOAD_POLICY_HALTP, false},
    {"rc", LOAD_POLICY_RC, false},             {"rm", LOAD_POLICY_RM, false},
    {"jra", LOAD_POLICY_JRA, false},           {"mdagent", LOAD_POLICY_MDAGENT, true},
    {"mddriver", LOAD_POLICY_MDDRIVER, true},
};

struct Category {
    const char *name;
    _init_type flag;
};

// Load order; the stop unloads in reverse.
const Category kCategories[] = {
    {"forcestop", LOAD_POLICY_FST}, {"heartbeat", LOAD_POLICY_HB}, {"networkpartition", LOAD_POLICY_NP},
    {"monitor", LOAD_POLICY_MON},   {"resource", LOAD_POLICY_RSC},
};

// Table limits read from policy "all" with their defaults.
struct Limit {
    const char *path;
    int *value;
    int def;
};

// Reopens the log with the configured level and size (both required). The
// first log stays open until the new one is, so that a failure here is
// still written down.
int reopen_log() {
    const char *levelpath = "/root/ibsv/log/level";
    const char *sizepath = "/root/ibsv/log/size";
    int level = 0, size = 0;
    int ret = get_int(levelpath, &level);
    if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", levelpath, ret);
        return 8;
    }
    ret = get_int(sizepath, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", sizepath, ret);
        return 8;
    }
    void *handle = nullptr;
    ret = log_init("ibsv", &handle, level, size, nullptr);
    if (ret != 0) {
        IBSV_TRACE(1, "log_init(%s) failed(%#x). (level=%d, size=%d)", "ibsv", ret, level, size);
        return 8;
    }
    // The trace flag is down while the handle is swapped, so the old handle is not marked usable
    // while it is being closed.
    rc_traceflag = 0;
    log_term(rc_tracehandle);
    // Moves the duty of closing from one slot to the other: ibsv_term() now ends the log through
    // rc_trace_close_forib() and skips its own log_term(), which would otherwise close the log a
    // second time.
    init[LOG_INIT] = 0;
    rc_tracehandle = handle;
    rc_traceflag = 1;
    init[TRACE_OPEN] = 1;
    return 0;
}

// The API client's own lines (a peer connection that goes out from an
// unprivileged port) belong in this log.
void apicl_line(int level, const char *text) { IBSV_TRACE(level, "%s", text); }

}  // namespace

// ---------------------------------------------------------------- options

int ibsv_get_option(int argc, char **argv) {
    // Starts at 1 to skip the program name. Case is ignored, unknown arguments are passed over
    // without an error, and the result is 0 in every case.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && strcasecmp(argv[i], "--debug") == 0) {
            gdebug = 1;
            IBSV_TRACE(4, "running mode is debug. (arg=%s)", argv[i]);
        }
    }
    return 0;
}

int ibsv_rc_init(void) {
    char host[IBSV_SRVNAME_LEN + 1];
    std::memset(host, 0, sizeof host);
    if (gethostname(host, IBSV_SRVNAME_LEN) != 0) {
        IBSV_TRACE(1, "gethostname() failed. (errno=%d)", errno);
        return kExitFailed;
    }
    // gethostname() may leave a cut name without a terminator. The end is forced at this position
    // because only IBSV_SRVNAME_LEN bytes are copied to rc_localsrvname.
    host[IBSV_SRVNAME_LEN - 1] = '\0';
    char *dot = std::strchr(host, '.');
    // Keeps the short name only: "node1.lan" becomes "node1".
    if (dot != nullptr) *dot = '\0';
    std::memcpy(rc_localsrvname, host, sizeof rc_localsrvname);
    init[GET_HOSTNAME] = 1;
    return 0;
}

// ---------------------------------------------------------------- configuration

int ibsv_dummycheck(void) {
    const char *path = "/root/dummyconf";
    int dummy = 0;
    int ret = get_int(path, &dummy);
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) {
        dummy = 0;
    } else if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", path, ret);
        return 7;
    }
    if (dummy != 0) {
        IBSV_TRACE(4, "cluster is not created, ibsv do not start.");
        return 12;
    }
    return 0;
}

int ibsv_load_policies(void) {
    // Stops at the first failure with 7. Policies loaded up to then keep their flags, and
    // ibsv_term() unloads them.
    for (const auto &p : kPolicies) {
        int ret = xmllib_load_policy(p.name);
        if (ret != VTQ_XMLERR_SUCCESS) {
            if (p.dotted_message)
                IBSV_TRACE(1, "xmllib_load_policy(%s) failed. (%#x)", p.name, ret);
            else
                IBSV_TRACE(1, "xmllib_load_policy(%s) failed(%#x).", p.name, ret);
            log_load_reason();
            return 7;
        }
        init[p.flag] = 1;
    }
    for (const auto &c : kCategories) {
        int ret = rc_load_policies(c.name);
        if (ret != 0) {
            IBSV_TRACE(1, "rc_load_policies() failed. (ret=%d type=%s)", ret, c.name);
            return 7;
        }
        // Set per category, so a failure at "monitor" leaves the three categories before it marked
        // for unloading.
        init[c.flag] = 1;
    }
    return 0;
}

// Only the path is required. It must run before the cache is allocated, since the limits read here
// give the table sizes.
int ibsv_get_allpol(void) {
    const char *path = "/root/all/path";
    char buf[IBSV_PATH_LEN];
    std::memset(buf, 0, sizeof buf);
    int ret = get_string(path, buf, sizeof buf);
    if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", path, ret);
        return 7;
    }
    // Copies the full buffer, zero padding included, so instpath must hold at least IBSV_PATH_LEN
    // bytes.
    std::memcpy(gibsvpolinfo.instpath, buf, sizeof buf);
    const Limit limits[] = {
        {"/root/all/num/server", &maxsrvnum, 32},   {"/root/all/num/hbr", &maxhbnum, 128},
        {"/root/all/num/bmchbr", &maxbmchbnum, 1},  {"/root/all/num/npr", &maxnpnum, 64},
        {"/root/all/num/fstr", &maxfstnum, 1},      {"/root/all/num/resource", &maxrscnum, 512},
        {"/root/all/num/group", &maxgrpnum, 128},   {"/root/all/num/monitor", &maxmonnum, 512},
    };
    for (const auto &l : limits) {
        int v = 0;
        ret = get_int(l.path, &v);
        if (ret != VTQ_XMLERR_SUCCESS) {
            IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", l.path, ret);
            // An unreadable limit is logged but does not stop the start: a missing
            // /root/all/num/server gives 32 servers.
            v = l.def;
        }
        *l.value = v;
    }
    return 0;
}

int ibsv_get_mypol(void) {
    const char *path = "/root/ibsv/path";
    char buf[IBSV_PATH_LEN];
    std::memset(buf, 0, sizeof buf);
    int ret = get_string(path, buf, sizeof buf);
    if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_get_value(%s) failed(%#x).", path, ret);
        return 7;
    }
    std::memcpy(gibsvpolinfo.modpath, buf, sizeof buf);
    return 0;
}

void ibsv_get_tckconf(void) {
    long t = sysconf(_SC_CLK_TCK);
    // sysconf() returns -1 when it cannot tell the tick rate; 100 per second is then assumed.
    gtckconf = t == -1 ? 100 : static_cast<int>(t);
    IBSV_TRACE(4, "clock tick: %d", gtckconf);
}

// ---------------------------------------------------------------- init / term

int ibsv_init(void) {
    int ret = xmllib_init("VTQ_TYPE_IBSV");
    if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_init() failed(%#x).", ret);
        return 7;
    }
    init[XMLLIB] = 1;

    ret = xmllib_load_config();
    if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_load_config() failed(%#x).", ret);
        log_load_reason();
        return 7;
    }
    init[LOAD_CONFIG] = 1;

    ret = ibsv_dummycheck();
    // A read failure of the placeholder key is reported as 99 and not as the 7 used for other
    // configuration errors; 12 passes through unchanged.
    if (ret == 7) return kExitFailed;
    if (ret != 0) return ret;

    if ((ret = ibsv_load_policies()) != 0) return ret;
    if ((ret = ibsv_get_allpol()) != 0) return ret;
    if ((ret = ibsv_get_mypol()) != 0) return ret;

    // Comes after the policies because the log settings are read from them. Lines up to here go to
    // the first log.
    if ((ret = reopen_log()) != 0) return ret;

    // The four attaches are optional: a failure is logged and the start goes on with that attached
    // flag at 0. Code that uses one of these tables has to test its flag first.
    if ((ret = sem_attach()) != 0) {
        IBSV_TRACE(1, "sem_attach() failed(%#x).", ret);
    } else {
        gsem_isattached = 1;
        init[SEM_ATTACH] = 1;
    }
    if ((ret = shmcm_attach()) != 0) {
        IBSV_TRACE(1, "shmcm_attach() failed(%#x).", ret);
    } else {
        gshmcm_isattached = 1;
        init[SHMCM_ATTACH] = 1;
    }
    if ((ret = shmnm_attach()) != 0) {
        IBSV_TRACE(1, "shmnm_attach() failed(%#x).", ret);
    } else {
        gshmnm_isattached = 1;
        init[SHMNM_ATTACH] = 1;
    }
    if ((ret = shmrm_attach()) != 0) {
        IBSV_TRACE(1, "shmrm_attach() failed(%#x).", ret);
    } else {
        gshmrm_isattached = 1;
        init[SHMRM_ATTACH] = 1;
    }

    // Registered before apicl_init(), so that lines the client writes during its own start reach
    // the log too.
    apicl_set_logfn(apicl_line);
    ret = apicl_init("ibsv");
    if (ret != 0) {
        IBSV_TRACE(1, "apicl_init() failed(%#x).", ret);
        return 4;
    }
    init[APICL] = 1;
    pthread_mutex_lock(&rc_grpint_api_cl_mutex);
    // Raised only after apicl_init() has succeeded, and under the mutex that belongs to the flag.
    rc_grpint_apiclflg = 1;
    pthread_mutex_unlock(&rc_grpint_api_cl_mutex);

    const char *ctopath = "/root/ibsv/apiconnto";
    int connto = 3;
    ret = get_int(ctopath, &connto);
    if (ret != VTQ_XMLERR_SUCCESS) {
        IBSV_TRACE(1, "xmllib_get_value(%s) failed(%d).", ctopath, ret);
        // Neither an unreadable value nor a refused setting stops the start; the fallback is 3.
        connto = 3;
    }
    ret = rc_apiclw_set_connto(connto);
    if (ret != 0)
        IBSV_TRACE(1, "apicl_set_ibconnto(%d) failed(%#x).", connto, ret);
    else
        IBSV_TRACE(4, "set ibconnto(%d).", connto);
    // The configured talk time-out holds from the start, not from the first
    // rebuild or refresh.
    ibsv_peer_settings();

    ibsv_get_tckconf();
    return 0;
}

int ibsv_term(void) {
    // The client's gate is closed and talks in flight drained first; the
    // peer connections and the client library stay until the API server has
    // stopped, so that no request still running uses a closed connection.
    if (init[APICL]) ibsv_apicl_drain();
    // Stopped between the drain and the end of the client, because its requests may still be using
    // the client's connections.
    if (init[APISV]) ibsv_apisv_term();
    if (init[APICL]) ibsv_apicl_end();
    if (init[REG]) ibsv_reg_term();

    // The categories were loaded after the fixed policies, so they are unloaded before them, last
    // one first.
    for (int i = static_cast<int>(sizeof kCategories / sizeof kCategories[0]) - 1; i >= 0; --i)
        if (init[kCategories[i].flag]) rc_unload_policies(kCategories[i].name);
    for (int i = static_cast<int>(sizeof kPolicies / sizeof kPolicies[0]) - 1; i >= 0; --i) {
        const Policy &p = kPolicies[i];
        // "ibsv" is left out here and unloaded on its own after the configuration.
        if (p.flag == LOAD_POLICY_IBSV || !init[p.flag]) continue;
        int ret = xmllib_unload_policy(p.name);
        if (ret != VTQ_XMLERR_SUCCESS) IBSV_TRACE(1, "xmllib_unload_policy(%s) failed(%#x).", p.name, ret);
    }
    if (init[LOAD_CONFIG]) xmllib_unload_config();
    if (init[LOAD_POLICY_IBSV]) xmllib_unload_policy("ibsv");

    if (init[SEM_ATTACH]) {
        // The flag falls before the detach, so a thread that tests it afterwards no longer takes
        // the table as attached. The three detaches below keep the same order.
        gsem_isattached = 0;
        sem_detach();
    }
    if (init[SHMRM_ATTACH]) {
        gshmrm_isattached = 0;
        shmrm_detach();
    }
    if (init[SHMNM_ATTACH]) {
        gshmnm_isattached = 0;
        shmnm_detach();
    }
    if (init[SHMCM_ATTACH]) {
        gshmcm_isattached = 0;
        shmcm_detach();
    }
    // The log is closed late so that the unload errors above can still be written. After a
    // successful reopen_log() LOG_INIT is 0, so only one of the two closings runs.
    if (init[TRACE_OPEN]) rc_trace_close_forib();
    if (init[LOG_INIT]) {
        rc_traceflag = 0;
        log_term(rc_tracehandle);
        rc_tracehandle = nullptr;
    }
    if (init[XMLLIB]) xmllib_term();
    return 0;
}


// ---------------------------------------------------------------- single instance

int ibsv_chk_previnst(const char *progpath) {
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
        IBSV_TRACE(1, "opendir() failed. (path=%s, errno=%d)", "/proc", errno);
        return 98;
    }
    const pid_t self = getpid();
    int found = 0;
    while (struct dirent *e = readdir(dir)) {
        // Some file systems do not report the entry type, so DT_UNKNOWN is let through and the
        // name decides.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        const char *name = e->d_name;
        if (*name < '0' || *name > '9') continue;
        char *end = nullptr;
        errno = 0;
        long pid = std::strtol(name, &end, 10);
        // Keeps only names that are wholly a number in pid range: "1234" passes and "12ab" stops
        // at 'a'. The own pid is skipped, since the process would otherwise find itself.
        if (errno != 0 || *end != '\0' || pid <= 0 || pid > INT_MAX || pid == self) continue;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%ld/exe", pid);
        char target[PATH_MAX + 1];
        ssize_t n = readlink(link, target, PATH_MAX);
        // The link cannot be read for kernel threads, for processes that have just ended or
        // without permission; such entries are skipped and not taken as errors.
        if (n <= 0) continue;
        // readlink() adds no terminator. The buffer has one byte more than the read size, so there
        // is room even for a full read.
        target[n] = '\0';
        if (std::strcmp(target, progpath) == 0) {
            IBSV_TRACE(1, "instance find!!! (linkpath=%s)", link);
            found = 10;
            break;
        }
    }
    closedir(dir);
    return found;
}

// ---------------------------------------------------------------- signals

void ibsv_sighandler(int sig) {
    if (sig == SIGUSR1)
        gibsvtermflag = 1;
    else if (sig == SIGUSR2)
        gibsvinvalidreq = 1;
}

void ibsv_signal_setup(void) {
    struct sigaction ign;
    std::memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int s = 1; s <= 30; ++s) {
        // SIGKILL cannot be changed, and the two user signals get their handler below. SIGTERM and
        // SIGCHLD keep the action they have; ignoring SIGCHLD would make the kernel reap children
        // by itself, and their exit status would be lost.
        if (s == SIGKILL || s == SIGUSR1 || s == SIGUSR2 || s == SIGTERM || s == SIGCHLD) continue;
        sigaction(s, &ign, nullptr);
    }
    struct sigaction sa;
    // The zeroed flags leave SA_RESTART off, so many blocking calls return with EINTR when a
    // signal arrives and their loops can look at the flags.
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = ibsv_sighandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    sigaction(SIGUSR2, &sa, nullptr);
    // A blocked mask is inherited across exec: a parent that blocked these
    // two would leave the daemon unstoppable by SIGUSR1.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    // Threads inherit the mask of the thread that creates them, so this belongs before other
    // threads are started.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

