// vtqipw: the IP agent. Runs the configured ping command once over the
// monitor's address list under a time limit and reports the result through
// its exit code and the resource table (progress 3 and 4, result, status text).
//
// The ping command is started directly with an argument vector
// (<install>/<ping> -c <limit> <address>...), in a process group of its own,
// its output discarded. When the limit passes while it runs, the whole group
// is killed and reaped; see README.md.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "mon_skel.h"
#include "vtq_proc.h"
#include "vtqlog.h"
#include "vtqxml.h"

#define IPW_ADDR_MAX 8
#define IPW_ADDR_SIZE 46  // text form of an IPv4 or IPv6 address with its NUL
#define IPW_PINGCMD_SIZE 1024
#define IPW_ENUM_SLOT VTQ_XML_ENUM_SLOT

// The agent record.
typedef struct _IPW_INFO {
    char rscname[MON_RSCNAME_SIZE];
    char address[IPW_ADDR_MAX][IPW_ADDR_SIZE];
    int timeout;
    char pingcmd[IPW_PINGCMD_SIZE];
    int margin;
    int checkprocstatus;
    pid_t pid;
} IPW_INFO;
static_assert(offsetof(IPW_INFO, rscname) == 0, "the monitor name comes first");

namespace {

const MON_SPEC kSpec = {"ipw", 8, 9, 10, LOG_LEVEL_WARN, 0};
MON_STATE g_mon;

#define LOG(level, ...) MON_LOG(&g_mon, (level), __VA_ARGS__)

// 0 worker started, 1 ping command launched, 16 worker finished.
std::atomic<int> toflag{0};

// The launched command as the worker and the waiter share it. `child` is the
// worker's handle while the command runs (signaled by the waiter only through
// it, so never a reaped, possibly reused, process group); `reaped` is set by
// the worker (under the lock) once the command has ended and was reaped;
// `abandoned` by the waiter once it has given up on the command.
struct Launch {
    std::mutex m;
    vtq::proc::Child *child = nullptr;
    bool reaped = false;
    bool abandoned = false;
} g_launch;

// Seconds the waiter gives a killed command to end before it leaves it.
constexpr int kReapGrace = 5;
// Set when the worker was left running: the record then stays allocated.
bool g_worker_left = false;

const char kDefaultPing[] = "bin/vtqping";

// A status text from the worker: only while the waiter has not given up.
template <class... A>
void worker_text(const char *fmt, A... a) {
    std::lock_guard<std::mutex> lk(g_launch.m);
    if (!g_launch.abandoned) mon_set_text(&g_mon, fmt, a...);
}
void worker_internal(int code) { worker_text("Internal error. (status=%d)", code); }

}  // namespace

// ---------------------------------------------------------------- module wrappers
int ipw_xml_init() { return mon_xml_init(&g_mon); }
int ipw_xml_term() { return mon_xml_term(&g_mon); }
int ipw_log_init() { return mon_log_init(&g_mon); }
int ipw_log_term() { return mon_log_term(&g_mon); }
int ipw_shmrm_attach() { return mon_shmrm_attach(&g_mon); }
int ipw_shmrm_detach() { return mon_shmrm_detach(&g_mon); }
int ipw_shmcm_attach() { return mon_shmcm_attach(&g_mon); }
int ipw_shmcm_detach() { return mon_shmcm_detach(&g_mon); }
int ipw_shmrm_setdescript(const char *name) { return mon_shmrm_setdescript(&g_mon, name); }
int ipw_shmrm_setmonprogress(const char *name, int progress) { return mon_shmrm_setmonprogress(&g_mon, name, progress); }
int ipw_shmrm_setmonret(const char *name, int result) { return mon_shmrm_setmonret(&g_mon, name, result); }
int ipw_shmcm_getratio(int *ratio, int *period) { return mon_shmcm_getratio(&g_mon, ratio, period); }

// ---------------------------------------------------------------- configuration

namespace {

// A 4-byte integer key; the default (with a warning) when it cannot be read.
int int_or(const std::string &path, int def) {
    int v = 0, size = sizeof(v);
    int ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_INT, &v, &size);
    if (ret != 0) {
        LOG(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), ret);
        return def;
    }
    return v;
}

// Size of a list: the byte count when the size query answers 3 with at least
// one entry, else -1 (ret set to the library's answer).
int list_size(const std::string &path, int *ret) {
    int size = 0;
    *ret = xmllib_enum_value(path.c_str(), nullptr, &size);
    return *ret == VTQ_XMLERR_NOTENOUGH_SIZE && size > 0 ? size : -1;
}

