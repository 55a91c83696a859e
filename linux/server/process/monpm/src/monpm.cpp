// vtqmonpm, the process watchdog (see monpm.h).
#include "monpm.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <regex.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vtq_proc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Watches its own parent process and reacts when it ends. monpm_main sets the signals, opens the
// log, reads options and configuration, checks that the parent runs the configured daemon, and
// then probes its pid about once a second. When the pid is gone, a detached thread runs the
// collection command, and the main loop either restarts the daemon or calls a function from the
// recovery table. The steps share the variables below, so the configuration must be read before
// paths or commands are built. monpm_main leaves through finish, which gives requested collectors
// time to start before exiting.
void *g_hlog = nullptr;
// Keeps "pm" unless the command line gives a "--" word. It names the policy to load and the keys
// to read, such as /root/pm/path.
char g_type[MONPM_TYPE_SIZE] = "pm";          // daemon type word (command line)
std::string g_instdir;                         // /root/all/path with '/' appended
MONPM_MYPOLICY_INFO g_mypolicy;
MONPM_CPROCPOLICY_INFO g_monpolicy;            // the watched daemon
std::string g_daemonpath;                      // install directory + daemon path
// 0 means that nothing is watched. monpm_checkexec fills it only while it is 0, so it must be
// cleared before a new search.
pid_t g_watchpid = 0;
// Set by the SIGUSR1 handler and polled by the main loop, which is why it has to be a lock-free
// atomic.
std::atomic<int> g_stop{0};
int g_restartcnt = 0;
// False only until the first detected exit, because the parent is already running on the first
// pass. Once true it stays so, and later passes of the main loop begin with a restart.
bool g_reacted = false;
// Wait status of the last restart's child, -1 when that run gave none, and 0 before any restart.
// It goes into the events and log lines.
int g_laststat = 0;
// The exit code for a stop request or a completed recovery. A failed restart sets it to a failure,
// and a later good one sets it back.
int g_pending = MONPM_RET_SUCCESS;
std::vector<std::string> g_policies;           // loaded policies, in load order
pthread_attr_t g_thattr;
// Held by the one collector at work; others give up when they find it set.
std::atomic<bool> g_collecting{false};
std::atomic<int> g_collect_pending{0};          // requested, collector not yet started
std::atomic<int> g_collect_running{0};          // collector threads that have not returned
std::vector<std::string> g_restart_words;      // the restart's argument vector
// Points into the strings of g_restart_words, so neither vector may change once this one is built.
// Its address also marks a call of monpm_create_process as a restart.
std::vector<char *> g_restart_argv;
static_assert(std::atomic<int>::is_always_lock_free, "signal flag must be lock-free");

// One trace record of the watchdog's own (literal) format.
__attribute__((format(printf, 5, 6))) void mlog(int level, const char *file, int line, const char *func,
                                                const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(g_hlog, level, 0, file, line, func, fmt, ap);
    va_end(ap);
}
// A macro, so that file, line and function are those of the caller and not of mlog.
#define MLOG(level, ...) mlog((level), __FILE__, __LINE__, __func__, __VA_ARGS__)

void event_ts(int eid, const char *text, int stat) {
    log_write(g_hlog, LOG_LEVEL_EVENT, eid, __FILE__, __LINE__, __func__, "%s%d", text, stat);
}
void event_s(int eid, const char *text) {
    log_write(g_hlog, LOG_LEVEL_EVENT, eid, __FILE__, __LINE__, __func__, "%s", text);
}
void event_d(int eid, int stat) { log_write(g_hlog, LOG_LEVEL_EVENT, eid, __FILE__, __LINE__, __func__, "%d", stat); }

// Does no more than store the flag, since little else is permitted in a signal handler; the main
// loop does the rest.
void monpm_sighandler1(int) { g_stop = 1; }

