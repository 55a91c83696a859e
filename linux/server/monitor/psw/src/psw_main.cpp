// Start-up of vtqpsw: options, monitor lookup, signals, monitor keys, the
// resident hand-off to a child that runs the supervision, and the final
// clean-up.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "psw.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtq_thread.h"
#include "vtqxml.h"

namespace {

// Stays SIGTERM unless psw_signal reads another number from the "rm" policy. psw_thread_create
// blocks this same number in new threads, so psw_signal has to run before threads are started.
int g_stopsig = SIGTERM;

// Writes a start-up failure for the monitor named so far.
void init_failure(const char *text) {
    // Results are stored under the monitor name, so a failure before psw_ckopt has copied one has
    // nowhere to go. If the name was read and a later option is bad, the failure is still written.
    if (g_pinfo->monname[0] == '\0') return;
    set_monret(g_pinfo->monname, PSW_EXIT_INIT);
    set_descript(g_pinfo->monname, text, PSW_DESCRIPT_SIZE);
}

}  // namespace

// Accepts --monitor and -n monname in either order and in upper or lower case. The exact count of
// 4 lets "vtqpsw --monitor -n mon1" pass and refuses a missing or extra word before parsing
// starts.
int psw_ckopt(int argc, char **argv) {
    PSW_ENTER();
    if (argc != 4) {
        PSW_TRACE(1, "invalid option(argc=%d).", argc);
        return static_cast<int>(PSW_EXIT(PSW_ERR_OPTION));
    }
    bool monitor = false;
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "--monitor") == 0) {
            monitor = true;
            PSW_TRACE(4, "option    : --monitor");
        } else if (strcasecmp(argv[i], "-n") == 0) {
            // The bound is tested first because argv[argc] is a null pointer. A word starting with
            // '-' is taken for the next option, so "-n --monitor mon1" is refused.
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                PSW_TRACE(1, "invalid option. must be specified monname.");
                return static_cast<int>(PSW_EXIT(PSW_ERR_OPTION));
            }
            ++i;
            // Too long a name is refused instead of cut, since a cut name could match a different
            // monitor in psw_monexist.
            if (strlen(argv[i]) > PSW_MONNAME_SIZE - 1) {
                PSW_TRACE(1, "invalid option. specified monname is too long.");
                return static_cast<int>(PSW_EXIT(PSW_ERR_OPTION));
            }
            snprintf(g_pinfo->monname, sizeof g_pinfo->monname, "%s", argv[i]);
            PSW_TRACE(4, "option    : -n %s", g_pinfo->monname);
        } else {
            PSW_TRACE(1, "invalid option.");
            return static_cast<int>(PSW_EXIT(PSW_ERR_OPTION));
        }
    }
    if (!monitor) {
        PSW_TRACE(1, "invalid option. must be specified --monitor.");
        return static_cast<int>(PSW_EXIT(PSW_ERR_OPTION));
    }
    // Four words can still end here: --monitor given three times, or an empty string after -n.
    if (g_pinfo->monname[0] == '\0') {
        PSW_TRACE(1, "invalid option. must be specified -n monname.");
        return static_cast<int>(PSW_EXIT(PSW_ERR_OPTION));
    }
    return static_cast<int>(PSW_EXIT(0));
}

// Searches two levels, the monitor types and then the monitors of each type, until the name
// matches. The match also sets g_type, on which psw_getprop and the resource table wrappers
// depend. xml_init must have loaded the configuration first.
int psw_monexist() {
    PSW_ENTER();
    char *types = nullptr;
    int size = 0, count = 0;
    int ret = xml_getenumval("/root/monitor/types", &types, &size, &count);
    if (ret != 0) return static_cast<int>(PSW_EXIT(ret));
    int result = PSW_ERR_NOMON;
    // The result steers the loop: PSW_ERR_NOMON means keep looking, 0 means found, and another
    // value is an error that ends the search.
    for (int i = 0; i < count && result == PSW_ERR_NOMON; ++i) {
        // The list is one block of fixed-size slots, so entry i starts i * VTQ_XML_ENUM_SLOT bytes
        // in.
        const char *type = types + static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT;
        std::string path = std::string("/root/monitor/") + type;
        char *mons = nullptr;
        int msize = 0, mcount = 0;
        ret = xml_getenumval(path.c_str(), &mons, &msize, &mcount);
        // Leaving before the free below loses nothing, because xml_getenumval hands back a null
        // list when it fails.
        if (ret != 0) {
            result = ret;
            break;
        }
        for (int j = 0; j < mcount; ++j) {
            if (strcmp(mons + static_cast<size_t>(j) * VTQ_XML_ENUM_SLOT, g_pinfo->monname) == 0) {
                snprintf(g_type, sizeof g_type, "%.31s", type);
                result = 0;
                break;
            }
        }
        if (mons != nullptr) {
            free(mons);
            PSW_TRACE(16, "free(mons) success.");
        }
    }
    if (types != nullptr) {
        free(types);
        PSW_TRACE(16, "free(types) success.");
    }
    if (result == PSW_ERR_NOMON) PSW_TRACE(1, "monitor(%s) not exist.", g_pinfo->monname);
    return static_cast<int>(PSW_EXIT(result));
}

