// vtqlamp: switches the network warning light of a cluster server.
//   vtqlamp -h <host>                          reset; prints the result
//   vtqlamp -h <host> -s <state> -r            reset, silently
//   vtqlamp -h <host> -n <resource> -r         reset, silently
//   vtqlamp -h <host> -n <resource> -s <1|2>   normal (1) or error (2)
// The light is driven remotely: `rsh` or `ssh` (found on PATH) runs with
// the light's address and a device command of the light family's policy
// "dn1000s" for the light's model, from an argument vector without a local
// shell, standard error joined to standard output. Each device command
// writes event 5 (status 0) or 6 (another status, -1 when a signal ended
// it) of the module "lamp". Exit code 0 success, 1 failure.
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cs_hostname.h"
#include "vtq_proc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// These values index both gcmd and kStateNames, so the three must keep the same order. They differ
// from the -s numbers: -s 1 maps to kStateNormal (2) and -s 2 to kStateError (0).
enum { kStateError = 0, kStateWarning = 1, kStateNormal = 2, kStateReset = 3 };
const char *const kStateNames[] = {"error", "warning", "normal", "reset"};

struct CMD {
    char command[256];
    char voicecommand[256];
};

// Filled by GetCommand and read by ExecCommand, indexed by the kState values. The reset entry
// never gets a voicecommand.
CMD gcmd[4];
char cmdOutput[1024];
int g_last_code = 0;  // exit status of the last device command that printed something

void *g_log = nullptr;
// ExitFunc undoes just the stages counted here, so the count must rise right after each step
// succeeds. If "dn1000s" fails to load, the value stays 3 and "all" is still unloaded.
int g_init_done = 0;  // 1 library started, 2 configuration loaded, 3 + "all", 4 + "dn1000s"

// A macro, so that file, line and function are those of the caller. The 0 is the event number;
// ExecCommand_ex calls log_write directly where it needs event 5 or 6.
#define LLOG(level, ...) log_write(g_log, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

struct Args {
    // Counts the program name too, so 3 means one option with its value. It also selects the
    // action later: ExecCommand sends the reset for 3 and 6 and the state for 7, and result_lines
    // prints for 3 alone.
    int argc = 0;
    std::string host, resource;
    int state = 0;  // 0 none, 1 normal, 2 error
    bool reset = false;
};

struct LampInfo {
    char device[16] = {0};
    char ip[46] = {0};
    char lamptype[32] = {0};
    char method[32] = {0};
    // Stays 0 unless -s was given; only the value 1 makes GetCommand load voice texts and
    // ExecCommand send one.
    int voice = 0;
    char voicefile[4] = {0};
};

void usage() { std::fputs("\nUsage: vtqlamp -h <hostname>   :reset\n\n", stdout); }

