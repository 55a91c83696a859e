// vtqlogcmd: hands one message to the cluster's message outputs (system
// log, alert log, user log, mail, trap), chosen on the command line or by
// the policy's default list; the log library delivers it (log_cmdwrite) and
// its result is the command's.
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmdlog.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Turns one command line into one message for the log library. The steps share a few globals: main
// zeroes them, opens the XML library, the policies and the log in that order, fills g_info from
// the policy, lets the options overwrite parts of it, and passes the result to log_cmdwrite. The
// policy must be read before the options, or its values would replace what the user typed. Every
// path out of main goes through finish, which prints the result and closes only what the g_ flags
// say was opened. The codes here and those of the log library share one exit status.
enum {
    RET_OK = 0,
    RET_OPTION = 1,
    RET_NOTROOT = 2,
    RET_POLICY_ALL = 3,
    RET_XMLINIT = 4,
    RET_LOGINIT = 5,
    RET_HELP = 99,
};
// Counts options and their values without the program name: "-m x --trap" is 3.
constexpr int kMaxArgs = 9;
constexpr int kDestPolicySize = 216;

// dest is filled from slot 0 without gaps for the command line, and the first empty slot ends the
// list when ckopt logs it. Unused slots must therefore be zero.
typedef struct _LOGCMD_INFO {
    char type[32];
    char msg[1024];
    char dest[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN];
    int eid;
    char level[8];
} LOGCMD_INFO;

LOGCMD_INFO g_info;
// One byte more than the longest message, for the NUL; a longer message is cut, not refused.
char g_msg[LOG_CMD_MSGMAX + 1];
// Each of these load and init flags is set only after its step succeeded, so finish can run at any
// point of the start-up.
bool g_xmlinit = false;
bool g_loginit = false;
bool g_help = false;
bool g_all_loaded = false;
bool g_own_loaded = false;
bool g_config_loaded = false;

#define AT CMDLOG_AT

void putusage() {
    fputs("\n"
          "Usage: Message output\n"
          "         vtqlogcmd -m <message> [--syslog] [--alert] [--mail] [--trap]\n"
          "                                [-i eventID] [-l level]\n"
          "\n",
          stdout);
}

// Codes of the log library without a line of their own end up as an internal error. RET_OPTION
// prints the usage here, while RET_HELP prints nothing because finish shows the usage for it.
void puterrmsg(int ret) {
    switch (ret) {
        case RET_OK: fputs("\nCommand succeeded.\n\n", stdout); break;
        case RET_OPTION:
            fputs("\nCommand failed. Invalid option.\n", stdout);
            putusage();
            break;
        case LOG_ERR_SERVICE: fputs("\nCommand failed. EventProcess stopped.\n\n", stdout); break;
        case RET_HELP: break;
        default: fputs("\nCommand failed. Internal error.\n\n", stdout); break;
    }
}

// Only the policy "all" is required. Without "logcmd" the built-in destinations, level and event
// id apply, and without the config the start goes on as well.
int load_policy() {
    int ret = xmllib_load_policy("all");
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_load_policy(all) failed(ret=%d)", ret);
        return RET_POLICY_ALL;
    }
    g_all_loaded = true;
    ret = xmllib_load_policy("logcmd");
    if (ret != 0)
        cmdlog(LOG_LEVEL_WARN, AT, "xmllib_load_policy() failed. (ret=%d)", ret);
    else
        g_own_loaded = true;
    ret = xmllib_load_config();
    if (ret != 0)
        cmdlog(LOG_LEVEL_WARN, AT, "Load config was failed. (ret=%d)", ret);
    else
        g_config_loaded = true;
    return 0;
}

