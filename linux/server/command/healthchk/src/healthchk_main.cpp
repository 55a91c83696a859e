// vtqhealthchk: tells whether the core daemons of the local server ("pm",
// "rc", "rm", "nm") are stalled, from the health clocks they keep in the
// common table (and, for "nm", the clock of the network-partition process in
// the node table). One line "<type> OK" or "<type> NG" per daemon checked.
// One instance at a time.
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "healthchk_core.h"
#include "single_instance.h"
#include "trace.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

#define HCHK_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

using namespace healthchk;

namespace {

constexpr const char *kType = "healthchk";
constexpr const char *kUsage = "\nUsage:   vtqhealthchk [-t pm | -t rc | -t rm | -t nm | -h]\n\n";
constexpr int kPathSize = 1024;
constexpr int kHelp = -1;  // healthchk_ckopt: -h given
constexpr int kEntries = 5;
// Also the bound of the loops over the four daemons, so this entry must stay last.
constexpr int kNpEntry = 4;  // the network-partition process, part of "nm"

// flag marks an entry to be judged, clock holds the low 32 bits of the clock as read, and diff is
// its age in ticks once the current time is known.
struct HEALTHCHK_PROC_INFO {
    int flag;
    char type[32];
    pid_t pid;
    int clock;
    uint32_t diff;
};

// Shared by healthchk_ckopt, which sets the flags, and check_clocks, which fills in clocks and
// ages; fill_table must run before both.
HEALTHCHK_PROC_INFO g_info[kEntries];

struct Settings {
    int logsize = 1000000, loglevel = 4;
    int interval = 60, margin = 5, use = 1, retry = 10;
};

// Each flag is set right after its step succeeds, so healthchk_term undoes just what was done,
// even when healthchk_init gave up halfway.
struct State {
    Settings set;
    char instpath[kPathSize] = {0};
    bool xml_init = false, config = false, policy = false, shmcm = false, shmnm = false;
};

const char *message(int code) {
    switch (code) {
    case HEALTHCHK_SUCCESS:
    case HEALTHCHK_NG: return nullptr;
    case HEALTHCHK_ERR_ROOT: return "Log in as root.";
    case HEALTHCHK_ERR_RUNNING: return "This command is already run.";
    case HEALTHCHK_ERR_OPTION: return "Invalid option.";
    case HEALTHCHK_ERR_DISABLED: return "The function of process stall monitor is disabled.";
    case HEALTHCHK_ERR_STOPPED: return "The cluster has been stopped.";
    case HEALTHCHK_ERR_SUSPENDED: return "The cluster has been suspended.";
    default: return "Internal error. Check if memory or OS resources are sufficient.";
    }
}

// Resets every entry and names it. healthchk_ckopt compares the -t argument with these names, and
// "nm" stands twice because the last entry is folded into the verdict of the one before it.
void fill_table() {
    const char *types[kEntries] = {"pm", "rc", "rm", "nm", "nm"};
    for (int i = 0; i < kEntries; ++i) {
        g_info[i] = HEALTHCHK_PROC_INFO{};
        std::snprintf(g_info[i].type, sizeof g_info[i].type, "%s", types[i]);
        g_info[i].pid = -1;
    }
}

// Sets flags in g_info and returns 0, kHelp or 4. The loops stop before kNpEntry, so "-t nm" flags
// only index 3; check_clocks decides about index 4 by itself. Names match without regard to case,
// and extra arguments are refused, even after -h.
int healthchk_ckopt(int argc, char **argv) {
    if (argc == 1) {
        for (int i = 0; i < kNpEntry; ++i) g_info[i].flag = 1;
        return 0;
    }
    if (argc == 2 && (strcasecmp(argv[1], "-h") == 0 || strcasecmp(argv[1], "--help") == 0)) return kHelp;
    if (argc == 3 && strcasecmp(argv[1], "-t") == 0) {
        for (int i = 0; i < kNpEntry; ++i) {
            if (strcasecmp(argv[2], g_info[i].type) == 0) {
                g_info[i].flag = 1;
                return 0;
            }
        }
    }
    return HEALTHCHK_ERR_OPTION;
}

// A setting, or its default when it cannot be read (the log keys and the
// others are logged with slightly different texts).
int get_int(const char *key, int def, bool logkey) {
    int v = 0, size = sizeof v;
    int ret = xmllib_get_value(key, VTQ_XMLTYPE_INT, &v, &size);
    if (ret != 0) {
        if (logkey)
            HCHK_TRACE(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed.(ret=%d)", key, ret);
        else
            HCHK_TRACE(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed(ret=%d)", key, ret);
        return def;
    }
    return v;
}

// Opens the library, the configuration and the policy in that order, reads the settings, then
// attaches both tables. An early return leaves the finished steps open for healthchk_term to
// close.
int healthchk_init(State &st) {
    int ret = xmllib_init(kType);
    if (ret != 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "xmllib_init(%s) failed.(ret=%d)", kType, ret);
        return HEALTHCHK_ERR_INTERNAL;
    }
    st.xml_init = true;
    ret = xmllib_load_config();
    if (ret != 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "xmllib_load_config() failed.(ret=%d)", ret);
        return HEALTHCHK_ERR_INTERNAL;
    }
    st.config = true;
    ret = xmllib_load_policy(kType);
    if (ret != 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed.(ret=%d)", kType, ret);
        return HEALTHCHK_ERR_INTERNAL;
    }
    st.policy = true;

    Settings &s = st.set;
    s.logsize = get_int("/root/healthchk/log/size", 1000000, true);
    s.loglevel = get_int("/root/healthchk/log/level", 4, true);
    // The configured log opens before the other settings are read, so that
    // their corrections are logged (the first log has level 0).
    traceclose();
    traceopen(kType, s.loglevel, s.logsize, nullptr);
    s.interval = get_int("/root/cluster/healthcheck/interval", 60, false);
    if (s.interval < 1) {
        HCHK_TRACE(LOG_LEVEL_WARN, "invalid hchkintv(%d):change to %d", s.interval, 60);
        s.interval = 60;
    }
    s.margin = get_int("/root/cluster/healthcheck/margin", 5, false);
    if (s.margin < 0) {
        HCHK_TRACE(LOG_LEVEL_WARN, "invalid hchkmargin(%d):change to %d", s.margin, 5);
        s.margin = 5;
    }
    s.use = get_int("/root/cluster/healthcheck/use", 1, false);
    s.retry = get_int("/root/cluster/healthcheck/retry", 10, false);
    if (s.retry < 0) {
        HCHK_TRACE(LOG_LEVEL_WARN, "invalid hchkretry(%d):change to %d", s.retry, 10);
        s.retry = 10;
    }
    HCHK_TRACE(LOG_LEVEL_INFO, "logsize  : %d, loglevel : %d", s.logsize, s.loglevel);
    HCHK_TRACE(LOG_LEVEL_INFO, "interval : %d, margin : %d, use : %d, retry : %d", s.interval, s.margin, s.use,
               s.retry);

    // A table that cannot be attached is answered as a stopped cluster, 11, and not as an internal
    // error.
    ret = shmcm_attach();
    if (ret != 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "shmcm_attach() failed.(ret=%d)", ret);
        return HEALTHCHK_ERR_STOPPED;
    }
    st.shmcm = true;
    ret = shmnm_attach();
    if (ret != 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "shmnm_attach() failed.(ret=%d)", ret);
        return HEALTHCHK_ERR_STOPPED;
    }
    st.shmnm = true;
    return 0;
}

