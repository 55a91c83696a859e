// vtqregctrl: the operator's window on the product registry. Shows the
// values of the registry entries of the types "rc" and "rm", sets one entry,
// puts one back to its default, or deletes values. Which entries exist,
// their kinds and defaults, comes from the table in the policy "reg".
#include <getopt.h>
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
#include "single_instance.h"
#include "vtqlog.h"
#include "vtqreg.h"
#include "vtqxml.h"

namespace {

// Carries out one registry operation per run, chosen by the mode option. main() starts the XML
// library and the log, finds the install path, refuses a second running copy, parses the options
// and loads the entry table from the policies; then it opens the registry library, runs the
// function for the mode and closes everything through finish(). The parsed options travel in one
// regctrl_opt and the table in a Table, both owned by main(). Display, set and clear work from the
// table, whereas delete hands the options straight to the registry library. The result codes serve
// both as exit status and as keys for the printed messages.
enum { MODE_NONE = 0, MODE_GET = 1, MODE_SET = 2, MODE_CLEAR = 3, MODE_DELETE = 4, MODE_HELP = 10 };
enum {
    RC_OK = 0,
    RC_NOTROOT = 1,
    RC_RUNNING = 2,
    RC_OPTION = 3,
    RC_XMLINIT = 10,
    RC_POLICY_ALL = 12,
    RC_POLICY_REGCTRL = 13,
    RC_INSTPATH = 14,
    RC_MODPATH = 15,
    RC_VALUE = 16,
    RC_POLICY_REG = 17,
    RC_REGINIT = 20,
    RC_NOTYPE = 21,
    RC_REGFUNC = 22,
    RC_NOMEM = 90,
};
// Size of a text buffer with its terminator, used for policy texts and for character values of the
// registry.
constexpr int kTextSize = 1024;

// Options and paths of one run. main() clears it with memset, so an empty string means that an
// option was not given. That also requires plain arrays and integers here; a member such as
// std::string would be destroyed by the memset.
struct regctrl_opt {
    int mode;
    char instpath[1024];
    char curdir[1024];
    char precurdir[1024];
    char workdir[1024];
    char type[32];
    char rscname[32];
    char regname[1024];
    char value[1024];
};

// One registry entry. kind decides which half is used: ivalue and givalue for integers, cvalue and
// gcvalue for text. ivalue and cvalue are defaults from the policy, while givalue and gcvalue
// receive the current value in regctrl_get(). fname, not name, is what the display shows, what -r
// is compared with and what the library is called with.
struct regctrl_rlist {
    std::string name;
    std::string comment;
    int kind = 0;
    int brscname = 0;
    int ivalue = 0;
    std::string cvalue;
    std::string path;
    std::string fname;
    int givalue = 0;
    std::string gcvalue;
};

struct regctrl_tlist {
    std::string type;
    std::vector<regctrl_rlist> entries;
};

using Table = std::vector<regctrl_tlist>;

// Set by getipath() from the policy value "core"; when it is not 0, main() lifts the core size
// limit.
int bulimit = 0;

#define AT CMDLOG_AT

// Logs the exit of a function and passes its result through, so it can stand in a return
// statement. The caller gives its own __func__, since the name taken here would be "leave"; the
// logged line number is still the one in this helper.
int leave(const char *func, int level, int ret) {
    cmdlog(level, __FILE_NAME__, __LINE__, func, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(ret));
    return ret;
}

// Goes to standard output, after an option error as well as for help.
void putusage() {
    fputs("\n"
          "Usage: vtqregctrl --get                           : get registry value\n"
          "       vtqregctrl -g                              : get registry value\n"
          "       vtqregctrl --clear -t <type> -r <registry> : clear registry value\n"
          "       vtqregctrl -c -t <type> -r <registry>      : clear registry value\n"
          "\n",
          stdout);
}

// first is used as a printf format and must contain exactly one %d for the code. second is printed
// as plain text and may be null, in which case its line is left out.
void putlines(int code, const char *first, const char *second) {
    printf("\n");
    printf(first, code);
    printf("\n");
    if (second != nullptr) printf("%s\n", second);
    printf("\n");
}

// Turns an exit code of this command into its text and, for some codes, a hint on what to do. Code
// 0 comes through here too, so successful runs also print a block.
void putmsg(int code) {
    cmdlog(LOG_LEVEL_ERR, AT, "return code : %d", code);
    const char *resources = "  Check if memory or OS resources are sufficient.";
    const char *reinstall = "  Reinstall the RPM.";
    switch (code) {
        case 0: putlines(code, "  Command succeeded.(code:%d)", nullptr); break;
        case 1: putlines(code, "  Log in as root.(code:%d)", nullptr); break;
        case 2: putlines(code, "  This command is already run.(code:%d)", nullptr); break;
        case 3: putlines(code, "  Invalid option.(code:%d)", nullptr); break;
        case 10: putlines(code, "  Failed to initialize the xml library.(code:%d)", resources); break;
        case 11: putlines(code, "  Failed to load the configuration file.(code:%d)", resources); break;
        case 12: putlines(code, "  Failed to load the all.pol file.(code:%d)", reinstall); break;
        case 13: putlines(code, "  Failed to load the regctrl.pol file.(code:%d)", reinstall); break;
        case 14: putlines(code, "  Failed to get the install path.(code:%d)", reinstall); break;
        case 15: putlines(code, "  Failed to get the regctrl path.(code:%d)", reinstall); break;
        case 16: putlines(code, "  Failed to get the config/policy value.(code:%d)", nullptr); break;
        case 17: putlines(code, "  Failed to load the reg.pol file.(code:%d)", reinstall); break;
        case 20: putlines(code, "  Failed to initialize the reg library.(code:%d)", resources); break;
        case 21: putlines(code, "  No type is found.(code:%d)", nullptr); break;
        case 22: putlines(code, "  Failed to execute the reg library function.(code:%d)", nullptr); break;
        case 90: putlines(code, "  Failed to allocate memory.(code:%d)", nullptr); break;
        case 91: putlines(code, "  Failed to change the directory.(code:%d)", nullptr); break;
        default: putlines(code, "  Internal error.(code:%d)", resources); break;
    }
}

// Texts for the return codes of the registry library, a numbering separate from that in putmsg():
// 12 is an invalid registry name here, but a failed load of all.pol there. The two functions must
// not be given each other's codes.
void putmsg_reg(int code) {
    cmdlog(LOG_LEVEL_ERR, AT, "return code : %d", code);
    const char *text;
    switch (code) {
        case 0: text = "  reg library function success.(code:%d)"; break;
        case 1: text = "  Not initialized.(code:%d)"; break;
        case 2: text = "  Failed to initialize the xml library.(code:%d)"; break;
        case 3:
        case 4: text = "  Failed to load the configuration file.(code:%d)"; break;
        case 6:
        case 7: text = "  Failed to create the directory.(code:%d)"; break;
        case 8:
        case 9:
        case 10:
        case 20:
        case 21:
        case 22:
        case 23:
        case 24: text = "  Failed to access the registry.(code:%d)"; break;
        case 12: text = "  Invalid registry name.(code:%d)"; break;
        default: text = "  Internal error.(code:%d)"; break;
    }
    putlines(code, text, nullptr);
}

// Reads a text of up to bufsize bytes, terminator included. The result is assigned on success
// alone, so after a failure the caller's string is unchanged and the library's code is in ret for
// the log.
bool get_text(const std::string &key, std::string *out, int bufsize, int *ret) {
    std::vector<char> buf(static_cast<size_t>(bufsize), '\0');
    int size = bufsize;
    *ret = xmllib_get_value(key.c_str(), VTQ_XMLTYPE_STRING, buf.data(), &size);
    if (*ret != 0) return false;
    *out = buf.data();
    return true;
}

// Integer counterpart of get_text(), with the same rule: out is written only when the read
// succeeded.
bool get_int(const std::string &key, int *out, int *ret) {
    int v = 0, size = sizeof v;
    *ret = xmllib_get_value(key.c_str(), VTQ_XMLTYPE_INT, &v, &size);
    if (*ret != 0) return false;
    *out = v;
    return true;
}

// Fills the path fields and bulimit from the policy "all", then moves to the bin directory. It
// loads and unloads the policy itself, on the error path as well. Returns 0, 12 or 14.
int getipath(regctrl_opt *opt) {
    cmdlog(LOG_LEVEL_DETAIL, AT, "<<< ENTER >>>");
    int ret = xmllib_load_policy("all");
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_load_policy(all) failed(ret:%d)", ret);
        return leave(__func__, LOG_LEVEL_DETAIL, RC_POLICY_ALL);
    }
    std::string path;
    if (!get_text("/root/all/path", &path, sizeof opt->instpath, &ret)) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/path", ret);
        xmllib_unload_policy("all");
        return leave(__func__, LOG_LEVEL_DETAIL, RC_INSTPATH);
    }
    // A missing core setting does not end the run; it counts as 0 and leaves the core limit alone.
    if (!get_int("/root/all/core", &bulimit, &ret)) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/core", ret);
        bulimit = 0;
    }
    xmllib_unload_policy("all");
    snprintf(opt->instpath, sizeof opt->instpath, "%s", path.c_str());
    // Must come before chdir() below, or it would record the bin directory instead of the place
    // the command was started from.
    if (getcwd(opt->precurdir, sizeof opt->precurdir) == nullptr) opt->precurdir[0] = '\0';
    // An install path of /opt/x gives /opt/x/bin.
    snprintf(opt->curdir, sizeof opt->curdir, "%s/%s", opt->instpath, "bin");
    snprintf(opt->workdir, sizeof opt->workdir, "%s", opt->curdir);
    // A failed change is only a warning and the function still returns 0.
    if (chdir(opt->curdir) != 0) cmdlog(LOG_LEVEL_WARN, AT, "chdir(%s) failed(errno:%d)", opt->curdir, errno);
    cmdlog(LOG_LEVEL_INFO, AT, "install path   : %s", opt->instpath);
    cmdlog(LOG_LEVEL_INFO, AT, "work directory : %s", opt->workdir);
    return leave(__func__, LOG_LEVEL_DETAIL, 0);
}

