// vtqbwctrl: ends the start-up wait of the local node manager (-c: sets the
// start-up wait flag in the node table, then waits until the server is
// active) and shows or switches the registry setting that says whether
// network partitions are resolved at cluster start (--np [on|off]).
// Every result line is printed, traced and written to the user log.
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bwctrl_opt.h"
#include "single_instance.h"
#include "trace.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqreg.h"
#include "vtqxml.h"

#define BWCTRL_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr const char *kType = "bwctrl";
constexpr int kDefaultTimeout = 120;

// These values are both the codes in the result lines and the exit status of the process. Those
// without a text of their own in result_format appear as an internal error.
enum {
    BWCTRL_SUCCESS = 0,
    BWCTRL_ERR_ROOT = 1,
    BWCTRL_ERR_RUNNING = 2,
    BWCTRL_ERR_OPTION = 4,
    BWCTRL_ERR_INSTPATH = 6,
    BWCTRL_ERR_SHM = 7,
    BWCTRL_ERR_NOTWAIT = 9,
    BWCTRL_ERR_ACTIVE = 10,
    BWCTRL_ERR_TIMEOUT = 11,
    BWCTRL_ERR_POLICY = 14,
    BWCTRL_ERR_REGINIT = 50,
    BWCTRL_ERR_REGSET = 51,
};

const char kUsage[] =
    "\n"
    "Usage: vtqbwctrl -c               : Cancel waiting for cluster synchronization\n"
    "       vtqbwctrl --np [on|off]    : Network partition resolution settings\n"
    "\n";

// Shared by the whole run: loadinfo fills instpath, bwctrl_checkopt the other fields. main clears
// it first, since the option reader sets only what it finds.
BWCTRL_OPT g_opt;
// Set only after xmllib_init succeeded, so that bwctrl_term does not shut down a library that
// never started.
bool g_xml_init = false;

// The usage text, on standard output.
void bwctrl_putusage() { std::fputs(kUsage, stdout); }

// The result line of a code (the code goes in place of %d).
const char *result_format(int code) {
    // Each text must hold exactly one %d, because put_result passes it as the format with the code
    // as its only argument. Code 7 has no case and gives "Internal error.(code: 7)".
    switch (code) {
    case BWCTRL_SUCCESS: return "Command succeeded.(code:%d)";
    case BWCTRL_ERR_ROOT: return "Login as Root(code:%d)";
    case BWCTRL_ERR_OPTION: return "Invalid option.(code: %d)";
    case BWCTRL_ERR_NOTWAIT: return "The cluster is not waiting for synchronization.(code: %d)";
    case BWCTRL_ERR_ACTIVE: return "Cluster service has already been started.(code: %d)";
    case BWCTRL_ERR_TIMEOUT: return "Command Timeout.(code: %d)";
    default: return "Internal error.(code: %d)";
    }
}

// Prints "  <line>\n", traces it and hands "<code> : <line>" to the user log.
void put_result(int code) {
    char line[256];
    std::snprintf(line, sizeof line, result_format(code), code);
    std::printf("  %s\n", line);
    std::fflush(stdout);
    BWCTRL_TRACE(LOG_LEVEL_INFO, "%s", line);
    // The zeroed table leaves any destination after the first one empty.
    char dest[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN] = {};
    std::snprintf(dest[0], sizeof dest[0], "%s", "userlog");
    char msg[LOG_CMD_MSGMAX + 1];
    // The code appears twice in the user log, for example "4 : Invalid option.(code: 4)".
    std::snprintf(msg, sizeof msg, "%d : %s", code, line);
    void *h = nullptr;
    // The user log goes through the handle of the open trace, so put_result has to run before
    // traceclose.
    tracehandle(&h);
    int ret = log_cmdwrite(h, dest, "INFO", 0, msg);
    if (ret != 0) BWCTRL_TRACE(LOG_LEVEL_ERR, "log_cmdwrite() failed.(code:%d)", ret);
}

// A failed read is traced and answered with def, so the caller cannot tell a default from a
// configured value.
int get_int(const char *key, int def) {
    int v = 0, size = sizeof v;
    int ret = xmllib_get_value(key, VTQ_XMLTYPE_INT, &v, &size);
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed.(code:%d)", key, ret);
        return def;
    }
    return v;
}