// Unloads a policy once when it goes out of scope.
struct PolicyGuard {
    const char *name;
    ~PolicyGuard() { xmllib_unload_policy(name); }
};

// The address list and the type-wide settings, with policy "ipw" loaded.
int read_ipw(IPW_INFO *info, const char *host) {
    const std::string mon = std::string("/root/monitor/ipw@") + info->rscname;
    info->timeout = int_or(mon + "/polling/timeout", 10);
    if (info->timeout <= 4) info->timeout = 5;
    {
        int size = sizeof(info->pingcmd);
        int ret = xmllib_get_value("/root/monitor/ipw/parameters/ping", VTQ_XMLTYPE_STRING, info->pingcmd, &size);
        if (ret != 0) {
            LOG(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed. (ret=%d)", "/root/monitor/ipw/parameters/ping", ret);
            snprintf(info->pingcmd, sizeof(info->pingcmd), "%s", kDefaultPing);
        }
    }
    info->margin = int_or("/root/monitor/ipw/margin", 1);
    info->checkprocstatus = int_or("/root/monitor/ipw/checkprocstatus", 1);

    // the server's own list first, else the list for all servers
    const std::string srvlist = mon + "/server@" + host + "/parameters/list";
    const std::string genlist = mon + "/parameters/list";
    const std::string *from = nullptr;
    int ret = 0;
    int size = xmllib_check_name(host) == 0 ? list_size(srvlist, &ret) : -1;
    if (size > 0) {
        from = &srvlist;
    } else {
        size = list_size(genlist, &ret);
        if (size <= 0) {
            LOG(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed. (ret=%d)", genlist.c_str(), ret);
            if (ret == VTQ_XMLERR_NOTENOUGH_SIZE) LOG(LOG_LEVEL_ERR, "No address is configured. (%s)", genlist.c_str());
            mon_set_internal(&g_mon, 12);
            return 12;
        }
        from = &genlist;
    }
    int num = size / IPW_ENUM_SLOT;
    if (num > IPW_ADDR_MAX) {
        LOG(LOG_LEVEL_ERR, "Too many addresses. (%s: %d entries, at most %d)", from->c_str(), num, IPW_ADDR_MAX);
        mon_set_internal(&g_mon, 12);
        return 12;
    }
    char *names = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (names == nullptr) {
        LOG(LOG_LEVEL_ERR, "malloc() failed. (errno=%d)", errno);
        mon_set_internal(&g_mon, 13);
        return 13;
    }
    struct Free {
        char *p;
        ~Free() { free(p); }
    } free_names{names};
    ret = xmllib_enum_value(from->c_str(), names, &size);
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed. (ret=%d)", from->c_str(), ret);
        mon_set_internal(&g_mon, 12);
        return 12;
    }
    for (int i = 0; i < num; ++i) {
        char entry[IPW_ENUM_SLOT];
        memcpy(entry, names + static_cast<size_t>(i) * IPW_ENUM_SLOT, IPW_ENUM_SLOT);
        entry[IPW_ENUM_SLOT - 1] = '\0';
        const std::string path = mon + "/parameters/list@" + entry + "/ip";
        int asize = IPW_ADDR_SIZE;
        ret = xmllib_check_name(entry);
        if (ret == 0) ret = xmllib_get_srvsep_value(host, path.c_str(), VTQ_XMLTYPE_STRING, info->address[i], &asize);
        if (ret != 0) {
            LOG(LOG_LEVEL_ERR, "xmllib_get_srvsep_value(%s) failed. (ret=%d)", path.c_str(), ret);
            if (ret == VTQ_XMLERR_NOTENOUGH_SIZE)
                LOG(LOG_LEVEL_ERR, "Address too long. (%s: at most %d characters)", path.c_str(), IPW_ADDR_SIZE - 1);
            mon_set_internal(&g_mon, 11);
            return 11;
        }
    }
    if (info->address[0][0] == '\0') {
        LOG(LOG_LEVEL_ERR, "No address is configured. (%s)", from->c_str());
        mon_set_internal(&g_mon, 12);
        return 12;
    }
    return 0;
}

}  // namespace