// Records only the first stop request. The handler runs with both stop
// signals blocked and the agent's other threads never take them, so a second
// signal cannot run on top of the first one's handler; the exchange keeps one
// winner even so. g_sig is written last: the loop that sees it reads the kind.
void psw_sigh(int sig) {
    static std::atomic<int> taken{0};
    if (taken.exchange(1) != 0) return;
    // The flags decide the exit status: for SIGUSR1 leave() returns 0 or PSW_EXIT_NOTRECONF, for
    // the other signal -1, which psw_main turns into 255.
    if (sig == SIGUSR1)
        g_sig_usr1_flg = 1;
    else
        g_sig_other_flg = 1;
    g_sig = sig;
}

// Must follow xml_init, since it reads a policy, and precede psw_daemon, so that the resident
// child inherits the signal actions through fork. If the policy or the value cannot be read,
// SIGTERM remains the stop signal.
void psw_signal() {
    PSW_ENTER();
    g_stopsig = SIGTERM;
    int ret = xmllib_load_policy("rm");
    if (ret != 0) {
        PSW_TRACE(1, "xmllib_load_policy(%s) failed(%d).", "rm", ret);
    } else {
        int v = 0;
        if (xml_getval("/root/rm/polling/kill", VTQ_XMLTYPE_INT, &v, sizeof v) == 0) g_stopsig = v;
        ret = xmllib_unload_policy("rm");
        if (ret != 0) PSW_TRACE(1, "xmllib_unload_policy(%s) failed(%d), ignore.", "rm", ret);
    }
    for (int s = 1; s <= 30; ++s) {
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sigaddset(&sa.sa_mask, SIGUSR1);
        if (g_stopsig >= 1 && g_stopsig <= 30) sigaddset(&sa.sa_mask, g_stopsig);
        // Tested before the default list below, because SIGTERM is in both. With g_stopsig 15,
        // SIGTERM gets the handler; with g_stopsig 2, SIGINT gets it and SIGTERM keeps its default
        // action.
        if (s == g_stopsig || s == SIGUSR1) {
            sa.sa_handler = psw_sigh;
        } else if (s == SIGILL || s == SIGABRT || s == SIGFPE || s == SIGKILL || s == SIGSEGV || s == SIGTERM ||
                   s == SIGCHLD || s == SIGSTOP) {
            // SIGCHLD has to stay at default: if it were ignored, the kernel would discard the
            // status of ended children and the waitpid calls in psw_daemon and prckill could not
            // collect it.
            continue;  // default action
        } else {
            // Covers signals such as SIGHUP and SIGPIPE, whose default action would end the agent.
            sa.sa_handler = SIG_IGN;
        }
        sigaction(s, &sa, nullptr);
    }
    PSW_EXIT(0);
}

int psw_thread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    // The new thread inherits the mask: the stop signals then always reach
    // the supervising thread, one after the other.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGUSR1);
    // SIGKILL and SIGSTOP cannot be blocked, and a number outside 1 to 30 was given no handler by
    // psw_signal.
    if (g_stopsig >= 1 && g_stopsig <= 30 && g_stopsig != SIGKILL && g_stopsig != SIGSTOP)
        sigaddset(&stop, g_stopsig);
    return vtq_thread_create_blocking(thread, attr, fn, arg, &stop);
}

