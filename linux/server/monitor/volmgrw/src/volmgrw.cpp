// vtqvolmgrw: the volume-manager agent. Checks the volume groups configured
// for one monitor, under LVM (one `vgs` listing of all groups) or VxVM (the
// configured status command, and the diagnostic command after its error
// value), on one worker thread under a time limit, and reports through its
// exit code and the resource table (progress 3 and 4 and the result under the
// monitor's type, the status text under "volmgrw").
//
// A ZFS pool check (`zpool list -H -o health <pool>`) is offered on the same
// timed-worker frame; nothing in the agent calls it.
//
// Commands are started directly with argument vectors: `vgs` with every group
// name as an argument of its own (never a shell line), `zpool` with the pool
// name as one argument, the configured VxVM
// commands through /bin/sh -c (they are command lines of the settings, run as
// such), each in a process group of its own so that a time-out ends it. The
// LVM check appends a dated copy of its command line and the listing's error
// output to <install>/log/volmgrw_ex.log.cur (rotated to .pre). See README.md.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "volmgrw.h"

#include "mon_skel.h"
#include "vtq_proc.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"


namespace {

// Reads the settings of one monitor, works out a time limit and runs the check that fits the
// configured type. timed() puts each command on a worker thread while the main thread polls
// toflag; the two share g_launch under its mutex, and the status text in g_mon, which the worker
// may set until it is given up. The XML library must be started before the log, and the settings
// must be read before the library is ended. volmgrw_main then writes the text to the table and
// undoes the steps, keeping what a worker left behind still uses.
const MON_SPEC kSpec = {"volmgrw", 8, 9, 10, LOG_LEVEL_WARN, 0};
// Everything but the spec starts as zero, so the step flags begin as "not done".
MON_STATE g_mon = {&kSpec};
// Filled by volmgrw_xml_get_montype; run() writes progress and result to the resource table under
// this type.
char g_type[33];
// Also the size above which the command transcript is rotated.
int _volmgrw_logsize = MON_LOG_SIZE_DEFAULT;

#define LOG(level, ...) MON_LOG(&g_mon, (level), __VA_ARGS__)

// Progress mark of the running worker: 0 command being started, 1 started,
// 2 output read, 3 closed, -1 closing, 16 done.
std::atomic<int> toflag{0};

// The command of the running worker, shared with the waiter. The waiter
// kills the process group only through the worker's handle (`child`, set
// while the command runs), which signals it only while the command is not
// yet reaped (so the group is the command's own); once the waiter has given
// up (`abandoned`) the worker sets no status text and launches nothing more.
struct Launch {
    std::mutex m;
    vtq::proc::Child *child = nullptr;
    bool abandoned = false;
} g_launch;

// Set when a given-up worker did not end within the grace time. It may still use the settings
// block and the log, so volmgrw_main then releases neither.
bool g_worker_left = false;
// Seconds a given-up worker gets to finish.
constexpr int kReapGrace = 5;

// The test and the write share one lock. Otherwise the waiter could give up between them, and the
// worker would overwrite the time-out text.
template <class... A>
void worker_text(const char *fmt, A... a) {
    std::lock_guard<std::mutex> lk(g_launch.m);
    if (!g_launch.abandoned) mon_set_text(&g_mon, fmt, a...);
}
void worker_internal(int code) { worker_text("Internal error. (status=%d)", code); }

// Called before each thread is created, so that an earlier give-up does not stop the next command
// from starting.
void reset_launch() {
    std::lock_guard<std::mutex> lk(g_launch.m);
    g_launch.child = nullptr;
    g_launch.abandoned = false;
}

// A command of the worker: started with its standard output on a pipe,
// standard error to errfd (or joined to the output when errfd is -1), in a
// process group of its own. Its output reaches on_piece as fgets() with a
// buffer of width + 1 bytes would give it: up to a newline (kept) or width
// bytes.
class Command {
public:
    Command(size_t width, std::function<void(const char *)> on_piece)
        : width_(width), on_piece_(std::move(on_piece)) {}
    // The output callback holds this and g_launch holds the address of child_, so an object must
    // stay where it was built.
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;
    // The handle is taken back from the waiter before it goes.
    ~Command() {
        std::lock_guard<std::mutex> lk(g_launch.m);
        if (g_launch.child == &child_) g_launch.child = nullptr;
    }

    // 0, or errno. Refused (EINTR) when the waiter has already given up.
    int start(const std::vector<std::string> &words, int errfd) {
        vtq::proc::Spec spec;
        spec.argv = words;
        spec.search_path = true;
        spec.in = vtq::proc::Io::null;
        spec.out = vtq::proc::Io::capture;
        spec.err = errfd >= 0 ? vtq::proc::Io::fd : vtq::proc::Io::merge;
        spec.err_fd = errfd;
        spec.group = vtq::proc::Group::own;
        spec.capture_limit = 0;  // every piece goes to on_piece as it is read
        spec.on_output = [this](vtq::proc::Stream, std::string_view data) {
            // piece_ keeps an unfinished line from one read to the next, so the pieces do not
            // depend on how the pipe delivers the data. With a width of 126, a line of 300 bytes
            // arrives as 126, 126 and 48.
            for (char c : data) {
                piece_ += c;
                if (c == '\n' || piece_.size() == width_) flush();
            }
        };
        // Held across the test, the start and the storing of the handle. The waiter therefore
        // either finds a handle it can kill or has set abandoned first, in which case nothing is
        // started.
        std::lock_guard<std::mutex> lk(g_launch.m);
        if (g_launch.abandoned) return EINTR;
        int err = vtq::proc::start(spec, &child_);
        // The pid decides and not err, because an existing process has to be reaped even when
        // start() reported an error.
        if (child_.pid() <= 0) return err;
        // Started; a command that could not be executed ends as one that
        // ran and failed: no output, exit 127.
        g_launch.child = &child_;
        return 0;
    }
    // Reads the output to its end.
    void read_all() {
        while (!child_.eof(vtq::proc::Stream::out)) child_.poll(vtq::proc::kNoDeadline);
        // A last line without a newline still has to be delivered.
        if (!piece_.empty()) flush();
    }
    // Reaps the command; its wait status, or -1.
    int close() {
        // The pipe is drained before the wait, since a command blocked on a full pipe would not
        // exit. After an earlier read_all() this finds the end of the output already reached.
        read_all();
        child_.wait();
        return child_.status();
    }

private:
    void flush() {
        on_piece_(piece_.c_str());
        piece_.clear();
    }

