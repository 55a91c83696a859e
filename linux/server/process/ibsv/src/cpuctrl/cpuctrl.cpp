// CPU frequency control over the kernel's cpufreq files.
#include "cpuctrl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vtq_proc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Settings, flags and the last requested level, held in one shared object. getconf fills the
// settings, countcpu the CPU count, and init_rest sets initflag once the checks have passed.
// loadflag records that loaddrv ran its command with success, which cpuctrl_unloaddrv relies on.
// The functions share this object without a lock, so calls must not overlap.
struct cpuctrl_opt {
    int initflag = 0, getconf = 0, loadflag = 0, buse = 0, bdriver = 0, interval = 30, cpunum = 0;
    std::string myname, drvname, loadcmd, loadopt, unloadcmd, unloadopt;
    std::string level, high, low;
    std::string ctrlpath, fgovernor, lgovernor, fcpufreq, lcpufreq, fdriver, fmaxfreq, fminfreq, fcpuinfo, cpustr;
};

cpuctrl_opt cfopt;
// Borrowed from the caller of cpuctrl_init and not closed here. While it is null, logf drops every
// line.
void *phlog = nullptr;

constexpr const char *kFile = "src/cpuctrl";
// Longest level text in bytes. With the terminator it fills a 32-byte plevel buffer exactly.
constexpr size_t kLevelMax = 31;

void logf(int level, int line, const char *label, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
void logf(int level, int line, const char *label, const char *fmt, ...) {
    if (phlog == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(phlog, level, 0, kFile, line, label, fmt, ap);
    va_end(ap);
}
// A macro, so that __LINE__ gives the line of the caller and not one inside logf.
#define CLOG(level, label, ...) logf((level), __LINE__, (label), __VA_ARGS__)

// The default is used only when the lookup fails; a value that is present but empty comes back
// empty. The size includes the terminator, so 32 yields at most 31 characters. It must be at least
// 1, because the last byte is overwritten.
std::string read_string(const char *path, const char *defv, size_t size) {
    std::vector<char> buf(size, '\0');
    int sz = static_cast<int>(size);
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf.data(), &sz);
    if (ret != VTQ_XMLERR_SUCCESS) {
        CLOG(2, "_getconf", "xmllib_get_value(%s) failed(%d).", path, ret);
        return defv;
    }
    buf[size - 1] = '\0';
    return buf.data();
}

int read_int(const char *path, int defv) {
    int v = 0;
    int sz = sizeof v;
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &sz);
    if (ret != VTQ_XMLERR_SUCCESS) {
        CLOG(2, "_getconf", "xmllib_get_value(%s) failed(%d).", path, ret);
        return defv;
    }
    return v;
}

// Loads configuration and "cluster" policy around `body`; 0, 9 or 10.
template <typename F>
int with_config(const char *label, F body) {
    // The body runs only with both the configuration and the policy loaded, and its result is
    // returned unchanged. Failures while unloading are logged and do not alter that result.
    int ret = xmllib_load_config();
    if (ret != VTQ_XMLERR_SUCCESS) {
        CLOG(1, label, "xmllib_load_config() failed(%d).", ret);
        return CPUCTRL_ERR_LOADCONF;
    }
    ret = xmllib_reload_config();
    // A failed reload is tolerated: the body then works with what the load above provided.
    if (ret != VTQ_XMLERR_SUCCESS) CLOG(2, label, "xmllib_reload_config() failed(%d). ignore", ret);
    ret = xmllib_load_policy("cluster");
    if (ret != VTQ_XMLERR_SUCCESS) {
        CLOG(1, label, "xmllib_load_policy(%s) failed(%d).", "cluster", ret);
        // The configuration is already loaded here, so this exit has to unload it itself.
        xmllib_unload_config();
        return CPUCTRL_ERR_LOADPOL;
    }
    int r = body();
    // Unloading goes in the reverse order of loading, policy first and configuration after it.
    ret = xmllib_unload_policy("cluster");
    if (ret != VTQ_XMLERR_SUCCESS) CLOG(2, label, "xmllib_unload_policy(%s) failed. (ret=%d)", "cluster", ret);
    ret = xmllib_unload_config();
    if (ret != VTQ_XMLERR_SUCCESS) CLOG(2, label, "xmllib_unload_config() failed. (ret=%d)", ret);
    return r;
}

