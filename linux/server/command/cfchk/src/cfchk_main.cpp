// vtqcfchk: validates the current cluster configuration or a given file
// with the configuration checker library and prints the summary rows of its
// result file. One instance at a time.
//
// A start of the checker that fails ends with 255 and the internal-error
// message, whatever its result: a check that did not run never exits 0
// (docs/cfchk.md).
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "cfchk.h"
#include "cmdlib.h"
#include "cmdstart.h"
#include "single_instance.h"
#include "trace.h"
#include "vtqcfmgr.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Checks a cluster configuration through the cfmgr library and prints the summary rows of the
// result file it leaves in the -o folder. run drives one pass: name and root check, settings,
// options, single-instance guard, path checks, then the checker and cfchk_totalresult.
// check_option leaves its paths in the file-scope buffers, which target_check and the checker call
// read later, so the options must be parsed first. From the opening of the settings on, each
// ending goes through cfchkend, which turns a step's result into the exit code and its message.
#define CFCHK_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr const char *kType = "cfchk";

// Apart from CFCHK_HELP these are the command's exit codes. CFCHK_HELP only travels from
// check_option to run, which ends a help request with 0.
enum {
    CFCHK_SUCCESS = 0,
    CFCHK_HELP = 1,
    CFCHK_ERR_ROOT = 2,
    CFCHK_ERR_OPTION = 3,
    CFCHK_ERR_FOPEN = 4,
    CFCHK_ERR_RUNNING = 5,
    CFCHK_ERR_GETPROP = 6,
    CFCHK_ERR_VALIDATION = 7,
    CFCHK_ERR_COMMAND = 254,
    CFCHK_ERR_INTERNAL = 255,
};

// Stays empty unless -i is given; run then passes a null pointer to the checker, which selects the
// current configuration.
char g_inputpath[1024];
char g_outputpath[1024];
int g_core = 0;
CMD_XML g_xml{};

// Only codes 3 to 7 have a text here. For the others, such as 255, cfchkend hands over a common
// command code as well.
const CMD_OWN_RESULT kResults[] = {
    {CFCHK_ERR_OPTION, "Invalid option.\n", "ERR_OPTION"},
    {CFCHK_ERR_FOPEN,
     "Could not opened the Config file. Check if the Config file exists on the specified path.\n", "ERR_FOPEN"},
    {CFCHK_ERR_RUNNING, "Server is busy. Check if this command is already run.\n", "ERR_RUNNING"},
    {CFCHK_ERR_GETPROP, "Failed to obtain properties.\n", "ERR_GETPROP"},
    {CFCHK_ERR_VALIDATION, "Failed to check validation.\n", "ERR_VALIDATION"},
};

const char kUsage[] = "\nUsage: vtqcfchk -o path [-i conf_path]\n\n";
const char kHelp[] =
    "  -o           : result file is created to specified folder.\n"
    "  -i           : execute with target config file.\n"
    "\n";

void print(const char *text) { std::fputs(text, stdout); }

// The trace log is opened first because the lines after it write to it. Either failure ends the
// command with 6.
int get_prop() {
    if (cmd_trace_open(kType) != 0) return CFCHK_ERR_GETPROP;
    if (cmd_xml_int("/root/all/core", &g_core) != 0) return CFCHK_ERR_GETPROP;
    CFCHK_TRACE(LOG_LEVEL_INFO, "core    : %d", g_core);
    return 0;
}

// Walks the arguments from left to right and stops at the first one that decides the outcome. "-o
// dir --help" gives help, while "-x --help" gives 3 because -x is met first, and "-o --help" gives
// 3 because --help stands where a value is due.
int check_option(int argc, char **argv) {
    CFCHK_TRACE(LOG_LEVEL_INFO, "option check ...");
    bool have_o = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcasecmp(a, "--help") == 0) {
            CFCHK_TRACE(LOG_LEVEL_INFO, "  -h : help option");
            return CFCHK_HELP;
        }
        bool o = strcasecmp(a, "-o") == 0, in = strcasecmp(a, "-i") == 0;
        if (!o && !in) return CFCHK_ERR_OPTION;
        if (i + 1 >= argc) return CFCHK_ERR_OPTION;
        const char *v = argv[++i];
        size_t len = std::strlen(v);
        // One bound serves both options because the two buffers have the same size: 1023
        // characters fit with the terminator, 1024 are refused, so the copies below never cut a
        // path. Refusing a leading '-' keeps "-o -i" from taking "-i" as the folder.
        if (len == 0 || v[0] == '-' || len >= sizeof g_outputpath) return CFCHK_ERR_OPTION;
        if (o) {
            std::snprintf(g_outputpath, sizeof g_outputpath, "%s", v);
            have_o = true;
            CFCHK_TRACE(LOG_LEVEL_INFO, "  -o : outputfilepath=%s", g_outputpath);
        } else {
            std::snprintf(g_inputpath, sizeof g_inputpath, "%s", v);
            CFCHK_TRACE(LOG_LEVEL_INFO, "  -i : inputfilepath=%s", g_inputpath);
        }
    }
    return have_o ? 0 : CFCHK_ERR_OPTION;
}