// "/opt/x/bin/down" gives "down"; a path without a slash comes back whole, and one ending in a
// slash gives an empty name.
std::string base_name(const std::string &path) {
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

// ---------------------------------------------------------------- configuration
int monpm_xml_initialize(const char *type) {
    MLOG(16, "start - (type=%s)", type);
    int ret = xmllib_init(type);
    // Like the wrappers after it, this logs the library's own code in hex and answers 4, so
    // callers deal with a single failure value.
    if (ret != 0) {
        MLOG(1, "xmllib_init() failed. (type=%s ret=%#x)", type, static_cast<unsigned>(ret));
        return 4;
    }
    MLOG(16, "end - (type=%s ret=0)", type);
    return 0;
}

int monpm_xml_terminate() {
    int ret = xmllib_term();
    if (ret != 0) {
        MLOG(2, "xmllib_term() failed. (type=%s ret=%#x)", g_type, static_cast<unsigned>(ret));
        return 4;
    }
    MLOG(16, "end - (type=%s ret=0)", g_type);
    return 0;
}

int monpm_xml_loadconfig() {
    int ret = xmllib_load_config();
    if (ret != 0) {
        MLOG(2, "xmllib_load_config() failed. (type=%s ret=%#x)", g_type, static_cast<unsigned>(ret));
        return 4;
    }
    MLOG(8, "xmllib_load_config() success. (type=%s)", g_type);
    return 0;
}

int monpm_xml_unloadconfig() {
    int ret = xmllib_unload_config();
    if (ret != 0) {
        MLOG(2, "xmllib_unload_config() failed. (type=%s ret=%#x)", g_type, static_cast<unsigned>(ret));
        return 4;
    }
    return 0;
}

int monpm_xml_loadpolicy(const char *name) {
    int ret = xmllib_load_policy(name);
    if (ret != 0) {
        MLOG(1, "xmllib_load_policy() failed. (type=%s ret=%#x policy=%s)", g_type, static_cast<unsigned>(ret),
             name);
        return 4;
    }
    // Recorded only after a successful load, so unloading everything later leaves out policies
    // that never got in.
    g_policies.emplace_back(name);
    MLOG(8, "xmllib_load_policy() success. (type=%s policy=%s)", g_type, name);
    return 0;
}

// One name, or every recorded one in load order when name is NULL.
int monpm_xml_unloadpolicy(const char *name) {
    int result = 0;
    // A separate list is walked because the loop erases from g_policies, which would invalidate
    // iterators into it.
    std::vector<std::string> names;
    if (name != nullptr)
        names.emplace_back(name);
    else
        names = g_policies;
    for (auto &n : names) {
        int ret = xmllib_unload_policy(n.c_str());
        if (ret != 0) {
            MLOG(2, "xmllib_unload_policy() failed. (type=%s ret=%#x policy=%s)", g_type, static_cast<unsigned>(ret),
                 n.c_str());
            result = 4;
        }
        // Dropped from the list even when the unload failed, and only the first match: a name
        // loaded twice is recorded twice and goes one entry at a time.
        for (auto it = g_policies.begin(); it != g_policies.end(); ++it)
            if (*it == n) {
                g_policies.erase(it);
                break;
            }
    }
    return result;
}

// Reads a key; a missing key with a default (def != NULL) logs and takes it.
int get_str(const std::string &key, char *buf, int size) {
    int n = size;
    int ret = xmllib_get_value(key.c_str(), VTQ_XMLTYPE_STRING, buf, &n);
    if (ret != 0) {
        MLOG(1, "xmllib_get_value() failed. (type=%s ret=%#x key=%s)", g_type, static_cast<unsigned>(ret), key.c_str());
        return 4;
    }
    return 0;
}

int get_int(const std::string &key, int *v, const int *def) {
    int n = sizeof(int);
    // Read into a local first, so *v changes only on success or through the default. Without a
    // default a failure leaves it as it was.
    int tmp = 0;
    int ret = xmllib_get_value(key.c_str(), VTQ_XMLTYPE_INT, &tmp, &n);
    if (ret != 0) {
        MLOG(def != nullptr ? 2 : 1, "xmllib_get_value() failed. (type=%s ret=%#x key=%s)", g_type,
             static_cast<unsigned>(ret), key.c_str());
        if (def == nullptr) return 4;
        *v = *def;
        return 0;
    }
    *v = tmp;
    return 0;
}

int monpm_xml_getallpolicy() {
    char path[MONPM_PATH_SIZE] = "";
    if (get_str("/root/all/path", path, sizeof path) != 0) return 4;
    // Later paths are made by plain joining: "/opt/x" becomes "/opt/x/", and adding "bin" gives
    // "/opt/x/bin".
    g_instdir = std::string(path) + "/";
    return 0;
}

int monpm_xml_getmypolicy() {
    MONPM_MYPOLICY_INFO &p = g_mypolicy;
    static const int def_rotate = MONPM_DEF_ELOG_ROTATE, def_pattern = MONPM_DEF_ELOG_PATTERN,
                     def_recover = MONPM_DEF_RECOVER, def_retry = MONPM_DEF_RETRY;
    if (get_str("/root/monpm/type", p.type, sizeof p.type) != 0) return 4;
    if (get_str("/root/monpm/path", p.path, sizeof p.path) != 0) return 4;
    if (get_int("/root/monpm/log/level", &p.loglevel, nullptr) != 0) return 4;
    if (get_int("/root/monpm/log/size", &p.logsize, nullptr) != 0) return 4;
    if (get_str("/root/monpm/elog/path", p.elog.scr, sizeof p.elog.scr) != 0) return 4;
    if (get_str("/root/monpm/elog/arcpath", p.elog.arc, sizeof p.elog.arc) != 0) return 4;
    // These four have defaults, so get_int answers 0 even when the key cannot be read and the
    // result needs no check. The six keys above are required, and the first one missing ends the
    // function.
    get_int("/root/monpm/elog/rotate", &p.elog.rotate, &def_rotate);
    get_int("/root/monpm/elog/pattern", &p.elog.pattern, &def_pattern);
    get_int("/root/monpm/recover", &p.recover, &def_recover);
    get_int("/root/monpm/retry", &p.retry, &def_retry);
    return 0;
}

int monpm_xml_getmonpolicy() {
    // With type "pm" the keys are /root/pm/type and /root/pm/path. The path is relative to the
    // install directory and is joined to it in monpm_main.
    std::string base = std::string("/root/") + g_type;
    if (get_str(base + "/type", g_monpolicy.type, sizeof g_monpolicy.type) != 0) return 4;
    if (get_str(base + "/path", g_monpolicy.path, sizeof g_monpolicy.path) != 0) return 4;
    return 0;
}

// ---------------------------------------------------------------- recovery table
MONPM_RECOVER_ITEMS gmonpmrecover[] = {
    {MONPM_ACT_NONE, nullptr},
    {MONPM_ACT_RESTART, nullptr},  // carried out by the watch loop (monpm_create_process)
    {MONPM_ACT_STOP_CLSDAEMON, monpm_stop_cluster},
    {MONPM_ACT_OS_HALT, monpm_os_halt},
    {MONPM_ACT_OS_REBOOT, monpm_os_reboot},
    {0, nullptr},
};

// The row with action 0 ends the table. An action of 0 is therefore never found, and a new row
// needs a nonzero action and a place before the last one.
const MONPM_RECOVER_ITEMS *find_recover(int action) {
    for (const MONPM_RECOVER_ITEMS *r = gmonpmrecover; r->action != 0; ++r)
        if (r->action == action) return r;
    return nullptr;
}

bool all_digits(const char *s) {
    // Without this test an empty string would pass the loop below and count as a number.
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// The descriptors a child of the watchdog inherits: every open one from 3 up
// without close-on-exec, each at its own number.
std::vector<vtq::proc::HandOver> inheritable_fds() {
    std::vector<vtq::proc::HandOver> out;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return out;
    // The listing shows its own descriptor too. It is closed before the child starts, so it must
    // not be in the list.
    int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        int fd = atoi(e->d_name);
        if (fd < 3 || fd == own) continue;
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.push_back({fd, fd});
    }
    closedir(d);
    return out;
}

// Runs path with argv in a child and waits for it: 0, or 4. *stat gets -1,
// then the wait status; *pid (when given) the child's pid. No search. The
// child keeps the watchdog's environment, descriptors and ignored signals.
int run_wait(const char *path, char *const argv[], pid_t *pid, int *stat, std::atomic<int> *started = nullptr) {
    // `started` (when given) is counted down once the child is forked, or
    // when the run fails before
    struct Started {
        std::atomic<int> *c;
        void done() {
            // The pointer is cleared after counting, so the destructor does nothing after an
            // explicit done(). A counter of 1 goes to 0 and not on to -1, while early returns are
            // still counted by the destructor.
            if (c != nullptr) --*c;
            c = nullptr;
        }
        ~Started() { done(); }
    } st{started};
    *stat = -1;
    if (pid != nullptr) *pid = 0;
    // Tested before the fork, so a missing or non-executable program is answered with 4 and no
    // child, and *stat stays -1.
    if (access(path, X_OK) != 0) {
        MLOG(1, "access() failed. (type=%s errno=%d)", g_type, errno);
        return 4;
    }
    vtq::proc::Spec spec;
    for (char *const *a = argv; *a != nullptr; ++a) spec.argv.emplace_back(*a);
    spec.program = path;
    spec.reset_signals = false;
    spec.hand_over = inheritable_fds();
    spec.exec_fail_code = 4;
    vtq::proc::Child child;
    int err = vtq::proc::start(spec, &child);
    // Counted down here and not on return, because the wait below lasts as long as the program
    // runs, while finish only needs to know that it was started.
    st.done();
    // The pid decides, not err: an error with a valid pid means that a child was forked but its
    // exec failed.
    if (child.pid() <= 0) {  // nothing was forked
        MLOG(1, "fork() failed. (type=%s errno=%d)", g_type, err);
        return 4;
    }
    if (pid != nullptr) *pid = child.pid();
    // exec errors come back from the helper: nothing is logged between fork
    // and exec
    if (err != 0) MLOG(1, "execv() failed. (type=%s path=%s errno=%d)", g_type, path, err);
    // Also reached after a failed exec, because the child exists and has to be reaped. The
    // function then still returns 0, so callers must look at *stat as well.
    child.wait();
    int status = child.status();
    if (status < 0) {  // reaped by someone else: its status is lost
        MLOG(1, "waitpid() failed. (errno=%d)", ECHILD);
        return 4;
    }
    MLOG(4, "exit wait child process. (pid=%d)", static_cast<int>(child.pid()));
    *stat = status;
    return 0;
}

void request_collection() {
    pthread_t th;
    // Raised before the thread exists. If the thread did it, finish could read 0 just after a
    // request and exit before the collector had begun; a failed creation takes it back.
    ++g_collect_pending;
    int ret = pthread_create(&th, &g_thattr, monpm_elog_collect, nullptr);
    if (ret != 0) {
        --g_collect_pending;
        MLOG(4, "pthread_create() failed. (type=%s ret=%d)", g_type, ret);
    }
}

// Stops a daemon the watchdog started but will not watch (a stop request
// came while it was being started): SIGTERM, up to 10 seconds, SIGKILL.
void stop_unwatched(pid_t pid) {
    // kill() with 0 would signal the watchdog's own process group, and with -1 nearly every
    // process on the system.
    if (pid <= 0) return;
    MLOG(2, "stop request during restart, stopping the new daemon. (type=%s pid=%d)", g_type, static_cast<int>(pid));
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        // Signal 0 delivers nothing and only asks whether the pid exists; ESRCH is the answer that
        // it does not.
        if (kill(pid, 0) != 0 && errno == ESRCH) return;
        usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
}

// Waits for g_collect_pending and not for g_collect_running: exit ends the collector thread, but
// the program that thread has started no longer depends on it.
[[noreturn]] void finish(int ret) {
    // A collection requested just before the end still starts its collector
    // (which then runs on by itself): at most 10 seconds.
    for (int i = 0; i < 100 && g_collect_pending > 0; ++i) usleep(100 * 1000);
    MLOG(4, "end - (type=%s ret=%d)", g_type, ret);
    // A collector still running goes on logging through the handle: it is
    // ended only when none runs (exit closes the file either way).
    if (g_collect_running == 0) {
        log_term(g_hlog);
        g_hlog = nullptr;
    }
    exit(ret);
}

}  // namespace