    size_t width_;
    std::function<void(const char *)> on_piece_;
    std::string piece_;
    vtq::proc::Child child_;
};

// Works in place. With keep_last a percent sign in the very last position stays, so "50% %"
// becomes "50# %"; a kept newline at the end means there is no such sign.
void percent_to_hash(char *line, bool keep_last) {
    size_t n = strlen(line);
    for (size_t i = 0; i < n; ++i)
        if (line[i] == '%' && !(keep_last && i + 1 == n)) line[i] = '#';
}

// Splits a blank-separated list of names.
std::vector<std::string> split_names(const char *list) {
    // The terminator is handled like a blank, which stores the last name too. Repeated blanks give
    // no empty names, so "vg1  vg2" yields two entries, but a tab is not a separator here.
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = list;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur += *p;
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- module wrappers
int volmgrw_xml_init() {
    LOG(LOG_LEVEL_DETAIL, "volmgrw_xml_init()  ENTRY...");
    return mon_xml_init(&g_mon);
}
// A full run comes here twice, from run() once the settings are read and from volmgrw_main at the
// end, when both flags are already down.
int volmgrw_xml_term() {
    if (g_mon.xmlconflag <= 0) LOG(LOG_LEVEL_DETAIL, "xmllib_load_config() was not executed");
    if (g_mon.xmliniflag <= 0) LOG(LOG_LEVEL_DETAIL, "xmllib_init() was not executed");
    return mon_xml_term(&g_mon);
}
// Needs the XML library to be started. A policy that does not load ends with 10, while a missing
// level or size just keeps its default.
int volmgrw_log_init() {
    int ret = xmllib_load_policy("volmgrw");
    if (ret != 0) {
        mon_set_internal(&g_mon, 10);
        return 10;
    }
    int level = MON_LOG_LEVEL_DEFAULT, size = MON_LOG_SIZE_DEFAULT, v = 0, sz = 4;
    if (xmllib_get_value("/root/volmgrw/log/level", VTQ_XMLTYPE_INT, &v, &sz) == 0) level = v;
    // The size was passed by pointer to the read before, so it is set again.
    sz = 4;
    if (xmllib_get_value("/root/volmgrw/log/size", VTQ_XMLTYPE_INT, &v, &sz) == 0) size = v;
    xmllib_unload_policy("volmgrw");
    log_init("volmgrw", &g_mon.ploghandle, level, size, "");
    LOG(LOG_LEVEL_DETAIL, "log_init(%p) OK.", g_mon.ploghandle);
    _volmgrw_logsize = size;
    ++g_mon.loginiflag;
    return 0;
}
int volmgrw_log_term() { return mon_log_term(&g_mon); }
int volmgrw_shmrm_attach() { return mon_shmrm_attach(&g_mon); }
int volmgrw_shmcm_attach() { return mon_shmcm_attach(&g_mon); }
int volmgrw_shmrm_detach() { return mon_shmrm_detach(&g_mon); }
int volmgrw_shmcm_detach() { return mon_shmcm_detach(&g_mon); }
int volmgrw_shmcm_getratio(int *ratio, int *period) {
    LOG(LOG_LEVEL_DETAIL, "volmgrw_shmcm_getratio()  ENTRY...");
    return mon_shmcm_getratio(&g_mon, ratio, period);
}
int volmgrw_shmrm_setdescript(const char *name) { return mon_shmrm_setdescript(&g_mon, name); }

// ---------------------------------------------------------------- configuration

int volmgrw_xml_get_enumsz(const char *path, int *size, int *count) {
    *size = 0;
    // Asks without a buffer to learn the size needed, so "not enough size" is as good an answer as
    // success here.
    int ret = xmllib_enum_value(path, nullptr, size);
    if (ret == 0 || ret == VTQ_XMLERR_NOTENOUGH_SIZE) {
        if (*size == 0) {
            LOG(LOG_LEVEL_ERR, "xmllib_enum_value(%s) size error.", path);
            return 11;
        }
        *count = *size / VTQ_XML_ENUM_SLOT;
        return 0;
    }
    LOG(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed(%d).", path, ret);
    *count = 0;
    // Other errors count as an empty list and not as a failure: count is 0, and
    // volmgrw_xml_get_enumval returns without a list.
    return 0;
}

// On success with entries the caller owns *list and has to free it. Without entries the answer is
// also 0 but *list is not touched, so callers must start from nullptr.
int volmgrw_xml_get_enumval(const char *path, char **list, int *size, int *count) {
    int ret = volmgrw_xml_get_enumsz(path, size, count);
    if (ret != 0 || *count <= 0 || *size <= 0) return ret;
    char *buf = static_cast<char *>(calloc(1, static_cast<size_t>(*size)));
    if (buf == nullptr) {
        LOG(LOG_LEVEL_ERR, "malloc(value:%d) failed(err:%d).", *size, errno);
        return 12;
    }
    ret = xmllib_enum_value(path, buf, size);
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed(%d).", path, ret);
        free(buf);
        return 11;
    }
    *list = buf;
    return 0;
}

// Goes through the configured types in their order and, for each, through its monitors. The first
// type that holds the name is copied to g_type and ends the search, and 190 means that no type
// holds it.
int volmgrw_xml_get_montype(const char *name) {
    char *types = nullptr;
    int size = 0, count = 0;
    int ret = volmgrw_xml_get_enumval("/root/monitor/types", &types, &size, &count);
    if (ret != 0) return ret;
    bool found = false;
    for (int i = 0; types != nullptr && i < count && !found; ++i) {
        char type[VTQ_XML_ENUM_SLOT];
        // Copied so that it can be terminated, as the type goes into a path below.
        memcpy(type, types + static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT, sizeof(type));
        type[sizeof(type) - 1] = '\0';
        // A type that does not pass the name check is skipped before it can become part of a path.
        if (xmllib_check_name(type) != 0) continue;
        char path[VOLMGRW_STR];
        snprintf(path, sizeof(path), "/root/monitor/%s", type);
        char *names = nullptr;
        int nsize = 0, ncount = 0;
        ret = volmgrw_xml_get_enumval(path, &names, &nsize, &ncount);
        if (ret != 0) {
            free(types);
            return ret;
        }
        for (int j = 0; names != nullptr && j < ncount; ++j) {
            const char *n = names + static_cast<size_t>(j) * VTQ_XML_ENUM_SLOT;
            // The comparison stops at the slot size, so a name filling its slot does not run on
            // into the next one.
            if (strncmp(n, name, VTQ_XML_ENUM_SLOT) == 0) {
                snprintf(g_type, 32, "%s", type);
                found = true;
                break;
            }
        }
        free(names);
    }
    free(types);
    if (!found) {
        LOG(LOG_LEVEL_ERR, "monitor(%s) not exist.", name);
        return 190;
    }
    return 0;
}

namespace {

// A failed read stores the default and still returns the error, which leaves the choice to the
// caller: the timeout and the margin accept the default, the VxVM error value does not.
int get_int(const char *path, int *out, int def) {
    int v = 0, sz = 4;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &sz);
    if (ret != 0) {
        LOG(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed. (ret=%d)", path, ret);
        *out = def;
        return ret;
    }
    *out = v;
    return 0;
}

// buf must have room for VOLMGRW_STR bytes, as that is the size given to the library.
int get_str(const char *path, char *buf) {
    int sz = VOLMGRW_STR;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &sz);
    if (ret != 0) LOG(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed. (ret=%d)", path, ret);
    return ret;
}

void unload(const char *policy) {
    int ret = xmllib_unload_policy(policy);
    if (ret != 0)
        LOG(LOG_LEVEL_WARN, "xmllib_unload_policy(%s) failed. (ret=%d)", policy, ret);
    else
        LOG(LOG_LEVEL_DETAIL, "xmllib_unload_policy(%s) OK.", policy);
}

// A group name from the settings: not empty and not an option word.
bool good_names(const char *value) {
    // A leading dash would make vgs read the name as an option. One such word refuses the whole
    // value, so "vg1 -x" fails although vg1 is fine.
    auto names = split_names(value);
    if (names.empty()) return false;
    for (auto &n : names)
        if (n[0] == '-') return false;
    return true;
}

// Expects the volmgrw policy to be loaded. A missing timeout or margin falls back to 120 or 1,
// while a missing type, first devname or VxVM setting ends with 11. The VxVM settings are required
// for an LVM monitor too.
int read_monitor(VOLMGRW_INFO *info, const char *host) {
    char path[VOLMGRW_STR];
    const char *mon = info->rscname;
    snprintf(path, sizeof(path), "/root/monitor/volmgrw@%s/polling/timeout", mon);
    get_int(path, &info->timeout, 120);
    get_int("/root/monitor/volmgrw/margin", &info->margin, 1);

    snprintf(path, sizeof(path), "/root/monitor/volmgrw@%s/parameters/type", mon);
    int sz = VOLMGRW_STR;
    int ret = xmllib_get_srvsep_value(host, path, VTQ_XMLTYPE_STRING, info->type, &sz);
    if (ret != 0) {
        LOG(LOG_LEVEL_WARN, "xmllib_get_srvsep_value(%s) failed. (ret=%d)", path, ret);
        mon_set_internal(&g_mon, 11);
        return 11;
    }
    LOG(LOG_LEVEL_INFO, "type=%s", info->type);

    char value[VOLMGRW_STR];
    snprintf(path, sizeof(path), "/root/monitor/volmgrw@%s/parameters/devname", mon);
    sz = VOLMGRW_STR;
    ret = xmllib_get_srvsep_value(host, path, VTQ_XMLTYPE_STRING, value, &sz);
    if (ret != 0) {
        LOG(LOG_LEVEL_WARN, "xmllib_get_srvsep_value(%s) failed. (ret=%d)", path, ret);
        mon_set_internal(&g_mon, 11);
        return 11;
    }
    if (!good_names(value)) {
        LOG(LOG_LEVEL_ERR, "Invalid volume group name. (%s=%s)", path, value);
        mon_set_internal(&g_mon, 11);
        return 11;
    }
    std::string devname = value;
    // devname2 to devname10 are optional, and the first one that cannot be read ends the list.
    // With devname2 and devname4 set but not devname3, devname4 is not looked at.
    for (int n = 2; n <= 10; ++n) {
        snprintf(path, sizeof(path), "/root/monitor/volmgrw@%s/parameters/devname%d", mon, n);
        sz = VOLMGRW_STR;
        ret = xmllib_get_srvsep_value(host, path, VTQ_XMLTYPE_STRING, value, &sz);
        if (ret != 0) {
            LOG(LOG_LEVEL_INFO, "xmllib_get_srvsep_value(%s) failed. (ret=%d)", path, ret);
            break;
        }
        if (!good_names(value)) {
            LOG(LOG_LEVEL_ERR, "Invalid volume group name. (%s=%s)", path, value);
            mon_set_internal(&g_mon, 11);
            return 11;
        }
        // The blank is what split_names() later separates on; a single value may itself hold
        // several names.
        devname += " ";
        devname += value;
    }
    snprintf(info->devname, sizeof(info->devname), "%s", devname.c_str());

    if (get_str("/root/monitor/volmgrw/parameters/vxvm/vxprint/path", info->vxprint_path) != 0 ||
        get_int("/root/monitor/volmgrw/parameters/vxvm/vxprint/errval", &info->vxprint_errval, 0) != 0 ||
        get_str("/root/monitor/volmgrw/parameters/vxvm/vxctl/path", info->vxctl_path) != 0) {
        mon_set_internal(&g_mon, 11);
        return 11;
    }
    return 0;
}

}  // namespace

// Answers 6 for the host name, 10 for a policy that does not load and 11 for a value that cannot
// be used. The volmgrw policy gives the monitor's settings and the policy "all" the install path,
// one loaded after the other.
int volmgrw_xml_get_config(VOLMGRW_INFO *info) {
    LOG(LOG_LEVEL_DETAIL, "volmgrw_xml_get_config(%p)  ENTRY...", static_cast<void *>(info));
    char host[256];
    if (mon_short_hostname(host, sizeof(host)) != 0 || xmllib_check_name(host) != 0) {
        LOG(LOG_LEVEL_ERR, "get_hostname() failed.");
        mon_set_internal(&g_mon, 6);
        return 6;
    }
    int ret = xmllib_load_policy("volmgrw");
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed. (ret=%d)", "volmgrw", ret);
        mon_set_internal(&g_mon, 10);
        return 10;
    }
    LOG(LOG_LEVEL_DETAIL, "xmllib_load_policy(%s) OK.", "volmgrw");
    int code = read_monitor(info, host);
    // Unloaded before code is looked at, so a failed read does not leave the policy loaded.
    unload("volmgrw");
    if (code != 0) return code;
    ret = xmllib_load_policy("all");
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed. (ret=%d)", "all", ret);
        mon_set_internal(&g_mon, 10);
        return 10;
    }
    // volmgrw_exec_lvm builds the transcript paths from this, so it must be in place before the
    // worker starts.
    ret = get_str("/root/all/path", g_mon.inspath);
    unload("all");
    if (ret != 0) {
        mon_set_internal(&g_mon, 11);
        return 11;
    }
    LOG(LOG_LEVEL_DETAIL, "inspath:%s", g_mon.inspath);
    return 0;
}

