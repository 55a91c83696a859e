// Monitor-wrapper framework: start-up, options, monitor lookup, signals,
// resident hand-off and the configuration and resource-table accessors.
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hamonw.h"
#include "traceopen.h"  // before trace.h: the monitors' traceopen(char *)
#include "trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

// Takes a wrapper agent from its command line to a resident child and wraps the configuration and
// resource-table libraries for the framework. hamonw_main runs the steps in a fixed order because
// each leans on earlier ones: the table is attached and the configuration loaded before the
// monitor lookup, which turns g_type from the module word into the monitor type that the table
// accessors pass on. Signal handling is set before the fork, so the child inherits it. g_xmlstep
// and g_rm_attached record what was opened, so one clean-up path serves a failure at any step.
char g_type[HAMONW_TYPE_SIZE] = "";
int g_stopto = 0;
pid_t g_pid = 0;
int g_xmlstep = 0;
int g_stopsig = SIGTERM;
std::atomic<int> g_sig{0};
std::atomic<int> g_sig_usr1_flg{0};
std::atomic<int> g_sig_other_flg{0};

// Hands ret back unchanged, so a function can trace and return in one statement. The cast through
// unsigned stops sign extension where long has 64 bits: -1 prints as 0xffffffff, not as sixteen f
// digits.
int hamonw_trace_exit(int level, const char *file, int line, const char *func, int ret) {
    trace(level, file, line, func, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(static_cast<unsigned>(ret)));
    return ret;
}

// Accepts the two options in either order and any letter case. With argc fixed at 4, "--monitor -n
// mon1" is read at i = 1 and 2, and the name at 3 is taken by the inner increment. monname must
// hold HAMONW_MONNAME_SIZE bytes.
int hamonw_ckopt(int argc, char **argv, char *monname) {
    HW_ENTER();
    if (argc != 4) {
        HW_TRACE(1, "invalid option(argc=%d).", argc);
        return HW_EXIT(HAMONW_ERR_OPTION);
    }
    bool monitor = false;
    monname[0] = '\0';
    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "--monitor") == 0) {
            monitor = true;
            HW_TRACE(4, "option    : --monitor");
        } else if (strcasecmp(argv[i], "-n") == 0) {
            // A name starting with '-' is taken for a forgotten argument, so a monitor with such a
            // name cannot be started. An empty name passes here and is refused by the monname[0]
            // test after the loop.
            if (i + 1 >= argc || argv[i + 1][0] == '-') {
                HW_TRACE(1, "invalid option. must be specified monname.");
                return HW_EXIT(HAMONW_ERR_OPTION);
            }
            ++i;
            // 31 characters are the longest that fit with the ending NUL. A longer name is refused
            // rather than cut, since a cut one could match a different monitor.
            if (strlen(argv[i]) > HAMONW_MONNAME_SIZE - 1) {
                HW_TRACE(1, "invalid option. specified monname is too long.");
                return HW_EXIT(HAMONW_ERR_OPTION);
            }
            snprintf(monname, HAMONW_MONNAME_SIZE, "%s", argv[i]);
            HW_TRACE(4, "option    : -n %s", monname);
        } else {
            HW_TRACE(1, "invalid option.");
            return HW_EXIT(HAMONW_ERR_OPTION);
        }
    }
    if (!monitor) {
        HW_TRACE(1, "invalid option. must be specified --monitor.");
        return HW_EXIT(HAMONW_ERR_OPTION);
    }
    if (monname[0] == '\0') {
        HW_TRACE(1, "invalid option. must be specified -n monname.");
        return HW_EXIT(HAMONW_ERR_OPTION);
    }
    return HW_EXIT(0);
}

