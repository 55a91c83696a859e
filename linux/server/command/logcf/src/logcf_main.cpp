// vtqlogcf: the operator's command for the per-module log settings. Changes
// a module's log level and size through the log library (log_chg_param),
// lists the settings the event service keeps in the log-settings table,
// and prints the local log folder and the error-detail archive folder.
#include <getopt.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdlog.h"
#include "shmlog.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Zero is left unused, because main clears logcf_opt with memset and a mode of 0 then means that
// checkopt picked no mode, as happens on the help path.
enum { MODE_CHANGE = 1, MODE_PRINT = 2, MODE_DUMP = 3, MODE_LOCALPATH = 4, MODE_EDPATH = 5 };
// These numbers are the exit status of the process. The codes of open_table (4, 9, 10, 11) pass
// unchanged through putlogconf or dumpshmlog and main to the shell, so renumbering one changes
// what calling scripts see.
enum {
    EXIT_OK = 0,
    EXIT_XMLINIT = 1,
    EXIT_NOTROOT = 2,
    EXIT_POLICY = 4,
    EXIT_INSTPATH = 5,
    EXIT_OPTION = 6,
    EXIT_CHGPARAM = 8,
    EXIT_ATTACH = 9,
    EXIT_NOMEM = 10,
    EXIT_ENUM = 11,
};
// Lies outside both accepted ranges (level from -1, size from 1), so checkopt can tell an option
// that was left out from each value the operator may give, -1 included.
constexpr int kNotGiven = -2;

// Filled in two steps: loadinfo sets instpath, then checkopt sets the rest. main zeroes it first,
// and the code relies on that: an empty type means every module to putlogconf, and bhelp has to
// start at 0.
struct logcf_opt {
    char instpath[1024];
    int bhelp;
    int mode;
    char type[32];
    int level;
    int size;
};

#define AT CMDLOG_AT

