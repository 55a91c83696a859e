// vtqnpsimu: switches the network-partition simulation of the local server
// on (-s names), off (-t) or shows it (-v). The state is stored in the
// registry ("cluster", "npsimu") and in the node table, and the node
// manager is woken through its notice semaphore. One instance at a time.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "npsimu_core.h"
#include "single_instance.h"
#include "trace.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqreg.h"
#include "vtqxml.h"

// The command is one straight run: check for root, parse the option, open the libraries, refuse a
// second instance, read the servers, then either print the state or store it and raise the notice.
// A State object carries the option, the servers and a flag per opened library from step to step.
// Whichever step stops the run, its result code goes back to main, which turns it into the stderr
// message, releases what the State says is open and exits with that code. On a change the registry
// is written first, the node table second and the notice last, so a failed step keeps the later
// ones from running.
#define NPSIMU_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

using namespace npsimu;

namespace {

constexpr const char *kType = "npsimu";
constexpr const char *kUsage = "\nUsage:   vtqnpsimu { -s srvname [ srvname ... ] | -t | -v | -h }\n\n";
constexpr int kPathSize = 1024;
constexpr int kValueSize = 1024;

enum { OPT_SET = 1, OPT_STOP = 2, OPT_VIEW = 3 };
// Negative, so it cannot be mistaken for a result code: run turns it into the usage text and exit
// code 0.
constexpr int kHelp = -1;  // npsimu_ckopt: -h given

// Default values mean nothing is open and nothing was chosen, which is also the state npsimu_term
// leaves behind.
struct State {
    int option = 0;
    std::vector<std::string> names;  // after -s
    std::vector<Server> servers;     // configuration order
    int gclretry_nmnotice = 3;
    // Each flag is set only after its call succeeded, so a start that stops half way still tells
    // npsimu_term exactly what to release.
    bool xml_init = false, config = false, policy = false, shmnm = false, sem = false;
};

const char *message(int code) {
    switch (code) {
    case NPSIMU_ERR_ROOT: return "Log in as root.";
    case NPSIMU_ERR_RUNNING: return "This command is already run.";
    case NPSIMU_ERR_OPTION: return "Invalid option.";
    case NPSIMU_ERR_SERVER: return "Unknown or duplicate server name.";
    // A null text is what keeps main silent on stderr after a success.
    case NPSIMU_SUCCESS: return nullptr;
    default: return "Internal error. Check if memory or OS resources are sufficient.";
    }
}

// The command line: 0, kHelp for -h, or NPSIMU_ERR_OPTION.
int npsimu_ckopt(State &st, int argc, char **argv) {
    if (argc < 2) return NPSIMU_ERR_OPTION;
    const char *o = argv[1];
    // Options match in any letter case, so -S works too. All words after -s are taken as names,
    // even ones that look like options; whether they exist or repeat is decided later by
    // mark_servers, once the configuration is read.
    if (strcasecmp(o, "-s") == 0) {
        if (argc < 3) return NPSIMU_ERR_OPTION;
        st.option = OPT_SET;
        for (int i = 2; i < argc; ++i) st.names.emplace_back(argv[i]);
        return 0;
    }
    // The remaining options stand alone: "-t A" or "-h x" is refused before the option itself is
    // looked at.
    if (argc != 2) return NPSIMU_ERR_OPTION;
    if (strcasecmp(o, "-t") == 0) st.option = OPT_STOP;
    else if (strcasecmp(o, "-v") == 0) st.option = OPT_VIEW;
    else if (strcasecmp(o, "-h") == 0) return kHelp;
    else return NPSIMU_ERR_OPTION;
    return 0;
}

// A value that cannot be read is never fatal: the failure is traced as a warning and the caller's
// default is used instead.
int get_int(const char *key, int def) {
    int v = 0, size = sizeof v;
    int ret = xmllib_get_value(key, VTQ_XMLTYPE_INT, &v, &size);
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed.(ret=%d)", key, ret);
        return def;
    }
    return v;
}

