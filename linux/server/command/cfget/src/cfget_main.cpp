// vtqcfget: prints one item of the cluster configuration for scripts and
// operators: the child names under a path (-e) or one value (-g), from the
// current configuration or a given file (-i), as one server sees it (-s),
// with further policies loaded for their defaults (-p).
//
// A value or a name list is printed whole, whatever its length: a value over
// the first 1024-byte read is read again with the size the configuration
// library answers, and no name is left out (docs/cfget.md).
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "cmdlib.h"
#include "cmdstart.h"
#include "trace.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Looks up one path in the cluster configuration and prints either the names below it or its
// value. run checks the start conditions, reads the settings, has check_option fill g_info, makes
// the chosen configuration current and then calls cfget_enum or cfget_value, which take their
// input from g_info. The order matters: the modes read whatever configuration is current at that
// moment. Once the settings are to be opened, endings pass through cfgetend, which reports the
// result and gives the exit code.
#define CFGET_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr const char *kType = "cfget";
constexpr int kPathMax = 255;    // -e / -g path
constexpr int kFileMax = 1023;   // -i file
constexpr int kServerMax = 255;  // -s server
constexpr int kPolicyMax = 31;   // one -p name
// Also the first buffer size, in bytes; cfget_value enlarges the buffer when the library asks for
// more.
constexpr int kValueSize = 1024; // first read of a value

// These are the exit codes, CFGET_HELP included: a help request ends with 1. CFGET_ERR_NOTEXIST
// lets a script tell an absent path (11) from one that could not be read (5).
enum {
    CFGET_SUCCESS = 0,
    CFGET_HELP = 1,
    CFGET_ERR_ROOT = 2,
    CFGET_ERR_OPTION = 3,
    CFGET_ERR_MODE = 4,
    CFGET_ERR_XML = 5,
    CFGET_ERR_FOPEN = 6,
    CFGET_ERR_FNAME = 7,
    CFGET_ERR_POLICY = 8,
    CFGET_ERR_SVNAME = 9,
    CFGET_ERR_GETPROP = 10,
    CFGET_ERR_NOTEXIST = 11,
    CFGET_ERR_COMMAND = 254,
    CFGET_ERR_INTERNAL = 255,
};

enum { OPT_NONE = 0, OPT_ENUM = 1, OPT_GET = 2 };

// The options of the run.
struct VTQ_CFGET_INFO {
    int option = OPT_NONE;
    char xmlpath[1024] = {0};
    char ipath[1024] = {0};
    char hostname[256] = {0};
    std::vector<std::string> tname;  // -p policy names, in order
};

// Filled by check_option and only read after that. An empty ipath or hostname means that the
// option was not given.
VTQ_CFGET_INFO g_info;
// The install path from the configuration, set by get_prop and needed by setcore, which must
// therefore run after it.
char g_defpath[1024];
int g_core = 0;
CMD_XML g_xml{};

// Texts of its own; ERR_ROOT (no name) is printed without trace records.
const CMD_OWN_RESULT kResults[] = {
    {CFGET_ERR_ROOT, "\n  Log in as root.\n\n", ""},
    {CFGET_ERR_OPTION, "Invalid option.\n", "ERR_OPTION"},
    {CFGET_ERR_MODE, "Invalid mode. Check if -e and -g option is specified.\n", "ERR_MODE"},
    {CFGET_ERR_XML, "Could not read xmlpath. Check if xmlpath exists on the specified path.\n", "ERR_XML"},
    {CFGET_ERR_FOPEN,
     "Could not opened the Config file. Check if the Config file exists on the specified path.\n", "ERR_FOPEN"},
    {CFGET_ERR_FNAME, "Configfile length error.\n", "ERR_FNAME"},
    {CFGET_ERR_POLICY, "Could not read type. Check if type exists on the policy file.\n", "ERR_POLICY"},
    {CFGET_ERR_SVNAME, "Invalid server name. Specify a valid server name in the cluster.\n", "ERR_SVNAME"},
    {CFGET_ERR_GETPROP, "Failed to obtain properties.\n", "ERR_GETPROP"},
    {CFGET_ERR_NOTEXIST, "not exist xmlpath.\n", "ERR_XML"},
};