// Tells whether another copy runs, by building the path of the executable from the install path
// and the policy value and asking single_running(). Needs opt->instpath, so getipath() has to run
// first. Returns 0, 2, 13 or 15, of which main() treats 2 alone as a reason to stop.
int checkexec(const regctrl_opt *opt) {
    cmdlog(LOG_LEVEL_DETAIL, AT, "<<< ENTER >>>");
    int ret = xmllib_load_policy("regctrl");
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_load_policy(regctrl) failed(ret:%d)", ret);
        return leave(__func__, LOG_LEVEL_DETAIL, RC_POLICY_REGCTRL);
    }
    std::string mod;
    bool got = get_text("/root/regctrl/path", &mod, kTextSize, &ret);
    // Unloaded before the result is examined, so that success and failure both release the policy.
    xmllib_unload_policy("regctrl");
    if (!got) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_get_value(%s) failed(ret:%d)", "/root/regctrl/path", ret);
        return leave(__func__, LOG_LEVEL_DETAIL, RC_MODPATH);
    }
    char exe[SINGLE_PATH_SIZE];
    single_exe_path(opt->instpath, mod.c_str(), exe, sizeof exe);
    return leave(__func__, LOG_LEVEL_DETAIL, single_running(exe) ? RC_RUNNING : 0);
}