int getconf() {
    return with_config("_getconf", []() -> int {
        cfopt.buse = read_int("/root/cluster/cpufreq/use", 0);
        cfopt.interval = read_int("/root/cluster/cpufreq/interval", 30);
        // Size 32 keeps the governor names within kLevelMax, the same cap read_governor applies,
        // so checkgovernor can compare the two texts directly.
        cfopt.high = read_string("/root/cluster/cpufreq/high", "performance", 32);
        cfopt.low = read_string("/root/cluster/cpufreq/low", "powersave", 32);
        cfopt.bdriver = read_int("/root/cluster/cpufreq/driver/use", 0);
        cfopt.drvname = read_string("/root/cluster/cpufreq/driver/name", "acpi_cpufreq", 1024);
        // The host name becomes part of a configuration path, so a name holding one of the path's
        // own separators is not looked up. For the host node1 the key is
        // /root/server@node1/cpufreq/driver/name. The name is empty until cpuctrl_init has set it,
        // and then the cluster-wide driver name stands.
        if (!cfopt.myname.empty() && cfopt.myname.find_first_of("/@") == std::string::npos) {
            std::string key = "/root/server@" + cfopt.myname + "/cpufreq/driver/name";
            std::vector<char> buf(1024, '\0');
            int sz = 1024;
            // Called directly and not through read_string, so a server without an entry of its own
            // leaves no log line.
            if (xmllib_get_value(key.c_str(), VTQ_XMLTYPE_STRING, buf.data(), &sz) == VTQ_XMLERR_SUCCESS) {
                buf[1023] = '\0';
                // An empty per-server value does not replace the cluster-wide name.
                if (buf[0] != '\0') cfopt.drvname = buf.data();
            }
        }
        cfopt.loadcmd = read_string("/root/cluster/cpufreq/driver/load/command", "modprobe", 1024);
        cfopt.loadopt = read_string("/root/cluster/cpufreq/driver/load/option", "", 1024);
        cfopt.unloadcmd = read_string("/root/cluster/cpufreq/driver/unload/command", "modprobe", 1024);
        cfopt.unloadopt = read_string("/root/cluster/cpufreq/driver/unload/option", "-r", 1024);
        cfopt.ctrlpath =
            read_string("/root/cluster/cpufreq/file/path", "/sys/devices/system/cpu/cpu%d/cpufreq", 1024);
        cfopt.fgovernor = read_string("/root/cluster/cpufreq/file/governor", "scaling_governor", 1024);
        cfopt.lgovernor =
            read_string("/root/cluster/cpufreq/file/governorlist", "scaling_available_governors", 1024);
        cfopt.fcpufreq = read_string("/root/cluster/cpufreq/file/curfreq", "scaling_cur_freq", 1024);
        cfopt.lcpufreq = read_string("/root/cluster/cpufreq/file/curfreqlist", "scaling_avalable_frequencies", 1024);
        cfopt.fdriver = read_string("/root/cluster/cpufreq/file/driver", "scaling_driver", 1024);
        cfopt.fmaxfreq = read_string("/root/cluster/cpufreq/file/maxfreq", "scaling_max_freq", 1024);
        cfopt.fminfreq = read_string("/root/cluster/cpufreq/file/minfreq", "scaling_min_freq", 1024);
        cfopt.fcpuinfo = read_string("/root/cluster/cpufreq/cpuinfo/path", "/proc/cpuinfo", 1024);
        cfopt.cpustr = read_string("/root/cluster/cpufreq/cpuinfo/string", "processor", 1024);
        // Checked once here, so that cpu_dir can expand the pattern without handling errors. The
        // pattern is never handed to a printf function.
        if (!cpuctrl_check_ctrlpath(cfopt.ctrlpath.c_str())) {
            CLOG(1, "_getconf", "file path(%s) is invalid.", cfopt.ctrlpath.c_str());
            return CPUCTRL_ERR_GETCONF;
        }
        return 0;
    });
}