// ---------------------------------------------------------------- operations
extern "C" {

// Takes the type from the single argument that begins with "--" and passes over the others. "x
// --pm" gives "pm", while "--pm --rc", a bare "--" and "x" alone are refused. No arguments at all
// mean "pm".
int monpm_getopt(int argc, char **argv) {
    MLOG(4, "start - (argc=%d)", argc);
    if (argc <= 1) {
        snprintf(g_type, sizeof g_type, "%s", "pm");
        MLOG(4, "end - (type=%s ret=0)", g_type);
        return 0;
    }
    regex_t re;
    int ret = regcomp(&re, "^--", REG_EXTENDED | REG_NOSUB);
    if (ret != 0) {
        MLOG(1, "regcomp failed. (ret=%d)", ret);
        return MONPM_RET_FAIL_PARAM;
    }
    bool found = false, bad = false;
    for (int i = 1; i < argc; ++i) {
        if (regexec(&re, argv[i], 0, nullptr, 0) != 0) continue;
        size_t len = strlen(argv[i]);
        // The length includes the two dashes, so a word that passes is always shorter than g_type
        // and snprintf cannot cut it. The loop is left by break, so that the expression is still
        // freed below.
        if (found || len < 3 || len > MONPM_TYPE_SIZE - 1) {
            bad = true;
            break;
        }
        snprintf(g_type, sizeof g_type, "%s", argv[i] + 2);
        found = true;
    }
    regfree(&re);
    if (bad || !found) {
        MLOG(1, "invalid type.");
        return MONPM_RET_FAIL_PARAM;
    }
    MLOG(4, "end - (type=%s ret=0)", g_type);
    return 0;
}

int monpm_getconfig(void) {
    MLOG(4, "start - (type=%s)", g_type);
    int result = 0;
    if (monpm_xml_initialize("monpm") != 0) return 4;
    // Runs once; break leads to the shared cleanup below, so a policy that fails to load still
    // ends with unload and terminate.
    do {
        if (monpm_xml_loadpolicy("all") != 0 || monpm_xml_loadpolicy("monpm") != 0 ||
            monpm_xml_loadpolicy(g_type) != 0) {
            result = 4;
            break;
        }
        bool config = monpm_xml_loadconfig() == 0;
        // A warning only: the values are still read from the loaded policies, and the config is
        // unloaded later only if it was loaded here.
        if (!config) MLOG(2, "monpm_xml_loadconfig() failed. (ret=%d)", 4);
        if (monpm_xml_getallpolicy() != 0 || monpm_xml_getmypolicy() != 0 || monpm_xml_getmonpolicy() != 0)
            result = 4;
        if (config) monpm_xml_unloadconfig();
    } while (false);
    // NULL unloads whatever was recorded. If the second policy failed to load, just the first is
    // undone.
    monpm_xml_unloadpolicy(nullptr);
    monpm_xml_terminate();
    MLOG(4, "end - (type=%s ret=%d)", g_type, result);
    return result;
}

// Answers 0 when the process runs exactly the given binary, and -1 when it runs another one or its
// link cannot be read.
int monpm_pcheck(pid_t pid, const char *path) {
    MLOG(8, "start - (pid=%d path=%s)", static_cast<int>(pid), path);
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char exe[MONPM_PATH_SIZE + 1];
    // readlink adds no terminator. The buffer has one byte more than the limit passed, so index n
    // is valid even for a full-length result.
    ssize_t n = readlink(link, exe, MONPM_PATH_SIZE);
    if (n < 0) {
        MLOG(1, "readlink() failed. (path=%s errno=%d)", link, errno);
        return -1;
    }
    exe[n] = '\0';
    // The kernel gives the resolved absolute path, so the configured one must be spelled the same,
    // without symbolic links or doubled slashes.
    if (strcmp(exe, path) != 0) {
        MLOG(8, "end - (ret=-1 exe=%s)", exe);
        return -1;
    }
    MLOG(1, "pid:%d, name:%s, mon:%s", static_cast<int>(pid), exe, path);
    return 0;
}

// Looks for the daemon by its binary after a restart, since the process that was started has ended
// and the daemon runs under another pid. The result goes to g_watchpid. Finding nothing still
// returns 0, so the caller must check that variable too.
int monpm_checkexec(pid_t pid) {
    MLOG(8, "start - (type=%s pid=%d)", g_type, static_cast<int>(pid));
    struct dirent **names = nullptr;
    int n = scandir("/proc", &names, nullptr, alphasort);
    if (n < 0) {
        MLOG(1, "scandir failed.(err=%d)", errno);
        return 4;
    }
    MLOG(8, "checkpath(%s)", g_daemonpath.c_str());
    pid_t self = getpid();
    for (int i = 0; i < n; ++i) {
        const char *name = names[i]->d_name;
        // Once a match is set, the remaining entries are only freed. The order is alphabetical, so
        // with several matches pid 1000 is taken before pid 999.
        if (g_watchpid == 0 && strcmp(name, "self") != 0 && all_digits(name)) {
            long p = atol(name);
            if (p != self && p != pid) {
                char link[64], exe[MONPM_PATH_SIZE + 1];
                snprintf(link, sizeof link, "/proc/%ld/exe", p);
                ssize_t len = readlink(link, exe, MONPM_PATH_SIZE);
                // Kernel threads and processes that ended since the listing have no readable link
                // and are passed over.
                if (len > 0) {
                    exe[len] = '\0';
                    if (g_daemonpath == exe) {
                        g_watchpid = static_cast<pid_t>(p);
                        MLOG(4, "pid(%d) found.", static_cast<int>(g_watchpid));
                    }
                }
            }
        }
        free(names[i]);
    }
    free(names);
    MLOG(8, "end - (type=%s ret=0)", g_type);
    return 0;
}

int monpm_create_process(const char *path, char *const argv[], pid_t *pid, int *stat) {
    MLOG(4, "start - (type=%s path=%s)", g_type, path);
    // A restart is recognised by the address of its vector, not by its contents; recovery commands
    // bring vectors of their own and skip the search below.
    bool restart = argv == g_restart_argv.data();
    if (pid != nullptr) *pid = 0;
    // Cleared before the start, because monpm_checkexec searches only while no pid is set.
    if (restart) g_watchpid = 0;
    pid_t child = 0;
    int ret = run_wait(path, argv, &child, stat);
    if (pid != nullptr) *pid = child;
    // The program has already been waited for here, so for a restart its end is not enough: the
    // daemon it left behind must be found, or the start counts as failed.
    if (ret == 0 && restart) {
        int r = monpm_checkexec(child);
        if (r != 0 || g_watchpid == 0) {
            MLOG(1, "monpm_checkexec() failed. (ret=%d pid=%d)", r, static_cast<int>(g_watchpid));
            ret = 4;
        }
    }
    if (ret != 0 && child != 0) MLOG(2, "start process failed. (type=%s)", g_type);
    MLOG(4, "end - (type=%s ret=%d)", g_type, ret);
    return ret;
}

// Opens the XML library anew for this one policy, because monpm_getconfig terminated it after
// reading. On failure info may be partly filled, so only a result of 0 makes it usable.
int monpm_xml_getcprocpolicy(const char *name, MONPM_CPROCPOLICY_INFO *info) {
    MLOG(8, "start - (type=%s name=%s)", g_type, name);
    if (monpm_xml_initialize("monpm") != 0) return 4;
    int result = 0;
    if (monpm_xml_loadpolicy(name) != 0) {
        result = 4;
    } else {
        std::string base = std::string("/root/") + name;
        if (get_str(base + "/type", info->type, sizeof info->type) != 0 ||
            get_str(base + "/path", info->path, sizeof info->path) != 0)
            result = 4;
        monpm_xml_unloadpolicy(name);
    }
    monpm_xml_terminate();
    return result;
}

namespace {

// Cluster stop, halt and reboot: the configured command with its vector.
int run_recovery(const char *policy, int begin_eid, int fail_eid, bool reboot, bool cluster) {
    // Stays -1 if the command never ran, and the failure event then reports that value.
    int stat = -1;
    event_s(begin_eid, g_monpolicy.type);
    MONPM_CPROCPOLICY_INFO info{};
    int ret = monpm_xml_getcprocpolicy(policy, &info);
    if (ret != 0) {
        MLOG(1, "monpm_xml_getcprocpolicy() failed. (type=%s ret=%d ldtype=%s)", g_type, ret, policy);
        ret = 4;
    } else {
        std::string path = g_instdir + info.path;
        std::string bin = base_name(path);
        MLOG(4, "path=%s bin=%s", path.c_str(), bin.c_str());
        // For the cluster stop the vector is the command name, "-t", "--type" and the watchdog's
        // type. A reboot has "-r" in place of "-t", and a halt has neither.
        std::vector<std::string> words{bin};
        if (cluster) words.emplace_back("-t");
        if (reboot) words.emplace_back("-r");
        words.emplace_back("--type");
        words.emplace_back(g_mypolicy.type);
        std::vector<char *> argv;
        // The pointers lead into the strings, so they are taken only after the last word is in: a
        // growing vector may move its strings.
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ret = monpm_create_process(path.c_str(), argv.data(), nullptr, &stat);
        if (ret != 0) {
            MLOG(1, "monpm_create_process() failed. (type=%s ret=%d path=%s)", g_type, ret, path.c_str());
            ret = 4;
        } else if (stat != 0) {
            if (cluster)
                MLOG(1, "stop of cluster failed. (type=%s ret=%d path=%s stat=%#x)", g_type, ret, path.c_str(),
                     static_cast<unsigned>(stat));
            else if (reboot)
                MLOG(1, "system reboot failed. (type=%s ret=%d path=%s stat=%#x)", g_type, ret, path.c_str(),
                     static_cast<unsigned>(stat));
            else
                MLOG(1, "system halt failed. (type=%s ret=%d path=%s stat=%#x)", g_type, ret, path.c_str(),
                     static_cast<unsigned>(stat));
            // A command that ran but ended with a nonzero status counts as a failed recovery. The
            // status is the raw wait value, so exit code 1 shows as 0x100.
            ret = 4;
        }
    }
    if (ret != 0 || stat != 0) event_d(fail_eid, stat);
    return ret;
}

}  // namespace

int monpm_stop_cluster(void) {
    MLOG(8, "start - (type=%s)", g_type);
    return run_recovery("cl", MONPM_EVTID_ACT_STOP_DAEMON, MONPM_EVTID_FAIL_STOP_DAEMON, false, true);
}

int monpm_os_halt(void) {
    MLOG(8, "start - (type=%s)", g_type);
    return run_recovery("down", MONPM_EVTID_ACT_HALT_SYSTEM, MONPM_EVTID_FAIL_HALT_SYSTEM, false, false);
}

// Uses the same "down" policy as monpm_os_halt; only the "-r" flag and the event ids differ.
int monpm_os_reboot(void) {
    MLOG(8, "start - (type=%s)", g_type);
    return run_recovery("down", MONPM_EVTID_ACT_REBOOT_SYSTEM, MONPM_EVTID_FAIL_REBOOT_SYSTEM, true, false);
}

int cs_itoasc(int num, int len, char *buf, void *loghandle) {
    (void)loghandle;
    if (buf == nullptr || len <= 0) return CS_RET_FAIL_UNKOWN;
    memset(buf, 0, static_cast<size_t>(len));
    char digits[16];
    int figure = snprintf(digits, sizeof digits, "%d", num);
    // One byte is kept for the terminator: -12 has three characters and needs a len of 4. The
    // memset above has already placed the zeros, and a buffer that is too small is left filled
    // with them.
    if (figure + 1 > len) {
        MLOG(4, "small buffer. (figure=%d wrpos=%d len=%d)", figure, 0, len);
        return CS_RET_FAIL_UNKOWN;
    }
    memcpy(buf, digits, static_cast<size_t>(figure));
    return CS_RET_SUCCESS;
}

// Probes first and sleeps afterwards, so a process that is already gone is reported without delay.
int monpm_waitprocterm(pid_t pid, int timeout) {
    MLOG(8, "start - (type=%s pid=%d timeout=%d)", g_type, static_cast<int>(pid), timeout);
    for (int timer = 0;; ++timer) {
        // Only a pid that no process holds any more is an end; EPERM means
        // the process is there but not ours to signal.
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            MLOG(4, "process ended. (type=%s pid=%d errno=%d)", g_type, static_cast<int>(pid), errno);
            return MONPM_RET_SUCCESS;
        }
        // A timeout of 0 or less waits without limit. With 3, the probes come at timer 0, 1, 2 and
        // 3, and the last one ends the wait after about three seconds.
        if (timeout > 0 && timer >= timeout) {
            MLOG(2, "wait timeout. (type=%s pid=%d timeout=%d timer=%d)", g_type, static_cast<int>(pid), timeout,
                 timer);
            return MONPM_RET_FAIL_TIMEOUT;
        }
        sleep(1);
    }
}

