// vtqperfc: start-up, options, group figures, the monitor average under its
// time limit, and the end (message, usage, exit code).
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "perfc.h"
#include "rc_api_dat.h"
#include "vtqapicl.h"
#include "vtqlog.h"
#include "vtqxml.h"

// One process answers one request: it opens a log, loads the configuration, turns the options into
// a PERFC_INFO, and then asks the cluster API for group times, averages a monitor's samples or
// hands over to the metrics run. Log handle, load flags, install directory and the worker's
// time-out flag live in this global, which the steps fill in order, so the configuration must be
// loaded before the options are checked against it. The monitor average runs in a worker thread
// under a time limit, and the worker is joined before anything is unloaded. Whatever happens, the
// result code returns to main, which picks the message, decides on the usage text and cleans up.
PerfcState g_perfc;

namespace {

constexpr int kDefLevel = 4, kDefSize = 1000000, kDefTimeout = 30;

// Goes to stdout like the messages of puterrmsg, not to stderr.
void putusage() {
    std::fputs("\n"
               "Usage: Display Cluster Statistical Information\n"
               "         vtqperfc --starttime -g group_name\n"
               "         vtqperfc --stoptime -g group_name\n"
               "         vtqperfc -g [group_name]\n"
               "         vtqperfc -m monitor_name\n"
               "\n",
               stdout);
}

void puterrmsg(int code) {
    const char *text = nullptr;
    switch (code) {
    // 0 and 99, the code for help, print no message. Codes without a case of their own, such as 5
    // to 9, share the internal error text, so the exit code and the log tell them apart.
    case 0: case 99: return;
    case 1: case 10: text = "Invalid option.\n"; break;
    case 2: text = "Log in as root.\n"; break;
    case 12: text = "Command timeout.\n"; break;
    default: text = "Internal error.\n"; break;
    }
    std::fputs(text, stdout);
}

bool eq(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

// The names of a list key; 0, or the configuration library's result.
int enum_names(const char *path, std::vector<std::string> &names, int *sizep = nullptr) {
    names.clear();
    // The first call passes no buffer and only learns the size; the second fetches the names. When
    // sizep is given it receives the latest size, also on failure, so the caller can log it.
    int size = 0;
    int r = xmllib_enum_value(path, nullptr, &size);
    if (sizep) *sizep = size;
    if (r == VTQ_XMLERR_SUCCESS) return 0;  // an empty list
    if (r != VTQ_XMLERR_NOTENOUGH_SIZE) return r;
    if (size <= 0) return 0;  // only unnamed elements: an empty list
    std::vector<char> buf(static_cast<size_t>(size));
    r = xmllib_enum_value(path, buf.data(), &size);
    if (sizep) *sizep = size;
    if (r != VTQ_XMLERR_SUCCESS) return r;
    // Each name has a slot of fixed size. The loop condition skips an incomplete slot at the end,
    // and strnlen stops at the slot's edge when a name fills it without a terminating zero.
    for (int off = 0; off + VTQ_XML_ENUM_SLOT <= size; off += VTQ_XML_ENUM_SLOT)
        names.emplace_back(buf.data() + off, strnlen(buf.data() + off, VTQ_XML_ENUM_SLOT));
    return 0;
}

// Hands back the library's result and leaves defaults to the caller, which sets them again after a
// failure instead of relying on what *v then holds.
int get_int(const char *path, int *v) {
    int size = 4;
    return xmllib_get_value(path, VTQ_XMLTYPE_INT, v, &size);
}

// Opens (or reopens) the log; a failed reopen keeps the log that is open.
int perfc_log_init(int level, int size) {
    void *h = nullptr;
    // The new handle is obtained before the old one is closed, so there is no moment without a log
    // when the reopen fails.
    int r = log_init("perfc", &h, level, size, nullptr);
    if (r != 0) return r;
    if (g_perfc.hlog != nullptr) log_term(g_perfc.hlog);
    g_perfc.hlog = h;
    return 0;
}

// Clearing the handle makes a second call harmless.
void perfc_log_term() {
    if (g_perfc.hlog != nullptr) log_term(g_perfc.hlog);
    g_perfc.hlog = nullptr;
}

// Each success is recorded at once in g_perfc, so a failure half way lets perfc_unload_xmlfile
// undo just the steps that were done. All failures answer 5; the log says which step it was.
int perfc_load_xmlfile() {
    int r = xmllib_init("perfc");
    if (r != 0) {
        PERFC_LOG(1, "xmllib_init() failed. (ret=%#x)", r);
        return 5;
    }
    g_perfc.xmlinit = true;
    if ((r = xmllib_load_policy("all")) != 0) {
        PERFC_LOG(1, "xmllib_load_policy(all) failed. (ret=%#x)", r);
        return 5;
    }
    g_perfc.pol_all = true;
    if ((r = xmllib_load_policy("perfc")) != 0) {
        PERFC_LOG(1, "xmllib_load_policy(perfc) failed. (ret=%#x)", r);
        return 5;
    }
    g_perfc.pol_perfc = true;
    if ((r = xmllib_load_config()) != 0) {
        PERFC_LOG(1, "xmllib_load_config() failed. (ret=%#x)", r);
        return 5;
    }
    g_perfc.config = true;
    return 0;
}

// Undoes the loads in reverse order, the library itself last. Failures are only logged, and the
// flags are cleared in either case, so nothing is released twice.
void perfc_unload_xmlfile() {
    int r;
    if (g_perfc.config && (r = xmllib_unload_config()) != 0) PERFC_LOG(1, "xmllib_unload_config() failed. (ret=%#x)", r);
    if (g_perfc.pol_perfc && (r = xmllib_unload_policy("perfc")) != 0)
        PERFC_LOG(1, "xmllib_unload_policy(perfc) failed. (ret=%#x)", r);
    if (g_perfc.pol_all && (r = xmllib_unload_policy("all")) != 0)
        PERFC_LOG(1, "xmllib_unload_policy(all) failed. (ret=%#x)", r);
    if (g_perfc.xmlinit && (r = xmllib_term()) != 0) PERFC_LOG(1, "xmllib_term() failed. (ret=%#x)", r);
    g_perfc.config = g_perfc.pol_perfc = g_perfc.pol_all = g_perfc.xmlinit = false;
}

// Finds the type of monitor `name`: the first type in list order that has
// a monitor of that name.
int perfc_chgmontype(PERFC_INFO *info, const char *name) {
    // The field holds 31 characters and the terminating zero; a longer name is refused rather than
    // cut, since a cut name could match a different monitor.
    if (std::strlen(name) >= sizeof info->targetname) {
        PERFC_LOG(1, "monitor name is too long. (%s)", name);
        return 1;
    }
    std::vector<std::string> types;
    int r = enum_names("/root/monitor/types", types);
    if (r != 0) {
        PERFC_LOG(1, "xmllib_enum_value(/root/monitor/types) failed. (ret=%#x)", r);
        return 1;
    }
    for (const auto &t : types) {
        // A type with an unacceptable name, or one whose monitors cannot be listed, is passed over
        // and the search goes on with the next.
        if (xmllib_check_name(t.c_str()) != 0) continue;
        std::vector<std::string> mons;
        if (enum_names(("/root/monitor/" + t).c_str(), mons) != 0) continue;
        for (const auto &m : mons) {
            if (m != name) continue;
            // The name was found but its type does not fit the field. That answers 6, an internal
            // error, unlike the option error given for an unknown monitor.
            if (t.size() >= sizeof info->targettype) {
                PERFC_LOG(1, "monitor type is too long. (%s)", t.c_str());
                return 6;
            }
            std::snprintf(info->targettype, sizeof info->targettype, "%s", t.c_str());
            std::snprintf(info->targetname, sizeof info->targetname, "%s", name);
            return 0;
        }
    }
    PERFC_LOG(1, "monitor name is invalid. (%s)", name);
    return 1;
}

// Checks a group target (or that groups exist): 0, 1, 6 or 10.
int perfc_check_target(PERFC_INFO *info) {
    std::vector<std::string> groups;
    int size = 0;
    int r = enum_names("/root/group", groups, &size);
    if (r != 0) {
        PERFC_LOG(8, "xmllib_enum_value() failed. (ret=%#x key=%s size=%d)", r, "/root/group", size);
        return 6;
    }
    // No groups at all answers 10, which main treats like a wrong option: same message, and the
    // usage text after it.
    if (groups.empty()) {
        PERFC_LOG(1, "%s", "group is unregistered.");
        return 10;
    }
    // No name given means all groups, as with a bare -g, so it is enough that one exists.
    if (info->targetname[0] == '\0') return 0;
    for (const auto &g : groups)
        if (g == info->targetname) return 0;
    PERFC_LOG(1, "not found target(%s).", info->targetname);
    return 1;
}

int set_group(PERFC_INFO *info, int type, const char *grp) {
    info->infotype = type;
    std::snprintf(info->id, sizeof info->id, "%s", "group");
    std::snprintf(info->targettype, sizeof info->targettype, "%s", "group");
    if (grp != nullptr) {
        // Logged and answered like an unknown group, since a name that does not fit cannot be
        // looked up as written.
        if (std::strlen(grp) >= sizeof info->targetname) {
            PERFC_LOG(1, "not found target(%s).", grp);
            return 1;
        }
        std::snprintf(info->targetname, sizeof info->targetname, "%s", grp);
    }
    return perfc_check_target(info);
}

// The metrics run's options: three pairs in any order.
int metrics_opts(int argc, char **argv) {
    bool aws = false, ns = false, id = false;
    // Takes option and value in pairs. With the 7 arguments ckopt requires these are the positions
    // 1, 3 and 5. A repeated option fails its "not seen yet" test, falls through to the last
    // branch and answers 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        const char *o = argv[i], *v = argv[i + 1];
        if (eq(o, "--aws") && !aws) {
            // The option names match in any letter case, but this value must be written exactly
            // so.
            if (std::strcmp(v, "cloudwatch") != 0) return 1;
            aws = true;
        } else if (eq(o, "--namespace") && !ns) {
            std::snprintf(g_perfc.ns, sizeof g_perfc.ns, "%s", v);
            ns = true;
        } else if (eq(o, "--instanceid") && !id) {
            std::snprintf(g_perfc.instanceid, sizeof g_perfc.instanceid, "%s", v);
            id = true;
        } else {
            return 1;
        }
        // A count above 0 is what later sends perfc_get_statistics to the metrics run instead of a
        // single monitor's average.
        ++g_perfc.metrics;
    }
    if (!(aws && ns && id)) return 1;
    int use = 0;
    // The switch is read only after the options proved complete, so a wrong command line is
    // reported before a missing setting.
    int r = get_int("/root/cluster/cloud/metrics/aws/cloudwatch/use", &use);
    if (r != 0) {
        PERFC_LOG(1, "xmllib_get_value(/root/cluster/cloud/metrics/aws/cloudwatch/use) failed. (ret=%#x)", r);
        return 14;
    }
    if (use == 0) {
        PERFC_LOG(4, "%s", "AmazonCloudWatch Linkage is not configed.");
        return 18;
    }
    return 0;
}

// Chooses the form by the first argument and checks the argument count for each one. Group and
// monitor names are looked up here already, so the configuration must be loaded. Answers 0 to go
// on, 99 for help, otherwise the code to exit with.
int ckopt(int argc, char **argv, PERFC_INFO *info) {
    if (argc < 2 || argc > 7) return 1;
    const char *a1 = argv[1];
    if (eq(a1, "-h") || eq(a1, "--help")) {
        if (argc != 2) return 1;
        g_perfc.help = true;
        return 99;
    }
    if (eq(a1, "--starttime") || eq(a1, "--stoptime")) {
        if (argc != 4 || !eq(argv[2], "-g")) return 1;
        return set_group(info, eq(a1, "--starttime") ? PERFC_INFO_START : PERFC_INFO_STOP, argv[3]);
    }
    if (eq(a1, "-g")) {
        if (argc > 3) return 1;
        return set_group(info, PERFC_INFO_TABLE, argc == 3 ? argv[2] : nullptr);
    }
    if (eq(a1, "-m")) {
        if (argc != 3) return 1;
        info->infotype = PERFC_INFO_MONITOR;
        std::snprintf(info->id, sizeof info->id, "%s", "monitor");
        return perfc_chgmontype(info, argv[2]);
    }
    // Reached only when the first argument is none of the options above, so the metrics options
    // are told by the count alone and checked pair by pair.
    if (argc == 7) {
        int r = metrics_opts(argc, argv);
        if (r == 0) {
            info->infotype = PERFC_INFO_MONITOR;
            std::snprintf(info->id, sizeof info->id, "%s", "monitor");
        }
        return r;
    }
    return 1;
}

int perfc_preparation() {
    int size = sizeof g_perfc.insdir;
    int r = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, g_perfc.insdir, &size);
    // An empty path counts as a failure too, because the bin directory and the performance file
    // paths are built on it.
    if (r != 0 || g_perfc.insdir[0] == '\0') {
        PERFC_LOG(1, "xmllib_get_value(/root/all/path) failed. (ret=%#x)", r);
        return 5;
    }
    std::string bin = std::string(g_perfc.insdir) + "/bin";
    // A failed change of directory is logged and the run goes on.
    if (chdir(bin.c_str()) != 0) PERFC_LOG(1, "chdir(%s) failed. (errno=%d)", bin.c_str(), errno);
    int core = 0;
    r = get_int("/root/all/core", &core);
    if (r != 0) PERFC_LOG(4, "xmllib_get_value(/root/all/core) failed. (ret=%#x)", r);
    // Core files are unlimited only when the setting was read and is exactly 1. Both limits are
    // raised, and lifting the hard one takes the root rights main has checked.
    if (r == 0 && core == 1) {
        struct rlimit rl {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &rl) != 0) PERFC_LOG(1, "setrlimit() failed. (errno=%d)", errno);
    } else {
        PERFC_LOG(4, "%s", "not set RLIM_INFINITY");
    }
    return 0;
}