// Traces the end of a function and hands its result back, so that a return statement can do both.
// The caller passes its own __func__, since here that would read "leave".
int leave(const char *func, int ret) {
    cmdlog(LOG_LEVEL_DETAIL, __FILE_NAME__, __LINE__, func, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    return ret;
}

void putusage() {
    fputs("\n"
          "Usage: Set\n"
          "         vtqlogcf -t <type> -l [level] -s [size]\n"
          "     : Print\n"
          "         vtqlogcf -t <type>\n"
          "     : Print all\n"
          "         vtqlogcf\n"
          "\n",
          stdout);
}

// A text of the exit-code table, followed by one more line end.
void puttext(const char *text) {
    fputs(text, stdout);
    fputs("\n", stdout);
}

// A whole number in decimal, 0x hexadecimal or 0 octal; false when the text
// is not one.
bool parse_number(const char *text, long *value) {
    if (text == nullptr || *text == '\0') return false;
    // strtol reports an out-of-range number only through errno and does not clear it on success,
    // so an old value would make a good number look bad.
    errno = 0;
    char *end = nullptr;
    // Base 0 picks the base from the prefix: "0x1F" gives 31, "010" gives 8 and "10" gives 10.
    long v = strtol(text, &end, 0);
    // The end pointer catches both a text without digits and trailing characters: "12k" stops at
    // the k and is refused. *value stays untouched on each refusal.
    if (errno != 0 || end == text || *end != '\0') return false;
    *value = v;
    return true;
}

// The names of a list ended by an empty name.
const char *mszfirst(const char *list) {
    // Only an empty list begins with two NULs. The second byte is read when the first is NUL, so
    // the list must hold at least two bytes, which shmlog_enumtype's output does.
    if (list == nullptr || (list[0] == '\0' && list[1] == '\0')) return nullptr;
    return list;
}
const char *msznext(const char *elem) {
    if (elem == nullptr || *elem == '\0') return nullptr;
    // Steps over the name and its NUL. In "app\0event\0\0", "app" plus 4 bytes leads to "event",
    // and "event" plus 6 bytes leads to the closing NUL, which ends the walk.
    const char *next = elem + strlen(elem) + 1;
    return *next == '\0' ? nullptr : next;
}

// A string value of the loaded configuration or policies; false when absent.
bool get_text(const char *key, std::string *out) {
    char buf[1024] = {0};
    // The call takes the size by pointer, so it needs a variable of its own that starts at the
    // buffer's full size.
    int size = sizeof buf;
    int ret = xmllib_get_value(key, VTQ_XMLTYPE_STRING, buf, &size);
    if (ret != 0) {
        // *out is left as it was on this path. Callers use that by putting a default in the string
        // first and ignoring the result, as open_table and locallogpath do.
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_get_value(%s) failed(ret:%d)", key, ret);
        return false;
    }
    *out = buf;
    return true;
}

// Reads the install path and the core-dump setting from the "all" policy. It has to run before the
// modes, which build their paths or find the table from opt->instpath. The policy is unloaded on
// each way out once it was loaded. main turns either failure code into exit 5.
int loadinfo(logcf_opt *opt) {
    cmdlog(LOG_LEVEL_DETAIL, AT, "<<< ENTER >>>");
    int ret = xmllib_load_policy("all");
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_load_policy(all) failed(ret:%d)", ret);
        return leave(__func__, EXIT_POLICY);
    }
    std::string path;
    // The size test keeps room for the NUL, so that the copy into instpath can't cut the path
    // short and point the later steps at another folder.
    if (!get_text("/root/all/path", &path) || path.empty() || path.size() >= sizeof opt->instpath) {
        xmllib_unload_policy("all");
        return leave(__func__, EXIT_INSTPATH);
    }
    snprintf(opt->instpath, sizeof opt->instpath, "%s", path.c_str());
    std::string bin = path + "/bin";
    // A failed change of folder is only logged; the command goes on in the folder it was started
    // from.
    if (chdir(bin.c_str()) != 0) cmdlog(LOG_LEVEL_ERR, AT, "chdir(%s) failed(errno:%d)", bin.c_str(), errno);
    int core = 0, size = sizeof core;
    if (xmllib_get_value("/root/all/core", VTQ_XMLTYPE_INT, &core, &size) == 0 && core == 1) {
        // Raising the hard limit as well needs root privilege, which main has tested by its user
        // check before this runs.
        struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &rl);
        cmdlog(LOG_LEVEL_INFO, AT, "set RLIM_INFINITY");
    } else {
        cmdlog(LOG_LEVEL_INFO, AT, "not set RLIM_INFINITY");
    }
    xmllib_unload_policy("all");
    cmdlog(LOG_LEVEL_ERR, AT, "Install path : %s", opt->instpath);
    return leave(__func__, 0);
}