const char kUsage[] =
    "\n"
    "Usage: Get enum parameter.\n"
    "         vtqcfget -e xml_path [-i input_file_path]\n"
    "                  [-s server_name]\n"
    "     : Get value parameter.\n"
    "         vtqcfget -g xml_path [-i input_file_path]\n"
    "                  [-s server_name] [-p policy_type ...]\n"
    "\n";
const char kHelp[] =
    "  -e           : get parameter by enum.\n"
    "  -g           : get parameter by value.\n"
    "  -i           : execute with target config file.\n"
    "  -s           : execute on target server.\n"
    "  -p           : execute on target policy type.\n"
    "                 two or more policy type can be specified.\n"
    "\n";

void print(const char *text) { std::fputs(text, stdout); }

// ---- configuration steps ----------------------------------------------------

int get_prop() {
    // The trace log comes first because the steps below record their results in it. All failures
    // in this function end the command with 10.
    if (cmd_trace_open(kType) != 0) return CFGET_ERR_GETPROP;
    int bytes = sizeof g_defpath;
    int ret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, g_defpath, &bytes);
    tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_get_value(%s, %d)", "/root/all/path",
             VTQ_XMLTYPE_STRING);
    if (ret != 0) return CFGET_ERR_GETPROP;
    CFGET_TRACE(LOG_LEVEL_INFO, "inspath : %s", g_defpath);
    if (cmd_xml_int("/root/all/core", &g_core) != 0) return CFGET_ERR_GETPROP;
    CFGET_TRACE(LOG_LEVEL_INFO, "core    : %d", g_core);
    return 0;
}

// Working directory <install>/bin and, when configured, unlimited core
// files; neither failure stops the command.
void setcore() {
    // run calls this before it opens the -i file, so once the chdir has succeeded a relative -i
    // path is resolved against <install>/bin, not against the caller's directory.
    std::string bin = std::string(g_defpath) + "/bin";
    int ret = chdir(bin.c_str());
    tracesys(ret, errno, __FILE_NAME__, __LINE__, __func__, "chdir(%s)", bin.c_str());
    // Only the value 1 lifts the limit; with other values the inherited one stays.
    if (g_core == 1) {
        struct rlimit rl {RLIM_INFINITY, RLIM_INFINITY};
        ret = setrlimit(RLIMIT_CORE, &rl);
        tracesys(ret, errno, __FILE_NAME__, __LINE__, __func__, "setrlimit(%s)", "RLIMIT_CORE");
    }
}

// ---- options ------------------------------------------------------------------

bool is(const char *arg, const char *opt) { return strcasecmp(arg, opt) == 0; }