int cs_clspfd(pid_t pid, int flag, void *loghandle) {
// Logs only when a handle was given; callers without a log pass NULL.
#define CSLOG(level, ...) \
    do { \
        if (loghandle != nullptr) log_write(loghandle, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)
    char dirpath[64];
    snprintf(dirpath, sizeof dirpath, "/proc/%d/fd", static_cast<int>(pid));
    DIR *dir = opendir(dirpath);
    if (dir == nullptr) {
        CSLOG(1, "opendir() failed. (path=%s errno=%d)", dirpath, errno);
        return CS_RET_FAIL_UNKOWN;
    }
    // The numbers are collected first and closed once the listing is over,
    // so that the listing's own descriptor is never closed under it.
    std::vector<int> fds;
    const int own = dirfd(dir);
    int ret = CS_RET_SUCCESS;
    for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = std::string(dirpath) + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            // a descriptor closed since the listing began is no failure
            if (errno == ENOENT) continue;
            CSLOG(1, "stat() failed. (path=%s errno=%d)", path.c_str(), errno);
            ret = CS_RET_FAIL_UNKOWN;
            break;
        }
        // stat follows the link to the open object itself. Descriptors on directories and pipes
        // are left open.
        if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode)) continue;
        // strtol reports overflow through errno and does not clear it on success, so an old value
        // would look like a failure.
        errno = 0;
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (errno != 0 || end == e->d_name || *end != '\0' || fd < 0 || fd > INT_MAX) {
            CSLOG(2, "strtol() failed. (str=%s errno=%d)", e->d_name, errno);
            continue;
        }
        // With flag 0 the standard descriptors 0 to 2 stay open; any other value lets them be
        // closed too.
        if (fd == own || (flag == 0 && fd <= 2)) continue;
        fds.push_back(static_cast<int>(fd));
    }
    closedir(dir);
    // A failed listing closes nothing, because closing begins only once the list is complete.
    // After that, the first close that fails ends the work and leaves the later ones open.
    if (ret != CS_RET_SUCCESS) return ret;
    for (int fd : fds) {
        if (close(fd) != 0) {
            CSLOG(1, "close() failed. (path=%s/%d fd=%d errno=%d)", dirpath, fd, fd, errno);
            return CS_RET_FAIL_UNKOWN;
        }
    }
    return CS_RET_SUCCESS;