// The group table (header and one line per record).
int perfc_get_grpinfo(PERFC_INFO *info, std::string &out) {
    // The short host name is used twice below, as the address to connect to and as the server
    // asked about. This is the only return before apicl_init succeeds; later failures go into ret
    // so that close and term still run.
    if (perfc_get_hostname(g_perfc.hostname, sizeof g_perfc.hostname) != 0) return 6;
    int ret = 0;
    int r = apicl_init("perfc");
    if (r != 0) {
        PERFC_LOG(1, "apicl_init() failed. (ret=%#x)", r);
        return 7;
    }
    APICL_HANDLE h = nullptr;
    r = apicl_connect_ib(g_perfc.hostname, &h);
    if (r != 0) {
        PERFC_LOG(1, "apicl_connect_ib(%s) failed. (ret=%#x)", g_perfc.hostname, r);
        ret = 8;
    } else {
        const char *grp = info->targetname[0] != '\0' ? info->targetname : nullptr;
        int size = 0;
        // Sizing call without a buffer: both success and "buffer too small" are good answers, and
        // size then says how many bytes are needed.
        r = apicl_grp_elapsedtime_get(h, g_perfc.hostname, grp, nullptr, &size);
        std::vector<VTQ_GRP_ELAPSEDTIME_INFO> recs;
        if (r != 0 && r != AC_ERROR_BUFFER) {
            PERFC_LOG(1, "apicl_grp_elapsedtime_get() failed. (ret=%#x)", r);
            ret = 9;
        } else {
            // One record more than asked for, so the vector is never empty and recs[0] can be
            // read; zeroing it makes an unfilled record read as 0.
            recs.resize(static_cast<size_t>(size) / sizeof(VTQ_GRP_ELAPSEDTIME_INFO) + 1);
            std::memset(recs.data(), 0, recs.size() * sizeof recs[0]);
            // Passes the real capacity in; after the call size is taken as the bytes received,
            // from which n is derived.
            size = static_cast<int>(recs.size() * sizeof recs[0]);
            r = apicl_grp_elapsedtime_get(h, g_perfc.hostname, grp, recs.data(), &size);
            if (r != 0) {
                PERFC_LOG(1, "apicl_grp_elapsedtime_get() failed. (ret=%#x)", r);
                ret = 9;
            }
        }
        // only the records received count
        size_t n = ret == 0 ? static_cast<size_t>(size) / sizeof(VTQ_GRP_ELAPSEDTIME_INFO) : 0;
        // No record is an error only when a group was named; without a name it leads to a table
        // with just the header.
        if (ret == 0 && n == 0 && grp != nullptr) {
            PERFC_LOG(1, "no record of group(%s).", grp);
            ret = 9;
        }
        if (ret == 0) {
            if (info->infotype == PERFC_INFO_START || info->infotype == PERFC_INFO_STOP) {
                unsigned v = info->infotype == PERFC_INFO_START ? recs[0].startmdlelpsd : recs[0].stopmdlelpsd;
                // Printed as a signed number, so a stored 4294967295 comes out as -1.
                out = std::to_string(static_cast<int>(v)) + "\n";
            } else {
                // With a named group only the first record is shown, however many were received.
                if (grp != nullptr) n = 1;
                std::vector<std::string> names;
                std::vector<unsigned> start, stop;
                for (size_t i = 0; i < n; ++i) {
                    names.emplace_back(recs[i].grpname, strnlen(recs[i].grpname, sizeof recs[i].grpname));
                    start.push_back(recs[i].startmdlelpsd);
                    stop.push_back(recs[i].stopmdlelpsd);
                }
                out = perfc_table(names.data(), start.data(), stop.data(), n);
            }
        }
        // Close and term failures are logged but leave ret as it is, so figures already obtained
        // are still printed.
        if ((r = apicl_close(h)) != 0) PERFC_LOG(1, "apicl_close() failed. (ret=%#x)", r);
    }
    if ((r = apicl_term("perfc")) != 0) PERFC_LOG(1, "apicl_term() failed. (ret=%#x)", r);
    return ret;
}