// Copies an option's value when it is shorter than the field.
bool take(char *field, size_t size, const char *value) {
    // Equality is refused too, because the terminator needs a byte: a type field of 32 takes 31
    // characters. A name that is too long is an option error instead of being cut, as a shortened
    // name could match a different entry.
    if (strlen(value) >= size) return false;
    snprintf(field, size, "%s", value);
    return true;
}

// Parses the options into opt and then checks that the chosen mode has what it needs. Returns 0 or
// 3; after a 3 the fields may be partly filled.
int checkopt(int argc, char **argv, regctrl_opt *opt) {
    cmdlog(LOG_LEVEL_DETAIL, AT, "<<< ENTER >>>");
    static const struct option longopts[] = {{"get", no_argument, nullptr, 'g'},
                                             {"set", no_argument, nullptr, 's'},
                                             {"clear", no_argument, nullptr, 'c'},
                                             {"delete", no_argument, nullptr, 'd'},
                                             {"help", no_argument, nullptr, 'h'},
                                             {nullptr, 0, nullptr, 0}};
    optind = 1;
    // Silences getopt's own messages; main() prints the usage text instead.
    opterr = 0;
    int c;
    // The letters followed by a colon take a value and have no long form. Modes overwrite each
    // other, so "-g -d" ends as a delete.
    while ((c = getopt_long(argc, argv, "t:n:r:v:gscdh", longopts, nullptr)) != -1) {
        bool ok = true;
        switch (c) {
            case 'g': opt->mode = MODE_GET; cmdlog(LOG_LEVEL_ERR, AT, "mode : get"); break;
            case 's': opt->mode = MODE_SET; cmdlog(LOG_LEVEL_ERR, AT, "mode : set"); break;
            case 'c': opt->mode = MODE_CLEAR; cmdlog(LOG_LEVEL_ERR, AT, "mode : clear"); break;
            case 'd': opt->mode = MODE_DELETE; cmdlog(LOG_LEVEL_ERR, AT, "mode : delete"); break;
            case 'h': opt->mode = MODE_HELP; cmdlog(LOG_LEVEL_ERR, AT, "mode : help"); break;
            case 't':
                ok = take(opt->type, sizeof opt->type, optarg);
                if (ok) cmdlog(LOG_LEVEL_ERR, AT, "type : %s", opt->type);
                break;
            case 'n':
                ok = take(opt->rscname, sizeof opt->rscname, optarg);
                if (ok) cmdlog(LOG_LEVEL_ERR, AT, "rsc  : %s", opt->rscname);
                break;
            case 'r':
                ok = take(opt->regname, sizeof opt->regname, optarg);
                if (ok) cmdlog(LOG_LEVEL_ERR, AT, "reg  : %s", opt->regname);
                break;
            case 'v':
                ok = take(opt->value, sizeof opt->value, optarg);
                if (ok) cmdlog(LOG_LEVEL_ERR, AT, "value: %s", opt->value);
                break;
            default:
                cmdlog(LOG_LEVEL_ERR, AT, "invalid arg");
                ok = false;
                break;
        }
        if (!ok) return leave(__func__, LOG_LEVEL_DETAIL, RC_OPTION);
    }
    // getopt_long moves words that are not options to the end, so anything left here is a stray
    // argument wherever it stood on the command line.
    if (optind < argc) {
        cmdlog(LOG_LEVEL_ERR, AT, "invalid arg");
        return leave(__func__, LOG_LEVEL_DETAIL, RC_OPTION);
    }
    // Set and clear need a type and a registry name, delete needs the type alone, and get and help
    // need nothing more. The resource name is never demanded.
    switch (opt->mode) {
        case MODE_NONE:
            cmdlog(LOG_LEVEL_ERR, AT, "invalid mode(%d)", opt->mode);
            return leave(__func__, LOG_LEVEL_DETAIL, RC_OPTION);
        case MODE_SET:
        case MODE_CLEAR:
            if (opt->type[0] == '\0') {
                cmdlog(LOG_LEVEL_ERR, AT, "invalid type");
                return leave(__func__, LOG_LEVEL_DETAIL, RC_OPTION);
            }
            if (opt->regname[0] == '\0') {
                cmdlog(LOG_LEVEL_ERR, AT, "invalid reg");
                return leave(__func__, LOG_LEVEL_DETAIL, RC_OPTION);
            }
            // An empty value counts as not given, so an entry cannot be set to an empty text with
            // -v "".
            if (opt->mode == MODE_SET && opt->value[0] == '\0') {
                cmdlog(LOG_LEVEL_ERR, AT, "invalid arg");
                return leave(__func__, LOG_LEVEL_DETAIL, RC_OPTION);
            }
            break;
        // With no registry name the delete is passed on for the type as a whole, without naming an
        // entry.
        case MODE_DELETE:
            if (opt->type[0] == '\0') {
                cmdlog(LOG_LEVEL_ERR, AT, "invalid type");
                return leave(__func__, LOG_LEVEL_DETAIL, RC_OPTION);
            }
            break;
        default: break;
    }
    return leave(__func__, LOG_LEVEL_DETAIL, 0);
}