// Opens things in order of dependence: the library, the configuration and the policy come first
// because the log settings and the retry count are read from them. The first failure returns at
// once and leaves the cleanup to npsimu_term.
int npsimu_init(State &st) {
    int ret = xmllib_init(kType);
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_init(%s) failed.(ret=%d)", kType, ret);
        return NPSIMU_ERR_INTERNAL;
    }
    st.xml_init = true;
    ret = xmllib_load_config();
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_load_config() failed.(ret=%d)", ret);
        return NPSIMU_ERR_INTERNAL;
    }
    st.config = true;
    ret = xmllib_load_policy(kType);
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed.(ret=%d)", kType, ret);
        return NPSIMU_ERR_INTERNAL;
    }
    st.policy = true;
    int size = get_int("/root/npsimu/log/size", 1000000);
    int level = get_int("/root/npsimu/log/level", 4);
    // The trace main opened with zero level and size is replaced here by one with the configured
    // values, so failures in the steps above still go to the first one.
    traceclose();
    traceopen(kType, level, size, nullptr);
    NPSIMU_TRACE(LOG_LEVEL_INFO, "logsize: %d, loglevel: %d", size, level);
    st.gclretry_nmnotice = get_int("/root/npsimu/retry/nmnotice", 3);
    NPSIMU_TRACE(LOG_LEVEL_INFO, "nmnotice retry: %d", st.gclretry_nmnotice);
    // The attach is needed for -v as well as for changes, so showing the state also ends in an
    // internal error when it fails.
    ret = shmnm_attach();
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "shmnm_attach() failed.(ret=%d)", ret);
        return NPSIMU_ERR_INTERNAL;
    }
    st.shmnm = true;
    ret = sem_attach();
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "sem_attach() failed.(ret=%d)", ret);
        return NPSIMU_ERR_INTERNAL;
    }
    st.sem = true;
    return 0;
}

// Safe to call after any partial start, since each release is tied to its flag. Failures are only
// traced, and the remaining releases still run. The trace must still be open here.
void npsimu_term(State &st) {
    int ret;
    if (st.policy && (ret = xmllib_unload_policy(kType)) != 0)
        NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_unload_policy(%s) failed.(ret=%d)", kType, ret);
    if (st.config && (ret = xmllib_unload_config()) != 0)
        NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_unload_config() failed.(ret=%d)", ret);
    if (st.xml_init && (ret = xmllib_term()) != 0) NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_term() failed.(ret=%d)", ret);
    if (st.sem && (ret = sem_detach()) != 0) NPSIMU_TRACE(LOG_LEVEL_ERR, "sem_detach() failed.(ret=%d)", ret);
    if (st.shmnm && (ret = shmnm_detach()) != 0) NPSIMU_TRACE(LOG_LEVEL_ERR, "shmnm_detach() failed.(ret=%d)", ret);
    st = State{};
}

// Another process running <install>/<configured path>: 2.
int npsimu_restart_check() {
    int ret = xmllib_load_policy("all");
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_load_policy(all) failed(ret:%d)", ret);
        return NPSIMU_ERR_INTERNAL;
    }
    char inst[kPathSize] = {0};
    int size = sizeof inst;
    ret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, inst, &size);
    if (ret != 0) NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/all/path", ret);
    // The "all" policy is needed for the install path alone and is unloaded before the read result
    // is tested, so a failed read does not leave it loaded. A failed unload is traced but does not
    // stop the command.
    int un = xmllib_unload_policy("all");
    if (un != 0) NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_unload_policy(all) failed(ret:%d)", un);
    if (ret != 0) return NPSIMU_ERR_INTERNAL;

    char mod[kPathSize] = {0};
    size = sizeof mod;
    ret = xmllib_get_value("/root/npsimu/path", VTQ_XMLTYPE_STRING, mod, &size);
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", "/root/npsimu/path", ret);
        return NPSIMU_ERR_INTERNAL;
    }
    // The path to look for is built from the configuration, not from argv[0], so the way this
    // process was started does not change what is searched for.
    char exe[SINGLE_PATH_SIZE];
    single_exe_path(inst, mod, exe, sizeof exe);
    if (single_running(exe)) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "This command is already run");
        return NPSIMU_ERR_RUNNING;
    }
    return 0;
}