// The id set by the option parser decides first. The metrics test must precede the monitor path,
// because both carry the id "monitor" and the metrics options leave the monitor name empty.
int perfc_get_statistics(PERFC_INFO *info, std::string &out) {
    if (std::strcmp(info->id, "group") == 0) return perfc_get_grpinfo(info, out);
    if (g_perfc.metrics > 0) return perfc_metrics_send(info);
    PERFC_MON_STATISTICS st{};
    int r = perfc_get_moninfo(info, &st);
    if (r == 0) out = std::to_string(st.responsetime) + "\n";
    return r;
}

}  // namespace

int perfc_get_hostname(char *buf, size_t size) {
    char h[256] = "";
    // One byte less than the zeroed buffer is offered, so the name stays terminated even if it was
    // cut.
    if (gethostname(h, sizeof h - 1) != 0) {
        PERFC_LOG(1, "gethostname() failed. (errno=%d)", errno);
        return 6;
    }
    // Keeps the part before the first dot: "node1.lan" becomes "node1".
    if (char *dot = std::strchr(h, '.')) *dot = '\0';
    std::snprintf(buf, size, "%s", h);
    return 0;
}

// Counts decimal digits by dividing by ten; 0 has one digit, and 1234 passes through 123, 12 and 1
// to give 4.
unsigned perfc_get_digits(unsigned v) {
    unsigned d = 1;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}