// Reads the entry table of the policy "reg"; 0, 13, 16, 17 or 90.
int loadinfo(Table *table) {
    cmdlog(LOG_LEVEL_DETAIL, AT, "<<< ENTER >>>");
    int ret = xmllib_load_policy("regctrl");
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_load_policy(regctrl) failed(ret:%d)", ret);
        return leave(__func__, LOG_LEVEL_DETAIL, RC_POLICY_REGCTRL);
    }
    ret = xmllib_load_policy("reg");
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_load_policy(reg) failed(ret:%d)", ret);
        // At this point "regctrl" is already loaded and has to be released before the early
        // return.
        xmllib_unload_policy("regctrl");
        return leave(__func__, LOG_LEVEL_DETAIL, RC_POLICY_REG);
    }
    // Holds the outcome of the whole load, while ret carries just the code of the latest library
    // call and is overwritten by the unloads at the end.
    int result = 0;
    auto fail = [&](const std::string &key, int r) {
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_get_value(%s) failed(ret:%d)", key.c_str(), r);
        result = RC_VALUE;
    };
    int typenum = 0;
    if (!get_int("/root/reg/typenum", &typenum, &ret)) {
        fail("/root/reg/typenum", ret);
    } else if (typenum < 1) {
        cmdlog(LOG_LEVEL_ERR, AT, "invalid typenum(%d)", typenum);
        result = RC_VALUE;
    }
    try {
        if (result == 0) table->resize(static_cast<size_t>(typenum));
        for (int i = 0; result == 0 && i < typenum; ++i) {
            // Policy keys count from 1 and the vector from 0, so element 0 is read from
            // /root/reg/type1.
            std::string key = "/root/reg/type" + std::to_string(i + 1);
            if (!get_text(key, &(*table)[i].type, 32, &ret)) fail(key, ret);
        }
        for (int i = 0; result == 0 && i < typenum; ++i) {
            // The reference stays valid because the outer vector got its full size before the loop
            // and does not grow in it.
            regctrl_tlist &t = (*table)[i];
            // For a type "rc" the count is read from /root/reg/rc/regnum and the first entry's
            // fields from below /root/reg/rc/reg1.
            std::string base = "/root/reg/" + t.type;
            int regnum = 0;
            if (!get_int(base + "/regnum", &regnum, &ret)) {
                fail(base + "/regnum", ret);
                break;
            }
            if (regnum < 1) {
                cmdlog(LOG_LEVEL_ERR, AT, "invalid regnum(type:%s,regnum:%d)", t.type.c_str(), regnum);
                result = RC_VALUE;
                break;
            }
            t.entries.resize(static_cast<size_t>(regnum));
            for (int j = 0; result == 0 && j < regnum; ++j) {
                regctrl_rlist &e = t.entries[j];
                std::string eb = base + "/reg" + std::to_string(j + 1);
                std::string key;
                // The chain stops at the first failed read. As each condition assigns key just
                // before using it, key and ret then describe exactly the read that failed. The
                // order matters: kind has to be read before init, because it decides whether the
                // default is read as an integer or as text.
                if (!get_text(key = eb + "/name", &e.name, kTextSize, &ret) ||
                    !get_text(key = eb + "/comment", &e.comment, kTextSize, &ret) ||
                    !get_int(key = eb + "/kind", &e.kind, &ret) ||
                    !get_int(key = eb + "/rscname", &e.brscname, &ret) ||
                    !(e.kind == REG_KIND_INT ? get_int(key = eb + "/init", &e.ivalue, &ret)
                                             : get_text(key = eb + "/init", &e.cvalue, kTextSize, &ret)) ||
                    !get_text(key = eb + "/path", &e.path, kTextSize, &ret)) {
                    fail(key, ret);
                    break;
                }
                // The file name is found through the path value just read and lies beside the
                // entries, not below them: a path of "a" under type "rc" leads to
                // /root/reg/rc/a/file.
                key = base + "/" + e.path + "/file";
                if (!get_text(key, &e.fname, kTextSize, &ret)) fail(key, ret);
            }
        }
    } catch (const std::bad_alloc &) {
        cmdlog(LOG_LEVEL_ERR, AT, "malloc(%d) failed(errno:%d)", typenum, ENOMEM);
        // Memory failure is turned into a result code here, so the unloads below still run.
        result = RC_NOMEM;
    }
    // Released in the reverse order of loading. Failures are logged and do not change the result.
    if ((ret = xmllib_unload_policy("reg")) != 0) cmdlog(LOG_LEVEL_ERR, AT, "xmllib_unload_policy(reg) failed(ret:%d)", ret);
    if ((ret = xmllib_unload_policy("regctrl")) != 0)
        cmdlog(LOG_LEVEL_ERR, AT, "xmllib_unload_policy(regctrl) failed(ret:%d)", ret);
    // After an error the caller gets an empty table, never a partly read one.
    if (result != 0) table->clear();
    return leave(__func__, LOG_LEVEL_DETAIL, result);
}