// ---------------------------------------------------------------- workers

namespace {

// Called as the last step of a worker, because the waiter takes 16 as the sign to join. The int
// result travels inside the thread's return pointer, and timed() turns it back.
void *finish(int result) {
    toflag = 16;
    return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

// Moves the transcript to .pre once it has passed the log size.
void rotate_transcript(const std::string &cur, const std::string &pre) {
    // A missing file, as on a first run, needs no rotation. rename() replaces an older .pre, so
    // one past transcript is kept. The check comes before this run's record, so the file can pass
    // the limit until the next run.
    struct stat sb;
    if (stat(cur.c_str(), &sb) == 0 && sb.st_size > _volmgrw_logsize) {
        if (rename(cur.c_str(), pre.c_str()) != 0)
            LOG(LOG_LEVEL_WARN, "rename(%s) failed. (errno=%d)", cur.c_str(), errno);
    }
}

// Finds name as a whole word in area: preceded by the start, a blank or a
// newline and followed by the end, a blank or a newline. Offset or npos.
size_t find_word(const std::string &area, const std::string &name) {
    // A hit inside a longer word moves the search on by one character. Looking for vg1 in "vg10
    // vg1", the hit at 0 is followed by another 0 and refused, and 5 is returned. A tab counts as
    // a blank.
    size_t pos = 0;
    while ((pos = area.find(name, pos)) != std::string::npos) {
        bool start = pos == 0 || area[pos - 1] == ' ' || area[pos - 1] == '\n' || area[pos - 1] == '\t';
        size_t e = pos + name.size();
        bool end = e == area.size() || area[e] == ' ' || area[e] == '\n' || area[e] == '\t';
        if (start && end) return pos;
        pos += 1;
    }
    return std::string::npos;
}

}  // namespace

// Results are 0, 2 when the command did not start, 20 when it printed nothing, 6 when it ended by
// a signal, 22 for a group that is missing or exported and 191 for a partial one. The steps are
// start, read, reap and then parse.
void *volmgrw_exec_lvm(void *arg) {
    auto *info = static_cast<VOLMGRW_INFO *>(arg);
    LOG(LOG_LEVEL_DETAIL, "volmgrw_exec_lvm(%p)  ENTRY...", arg);
    const std::string cur = std::string(g_mon.inspath) + "/log/volmgrw_ex.log.cur";
    const std::string pre = std::string(g_mon.inspath) + "/log/volmgrw_ex.log.pre";
    rotate_transcript(cur, pre);

    auto names = split_names(info->devname);
    // The column order matters: the parser takes what stands between the line start and the group
    // name as the attributes.
    std::vector<std::string> words{"vgs", "-P", "--noheadings", "-o", "vg_attr,vg_name"};
    std::string line = "vgs -P --noheadings -o vg_attr,vg_name";
    for (auto &n : names) {
        words.push_back(n);
        line += " " + n;
    }
    LOG(LOG_LEVEL_DETAIL, "command:[ %s ]", line.c_str());

    int result = 0;
    int tfd = open(cur.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (tfd >= 0) {
        char date[64];
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        strftime(date, sizeof(date), "%a %b %e %H:%M:%S %Z %Y", &tm);
        std::string rec = std::string(date) + ":  " + line + "\n";
        ssize_t n = write(tfd, rec.data(), rec.size());
        (void)n;
    } else {
        LOG(LOG_LEVEL_WARN, "open(%s) failed. (errno=%d)", cur.c_str(), errno);
    }
    toflag = 0;
    LOG(LOG_LEVEL_DETAIL, "popen()...");
    // Without a transcript the error output is thrown away. Passing -1 would make start() join it
    // to the listing that is parsed below.
    if (tfd < 0) tfd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    std::string out;
    char last[1024] = "";
    Command cmd(sizeof(last) - 1, [&](const char *piece) {
        char buf[1024];
        snprintf(buf, sizeof(buf), "%s", piece);
        // out holds at most VOLMGRW_OUTBUF - 1 bytes. What comes after that is still read and
        // logged, so the command can finish, but takes no part in the parse.
        size_t room = VOLMGRW_OUTBUF - 1 - out.size();
        size_t len = strlen(buf);
        out.append(buf, len < room ? len : room);
        snprintf(last, sizeof(last), "%s", buf);
        // Done after out and last have been filled, so only the logged copy loses its percent
        // signs.
        percent_to_hash(buf, true);
        LOG(LOG_LEVEL_WARN, "%s", buf);
    });
    int err = cmd.start(words, tfd);
    // The command has its own copy by now, and on a failed start nobody needs it.
    if (tfd >= 0) close(tfd);
    if (err != 0) {
        LOG(LOG_LEVEL_ERR, "popen(\"%s\", RO) failed. (errno=%d)", line.c_str(), err);
        worker_internal(err);
        toflag = -1;
        return finish(2);
    }
    LOG(LOG_LEVEL_DETAIL, "popen() OK.");
    toflag = 1;

    cmd.read_all();
    if (out.empty()) {
        int e = errno;
        LOG(LOG_LEVEL_ERR, "fgets() failed.");
        worker_internal(e);
        toflag = -1;
        // The command is reaped on this path too, before the result is handed over.
        cmd.close();
        return finish(20);
    }
    LOG(LOG_LEVEL_DETAIL, "fgets(buf=%s) OK.", last);
    toflag = 2;
    int status = cmd.close();
    // A non-zero exit does not fail here, since the listing decides. A group that vgs did not list
    // is found missing below and gives 22.
    if (status < 0 || WIFSIGNALED(status)) {
        LOG(LOG_LEVEL_ERR, "%s failed. (ret=%d)", line.c_str(), 0);
        worker_internal(0);
        toflag = -1;
        return finish(6);
    }
    LOG(LOG_LEVEL_DETAIL, "(%s) OK (ret=%d)", line.c_str(), WEXITSTATUS(status));
    toflag = 3;

    std::string area = out;
    // The 15 is the length of the notice compared. Its line is cut off so that its words cannot be
    // taken for a group name.
    if (out.compare(0, 15, "  Partial mode.") == 0) {
        size_t nl = out.find('\n');
        area = nl == std::string::npos ? std::string() : out.substr(nl + 1);
    }
    std::string text;
    // A missing group ends the loop, but an exported or partial one does not, and a later finding
    // replaces the earlier one. With vg1 partial and vg2 exported the result is 22, in the
    // opposite order 191.
    for (auto &vg : names) {
        size_t pos = find_word(area, vg);
        if (pos == std::string::npos) {
            LOG(LOG_LEVEL_ERR, "VG(%s) not found", vg.c_str());
            result = 22;
            text = "Internal error. (status=22)";
            break;
        }
        // Steps back from the name to the start of its line and over the indent. For "  wz--n-
        // vg1" the attributes begin at offset 2, so at(0) is w, at(3) is a dash and at(4) is n.
        size_t bol = area.rfind('\n', pos);
        bol = bol == std::string::npos ? 0 : bol + 1;
        while (bol < pos && (area[bol] == ' ' || area[bol] == '\t')) ++bol;
        std::string attr = area.substr(bol, pos - bol);
        // A position past the end reads as a zero character, so a short attribute column matches
        // none of the letters.
        auto at = [&](size_t i) { return i < attr.size() ? attr[i] : '\0'; };
        const char *v = vg.c_str();
        if (at(0) == 'w') LOG(LOG_LEVEL_DETAIL, "LVM vg %s is writable.", v);
        if (at(0) == 'r') LOG(LOG_LEVEL_DETAIL, "LVM vg %s is readonly.", v);
        if (at(1) == 'z') LOG(LOG_LEVEL_DETAIL, "LVM vg %s is resizeable.", v);
        if (at(2) == 'x') {
            LOG(LOG_LEVEL_ERR, "LVM vg %s is exported.", v);
            result = 22;
            text = "Internal error. (status=22)";
        }
        if (at(3) == 'p') {
            LOG(LOG_LEVEL_ERR, "LVM vg %s is partial.", v);
            result = 191;
            char t[MON_SHMBUF_SIZE];
            snprintf(t, sizeof(t), "%s %s is %s !", "LVM vg ", v, "partial.");
            text = t;
        }
        if (at(4) == 'c') LOG(LOG_LEVEL_DETAIL, "LVM vg %s is contiguous.", v);
        if (at(4) == 'n') LOG(LOG_LEVEL_DETAIL, "LVM vg %s is normal.", v);
        if (at(4) == 'a') LOG(LOG_LEVEL_DETAIL, "LVM vg %s is anywhere.", v);
        if (at(4) == 'i') LOG(LOG_LEVEL_DETAIL, "LVM vg %s is inherited.", v);
        if (at(5) == 'c') LOG(LOG_LEVEL_DETAIL, "LVM vg %s is clustered.", v);
    }
    // Set once, after the loop, so the text in the table belongs to the same finding as the
    // result.
    if (!text.empty()) worker_text("%s", text.c_str());
    toflag = -1;
    LOG(LOG_LEVEL_INFO, "ret(%d)", result);
    return finish(result);
}

namespace {

// Runs a configured VxVM command line through the shell, error output joined.
int run_vx(const char *cmdline, std::vector<std::string> *lines, size_t width, int *status) {
    // A line longer than width becomes several entries, each without a newline. The return value
    // is 0 or the errno of a failed start, and *status is set only when the command did start.
    Command cmd(width, [&](const char *piece) {
        std::string l(piece);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines->push_back(std::move(l));
    });
    // The shell itself is what starts here, so a wrong command path shows up as the shell's exit
    // code and not as err.
    int err = cmd.start({"/bin/sh", "-c", cmdline}, -1);
    if (err != 0) return err;
    *status = cmd.close();
    return 0;
}

}  // namespace

// The exit status alone decides, and the output is just logged. Results are 0 for a clean exit, 2
// for a failed start, 6 for an end by signal, 21 for the configured error value and 24 for other
// exit codes.
void *volmgrw_exec_vxprint(void *arg) {
    auto *info = static_cast<VOLMGRW_INFO *>(arg);
    LOG(LOG_LEVEL_DETAIL, "volmgrw_exec_vxprint ENTRY....");
    std::vector<std::string> lines;
    int status = -1;
    int err = run_vx(info->vxprint_path, &lines, 126, &status);
    int result = 0;
    if (err != 0) {
        LOG(LOG_LEVEL_ERR, "popen(\"%s 2>&1\", RO) failed. (errno=%d)", info->vxprint_path, err);
        worker_internal(err);
        result = 2;
    } else {
        LOG(LOG_LEVEL_DETAIL, "popen OK");
        for (auto &l : lines)
            for (auto &c : l)
                if (c == '%') c = '#';
        if (status < 0 || WIFSIGNALED(status)) {
            LOG(LOG_LEVEL_ERR, "Command(%s) failed. (ret=%d)", info->vxprint_path, 0);
            worker_text("Command was failed. (cmd=%s, ret=%d).", info->vxprint_path, 0);
            result = 6;
        } else if (WEXITSTATUS(status) == 0) {
            LOG(LOG_LEVEL_INFO, "(%s) OK(ret=%d)", info->vxprint_path, 0);
            for (auto &l : lines) LOG(LOG_LEVEL_DETAIL, "%s", l.c_str());
        } else {
            // Any other exit is a failed status command: the error value is a
            // failed volume (21, with the diagnostic command), every other
            // value a failed check (24).
            int code = WEXITSTATUS(status);
            LOG(LOG_LEVEL_ERR, "%s failed.(ret=%d)", info->vxprint_path, code);
            for (auto &l : lines) LOG(LOG_LEVEL_ERR, "%s", l.c_str());
            worker_text("Command was failed. (cmd=%s, ret=%d).", info->vxprint_path, code);
            // With an error value of 5, exit 5 gives 21 and exit 1 gives 24. Exit 0 was handled
            // above, so an error value of 0 cannot lead to 21.
            result = code == info->vxprint_errval ? 21 : 24;
        }
    }
    LOG(LOG_LEVEL_DETAIL, "exit(%d)", result);
    return finish(result);
}

// Run for its output, which goes to the log at error level even when the command succeeds. The
// result is 0 in all cases and the status text is left alone, so the text set by the status
// command stays.
void *volmgrw_exec_vxctl(void *arg) {
    auto *info = static_cast<VOLMGRW_INFO *>(arg);
    LOG(LOG_LEVEL_DETAIL, "volmgrw_exec_vxctl ENTRY....");
    std::vector<std::string> lines;
    int status = -1;
    int err = run_vx(info->vxctl_path, &lines, 255, &status);
    if (err != 0) {
        LOG(LOG_LEVEL_ERR, "popen failed. (errno=%d)", err);
    } else {
        LOG(LOG_LEVEL_ERR, "popen(%s, r) OK", info->vxctl_path);
        LOG(LOG_LEVEL_ERR, "%s result.", info->vxctl_path);
        for (auto &l : lines) LOG(LOG_LEVEL_ERR, "%s", l.c_str());
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            LOG(LOG_LEVEL_DETAIL, "vxdctl mode(ret=%d).", 0);
        else
            LOG(LOG_LEVEL_ERR, "Command(%s) failed. (ret=%d)", info->vxctl_path,
                status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 0);
    }
    LOG(LOG_LEVEL_DETAIL, "volmgrw_exec_vxctl exit");
    return finish(0);
}

void *volmgrw_exec_zfspool(void *arg) {
    auto *info = static_cast<VOLMGRW_INFO *>(arg);
    LOG(LOG_LEVEL_DETAIL, "volmgrw_exec_zfspool(%p)  ENTRY...", arg);
    // The pool is what follows the last slash, so "a/b" gives b; without a slash the whole devname
    // is used.
    const char *slash = strrchr(info->devname, '/');
    const std::string pool = slash != nullptr ? slash + 1 : info->devname;
    const std::string line = "zpool list -H -o health " + pool;
    LOG(LOG_LEVEL_DETAIL, "command:[ %s ]", line.c_str());
    toflag = 0;
    LOG(LOG_LEVEL_DETAIL, "popen()...");
    // Only the first line of the listing counts; its error output is not
    // part of the answer.
    std::string first;
    bool have_first = false;
    Command cmd(1023, [&](const char *piece) {
        // Later pieces are dropped but still read, so that the command can run to its end.
        if (!have_first) {
            first = piece;
            have_first = true;
        }
    });
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int err = cmd.start({"zpool", "list", "-H", "-o", "health", pool}, devnull);
    if (devnull >= 0) close(devnull);
    if (err != 0) {
        LOG(LOG_LEVEL_ERR, "popen(\"%s\", RO) failed. (errno=%d)", line.c_str(), err);
        worker_internal(err);
        toflag = -1;
        return finish(2);
    }
    LOG(LOG_LEVEL_DETAIL, "popen() OK.");
    toflag = 1;
    cmd.read_all();
    if (!have_first) {
        int e = errno;
        LOG(LOG_LEVEL_ERR, "fgets() failed.");
        worker_internal(e);
        toflag = -1;
        cmd.close();
        return finish(20);
    }
    LOG(LOG_LEVEL_DETAIL, "fgets() OK.");
    toflag = 2;
    int status = cmd.close();
    if (status < 0 || WIFSIGNALED(status)) {
        LOG(LOG_LEVEL_ERR, "%s failed. (ret=%d)", line.c_str(), 0);
        worker_internal(0);
        toflag = -1;
        return finish(6);
    }
    toflag = 3;
    int result = 0;
    // Command keeps the newline, so it belongs to the comparison. A first line that ends without
    // one goes to the last branch and gives 23.
    if (strcasecmp(first.c_str(), "online\n") == 0) {
        LOG(LOG_LEVEL_DETAIL, "strcasecmp() OK.");
    } else if (strcasecmp(first.c_str(), "degraded\n") == 0) {
        LOG(LOG_LEVEL_WARN, "ZFS pool %s is %s !", info->devname, "DEGRADED");
        result = 191;
        worker_text("%s %s is %s !", "ZFS pool", info->devname, "DEGRADED");
    } else {
        std::string shown = first;
        if (!shown.empty() && shown.back() == '\n') shown.pop_back();
        LOG(LOG_LEVEL_ERR, "ZFS pool %s is invalid ! (status=%s)", info->devname, shown.c_str());
        result = 23;
        worker_internal(23);
    }
    toflag = -1;
    LOG(LOG_LEVEL_INFO, "ret(%d)", result);
    return finish(result);
}

// ---------------------------------------------------------------- timed worker

int volmgrw_wait_tout(int timeout) {
    // Polls ten times a second and returns whole seconds, so an answer below timeout means the
    // worker is done: an end after 2.5 seconds under a limit of 10 returns 2. A limit of 0 or less
    // comes straight back, which timed() does not count as finished in time.
    if (timeout <= 0) return timeout;
    for (int s = 0; s < timeout; ++s) {
        for (int i = 0; i < 10; ++i) {
            if (toflag == 16) return s;
            usleep(100000);
        }
    }
    return timeout;
}

namespace {

// Gives up the running command: kills its group while it is not yet reaped.
// -1 when the kill failed.
int abandon() {
    // Setting the flag and killing under one lock leaves the worker no gap in which to start a
    // command or set a text.
    std::lock_guard<std::mutex> lk(g_launch.m);
    g_launch.abandoned = true;
    if (g_launch.child != nullptr) {
        int e = g_launch.child->signal_group(SIGKILL);
        // ESRCH means that the group is already gone, which is as good as a kill.
        if (e != 0 && e != ESRCH) {
            errno = e;
            return -1;
        }
    }
    return 0;
}

// Joins a given-up worker within the grace time, or leaves it detached.
void join_or_leave(pthread_t th) {
    timespec until;
    // pthread_timedjoin_np() takes a point in time on the realtime clock and not a duration, so
    // the grace is added to the present time.
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += kReapGrace;
    if (pthread_timedjoin_np(th, nullptr, &until) != 0) {
        // A detached thread cannot be joined later, so g_worker_left is the one record that it may
        // still be running.
        pthread_detach(th);
        g_worker_left = true;
    }
}

// One worker under the limit: its result, or 7 (time-out), 13, 14, 15, 17.
int timed(void *(*fn)(void *), VOLMGRW_INFO *info, bool lvm_messages, int *worker_result) {
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "pthread_attr_init() failed. (ret=%d) return(%d)", ret, 13);
        mon_set_internal(&g_mon, 13);
        return 13;
    }
    // Has to come before the thread exists, because the worker may start its command at once.
    reset_launch();
    pthread_t th;
    ret = pthread_create(&th, &attr, fn, info);
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "pthread_create() failed. (ret=%d) return(%d)", ret, 14);
        pthread_attr_destroy(&attr);
        mon_set_internal(&g_mon, 14);
        return 14;
    }
    LOG(LOG_LEVEL_DETAIL, "pthread_create() OK.");
    int waited = volmgrw_wait_tout(info->timeout);
    // With lvm_messages set, a worker that reaches 16 just as the limit runs out is still joined
    // and its result used. Without it, that case is a time-out.
    if (waited < info->timeout) {
        LOG(LOG_LEVEL_INFO, "Not TO(%d)", waited);
    } else if (!(lvm_messages && toflag == 16)) {
        int mark = toflag;
        if (lvm_messages && mark == 0)
            LOG(LOG_LEVEL_ERR, "Timeout in popen. (toflag=%d)", mark);
        else if (lvm_messages)
            LOG(LOG_LEVEL_ERR, "Timeout in internal process. (toflag=%d)", mark);
        else
            LOG(LOG_LEVEL_ERR, "Timeout in internal process.");
        pthread_attr_destroy(&attr);
        if (abandon() != 0) {
            LOG(LOG_LEVEL_ERR, "kill() failed. (errno=%d) return(%d)", errno, 15);
            mon_set_internal(&g_mon, 15);
            join_or_leave(th);
            return 15;
        }
        // Set after abandon(), from when worker_text() refuses to write, so the time-out text
        // stays.
        mon_set_internal(&g_mon, 7);
        // Comes after the kill, because the end of the command is what lets the worker out of its
        // read.
        join_or_leave(th);
        LOG(LOG_LEVEL_INFO, "return(%d)", 7);
        return 7;
    }
    void *res = nullptr;
    // The worker has passed finish() by now, so this wait is short.
    ret = pthread_join(th, &res);
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "pthread_join() failed. (ret=%d) return(%d).", ret, 17);
        mon_set_internal(&g_mon, 17);
        return 17;
    }
    LOG(LOG_LEVEL_DETAIL, "pthread_join() OK.");
    ret = pthread_attr_destroy(&attr);
    if (ret != 0) LOG(LOG_LEVEL_WARN, "pthread_attr_destroy() failed. (ret=%d) ignore.", ret);
    *worker_result = static_cast<int>(reinterpret_cast<intptr_t>(res));
    LOG(LOG_LEVEL_DETAIL, "return(%d)", *worker_result);
    return 0;
}

}  // namespace