// Turns the arguments into one mode plus its values. Bad values are answered with EXIT_OPTION at
// once, while a help request or an unknown option sets bhelp and still answers 0, so main prints
// the usage and exits with 0.
int checkopt(int argc, char **argv, logcf_opt *opt) {
    cmdlog(LOG_LEVEL_DETAIL, AT, "<<< ENTER >>>");
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'h'}, {"dump", no_argument, nullptr, 'D'}, {nullptr, 0, nullptr, 0}};
    int pathmode = 0;
    bool btype = false;
    opt->level = kNotGiven;
    opt->size = kNotGiven;
    optind = 1;
    int c;
    // The short-option list has no D, so MODE_DUMP is reached by --dump only. Of several path or
    // dump options the last one wins.
    while ((c = getopt_long(argc, argv, "dphl:s:t:", longopts, nullptr)) != -1) {
        long v = 0;
        switch (c) {
            case 'D': pathmode = MODE_DUMP; break;
            case 'p': pathmode = MODE_LOCALPATH; break;
            case 'd': pathmode = MODE_EDPATH; break;
            case 't':
                // Leaves at most 31 characters, which is also what a table entry can hold, so a
                // name that passes here is not shortened later.
                if (strlen(optarg) >= sizeof opt->type) {
                    cmdlog(LOG_LEVEL_ERR, AT, "invalid type length(%zu)", strlen(optarg));
                    return leave(__func__, EXIT_OPTION);
                }
                snprintf(opt->type, sizeof opt->type, "%s", optarg);
                btype = true;
                break;
            case 'l':
                if (!parse_number(optarg, &v)) {
                    printf("\n  Invalid level(%s)\n", optarg);
                    return leave(__func__, EXIT_OPTION);
                }
                // The range is tested on the long, before the cast to int could change the number.
                // -1 is allowed, and "-l -1" works because getopt takes the word after -l as its
                // value.
                if (v < -1 || v > 65535) {
                    printf("\n  Invalid level(%ld)\n", v);
                    return leave(__func__, EXIT_OPTION);
                }
                opt->level = static_cast<int>(v);
                break;
            case 's':
                if (!parse_number(optarg, &v)) {
                    printf("\n  Invalid size(%s)\n", optarg);
                    return leave(__func__, EXIT_OPTION);
                }
                // Refusing 0 here keeps that value free to stand for "no size given" once the end
                // of this function replaces the marker.
                if (v <= 0 || v > INT_MAX) {
                    printf("\n  Invalid size(%ld)\n", v);
                    return leave(__func__, EXIT_OPTION);
                }
                opt->size = static_cast<int>(v);
                break;
            default:  // -h, --help, an unknown word or a missing value
                opt->bhelp = 1;
                break;
        }
        // The first help request ends the parsing, so order matters: "-h -l x" shows the usage,
        // but "-l x -h" fails on the level first.
        if (opt->bhelp) break;
    }
    // A given level of 0 counts as a value, because the test is against the marker: "-t app -l 0"
    // selects MODE_CHANGE, while "-t app" alone selects MODE_PRINT.
    bool bvalue = opt->level != kNotGiven || opt->size != kNotGiven;
    if (opt->bhelp) {
    } else if (pathmode != 0) {
        // A path or dump option outranks the others: "-t app -l 3 -p" prints the log path and
        // changes nothing.
        opt->mode = pathmode;
    } else if (btype) {
        opt->mode = bvalue ? MODE_CHANGE : MODE_PRINT;
    } else if (bvalue) {
        // A level or size without a module has nothing to apply to, so the usage is shown.
        opt->bhelp = 1;
    } else {
        opt->mode = MODE_PRINT;
    }
    // The marker must not leave this function. From here on 0 stands for a value that was not
    // given.
    if (opt->level == kNotGiven) opt->level = 0;
    if (opt->size == kNotGiven) opt->size = 0;
    return leave(__func__, 0);
}

// The table attached, its module list fetched; detached again on the way out.
struct Table {
    bool attached = false;
    std::vector<char> list;
    ~Table() {
        // Detaches only what open_table really attached. As a local of putlogconf and dumpshmlog,
        // the object goes away before main calls shutdown, so the detach and its trace lines come
        // before cmd_logterm.
        if (attached) {
            int ret = shmlog_detach();
            if (ret != 0) cmdlog(LOG_LEVEL_ERR, AT, "shmlog_detach() failed(ret:%d)", ret);
        }
    }
};

// Attaches the table and reads the module list; 0 (list empty when there is
// no module), 4, 9, 10 or 11.
int open_table(const logcf_opt *opt, Table *t) {
    int ret = xmllib_load_policy("event");
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_load_policy(event) failed(ret:%d)", ret);
        return EXIT_POLICY;
    }
    // Stays in force when the policy has no such value, since get_text then leaves the string
    // alone.
    std::string evtpath = "bin/vtqevent";
    get_text("/root/event/path", &evtpath);
    xmllib_unload_policy("event");
    ret = shmlog_attach(cmd_loghandle(), opt->instpath, evtpath.c_str());
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "shmlog_attach() failed(ret:%d)", ret);
        return EXIT_ATTACH;
    }
    // Set directly after the attach succeeds, so that each later return, the failing ones
    // included, gives the attachment back through ~Table.
    t->attached = true;
    int size = 0;
    // The first call only asks for the size and the second fills the buffer. Other processes may
    // add a module in between; the second call then answers 9, which ends here as EXIT_ENUM.
    ret = shmlog_enumtype(nullptr, &size);
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "shmlog_enumtype() failed(ret:%d)", ret);
        return EXIT_ENUM;
    }
    // An empty table answers 2, and the shortest possible list, one name of one character, needs 3
    // bytes, so this test can't hide a module.
    if (size <= 2) return 0;
    try {
        t->list.assign(static_cast<size_t>(size), '\0');
    } catch (const std::bad_alloc &) {
        cmdlog(LOG_LEVEL_ERR, AT, "malloc() failed(errno:%d)", ENOMEM);
        return EXIT_NOMEM;
    }
    ret = shmlog_enumtype(t->list.data(), &size);
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "shmlog_enumtype() failed(ret:%d)", ret);
        return EXIT_ENUM;
    }
    // The table may have shrunk between the two calls, so the list is cut to the bytes really
    // written.
    t->list.resize(static_cast<size_t>(size));
    return 0;
}