// Start-up of the configuration; nothing here ends the run.
void bwctrl_init() {
    int ret = xmllib_init(kType);
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_init(%s) failed.(code:%d)", kType, ret);
    } else {
        g_xml_init = true;
        // Configuration and policy are loaded independently: a failure of the first does not stop
        // the second, and values that cannot be read later fall back or fail where they are used.
        if ((ret = xmllib_load_config()) != 0)
            BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_load_config() failed.(code:%d)", ret);
        if ((ret = xmllib_load_policy(kType)) != 0)
            BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed.(code:%d)", kType, ret);
    }
    int size = get_int("/root/bwctrl/log/size", 1000000);
    int level = get_int("/root/bwctrl/log/level", 4);
    BWCTRL_TRACE(LOG_LEVEL_INFO, "logsize  : %d", size);
    BWCTRL_TRACE(LOG_LEVEL_INFO, "loglevel : %d", level);
    // main opened the trace with level 0 and size 0, before any setting could be read. It is
    // closed and opened again here to apply the configured level and size.
    traceclose();
    // A log that cannot be opened again leaves the command without a trace
    // (the trace module then writes nothing); the run goes on.
    traceopen(kType, level, size, nullptr);
}

void bwctrl_term() {
    if (g_xml_init) {
        int ret;
        // Released in the reverse order of bwctrl_init; a failing step is traced and the next one
        // still runs.
        if ((ret = xmllib_unload_policy(kType)) != 0) BWCTRL_TRACE(LOG_LEVEL_ERR, "unload_policy failed.(code:%d)", ret);
        if ((ret = xmllib_unload_config()) != 0) BWCTRL_TRACE(LOG_LEVEL_ERR, "unload_config failed.(code:%d)", ret);
        if ((ret = xmllib_term()) != 0) BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_term failed.(code:%d)", ret);
        g_xml_init = false;
    }
}

int loadinfo() {
    // The policy "all" is needed only for the values read in this function, so it is unloaded on
    // the failure path as well as at the end.
    int ret = xmllib_load_policy("all");
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_load_policy(all) failed(ret:%d)", ret);
        return BWCTRL_ERR_POLICY;
    }
    int size = sizeof g_opt.instpath;
    ret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, g_opt.instpath, &size);
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/path", ret);
        g_opt.instpath[0] = '\0';
        xmllib_unload_policy("all");
        return BWCTRL_ERR_INSTPATH;
    }
    // The 8 extra bytes hold "/bin" and the terminator: an install path of 1023 characters needs
    // 1023 + 4 + 1 = 1028 of the 1032 bytes.
    char work[BWCTRL_PATH_SIZE + 8];
    std::snprintf(work, sizeof work, "%s/%s", g_opt.instpath, "bin");
    // A failed change of folder is traced only; the command goes on in the folder it was started
    // from.
    if (chdir(work) != 0) BWCTRL_TRACE(LOG_LEVEL_DETAIL, "chdir(%s) failed(errno:%d)", work, errno);
    int core = 0;
    size = sizeof core;
    ret = xmllib_get_value("/root/all/core", VTQ_XMLTYPE_INT, &core, &size);
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/core", ret);
    } else if (core == 1) {
        BWCTRL_TRACE(LOG_LEVEL_INFO, "set RLIM_INFINITY");
        struct rlimit rl {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &rl);
    } else {
        BWCTRL_TRACE(LOG_LEVEL_INFO, "not set RLIM_INFINITY");
    }
    ret = xmllib_unload_policy("all");
    if (ret != 0) BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_unload_policy(all) failed(ret:%d)", ret);
    BWCTRL_TRACE(LOG_LEVEL_ERR, "Install path : %s", g_opt.instpath);
    BWCTRL_TRACE(LOG_LEVEL_ERR, "work directory : %s", work);
    return 0;
}

// Another process running <install>/<configured path>: 2. Without a
// configured path the check is skipped.
int bwctrl_restart_check() {
    char mod[BWCTRL_PATH_SIZE] = {0};
    int size = sizeof mod;
    int ret = xmllib_get_value("/root/bwctrl/path", VTQ_XMLTYPE_STRING, mod, &size);
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/bwctrl/path", ret);
        return 0;
    }
    char exe[SINGLE_PATH_SIZE];
    // Uses the install path that loadinfo stored, so this check must come after it.
    single_exe_path(g_opt.instpath, mod, exe, sizeof exe);
    if (single_running(exe)) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "This command is already run");
        return BWCTRL_ERR_RUNNING;
    }
    return 0;
}