int volmgrw_lvm(VOLMGRW_INFO *info) {
    LOG(LOG_LEVEL_DETAIL, "volmgrw_lvm(%p)  ENTRY...", static_cast<void *>(info));
    toflag = 0;
    int result = 0;
    int ret = timed(volmgrw_exec_lvm, info, true, &result);
    // A non-zero ret comes from the timed frame itself, and result holds no answer of the worker
    // then.
    return ret != 0 ? ret : result;
}

// The diagnostic command runs after a 21 only and gets the full limit again, so the whole check
// can last twice as long. If its frame fails, that code replaces the 21, and run() reports 101.
int volmgrw_vxvm(VOLMGRW_INFO *info) {
    LOG(LOG_LEVEL_DETAIL, "volmgrw_vxvm(%p)  ENTRY...", static_cast<void *>(info));
    toflag = 0;
    int result = 0;
    int ret = timed(volmgrw_exec_vxprint, info, false, &result);
    if (ret != 0) return ret;
    if (result == 21) {
        // The status command left 16 here; without the reset the waiter would take the second
        // worker for done at once.
        toflag = 0;
        int ignored = 0;
        ret = timed(volmgrw_exec_vxctl, info, false, &ignored);
        if (ret != 0) return ret;
    }
    return result;
}

int volmgrw_zfspool(VOLMGRW_INFO *info) {
    LOG(LOG_LEVEL_DETAIL, "volmgrw_zfspool(%p)  ENTRY...", static_cast<void *>(info));
    toflag = 0;
    int result = 0;
    int ret = timed(volmgrw_exec_zfspool, info, true, &result);
    return ret != 0 ? ret : result;
}