// The single-instance guard: 0, or 5 when another instance runs or the
// guard cannot tell.
int cfchk_checkexec() {
    // The path to look for is put together from two sources: the install path in the configuration
    // and the command's own path in the "cfctrl" policy. A failure to read either one counts as
    // busy, so the check does not start on an unanswered question.
    char inspath[1024] = {0};
    int size = sizeof inspath;
    int ret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, inspath, &size);
    if (ret != 0) {
        CFCHK_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/path", ret);
        return CFCHK_ERR_RUNNING;
    }
    ret = xmllib_load_policy("cfctrl");
    if (ret != 0) {
        CFCHK_TRACE(LOG_LEVEL_ERR, "xmllib_load_policy(cmd) failed(ret:%d)", ret);
        return CFCHK_ERR_RUNNING;
    }
    char cmdpath[1024] = {0};
    size = sizeof cmdpath;
    int got = xmllib_get_value("/root/cfchk/path", VTQ_XMLTYPE_STRING, cmdpath, &size);
    if (got != 0) CFCHK_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/cfchk/path", got);
    // The policy is unloaded before the result of the read is judged, so it is released on both
    // outcomes. A failed unload is only traced.
    ret = xmllib_unload_policy("cfctrl");
    if (ret != 0) CFCHK_TRACE(LOG_LEVEL_ERR, "xmllib_unload_policy(cmd) failed(ret:%d)", ret);
    if (got != 0) return CFCHK_ERR_RUNNING;
    char exe[SINGLE_PATH_SIZE];
    single_exe_path(inspath, cmdpath, exe, sizeof exe);
    if (single_running(exe)) {
        CFCHK_TRACE(LOG_LEVEL_ERR, "%s is already running.", exe);
        return CFCHK_ERR_RUNNING;
    }
    return 0;
}

// The input file is looked at first, so when both paths are bad the result is 4, not 3. An empty
// input path is skipped, as there is no file to test.
int target_check() {
    struct stat st {};
    if (g_inputpath[0] != '\0' && (stat(g_inputpath, &st) != 0 || !S_ISREG(st.st_mode))) {
        CFCHK_TRACE(LOG_LEVEL_ERR, "%s is not a regular file.", g_inputpath);
        return CFCHK_ERR_FOPEN;
    }
    if (stat(g_outputpath, &st) != 0 || !S_ISDIR(st.st_mode)) {
        CFCHK_TRACE(LOG_LEVEL_ERR, "%s is not a directory.", g_outputpath);
        return CFCHK_ERR_OPTION;
    }
    return 0;
}

// Passes two codes on: the command's own one and a common one. Help becomes CMD_SUCCESS, 0 and 2
// stay as they are, and the rest become CMD_ERR_INTERNAL; a busy guard, for example, gives 5 with
// CMD_ERR_INTERNAL.
int cfchkend(const char *place, int code) {
    CFCHK_TRACE(LOG_LEVEL_INFO, "%s -> cfchkend", place);
    int c = code == CFCHK_HELP ? CMD_SUCCESS
            : (code == CFCHK_SUCCESS || code == CFCHK_ERR_ROOT) ? code
                                                               : CMD_ERR_INTERNAL;
    return cmd_own_end(&g_xml, kResults, static_cast<int>(std::size(kResults)), code, c, __FILE_NAME__, __LINE__,
                       __func__);
}

int run(int argc, char **argv) {
    int start = cmd_check_start(argv[0], "vtqcfchk");
    if (start == CMD_START_BADNAME) return CFCHK_ERR_COMMAND;
    if (start == CMD_START_NOTROOT) return CFCHK_ERR_ROOT;

    int ret = cmd_xml_open(&g_xml, kType);
    if (ret != 0) return cfchkend(__func__, CFCHK_ERR_INTERNAL);
    ret = get_prop();
    if (ret != 0) return cfchkend(__func__, ret);

    ret = check_option(argc, argv);
    if (ret == CFCHK_HELP) {
        CFCHK_TRACE(LOG_LEVEL_INFO, "help option(%d).", ret);
        // The returned code is dropped here, since help ends with 0. Ending before printing also
        // fixes the order of the output: for a bad option the message comes first and the usage
        // text after it.
        cfchkend(__func__, CFCHK_HELP);
        print(kUsage);
        print(kHelp);
        return CFCHK_SUCCESS;
    }
    if (ret != 0) {
        CFCHK_TRACE(LOG_LEVEL_ERR, "invalid option(%d).", ret);
        cfchkend(__func__, CFCHK_ERR_OPTION);
        print(kUsage);
        return CFCHK_ERR_OPTION;
    }

    ret = cfchk_checkexec();
    if (ret != 0) return cfchkend(__func__, ret);
    ret = target_check();
    if (ret != 0) return cfchkend(__func__, ret);

    ret = cfmgr_init(kType);
    if (ret != 0) {
        CFCHK_TRACE(LOG_LEVEL_ERR, "cfmgr_init() failed(ret:%d)", ret);
        return cfchkend(__func__, CFCHK_ERR_INTERNAL);
    }
    // The checker writes its result file into the output folder; cfchk_totalresult reads it from
    // the same folder below.
    ret = cfmgr_check_validation(g_inputpath[0] != '\0' ? g_inputpath : nullptr, g_outputpath);
    if (ret != 0) {
        CFCHK_TRACE(LOG_LEVEL_ERR, "call cfmgr failed(%d)!", ret);
        cfmgr_term(kType);
        ret = CFCHK_ERR_VALIDATION;
    } else {
        CFCHK_TRACE(LOG_LEVEL_INFO, "call cfmgr success.");
        // Both branches call cfmgr_term once, matching the successful cfmgr_init. The summary
        // needs only the file, so it is read after the library has been closed.
        cfmgr_term(kType);
        // Findings are not a failure: their rows are printed and the result is still 0. Only an
        // unreadable or malformed result file gives 255.
        ret = cfchk_totalresult(g_outputpath, stdout);
    }
    if (ret != 0)
        CFCHK_TRACE(LOG_LEVEL_ERR, "palameter check failed(%d)!", ret);
    else
        CFCHK_TRACE(LOG_LEVEL_INFO, "palameter check success!");
    return cfchkend(__func__, ret);
}

}  // namespace

int main(int argc, char **argv) {
    int code = run(argc, argv);
    std::fflush(stdout);
    return code;
}