// Unloads in the reverse order of loading, then detaches the tables. A failed step is logged and
// the rest still run; the reset at the end makes a second call do nothing.
void healthchk_term(State &st) {
    int ret;
    if (st.policy && (ret = xmllib_unload_policy(kType)) != 0)
        HCHK_TRACE(LOG_LEVEL_ERR, "xmllib_unload_policy(%s) failed.(ret=%d)", kType, ret);
    if (st.config && (ret = xmllib_unload_config()) != 0)
        HCHK_TRACE(LOG_LEVEL_ERR, "xmllib_unload_config() failed.(ret=%d)", ret);
    if (st.xml_init && (ret = xmllib_term()) != 0) HCHK_TRACE(LOG_LEVEL_ERR, "xmllib_term() failed.(ret=%d)", ret);
    if (st.shmcm && (ret = shmcm_detach()) != 0) HCHK_TRACE(LOG_LEVEL_ERR, "shmcm_detach() failed.(ret=%d)", ret);
    if (st.shmnm && (ret = shmnm_detach()) != 0) HCHK_TRACE(LOG_LEVEL_ERR, "shmnm_detach() failed.(ret=%d)", ret);
    st = State{};
}

// The install directory, the working folder and the core-file limit.
int loadinfo(State &st) {
    // The "all" policy is needed only inside this function, so every exit after a successful load
    // unloads it again.
    int ret = xmllib_load_policy("all");
    if (ret != 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "xmllib_load_policy(all) failed(ret:%d)", ret);
        return HEALTHCHK_ERR_INTERNAL;
    }
    int size = sizeof st.instpath;
    ret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, st.instpath, &size);
    if (ret != 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/path", ret);
        xmllib_unload_policy("all");
        return HEALTHCHK_ERR_INTERNAL;
    }
    // Eight spare bytes hold "/bin" and the terminator after the longest instpath: 1023 + 4 + 1 =
    // 1028, within 1032.
    char work[kPathSize + 8];
    std::snprintf(work, sizeof work, "%s/%s", st.instpath, "bin");
    // A failure is only logged, and the check goes on from the directory it was started in.
    if (chdir(work) != 0) HCHK_TRACE(LOG_LEVEL_DETAIL, "chdir(%s) failed(errno:%d)", work, errno);
    int core = 0;
    size = sizeof core;
    ret = xmllib_get_value("/root/all/core", VTQ_XMLTYPE_INT, &core, &size);
    if (ret != 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/core", ret);
        xmllib_unload_policy("all");
        return HEALTHCHK_ERR_INTERNAL;
    }
    if (core == 1) {
        HCHK_TRACE(LOG_LEVEL_INFO, "set RLIM_INFINITY");
        struct rlimit rl {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &rl);
    } else {
        HCHK_TRACE(LOG_LEVEL_INFO, "not set RLIM_INFINITY");
    }
    ret = xmllib_unload_policy("all");
    if (ret != 0) HCHK_TRACE(LOG_LEVEL_ERR, "xmllib_unload_policy(all) failed(ret:%d)", ret);
    HCHK_TRACE(LOG_LEVEL_INFO, "Install path : %s", st.instpath);
    HCHK_TRACE(LOG_LEVEL_INFO, "work directory : %s", work);
    return 0;
}