// Configured servers in configuration order with their priorities.
int npsimu_getnodeinfo(State &st) {
    // Sizing call without a buffer: "not enough size" is the one expected answer, and even a plain
    // success counts as a failure because it would mean there is no list to fetch.
    int size = 0;
    int ret = xmllib_enum_value("/root/server", nullptr, &size);
    if (ret != VTQ_XMLERR_NOTENOUGH_SIZE) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed(ret:%d)", "/root/server", ret);
        return NPSIMU_ERR_INTERNAL;
    }
    if (size <= 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "server name buffer size is %d", size);
        return NPSIMU_ERR_INTERNAL;
    }
    std::vector<char> buf(static_cast<size_t>(size));
    ret = xmllib_enum_value("/root/server", buf.data(), &size);
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed(ret:%d)", "/root/server", ret);
        return NPSIMU_ERR_INTERNAL;
    }
    // The list comes back as fixed-size slots, one name each, so the byte count divided by the
    // slot size gives the servers.
    int count = size / VTQ_XML_ENUM_SLOT;
    if (count < 1) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "number of servers is %d", count);
        return NPSIMU_ERR_INTERNAL;
    }
    for (int i = 0; i < count; ++i) {
        const char *slot = buf.data() + static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT;
        // Bounded by the slot, so a name that fills it without a terminating zero does not run on
        // into the next one.
        std::string name(slot, strnlen(slot, VTQ_XML_ENUM_SLOT));
        // For server A the key reads "/root/server@A/priority". One unreadable priority fails the
        // whole command, because the flags are indexed by priority.
        std::string key = "/root/server@" + name + "/priority";
        int pri = 0, psize = sizeof pri;
        ret = xmllib_get_value(key.c_str(), VTQ_XMLTYPE_INT, &pri, &psize);
        if (ret != 0) {
            NPSIMU_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(ret:%d)", key.c_str(), ret);
            return NPSIMU_ERR_INTERNAL;
        }
        NPSIMU_TRACE(LOG_LEVEL_DETAIL, "node%d: name=%s, priority=%d", i, name.c_str(), pri);
        st.servers.push_back({name, pri});
    }
    return 0;
}

int npsimu_printstat(const State &st) {
    const int count = static_cast<int>(st.servers.size());
    // Indexed by priority like the node table, not by configuration order; the loop below maps
    // each server to its entry.
    std::vector<int> flags(st.servers.size(), 0);
    int mode = 0;
    int ret = shmnm_getnpsimu(&mode, flags.data(), count);
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "shmnm_getnpsimu() failed.(ret:%d)", ret);
        return NPSIMU_ERR_INTERNAL;
    }
    if (mode == 0) {
        std::printf("DISABLE\n");
        NPSIMU_TRACE(LOG_LEVEL_INFO, "DISABLE");
    } else if (mode != 1) {
        std::printf("UNKNOWN\n");
        NPSIMU_TRACE(LOG_LEVEL_WARN, "UNKNOWN");
    } else {
        std::printf("ENABLE\n");
        NPSIMU_TRACE(LOG_LEVEL_INFO, "ENABLE");
        for (const auto &s : st.servers) {
            // The range test keeps a bad priority from reading outside the vector. With two
            // servers, priority 2 takes flag 0 here, and state_word then answers NONE because it
            // checks the range itself.
            int flag = (s.priority >= 0 && s.priority < count) ? flags[static_cast<size_t>(s.priority)] : 0;
            const char *word = state_word(flag, s.priority, count);
            std::printf("  %s (priority:%d) : %s\n", s.name.c_str(), s.priority, word);
            NPSIMU_TRACE(LOG_LEVEL_INFO, "  %s (priority:%d) : %s", s.name.c_str(), s.priority, word);
        }
    }
    return 0;
}