// Searches type by type and stops at the first type that lists the name, so with a name under two
// types the earlier one wins. Both lists are blocks of fixed VTQ_XML_ENUM_SLOT slots, entry i
// starting at i times the slot size. A type without entries comes back as a NULL list with count 0
// and is passed over, while a failed enumeration ends the search with its own code.
int hamonw_monexist(const char *monname) {
    HW_ENTER();
    char *types = nullptr;
    int size = 0, count = 0;
    int ret = xml_getenumval("/root/monitor/types", &types, &size, &count);
    if (ret != 0) {
        // The list can be set even on failure, when the second library call inside xml_getenumval
        // fails after the allocation.
        free(types);
        return HW_EXIT(ret);
    }
    int result = HAMONW_ERR_NOMON;
    for (int i = 0; i < count && result == HAMONW_ERR_NOMON; ++i) {
        const char *type = types + static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT;
        // A type name that cannot stand in a key path is no type of ours.
        if (xmllib_check_name(type) != 0 || strchr(type, '@') != nullptr) continue;
        std::string path = std::string("/root/monitor/") + type;
        char *mons = nullptr;
        int msize = 0, mcount = 0;
        ret = xml_getenumval(path.c_str(), &mons, &msize, &mcount);
        if (ret != 0) {
            free(mons);
            result = ret;
            break;
        }
        for (int j = 0; j < mcount; ++j) {
            if (strcmp(mons + static_cast<size_t>(j) * VTQ_XML_ENUM_SLOT, monname) == 0) {
                // From here on the table accessors work on this type, so none of them may be
                // called for the monitor before this lookup has succeeded.
                snprintf(g_type, sizeof g_type, "%.31s", type);
                result = 0;
                break;
            }
        }
        if (mons != nullptr) {
            free(mons);
            HW_TRACE(16, "free(mons) success.");
        }
    }
    if (types != nullptr) {
        free(types);
        HW_TRACE(16, "free(types) success.");
    }
    if (result == HAMONW_ERR_NOMON) HW_TRACE(1, "monitor(%s) not exist.", monname);
    return HW_EXIT(result);
}

// Never fails: when the policy or the value cannot be read, or the value is out of range, SIGTERM
// stays the stop signal. The "rm" policy is loaded for this one read only and unloaded again.
void hamonw_signal(void) {
    HW_ENTER();
    g_stopsig = SIGTERM;
    int ret = xmllib_load_policy("rm");
    if (ret != 0) {
        HW_TRACE(1, "xmllib_load_policy(%s) failed(%d).", "rm", ret);
    } else {
        int v = 0;
        if (xml_getval("/root/rm/polling/kill", VTQ_XMLTYPE_INT, &v, sizeof v) == 0) {
            // SIGKILL and SIGSTOP can be neither caught nor ignored, so a wrapper configured with
            // one could not record the stop request. A value of 0 or 31 also falls back to
            // SIGTERM.
            if (v >= 1 && v <= 30 && v != SIGKILL && v != SIGSTOP)
                g_stopsig = v;
            else
                HW_TRACE(2, "invalid stop signal(%d), SIGTERM is used.", v);
        }
        ret = xmllib_unload_policy("rm");
        if (ret != 0) HW_TRACE(1, "xmllib_unload_policy(%s) failed(%d), ignore.", "rm", ret);
    }
    HW_TRACE(8, "stop signal : %d", g_stopsig);
    for (int s = 1; s <= 30; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;  // cannot be changed
        // The zeroed structure leaves SA_RESTART off, so a stop signal interrupts a blocking call
        // such as sleep instead of letting it run on.
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        // Both stop signals are blocked while the handler runs: a second one
        // waits for the first one's handler and finds the request recorded.
        sigaddset(&sa.sa_mask, SIGUSR1);
        sigaddset(&sa.sa_mask, g_stopsig);
        // This test must come before the default list: SIGTERM is in both when it is the stop
        // signal and then needs the handler. With another stop signal configured, SIGTERM keeps
        // its default action and ends the process. SIGCHLD stays at default because ignoring it
        // would make the kernel reap children itself, and waitpid in hamonw_daemon could not
        // report how the child ended.
        if (s == g_stopsig || s == SIGUSR1) {
            sa.sa_handler = hamonw_sigh;
        } else if (s == SIGILL || s == SIGABRT || s == SIGFPE || s == SIGSEGV || s == SIGTERM || s == SIGCHLD ||
                   s == SIGSTOP) {
            sa.sa_handler = SIG_DFL;
        } else {
            sa.sa_handler = SIG_IGN;
        }
        sigaction(s, &sa, nullptr);
    }
    HW_EXIT_VOID();
}