int ipw_xml_get_config(IPW_INFO *info) {
    char host[256];
    if (mon_short_hostname(host, sizeof(host)) != 0) {
        LOG(LOG_LEVEL_ERR, "get_hostname() failed. (ret=%d)", -1);
        mon_set_internal(&g_mon, 6);
        return 6;
    }
    int ret = xmllib_load_policy("ipw");
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed. (ret=%d)", "ipw", ret);
        mon_set_internal(&g_mon, 10);
        return 10;
    }
    {
        PolicyGuard guard{"ipw"};
        int code = read_ipw(info, host);
        if (code != 0) return code;
    }
    LOG(LOG_LEVEL_DETAIL, "ping:%s", info->pingcmd);
    LOG(LOG_LEVEL_INFO, "to:%d", info->timeout);
    for (int i = 0; i < IPW_ADDR_MAX && info->address[i][0] != '\0'; ++i)
        LOG(LOG_LEVEL_INFO, "ip%d:%s", i + 1, info->address[i]);

    ret = xmllib_load_policy("all");
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed. (ret=%d)", "all", ret);
        mon_set_internal(&g_mon, 10);
        return 10;
    }
    {
        PolicyGuard guard{"all"};
        int size = sizeof(g_mon.inspath);
        ret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, g_mon.inspath, &size);
        if (ret != 0) {
            LOG(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed. (ret=%d)", "/root/all/path", ret);
            mon_set_internal(&g_mon, 11);
            return 11;
        }
    }
    LOG(LOG_LEVEL_DETAIL, "inspath:%s", g_mon.inspath);
    return 0;
}

// ---------------------------------------------------------------- the check

int ipw_get_proc_status(pid_t pid, char *state) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
    FILE *fp = fopen(path, "re");
    if (fp == nullptr) {
        LOG(LOG_LEVEL_ERR, "process file open error. (pid=%d, errno=%d)", static_cast<int>(pid), errno);
        return 6;
    }
    char line[256];
    bool found = false;
    while (fgets(line, sizeof(line), fp) != nullptr) {
        if (strstr(line, "State:") != nullptr && strlen(line) > 7) {
            *state = line[7];
            found = true;
            break;
        }
    }
    fclose(fp);
    if (!found) {
        LOG(LOG_LEVEL_ERR, "could not get process status. pid(%d)", static_cast<int>(pid));
        return 6;
    }
    LOG(LOG_LEVEL_INFO, "process status(%c)", *state);
    return 0;
}

namespace {

int run_ping(IPW_INFO *info) {
    toflag = 0;
    const std::string cmd = std::string(g_mon.inspath) + "/" + info->pingcmd;
    struct stat sb;
    if (stat(cmd.c_str(), &sb) != 0) {
        LOG(LOG_LEVEL_ERR, "%s:Command not found.", cmd.c_str());
        worker_internal(21);
        return 21;
    }
    vtq::proc::Spec spec;
    spec.argv = {cmd, "-c", std::to_string(info->timeout)};
    std::string addrs;
    for (int i = 0; i < IPW_ADDR_MAX && info->address[i][0] != '\0'; ++i) {
        spec.argv.emplace_back(info->address[i]);
        if (i > 0) addrs += " ";
        addrs += info->address[i];
    }
    const std::string line = "\"" + cmd + "\" -c " + std::to_string(info->timeout) + " " + addrs;
    spec.in = vtq::proc::Io::null;
    spec.out = vtq::proc::Io::null;
    spec.err = vtq::proc::Io::null;
    spec.group = vtq::proc::Group::own;  // the waiter kills the whole group on a time-out
    spec.exec_fail_code = 22;

    toflag = 1;
    LOG(LOG_LEVEL_DETAIL, "fork() start. (cmdline: %s)", line.c_str());
    vtq::proc::Child child;
    // The waiter reaches the handle only while it is published; it is taken
    // back before the handle goes.
    struct Unpublish {
        ~Unpublish() {
            std::lock_guard<std::mutex> lk(g_launch.m);
            g_launch.child = nullptr;
        }
    } unpublish;
    int err;
    {
        std::lock_guard<std::mutex> lk(g_launch.m);
        if (g_launch.abandoned) return 7;  // the waiter gave up before the launch
        err = vtq::proc::start(spec, &child);
        if (child.pid() > 0) {
            info->pid = child.pid();
            g_launch.child = &child;
        }
    }
    if (child.pid() <= 0) {  // nothing was forked
        LOG(LOG_LEVEL_ERR, "fork() failed. (%d: %s)", err, strerror(err));
        worker_internal(20);
        return 20;
    }
    if (err != 0) LOG(LOG_LEVEL_ERR, "execv() failed. (%d: %s)", err, strerror(err));

    child.wait();
    bool abandoned;
    {
        std::lock_guard<std::mutex> lk(g_launch.m);
        g_launch.reaped = true;
        abandoned = g_launch.abandoned;
    }
    int status = child.status();
    if (abandoned) return 5;  // the waiter reports the time-out
    if (status < 0) {  // reaped by someone else: its status is lost
        LOG(LOG_LEVEL_ERR, "waitpid() failed. (%d: %s)", ECHILD, strerror(ECHILD));
        worker_internal(23);
        return 23;
    }
    if (WIFSIGNALED(status)) {
        LOG(LOG_LEVEL_ERR, "ping to %s failed (before execv()).", addrs.c_str());
        worker_internal(22);
        return 22;
    }
    int code = WEXITSTATUS(status);
    if (code == 0) {
        LOG(LOG_LEVEL_INFO, "%s active", addrs.c_str());
        return 0;
    }
    if (code == 1) {
        LOG(LOG_LEVEL_ERR, "%s not active", addrs.c_str());
        worker_text("Ping cannot reach. (ret=%d)  IP=%s...", 31, info->address[0]);
        return 31;
    }
    LOG(LOG_LEVEL_ERR, "ping to %s failed (after execv()).", addrs.c_str());
    worker_text("Ping was failed. (ret=%d)  IP=%s...", 2, info->address[0]);
    return 2;
}

// Joins the worker; a worker that does not end within the grace time (a
// command that SIGKILL cannot end yet) is left behind.
int join_or_leave(pthread_t th) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kReapGrace;
    void *rv = nullptr;
    int r = pthread_timedjoin_np(th, &rv, &until);
    if (r == ETIMEDOUT) {
        LOG(LOG_LEVEL_WARN, "The ping process did not end after SIGKILL; it is left to end on its own.");
        pthread_detach(th);
        g_worker_left = true;
    } else if (r != 0) {
        LOG(LOG_LEVEL_ERR, "pthread_join() failed. (ret=%d) return(%d).", r, 17);
    }
    return r;
}

}  // namespace