#undef CSLOG
}

void *monpm_elog_collect(void *arg) {
    (void)arg;
    ++g_collect_running;
    MLOG(4, "start - (type=%s)", g_type);
    bool expected = false;
    // The exchange lets exactly one thread go from false to true. The loser must still lower both
    // counters, or finish would wait its full time and then leave the log unclosed.
    if (!g_collecting.compare_exchange_strong(expected, true)) {
        MLOG(4, "now elog collecting. (type=%s exec=%d)", g_type, 1);
        --g_collect_pending;
        --g_collect_running;
        return nullptr;
    }
    std::string path = g_instdir + g_mypolicy.elog.scr;
    std::string bin = base_name(path);
    MLOG(4, "path=%s bin=%s", path.c_str(), bin.c_str());
    std::vector<std::string> words{bin, "-t", std::string(g_mypolicy.type) + "-" + g_monpolicy.type};
    // The pattern is a bit mask, so "-l" and "-d" may both be given, or neither.
    if (g_mypolicy.elog.pattern & MONPM_ELOG_PATTERN_LOG) words.emplace_back("-l");
    if (g_mypolicy.elog.pattern & MONPM_ELOG_PATTERN_MDMP) words.emplace_back("-d");
    words.emplace_back("-o");
    words.emplace_back(g_instdir + g_mypolicy.elog.arc);
    // Room for seven characters and the terminator: 9999999 fits, but 10000000 does not, and the
    // command then runs without "-r".
    char num[8];
    int ret = cs_itoasc(g_mypolicy.elog.rotate, sizeof num, num, g_hlog);
    if (ret != 0) {
        MLOG(4, "cs_itoasc() failed. (ret=%d rotate=%d)", ret, g_mypolicy.elog.rotate);
    } else {
        words.emplace_back("-r");
        words.emplace_back(num);
    }
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int stat = -1;
    // The pending counter goes along so that run_wait lowers it at the fork, or at once if nothing
    // can be started.
    ret = run_wait(path.c_str(), argv.data(), nullptr, &stat, &g_collect_pending);
    if (ret != 0) MLOG(1, "monpm_create_process() failed. (type=%s ret=%d path=%s)", g_type, ret, path.c_str());
    g_collecting = false;
    MLOG(4, "end - (type=%s ret=%d stat=%d)", g_type, ret, stat);
    // Lowered after the last log line, because finish may end the log as soon as it reads 0 here.
    --g_collect_running;
    return nullptr;
}