// Only the child returns 0 from here. Its pid is published before the path lookup and chdir, so
// the first process may already have exited with 0 when one of those fails, and the child then
// ends with HAMONW_EXIT_INIT.
int hamonw_daemon(const char *monname) {
    HW_ENTER();
    pid_t child = fork();
    if (child < 0) {
        HW_TRACE(1, "fork() failed(err:%d).", errno);
        return HW_EXIT(HAMONW_ERR_FORK);
    }
    if (child > 0) {
        // Waits for this child's own pid: a pid an earlier run left in the
        // table does not end the wait, nor does a child that ended at once.
        for (int i = 0; i < HAMONW_HANDOFF_TRIES; ++i) {
            pid_t pid = 0;
            int ret = shmrm_getmonpid(nullptr, monname, &pid);
            // A failed read only uses up one try, and the table is read again a second later.
            if (ret != 0) {
                HW_TRACE(1, "shmrm_getmonpid() failed(ret:%d).", ret);
            } else if (pid == child) {
                HW_TRACE(4, "Get child PID(%d).", pid);
                // _exit skips the exit handlers and the flushing of stdio buffers copied by the
                // fork, which the child still owns. hamonw_main's clean-up is therefore not run in
                // the first process after a successful fork.
                _exit(0);
            }
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                HW_TRACE(1, "child process(pid=%d) ended before its pid was set(status=%#x).", child, status);
                _exit(1);
            }
            sleep(1);
        }
        HW_TRACE(1, "shmrm_getmonpid() timeout(%d).", HAMONW_HANDOFF_TRIES);
        // A child that has not published its pid must not live on unseen after the start was
        // reported as failed.
        prckill(child);
        _exit(1);
    }
    // the resident child: a session of its own, no terminal or pipe of the
    // process that started the agent
    setsid();
    // O_CLOEXEC covers only this extra descriptor. The copies made by dup2 do not carry the flag
    // and stay open in commands started later.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // If a standard descriptor was closed at start, open may have returned 0, 1 or 2, which
        // then has to stay open.
        if (null > STDERR_FILENO) close(null);
    }
    // The child's getpid() is the value fork returned to the first process, which is what ends the
    // wait there.
    if (set_monpid(monname) != 0) return HW_EXIT(HAMONW_ERR_SETMONPID);
    char path[HAMONW_PATH_SIZE] = "";
    // The install path gets "/bin" appended, so "/opt/x" gives "/opt/x/bin". Commands started
    // later inherit that working directory.
    if (xml_getval("/root/all/path", VTQ_XMLTYPE_STRING, path, sizeof path) != 0) return HW_EXIT(HAMONW_ERR_XML);
    std::string bin = std::string(path) + "/bin";
    HW_TRACE(8, "binpath   : %s", bin.c_str());
    if (chdir(bin.c_str()) != 0) {
        HW_TRACE(1, "chdir() failed(err:%d).", errno);
        return HW_EXIT(HAMONW_ERR_CHDIR);
    }
    return HW_EXIT(0);
}

// A break leaves the start-up chain at the first failing step. The step's own code shows only in
// the trace, because the exit code becomes HAMONW_EXIT_INIT. Once started is set, the result of
// hamonw_domonitor is the exit code.
int hamonw_main(int argc, char **argv, const char *module) {
    HAMONW_INFO info;
    memset(&info, 0, sizeof info);
    snprintf(g_type, sizeof g_type, "%s", module);
    char word[HAMONW_TYPE_SIZE];
    // A separate copy of the module word, since hamonw_monexist overwrites g_type while xml_init
    // still needs the module word.
    snprintf(word, sizeof word, "%s", module);
    traceopen(word);

    int result = 0;
    bool started = false;
    do {
        if ((result = shmrm_init()) != 0) break;
        if ((result = hamonw_ckopt(argc, argv, info.monname)) != 0) break;
        if ((result = xml_init(word)) != 0) break;
        if ((result = hamonw_monexist(info.monname)) != 0) break;
        if (geteuid() != 0) {
            HW_TRACE(1, "not super user(uid=%d).", static_cast<int>(geteuid()));
            result = HAMONW_ERR_NOTROOT;
            break;
        }
        hamonw_signal();
        if ((result = hamonw_getprop(&info)) != 0) break;
        if ((result = hamonw_daemon(info.monname)) != 0) break;
        started = true;
        result = hamonw_domonitor(&info);
    } while (false);
    if (!started) result = HAMONW_EXIT_INIT;
    // Both calls are harmless when their start-up step was never reached. The trace log is closed
    // last because they write to it.
    xml_term();
    shmrm_term();
    HW_TRACE(4, "exit(%d)", result);
    traceclose();
    return result;
}

