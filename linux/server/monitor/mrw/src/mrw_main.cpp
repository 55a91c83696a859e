// vtqmrw: the message-receive agent. Holds a monitor whose result an outside
// service sets: it starts like the other agents, forks a resident child that
// only waits for SIGUSR1, registers the child's pid as the monitor's process
// in the resource table and exits 0. The child, stopped with SIGUSR1, writes
// the monitor's status text and ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "mon_skel.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Prepares the agent in a fixed order (user, XML library, log, table, options, configuration) and
// then splits into two processes. The parent registers the child and leaves; the child sleeps
// until the signal handler sets _mrwsigflag. g_mon holds the module state that the wrappers and
// LOG work on, and the child gets its own copy at the fork. Every end except the parent's
// successful one goes through finish(), which writes the text and closes the modules.
#define MRW_TARGET_SIZE 1024
// Includes the terminator, so an object may have 45 characters.
#define MRW_OBJECT_SIZE 46

// The agent record.
typedef struct _MRW_INFO {
    char rscname[MON_RSCNAME_SIZE];
    char target[MRW_TARGET_SIZE];
    char object[MRW_OBJECT_SIZE];
    int timeout;
} MRW_INFO;
static_assert(offsetof(MRW_INFO, rscname) == 0, "the monitor name comes first");

// The stop flag, set by the SIGUSR1 handler.
static volatile sig_atomic_t _mrwsigflag = 0;

namespace {

const MON_SPEC kSpec = {"mrw", 6, 0, 8, LOG_LEVEL_ERR, 1};
MON_STATE g_mon;  // _ploghandle, _xmliniflag, _shmrmflag, _shmbuf

#define LOG(level, ...) MON_LOG(&g_mon, (level), __VA_ARGS__)

}  // namespace

// ---------------------------------------------------------------- module wrappers
int mrw_xml_init() {
    LOG(LOG_LEVEL_DETAIL, "ENTRY...");
    int ret = mon_xml_init(&g_mon);
    LOG(LOG_LEVEL_DETAIL, "EXIT...");
    return ret;
}
int mrw_xml_term() { return mon_xml_term(&g_mon); }
int mrw_log_init() { return mon_log_init(&g_mon); }
int mrw_log_term() { return mon_log_term(&g_mon); }
int mrw_shmrm_attach() { return mon_shmrm_attach(&g_mon); }
int mrw_shmrm_detach() { return mon_shmrm_detach(&g_mon); }
int mrw_shmrm_setdescript(const char *name) { return mon_shmrm_setdescript(&g_mon, name); }

// Only sets the flag, since little else may be done in a signal handler; resident() polls it and
// does the logging.
void mrw_chk_signal(int) { _mrwsigflag = 1; }

// ---------------------------------------------------------------- configuration

int mrw_xml_get_config(MRW_INFO *info) {
    LOG(LOG_LEVEL_DETAIL, "ENTRY...");
    char host[256];
    if (mon_short_hostname(host, sizeof(host)) != 0) {
        LOG(LOG_LEVEL_ERR, "get_hostname() failed.");
        return 2;
    }
    LOG(LOG_LEVEL_INFO, "hostname: %s", host);
    if (g_mon.xmliniflag < 1) {
        LOG(LOG_LEVEL_WARN, "Not executed xmllib_init().");
        return 6;
    }
    int code = 0;
    // Record which loads succeeded, so that exactly those are undone below, the policy before the
    // configuration.
    bool config = false, policy = false;
    int ret = xmllib_load_config();
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_load_config(%s) failed. (ret=%d)", "mrw", ret);
        code = 7;
    } else {
        config = true;
        ret = xmllib_load_policy("mrw");
        if (ret != 0) {
            LOG(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed. (ret=%d)", "mrw", ret);
            code = 8;
        } else {
            policy = true;
        }
    }
    // A value that cannot be read is logged but leaves code at 0, so only a failed load makes the
    // function fail here. For a monitor r1 the first path is
    // /root/monitor/mrw@r1/parameters/target.
    if (code == 0) {
        const std::string mon = std::string("/root/monitor/mrw@") + info->rscname;
        std::string path = mon + "/parameters/target";
        int size = sizeof(info->target);
        ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, info->target, &size);
        if (ret != 0)
            LOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), ret);
        else
            LOG(LOG_LEVEL_INFO, "target: %s", info->target);
        path = mon + "/parameters/object";
        size = sizeof(info->object);
        ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, info->object, &size);
        if (ret != 0) {
            LOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), ret);
            if (ret == VTQ_XMLERR_NOTENOUGH_SIZE)
                LOG(LOG_LEVEL_ERR, "Object too long. (%s: at most %d characters)", path.c_str(), MRW_OBJECT_SIZE - 1);
        } else {
            LOG(LOG_LEVEL_INFO, "object: %s", info->object);
        }
        path = mon + "/polling/timeout";
        // Read into a local and copied only on success; otherwise timeout keeps the 0 that main()
        // gave it.
        int v = 0;
        size = sizeof(v);
        ret = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_INT, &v, &size);
        if (ret != 0)
            LOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed. (ret=%d)", path.c_str(), ret);
        else
            info->timeout = v;
    }
    if (policy) {
        ret = xmllib_unload_policy("mrw");
        if (ret != 0)
            LOG(LOG_LEVEL_ERR, "xmllib_unload_policy(%s) failed (ret=%d).", "mrw", ret);
        else
            LOG(LOG_LEVEL_DETAIL, "xmllib_unload_policy(%s) succeeded.", "mrw");
    } else {
        LOG(LOG_LEVEL_WARN, "Not executed load_policy().");
    }
    if (config) {
        ret = xmllib_unload_config();
        if (ret != 0)
            LOG(LOG_LEVEL_ERR, "xmllib_unload_config() failed. (ret=%d)", ret);
        else
            LOG(LOG_LEVEL_DETAIL, "xmllib_unload_config() succeeded.");
    } else {
        LOG(LOG_LEVEL_WARN, "Not executed load_config().");
    }
    LOG(LOG_LEVEL_DETAIL, "EXIT...");
    return code;
}