std::string perfc_table(const std::string *names, const unsigned *start, const unsigned *stop, size_t n) {
    // The columns start at the widths of their headings, "start time" with 10 and "stop time" with
    // 9, and grow when a figure is longer. The name column has no heading and starts at 0.
    size_t g = 0, s = 10, t = 9;
    for (size_t i = 0; i < n; ++i) {
        g = std::max(g, names[i].size());
        s = std::max<size_t>(s, perfc_get_digits(start[i]));
        t = std::max<size_t>(t, perfc_get_digits(stop[i]));
    }
    // g + s >= 10 always, so the header's blanks are never negative
    std::string out(g + s - 8, ' ');
    out += "start time";
    out += std::string(t - 7, ' ');
    out += "stop time\n";
    // Right-aligns in w characters. A zero time is shown as "-", which is one character like the
    // digit counted for it, so the subtraction cannot go below zero.
    auto cell = [](unsigned v, size_t w) {
        std::string x = v == 0 ? "-" : std::to_string(v);
        return std::string(w - x.size(), ' ') + x;
    };
    // Two blanks separate the columns. With a longest name of 2 and the least widths, the header
    // gets 2 + 10 - 8 = 4 blanks before "start time", which ends it at column 14, just where the
    // start figures end.
    for (size_t i = 0; i < n; ++i) {
        out += names[i] + std::string(g - names[i].size(), ' ');
        out += "  " + cell(start[i], s) + "  " + cell(stop[i], t) + "\n";
    }
    return out;
}