// The word checks; 0 or 1 (logged).
int CheckArg(int argc, char **argv, Args *a) {
    a->argc = argc;
    if (argc != 3 && argc != 6 && argc != 7) {
        LLOG(LOG_LEVEL_ERR, "%s", "the number of parameter is invalid");
        return 1;
    }
    if (argc == 6 && std::strcmp(argv[5], "-r") != 0) {
        LLOG(LOG_LEVEL_ERR, "%s", "wrong command");
        return 1;
    }
    // The loop alternates between two situations: while pending is set the word must be a value,
    // otherwise it must be an option. Options may therefore come in any order, except that the
    // six-word form must end in -r.
    bool seen_h = false, seen_n = false, seen_s = false, seen_r = false;
    char pending = 0;  // option whose value is due
    char last = 0;     // the last option word
    for (int i = 1; i < argc; ++i) {
        const char *w = argv[i];
        if (pending != 0) {
            // Catches an option whose value was left out before it swallows the next option: in
            // "-h -s 1" the word "-s" is reported instead of becoming the host name.
            if (w[0] == '-') {
                LLOG(LOG_LEVEL_ERR, "2.parameter value format not correct:%s", w);
                return 1;
            }
            if (pending == 'h') {
                if (std::strlen(w) >= 256) {
                    LLOG(LOG_LEVEL_ERR, "%s", "Invalid value. (server name is too long)");
                    return 1;
                }
                a->host = w;
            } else if (pending == 'n') {
                if (std::strlen(w) >= 32) {
                    LLOG(LOG_LEVEL_ERR, "%s", "Invalid value. (resource name is too long)");
                    return 1;
                }
                a->resource = w;
            } else {
                // The whole word is compared, so "1x" is refused and the subtraction below can
                // only give 1 or 2.
                if (std::strcmp(w, "1") != 0 && std::strcmp(w, "2") != 0) {
                    LLOG(LOG_LEVEL_ERR, "%s", "Invalid value. (-s be only 1 or 2. )");
                    return 1;
                }
                a->state = w[0] - '0';
            }
            pending = 0;
            continue;
        }
        if (w[0] != '-') {
            LLOG(LOG_LEVEL_ERR, "%s", last == 'r' ? "Invalid . (-r has no value)" : "Invalid value. ");
            return 1;
        }
        if (std::strlen(w) != 2) {
            LLOG(LOG_LEVEL_ERR, "1.parameter format not correct:%s", w);
            return 1;
        }
        char c = w[1];
        // Picks the flag that belongs to the letter; a null pointer means an unknown option. Going
        // through the pointer lets one test find a duplicate of any of the four.
        bool *seen = c == 'h' ? &seen_h : c == 'n' ? &seen_n : c == 's' ? &seen_s : c == 'r' ? &seen_r : nullptr;
        if (seen == nullptr) {
            LLOG(LOG_LEVEL_ERR, "Parameter %c invalid.", c);
            return 1;
        }
        if (*seen) {
            LLOG(LOG_LEVEL_ERR, "Parameter %c duplicated", c);
            return 1;
        }
        *seen = true;
        last = c;
        if (c == 'r')
            a->reset = true;
        else
            pending = c;
    }
    // The words ended while a value was still due, as in "-r -h", which has the three words the
    // count check accepts.
    if (pending != 0) {
        LLOG(LOG_LEVEL_ERR, "2.parameter value format not correct:%s", argv[argc - 1]);
        return 1;
    }
    if (!seen_h) {
        LLOG(LOG_LEVEL_ERR, "%s", argc == 3 ? "null server name" : "wrong command");
        return 1;
    }
    // 6 words: -s or -n besides -h and -r; 7 words: -h, -n and -s
    if ((argc == 6 && !(seen_r && (seen_s || seen_n))) || (argc == 7 && !(seen_n && seen_s))) {
        LLOG(LOG_LEVEL_ERR, "%s", "wrong command");
        return 1;
    }
    return 0;
}

// The size travels in a local copy, so whatever the library writes back to it is dropped. The
// library's code is returned unchanged because callers compare it with VTQ_XMLERR_NOTEXIST_PATH.
int get_text(const std::string &path, char *buf, int size) {
    int n = size;
    return xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, buf, &n);
}