// The directory of CPU `cpu`: the pattern's %d replaced (checked at read).
std::string cpu_dir(int cpu) {
    std::string out;
    const std::string &p = cfopt.ctrlpath;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '%' && i + 1 < p.size()) {
            if (p[i + 1] == 'd') out += std::to_string(cpu);
            else out += '%';
            // Steps over the character after the percent sign, so that in "%%d" the d is copied as
            // plain text and not taken as a placeholder.
            ++i;
        } else {
            out += p[i];
        }
    }
    return out;
}

std::string governor_file(int cpu) { return cpu_dir(cpu) + "/" + cfopt.fgovernor; }

// Counts the lines that begin with cpustr and stores the number in cpunum, which bounds the loops
// over the CPUs. CPU numbers are taken to run from 0 to cpunum - 1. Finding no such line is not an
// error and gives 0.
int countcpu() {
    FILE *f = std::fopen(cfopt.fcpuinfo.c_str(), "r");
    if (f == nullptr) {
        CLOG(1, "_countcpu", "fopen(%s) failed(errno:%d)", cfopt.fcpuinfo.c_str(), errno);
        return CPUCTRL_ERR_FOPEN;
    }
    char line[1024];
    int n = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (!cfopt.cpustr.empty() && std::strncmp(line, cfopt.cpustr.c_str(), cfopt.cpustr.size()) == 0) ++n;
    std::fclose(f);
    cfopt.cpunum = n;
    CLOG(8, "_countcpu", "CPU NUM : %d", n);
    return 0;
}

// First line of a governor file without its newline; false when it cannot be opened.
bool read_governor(int cpu, std::string &out) {
    std::string path = governor_file(cpu);
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        CLOG(1, "_getlevel_in", "fopen(%s) failed(errno:%d)", path.c_str(), errno);
        return false;
    }
    char line[64] = "";
    // A file that opens but yields no line gives an empty governor name and still counts as read.
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    std::fclose(f);
    line[strcspn(line, "\n")] = '\0';
    out.assign(line, strnlen(line, kLevelMax));
    return true;
}

// CPU 0 is the reference: its governor becomes the level, or "-" when its file cannot be opened.
// bsame drops to 0 when another readable CPU differs; a CPU whose file cannot be opened is passed
// over and leaves bsame alone.
int getlevel_in(std::string &level, int &bsame) {
    if (!read_governor(0, level)) level = "-";
    bsame = 1;
    for (int cpu = 1; cpu < cfopt.cpunum; ++cpu) {
        std::string other;
        if (!read_governor(cpu, other)) continue;
        if (other != level) {
            CLOG(1, "_getlevel_in", "CPU%d(%s) != CPU0(%s)", cpu, other.c_str(), level.c_str());
            bsame = 0;
        }
    }
    return 0;
}

// Maps the words "high" and "low" to the configured governors. Other text passes through, cut to
// 31 characters, which is what lets checkgovernor hand a saved governor name back to
// changelevel_in.
std::string governor_of(const std::string &level) {
    if (level == "high") return cfopt.high;
    if (level == "low") return cfopt.low;
    return level.substr(0, kLevelMax);
}