// Returns non-zero only when the install path is missing, and even then main logs it and carries
// on. A failed chdir or a missing core setting is no error.
int loadinfo() {
    char path[1024] = {0};
    int size = sizeof path;
    int ret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, path, &size);
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_get_value(/root/all/path) failed. (ret=%d)", ret);
        return 4;
    }
    std::string bin = std::string(path) + "/bin";
    int rc = chdir(bin.c_str());
    if (rc != 0)
        cmdlog(LOG_LEVEL_ERR, AT, "chdir(%s), ret=%d, errno=%d", bin.c_str(), rc, errno);
    else
        cmdlog(LOG_LEVEL_DETAIL, AT, "chdir(%s), ret=%d", bin.c_str(), rc);
    int core = 0;
    size = sizeof core;
    // The limit is raised only when the value can be read and is exactly 1. Raising the hard limit
    // too is a right that root has.
    if (xmllib_get_value("/root/all/core", VTQ_XMLTYPE_INT, &core, &size) == 0 && core == 1) {
        struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &rl);
        cmdlog(LOG_LEVEL_INFO, AT, "set RLIM_INFINITY");
    } else {
        cmdlog(LOG_LEVEL_INFO, AT, "not set RLIM_INFINITY");
    }
    cmdlog(LOG_LEVEL_INFO, AT, "Install path : %s", path);
    return 0;
}