// Needs the install directory from perfc_preparation and the id from the options. It answers 0 in
// every case, since the folder and the time limit both have defaults.
int perfc_get_mypolicy(PERFC_INFO *info) {
    char folder[1024];
    int size = sizeof folder;
    std::string key = std::string("/root/perfc/") + info->id + "/path";
    int r = xmllib_get_value(key.c_str(), VTQ_XMLTYPE_STRING, folder, &size);
    // The type is appended directly to the folder, so a folder has to end with a slash, as this
    // default does.
    if (r != 0) std::snprintf(folder, sizeof folder, "perf/cluster/%s/", info->id);
    // "%s/%s%s.%s": install directory, folder, type, "cur" or "pre"
    const std::string stem = std::string(g_perfc.insdir) + "/" + folder + info->targettype;
    std::snprintf(info->filepath_cur, sizeof info->filepath_cur, "%s", (stem + ".cur").c_str());
    std::snprintf(info->filepath_pre, sizeof info->filepath_pre, "%s", (stem + ".pre").c_str());
    key = std::string("/root/perfc/") + info->id + "/timeout";
    if (get_int(key.c_str(), &info->timeout) != 0) info->timeout = kDefTimeout;
    return 0;
}

namespace {

// Lives on the stack of perfc_get_moninfo, which therefore has to join the worker before it
// returns. The info is a copy, while stat points to the caller's result.
struct WorkerArgs {
    PERFC_INFO info;
    PERFC_MON_STATISTICS *stat;
    int result = 0;
};

// The worker: window from the type's polling interval, then the files.
void perfc_get_moninfo_statistics(WorkerArgs *a) {
    const PERFC_INFO &info = a->info;
    PERFC_LOG(4, "target monitor: \"%s\"", info.targetname);
    int r = xmllib_load_policy(info.targettype);
    if (r != 0) {
        PERFC_LOG(1, "xmllib_load_policy(%s) failed. (ret=%#x)", info.targettype, r);
        a->result = 4;
        // Every way out of the worker ends with this store, after the result is set; without it
        // the main thread would wait out the whole time limit.
        g_perfc.flag.store(PERFC_FLAG_DONE);
        return;
    }
    std::string key = std::string("/root/monitor/") + info.targettype + "@" + info.targetname + "/polling/interval";
    int interval = 0;
    r = get_int(key.c_str(), &interval);
    if (r != 0) {
        PERFC_LOG(1, "xmllib_get_value(%s) failed. (ret=%#x)", key.c_str(), r);
        a->result = 6;
    } else {
        struct timeval now {};
        gettimeofday(&now, nullptr);
        // Start of the window in milliseconds, one polling interval back. At 1000.25 s with an
        // interval of 30 s this is (1000 - 30) * 1000 + 250 = 970250. The widening before the
        // multiplication keeps it from overflowing.
        long long base = (static_cast<long long>(now.tv_sec) - interval) * 1000 + now.tv_usec / 1000;
        a->result = perfc::read_window(g_perfc.hlog, info.filepath_cur, info.filepath_pre, info.targetname, base,
                                       g_perfc.flag, a->stat);
    }
    // Unloaded before DONE is stored, also when the interval could not be read, so the main thread
    // finds the type's policy gone once it goes on.
    if ((r = xmllib_unload_policy(info.targettype)) != 0)
        PERFC_LOG(1, "xmllib_unload_policy(%s) failed. (ret=%#x)", info.targettype, r);
    g_perfc.flag.store(PERFC_FLAG_DONE);
}

}  // namespace