// First reads the current values into the table, then prints it. The result is 0 even if single
// values could not be read; those failures are found in the log.
int regctrl_get(Table *table) {
    cmdlog(LOG_LEVEL_INFO, AT, "<<< ENTER >>>");
    for (regctrl_tlist &t : *table) {
        for (regctrl_rlist &e : t.entries) {
            // Such entries belong to a resource, and this listing passes no resource name. They
            // keep the initial 0 or empty text in the printout.
            if (e.brscname != 0) continue;
            const char *type = t.type.c_str(), *reg = e.fname.c_str();
            cmdlog(LOG_LEVEL_INFO, AT, "CALL: reg_get_value(type:%s,rsc:-,reg:%s,kind:%d)", type, reg, e.kind);
            int ret;
            if (e.kind == REG_KIND_INT) {
                int v = 0;
                ret = reg_get_value(type, nullptr, reg, e.kind, sizeof v, &v);
                if (ret == 0) {
                    e.givalue = v;
                    cmdlog(LOG_LEVEL_INFO, AT, "GET: type:%s,rsc:-,reg:%s,value=%d", type, reg, v);
                }
            } else {
                char buf[kTextSize] = {0};
                ret = reg_get_value(type, nullptr, reg, e.kind, sizeof buf, buf);
                if (ret == 0) {
                    e.gcvalue = buf;
                    cmdlog(LOG_LEVEL_INFO, AT, "GET: type:%s,rsc:-,reg:%s,value=%s", type, reg, buf);
                }
            }
            // The loop goes on after a failed read, and the entry is printed with its initial
            // value.
            if (ret != 0) cmdlog(LOG_LEVEL_ERR, AT, "reg_get_value(type:%s,rsc:-,reg:%s) failed(ret:%d)", type, reg, ret);
        }
    }
    printf("\n  ******************************\n");
    for (const regctrl_tlist &t : *table) {
        // Values of other types have been read and logged above, but they are not shown to the
        // operator.
        if (t.type != "rc" && t.type != "rm") continue;
        for (const regctrl_rlist &e : t.entries) {
            printf("   -------------------------\n");
            printf("    type     : %s\n", t.type.c_str());
            printf("    registry : %s\n", e.fname.c_str());
            printf("    comment  : %s\n", e.comment.c_str());
            printf("    kind     : %s\n", e.kind == REG_KIND_INT ? "int" : "char");
            if (e.kind == REG_KIND_INT) {
                printf("    value    : %d\n", e.givalue);
                printf("    default  : %d\n", e.ivalue);
            } else {
                printf("    value    : %s\n", e.gcvalue.c_str());
                printf("    default  : %s\n", e.cvalue.c_str());
            }
            printf("\n");
        }
    }
    printf("  ******************************\n");
    return leave(__func__, LOG_LEVEL_INFO, 0);
}