// The policy's destinations, level and event id. Destinations beyond the
// nine slots and names that do not fit a slot are left out and logged.
void logcmd_get_policy() {
    char dest[kDestPolicySize] = "syslog,alert";
    // size goes in as the capacity of the buffer. After a failure the default is written again, so
    // the result does not depend on what the call left there.
    int size = sizeof dest;
    int ret = xmllib_get_value("/root/logcmd/dest", VTQ_XMLTYPE_STRING, dest, &size);
    if (ret != 0) {
        cmdlog(LOG_LEVEL_WARN, AT, "xmllib_get_value(%s) failed. (ret=%d)", "/root/logcmd/dest", ret);
        snprintf(dest, sizeof dest, "%s", "syslog,alert");
    }
    char level[8] = "inf";
    size = sizeof level;
    ret = xmllib_get_value("/root/logcmd/level", VTQ_XMLTYPE_STRING, level, &size);
    if (ret != 0) {
        cmdlog(LOG_LEVEL_WARN, AT, "xmllib_get_value(%s) failed. (ret=%d)", "/root/logcmd/level", ret);
        snprintf(level, sizeof level, "%s", "inf");
    }
    int eid = 1;
    size = sizeof eid;
    ret = xmllib_get_value("/root/logcmd/eid", VTQ_XMLTYPE_INT, &eid, &size);
    if (ret != 0) {
        cmdlog(LOG_LEVEL_WARN, AT, "xmllib_get_value(%s) failed. (ret=%d)", "/root/logcmd/eid", ret);
        eid = 1;
    }
    std::string list = dest;
    size_t start = 0;
    int slot = 0;
    // Cuts the list at its commas. "alert,userlog" gives "alert" from 0 up to the comma at 5, then
    // "userlog" from 6 to the end, where no further comma ends the loop. A name that is too long
    // does not use up a slot, so the next one moves into its place.
    while (true) {
        size_t comma = list.find(',', start);
        std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (slot >= LOG_CMD_DESTNUM) {
            cmdlog(LOG_LEVEL_WARN, AT, "policy dest left out (more than %d): %s", LOG_CMD_DESTNUM, piece.c_str());
        } else if (piece.size() >= LOG_CMD_DESTLEN) {
            cmdlog(LOG_LEVEL_WARN, AT, "policy dest left out (longer than %d): %s", LOG_CMD_DESTLEN - 1,
                   piece.c_str());
        } else {
            snprintf(g_info.dest[slot++], LOG_CMD_DESTLEN, "%s", piece.c_str());
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // These are only the starting values; -l and -i in ckopt may replace them.
    snprintf(g_info.level, sizeof g_info.level, "%s", level);
    g_info.eid = eid;
    cmdlog(LOG_LEVEL_DETAIL, AT, "policy dest:   %s", dest);
    cmdlog(LOG_LEVEL_DETAIL, AT, "policy eventID:%d", g_info.eid);
    cmdlog(LOG_LEVEL_DETAIL, AT, "policy level:  %s", g_info.level);
}

// The exact reason goes to the log only. The user sees the same text and usage for every refused
// option.
int refuse(const char *text) {
    cmdlog(LOG_LEVEL_ERR, AT, "%s", text);
    return RET_OPTION;
}

// An event id: at most 10 characters, a whole number with C's base
// prefixes, from 0 to 2147483647.
bool parse_eid(const char *text, int *eid) {
    // 2147483647 has 10 digits, so anything longer is refused before it is converted.
    if (strlen(text) > 10 || *text == '\0') return false;
    // strtoll reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char *end = nullptr;
    // Base 0 accepts C's prefixes: 0x10 becomes 16 and 017 becomes 15.
    long long v = strtoll(text, &end, 0);
    // The end check refuses trailing text as in "12x", and also text without digits, where end
    // stays at the start. The range check makes the cast below lossless.
    if (errno != 0 || *end != '\0' || v < 0 || v > 2147483647LL) return false;
    *eid = static_cast<int>(v);
    return true;
}

// Compares only the length of each known word and ignores case, so "WARNING" passes through "war".
// Every word has at least three letters, which the copy in ckopt depends on.
bool known_level(const char *text) {
    static const char *const words[] = {"err", "war", "inf", "notice", "emerg", "alert", "crit", "debug"};
    for (const char *w : words)
        if (strncasecmp(text, w, strlen(w)) == 0) return true;
    return false;
}

// Each option is accepted once: its flag switches its branch off, so a repeat falls through to the
// refusal at the end of the loop. Values are written to the globals as they are read, but after a
// refusal main never sends them.
int ckopt(int argc, char **argv) {
    if (argc - 1 > kMaxArgs) return refuse("option is invalid.");
    static const char *const dests[] = {"syslog", "alert", "userlog", "mail", "trap"};
    bool bdest[5] = {false, false, false, false, false};
    bool bmsg = false, beid = false, blevel = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!bmsg && strcasecmp(a, "-m") == 0) {
            if (i + 1 >= argc) return refuse("option is invalid.");
            // The value is taken as it stands, even with a leading dash: "-m --trap" sends the
            // text "--trap". Advancing i keeps the value from being read as an option.
            snprintf(g_msg, sizeof g_msg, "%s", argv[++i]);
            bmsg = true;
            cmdlog(LOG_LEVEL_DETAIL, AT, "-m: message");
            continue;
        }
        bool taken = false;
        for (int d = 0; d < 5 && !taken; ++d) {
            if (!bdest[d] && a[0] == '-' && a[1] == '-' && strcasecmp(a + 2, dests[d]) == 0) {
                bdest[d] = true;
                taken = true;
                cmdlog(LOG_LEVEL_DETAIL, AT, "--%s: %s", dests[d], dests[d]);
            }
        }
        if (taken) continue;
        if (!beid && strcasecmp(a, "-i") == 0) {
            if (i + 1 >= argc) return refuse("option is invalid.");
            const char *v = argv[++i];
            // Catches negative numbers and a following option taken as the value, before any
            // conversion.
            if (v[0] == '-') return refuse("No eventID.");
            if (!parse_eid(v, &g_info.eid)) return refuse("Invalid eventID.");
            beid = true;
            cmdlog(LOG_LEVEL_DETAIL, AT, "-i: eventID");
            continue;
        }
        if (!blevel && strcasecmp(a, "-l") == 0) {
            if (i + 1 >= argc) return refuse("option is invalid.");
            const char *v = argv[++i];
            if (v[0] == '-' || !known_level(v)) return refuse("No level.");
            // Clearing first removes a longer level set by the policy. Only three characters are
            // kept, in the case they were typed: "WARNING" becomes "WAR" and "notice" becomes
            // "not".
            memset(g_info.level, 0, sizeof g_info.level);
            memcpy(g_info.level, v, 3);
            blevel = true;
            cmdlog(LOG_LEVEL_DETAIL, AT, "-l: level");
            continue;
        }
        // Help ends the scan at once. An invalid option before it is still refused, while anything
        // after it is not looked at, apart from the count check at the top.
        if (strcasecmp(a, "--help") == 0 || strcasecmp(a, "-h") == 0) {
            g_help = true;
            return RET_HELP;
        }
        return refuse("Invalid option.");
    }
    if (!bmsg) return refuse("Invalid option. No messages.");
    bool any = false;
    for (bool b : bdest) any = any || b;
    if (any) {
        // Destinations on the command line replace the policy's list as a whole. The clearing
        // matters when the policy filled more slots than are set now. The order follows the dests
        // array, not the command line: "--trap --mail" gives mail, then trap.
        memset(g_info.dest, 0, sizeof g_info.dest);
        int slot = 0;
        for (int d = 0; d < 5; ++d)
            if (bdest[d]) snprintf(g_info.dest[slot++], LOG_CMD_DESTLEN, "%s", dests[d]);
    }
    for (int s = 0; s < LOG_CMD_DESTNUM && g_info.dest[s][0] != '\0'; ++s)
        cmdlog(LOG_LEVEL_INFO, AT, "dest:    %s", g_info.dest[s]);
    cmdlog(LOG_LEVEL_INFO, AT, "eventID: %d", g_info.eid);
    cmdlog(LOG_LEVEL_INFO, AT, "level:   %s", g_info.level);
    cmdlog(LOG_LEVEL_INFO, AT, "message: %s", g_msg);
    return RET_OK;
}