// ---------------------------------------------------------------- main

namespace {

// The common end of every process that reaches it.
int finish(MRW_INFO *info, int ret) {
    // The text goes first, while the table is still attached, and the log is closed last so that
    // the steps before it can still use it. Ends before the option scan come here with an empty
    // rscname.
    mrw_shmrm_setdescript(info->rscname);
    LOG(LOG_LEVEL_INFO, "return(%d)", ret);
    mrw_shmrm_detach();
    mrw_xml_term();
    mrw_log_term();
    return ret;
}

void on_signal(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

// The resident child: waits for SIGUSR1.
void resident() {
    setsid();
    // Keeps the child from holding the starter's terminal or pipes; a reader of such a pipe would
    // see no end of file while the child lives.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // If the agent was started with one of 0 to 2 closed, open() may return that very number,
        // and closing it would undo the redirection.
        if (null > 2) close(null);
    }
    LOG(LOG_LEVEL_INFO, "start daemon. (pid=%d)", static_cast<int>(getpid()));
    on_signal(SIGALRM, SIG_IGN);
    on_signal(SIGHUP, SIG_IGN);
    on_signal(SIGPIPE, SIG_IGN);
    on_signal(SIGCHLD, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A blocked signal mask is inherited through fork and exec, so a starter that blocks SIGUSR1
    // would otherwise leave a child that cannot be stopped.
    sigprocmask(SIG_UNBLOCK, &usr1, nullptr);
    LOG(LOG_LEVEL_INFO, "start main loop.");
    // A signal during the sleep ends it early. One that arrives between the test of the flag and
    // the sleep is noticed after at most 100 ms.
    const timespec tick = {0, 100 * 1000 * 1000};
    while (_mrwsigflag == 0) nanosleep(&tick, nullptr);
    LOG(LOG_LEVEL_INFO, "Receive signal.");
}

}  // namespace

int main(int argc, char **argv) {
    g_mon.spec = &kSpec;
    MRW_INFO info;
    memset(&info, 0, sizeof(info));

    uid_t uid = geteuid();
    if (uid != 0) {
        LOG(LOG_LEVEL_ERR, "Invalid uid. (user:not root[uid=%d])", static_cast<int>(uid));
        mon_set_text(&g_mon, "%s", "User was not superuser.");
        return finish(&info, 5);
    }
    LOG(LOG_LEVEL_INFO, "Valid uid. (user:root)");
    if (mrw_xml_init() != 0) return finish(&info, 6);
    if (mrw_log_init() != 0) return finish(&info, 8);
    mrw_shmrm_attach();
    if (mon_scan_options(&g_mon, argc, argv, info.rscname, 0) != 0) {
        mon_set_text(&g_mon, "%s", "Option was invalid.");
        return finish(&info, 3);
    }
    LOG(LOG_LEVEL_INFO, "Valid option. (rsc:%s)", info.rscname);
    // A failure here does not stop the start. The code is kept in ret and becomes the child's exit
    // code when it is stopped, for example 7 when the configuration cannot be loaded, while the
    // agent itself still exits 0.
    int ret = mrw_xml_get_config(&info);
    if (ret != 0)
        LOG(LOG_LEVEL_ERR, "mrw_xml_get_config() failed. (ret=%d)", ret);
    else
        LOG(LOG_LEVEL_INFO, "mrw_xml_get_config() succeeded.");

    // The stop handler is in place before the child exists, so a stop sent
    // right after the registration is never lost.
    on_signal(SIGUSR1, mrw_chk_signal);
    pid_t pid = fork();
    if (pid < 0) {
        LOG(LOG_LEVEL_ERR, "daemon() failed. (err=%d)", errno);
        pid_t self = getpid();
        if (shmrm_setmonpid("mrw", info.rscname, self) != 0)
            LOG(LOG_LEVEL_ERR, "shmrm_setmonpid() failed. (%s/%s/%d)", "mrw", info.rscname, static_cast<int>(self));
        mon_set_text(&g_mon, "%s", "Initialize error.");
        return finish(&info, 1);
    }
    if (pid > 0) {
        // Signal 0 only tests whether the process exists. A timeout of 3 allows at most two tries,
        // one second apart; 0 or 1 allows none and goes straight to the registration.
        for (int i = 0; i < info.timeout - 1; ++i) {
            if (kill(pid, 0) == 0) break;
            sleep(1);
        }
        int r = shmrm_setmonpid("mrw", info.rscname, pid);
        if (r == 0) exit(0);  // the child carries on; process exit tears down
        // Not registered: nobody could stop the child. It is stopped and
        // reaped here, and the agent reports the failure.
        LOG(LOG_LEVEL_ERR, "shmrm_setmonpid() failed. (ret=%d)", r);
        // SIGUSR1 lets the child end through finish(), which writes its own text. Waiting for it
        // first makes the failure text set below the later one.
        kill(pid, SIGUSR1);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        mon_set_text(&g_mon, "%s", "Initialize error.");
        return finish(&info, 1);
    }
    resident();
    return finish(&info, ret);
}