// Writes the wanted governor to the CPUs in ascending order and stops at the first file that
// cannot be opened. A write that fails after the open is only logged and the result stays 0, so a
// caller that must know whether the change took effect has to read the level back, as
// checkgovernor does.
int changelevel_in(const std::string &plevel) {
    std::string cur;
    int bsame = 0;
    int ret = getlevel_in(cur, bsame);
    if (ret != 0) {
        CLOG(2, "_changelevel_in", "cpuctrl_getlevel_in() failed(ret:%d). ignore", ret);
        cur = "-";
    }
    cfopt.level = governor_of(plevel);
    // Both conditions are needed. If CPU 0 already runs "performance" but CPU 2 runs "powersave",
    // bsame is 0 and the governor is written to the CPUs again.
    if (cfopt.level == cur && bsame == 1) {
        CLOG(8, "_changelevel_in", "cpufreq level : %s(cur:%s)", cfopt.level.c_str(), cur.c_str());
        return CPUCTRL_ERR_ALREADY;
    }
    CLOG(4, "_changelevel_in", "cpufreq level : %s(cur:%s)", cfopt.level.c_str(), cur.c_str());
    for (int cpu = 0; cpu < cfopt.cpunum; ++cpu) {
        std::string path = governor_file(cpu);
        FILE *f = std::fopen(path.c_str(), "w");
        if (f == nullptr) {
            CLOG(1, "_changelevel_in", "fopen(%s) failed(errno:%d)", path.c_str(), errno);
            return CPUCTRL_ERR_FOPEN;
        }
        size_t n = std::fwrite(cfopt.level.data(), 1, cfopt.level.size(), f);
        int werr = errno;
        // The text is small enough to sit in the stdio buffer until the close, so a value the
        // kernel refuses may show up only in the result of fclose.
        if (std::fclose(f) != 0 || n != cfopt.level.size())
            CLOG(1, "_changelevel_in", "fwrite(%s) failed(ret:%d,errno:%d)", path.c_str(), static_cast<int>(n), werr);
    }
    return 0;
}

// Proves that control works by really switching: low, then high, reading CPU 0 back after each
// step, then the governor found at the start again. With "ondemand" active and the default
// settings, the sequence is powersave, performance, ondemand. The server's governor therefore
// changes briefly during initialisation.
int checkgovernor() {
    const char *label = "_checkgovernor";
    std::string saved;
    int bsame = 0;
    getlevel_in(saved, bsame);
    CLOG(4, label, "getlevel: cur=%s", saved.c_str());
    auto restore = [&]() {
        int r = changelevel_in(saved);
        if (r != 0 && r != CPUCTRL_ERR_ALREADY)
            CLOG(1, label, "cpuctrl_changelevel_in(%s) failed(ret:%d). ignore", saved.c_str(), r);
    };
    for (const char *step : {"low", "high"}) {
        int r = changelevel_in(step);
        // CPUCTRL_ERR_ALREADY is fine here, since the wanted governor is then in place and the
        // read-back below still confirms it.
        if (r != 0 && r != CPUCTRL_ERR_ALREADY) {
            CLOG(1, label, "cpuctrl_changelevel_in(%s) failed(ret:%d)", step, r);
            return CPUCTRL_ERR_CHKGOVERNOR;
        }
        std::string now;
        getlevel_in(now, bsame);
        const std::string &want = std::strcmp(step, "low") == 0 ? cfopt.low : cfopt.high;
        if (now != want) {
            CLOG(1, label, "change failed: %s=%s, cur=%s", std::strcmp(step, "low") == 0 ? "LOW" : "HIGH",
                 want.c_str(), now.c_str());
            restore();
            return CPUCTRL_ERR_CHKGOVERNOR;
        }
        CLOG(4, label, "getlevel: new=%s", now.c_str());
    }
    restore();
    return 0;
}

// Runs a command (a bare name looked up along PATH) with its standard output
// and error read through a pipe and logged line by line as they come, in
// pieces of at most 1023 bytes.
int cmdexec(const std::vector<std::string> &argv) {
    const char *label = "cmdexec_popen";
    std::string shown;
    for (const auto &a : argv) shown += (shown.empty() ? "" : " ") + a;
    CLOG(8, label, "cmd:%s", shown.c_str());
    std::string piece;
    // Logs the collected piece up to its newline and empties it for the next one.
    auto emit = [&]() {
        piece.resize(strcspn(piece.c_str(), "\n"));
        CLOG(1, label, "STDOUT<%s>", piece.c_str());
        piece.clear();
    };
    vtq::proc::Spec spec;
    spec.argv = argv;
    spec.search_path = true;
    spec.out = vtq::proc::Io::capture;
    spec.err = vtq::proc::Io::merge;
    spec.capture_limit = 0;  // every line is logged as it is read
    spec.on_output = [&](vtq::proc::Stream, std::string_view data) {
        for (char c : data) {
            piece += c;
            // A line of 1500 characters is logged as one piece of 1023 and one of 477.
            if (c == '\n' || piece.size() == 1023) emit();
        }
    };
    vtq::proc::Result r = vtq::proc::run(spec);
    // A command that could not be started has its own code, CPUCTRL_ERR_POPEN; one that started
    // but did not finish with exit code 0 gives CPUCTRL_ERR_CMDEXEC.
    if (r.start_error != 0) {
        CLOG(1, label, "popen(%s) failed(errno:%d)", shown.c_str(), r.start_error);
        return CPUCTRL_ERR_POPEN;
    }
    // Output that ends without a newline leaves a last piece behind, which is logged here.
    if (!piece.empty()) emit();
    if (r.status < 0) {
        CLOG(1, label, "pclose(%s) failed(errno:%d)", shown.c_str(), ECHILD);
        return CPUCTRL_ERR_CMDEXEC;
    }
    if (!r.exited || r.code != 0) {
        CLOG(1, label, "cmd(%s) failed(ret:%d,errno:%d)", shown.c_str(), r.status, 0);
        return CPUCTRL_ERR_CMDEXEC;
    }
    CLOG(1, label, "cmd(%s) success", shown.c_str());
    return 0;
}