// Fills g_pinfo from the policy of g_type, so psw_monexist must have run. Only the process name is
// mandatory; the other values fall back to a default when they cannot be read.
int psw_getprop() {
    PSW_ENTER();
    PSW_INFO *info = g_pinfo;
    int ret = xmllib_load_policy(g_type);
    if (ret != 0) {
        PSW_TRACE(1, "xmllib_load_policy(%s) failed(%d).", g_type, ret);
        return static_cast<int>(PSW_EXIT(PSW_ERR_XML));
    }
    std::string base = std::string("/root/monitor/") + g_type + "@" + info->monname;
    // Resets v on failure, so the default holds whatever the library left in it. Paths look like
    // /root/monitor/psw@mon1/polling/interval.
    auto geti = [&](const char *rel, int def) {
        int v = def;
        if (xml_getval((base + rel).c_str(), VTQ_XMLTYPE_INT, &v, sizeof v) != 0) v = def;
        return v;
    };
    info->stoptimeout = geti("/polling/stoptimeout", 30);
    info->delaywarn = 80;
    {
        int v = 80;
        if (xml_getval("/root/cluster/delaywarn/monitor", VTQ_XMLTYPE_INT, &v, sizeof v) == 0) info->delaywarn = v;
    }
    info->interval = geti("/polling/interval", 5);
    info->timeout = geti("/polling/timeout", 60);
    info->margin = geti("/margin", 1);
    info->reconfirmation = geti("/polling/reconfirmation", 0);
    // Selects the mode of check_run: up to 1 binds and follows one process, above 1 counts the
    // matching processes.
    info->proc_count = geti("/parameters/processnum", 1);
    int result = 0;
    // A missing name only sets the result, so that the policy loaded above is still unloaded at
    // the end.
    if (xml_getval((base + "/parameters/processname").c_str(), VTQ_XMLTYPE_STRING, info->pname_str[0].name,
                   PSW_PNAME_SIZE) != 0) {
        PSW_TRACE(1, "get processname failed");
        result = PSW_ERR_XML;
    } else {
        int v = 1;
        if (xml_getval((base + "/parameters/outputprocess").c_str(), VTQ_XMLTYPE_INT, &v, sizeof v) != 0) {
            PSW_TRACE(2, "get outputprocess failed");
            v = 1;
        }
        // Reduced to 0 or 1 because the code that uses it compares with 1.
        info->logflag = v == 0 ? 0 : 1;
        long long sz = 1000000;
        if (xml_getval((base + "/parameters/processlogsize").c_str(), VTQ_XMLTYPE_INT, &sz, sizeof sz) != 0) {
            PSW_TRACE(2, "get processlogsize failed");
            sz = 1000000;
        }
        info->pslogsize = sz == 0 ? 1000000UL : static_cast<unsigned long>(sz);
        v = 1000;
        if (xml_getval((base + "/parameters/getproccnt").c_str(), VTQ_XMLTYPE_INT, &v, sizeof v) != 0) {
            PSW_TRACE(2, "get getproccnt failed");
            v = 1000;
        } else if (v <= 0) {
            PSW_TRACE(2, "getproccnt is illegal(%d)", v);
            v = 1000;
        }
        info->getproccnt = v;
        info->to_notreconfirmation_use = geti("/emergency/timeout/notreconfirmation/use", 0);
        PSW_TRACE(8, "stoptimeout    : %d", info->stoptimeout);
        PSW_TRACE(8, "interval       : %d", info->interval);
        PSW_TRACE(8, "timeout        : %d", info->timeout);
        PSW_TRACE(8, "margin         : %d", info->margin);
        PSW_TRACE(8, "reconfirmation : %d", info->reconfirmation);
        PSW_TRACE(8, "delaywarn      : %d", info->delaywarn);
        PSW_TRACE(8, "processnum     : %d", info->proc_count);
        PSW_TRACE(8, "processname    : %.256s", info->pname_str[0].name);
        PSW_TRACE(8, "logflag        : %d", info->logflag);
        PSW_TRACE(8, "pslogsize      : %ld", static_cast<long>(info->pslogsize));
        PSW_TRACE(8, "getproccnt     : %d", info->getproccnt);
        PSW_TRACE(8, "notreconfirmation : %d", info->to_notreconfirmation_use);
    }
    ret = xmllib_unload_policy(g_type);
    if (ret != 0) PSW_TRACE(1, "xmllib_unload_policy(%s) failed(%d), ignore.", g_type, ret);
    return static_cast<int>(PSW_EXIT(result));
}

