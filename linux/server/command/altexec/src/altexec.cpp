// vtqaltexec: an alert action. The alert service runs it with one alert's
// fields after "--event"; it runs the alert's message text as a shell
// command and ends with 0 when that command ended by itself, whatever its own
// exit status. It prints nothing: every outcome is an exit code and a log line.
//
// Exit codes: 0 run; 1 not root; 2 invalid arguments; 3 configuration
// library not started; 4 configuration not loaded; 99 the command ended by
// a signal or could not be started.
#include <errno.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "vtq_proc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

constexpr int kResultOk = 0;
constexpr int kResultRoot = 1;
constexpr int kResultOption = 2;
constexpr int kResultXmlInit = 3;
constexpr int kResultXmlLoad = 4;
constexpr int kResultAbnormal = 99;

constexpr int kDefaultLevel = 4;
constexpr int kDefaultSize = 1000000;
// More than this many arguments in all (the program name counted).
constexpr int kMinArgc = 14;

// The alert's texts; only msg is filled.
struct ALTEXEC_TEXT {
    char type[32];
    char server[256];
    char eid[16];
    char level[16];
    char date[24];
    char msg[513];
};

void *g_log = nullptr;

#define ALTLOG(level, ...) log_write(g_log, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Level and size of the log from the policy "altexec", loaded for these reads.
void altexec_log_init() {
    int level = kDefaultLevel, size = kDefaultSize;
    bool level_read = false, size_read = false;
    if (xmllib_load_policy("altexec") == VTQ_XMLERR_SUCCESS) {
        int n = sizeof level;
        level_read = xmllib_get_value("/root/altexec/log/level", VTQ_XMLTYPE_INT, &level, &n) == 0;
        n = sizeof size;
        size_read = xmllib_get_value("/root/altexec/log/size", VTQ_XMLTYPE_INT, &size, &n) == 0;
        xmllib_unload_policy("altexec");
    }
    if (!level_read) level = kDefaultLevel;
    if (!size_read) size = kDefaultSize;
    if (log_init("altexec", &g_log, level, size, "") != 0) g_log = nullptr;
    if (!level_read) ALTLOG(LOG_LEVEL_WARN, "get loglevel(%s) failed.", "/root/altexec/log/level");
    if (!size_read) ALTLOG(LOG_LEVEL_WARN, "get logsize(%s) failed.", "/root/altexec/log/size");
}

int run_command(const char *msg) {
    ALTLOG(LOG_LEVEL_INFO, "system(%s)", msg);
    vtq::proc::Result r = vtq::proc::run(vtq::proc::Spec::shell(msg));
    if (r.start_error != 0 || !r.exited) {
        int err = r.start_error != 0 ? r.start_error : errno;
        ALTLOG(LOG_LEVEL_ERR, "cmd(%s) abnormal exited.(err=%d)", msg, err);
        return kResultAbnormal;
    }
    ALTLOG(LOG_LEVEL_INFO, "cmd(%s) executed.(ret=%d)", msg, r.code);
    return kResultOk;
}

int parse_and_run(int argc, char **argv) {
    ALTEXEC_TEXT text;
    std::memset(&text, 0, sizeof text);
    if (argc < kMinArgc) {
        ALTLOG(LOG_LEVEL_ERR, "Invalid option. (argc=%d)", argc);
        return kResultOption;
    }
    ALTLOG(LOG_LEVEL_INFO, "argc=%d", argc);
    if (strcasecmp(argv[1], "--event") != 0) {
        ALTLOG(LOG_LEVEL_ERR, "Invalid option. (argv[1]: %s)", argv[1]);
        return kResultOption;
    }
    bool have_msg = false;
    for (int i = 2; i < argc; ++i) {
        if (strcasecmp(argv[i], "-m") != 0) continue;
        if (i + 1 >= argc || argv[i + 1][0] == '-') {
            ALTLOG(LOG_LEVEL_ERR, "%s", "Invalid option. (-m ?)");
            return kResultOption;
        }
        std::snprintf(text.msg, sizeof text.msg, "%s", argv[i + 1]);  // cut to 512
        have_msg = true;
        ++i;
    }
    if (!have_msg) {
        ALTLOG(LOG_LEVEL_ERR, "%s", "Invalid option.");
        return kResultOption;
    }
    return run_command(text.msg);
}

}  // namespace

int main(int argc, char **argv) {
    if (geteuid() != 0) {
        ALTLOG(LOG_LEVEL_ERR, "Not root. (uid=%d)", static_cast<int>(geteuid()));  // no log is open yet
        return kResultRoot;
    }
    umask(077);
    bool xml_started = false, config_loaded = false;
    int result = kResultOk;
    if (xmllib_init("altexec") != VTQ_XMLERR_SUCCESS) {
        result = kResultXmlInit;
    } else {
        xml_started = true;
        if (xmllib_load_config() != VTQ_XMLERR_SUCCESS)
            result = kResultXmlLoad;
        else
            config_loaded = true;
    }
    // A failed start or load ends the run before the log is open, so
    // neither is logged.
    if (result == kResultOk) {
        altexec_log_init();
        result = parse_and_run(argc, argv);
    }

    ALTLOG(LOG_LEVEL_INFO, "return(%d)", result);
    if (config_loaded) {
        int rc = xmllib_unload_config();
        if (rc == 0)
            ALTLOG(LOG_LEVEL_DETAIL, "%s", "xmllib_unload_config() succeeded.");
        else
            ALTLOG(LOG_LEVEL_WARN, "xmllib_unload_config() failed. (ret=%d)", rc);
    } else {
        ALTLOG(LOG_LEVEL_WARN, "%s", "Not executed xmllib_load_config()");
    }
    if (xml_started) {
        int rc = xmllib_term();
        if (rc == 0)
            ALTLOG(LOG_LEVEL_DETAIL, "%s", "xmllib_term() succeeded.");
        else
            ALTLOG(LOG_LEVEL_WARN, "xmllib_term() failed. (ret=%d)", rc);
    } else {
        ALTLOG(LOG_LEVEL_WARN, "%s", "Not executed xmllib_init()");
    }
    if (g_log != nullptr) log_term(g_log);
    return result;
}