int wait_active() {
    // The flag is set before the first look at the state, since it is what asks for the end of the
    // wait. bwctrl_BootWaitCancel calls this only while the state is 0.
    int ret = shmnm_setbwflag(1);
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "shmnm_setbwflag failed.(code:%d)", ret);
        return BWCTRL_ERR_SHM;
    }
    int timeout = g_opt.timeout;
    // 0 stands for no time-out given, so "-w 0" also takes the configured value, or 120 when that
    // cannot be read.
    if (timeout == 0) {
        int t = 0, size = sizeof t;
        ret = xmllib_get_value("/root/bwctrl/timeout", VTQ_XMLTYPE_INT, &t, &size);
        if (ret != 0) {
            BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib get value failed.(code:%d)", ret);
            t = kDefaultTimeout;
        }
        timeout = t;
    }
    BWCTRL_TRACE(LOG_LEVEL_INFO, "Timeout:%d", timeout);
    // One check per second: a time-out of 120 makes 120 checks, the last one followed by a final
    // sleep. A configured value of 0 or less makes none and gives the time-out code at once.
    for (int i = 0; i < timeout; ++i) {
        int flag = 0;
        ret = shmnm_getbwflag(&flag);
        // A failed read is retried in the next round, whereas a failed attempt to set the flag
        // again ends the wait.
        if (ret != 0) {
            BWCTRL_TRACE(LOG_LEVEL_ERR, "shmnm_getbwflag failed.(code:%d)", ret);
        } else if (flag != 1) {
            BWCTRL_TRACE(LOG_LEVEL_WARN, "bwflag was reset.(bwflag=%d)", flag);
            ret = shmnm_setbwflag(1);
            if (ret != 0) {
                BWCTRL_TRACE(LOG_LEVEL_ERR, "shmnm_setbwflag failed.(code:%d)", ret);
                return BWCTRL_ERR_SHM;
            }
        }
        int state = 0;
        ret = shmnm_getwaitstat(&state);
        if (ret != 0) {
            BWCTRL_TRACE(LOG_LEVEL_ERR, "shmnm_getwaitstat failed.(code:%d)", ret);
        } else if (state == 1) {
            // The time in the trace is the number of finished rounds, not a measured time.
            BWCTRL_TRACE(LOG_LEVEL_INFO, "The cluster status was replaced by active.(time=%d(s))", i);
            return BWCTRL_SUCCESS;
        }
        sleep(1);
    }
    BWCTRL_TRACE(LOG_LEVEL_ERR, "The cluster status was not replaced by active.");
    return BWCTRL_ERR_TIMEOUT;
}

int bwctrl_BootWaitCancel() {
    int ret = shmnm_attach();
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "shmnm_attach() failed.(code:%d)", ret);
        // A node table that cannot be attached is reported as a cluster that is not waiting.
        // Nothing is attached, so this return skips the detach.
        return BWCTRL_ERR_NOTWAIT;
    }
    int state = 0;
    ret = shmnm_getwaitstat(&state);
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "shmnm_getwaitstat failed.(code:%d)", ret);
        ret = BWCTRL_ERR_SHM;
    } else if (state == 1) {
        BWCTRL_TRACE(LOG_LEVEL_INFO, "cluster is already running.");
        ret = BWCTRL_ERR_ACTIVE;
    } else if (state != 0) {
        BWCTRL_TRACE(LOG_LEVEL_INFO, "not wait for cluster startup synchronization.(code:%d)", state);
        ret = BWCTRL_ERR_NOTWAIT;
    } else {
        ret = wait_active();
    }
    // All paths after a successful attach meet here, and a failed detach is traced without
    // changing the result.
    int d = shmnm_detach();
    if (d != 0) BWCTRL_TRACE(LOG_LEVEL_ERR, "shmnm_detach failed.(code:%d)", d);
    return ret;
}