// Needs the healthchk policy from healthchk_init for the program's path and instpath from
// loadinfo, so it must run after both.
int healthchk_restart_check(const State &st) {
    char mod[kPathSize] = {0};
    int size = sizeof mod;
    int ret = xmllib_get_value("/root/healthchk/path", VTQ_XMLTYPE_STRING, mod, &size);
    if (ret != 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/healthchk/path", ret);
        return HEALTHCHK_ERR_INTERNAL;
    }
    char exe[SINGLE_PATH_SIZE];
    single_exe_path(st.instpath, mod, exe, sizeof exe);
    if (single_running(exe)) {
        HCHK_TRACE(LOG_LEVEL_ERR, "This command is already run");
        return HEALTHCHK_ERR_RUNNING;
    }
    return 0;
}

// Returns 0 when the daemons should be checked, else the exit code to end with. Action 0x1000005
// gives 0 with wait state 1 and 12 with wait state 0.
int healthchk_nodestat() {
    int action = 0;
    char type[32] = {0};
    int ret = shmcm_getaction(&action, type, nullptr);
    if (ret != 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "shmcm_getaction() failed.(ret=%d)", ret);
        return HEALTHCHK_ERR_INTERNAL;
    }
    Action a = classify_action(action);
    if (a == Action::kInvalid) {
        HCHK_TRACE(LOG_LEVEL_ERR, "invalid action(0x%08x)", static_cast<unsigned>(action));
        return HEALTHCHK_ERR_INTERNAL;
    }
    int waitstat = 0;
    // Only these two classes depend on the wait state; for the others state_result ignores the 0
    // left in waitstat.
    if (a == Action::kNoAction || a == Action::kResume) {
        ret = shmnm_getwaitstat(&waitstat);
        if (ret != 0) {
            HCHK_TRACE(LOG_LEVEL_ERR, "shmnm_getwaitstat() failed.(ret=%d)", ret);
            return HEALTHCHK_ERR_INTERNAL;
        }
    }
    return state_result(a, waitstat);
}

