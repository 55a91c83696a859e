// vtqshmrmset and vtqshmnmset, one source built twice: write a description
// text into the shared memory, the status text of a group resource or a
// monitor in the resource table (vtqshmrmset, at most 127 characters), or
// the description of the forced-stop resource in the node table
// (vtqshmnmset, at most 63 characters).
//
// The build (VTQ_SHMSET_NM defined for vtqshmnmset) chooses the module word,
// the table, the option reader, the setter and the usage text from kBuilds;
// both builds carry both sets.
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "trace.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Runs one command from start to exit: main opens a log with default settings, run() checks the
// user, brings up the configuration library and attaches the table, and only then reads the
// options and writes the text. The option reader fills one of two global structs and the setter
// reads it back, so no arguments pass between them. All that differs between the two programs is
// reached through B, and g_step records how far the setup came so that the teardown undoes just
// that much. The result of run() picks the printed text and is also the exit status.
#define SHMSET_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

namespace {

// These values leave the process as its exit status, so changing one changes what callers see.
// SHMSET_HELP is nonzero too: a help request ends with 99, not 0.
enum {
    SHMSET_SUCCESS = 0,
    SHMSET_ERR_OPTION = 1,
    SHMSET_ERR_ROOT = 2,
    SHMSET_ERR_POLICY = 3,
    SHMSET_ERR_XMLINIT = 4,
    SHMSET_ERR_CONFIG = 6,
    SHMSET_ERR_ATTACH = 7,
    SHMSET_ERR_DESCRIPT = 8,
    SHMSET_HELP = 99,
};

constexpr int kPathSize = 1024;

// The array sizes are also the input limits, because the option reader passes sizeof of each one
// to take_value(). A name may have 31 characters and a message 127, which leaves room for the
// terminator.
struct SHMRMSET_INFO {
    int descriptflag;
    int rscflag;
    int monflag;
    char grpname[32];
    char rsctype[32];
    char rscname[32];
    char shmmsg[128];
};

struct SHMNMSET_INFO {
    int descriptflag;
    int fstflag;
    char shmmsg[64];
};

SHMRMSET_INFO g_rminfo;
SHMNMSET_INFO g_nminfo;
// Each value is set only after its step has succeeded, so it names the last step that needs
// undoing.
int g_step = 0;  // 0 nothing, 1 library, 2 policy "all", 3 own policy, 4 configuration, 5 table

// ------------------------------------------------------------ option readers

bool is(const char *a, const char *opt) { return strcasecmp(a, opt) == 0; }

// The value after option `i`, when there is one: 0 taken (into buf), 1
// refused (`what` traced), -1 no value.
int take_value(int argc, char **argv, int *i, char *buf, size_t size, const char *what) {
    // The index stays where it is when nothing follows the option, so the caller's loop ends
    // normally and the missing value shows up in its final check.
    if (*i + 1 >= argc) return -1;
    const char *v = argv[++*i];
    // The leading '-' test catches a forgotten value: in "-n -m x" the word "-m" is refused as a
    // name instead of being stored. An empty value passes both tests. A length equal to size is
    // refused because the terminator would not fit, so 32 characters are too many for a 32-byte
    // field.
    if (v[0] == '-' || std::strlen(v) >= size) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "%s", what);
        return 1;
    }
    std::snprintf(buf, size, "%s", v);
    return 0;
}

// "-m <message>": a value beginning with '-' is refused, as is one that does
// not fit. 0 when taken or absent (have tells which), 1 on error (traced).
int take_message(int argc, char **argv, int *i, char *msg, size_t size, bool *have) {
    // take_value() would refuse this value as well; testing it here first only changes the traced
    // text, so that "message is invalid." is left for messages that are too long.
    if (*i + 1 < argc && argv[*i + 1][0] == '-') {
        ++*i;
        SHMSET_TRACE(LOG_LEVEL_ERR, "option is invalid.");
        return 1;
    }
    int r = take_value(argc, argv, i, msg, size, "message is invalid.");
    if (r > 0) return 1;
    if (r == 0) {
        *have = true;
        SHMSET_TRACE(LOG_LEVEL_INFO, "message: %s", msg);
    }
    return 0;
}