// Returns 0, CFGET_HELP or the error of the first argument that breaks a rule. Values go into
// g_info as they are met, so g_info may be partly filled on an error; run ends the command then
// without using it.
int check_option(int argc, char **argv) {
    CFGET_TRACE(LOG_LEVEL_INFO, "option check ...");
    bool seen_e = false, seen_g = false, seen_p = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // Recognised only where an option is expected. "-e /root/a --help" gives help, but "-x
        // --help" gives 3 because -x is refused first.
        if (is(a, "--help")) {
            CFGET_TRACE(LOG_LEVEL_INFO, "  --help : help option");
            return CFGET_HELP;
        }
        if (is(a, "-p")) {
            // Not after -e; one group of names (a second group has no
            // meaning and is refused); at least one name, each fitting 31
            // characters.
            if (seen_e || seen_p) return CFGET_ERR_OPTION;
            seen_p = true;
            std::vector<std::string> names;
            // Takes arguments up to the next one that starts with '-'. In "-g /root/a -p x y -s
            // sv" the names are x and y, and the outer loop goes on with -s.
            while (i + 1 < argc && argv[i + 1][0] != '-') {
                const char *n = argv[++i];
                if (std::strlen(n) > static_cast<size_t>(kPolicyMax)) return CFGET_ERR_OPTION;
                try {
                    names.emplace_back(n);
                } catch (...) {
                    CFGET_TRACE(LOG_LEVEL_ERR, "malloc(g_info.tname:%zu) failed(err:%d).", names.size() + 1, ENOMEM);
                    return CFGET_ERR_INTERNAL;
                }
            }
            // Catches -p as the last argument or directly followed by another option.
            if (names.empty()) return CFGET_ERR_OPTION;
            CFGET_TRACE(LOG_LEVEL_INFO, "  -p : policy type select");
            for (const auto &n : names) CFGET_TRACE(LOG_LEVEL_INFO, "     : %s", n.c_str());
            // The group is handed over only when each of its names has been accepted.
            g_info.tname = std::move(names);
            continue;
        }
        bool e = is(a, "-e"), g = is(a, "-g"), in = is(a, "-i"), s = is(a, "-s");
        if (!e && !g && !in && !s) return CFGET_ERR_OPTION;
        if (e || g) {
            // One mode per run: "-e a -g b" and "-g a -g b" both give 4.
            if (seen_e || seen_g) return CFGET_ERR_MODE;
            // The counterpart of the test at -p, so that -e and -p exclude each other in either
            // order.
            if (e && seen_p) return CFGET_ERR_OPTION;
        }
        // Shared by the four options that take one value. A value cannot start with '-', so "-i
        // -s" is refused instead of reading "-s" as a file name.
        if (i + 1 >= argc || argv[i + 1][0] == '-') return CFGET_ERR_OPTION;
        const char *v = argv[++i];
        size_t len = std::strlen(v);
        if (e || g) {
            // Each option has its own length error: 5 for a path, 7 for a file and 9 for a server.
            // The limits are below the buffer sizes, so the copies never cut a value; a file name
            // of 1023 characters just fills its 1024 bytes with the terminator.
            if (len == 0 || len > static_cast<size_t>(kPathMax)) return CFGET_ERR_XML;
            std::snprintf(g_info.xmlpath, sizeof g_info.xmlpath, "%s", v);
            g_info.option = e ? OPT_ENUM : OPT_GET;
            (e ? seen_e : seen_g) = true;
            CFGET_TRACE(LOG_LEVEL_INFO, e ? "  -e : xmlpath=%s" : "  -g : xmlpath=%s", g_info.xmlpath);
        } else if (in) {
            if (len == 0 || len > static_cast<size_t>(kFileMax)) return CFGET_ERR_FNAME;
            // A repeated -i or -s is accepted, and the later value replaces the earlier one.
            std::snprintf(g_info.ipath, sizeof g_info.ipath, "%s", v);
            CFGET_TRACE(LOG_LEVEL_INFO, "  -i : inputfilepath=%s", g_info.ipath);
        } else {
            if (len == 0 || len > static_cast<size_t>(kServerMax)) return CFGET_ERR_SVNAME;
            std::snprintf(g_info.hostname, sizeof g_info.hostname, "%s", v);
            CFGET_TRACE(LOG_LEVEL_INFO, "  -s : hostname=%s", g_info.hostname);
        }
    }
    // The other options only modify a mode, so "-s sv" alone, or no argument at all, ends with 4.
    if (!seen_e && !seen_g) return CFGET_ERR_MODE;
    return 0;
}

// ---- the two modes --------------------------------------------------------------