// ---------------------------------------------------------------- configuration
int xml_init(const char *type) {
    HW_ENTER();
    int ret = xmllib_init(type);
    if (ret != 0) {
        HW_TRACE(1, "xmllib_init() failed(%d).", ret);
        return HW_EXIT(HAMONW_ERR_XML);
    }
    // Each bit is set only after its step succeeded, and a failure leaves the earlier bits for
    // xml_term. If loading the configuration fails, g_xmlstep is 0x1 | 0x2 = 0x3, so only the
    // policy and the library are released.
    g_xmlstep |= HAMONW_XMLSTEP_INIT;
    ret = xmllib_load_policy("all");
    if (ret != 0) {
        HW_TRACE(1, "xmllib_load_policy(%s) failed(%d).", "all", ret);
        return HW_EXIT(HAMONW_ERR_XML);
    }
    g_xmlstep |= HAMONW_XMLSTEP_POLICY;
    ret = xmllib_load_config();
    if (ret != 0) {
        HW_TRACE(1, "xmllib_load_config() failed(%d).", ret);
        return HW_EXIT(HAMONW_ERR_XML);
    }
    g_xmlstep |= HAMONW_XMLSTEP_CONFIG;
    return HW_EXIT(0);
}

// Undoes the steps of xml_init in reverse order and goes on after a failure, so one failed unload
// does not keep the rest open. Clearing g_xmlstep makes a second call do nothing.
int xml_term(void) {
    HW_ENTER();
    int result = 0, ret;
    if (g_xmlstep & HAMONW_XMLSTEP_CONFIG) {
        if ((ret = xmllib_unload_config()) != 0) {
            HW_TRACE(1, "xmllib_unload_config() failed(%d).", ret);
            result = HAMONW_ERR_XML;
        }
    }
    if (g_xmlstep & HAMONW_XMLSTEP_POLICY) {
        if ((ret = xmllib_unload_policy("all")) != 0) {
            HW_TRACE(1, "xmllib_unload_policy(%s) failed(%d).", "all", ret);
            result = HAMONW_ERR_XML;
        }
    }
    if (g_xmlstep & HAMONW_XMLSTEP_INIT) {
        if ((ret = xmllib_term()) != 0) {
            HW_TRACE(1, "xmllib_term() failed(%d).", ret);
            result = HAMONW_ERR_XML;
        }
    }
    g_xmlstep = 0;
    return HW_EXIT(result);
}

// The library takes the size by pointer, so it works on a copy and the caller's size stays as it
// was. Library errors are all folded into HAMONW_ERR_XML, with the original code only in the
// trace.
int xml_getval(const char *path, int type, void *value, int size) {
    HW_ENTER16();
    int n = size;
    int ret = xmllib_get_value(path, type, value, &n);
    if (ret != 0) {
        HW_TRACE(1, "xmllib_get_value(%s) failed(%d).", path, ret);
        return HW_EXIT16(HAMONW_ERR_XML);
    }
    return HW_EXIT16(0);
}

int xml_getenumsz(const char *path, int *size, int *num) {
    HW_ENTER16();
    *size = 0;
    int ret = xmllib_enum_value(path, nullptr, size);
    // The call without a buffer only asks for the size needed, so "not enough size" is an expected
    // answer here and counts as success.
    if (ret == VTQ_XMLERR_SUCCESS || ret == VTQ_XMLERR_NOTENOUGH_SIZE) {
        if (*size == 0) {
            HW_TRACE(1, "xmllib_enum_value(%s) size error.", path);
            *num = 0;
            return HW_EXIT16(HAMONW_ERR_ENUMSIZE);
        }
        *num = *size / VTQ_XML_ENUM_SLOT;
        return HW_EXIT16(0);
    }
    // Other library errors are reported as an empty list with result 0. hamonw_monexist relies on
    // this to go on past a type it cannot enumerate.
    HW_TRACE(1, "xmllib_enum_value(%s) failed(%d).", path, ret);
    *num = 0;
    *size = 0;
    return HW_EXIT16(0);
}