// Options may come in any order and any letter case. The seen flags stop a second use of an
// option, while the have flags tell whether a value was really stored. The flag fields in g_rminfo
// must be zero on entry, since they serve as the seen flags for --descript, --rsc and --mon.
int shmrmset_ckopt(int argc, char **argv) {
    SHMRMSET_INFO &in = g_rminfo;
    bool gseen = false, tseen = false, nseen = false, mseen = false;
    bool ghave = false, thave = false, nhave = false, mhave = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // The test of the flag belongs to the match: a repeated option fails its own branch, falls
        // through the rest of the chain and is refused in the last else.
        if (is(a, "--descript") && in.descriptflag == 0) {
            ++in.descriptflag;
        } else if (is(a, "--rsc") && in.rscflag == 0) {
            ++in.rscflag;
            SHMSET_TRACE(LOG_LEVEL_INFO, "option --rsc");
        } else if (is(a, "--mon") && in.monflag == 0) {
            ++in.monflag;
            SHMSET_TRACE(LOG_LEVEL_INFO, "option --mon");
        } else if (is(a, "-g") && !gseen) {
            gseen = true;
            int r = take_value(argc, argv, &i, in.grpname, sizeof in.grpname, "groupname is invalid.");
            if (r > 0) return SHMSET_ERR_OPTION;
            if (r == 0) {
                ghave = true;
                SHMSET_TRACE(LOG_LEVEL_INFO, "option -g : groupname=%s", in.grpname);
            }
        } else if (is(a, "-t") && !tseen) {
            tseen = true;
            int r = take_value(argc, argv, &i, in.rsctype, sizeof in.rsctype, "resourcetype is invalid.");
            if (r > 0) return SHMSET_ERR_OPTION;
            if (r == 0) {
                thave = true;
                SHMSET_TRACE(LOG_LEVEL_INFO, "option -t : resourcetype=%s", in.rsctype);
            }
        } else if (is(a, "-n") && !nseen) {
            nseen = true;
            int r = take_value(argc, argv, &i, in.rscname, sizeof in.rscname, "resourcename is invalid.");
            if (r > 0) return SHMSET_ERR_OPTION;
            if (r == 0) {
                nhave = true;
                SHMSET_TRACE(LOG_LEVEL_INFO, "option -n : resourcename=%s", in.rscname);
            }
        } else if (is(a, "-m") && !mseen) {
            mseen = true;
            if (take_message(argc, argv, &i, in.shmmsg, sizeof in.shmmsg, &mhave) != 0) return SHMSET_ERR_OPTION;
        } else if (is(a, "--help")) {
            // Reading stops here, so words after --help are not checked, but a bad option before
            // it has already ended the loop with an error.
            SHMSET_TRACE(LOG_LEVEL_INFO, "option --help");
            return SHMSET_HELP;
        } else {
            SHMSET_TRACE(LOG_LEVEL_ERR, "option is invalid.(option = %s)", a);
            return SHMSET_ERR_OPTION;
        }
    }
    if (in.rscflag && in.monflag) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "option is invalid.");
        return SHMSET_ERR_OPTION;
    }
    bool common = in.descriptflag && thave && nhave && mhave;
    // A resource needs a group, a monitor does not. With --mon a -g value is still read and
    // checked for length, but it has no part in this decision.
    if (common && ((in.rscflag && ghave) || in.monflag)) return SHMSET_SUCCESS;
    SHMSET_TRACE(LOG_LEVEL_ERR, "option is invalid.");
    return SHMSET_ERR_OPTION;
}