// Splits at spaces only. Runs of them give no empty words, so "a  b" yields two arguments, and
// quotes have no special meaning.
int monpm_parse_param(const char *text, char **argv, int max, int *num) {
    MLOG(8, "start - (type=%s)", g_type);
    *num = 0;
    size_t len = strlen(text);
    if (len > MONPM_OPT_PARAM_LEN - 1) {
        MLOG(1, "invalid param length. (type=%s len=%d)", g_type, static_cast<int>(len));
        return 4;
    }
    // The results in argv point into this static buffer. They hold until the next call overwrites
    // it, so a caller that needs them longer has to copy them.
    static char work[MONPM_OPT_PARAM_LEN];
    snprintf(work, sizeof work, "%s", text);
    char *save = nullptr;
    for (char *w = strtok_r(work, " ", &save); w != nullptr; w = strtok_r(nullptr, " ", &save)) {
        // Words beyond the maximum are dropped with a log line, and the call still succeeds with
        // the first max words.
        if (*num >= max) {
            MLOG(2, "argument reached the maximum. (type=%s max=%d curnum=%d)", g_type, max, *num);
            break;
        }
        MLOG(8, "arg%d -> %s (type=%s)", *num, w, g_type);
        argv[(*num)++] = w;
    }
    return 0;
}