// Collects the clocks of all four daemons, takes the time once, then judges and prints only the
// flagged ones. A failed clock read ends it with 255 before any verdict line is printed.
int check_clocks(const Settings &s) {
    int nppid = 0;
    int ret = shmnm_getnppid(&nppid);
    if (ret != 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "shmnm_getnppid() failed.(ret=%d)", ret);
        // Without a readable process id, "nm" is judged by its own clock alone.
        nppid = 0;
    }
    g_info[kNpEntry].pid = nppid;

    long tck = sysconf(_SC_CLK_TCK);
    if (tck <= 0) {
        HCHK_TRACE(LOG_LEVEL_ERR, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, 100);
        tck = 100;
    } else {
        HCHK_TRACE(LOG_LEVEL_INFO, "sysconf(_SC_CLK_TCK) : %d", static_cast<int>(tck));
    }
    const uint32_t limit = limit_ticks(s.interval, s.margin, tck);

    // Every clock is read first, then the one current time they are all
    // compared with (healthchk_core.h: why after, not before).
    for (int i = 0; i < kNpEntry; ++i) {
        clock_t c = 0;
        ret = shmcm_gethealthcheck(g_info[i].type, &c);
        if (ret != 0) {
            HCHK_TRACE(LOG_LEVEL_ERR, "shmcm_gethealthcheck() failed.(ret=%d)", ret);
            return HEALTHCHK_ERR_INTERNAL;
        }
        // Just the low 32 bits are kept, the width in which clock_age subtracts; the int carries
        // the same bits and is cast back before use.
        g_info[i].clock = static_cast<int>(static_cast<uint32_t>(c));
    }
    // Index 4 takes part only when a partition process is known. Its flag is set whatever -t asked
    // for, but its verdict is reached only in the turn of "nm".
    if (nppid >= 1) {
        clock_t c = 0;
        ret = shmnm_gethealthcheck("nm", &c);
        if (ret != 0) {
            HCHK_TRACE(LOG_LEVEL_ERR, "shmnm_gethealthcheck() failed.(ret=%d)", ret);
            return HEALTHCHK_ERR_INTERNAL;
        }
        g_info[kNpEntry].clock = static_cast<int>(static_cast<uint32_t>(c));
        g_info[kNpEntry].flag = 1;
    }
    clock_t clocknow = xmllib_times(nullptr);
    const uint32_t now = static_cast<uint32_t>(clocknow);
    HCHK_TRACE(LOG_LEVEL_INFO, "intervalcl : 0x%lx, cnow : 0x%x, clocknow : 0x%lx", static_cast<unsigned long>(limit),
               now, static_cast<unsigned long>(clocknow));
    // The partition entry is skipped when its clock was not read: clock would still be 0 and the
    // age would mean nothing.
    for (auto &e : g_info)
        if (&e != &g_info[kNpEntry] || e.flag) e.diff = clock_age(now, static_cast<uint32_t>(e.clock));

    int result = HEALTHCHK_SUCCESS;
    for (int i = 0; i < kNpEntry; ++i) {
        const HEALTHCHK_PROC_INFO &e = g_info[i];
        if (!e.flag) continue;
        bool ng = e.diff > limit;
        HCHK_TRACE(ng ? LOG_LEVEL_ERR : LOG_LEVEL_INFO, ng ? "%s diff : 0x%x  (NG)" : "%s diff : 0x%x  (OK)", e.type,
                   e.diff);
        // Index 3 is "nm". It has one output line, NG if either its own clock or that of the
        // partition process is too old; the log shows the two separately.
        if (i == kNpEntry - 1 && g_info[kNpEntry].flag) {
            const HEALTHCHK_PROC_INFO &np = g_info[kNpEntry];
            bool npng = np.diff > limit;
            HCHK_TRACE(npng ? LOG_LEVEL_ERR : LOG_LEVEL_INFO,
                       npng ? "%s(np) diff : 0x%x  (NG)" : "%s(np) diff : 0x%x  (OK)", np.type, np.diff);
            ng = ng || npng;
        }
        std::printf("%s %s\n", e.type, ng ? "NG" : "OK");
        // One stalled daemon is enough for 100, and the loop goes on so that the others still get
        // their line.
        if (ng) result = HEALTHCHK_NG;
    }
    return result;
}

// The order decides which code wins when several apply. Options are judged before anything is
// loaded, so help needs no configuration, and the clocks are read only once the cluster state
// allows it.
int run(State &st, int argc, char **argv) {
    if (getuid() != 0) return HEALTHCHK_ERR_ROOT;
    umask(077);
    int ret = healthchk_ckopt(argc, argv);
    if (ret == kHelp) {
        std::fputs(kUsage, stdout);
        return HEALTHCHK_SUCCESS;
    }
    if (ret != 0) {
        std::fprintf(stderr, "%s\n", message(ret));
        std::fputs(kUsage, stdout);
        // The negative code keeps main from printing a second message: 4 becomes -4 here, and main
        // turns it back into exit code 4.
        return -ret;  // printed already
    }
    if ((ret = healthchk_init(st)) != 0) return ret;
    // healthchk_init has attached the tables by now, so with missing tables the answer is 11 even
    // when the check is switched off.
    if (st.set.use == 0) return HEALTHCHK_ERR_DISABLED;
    if ((ret = loadinfo(st)) != 0) return ret;
    if ((ret = healthchk_restart_check(st)) != 0) return ret;
    if ((ret = healthchk_nodestat()) != 0) return ret;
    return check_clocks(st.set);
}

}  // namespace

int main(int argc, char **argv) {
    fill_table();
    traceopen(kType, 0, 0, nullptr);
    State st;
    int ret = run(st, argc, argv);
    if (ret < 0) {
        ret = -ret;
    } else if (const char *m = message(ret); m != nullptr) {
        std::fprintf(stderr, "%s\n", m);
    }
    std::fflush(stdout);
    // Runs after every outcome of run, early returns included, and before traceclose because it
    // logs its own failures.
    healthchk_term(st);
    traceclose();
    return ret;
}