// Works like shmrmset_ckopt() on g_nminfo, whose flags must also start at zero. Its table has a
// single target, so --fst and a message are enough and no names are read.
int shmnmset_ckopt(int argc, char **argv) {
    SHMNMSET_INFO &in = g_nminfo;
    bool mseen = false, mhave = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (is(a, "--descript") && in.descriptflag == 0) {
            ++in.descriptflag;
        } else if (is(a, "--fst") && in.fstflag == 0) {
            ++in.fstflag;
            SHMSET_TRACE(LOG_LEVEL_INFO, "option --fst");
        } else if (is(a, "-m") && !mseen) {
            mseen = true;
            if (take_message(argc, argv, &i, in.shmmsg, sizeof in.shmmsg, &mhave) != 0) return SHMSET_ERR_OPTION;
        } else if (is(a, "--help")) {
            SHMSET_TRACE(LOG_LEVEL_INFO, "option --help");
            return SHMSET_HELP;
        } else {
            SHMSET_TRACE(LOG_LEVEL_ERR, "option is invalid.(option = %s)", a);
            return SHMSET_ERR_OPTION;
        }
    }
    if (in.descriptflag && in.fstflag && mhave) return SHMSET_SUCCESS;
    SHMSET_TRACE(LOG_LEVEL_ERR, "option is invalid.");
    return SHMSET_ERR_OPTION;
}

// ------------------------------------------------------------ setters

int shmrmset_descript() {
    const SHMRMSET_INFO &in = g_rminfo;
    // The null group is what marks the call as one for a monitor. It is derived from rscflag and
    // not from grpname, so a -g given together with --mon has no effect.
    const char *group = in.rscflag ? in.grpname : nullptr;
    // The size passed is that of the whole buffer, not the length of the text. The bytes after the
    // text are zero, because main clears the struct and the message is stored at most once.
    int ret = shmrm_setdescript(group, in.rsctype, in.rscname, in.shmmsg, sizeof in.shmmsg);
    if (ret != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "shmrm_setdescript() failed.(ret=%d)", ret);
        return SHMSET_ERR_DESCRIPT;
    }
    SHMSET_TRACE(LOG_LEVEL_INFO, "shmrm_setdescript succeeded.");
    return SHMSET_SUCCESS;
}

int shmnmset_descript() {
    const SHMNMSET_INFO &in = g_nminfo;
    int ret = shmnm_setfstdescript(in.shmmsg, sizeof in.shmmsg);
    if (ret != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "shmnm_setfstdescript(%s) failed.(ret=%d)", in.shmmsg, ret);
        return SHMSET_ERR_DESCRIPT;
    }
    SHMSET_TRACE(LOG_LEVEL_INFO, "shmnm_setfstdescript succeeded.");
    return SHMSET_SUCCESS;
}

// ------------------------------------------------------------ the two builds

const char kRmUsage[] =
    "\n"
    "Usage: Group resource\n"
    "         vtqshmrmset --descript --rsc -g <groupname> -t <resourcetype> -n <resourcename> -m <message>\n"
    "     : Monitor resource\n"
    "         vtqshmrmset --descript --mon -t <resourcetype> -n <resourcename> -m <message>\n"
    "\n";
const char kNmUsage[] = "\nUsage: vtqshmnmset --descript --fst -m <message>\n\n";

// One row holds everything that differs between the programs. The functions in a row must belong
// together: the reader has to fill the same global struct that the setter reads, and attach and
// detach must be for the table that the setter writes.
struct Build {
    const char *type;        // module word
    const char *table;       // "shmrm" / "shmnm", for the attach and detach texts
    int (*attach)(void);
    int (*detach)(void);
    int (*ckopt)(int, char **);
    int (*descript)(void);
    const char *descript_name;  // for the trace of the result
    const char *ckopt_name;
    const char *usage;
};

const Build kBuilds[] = {
    {"shmrmset", "shmrm", shmrm_attach, shmrm_detach, shmrmset_ckopt, shmrmset_descript, "shmrmset_descript",
     "shmrmset_ckopt", kRmUsage},
    {"shmnmset", "shmnm", shmnm_attach, shmnm_detach, shmnmset_ckopt, shmnmset_descript, "shmnmset_descript",
     "shmnmset_ckopt", kNmUsage},
};

#ifdef VTQ_SHMSET_NM
// The choice is made at compile time. The index depends on the order of the rows in kBuilds, so
// the rows cannot be swapped without changing it here.
const Build &B = kBuilds[1];
#else
const Build &B = kBuilds[0];
#endif