// ---------------------------------------------------------------- main

namespace {

// Set once the settings and the limit are ready. Until then volmgrw_main turns whatever run()
// returns into 190.
bool g_checked = false;

int run(int argc, char **argv, VOLMGRW_INFO **pinfo) {
    if (geteuid() != 0) {
        LOG(LOG_LEVEL_ERR, "Not root. (uid=%d)", static_cast<int>(geteuid()));
        return 5;
    }
    LOG(LOG_LEVEL_DETAIL, "user: root");
    int ret = volmgrw_xml_init();
    if (ret != 0) return ret;
    ret = volmgrw_log_init();
    if (ret != 0) return ret;
    // The answers of both attaches are dropped, so the check goes ahead without the tables. The
    // ratio is then 1, and the status text is not written.
    volmgrw_shmrm_attach();
    volmgrw_shmcm_attach();
    // Zeroed memory leaves rscname empty until the options are scanned, which volmgrw_main tests
    // before it writes the text. The pointer is handed out right away so that it can be freed
    // after an early return too.
    auto *info = static_cast<VOLMGRW_INFO *>(calloc(1, sizeof(VOLMGRW_INFO)));
    if (info == nullptr) {
        LOG(LOG_LEVEL_ERR, "malloc(%d) failed. (errno=%d)", static_cast<int>(sizeof(VOLMGRW_INFO)), errno);
        return 12;
    }
    LOG(LOG_LEVEL_DETAIL, "malloc(%d) OK.", static_cast<int>(sizeof(VOLMGRW_INFO)));
    *pinfo = info;
    if (argc >= 4) LOG(LOG_LEVEL_DETAIL, "argc=%d", argc);
    if (mon_scan_options(&g_mon, argc, argv, info->rscname, MON_OPT_SPACED) != 0) {
        mon_set_text(&g_mon, "%s", "Option was invalid.");
        return 1;
    }
    LOG(LOG_LEVEL_INFO, "rscname:%s", info->rscname);
    ret = volmgrw_xml_get_montype(info->rscname);
    if (ret != 0) {
        mon_set_internal(&g_mon, 11);
        LOG(LOG_LEVEL_ERR, "volmgrw_xml_get_montype() failed. (ret=%d)", ret);
        return ret;
    }
    ret = volmgrw_xml_get_config(info);
    if (ret != 0) {
        LOG(LOG_LEVEL_ERR, "volmgrw_xml_get_config(%p) failed. (ret=%d)", static_cast<void *>(info), ret);
        return ret;
    }
    LOG(LOG_LEVEL_DETAIL, "volmgrw_xml_get_config(%p) OK.", static_cast<void *>(info));
    // What the check needs is in info and g_mon by now, so the library is ended before the worker
    // starts.
    volmgrw_xml_term();
    int ratio = 0, period = 0;
    volmgrw_shmcm_getratio(&ratio, &period);
    // With the default timeout of 120 and margin of 1, a ratio of 1 gives 119 seconds and a ratio
    // of 2 gives 238.
    info->timeout = mon_time_limit(info->timeout, info->margin, ratio);
    g_checked = true;

    shmrm_setmonprogress(g_type, info->rscname, 3);
    int result;
    if (strcasecmp(info->type, "lvm") == 0) {
        LOG(LOG_LEVEL_INFO, "volmgrw(lvm)");
        result = volmgrw_lvm(info);
        // 22 and 191 describe a volume group and pass through. Lower codes such as 2, 6, 7 or 20
        // say that the check itself failed and become 101.
        if (result != 0 && result != 22 && result < 100) result = 101;
    } else if (strcasecmp(info->type, "vxvm") == 0) {
        LOG(LOG_LEVEL_INFO, "volmgrw(vxvm)");
        result = volmgrw_vxvm(info);
        // 21 is the one failure that speaks of the volume; 24, a time-out and the rest become 101.
        if (result != 0 && result != 21) result = 101;
    } else {
        LOG(LOG_LEVEL_ERR, "Invalid option.");
        // 190 appears in the status text only, as the result for an unknown type is 101.
        mon_set_internal(&g_mon, 190);
        result = 101;
    }
    // Stored before progress 4, so a reader that waits for 4 finds the result in place.
    shmrm_setmonret(g_type, info->rscname, result);
    shmrm_setmonprogress(g_type, info->rscname, 4);
    return result;
}

}  // namespace

MON_STATE *volmgrw_state(void) { return &g_mon; }

int volmgrw_main(int argc, char **argv) {
    VOLMGRW_INFO *info = nullptr;
    int ret = run(argc, argv, &info);
    // Failures before the check keep their own code in the log and mostly in the status text, but
    // share one exit code.
    if (!g_checked) ret = 190;
    {
        // the worker left behind (if any) sets no text any more
        std::lock_guard<std::mutex> lk(g_launch.m);
        g_launch.abandoned = true;
    }
    // Without a monitor name there is no entry to write to. This has to come before the table is
    // detached below.
    if (info != nullptr && info->rscname[0] != '\0') volmgrw_shmrm_setdescript(info->rscname);
    // A worker left behind still holds this pointer, so the block is then kept until the process
    // ends.
    if (!g_worker_left) free(info);
    LOG(LOG_LEVEL_INFO, "ret(%d)", ret);
    volmgrw_shmcm_detach();
    volmgrw_shmrm_detach();
    volmgrw_xml_term();
    // Closed last because the steps above write records, and kept open for a worker that may still
    // log.
    if (!g_worker_left) volmgrw_log_term();
    return ret;
}