void *ipw_exec_pingcmd(void *arg) {
    int code = run_ping(static_cast<IPW_INFO *>(arg));
    toflag = 16;
    LOG(LOG_LEVEL_DETAIL, "return(%d)", code);
    return reinterpret_cast<void *>(static_cast<intptr_t>(code));
}

int ipw_wait_tout(int timeout) {
    if (timeout <= 0) return timeout;
    for (int i = 1; i <= timeout; ++i) {
        sleep(1);
        if (toflag == 16) return i - 1;
    }
    return timeout;
}

int ipw_watch_start(IPW_INFO *info) {
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) {
        LOG(LOG_LEVEL_ERR, "pthread_attr_init() failed. (ret=%d) return(%d)", r, 14);
        mon_set_internal(&g_mon, 14);
        return 14;
    }
    struct AttrGuard {
        pthread_attr_t *a;
        ~AttrGuard() {
            int r = pthread_attr_destroy(a);
            if (r != 0) LOG(LOG_LEVEL_WARN, "pthread_attr_destroy() failed. (ret=%d) ignore.", r);
        }
    } attr_guard{&attr};
    pthread_t th;
    r = pthread_create(&th, &attr, ipw_exec_pingcmd, info);
    if (r != 0) {
        LOG(LOG_LEVEL_ERR, "pthread_create failed. (ret=%d) return(%d)", r, 15);
        mon_set_internal(&g_mon, 15);
        return 15;
    }
    int waited = ipw_wait_tout(info->timeout);
    if (waited != info->timeout) {
        LOG(LOG_LEVEL_INFO, "Not TO(%d)", waited);
    } else {
        int tf = toflag;
        if (tf == 1) {
            LOG(LOG_LEVEL_ERR, "Timeout in ping. (toflag=%d)", tf);
            std::unique_lock<std::mutex> lk(g_launch.m);
            char state = 0;
            bool dstate = !g_launch.reaped && info->checkprocstatus != 0 && g_launch.child != nullptr &&
                          ipw_get_proc_status(info->pid, &state) == 0 && state == 'D';
            // ESRCH: the command was reaped just now, after all
            int ke = g_launch.reaped || g_launch.child == nullptr ? 0 : g_launch.child->signal_group(SIGKILL);
            if (!g_launch.reaped && ke != ESRCH) {
                g_launch.abandoned = true;
                int kr = ke == 0 ? 0 : -1;
                lk.unlock();
                int code = 6;
                if (kr != 0) {
                    LOG(LOG_LEVEL_ERR, "kill() failed. (%d: %s) return(%d)", ke, strerror(ke), 16);
                    mon_set_internal(&g_mon, 16);
                    code = 6;
                }
                if (dstate) {
                    mon_set_text(&g_mon, "%s",
                                 "Ping process was timeout, but ignored because of uninterruptible sleep state.");
                    LOG(LOG_LEVEL_INFO, "return(%d)", 180);
                    code = 180;
                } else if (kr == 0) {
                    mon_set_text(&g_mon, "Ping was failed by timeout.  IP=%s...", info->address[0]);
                    code = 5;
                }
                join_or_leave(th);
                return code;
            }
            // the command ended just now: its result stands
        } else if (tf != 16) {
            LOG(LOG_LEVEL_ERR, "Timeout in internal process. (toflag=%d)", tf);
            {
                std::lock_guard<std::mutex> lk(g_launch.m);
                g_launch.abandoned = true;
                if (g_launch.child != nullptr) g_launch.child->signal_group(SIGKILL);
            }
            mon_set_internal(&g_mon, 7);
            join_or_leave(th);
            return 7;
        }
    }
    void *rv = nullptr;
    r = pthread_join(th, &rv);
    if (r != 0) {
        LOG(LOG_LEVEL_ERR, "pthread_join() failed. (ret=%d) return(%d).", r, 17);
        mon_set_internal(&g_mon, 17);
        return 17;
    }
    return static_cast<int>(reinterpret_cast<intptr_t>(rv));
}