// ------------------------------------------------------------ run

int shmrmset_xml_init() {
    int ret = xmllib_init(B.type);
    if (ret != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "xmllib_init(%s) failed.(ret=%#x)", B.type, static_cast<unsigned>(ret));
        return SHMSET_ERR_XMLINIT;
    }
    g_step = 1;
    ret = xmllib_load_policy("all");
    if (ret != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed.(ret=%#x)", "all", static_cast<unsigned>(ret));
        return SHMSET_ERR_POLICY;
    }
    g_step = 2;
    ret = xmllib_load_policy(B.type);
    if (ret != 0) {
        SHMSET_TRACE(LOG_LEVEL_WARN, "xmllib_load_policy(%s) failed.(ret=%#x)", B.type, static_cast<unsigned>(ret));
        return SHMSET_ERR_POLICY;
    }
    g_step = 3;
    ret = xmllib_load_config();
    if (ret != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "Load config was failed. (ret=%#x)", static_cast<unsigned>(ret));
        return SHMSET_ERR_CONFIG;
    }
    g_step = 4;
    ret = B.attach();
    if (ret != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "%s_attach() failed. (ret=%d)", B.table, ret);
        return SHMSET_ERR_ATTACH;
    }
    g_step = 5;
    return SHMSET_SUCCESS;
}

// Undoes the steps in the reverse order of shmrmset_xml_init(). A failing step does not stop the
// ones after it, and the last failure is the one returned. Since g_step ends at 0, a second call
// would do nothing.
int shmrmset_xml_end() {
    int failed = 0, ret;
    if (g_step >= 5 && (ret = B.detach()) != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "%s_detach() failed. (ret=%d)", B.table, ret);
        failed = ret;
    }
    if (g_step >= 4 && (ret = xmllib_unload_config()) != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "Unload config was failed. (ret=%#x)", static_cast<unsigned>(ret));
        failed = ret;
    }
    if (g_step >= 3 && (ret = xmllib_unload_policy(B.type)) != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "xmllib_unload_policy(%s) failed. (ret=%#x)", B.type, static_cast<unsigned>(ret));
        failed = ret;
    }
    if (g_step >= 2 && (ret = xmllib_unload_policy("all")) != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "xmllib_unload_policy(%s) failed. (ret=%#x)", "all", static_cast<unsigned>(ret));
        failed = ret;
    }
    if (g_step >= 1 && (ret = xmllib_term()) != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "xmllib_term() failed(ret=%#x).", static_cast<unsigned>(ret));
        failed = ret;
    }
    g_step = 0;
    return failed;
}