int bwctrl_NpResolve() {
    int ret = reg_init(kType);
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "reg_init() failed(ret:%d).", ret);
        return BWCTRL_ERR_REGINIT;
    }
    // The policy "reg" supplies the item name and the lock value; both are copied into locals so
    // that it can be unloaded before the registry is used.
    ret = xmllib_load_policy("reg");
    if (ret != 0) BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_load_policy(reg) failed(ret:%d).", ret);
    char item[BWCTRL_PATH_SIZE] = {0};
    int size = sizeof item;
    const char *filekey = "/root/reg/cluster/bwnpresolve/file";
    ret = xmllib_get_value(filekey, VTQ_XMLTYPE_STRING, item, &size);
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d).", filekey, ret);
        item[0] = '\0';
    }
    int lock = 0;
    size = sizeof lock;
    ret = xmllib_get_value("/root/reg/cluster/bwnpresolve/lock", VTQ_XMLTYPE_INT, &lock, &size);
    if (ret != 0) {
        BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(bwnpresolve/lock) failed(ret:%d).", ret);
        lock = 0;
    }
    ret = xmllib_unload_policy("reg");
    if (ret != 0) BWCTRL_TRACE(LOG_LEVEL_ERR, "xmllib_unload_policy(reg) failed(ret:%d).", ret);

    int result = BWCTRL_SUCCESS;
    if (g_opt.npresolve == BWCTRL_NP_ON || g_opt.npresolve == BWCTRL_NP_OFF) {
        // The option constants are not the stored values: BWCTRL_NP_OFF is 2 but is written as 0,
        // since any value except 0 is shown as ON.
        int v = g_opt.npresolve == BWCTRL_NP_ON ? 1 : 0;
        ret = reg_set("cluster", item, REG_KIND_INT, sizeof v, &v, lock);
        if (ret != 0) {
            BWCTRL_TRACE(LOG_LEVEL_ERR, "reg_set(%s) failed.(ret:%d)", item, ret);
            result = BWCTRL_ERR_REGSET;
        }
    } else {
        // A failed read is shown as ON, and the result stays success.
        int v = 1;
        ret = reg_get("cluster", item, REG_KIND_INT, sizeof v, &v);
        if (ret != 0) {
            BWCTRL_TRACE(LOG_LEVEL_ERR, "reg_get(bwnpresolve) failed.(ret:%d)", ret);
            v = 1;
        } else {
            BWCTRL_TRACE(LOG_LEVEL_INFO, "npresolve:%d", v);
        }
        const char *word = v != 0 ? "ON" : "OFF";
        std::printf("Resolve network partition on startup : %s\n", word);
        BWCTRL_TRACE(LOG_LEVEL_ERR, "Resolve network partition on startup : %s", word);
    }
    // Also reached after a failed reg_set, so a started registry is ended on both branches.
    ret = reg_term(kType);
    if (ret != 0) BWCTRL_TRACE(LOG_LEVEL_ERR, "reg_term() failed(ret:%d).", ret);
    return result;
}

int run(int argc, char **argv) {
    // Refused before the configuration is touched; main prints the line for this code.
    if (getuid() != 0) return BWCTRL_ERR_ROOT;
    // Files created from here on give group and others no access. It is set before bwctrl_init
    // opens the trace again.
    umask(077);
    bwctrl_init();
    int ret = loadinfo();
    if (ret != 0) return ret;
    if ((ret = bwctrl_restart_check()) != 0) return ret;
    // Read only after the checks above, so even -h needs root and no second instance.
    bwctrl_checkopt(argc, argv, &g_opt);
    switch (g_opt.mode) {
    case BWCTRL_MODE_CANCEL:
        ret = bwctrl_BootWaitCancel();
        if (ret == 0) put_result(BWCTRL_SUCCESS);
        return ret;
    case BWCTRL_MODE_NP:
        ret = bwctrl_NpResolve();
        // Showing the setting has already printed its own line, so only a switch gets the success
        // line.
        if (ret == 0 && g_opt.npresolve != BWCTRL_NP_SHOW) put_result(BWCTRL_SUCCESS);
        return ret;
    case BWCTRL_MODE_USAGE:
        bwctrl_putusage();
        return 0;
    // Covers an unusable argument and also a run that chose no mode, such as no arguments at all
    // or "-w 30" alone.
    default:
        // No usable option: the line and the usage, and the run still ends with 0.
        put_result(BWCTRL_ERR_OPTION);
        bwctrl_putusage();
        return 0;
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::memset(&g_opt, 0, sizeof g_opt);
    traceopen(kType, 0, 0, nullptr);
    int ret = run(argc, argv);
    // Failures are printed here and successes in run, so that no code appears twice.
    if (ret != 0) put_result(ret);
    std::fflush(stdout);
    // Its failures are traced, so the trace is closed only afterwards.
    bwctrl_term();
    traceclose();
    return ret;
}