// With the default unload settings this gives modprobe, -r, acpi_cpufreq. An empty option adds no
// argument. Quotes have no special meaning, so an option word cannot contain a blank.
std::vector<std::string> command(const std::string &cmd, const std::string &opt) {
    std::vector<std::string> argv{cmd};
    std::istringstream words(opt);
    for (std::string w; words >> w;) argv.push_back(w);
    argv.push_back(cfopt.drvname);
    return argv;
}

// Having nothing to load counts as success, so initialisation goes on. loadflag then stays 0, and
// cpuctrl_unloaddrv leaves alone a driver that was not loaded from here.
int loaddrv() {
    const char *label = "_loaddrv";
    if (cfopt.buse != 1) {
        CLOG(8, label, "use flag : OFF");
        return 0;
    }
    if (cfopt.bdriver != 1) {
        CLOG(8, label, "driver use flag : OFF");
        return 0;
    }
    if (cfopt.loadflag == 1) {
        CLOG(8, label, "already loaded");
        return 0;
    }
    auto argv = command(cfopt.loadcmd, cfopt.loadopt);
    int ret = cmdexec(argv);
    if (ret != 0) {
        CLOG(1, label, "cputrl_cmdexec_popen(%s) failed(ret:%d)", argv[0].c_str(), ret);
        return CPUCTRL_ERR_LOADDRV;
    }
    cfopt.loadflag = 1;
    return 0;
}

// Steps 4 to 7 of the initialisation; `fail` maps a failure's own code.
int init_rest(bool use_failure) {
    // A failure is reported as CPUCTRL_ERR_CANNOTCTRL when control is wanted, that is, when the
    // use flag is 1 or the caller has just seen it switched on. Otherwise the step's own code is
    // returned: a failed CPU count gives 1 with the flag off and 4 with it on.
    auto failed = [&](int own) { return use_failure || cfopt.buse == 1 ? CPUCTRL_ERR_CANNOTCTRL : own; };
    int ret = countcpu();
    if (ret != 0) {
        CLOG(1, "_init", "cpuctrl_countcpu() failed(%d).", ret);
        return failed(CPUCTRL_ERR_COUNTCPU);
    }
    // The driver comes before the check of the governor files, which lie in the cpufreq
    // directories.
    ret = loaddrv();
    if (ret != 0) {
        CLOG(1, "_init", "cpuctrl_loaddrv() failed(%d).", ret);
        return failed(CPUCTRL_ERR_LOADDRV);
    }
    for (int cpu = 0; cpu < cfopt.cpunum; ++cpu) {
        std::string path = governor_file(cpu);
        struct stat st{};
        if (stat(path.c_str(), &st) != 0) {
            CLOG(1, "_init", "stat(%s) failed(errno:%d).", path.c_str(), errno);
            return failed(CPUCTRL_ERR_CHKSYSFS);
        }
    }
    ret = checkgovernor();
    if (ret != 0) {
        CLOG(1, "_init", "cpuctrl_checkgovernor() failed(ret:%d).", ret);
        return failed(CPUCTRL_ERR_CHKSYSFS);
    }
    // Set only after every step has passed. Until then the change functions refuse and the get
    // functions answer "-".
    cfopt.initflag = 1;
    CLOG(4, "_init", "CPUCTRL: use(%d),driver(%d,%s),load(%d),cpunum(%d),interval(%d)", cfopt.buse, cfopt.bdriver,
         cfopt.drvname.c_str(), cfopt.loadflag, cfopt.cpunum, cfopt.interval);
    return 0;
}

}  // namespace