// A value that cannot be read is not an error for the caller: it is traced as a warning and the
// default is used.
int read_int(const char *key, int def) {
    int v = 0, size = sizeof v;
    int ret = xmllib_get_value(key, VTQ_XMLTYPE_INT, &v, &size);
    if (ret != 0) {
        SHMSET_TRACE(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed(ret=%#x).", key, static_cast<unsigned>(ret));
        return def;
    }
    return v;
}

void shmrmset_log_init() {
    char key[64];
    std::snprintf(key, sizeof key, "/root/%s/log/level", B.type);
    int level = read_int(key, 4);
    std::snprintf(key, sizeof key, "/root/%s/log/size", B.type);
    int size = read_int(key, 1000000);
    // The log that main opened with default settings has to be closed before it is opened again
    // with the configured level and size. This needs the loaded configuration, so it runs after
    // shmrmset_xml_init().
    traceclose();
    traceopen(B.type, level, size, nullptr);
}

// Only a missing install path is an error, and it shares code 4 with a failed library start. A
// failed chdir() is traced and the run goes on.
int shmrmset_loadinfo() {
    char inst[kPathSize] = {0};
    int size = sizeof inst;
    int ret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, inst, &size);
    if (ret != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/path", ret);
        return SHMSET_ERR_XMLINIT;
    }
    // The extra 8 bytes cover "/bin": a path of 1023 characters plus 4 and the terminator needs
    // 1028 of the 1032 bytes.
    char bin[kPathSize + 8];
    std::snprintf(bin, sizeof bin, "%s/bin", inst);
    if (chdir(bin) != 0) SHMSET_TRACE(LOG_LEVEL_ERR, "chdir(%s), ret=%d, errno=%d", bin, -1, errno);
    int core = 0;
    size = sizeof core;
    // Only a readable value of exactly 1 raises the core limit; a missing key and any other number
    // leave it as it was.
    if (xmllib_get_value("/root/all/core", VTQ_XMLTYPE_INT, &core, &size) == 0 && core == 1) {
        struct rlimit rl {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &rl);
        SHMSET_TRACE(LOG_LEVEL_INFO, "set RLIM_INFINITY");
    } else {
        SHMSET_TRACE(LOG_LEVEL_INFO, "not set RLIM_INFINITY");
    }
    return SHMSET_SUCCESS;
}

int run(int argc, char **argv) {
    // This is the real user id, not the effective one, and it is tested before any library or
    // table is touched.
    uid_t uid = getuid();
    if (uid != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "Not root. (uid=%d)", static_cast<int>(uid));
        return SHMSET_ERR_ROOT;
    }
    umask(077);
    int ret = shmrmset_xml_init();
    if (ret != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "shmrmset_xml_init() failed.(ret=%d)", ret);
        return ret;
    }
    shmrmset_log_init();
    if ((ret = shmrmset_loadinfo()) != 0) return ret;
    // The options are read only after the table is attached, so even --help ends with code 7 when
    // there is no table to attach.
    ret = B.ckopt(argc, argv);
    if (ret == SHMSET_HELP) {
        SHMSET_TRACE(LOG_LEVEL_INFO, "help option.");
        return ret;
    }
    if (ret != 0) {
        SHMSET_TRACE(LOG_LEVEL_ERR, "%s() failed. (ret=%d)", B.ckopt_name, ret);
        return SHMSET_ERR_OPTION;
    }
    ret = B.descript();
    if (ret == 0)
        SHMSET_TRACE(LOG_LEVEL_INFO, "%s() succeeded. (ret=%d)", B.descript_name, ret);
    else
        SHMSET_TRACE(LOG_LEVEL_ERR, "%s() failed. (ret=%d)", B.descript_name, ret);
    return ret;
}

void print_result(int code) {
    switch (code) {
    case SHMSET_SUCCESS: std::fputs("\nCommand succeeded.\n\n", stdout); break;
    case SHMSET_ERR_OPTION:
        std::fputs("\nInvalid option.\n", stdout);
        std::fputs(B.usage, stdout);
        break;
    case SHMSET_ERR_ROOT: std::fputs("\nLog in as root.\n\n", stdout); break;
    case SHMSET_ERR_DESCRIPT: std::fputs("\nSet descript failed.\n\n", stdout); break;
    case SHMSET_HELP: std::fputs(B.usage, stdout); break;
    // Failures of the setup, codes 3, 4, 6 and 7, share this text; the exit status and the log
    // tell them apart.
    default: std::fputs("\nInternal error.\n\n", stdout); break;
    }
    std::fflush(stdout);
}

// Undoes the configuration and table steps that were done (the result
// stays as it is) and closes the log.
void shmrmset_end() {
    int end = shmrmset_xml_end();
    if (end != 0) SHMSET_TRACE(LOG_LEVEL_ERR, "shmrmset_xml_end() failed. (ret=%d)", end);
    traceclose();
}

}  // namespace

int main(int argc, char **argv) {
    // The readers count on zeroed flags, and this must come before run().
    std::memset(&g_rminfo, 0, sizeof g_rminfo);
    std::memset(&g_nminfo, 0, sizeof g_nminfo);
    // Opened before run() so that failures ahead of the configuration, such as a user who is not
    // root, can be traced too.
    traceopen(B.type, 4, 1000000, nullptr);
    int ret = run(argc, argv);
    print_result(ret);
    // Runs on every result, also after a setup that stopped halfway. A failure in here is only
    // traced and does not change the exit status.
    shmrmset_end();
    return ret;
}