// Policies and config are unloaded before the XML library ends, and the log closes after that
// because the outcome of xmllib_term is still written to it. Help counts as success, so its code
// becomes exit status 0.
int finish(int ret) {
    puterrmsg(ret);
    if (g_help) putusage();
    cmdlog(LOG_LEVEL_INFO, AT, "return(%d)", ret);
    if (g_own_loaded) xmllib_unload_policy("logcmd");
    if (g_all_loaded) xmllib_unload_policy("all");
    if (g_config_loaded) xmllib_unload_config();
    if (g_xmlinit) {
        int rc = xmllib_term();
        if (rc == 0)
            cmdlog(LOG_LEVEL_DETAIL, AT, "xmllib_term() succeeded.");
        else
            cmdlog(LOG_LEVEL_ERR, AT, "xmllib_term() failed. (ret=%d)", rc);
    } else {
        cmdlog(LOG_LEVEL_DETAIL, AT, "Not executed xmllib_init()");
    }
    if (g_loginit) cmd_logterm();
    fflush(stdout);
    return ret == RET_HELP ? 0 : ret;
}

}  // namespace

int main(int argc, char **argv) {
    memset(&g_info, 0, sizeof g_info);
    memset(g_msg, 0, sizeof g_msg);
    if (geteuid() != 0) {
        // No log is open yet: the line goes nowhere.
        cmdlog(LOG_LEVEL_ERR, AT, "Not root. (uid=%d)", static_cast<int>(geteuid()));
        return finish(RET_NOTROOT);
    }
    // Files created from here on get no access for group or others.
    umask(077);
    if (xmllib_init("logcmd") != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_init() failed.");
        cmdlog(LOG_LEVEL_ERR, AT, "logcmd_xml_init failed.");
        return finish(RET_XMLINIT);
    }
    g_xmlinit = true;
    int ret = load_policy();
    if (ret != 0) return finish(ret);
    ret = cmd_loginit("logcmd");
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "logcmd_log_init failed. (ret=%d)", ret);
        return finish(RET_LOGINIT);
    }
    g_loginit = true;
    ret = loadinfo();
    // Not fatal: the message can still be sent without the install path or the core setting.
    if (ret != 0) cmdlog(LOG_LEVEL_ERR, AT, "loadinfo() failed(ret=%d)", ret);
    logcmd_get_policy();
    ret = ckopt(argc, argv);
    if (ret == RET_HELP) {
        cmdlog(LOG_LEVEL_INFO, AT, "help option.");
        return finish(ret);
    }
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "ckopt failed. (ret=%d)", ret);
        return finish(ret);
    }
    // The library's result becomes the exit status unchanged, so 0 means that it accepted the
    // message.
    ret = log_cmdwrite(cmd_loghandle(), g_info.dest, g_info.level, g_info.eid, g_msg);
    if (ret != 0)
        cmdlog(LOG_LEVEL_ERR, AT, "log_cmdwrite failed. (ret=%d)", ret);
    else
        cmdlog(LOG_LEVEL_INFO, AT, "log_cmdwrite success.");
    return finish(ret);
}