int putlogconf(const logcf_opt *opt) {
    cmdlog(LOG_LEVEL_DETAIL, AT, "<<< ENTER >>>");
    Table t;
    int ret = open_table(opt, &t);
    if (ret != 0) return leave(__func__, ret);
    if (t.list.empty()) {
        cmdlog(LOG_LEVEL_ERR, AT, "no type");
        fputs("\n  TYPE, LEVEL, SIZE\n  -, <default>, <default>\n\n", stdout);
        return leave(__func__, 0);
    }
    bool heading = false;
    for (const char *name = mszfirst(t.list.data()); name != nullptr; name = msznext(name)) {
        int level = 0, size = 0, logtype = 0;
        ret = shmlog_getloginfo(name, &level, &size, &logtype);
        // The entry can change between the listing and this lookup, so a missing one is logged and
        // skipped while the rest are still printed.
        if (ret != 0) {
            cmdlog(LOG_LEVEL_ERR, AT, "shmlog_getloginfo(%s) failed(ret:%d)", name, ret);
            continue;
        }
        // An entry with a negative level, such as -1, is kept out of this listing and only logged;
        // dumpshmlog prints it.
        if (level < 0) {
            cmdlog(LOG_LEVEL_ERR, AT, "%s: level(%d) size(%d)", name, level, size);
            continue;
        }
        // The heading waits for the first entry with a usable level and comes before the type
        // filter, so a type that matches nothing still gives a heading without rows.
        if (!heading) {
            fputs("\n  TYPE, LEVEL, SIZE\n", stdout);
            heading = true;
        }
        // The filter ignores case, although the table lookup does not. The lookup above uses the
        // stored spelling from the list, so "-t APP" still shows the entry "app".
        if (opt->type[0] == '\0' || strcasecmp(name, opt->type) == 0) printf("  %s, %d, %d\n", name, level, size);
    }
    fputs("\n", stdout);
    return leave(__func__, 0);
}