// Finds the entry whose type and file name equal the options exactly, case included; the first
// match wins. The pointer refers into the table and is valid as long as the table is neither
// changed nor destroyed. Null means there is no such entry.
const regctrl_rlist *lookup(const Table &table, const regctrl_opt *opt) {
    for (const regctrl_tlist &t : table) {
        if (t.type != opt->type) continue;
        for (const regctrl_rlist &e : t.entries)
            if (e.fname == opt->regname) return &e;
    }
    return nullptr;
}

// Writes one value (set and clear); 0, 3, 21 or 22.
int write_value(const Table &table, const regctrl_opt *opt, bool clear) {
    // The table acts as the list of what may be written: a name that is not in it is refused
    // before the registry library is called. The entry also supplies the kind and the default.
    const regctrl_rlist *e = lookup(table, opt);
    if (e == nullptr) {
        cmdlog(LOG_LEVEL_ERR, AT, "NOT FOUND: type:%s,rsc:%s,reg:%s", opt->type, opt->rscname, opt->regname);
        return RC_NOTYPE;
    }
    int ret;
    if (e->kind == REG_KIND_INT) {
        // Starts as the default, which is what clear writes; set replaces it below.
        int v = e->ivalue;
        if (!clear) {
            // strtol() sets errno on overflow but does not reset it on success, so an old error
            // would otherwise look like a bad value.
            errno = 0;
            char *end = nullptr;
            long l = strtol(opt->value, &end, 10);
            // Four cases are refused: a number too large for long, no digits at all, text after
            // the number as in "12x", and a number outside int. The last is needed where long has
            // 64 bits: 2147483648 parses without an error but is one above INT_MAX.
            if (errno != 0 || end == opt->value || *end != '\0' || l < INT_MIN || l > INT_MAX) {
                cmdlog(LOG_LEVEL_ERR, AT, "INVALID: value:%s", opt->value);
                // This 3 arises after option parsing, so main() prints the message for it but not
                // the usage text.
                return RC_OPTION;
            }
            v = static_cast<int>(l);
        }
        cmdlog(LOG_LEVEL_INFO, AT, "CALL: reg_set_value(type:%s,rsc:%s,reg:%s,kind:%d,value:%d)", opt->type,
               opt->rscname, opt->regname, e->kind, v);
        ret = reg_set_value(opt->type, opt->rscname, opt->regname, e->kind, sizeof v, &v, 0);
    } else {
        char text[kTextSize] = {0};
        // Neither source can be cut: take() limits the option to 1023 characters, and the default
        // was read through a buffer of the same size.
        snprintf(text, sizeof text, "%s", clear ? e->cvalue.c_str() : opt->value);
        cmdlog(LOG_LEVEL_INFO, AT, "CALL: reg_set_value(type:%s,rsc:%s,reg:%s,kind:%d,value:%s)", opt->type,
               opt->rscname, opt->regname, e->kind, text);
        // The size passed is that of the whole buffer, not the text length. The buffer was zeroed
        // first, so the bytes after the text are defined.
        ret = reg_set_value(opt->type, opt->rscname, opt->regname, e->kind, sizeof text, text, 0);
    }
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "reg_set_value(type:%s,rsc:%s,reg:%s) failed(ret:%d)", opt->type, opt->rscname,
               opt->regname, ret);
        // The library's own code is printed here because the caller sees only 22; main() then adds
        // the message for 22 as a second block.
        putmsg_reg(ret);
        return RC_REGFUNC;
    }
    return 0;
}