// ---------------------------------------------------------------- main

namespace {

// Inner code of the check -> result.
int map_result(int code) {
    switch (code) {
        case 0:
        case 5:
        case 31:
        case 180:
        case 190: return code;
        default: break;
    }
    if (code >= 2 && code <= 23) return code + 100;
    return 189;
}

// Steps 2 to 11 of the start-up and the check; the caller runs the end.
int run(int argc, char **argv, IPW_INFO **pinfo) {
    if (ipw_xml_init() != 0) return 190;
    if (ipw_log_init() != 0) return 190;
    ipw_shmrm_attach();
    ipw_shmcm_attach();
    uid_t uid = geteuid();
    if (uid != 0) {
        LOG(LOG_LEVEL_ERR, "Not root. (uid=%d)", static_cast<int>(uid));
        mon_set_text(&g_mon, "%s", "User was not superuser.");
        return 190;
    }
    LOG(LOG_LEVEL_DETAIL, "user:root");
    IPW_INFO *info = static_cast<IPW_INFO *>(calloc(1, sizeof(IPW_INFO)));
    if (info == nullptr) {
        LOG(LOG_LEVEL_ERR, "malloc(%d) failed.", static_cast<int>(sizeof(IPW_INFO)));
        mon_set_internal(&g_mon, 190);
        return 190;
    }
    *pinfo = info;
    if (mon_scan_options(&g_mon, argc, argv, info->rscname, 0) != 0) {
        mon_set_text(&g_mon, "%s", "Option was invalid.");
        return 190;
    }
    LOG(LOG_LEVEL_INFO, "rsc:%s", info->rscname);
    int ret = ipw_xml_get_config(info);
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "ipw_xml_get_config() failed. (ret=%d)", ret);
        return 190;
    }
    ipw_xml_term();
    int ratio = 0, period = 0;
    ipw_shmcm_getratio(&ratio, &period);
    info->timeout = mon_time_limit(info->timeout, info->margin, ratio);

    ipw_shmrm_setmonprogress(info->rscname, 3);
    int result = map_result(ipw_watch_start(info));
    ipw_shmrm_setmonret(info->rscname, result);
    ipw_shmrm_setmonprogress(info->rscname, 4);
    LOG(LOG_LEVEL_DETAIL, "ipw_watch_start() succeeded.");
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    g_mon.spec = &kSpec;
    g_mon.inspath[0] = '\0';
    g_mon.shmbuf[0] = '\0';
    IPW_INFO *info = nullptr;
    int ret = run(argc, argv, &info);
    if (info != nullptr && info->rscname[0] != '\0') ipw_shmrm_setdescript(info->rscname);
    if (!g_worker_left) free(info);
    LOG(LOG_LEVEL_INFO, "ret(%d)", ret);
    ipw_shmcm_detach();
    ipw_shmrm_detach();
    ipw_xml_term();
    // A worker left behind may still log when its command ends: the log then
    // stays open until the process exits.
    if (!g_worker_left) ipw_log_term();
    return ret;
}