int perfc_get_moninfo(PERFC_INFO *info, PERFC_MON_STATISTICS *stat) {
    std::memset(stat, 0, sizeof *stat);
    WorkerArgs args;
    args.info = *info;
    args.stat = stat;
    std::thread worker;
    // The std::thread constructor throws when no thread can be started; that becomes an ordinary
    // code, and there is nothing to join yet.
    try {
        worker = std::thread(perfc_get_moninfo_statistics, &args);
    } catch (...) {
        PERFC_LOG(1, "%s", "thread start failed.");
        return 6;
    }
    bool done = false;
    // Looks at the flag every 100 ms, so a limit of 30 seconds means 300 rounds. The first look
    // comes after the first sleep, and a limit of 0 or less skips the loop and counts as a
    // time-out at once.
    for (long i = 0; i < static_cast<long>(info->timeout) * 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (g_perfc.flag.load() == PERFC_FLAG_DONE) {
            done = true;
            break;
        }
    }
    if (!done) {
        PERFC_LOG(1, "perfc_get_moninfo_statistics() timeout(flag=%d)", g_perfc.flag.load());
        // The worker stops at its next line on this flag; it is never
        // cancelled inside a library call (their locks would stay held).
        g_perfc.flag.store(PERFC_FLAG_TIMEOUT);
        // Joining is needed even after giving up: the worker still uses args on this stack and the
        // configuration that main unloads next. The return can therefore come later than the
        // limit.
        worker.join();
        return 12;
    }
    worker.join();
    // The worker's own codes, such as 4 for a policy that did not load, stay in the log; the
    // caller sees 6 for each of them.
    if (args.result != 0) {
        PERFC_LOG(1, "perfc_get_moninfo_statistics() failed. (ret=%d)", args.result);
        return 6;
    }
    return 0;
}