int cfget_enum() {
    const char *path = g_info.xmlpath;
    int size = 0;
    // First of two calls: without a buffer the library only answers the size it needs.
    // VTQ_XMLERR_NOTENOUGH_SIZE is therefore a normal answer here and not a failure.
    int ret = xmllib_enum_value(path, nullptr, &size);
    if (ret == VTQ_XMLERR_NOTEXIST_PATH) {
        CFGET_TRACE(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed(%#x).", path, ret);
        return CFGET_ERR_NOTEXIST;
    }
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE && ret != VTQ_XMLERR_SUCCESS) {
        CFGET_TRACE(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed(%#x).", path, ret);
        return CFGET_ERR_XML;
    }
    if (size <= 0) {
        CFGET_TRACE(LOG_LEVEL_ERR, "size error.");
        return CFGET_ERR_INTERNAL;
    }
    CFGET_TRACE(LOG_LEVEL_DETAIL, "%s num=%d", path, size / VTQ_XML_ENUM_SLOT);
    std::vector<char> slots;
    std::string out;
    try {
        slots.resize(static_cast<size_t>(size));
        // The second call fills the buffer. At this point anything but success is an error,
        // including a size that no longer suffices.
        ret = xmllib_enum_value(path, slots.data(), &size);
        if (ret != VTQ_XMLERR_SUCCESS) {
            CFGET_TRACE(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed(%#x).", path, ret);
            return CFGET_ERR_XML;
        }
        // The names lie in slots of fixed width, so three names give offsets 0, 1 and 2 times
        // VTQ_XML_ENUM_SLOT. The condition admits whole slots only, and strnlen keeps a name
        // without a terminator from running into the next slot.
        for (int off = 0; off + VTQ_XML_ENUM_SLOT <= size; off += VTQ_XML_ENUM_SLOT) {
            out.append(slots.data() + off, strnlen(slots.data() + off, VTQ_XML_ENUM_SLOT));
            out += '\n';
        }
    } catch (...) {
        CFGET_TRACE(LOG_LEVEL_ERR, "malloc(value:%d) failed(err:%d).", size, ENOMEM);
        return CFGET_ERR_INTERNAL;
    }
    // The list is written only when it is complete, so a failure above leaves no partial list on
    // stdout.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return CFGET_SUCCESS;
}

// One read of the value into buf (size bytes); the library's result.
int read_value(std::vector<char> &buf, int *size) {
    // A server name selects the lookup as that server sees it. Both calls take the buffer size
    // through size and put the needed size there when it is too small, which the retry in
    // cfget_value relies on.
    if (g_info.hostname[0] != '\0')
        return xmllib_get_srvsep_value(g_info.hostname, g_info.xmlpath, VTQ_XMLTYPE_STRING, buf.data(), size);
    return xmllib_get_value(g_info.xmlpath, VTQ_XMLTYPE_STRING, buf.data(), size);
}

// Loads the -p policies, reads and prints the value, then unloads the policies. Errors are kept in
// result instead of being returned at once, so that the unloading at the end is reached.
int cfget_value() {
    int result = CFGET_SUCCESS;
    // Counts the successful loads, so that only those are undone. With names a, b and c where b
    // fails, loaded is 1, the read is skipped, only a is unloaded and the result is 8.
    size_t loaded = 0;
    for (const auto &p : g_info.tname) {
        int ret = xmllib_load_policy(p.c_str());
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_load_policy(%s)", p.c_str());
        if (ret != 0) {
            CFGET_TRACE(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed(%#x).", p.c_str(), ret);
            result = CFGET_ERR_POLICY;
            break;
        }
        ++loaded;
    }
    if (result == CFGET_SUCCESS) {
        const char *fn = g_info.hostname[0] != '\0' ? "xmllib_get_srvsep_value" : "xmllib_get_value";
        // The exception is caught inside this block so that running out of memory still leads on
        // to the unload loop.
        try {
            std::vector<char> buf(kValueSize);
            int size = kValueSize;
            int ret = read_value(buf, &size);
            // A value that does not fit is read again with the size the
            // library answers (a reload between the reads may grow it again).
            for (int tries = 0; ret == VTQ_XMLERR_NOTENOUGH_SIZE && tries < 4; ++tries) {
                CFGET_TRACE(LOG_LEVEL_INFO, "%s(%s): value of %d bytes, read again.", fn, g_info.xmlpath, size);
                buf.assign(static_cast<size_t>(size), '\0');
                ret = read_value(buf, &size);
            }
            if (ret == VTQ_XMLERR_SUCCESS) {
                std::fputs(buf.data(), stdout);
                std::fputc('\n', stdout);
            } else {
                CFGET_TRACE(LOG_LEVEL_ERR, "%s(%s) failed(%#x).", fn, g_info.xmlpath, ret);
                result = ret == VTQ_XMLERR_NOTEXIST_PATH ? CFGET_ERR_NOTEXIST : CFGET_ERR_XML;
            }
        } catch (...) {
            CFGET_TRACE(LOG_LEVEL_ERR, "malloc(value) failed(err:%d).", ENOMEM);
            result = CFGET_ERR_INTERNAL;
        }
    }
    for (size_t i = 0; i < loaded; ++i) {
        const char *p = g_info.tname[i].c_str();
        int ret = xmllib_unload_policy(p);
        tracexml(ret, __FILE_NAME__, __LINE__, __func__, "xmllib_unload_policy(%s)", p);
        if (ret != 0) {
            CFGET_TRACE(LOG_LEVEL_ERR, "xmllib_unload_policy(%s) failed(%#x).", p, ret);
            // Replaces the earlier result, so the exit code is 8 even when the value has already
            // been printed.
            result = CFGET_ERR_POLICY;
            break;
        }
    }
    return result;
}

// ---- end ------------------------------------------------------------------------

int cfgetend(const char *place, int code) {
    CFGET_TRACE(LOG_LEVEL_INFO, "%s -> cfgetend", place);
    // The common code passed next to the command's own one: success and help count as success,
    // everything else as an internal error.
    int c = (code == CFGET_SUCCESS || code == CFGET_HELP) ? CMD_SUCCESS : CMD_ERR_INTERNAL;
    return cmd_own_end(&g_xml, kResults, static_cast<int>(std::size(kResults)), code, c, __FILE_NAME__, __LINE__,
                       __func__);
}

int run(int argc, char **argv) {
    int start = cmd_check_start(argv[0], "vtqcfget");
    if (start == CMD_START_BADNAME) return CFGET_ERR_COMMAND;
    if (start == CMD_START_NOTROOT) return CFGET_ERR_ROOT;

    // The settings must be open before get_prop reads them. A failure here ends with 5, whereas a
    // missing setting ends with 10.
    int ret = cmd_xml_open(&g_xml, kType);
    if (ret != 0) return cfgetend(__func__, CFGET_ERR_XML);
    ret = get_prop();
    if (ret != 0) return cfgetend(__func__, ret);
    setcore();

    ret = check_option(argc, argv);
    if (ret != 0) {
        if (ret == CFGET_HELP)
            CFGET_TRACE(LOG_LEVEL_INFO, "help option(%d).", ret);
        else
            CFGET_TRACE(LOG_LEVEL_ERR, "invalid option(%d).", ret);
        cfgetend(__func__, ret);
        // The message is issued before the usage text. A file or server name of a wrong length
        // gets the message alone, since the form of the command line was right.
        if (ret != CFGET_ERR_FNAME && ret != CFGET_ERR_SVNAME) {
            print(kUsage);
            if (ret == CFGET_HELP) print(kHelp);
        }
        // The code goes out unchanged, so help ends with 1.
        return ret;
    }

    if (g_info.ipath[0] != '\0') {
        struct stat st {};
        // Only an existing path that is no regular file, such as a folder, is refused here. A path
        // that stat cannot reach goes on to the load below, which reports the failure with the
        // same code 6.
        if (stat(g_info.ipath, &st) == 0 && !S_ISREG(st.st_mode)) {
            CFGET_TRACE(LOG_LEVEL_ERR, "%s is not a regular file.", g_info.ipath);
            return cfgetend(__func__, CFGET_ERR_FOPEN);
        }
        XMLLIB_HANDLE h = nullptr;
        ret = xmllib_load_pathconfig(g_info.ipath, &h);
        if (ret != 0) {
            CFGET_TRACE(LOG_LEVEL_ERR, "xmllib_load_pathconfig(%s) failed(%d).", g_info.ipath, ret);
            return cfgetend(__func__, CFGET_ERR_FOPEN);
        }
        // Loading yields only a handle; this call makes that configuration the current one, which
        // the reads in both modes then use.
        ret = xmllib_change_config(h);
        if (ret != 0) {
            CFGET_TRACE(LOG_LEVEL_ERR, "xmllib_change_config(current) failed(%d).", ret);
            return cfgetend(__func__, CFGET_ERR_FOPEN);
        }
        CFGET_TRACE(LOG_LEVEL_INFO, "ipath    : change(%s->%s).", g_defpath, g_info.ipath);
    } else {
        ret = xmllib_load_config();
        if (ret != 0) {
            CFGET_TRACE(LOG_LEVEL_ERR, "xmllib_load_config() failed.");
            return cfgetend(__func__, CFGET_ERR_FOPEN);
        }
    }

    if (g_info.option == OPT_ENUM) {
        ret = cfget_enum();
    } else if (g_info.option == OPT_GET) {
        ret = cfget_value();
    } else {
        CFGET_TRACE(LOG_LEVEL_ERR, "invalid option(%d).", g_info.option);
        ret = CFGET_ERR_MODE;
    }
    if (ret == CFGET_SUCCESS)
        CFGET_TRACE(LOG_LEVEL_INFO, "get parameter success!");
    else if (ret == CFGET_ERR_NOTEXIST)
        CFGET_TRACE(LOG_LEVEL_INFO, "get parameter success!(not exist xmlpath)");
    else
        CFGET_TRACE(LOG_LEVEL_ERR, "get parameter failed(%d)!", ret);
    // An absent path is traced above as a success at information level, yet the command still ends
    // with 11 and its message.
    return cfgetend(__func__, ret);
}

}  // namespace

int main(int argc, char **argv) {
    int code = run(argc, argv);
    std::fflush(stdout);
    g_info.tname.clear();
    return code;
}