// Signal 0 delivers nothing and only tests whether the pid can be signalled. Each failure, not
// just ESRCH, comes back as PSW_ERR_NOPROC.
int psw_pidw(pid_t pid) {
    if (kill(pid, 0) == 0) {
        PSW_TRACE(4, "pid %d:alive", pid);
        return 0;
    }
    if (errno == ESRCH)
        PSW_TRACE(2, "process(%d) not found.", pid);
    else
        PSW_TRACE(1, "kill(%d) failed(err:%d).", pid, errno);
    return PSW_ERR_NOPROC;
}

// Asks with SIGTERM, waits up to stoptimeout seconds for the end, then uses SIGKILL. psw_getprop
// must have set stoptimeout.
void prckill(pid_t pid) {
    PSW_ENTER();
    // Zero and negative pids would make kill address whole process groups.
    if (pid <= 0 || psw_pidw(pid) != 0) {
        PSW_EXIT(0);
        return;
    }
    if (kill(pid, SIGTERM) != 0)
        PSW_TRACE(1, "kill(%d, SIGTERM) failed(err:%d).", pid, errno);
    else
        PSW_TRACE(4, "kill(%d, SIGTERM) success.", pid);
    // Each pass sleeps 100 ms, so a stoptimeout of 30 gives 300 passes, about 30 seconds.
    int limit = g_pinfo->stoptimeout * 10;
    for (int i = 0; i < limit; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // waitpid also fails for a pid that is not a child of this process; the signal 0 probe
        // then tells whether it is gone.
        if (r < 0) {
            PSW_TRACE(8, "waitpid(pid=%d) failed(err:%d).", pid, errno);
            if (kill(pid, 0) != 0 && errno == ESRCH) {
                PSW_EXIT(0);
                return;
            }
        } else if (r == pid) {
            PSW_TRACE(4, "exit wait child process(pid=%d).", pid);
            PSW_EXIT(0);
            return;
        }
        usleep(100 * 1000);
    }
    PSW_TRACE(1, "kill(%d, SIGTERM) timeout!", pid);
    if (kill(pid, SIGKILL) != 0)
        PSW_TRACE(1, "kill(%d, SIGKILL) failed(err:%d).", pid, errno);
    else
        PSW_TRACE(4, "kill(%d, SIGKILL) success.", pid);
    // Does not block. A child that has not ended yet is taken over by init or a subreaper when
    // this process exits.
    waitpid(pid, nullptr, WNOHANG);
    PSW_EXIT(0);
}

// Forks, and returns in different ways on each side. The parent leaves through _exit(0) once the
// child's pid is in the resource table, or returns PSW_ERR_FORK or PSW_ERR_HANDOFF. The child
// returns 0 or one of its own errors, which is how psw_main tells them apart.
int psw_daemon(const char *monname) {
    PSW_ENTER();
    pid_t child = fork();
    if (child < 0) {
        PSW_TRACE(1, "fork() failed(err:%d).", errno);
        return static_cast<int>(PSW_EXIT(PSW_ERR_FORK));
    }
    if (child > 0) {
        // Waits for this child's pid: a pid an earlier run left in the table
        // does not end the wait.
        for (int i = 0; i < 250; ++i) {
            pid_t pid = 0;
            int ret = shmrm_getmonpid(nullptr, monname, &pid);
            if (ret != 0) {
                PSW_TRACE(1, "shmrm_getmonpid() failed(ret:%d).", ret);
            } else if (pid == child) {
                PSW_TRACE(4, "Get child PID(%d).", pid);
                // _exit skips exit handlers and stdio flushing, so output buffered before the fork
                // is not written by both processes.
                _exit(0);
            }
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                // The child ended before it was seen; it wrote its own result.
                PSW_TRACE(1, "shmrm_getmonpid() timeout(%d).", i + 1);
                return static_cast<int>(PSW_EXIT(PSW_ERR_HANDOFF));
            }
            usleep(100 * 1000);
        }
        PSW_TRACE(1, "shmrm_getmonpid() timeout(%d).", 250);
        // A child that never published its pid must not stay behind as a second, unknown resident.
        prckill(child);
        return static_cast<int>(PSW_EXIT(PSW_ERR_HANDOFF));
    }
    // the resident child
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // If a standard descriptor was closed at start, open may return 0, 1 or 2; that number is
        // now in use and must stay open.
        if (null > STDERR_FILENO) close(null);
    }
    // The entry the parent polls for. From here on the parent may be gone, so later failures are
    // reported by the child through psw_main.
    if (set_monpid(monname) != 0) return static_cast<int>(PSW_EXIT(PSW_ERR_SETMONPID));
    char path[1024] = "";
    if (xml_getval("/root/all/path", VTQ_XMLTYPE_STRING, path, sizeof path) != 0)
        return static_cast<int>(PSW_EXIT(PSW_ERR_XML));
    std::string bin = std::string(path) + "/bin";
    PSW_TRACE(16, "binpath   : %s", bin.c_str());
    if (chdir(bin.c_str()) != 0) {
        PSW_TRACE(1, "chdir() failed(err:%d).", errno);
        return static_cast<int>(PSW_EXIT(PSW_ERR_CHDIR));
    }
    return static_cast<int>(PSW_EXIT(0));
}