int monpm_main(int argc, char **argv) {
    // 1. signals
    for (int s = 1; s <= 30; ++s) {
        // The system does not let a process change how these two are handled.
        if (s == SIGKILL || s == SIGSTOP) continue;
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        // SIGCHLD must be at its default: if it were ignored, the system would reap children by
        // itself and run_wait would lose their status. SIGTERM at its default ends the watchdog at
        // once, without passing through finish.
        if (s == SIGABRT || s == SIGSEGV || s == SIGTERM || s == SIGCHLD)
            sa.sa_handler = SIG_DFL;
        else if (s == SIGUSR1)
            sa.sa_handler = monpm_sighandler1;  // no SA_RESTART: a sleep is cut short
        else
            sa.sa_handler = SIG_IGN;
        sigaction(s, &sa, nullptr);
    }
    // 2. log
    log_init("monpm", &g_hlog, 0, MONPM_DEF_LOGSZ, nullptr);
    MLOG(4, "****** Start Process Monitor ******");
    // 3. root
    uid_t uid = getuid();
    if (uid > 0) {
        MLOG(1, "permission denied. (ret=%d)", static_cast<int>(uid));
        fprintf(stderr, "%s : permission denied. (ret=%d line=%d)\n", "monpm", static_cast<int>(uid), __LINE__);
        finish(MONPM_RET_FAIL_INIT);
    }
    // 4. options
    int ret = monpm_getopt(argc, argv);
    if (ret != 0) {
        MLOG(1, "monpm_getopt() failed. (ret=%d)", ret);
        fprintf(stderr, "%s : invalid parameter. (ret=%d line=%d)\n", "monpm", ret, __LINE__);
        finish(MONPM_RET_FAIL_PARAM);
    }
    // 5. configuration
    ret = monpm_getconfig();
    if (ret != 0) {
        MLOG(1, "monpm_getconfig() failed. (type=%s ret=%d)", g_type, ret);
        fprintf(stderr, "%s : monpm_getconfig() failed. (ret=%d line=%d)\n", "monpm", ret, __LINE__);
        finish(MONPM_RET_FAIL_INIT);
    }
    // Checked at the start, so that an unknown setting is reported now and not when the daemon has
    // ended and recovery is due.
    if (find_recover(g_mypolicy.recover) == nullptr) {
        MLOG(1, "invalid action. (val=%d)", g_mypolicy.recover);
        finish(MONPM_RET_FAIL_INIT);
    }
    // 6. working directory
    std::string bindir = g_instdir + "bin";
    // Only logged, because the paths used later are built from g_instdir and not from the working
    // directory.
    if (chdir(bindir.c_str()) != 0) MLOG(1, "chdir() failed. (path=%s errno=%d)", bindir.c_str(), errno);
    // 7. the log with its configured level and size
    log_term(g_hlog);
    // The log was opened before the configuration could be read, so it is closed and opened again
    // to take the configured values. The handle is cleared in case the second open does not set
    // it.
    g_hlog = nullptr;
    log_init("monpm", &g_hlog, g_mypolicy.loglevel, g_mypolicy.logsize, nullptr);
    // 8. parent
    g_daemonpath = g_instdir + g_monpolicy.path;
    // The daemon to watch is whoever started this process. If it has already ended, another
    // process is the parent by now, and the check of the binary below refuses it.
    g_watchpid = getppid();
    if (monpm_pcheck(g_watchpid, g_daemonpath.c_str()) != 0) {
        MLOG(1, "ppid not specified type. (ppid=%d type=%s)", static_cast<int>(g_watchpid), g_type);
        finish(MONPM_RET_FAIL_PARAM);
    }
    // 9. the collection threads' attribute
    pthread_attr_init(&g_thattr);
    // Nobody joins the collectors, so their resources must be released when they return.
    pthread_attr_setdetachstate(&g_thattr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setscope(&g_thattr, PTHREAD_SCOPE_PROCESS);
    // Without this the thread would inherit the creator's scheduling and the policy and priority
    // set below would be disregarded.
    pthread_attr_setinheritsched(&g_thattr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&g_thattr, SCHED_OTHER);
    struct sched_param sp {};
    sp.sched_priority = sched_get_priority_max(SCHED_OTHER);
    pthread_attr_setschedparam(&g_thattr, &sp);
    // 10. the restart's vector: the daemon's path and the watch parameters
    // (no command-line form fills them)
    g_restart_words.push_back(g_daemonpath);
    {
        char *words[MONPM_ARGV_MAX];
        int num = 0;
        if (monpm_parse_param("", words, MONPM_ARGV_MAX - 1, &num) == 0)
            for (int i = 0; i < num; ++i) g_restart_words.emplace_back(words[i]);
    }
    // Done after the last word is added, for growth of g_restart_words could move the strings.
    // From here on both vectors stay unchanged.
    for (auto &w : g_restart_words) g_restart_argv.push_back(w.data());
    g_restart_argv.push_back(nullptr);
    MLOG(4, "path=%s", g_daemonpath.c_str());
    const MONPM_RECOVER_ITEMS *restart_row = find_recover(MONPM_ACT_RESTART);
    (void)restart_row;

    // A pass has three parts: restart the daemon if an exit was seen before, watch until it ends
    // or a stop comes, then decide. Only the restart action comes round again; the other outcomes
    // leave through finish.
    for (;;) {
        MLOG(4, "start monitoring .(ppid=%d type=%s)", static_cast<int>(g_watchpid), g_daemonpath.c_str());
        bool failed = false;
        if (g_reacted) {
            if (g_stop != 0) {
                // a stop came before the decided restart began: no daemon is
                // started that nobody would watch
                MLOG(2, "restart cancelled by stop request. (type=%s)", g_type);
            } else {
                pid_t started = 0;
                ret = monpm_create_process(g_daemonpath.c_str(), g_restart_argv.data(), &started, &g_laststat);
                // A failed start skips the watch loop and goes straight to the decision below, so
                // it uses up a retry just like a daemon that started and then ended.
                if (ret != 0) {
                    g_pending = MONPM_RET_FAIL_UNKNOWN;
                    MLOG(1, "start of processing failed. (type=%s ret=%d path=%s)", g_type, ret,
                         g_daemonpath.c_str());
                    event_ts(MONPM_EVTID_FAIL_MON, g_monpolicy.type, g_laststat);
                    failed = true;
                } else {
                    g_pending = MONPM_RET_SUCCESS;
                    // Asked again because starting the daemon may take a while and the signal can
                    // arrive in between. With the pid cleared, the watch loop is skipped and the
                    // stop branch ends the program.
                    if (g_stop != 0) {
                        stop_unwatched(g_watchpid);
                        g_watchpid = 0;
                    }
                }
            }
        }
        // Left with g_watchpid at 0 after an exit, or by a stop request. A stop signal also cuts
        // the sleep short, so it is normally noticed at once.
        while (!failed && g_stop == 0 && g_watchpid > 0) {
            if (kill(g_watchpid, 0) == 0) {
                sleep(1);
                continue;
            }
            MLOG(1, "process exit. (pid=%d type=%s)", static_cast<int>(g_watchpid), g_type);
            event_ts(MONPM_EVTID_FAIL_MON, g_monpolicy.type, g_laststat);
            // Requested before any restart, in a thread of its own, so that the recovery does not
            // wait for the collection to end.
            request_collection();
            g_reacted = true;
            g_watchpid = 0;
        }
        // Comes before the recovery decision: if the daemon ends while a stop is requested, it is
        // neither restarted nor recovered.
        if (g_stop != 0) {
            MLOG(4, "monitor term. (type=%s stat=%d path=%s act=%d)", g_type, g_laststat, g_daemonpath.c_str(),
                 g_mypolicy.recover);
            finish(g_pending);
        }
        int R = g_mypolicy.recover, N = g_mypolicy.retry;
        if (R == MONPM_ACT_RESTART) {
            if (N == 0) {
                MLOG(2, "process end, restart. (type=%s stat=%d retry=nolimit)", g_type, g_laststat);
            } else if (g_restartcnt < N) {
                // With a retry setting of 2, the first two exits are logged as 1/2 and 2/2 and the
                // third ends the watchdog. The count is not set back after a good restart, so it
                // covers the whole run.
                ++g_restartcnt;
                MLOG(2, "process end, restart. (type=%s stat=%d retry=%d/%d)", g_type, g_laststat, g_restartcnt, N);
            } else {
                MLOG(2, "process restart retry over. (type=%s stat=%d retry=%d/%d)", g_type, g_laststat, g_restartcnt,
                     N);
                finish(MONPM_RET_FAIL_UNKNOWN);
            }
            event_ts(MONPM_EVTID_ACT_RESTART, g_monpolicy.type, g_laststat);
            // A pause between attempts, so that a daemon failing at once does not make the loop
            // spin. A stop arriving here is seen at the top of the next pass.
            sleep(1);
            continue;
        }
        MLOG(1, "process %s exited. recover is %d. (stat=%d path=%s)", g_monpolicy.type, R, g_laststat,
             g_daemonpath.c_str());
        // Follows closely on the request in the watch loop; if that collector is still at work,
        // this one is turned away by g_collecting.
        request_collection();
        const MONPM_RECOVER_ITEMS *row = find_recover(R);
        if (row != nullptr && row->action == MONPM_ACT_NONE) {
            MLOG(4, "recovery is none. (type=%s pact=%d fact=%d)", g_type, R, row->action);
            finish(g_pending);
        }
        // A row without a function cannot be carried out here. Restart has such a row too, but it
        // was dealt with above and does not get this far.
        if (row == nullptr || row->pfunc == nullptr) {
            MLOG(1, "unknown recovery. (type=%s pact=%d fact=%d)", g_type, R, 0);
            finish(MONPM_RET_FAIL_UNKNOWN);
        }
        ret = row->pfunc();
        if (ret != 0) {
            MLOG(1, "recovery failed. (type=%s act=%d ret=%d)", g_type, R, ret);
            finish(MONPM_RET_FAIL_UNKNOWN);
        }
        // After a successful recovery command the watchdog ends as well, since there is no daemon
        // left for it to watch.
        finish(g_pending);
    }
}

}  // extern "C"