// Everything that can refuse the request, names and value length, is settled before the first
// write. With A at priority 0 and B at 1, "-s A" gives flags {1, 0} and the value "1 2 1 0"; -t
// keeps mode 0 and no flags, which gives "0 0".
int npsimu_setstat(const State &st) {
    int mode = 0;
    std::vector<int> flags;
    if (st.option == OPT_SET) {
        mode = 1;
        int ret = mark_servers(st.servers, st.names, &flags);
        if (ret != 0) return ret;
    }
    char value[kValueSize];
    if (format_value(mode, flags, value, sizeof value) != 0) return NPSIMU_ERR_INTERNAL;

    int ret = reg_init(kType);
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "reg_init() failed.(ret=%d)", ret);
        return NPSIMU_ERR_INTERNAL;
    }
    int set = reg_set("cluster", "npsimu", REG_KIND_STRING, kValueSize, value, 0);
    // The result is kept apart so that reg_term runs after a failed write too; only afterwards
    // does that failure end the function, leaving the node table untouched.
    if (set != 0) NPSIMU_TRACE(LOG_LEVEL_ERR, "reg_set() failed.(ret:%d)", set);
    ret = reg_term(kType);
    if (ret != 0) NPSIMU_TRACE(LOG_LEVEL_ERR, "reg_term() failed.(ret=%d)", ret);
    if (set != 0) return NPSIMU_ERR_INTERNAL;

    // For -t there are no flags, so a null pointer and count 0 are passed.
    ret = shmnm_setnpsimu(mode, flags.empty() ? nullptr : flags.data(), static_cast<int>(flags.size()));
    if (ret != 0) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "shmnm_setnpsimu() failed.(ret:%d)", ret);
        return NPSIMU_ERR_INTERNAL;
    }
    NPSIMU_TRACE(LOG_LEVEL_INFO, "shmnm_setnpsimu() success.(ret:%d)", ret);
    return 0;
}

int run(State &st, int argc, char **argv) {
    // Comes before the options are parsed, so even -h answers the root message to other users.
    if (getuid() != 0) return NPSIMU_ERR_ROOT;
    umask(077);
    int ret = npsimu_ckopt(st, argc, argv);
    // Help is answered before npsimu_init and so needs neither configuration nor tables.
    if (ret == kHelp) {
        std::fputs(kUsage, stdout);
        return NPSIMU_SUCCESS;
    }
    if (ret != 0) return ret;
    if ((ret = npsimu_init(st)) != 0) return ret;
    // Traced only now, because the configured log was opened in npsimu_init.
    for (int i = 0; i < argc; ++i) NPSIMU_TRACE(LOG_LEVEL_INFO, "arg[%d]: %s", i, argv[i]);
    if ((ret = npsimu_restart_check()) != 0) return ret;
    if ((ret = npsimu_getnodeinfo(st)) != 0) return ret;
    // Showing the state ends here, so it never writes anything or raises the notice.
    if (st.option == OPT_VIEW) return npsimu_printstat(st);
    if ((ret = npsimu_setstat(st)) != 0) return ret;
    return npsimu_nmnotice(st.gclretry_nmnotice, sem_set_nmnotice, sleep);
}

}  // namespace

int main(int argc, char **argv) {
    traceopen(kType, 0, 0, nullptr);
    State st;
    int ret = run(st, argc, argv);
    const char *m = message(ret);
    if (m != nullptr) std::fprintf(stderr, "%s\n", m);
    std::fflush(stdout);
    // Must come before traceclose, since failed releases are traced.
    npsimu_term(st);
    traceclose();
    return ret;
}