// Accepts "cpu%d" and "100%%/cpu%d", and rejects "cpu", "cpu%d/%d" and "cpu%s". A null pattern is
// invalid.
int cpuctrl_check_ctrlpath(const char *pattern) {
    if (pattern == nullptr) return 0;
    int d = 0;
    for (const char *p = pattern; *p != '\0'; ++p) {
        if (*p != '%') continue;
        if (p[1] == 'd') ++d;
        else if (p[1] != '%') return 0;
        ++p;
    }
    return d == 1;
}

int cpuctrl_init(void *phandle, const char *ptype) {
    (void)ptype;
    // Happens before the argument check, so a call with a null handle also clears the settings and
    // flags.
    cfopt = cpuctrl_opt{};
    if (phandle == nullptr) return CPUCTRL_ERR_INVALIDARG;
    phlog = phandle;
    char host[256] = "";
    // The last byte is kept out of the call and stays zero, because a truncated host name need not
    // be terminated.
    if (gethostname(host, sizeof host - 1) != 0) {
        CLOG(1, "_init", "gethostname() failed(errno:%d)", errno);
        host[0] = '\0';
    }
    // Only the part before the first dot is used, so node1.local becomes node1. If the name could
    // not be obtained it is empty, and getconf skips the per-server lookup.
    host[strcspn(host, ".")] = '\0';
    cfopt.myname = host;
    CLOG(8, "_init", "hostname:%s", host);
    int ret = getconf();
    if (ret != 0) {
        CLOG(1, "_init", "cpuctrl_getconf() failed(%d).", ret);
        return CPUCTRL_ERR_GETCONF;
    }
    cfopt.getconf = 1;
    return init_rest(false);
}

// Ends logging only. The settings and loadflag remain, so a later cpuctrl_unloaddrv still runs its
// command, without log lines.
int cpuctrl_term(const char *ptype) {
    if (ptype != nullptr) CLOG(4, "_term", "cpuctrl_term(%s).", ptype);
    phlog = nullptr;
    return 0;
}

int cpuctrl_unloaddrv(void) {
    if (cfopt.loadflag != 1) {
        CLOG(8, "_unloaddrv", "not loaded");
        return 0;
    }
    auto argv = command(cfopt.unloadcmd, cfopt.unloadopt);
    int ret = cmdexec(argv);
    if (ret != 0) {
        CLOG(1, "_unloaddrv", "cpuctrl_cmdexec_popen(%s) failed(ret:%d)", argv[0].c_str(), ret);
        return CPUCTRL_ERR_UNLOADDRV;
    }
    // Cleared only on success, so a failed unload can be tried again.
    cfopt.loadflag = 0;
    return 0;
}

// Reads the use flag afresh on each call and acts on a change since the last known value.
// Switching from off to on completes an initialisation that has not succeeded yet; switching to
// off is only logged and leaves the governor and the driver as they are.
int cpuctrl_getuseflag(int *puse) {
    const char *label = "_getuseflag";
    if (cfopt.initflag == 0 && cfopt.getconf == 0) {
        CLOG(8, label, "not inited");
        // Without an earlier successful configuration read, all settings are loaded first, because
        // init_rest needs more than the use flag.
        int ret = getconf();
        if (ret != 0) {
            CLOG(8, label, "cpuctrl_getconf() failed(%d).", ret);
            return CPUCTRL_ERR_GETCONF;
        }
        cfopt.getconf = 1;
    }
    const int before = cfopt.buse;
    int ret = with_config(label, []() -> int {
        cfopt.buse = read_int("/root/cluster/cpufreq/use", 0);
        return 0;
    });
    if (ret != 0) {
        // An unreadable configuration counts as switched off, and puse is left unwritten. If the
        // next read finds 1, that is again a change from off to on.
        cfopt.buse = 0;
        return ret;
    }
    if (puse != nullptr) *puse = cfopt.buse;
    if (before == 0 && cfopt.buse == 1) {
        CLOG(1, label, "use flag OFF -> ON");
        if (cfopt.initflag == 0) {
            // Passing true makes a failure of any step come back as CPUCTRL_ERR_CANNOTCTRL.
            int r = init_rest(true);
            if (r != 0) return CPUCTRL_ERR_CANNOTCTRL;
        }
    } else if (before == 1 && cfopt.buse == 0) {
        CLOG(1, label, "use flag ON -> OFF");
    }
    return 0;
}