// Asks for the size, allocates it, then fetches the entries. The caller frees *list, also after a
// failure. Result 0 with a NULL list means there are no entries, so the count has to be checked
// before the list is used.
int xml_getenumval(const char *path, char **list, int *size, int *num) {
    HW_ENTER16();
    *list = nullptr;
    int ret = xml_getenumsz(path, size, num);
    if (ret != 0) return HW_EXIT16(ret);
    if (*num > 0 && *size > 0) {
        char *buf = static_cast<char *>(malloc(static_cast<size_t>(*size)));
        if (buf == nullptr) {
            HW_TRACE(1, "malloc(value:%d) failed(err:%d).", *size, errno);
            return HW_EXIT16(HAMONW_ERR_NOMEM);
        }
        HW_TRACE(16, "malloc(value:%d) success.", *size);
        memset(buf, 0, static_cast<size_t>(*size));
        *list = buf;
        // size goes in as the buffer's capacity and may come back changed, so the count is worked
        // out again from it.
        ret = xmllib_enum_value(path, buf, size);
        if (ret != 0) {
            HW_TRACE(1, "xmllib_enum_value(%s) failed(%d).", path, ret);
            return HW_EXIT16(HAMONW_ERR_XML);
        }
        *num = *size / VTQ_XML_ENUM_SLOT;
    }
    return HW_EXIT16(0);
}

// ---------------------------------------------------------------- resource table
static bool g_rm_attached = false;

int shmrm_init(void) {
    int ret = shmrm_attach();
    if (ret != 0) {
        HW_TRACE(1, "shmrm_attach() failed(%d).", ret);
        return HAMONW_ERR_SHMRM_INIT;
    }
    g_rm_attached = true;
    HW_TRACE(8, "shmrm_attach() success.");
    return 0;
}

// The flag is cleared only after a successful detach, so a later call tries again after a failure.
// Without an attach it returns 0 at once.
int shmrm_term(void) {
    if (!g_rm_attached) return 0;
    int ret = shmrm_detach();
    if (ret != 0) {
        HW_TRACE(1, "shmrm_detach() failed(%d).", ret);
        return HAMONW_ERR_SHMRM_TERM;
    }
    g_rm_attached = false;
    HW_TRACE(8, "shmrm_detach() success.");
    return 0;
}

int get_monret(const char *monname, int *ret) {
    int r = shmrm_getmonret(g_type, monname, ret);
    if (r != 0) {
        HW_TRACE(1, "shmrm_getmonret() failed(%d).", r);
        return HAMONW_ERR_GETMONRET;
    }
    HW_TRACE(8, "shmrm_getmonret() success.");
    return 0;
}

int set_monret(const char *monname, int ret) {
    int r = shmrm_setmonret(g_type, monname, ret);
    if (r != 0) {
        HW_TRACE(1, "shmrm_setmonret() failed(%d).", r);
        return HAMONW_ERR_SETMONRET;
    }
    HW_TRACE(8, "shmrm_setmonret() success.");
    return 0;
}

// Publishes the calling process's own pid, so it has to run in the resident child after the fork.
int set_monpid(const char *monname) {
    int r = shmrm_setmonpid(g_type, monname, getpid());
    if (r != 0) {
        HW_TRACE(1, "shmrm_setmonpid() failed(%d).", r);
        return HAMONW_ERR_SETMONPID;
    }
    HW_TRACE(8, "shmrm_setmonpid() success.");
    return 0;
}

// size is the capacity of buf. The length the library may write back stays in the local copy and
// does not reach the caller.
int get_descript(const char *monname, char *buf, int size) {
    int n = size;
    int r = shmrm_getdescript(nullptr, g_type, monname, buf, &n);
    if (r != 0) {
        HW_TRACE(1, "shmrm_getdescript() failed(%d).", r);
        return HAMONW_ERR_GETDESCRIPT;
    }
    HW_TRACE(8, "shmrm_getdescript() success.");
    return 0;
}