int psw_main(int argc, char **argv) {
    PSW_INFO info;
    memset(&info, 0, sizeof info);
    // Points into this stack frame, so the record is valid only while psw_main runs.
    g_pinfo = &info;
    snprintf(g_type, sizeof g_type, "%s", "psw");
    char module[] = "psw";
    traceopen(module);
    psw_mutex_init();

    int exitcode = PSW_EXIT_INIT;
    bool rm = false, pslog = false, child = false;
    pthread_t pslog_thread{};
    int ret = 0;
    // Runs once; each break leads to the shared clean-up below, which undoes just what was
    // reached.
    do {
        // Comes first because init_failure writes to this table; without it there is no place to
        // report to.
        if (shmrm_init() != 0) break;
        rm = true;
        ret = shmcm_attach();
        // Optional: without this attachment psw_shmcm_getratio leaves the ratio at 1 and
        // monitoring goes on.
        if (ret != 0) {
            PSW_TRACE(2, "shmcm_attach() failed. (ret=%d)", ret);
        } else {
            PSW_TRACE(8, "shmcm_attach() OK.");
            g_shmcmflag = 1;
        }
        if (psw_ckopt(argc, argv) != 0) {
            init_failure("Initialize error");
            break;
        }
        if (xml_init("psw") != 0 || psw_monexist() != 0) {
            init_failure("Initialize error");
            break;
        }
        if (geteuid() != 0) {
            PSW_TRACE(1, "not super user(uid=%d).", static_cast<int>(geteuid()));
            init_failure("Initialize error");
            break;
        }
        psw_signal();
        if (psw_getprop() != 0) {
            init_failure("Initialize error");
            break;
        }
        if (info.getproccnt > PSW_PAGE_RECORDS) {
            size_t bytes = sizeof(pst_status) * static_cast<size_t>(info.getproccnt);
            g_pst_p = static_cast<pst_status *>(malloc(bytes));
            if (g_pst_p == nullptr) {
                PSW_TRACE(1, "malloc(value:%d) failed(err:%d).", static_cast<int>(bytes), errno);
                init_failure("Initialize error");
                break;
            }
        }
        ret = psw_daemon(info.monname);
        // Only the parent gets these two codes. child stays false, so the clean-up does not wait
        // for threads that were never started here.
        if (ret == PSW_ERR_FORK || ret == PSW_ERR_HANDOFF) {
            init_failure("Initialize error");
            break;
        }
        child = true;
        if (ret != 0) {
            init_failure("Internal error");
            break;
        }
        if (info.logflag == 1 && psw_pslog_create_thread(&pslog_thread) == 0) pslog = true;
        ret = psw_domonitor();
        // -1 is the result of a stop signal other than SIGUSR1.
        exitcode = ret == -1 ? 255 : ret;
    } while (false);

    int waited = 0;
    if (child) {
        waited = psw_wait_thread(info.timeout - info.margin);
        if (pslog && (waited == 2 || waited == 3)) pthread_cancel(pslog_thread);
    }
    usleep(100 * 1000);
    // A thread that did not end may still take the mutex: it is left alone.
    if (waited == 0) psw_mutex_destroy();
    if (g_pst_p != nullptr) {
        free(g_pst_p);
        g_pst_p = nullptr;
        PSW_TRACE(16, "free(g_pst_p) success.");
    }
    // Undoes only the steps marked in g_xmlstep, so it may be called even when xml_init never ran
    // or stopped halfway.
    xml_term();
    if (g_shmcmflag > 0) {
        ret = shmcm_detach();
        if (ret != 0)
            PSW_TRACE(2, "shmcm_detach() failed. (ret=%d)", ret);
        else
            PSW_TRACE(8, "shmcm_detach() OK.");
        g_shmcmflag = 0;
    }
    if (rm) shmrm_term();
    PSW_TRACE(4, "exit(%d)", exitcode);
    traceclose();
    return exitcode;
}