// Prints each module as a bare line, without heading or filter and with negative levels included.
// An empty table prints nothing and is still a success.
int dumpshmlog(const logcf_opt *opt) {
    cmdlog(LOG_LEVEL_DETAIL, AT, "<<< ENTER >>>");
    Table t;
    int ret = open_table(opt, &t);
    if (ret != 0) return leave(__func__, ret);
    if (t.list.empty()) {
        cmdlog(LOG_LEVEL_ERR, AT, "no type");
        return leave(__func__, 0);
    }
    for (const char *name = mszfirst(t.list.data()); name != nullptr; name = msznext(name)) {
        int level = 0, size = 0, logtype = 0;
        ret = shmlog_getloginfo(name, &level, &size, &logtype);
        if (ret != 0) {
            cmdlog(LOG_LEVEL_ERR, AT, "shmlog_getloginfo(%s) failed(ret:%d)", name, ret);
            continue;
        }
        printf("%s, %d, %d\n", name, level, size);
    }
    return leave(__func__, 0);
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Starts from <install>/log/ and lets the event policy override it, so there is a path to print,
// and 0 to return, even when the policy can't be loaded.
int locallogpath(const logcf_opt *opt) {
    std::string inst = opt->instpath;
    std::string path = inst + "/log/";
    if (xmllib_load_policy("event") == 0) {
        std::string value = "log/";
        get_text("/root/event/local/path", &value);
        xmllib_unload_policy("event");
        if (!value.empty() && value[0] == '/') {
            struct stat st;
            // An absolute path is taken only when it exists, else the default stays. A relative
            // one is joined to the install path without such a test: "log/" under /opt/app gives
            // /opt/app/log/.
            if (stat(value.c_str(), &st) == 0)
                path = value;
            else
                cmdlog(LOG_LEVEL_ERR, AT, "logdir=%s does not exist.", value.c_str());
        } else {
            path = inst + "/" + value;
        }
    }
    cmdlog(LOG_LEVEL_ERR, AT, "path=%s", path.c_str());
    printf("%s\n", path.c_str());
    return 0;
}

// Falls back to <install>/work when the "rm" policy, its value or the folder it names is missing.
// Unlike locallogpath, it also tests a relative value, after joining it to the install path.
int edinfopath(const logcf_opt *opt) {
    std::string inst = opt->instpath;
    std::string path = inst + "/work";
    if (xmllib_load_policy("rm") == 0) {
        std::string value;
        if (get_text("/root/rm/dlog/arcpath", &value)) {
            std::string cand = !value.empty() && value[0] == '/' ? value : inst + "/" + value;
            if (is_dir(cand))
                path = cand;
            else
                cmdlog(LOG_LEVEL_ERR, AT, "no exist path(%s).", cand.c_str());
        }
        xmllib_unload_policy("rm");
    }
    cmdlog(LOG_LEVEL_ERR, AT, "path=%s", path.c_str());
    printf("%s\n", path.c_str());
    return 0;
}

// Releases what main set up and passes ret through, so main can return the call directly. The log
// line has to come before cmd_logterm, and the log is closed before the XML library.
int shutdown(int ret) {
    cmdlog(LOG_LEVEL_INFO, AT, "logcf shutting down");
    cmd_logterm();
    xmllib_unload_config();
    xmllib_term();
    fflush(stdout);
    return ret;
}

// A mode's call that failed: logged (under the caller's name) and told to
// the operator. True when ret is not 0.
bool failed(int ret, const char *call, const char *text, const char *func) {
    if (ret == 0) return false;
    cmdlog(LOG_LEVEL_ERR, __FILE_NAME__, __LINE__, func, "%s() failed(ret:%d)", call, ret);
    puttext(text);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // Tests the real user, not the effective one. It comes before any library is started, so this
    // way out has nothing to release.
    if (getuid() != 0) {
        puttext("\n  Log in as root.\n");
        return EXIT_NOTROOT;
    }
    // Takes group and other permissions away from the files and folders this process makes from
    // here on.
    umask(077);
    if (xmllib_init("logcf") != 0) {
        puttext("\n  Failed to initialize the xml library. Check if memory or OS resources are sufficient.\n");
        // Returns without shutdown, because neither the configuration nor the log has been started
        // yet.
        return EXIT_XMLINIT;
    }
    xmllib_load_config();
    cmd_loginit("logcf");
    cmdlog(LOG_LEVEL_INFO, AT, "logcf starting");

    logcf_opt opt;
    memset(&opt, 0, sizeof opt);
    int ret = loadinfo(&opt);
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "loadinfo() failed(ret:%d)", ret);
        return shutdown(EXIT_INSTPATH);
    }
    ret = checkopt(argc, argv, &opt);
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "checkopt() failed(ret:%d)", ret);
        shutdown(0);
        puttext("\n  Invalid option.\n");
        return EXIT_OPTION;
    }
    if (opt.bhelp) {
        putusage();
        return shutdown(EXIT_OK);
    }
    switch (opt.mode) {
        case MODE_CHANGE:
            cmdlog(LOG_LEVEL_ERR, AT, "Change param(type:%s,level:%d,size:%d)", opt.type, opt.level, opt.size);
            ret = log_chg_param(opt.type, opt.level, opt.size, 0);
            if (failed(ret, "log_chg_param", "\n  Failed to change the configuration. Check if vtqevent is running.\n",
                       __func__))
                ret = EXIT_CHGPARAM;
            break;
        case MODE_PRINT:
            ret = putlogconf(&opt);
            // The result of failed is not needed here: ret already holds an exit code from
            // open_table. The change mode does need it, to replace the log library's own code with
            // EXIT_CHGPARAM.
            failed(ret, "putlogconf", "\n  Failed to print the configuration. Check if vtqevent is running.\n", __func__);
            break;
        case MODE_DUMP:
            ret = dumpshmlog(&opt);
            failed(ret, "dumpshmlog", "\n  Failed to get cluster information.\n", __func__);
            break;
        case MODE_LOCALPATH: ret = locallogpath(&opt); break;
        case MODE_EDPATH: ret = edinfopath(&opt); break;
        default: ret = 0; break;
    }
    return shutdown(ret);
}