int regctrl_set(const Table &table, const regctrl_opt *opt) {
    cmdlog(LOG_LEVEL_INFO, AT, "<<< ENTER >>>");
    return leave(__func__, LOG_LEVEL_INFO, write_value(table, opt, false));
}

// Clearing writes the policy default as an ordinary value and does not remove the entry; removal
// is the business of regctrl_delete().
int regctrl_clear(const Table &table, const regctrl_opt *opt) {
    cmdlog(LOG_LEVEL_INFO, AT, "<<< ENTER >>>");
    return leave(__func__, LOG_LEVEL_INFO, write_value(table, opt, true));
}

// Does not consult the table, so the names go to the library as they were typed. A library failure
// is printed with its own code and returned as 22.
int regctrl_delete(const regctrl_opt *opt) {
    cmdlog(LOG_LEVEL_INFO, AT, "<<< ENTER >>>");
    cmdlog(LOG_LEVEL_INFO, AT, "CALL: reg_delete(type:%s,rsc:%s,reg:%s)", opt->type, opt->rscname, opt->regname);
    // Empty options become null pointers, so the library is told that a name was not given instead
    // of receiving an empty name.
    int ret = reg_delete(opt->type, opt->rscname[0] != '\0' ? opt->rscname : nullptr,
                         opt->regname[0] != '\0' ? opt->regname : nullptr);
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "reg_delete(type:%s,rsc:%s,reg:%s) failed(ret:%d)", opt->type, opt->rscname,
               opt->regname, ret);
        putmsg_reg(ret);
        return leave(__func__, LOG_LEVEL_INFO, RC_REGFUNC);
    }
    return leave(__func__, LOG_LEVEL_INFO, 0);
}