int main(int argc, char **argv) {
    PERFC_INFO info{};
    std::string out;
    // The lambda gives all early returns one exit, so the message, the usage text, the unloading
    // and the log's end below run whatever step failed.
    int ret = [&]() -> int {
        // Opened with default settings first, so that failures while loading the configuration can
        // be logged; it is opened again below with the configured ones.
        if (perfc_log_init(kDefLevel, kDefSize) != 0) return 5;
        if (geteuid() != 0) {
            PERFC_LOG(1, "Not root. (uid=%d)", static_cast<int>(geteuid()));
            return 2;
        }
        umask(077);
        // Has to come before ckopt, which looks up groups, monitors and the metrics switch in the
        // configuration.
        int r = perfc_load_xmlfile();
        if (r != 0) return r;
        r = ckopt(argc, argv, &info);
        if (r != 0) return r;
        int level = kDefLevel, size = kDefSize;
        if (get_int("/root/perfc/log/level", &level) != 0) {
            level = kDefLevel;
            PERFC_LOG(1, "%s", "/root/perfc/log/level not configured: 4");
        }
        if (get_int("/root/perfc/log/size", &size) != 0) {
            size = kDefSize;
            PERFC_LOG(1, "%s", "/root/perfc/log/size not configured: 1000000");
        }
        // Not fatal: after a failed reopen the run goes on with the first log.
        if ((r = perfc_log_init(level, size)) != 0) PERFC_LOG(1, "log_init() failed. (ret=%d)", r);
        if ((r = perfc_preparation()) != 0) return r;
        perfc_get_mypolicy(&info);
        r = perfc_get_statistics(&info, out);
        // The figures are collected in a string and written only on success, so an error never
        // follows half a table.
        if (r == 0) std::fputs(out.c_str(), stdout);
        return r;
    }();
    puterrmsg(ret);
    // Wrong options and a configuration without groups show the usage after the message; --help
    // shows it alone and exits with 99.
    if (ret == 1 || ret == 10) g_perfc.help = true;
    if (g_perfc.help) putusage();
    std::fflush(stdout);
    PERFC_LOG(4, "return(%d)", ret);
    // The log closes last, because failures while unloading are still written to it.
    perfc_unload_xmlfile();
    perfc_log_term();
    return ret;
}