// Gives the value from the last full configuration read, or 30 before one. It does not read the
// configuration again.
int cpuctrl_getint(int *pint) {
    if (pint != nullptr) *pint = cfopt.interval;
    return 0;
}

namespace {

// Answers "-" with result 0 when the module is not initialised or not in use, so callers must look
// at the text and not only at the result. With force the use flag is neither refreshed nor
// considered.
int getlevel_common(char *plevel, bool force, const char *label) {
    if (plevel == nullptr) {
        CLOG(1, label, "invalid arg.");
        return CPUCTRL_ERR_INVALIDARG;
    }
    if (cfopt.initflag == 0) {
        CLOG(8, label, "not inited");
        std::strcpy(plevel, "-");
        return 0;
    }
    if (!force) {
        int use = 0;
        // The result can be ignored because a failed refresh sets buse to 0, which the next test
        // treats as off.
        cpuctrl_getuseflag(&use);
        if (cfopt.buse == 0) {
            CLOG(8, label, "use flag : OFF");
            std::strcpy(plevel, "-");
            return 0;
        }
    }
    std::string level;
    int bsame = 0;
    int ret = getlevel_in(level, bsame);
    if (ret != 0) {
        CLOG(1, label, "cpuctrl_getlevel_in() failed(ret:%d)", ret);
        return ret;
    }
    // Clears the whole 32-byte buffer; at most 31 bytes are copied after that, so the text stays
    // terminated.
    std::memset(plevel, 0, 32);
    std::memcpy(plevel, level.data(), std::min(level.size(), kLevelMax));
    return 0;
}

// Unlike the read side, it reports a missing initialisation or a cleared use flag as an error,
// because nothing has been written. With force only the use flag is bypassed; initialisation is
// still required.
int changelevel_common(const char *plevel, bool force, const char *label) {
    if (plevel == nullptr) {
        CLOG(1, label, "invalid arg.");
        return CPUCTRL_ERR_INVALIDARG;
    }
    if (cfopt.initflag == 0) {
        CLOG(8, label, "not inited");
        return CPUCTRL_ERR_INIT;
    }
    if (!force) {
        int use = 0;
        cpuctrl_getuseflag(&use);
        if (cfopt.buse == 0) {
            CLOG(8, label, "use flag : OFF");
            return CPUCTRL_ERR_NOTUSE;
        }
    }
    // Looks at no more than 31 bytes of the caller's text, so a longer name is cut before it is
    // compared or written.
    int ret = changelevel_in(std::string(plevel, strnlen(plevel, kLevelMax)));
    // A governor that is already set is an ordinary outcome and is logged at level 8; real
    // failures are logged at level 1.
    if (ret != 0)
        CLOG(ret == CPUCTRL_ERR_ALREADY ? 8 : 1, label, "cpuctrl_changelevel_in() failed(ret:%d)", ret);
    return ret;
}

}  // namespace

int cpuctrl_getlevel(char *plevel) { return getlevel_common(plevel, false, "_getlevel"); }
int cpuctrl_getlevel_force(char *plevel) { return getlevel_common(plevel, true, "_getlevel_force"); }
int cpuctrl_changelevel(const char *plevel) { return changelevel_common(plevel, false, "_changelevel"); }
int cpuctrl_changelevel_force(const char *plevel) { return changelevel_common(plevel, true, "_changelevel_force"); }