// The common end of every run after the log was opened.
int finish(int code) {
    cmdlog(LOG_LEVEL_INFO, AT, "regctrl shutting down");
    cmd_logterm();
    xmllib_unload_config();
    xmllib_term();
    fflush(stdout);
    return code;
}

}  // namespace

int main(int argc, char **argv) {
    if (getuid() != 0) {
        putmsg(RC_NOTROOT);
        return RC_NOTROOT;
    }
    // Files created from here on are accessible to their owner alone.
    umask(077);
    regctrl_opt opt;
    memset(&opt, 0, sizeof opt);
    if (xmllib_init("regctrl") != 0) {
        putmsg(RC_XMLINIT);
        return RC_XMLINIT;
    }
    xmllib_load_config();  // the command works from the policies alone too
    cmd_loginit("regctrl");
    cmdlog(LOG_LEVEL_INFO, AT, "regctrl starting");

    // Has to precede checkexec(), which builds the path of the executable from opt.instpath.
    int ret = getipath(&opt);
    if (ret != 0) {
        putmsg(ret);
        return finish(ret);
    }
    // The process is root here, so the hard limit may be raised along with the soft one. The
    // result is not examined, and the command runs the same without core dumps.
    if (bulimit != 0) {
        cmdlog(LOG_LEVEL_INFO, AT, "set RLIM_INFINITY");
        struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &rl);
    } else {
        cmdlog(LOG_LEVEL_INFO, AT, "not set RLIM_INFINITY");
    }
    ret = checkexec(&opt);
    // This test comes before the options are parsed, so even --help is answered with code 2 while
    // another copy is running.
    if (ret == RC_RUNNING) {
        putmsg(ret);
        cmdlog(LOG_LEVEL_ERR, AT, "regctrl is already started");
        return finish(ret);
    }
    // Other failures mean that the check could not be made. They are logged and the run continues.
    if (ret != 0) cmdlog(LOG_LEVEL_ERR, AT, "checkexec() failed(ret:%d)", ret);

    ret = checkopt(argc, argv, &opt);
    if (ret != 0) {
        cmdlog(LOG_LEVEL_ERR, AT, "checkopt() failed(ret:%d)", ret);
        // An option error prints the usage text in place of the message for code 3.
        putusage();
        return finish(RC_OPTION);
    }
    // Help ends before the policies and the registry are opened, so it works even when those
    // cannot be loaded.
    if (opt.mode == MODE_HELP) {
        putusage();
        return finish(0);
    }
    Table table;
    ret = loadinfo(&table);
    if (ret != 0) {
        putmsg(ret);
        cmdlog(LOG_LEVEL_ERR, AT, "loadinfo() failed(ret:%d)", ret);
        return finish(ret);
    }
    ret = reg_init("regctrl");
    if (ret != 0) {
        // The operator sees two blocks, first the library's own code and then this command's code
        // 20. reg_term() is not called, because the library did not start.
        putmsg_reg(ret);
        putmsg(RC_REGINIT);
        cmdlog(LOG_LEVEL_ERR, AT, "reg_init(regctrl) failed(ret:%d)", ret);
        return finish(RC_REGINIT);
    }
    switch (opt.mode) {
        case MODE_GET: ret = regctrl_get(&table); break;
        case MODE_SET: ret = regctrl_set(table, &opt); break;
        case MODE_CLEAR: ret = regctrl_clear(table, &opt); break;
        case MODE_DELETE: ret = regctrl_delete(&opt); break;
        default: ret = RC_OPTION; break;
    }
    // Runs whatever the operation returned. A failure here is logged but does not replace the
    // result of the operation.
    int tret = reg_term("regctrl");
    if (tret != 0) cmdlog(LOG_LEVEL_ERR, AT, "reg_term(regctrl) failed(ret:%d)", tret);
    // The printed code is the same number as the exit status, including 0 for success.
    putmsg(ret);
    return finish(ret);
}