// Brings up the library, then the configuration, then both policies, and only then reopens the log
// with the configured settings. On failure it returns at once and leaves the cleanup to ExitFunc,
// which main calls on either outcome.
int InitFunc() {
    int rc = xmllib_init("lamp");
    if (rc != 0) return rc;
    g_init_done = 1;
    rc = xmllib_load_config();
    if (rc != 0) {
        LLOG(LOG_LEVEL_ERR, "xmllib_load_config() failed.(ret=%d)", rc);
        return rc;
    }
    g_init_done = 2;
    for (const char *p : {"all", "dn1000s"}) {
        rc = xmllib_load_policy(p);
        if (rc != 0) {
            LLOG(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed.(ret=%d)", p, rc);
            return rc;
        }
        ++g_init_done;
    }
    int level = 4, size = 1000000, n = sizeof level;
    // The default is assigned again on failure, in case the call changed the variable before it
    // failed. A missing log setting therefore never stops the run.
    if (xmllib_get_value("/root/lamp/log/level", VTQ_XMLTYPE_INT, &level, &n) != 0) level = 4;
    n = sizeof size;
    if (xmllib_get_value("/root/lamp/log/size", VTQ_XMLTYPE_INT, &size, &n) != 0) size = 1000000;
    // main opened this log with level 0 and size 0 because the configured values were not known
    // yet. If reopening fails, the run goes on with a null handle.
    log_term(g_log);
    g_log = nullptr;
    if (log_init("lamp", &g_log, level, size, "") != 0) g_log = nullptr;
    char edition[256] = "unknown edition", version[256] = "uknown version";
    rc = get_text("/root/lamp/edition", edition, sizeof edition);
    if (rc != 0) {
        LLOG(LOG_LEVEL_WARN, "Getting edition failed.(ret=%d)", rc);
        std::snprintf(edition, sizeof edition, "unknown edition");
    }
    rc = get_text("/root/lamp/version", version, sizeof version);
    if (rc != 0) {
        LLOG(LOG_LEVEL_WARN, "Getting version failed.(ret=%d)", rc);
        std::snprintf(version, sizeof version, "uknown version");
    }
    LLOG(LOG_LEVEL_DETAIL, "start %s %s", edition, version);
    return 0;
}

// Takes the stages down using g_init_done, so it fits a partly finished InitFunc as well as a
// complete one. The log is closed last because the steps before it still write to it.
void ExitFunc() {
    LLOG(LOG_LEVEL_DETAIL, "%s", "ExitFunc entry.");
    const char *const policies[] = {"all", "dn1000s"};
    // Index 0 needs stage 3 and index 1 needs stage 4, so a policy that was never loaded is not
    // unloaded.
    for (int i = 0; i < 2 && g_init_done >= 3 + i; ++i) {
        int rc = xmllib_unload_policy(policies[i]);
        if (rc != 0) LLOG(LOG_LEVEL_WARN, "xmllib_unload_policy(%s) failed. (ret=%d)", policies[i], rc);
    }
    if (g_init_done >= 2) {
        int rc = xmllib_unload_config();
        if (rc != 0) LLOG(LOG_LEVEL_WARN, "xmllib_unload_config() failed.(ret=%d)", rc);
    }
    if (g_init_done >= 1) xmllib_term();
    g_init_done = 0;
    log_term(g_log);
    g_log = nullptr;
}

// Resolves the light in two hops: the resource names a device id, then host and device id name the
// server's device entry. With "lamp1" giving "d1" on host "lamphost", the settings are read below
// /root/server@lamphost/device@d1/. Returns 0, 1 for a refused value, or the library's code.
int GetLampInfo(const Args &a, LampInfo *info) {
    if (a.host.empty() || a.resource.empty()) {
        LLOG(LOG_LEVEL_ERR, "%s", "internal paramater error.");
        return 1;
    }
    // names from the command line become path steps: no '/', '*' or the like
    if (xmllib_check_name(a.host.c_str()) != 0 || xmllib_check_name(a.resource.c_str()) != 0) {
        LLOG(LOG_LEVEL_ERR, "%s", "internal paramater error.");
        return 1;
    }
    std::string path = "/root/alertservice/dn1000s@" + a.resource + "/device";
    int rc = get_text(path, info->device, sizeof info->device);
    // Only a missing path leads to the fallback entry "dn1000s1"; any other error ends the lookup,
    // so a read failure does not switch a different light.
    if (rc == VTQ_XMLERR_NOTEXIST_PATH) {
        LLOG(LOG_LEVEL_DETAIL, "path for [%s] does not exist. trying \"dn1000s1\"", path.c_str());
        rc = get_text("/root/alertservice/dn1000s@dn1000s1/device", info->device, sizeof info->device);
        if (rc != 0) {
            LLOG(LOG_LEVEL_ERR, "xmllib_get_value(deviceID) failed.(ret=%d)", rc);
            return rc;
        }
    } else if (rc != 0) {
        LLOG(LOG_LEVEL_ERR, "xmllib_get_value(deviceID) failed.(ret=%d)", rc);
        return rc;
    }
    // The id comes from the configuration but becomes a path step too, so it must pass the same
    // name check as the command line words.
    if (xmllib_check_name(info->device) != 0) {
        LLOG(LOG_LEVEL_ERR, "invalid device id (%s).", info->device);
        return 1;
    }
    const std::string base = "/root/server@" + a.host + "/device@" + info->device + "/";
    // An empty address passes this function with 0; main tests for it afterwards and reports that
    // the host has no light.
    rc = get_text(base + "info", info->ip, sizeof info->ip);
    if (rc != 0) {
        LLOG(LOG_LEVEL_ERR, "xmllib_get_value(lamp_IP) failed.(ret=%d)", rc);
        return rc;
    }
    // ssh and rsh would read an address beginning with "-" as an option
    if (info->ip[0] == '-') {
        LLOG(LOG_LEVEL_ERR, "invalid lamp address (%s).", info->ip);
        return 1;
    }
    rc = get_text(base + "type", info->lamptype, sizeof info->lamptype);
    if (rc != 0) {
        LLOG(LOG_LEVEL_ERR, "xmllib_get_value(lamp_type) failed.(ret=%d)", rc);
        return rc;
    }
    rc = get_text(base + "lampmethod", info->method, sizeof info->method);
    if (rc == VTQ_XMLERR_NOTEXIST_PATH) {
        LLOG(LOG_LEVEL_INFO, "%s", "lampmethod is not set. use rsh.");
        std::snprintf(info->method, sizeof info->method, "rsh");
    } else if (rc != 0) {
        LLOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed.(ret=%#x)", (base + "lampmethod").c_str(), rc);
        return rc;
    } else if (info->method[0] == '\0') {
        std::snprintf(info->method, sizeof info->method, "rsh");
    } else if (std::strcmp(info->method, "rsh") != 0 && std::strcmp(info->method, "ssh") != 0) {
        // The method becomes the program name that ExecCommand_ex starts, so nothing but these two
        // words may get through.
        LLOG(LOG_LEVEL_ERR, "invalid method (%s).", info->method);
        return 1;
    }
    // Voice settings belong to one state, so they are read only when -s was given. With -s they
    // must exist, even in the form ending in -r, whose reset sends no voice.
    if (a.state == 1 || a.state == 2) {
        const std::string st = base + (a.state == 1 ? "normal/" : "error/");
        int n = sizeof info->voice;
        rc = xmllib_get_value((st + "voice").c_str(), VTQ_XMLTYPE_INT, &info->voice, &n);
        if (rc != 0) {
            LLOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed.(ret=%d)", (st + "voice").c_str(), rc);
            return rc;
        }
        rc = get_text(st + "voicefile", info->voicefile, sizeof info->voicefile);
        if (rc != 0) {
            LLOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed.(ret=%d)", (st + "voicefile").c_str(), rc);
            return rc;
        }
    }
    return 0;
}

// Loads the texts for all four states, whichever one is wanted. A missing light command fails the
// whole run, while a missing voice command is only a warning and ends as an empty text, which
// ExecCommand skips.
int GetCommand(const LampInfo &info) {
    std::memset(gcmd, 0, sizeof gcmd);
    // The model name becomes a path step, for example /root/dn1500gl/normal/command, so it has to
    // be a plain name.
    if (xmllib_check_name(info.lamptype) != 0) {
        LLOG(LOG_LEVEL_ERR, "invalid lamptype.(%s)", info.lamptype);
        return 1;
    }
    for (int s = kStateError; s <= kStateReset; ++s) {
        std::string path = std::string("/root/") + info.lamptype + "/" + kStateNames[s] + "/command";
        int rc = get_text(path, gcmd[s].command, sizeof gcmd[s].command);
        if (rc != 0) {
            LLOG(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed.(ret=%d)", path.c_str(), rc);
            return rc;
        }
        if (s != kStateReset && info.voice == 1) {
            path = std::string("/root/") + info.lamptype + "/" + kStateNames[s] + "/voicecommand";
            rc = get_text(path, gcmd[s].voicecommand, sizeof gcmd[s].voicecommand);
            if (rc != 0) {
                LLOG(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed.(ret=%d)", path.c_str(), rc);
                gcmd[s].voicecommand[0] = '\0';
            }
        }
    }
    return 0;
}

// Runs one device command: method, address, command text; its output lines
// are logged and the first kept in cmdOutput. 0 when it ended with status 0.
int ExecCommand_ex(const std::string &method, const std::string &ip, const std::string &text) {
    // Used for log lines only; the " 2>&1" is never passed to the program, since the joining is
    // done by Io::merge.
    const std::string shown = method + " " + ip + " " + text + " 2>&1";
    vtq::proc::Spec spec;
    // The command text is one argument, spaces included: "voice 42 play" stays a single word after
    // the method and the address.
    spec.argv = {method, ip, text};
    spec.search_path = true;
    spec.in = vtq::proc::Io::null;
    spec.out = vtq::proc::Io::capture;
    spec.err = vtq::proc::Io::merge;
    vtq::proc::Result r = vtq::proc::run(spec);
    // Nothing ran, so cmdOutput and g_last_code keep their values; after a three-word reset,
    // result_lines then prints only its first line.
    if (r.start_error != 0) {
        LLOG(LOG_LEVEL_ERR, "popen(%s, r) failed(errno=%d).", shown.c_str(), r.start_error);
        return 1;
    }
    LLOG(LOG_LEVEL_DETAIL, "popen(%s, r) success.", shown.c_str());
    const std::string &out = r.out.text;
    bool first = true;
    // Splits at newlines and accepts a last line without one. "a\n" gives one line, not a second
    // empty one, because the loop stops once pos reaches the end.
    for (size_t pos = 0; pos < out.size();) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        // Cut to 1022 characters, so the line fits into cmdOutput with its terminator.
        if (line.size() > 1022) line.resize(1022);
        LLOG(LOG_LEVEL_ERR, "cmdOutput(\"%s\").", line.c_str());
        if (first) {
            std::snprintf(cmdOutput, sizeof cmdOutput, "%s", line.c_str());
            first = false;
        }
    }
    if (!r.exited) {
        LLOG(LOG_LEVEL_ERR, "pclose(%s) error(ret=%d, errno=%d).", shown.c_str(), r.status, 0);
        // The code is stored only along with a message, so that the pair printed by result_lines
        // comes from the same command.
        if (!first) g_last_code = -1;
        log_write(g_log, LOG_LEVEL_EVENT, 6, __FILE__, __LINE__, __func__, "%d", -1);
        return 1;
    }
    if (!first) g_last_code = r.code;
    if (r.code == 0) {
        LLOG(LOG_LEVEL_INFO, "cmd(%s) success(ret=%d, exitCode=%d).", shown.c_str(), r.status, r.code);
        log_write(g_log, LOG_LEVEL_EVENT, 5, __FILE__, __LINE__, __func__, "");
        return 0;
    }
    LLOG(LOG_LEVEL_ERR, "cmd(%s) failed(ret=%d, exitCode=%d).", shown.c_str(), r.status, r.code);
    log_write(g_log, LOG_LEVEL_EVENT, 6, __FILE__, __LINE__, __func__, "%d", r.code);
    return 1;
}

// Builds both texts first, then sends the light command and, after its success, the voice command.
// An empty voice text means there is nothing more to send.
int ExecCommand(const Args &a, const LampInfo &info) {
    std::string light;
    if (a.argc == 3 || a.argc == 6) {
        light = gcmd[kStateReset].command;
    } else if (a.argc == 7) {
        light = gcmd[a.state == 1 ? kStateNormal : kStateError].command;
    } else {
        LLOG(LOG_LEVEL_ERR, "%s", "The number of paramater is invalid.");
        return 1;
    }
    std::string voice;
    if (a.argc == 7 && info.voice == 1) {
        char area[256];
        std::memset(area, 0, sizeof area);
        // Works on a copy so that gcmd stays as loaded. The last byte is not copied and keeps the
        // zero from memset, which ends the text.
        std::memcpy(area, gcmd[a.state == 1 ? kStateNormal : kStateError].voicecommand, sizeof area - 1);
        int pos = -1;
        if (std::strcmp(info.lamptype, "dn1500gl") == 0)
            pos = 6;
        else if (std::strcmp(info.lamptype, "nhfv1") == 0 || std::strcmp(info.lamptype, "nhb") == 0)
            pos = a.state == 1 ? 20 : 22;
        else
            LLOG(LOG_LEVEL_ERR, "invalid lamptype.(%s)", info.lamptype);
        // For a model without a known position pos is still -1: the error is logged, the voice is
        // left out and the light command is sent all the same.
        if (pos >= 0) {
            // two characters of the voice file at fixed positions; a text that
            // ends before the first position stays as it is
            if (std::strlen(area) >= static_cast<size_t>(pos)) {
                // At position 6 and with voice file "77", "voice xy play" becomes "voice 77 play".
                // A text of exactly 6 characters grows by these two.
                area[pos] = info.voicefile[0];
                area[pos + 1] = info.voicefile[1];
            }
            voice = area;
        }
    }
    char local[256];
    // Asked before anything is sent, so if the local name can't be found the light stays
    // unchanged, even for a reset, which doesn't use the name.
    int rc = cs_gethostname(local, sizeof local, CS_FLAG_ON, g_log);
    if (rc != 0) {
        LLOG(LOG_LEVEL_ERR, "cs_gethostname failed.(ret=%d)", rc);
        return 1;
    }
    rc = ExecCommand_ex(info.method, info.ip, light);
    if (rc != 0) {
        LLOG(LOG_LEVEL_ERR, "ExecuteCommand_ex(LightCmd) failed.(ret=%d)", rc);
        return 1;
    }
    if (voice.empty()) return 0;
    // The voice for "normal" is sent only when this program runs on the host named by -h, by exact
    // comparison of the names. The voice for "error" is sent from any host. The light is already
    // switched here, so skipping counts as success.
    if (a.state == 1 && a.host != local) {
        LLOG(LOG_LEVEL_INFO, "%s", "Ignore execution of ExecCommand_ex");
        return 0;
    }
    rc = ExecCommand_ex(info.method, info.ip, voice);
    if (rc != 0) {
        LLOG(LOG_LEVEL_ERR, "ExecuteCommand_ex(VoiceCmd) failed.(ret=%d)", rc);
        return 1;
    }
    return 0;
}

void result_lines(int argc, bool ok) {
    if (argc != 3) return;
    if (ok) {
        std::puts("  Command succeeded.");
        return;
    }
    std::puts("  Internal error.");
    // Needs a non-empty first output line; a command that failed without printing leaves just the
    // line above.
    if (cmdOutput[0] != '\0') std::printf("  command was failed.(code=%d, message=\"%s\")\n", g_last_code, cmdOutput);
}

}  // namespace

int main(int argc, char **argv) {
    if (log_init("lamp", &g_log, 0, 0, "") != 0) {
        g_log = nullptr;
        result_lines(argc, false);
        return 1;
    }
    // Tests the real user id, and does so before the configuration is touched. ExitFunc then finds
    // stage 0 and only closes the log.
    if (getuid() != 0) {
        LLOG(LOG_LEVEL_ERR, "Checking user failed.(ret=%d)", 1);
        result_lines(argc, false);
        ExitFunc();
        return 1;
    }
    // Runs before CheckArg, so argument errors reach the log with its configured level and size; a
    // broken configuration is therefore reported ahead of a wrong argument.
    int rc = InitFunc();
    if (rc != 0) {
        LLOG(LOG_LEVEL_ERR, "Initiating function failed.(ret=%d)", rc);
        result_lines(argc, false);
        ExitFunc();
        return 1;
    }
    Args a;
    rc = CheckArg(argc, argv, &a);
    if (rc != 0) {
        LLOG(LOG_LEVEL_ERR, "Getting parameters failed.(ret=%d)", rc);
        usage();
        ExitFunc();
        return 1;
    }
    // Applies to the forms without -n. GetLampInfo refuses an empty resource, so this has to come
    // first.
    if (a.resource.empty()) a.resource = "lamp1";
    LampInfo info;
    bool ok = false;
    rc = GetLampInfo(a, &info);
    if (rc != 0) {
        LLOG(LOG_LEVEL_ERR, "Getting lamp's type and IP address failed.(ret=%d)", rc);
    } else if (info.ip[0] == '\0') {
        // rc is 0 in this branch; the failure reaches the exit code only because ok stays false.
        LLOG(LOG_LEVEL_ERR, "Alert lamp is not set in host %s", a.host.c_str());
    } else if ((rc = GetCommand(info)) != 0) {
        LLOG(LOG_LEVEL_ERR, "Getting command failed.(ret=%d)", rc);
    } else if ((rc = ExecCommand(a, info)) != 0) {
        LLOG(LOG_LEVEL_ERR, "Making command failed.(ret=%d)", rc);
    } else {
        ok = true;
    }
    result_lines(argc, ok);
    std::fflush(stdout);
    ExitFunc();
    return ok ? 0 : 1;
}
