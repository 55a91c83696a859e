// vtqddns: the dynamic DNS resource agent.
//
//   vtqddns --active|--deactive -r <resource> -g <group>
//
// Registers (activation) or removes (deactivation) the resource's host
// record on a DNS server by dynamic update: it writes an update script into
// <install>/work/ddns/, runs nsupdate on it and judges nsupdate's exit
// status. Both slow steps run on a worker thread that the main thread
// watches under a time limit. The exit code is the result; a status text of
// at most 128 bytes goes into the resource table under the type "ddns".
//
// The TSIG key never reaches a command line: it is written to a key file
// (mode 0600, created fresh, never through a link) beside the script and
// handed to nsupdate with -k; the file is removed when the step ends.
// nsupdate runs from an argument vector in a process group of its own; at
// its time limit the group is killed and reaped, so a hung update of an old
// run cannot land after a newer one.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ddns_cmd.h"
#include "tracersc.h"
#include "vtq_proc.h"
#include "vtqipc.h"
#include "vtqxml.h"

#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr int kXmlInit = 1;
constexpr int kOption = 6;
constexpr int kNotRoot = 7;
constexpr int kConfig = 8;
constexpr int kPolicy = 9;
constexpr int kStart = 11;
constexpr int kMkdir = 12;
constexpr int kThread = 22;
constexpr int kInstallPath = 32;
constexpr int kHostName = 33;
constexpr int kAlloc = 90;
constexpr int kNsupdateTimeout = 92;
constexpr int kCreateFileTimeout = 93;

constexpr size_t kShmbufSize = kDdnsShmbufSize;
constexpr size_t kPathSize = 1024;

struct DDNS_INFO {
    char rscname[32];
    char grpname[32];
    char dnssvname[256];
    char keyname[256];
    char keyvalue[256];  // a secret: never logged
    char ddnsname[256];
    char ddnsip[80];
    char nsupdatecmd[1024];
    char actfilepath[1024];
    char deactfilepath[1024];
    char servername[256];
    int ipflag;
    int dnssvport;
    int recordttl;
    int nsupdatetout;
    int creatfiletout;
};

char inspath[kPathSize];
int actflag;
int xmlinitflag, xmlloadflag, logflag, shmflag;

template <class... A>
void set_text(const char *fmt, A... args) {
    ddns_set_text(fmt, args...);
}

int get_hostname(char *buf) {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0) {
        TR(1, "get_hostname() failed. (errno=%d)", errno);
        return 1;
    }
    char *dot = std::strchr(host, '.');
    if (dot != nullptr && dot != host) *dot = '\0';
    std::snprintf(buf, 256, "%s", host);
    return 0;
}

int ddns_xml_init() {
    if (xmllib_init("ddns") != 0) return kXmlInit;
    xmlinitflag = 1;
    if (xmllib_load_config() != 0) return kConfig;
    xmlloadflag = 1;
    return 0;
}

void ddns_xml_term() {
    if (xmlloadflag)
        xmllib_unload_config();
    else
        TR(2, "Not executed xmllib_load_config()");
    if (xmlinitflag)
        xmllib_term();
    else
        TR(2, "Not executed xmllib_init()");
}

int read_int(const char *path, int *value) {
    int size = 4;
    return xmllib_get_value(path, VTQ_XMLTYPE_INT, value, &size);
}

int ddns_log_init() {
    if (xmllib_load_policy("ddns") != 0) return kPolicy;
    int level = 4;
    int size = 1000000;
    if (read_int("/root/ddns/log/level", &level) != 0) level = 4;
    if (read_int("/root/ddns/log/size", &size) != 0) size = 1000000;
    xmllib_unload_policy("ddns");
    traceopen("ddns", level, size, nullptr);
    logflag = 1;
    return 0;
}

void ddns_log_term() {
    if (logflag) traceclose();
}

void ddns_shmrm_attach() {
    int r = shmrm_attach();
    if (r != 0)
        TR(2, "shmrm_attach() failed. (ret=%d)", r);
    else
        shmflag = 1;
}

void ddns_shmrm_detach() {
    if (shmflag) shmrm_detach();
}

void ddns_shmrm_setdescript(const char *rscname, const char *grpname) {
    if (shmbuf[0] == '\0') set_text("%s", "Success.");
    int r = shmrm_setdescript(grpname, "ddns", rscname, shmbuf, static_cast<int>(kShmbufSize));
    if (r != 0) TR(2, "shmrm_setdescript() failed. (ret=%d)", r);
}

// A string setting: 0 read.
int read_str(const char *path, char *buf, int size) {
    int s = size;
    return xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf, &s);
}

// A key name or value goes into the key file between double quotes: a
// quote, backslash, semicolon, blank or control character there would
// change the file's meaning.
bool fits_key_file(const char *s) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != 0; ++p)
        if (*p <= ' ' || *p == '"' || *p == '\\' || *p == ';' || *p == '{' || *p == '}' || *p == 0x7f)
            return false;
    return true;
}

int ddns_xml_get_config(DDNS_INFO *info) {
    auto fail = [](int code) {
        set_text("Internal error.(status=%d)", code);
        return code;
    };
    if (get_hostname(info->servername) != 0) return fail(kHostName);
    if (xmllib_load_policy("ddns") != 0) return fail(kPolicy);
    const std::string base = std::string("/root/resource/ddns@") + info->rscname + "/parameters/";
    auto required = [&](const std::string &p, char *buf, int size) {
        if (read_str(p.c_str(), buf, size) == 0) return true;
        TR(1, "xmllib_get_value(%s) failed.", p.c_str());
        return false;
    };
    auto optional_int = [&](const std::string &p, int *v, int dflt) {
        if (read_int(p.c_str(), v) != 0) {
            TR(2, "xmllib_get_value(%s) failed.", p.c_str());
            *v = dflt;
        }
    };
    auto optional_str = [&](const std::string &p, char *buf, int size, const char *dflt) {
        if (read_str(p.c_str(), buf, size) != 0) {
            TR(2, "xmllib_get_value(%s) failed.", p.c_str());
            std::snprintf(buf, static_cast<size_t>(size), "%s", dflt);
        }
    };
    bool ok = required(base + "dnsserver/name", info->dnssvname, sizeof info->dnssvname);
    if (ok) {
        optional_int(base + "dnsserver/port", &info->dnssvport, 53);
        optional_str(base + "dnsserver/keyname", info->keyname, sizeof info->keyname, "");
        optional_str(base + "dnsserver/keyvalue", info->keyvalue, sizeof info->keyvalue, "");
        ok = required(base + "host/ddnsname", info->ddnsname, sizeof info->ddnsname);
    }
    if (ok) {
        std::string p = base + "host/ip";
        int size = sizeof info->ddnsip;
        if (xmllib_get_srvsep_value(info->servername, p.c_str(), VTQ_XMLTYPE_STRING, info->ddnsip, &size) != 0)
            ok = required(p, info->ddnsip, sizeof info->ddnsip);
    }
    if (ok) {
        optional_int(base + "host/recordttl", &info->recordttl, 10);
        optional_str("/root/resource/ddns/parameters/nsupdate/path", info->nsupdatecmd, sizeof info->nsupdatecmd,
                     "nsupdate");
        optional_int(base + "nsupdate/timeout", &info->nsupdatetout, 30);
        optional_int(base + "createfile/timeout", &info->creatfiletout, 10);
        if (!fits_key_file(info->keyname) || !fits_key_file(info->keyvalue)) {
            TR(1, "The TSIG key name or value holds a character a key file cannot hold.");
            ok = false;
        }
    }
    if (xmllib_unload_policy("ddns") != 0) TR(2, "xmllib_unload_policy(ddns) failed.");
    if (!ok) return fail(kConfig);
    if (xmllib_load_policy("all") != 0) return fail(kPolicy);
    int r = read_str("/root/all/path", inspath, sizeof inspath);
    if (r != 0) TR(2, "xmllib_get_value(%s) failed. (ret=%d)", "/root/all/path", r);
    if (xmllib_unload_policy("all") != 0) TR(2, "xmllib_unload_policy(all) failed.");
    if (r != 0) return fail(kInstallPath);
    TR(4, "DDNS Server:%s, port:%d, ddnsname:%s, ddnsip:%s", info->dnssvname, info->dnssvport, info->ddnsname,
       info->ddnsip);
    TR(4, "keyname:%s, nsupdate:%s", info->keyname, info->nsupdatecmd);
    TR(4, "nsupdatetout:%d, creatfiletout:%d, recordttl:%d", info->nsupdatetout, info->creatfiletout,
       info->recordttl);
    return 0;
}

// The worker waits with a limit of T seconds: true when it ended in time.
bool wait_worker(int seconds) {
    long long limit = static_cast<long long>(seconds) * 10;
    long long i = 0;
    while (i < limit && !actthend.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ++i;
    }
    return i < limit;
}

// Traces with cancellation held off, so a cancel never lands inside the
// log library.
struct NoCancel {
    int old = 0;
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    ~NoCancel() { pthread_setcancelstate(old, nullptr); }
};

bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct FileWorker {
    DDNS_INFO *info;
    bool act;
    int ret;
};

void *creatfile_thread(FileWorker *w) {
    int oldstate = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
    DDNS_INFO *info = w->info;
    w->ret = 0;
    std::string dir = std::string(inspath) + "/work/ddns/";
    struct stat st {};
    do {
        if (stat(dir.c_str(), &st) != 0 && mkdir(dir.c_str(), 0755) != 0) {
            TR(1, "mkdir failed. (filedir=%s,ret=%d)", dir.c_str(), -1);
            set_text("%s", "mkdir failed.");
            w->ret = kMkdir;
            break;
        }
        if (info->dnssvname[0] == '\0') {
            TR(1, "dnssvname no exist.");
            w->ret = kConfig;
            break;
        }
        if (info->ddnsname[0] == '\0') {
            TR(1, "ddnsname no exist.");
            w->ret = kConfig;
            break;
        }
        if (info->ddnsip[0] == '\0') {
            TR(1, "IP no exist.");
            w->ret = kConfig;
            break;
        }
        std::string path = dir + info->rscname + "_" + info->servername + (w->act ? "_act" : "_deact");
        char *dest = w->act ? info->actfilepath : info->deactfilepath;
        if (path.size() >= kPathSize) {
            TR(1, "script file path is too long. (length=%zu)", path.size());
            set_text("Internal error.(status=%d)", kConfig);
            w->ret = kConfig;
            break;
        }
        std::memcpy(dest, path.c_str(), path.size() + 1);
        info->ipflag = std::strchr(info->ddnsip, ':') != nullptr ? 1 : 0;
        const char *type = info->ipflag ? "AAAA" : "A";
        std::string text = "server " + std::string(info->dnssvname) + " " + std::to_string(info->dnssvport) + "\n";
        text += "update delete " + std::string(info->ddnsname) + ". IN " + type + "\n";
        if (w->act)
            text += "update add " + std::string(info->ddnsname) + ". " + std::to_string(info->recordttl) + " IN " +
                    type + " " + info->ddnsip + "\n";
        text += "\n";
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        int err = errno;
        bool written = fd >= 0 && write_all(fd, text);
        int werr = errno;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if (fd < 0) {
            TR(1, "open() failed.(err=%d)", err);
            set_text("open() failed.(err=%d)", 2);
            w->ret = kMkdir + 1;  // 13: the file could not be written
            break;
        }
        if (!written) {
            TR(1, "write() failed.(err=%d)", werr);
            set_text("open() failed.(err=%d)", 2);
            close(fd);
            w->ret = kMkdir + 1;
            break;
        }
        if (close(fd) != 0) {
            TR(1, "close() failed.(err=%d)", errno);
            set_text("close() failed.(err=%d)", 4);
        }
    } while (false);
    actthend.store(true);
    return nullptr;
}

extern "C" void *ddns_act_creatfile_thread(void *arg) { return creatfile_thread(static_cast<FileWorker *>(arg)); }
extern "C" void *ddns_deact_creatfile_thread(void *arg) { return creatfile_thread(static_cast<FileWorker *>(arg)); }

int createfile(DDNS_INFO *info, bool act) {
    const char *name = act ? "ddns_act_creatfile_thread" : "ddns_deact_creatfile_thread";
    FileWorker w{info, act, 0};
    actthend.store(false);
    pthread_t th;
    int r = pthread_create(&th, nullptr, act ? ddns_act_creatfile_thread : ddns_deact_creatfile_thread, &w);
    if (r != 0) {
        TR(1, "pthread_create(%s) failed. (errno=%d,ret=%d)", name, errno, r);
        set_text("Internal error.(status=%d)", kThread);
        return kThread;
    }
    if (wait_worker(info->creatfiletout)) {
        r = pthread_join(th, nullptr);
        if (r != 0) TR(2, "pthread_join(%s) failed. (ret=%d)", name, r);
        return w.ret;
    }
    TR(1, "thread timeout. process :%s", name);
    r = pthread_cancel(th);
    if (r != 0) TR(1, "pthread_cancel(%s) failed. (ret=%d)", name, r);
    r = pthread_join(th, nullptr);
    if (r != 0) TR(2, "pthread_join(%s) failed. (ret=%d)", name, r);
    TR(4, "return(%s) = %d", name, kCreateFileTimeout);
    set_text("Time out.(ret=%d)", kCreateFileTimeout);
    return kCreateFileTimeout;
}

// Writes the TSIG key in the key-statement form into a fresh file (0600,
// no link followed): "alg:name" names its algorithm, else hmac-md5.
int write_key_file(const DDNS_INFO *info, const std::string &path) {
    std::string name = info->keyname;
    std::string alg = "hmac-md5";
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
        alg = name.substr(0, colon);
        name = name.substr(colon + 1);
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        TR(1, "unlink(%s) failed. (errno=%d)", path.c_str(), errno);
        return 1;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        TR(1, "open(%s) failed. (errno=%d)", path.c_str(), errno);
        return 1;
    }
    std::string text = "key \"" + name + "\" {\n\talgorithm " + alg + ";\n\tsecret \"" + info->keyvalue + "\";\n};\n";
    bool ok = write_all(fd, text);
    std::memset(text.data(), 0, text.size());
    if (close(fd) != 0) ok = false;
    if (!ok) {
        TR(1, "write(%s) failed. (errno=%d)", path.c_str(), errno);
        unlink(path.c_str());
        return 1;
    }
    return 0;
}

int do_register(DDNS_INFO *info, const char *script) {
    NSUPDATE_CMD_INFO cmd;
    bool keyed = info->keyname[0] != '\0' && info->keyvalue[0] != '\0';
    std::string keyfile;
    std::string line;
    if (keyed) {
        keyfile = std::string(inspath) + "/work/ddns/" + info->rscname + "_" + info->servername + ".key";
        line = std::string(info->nsupdatecmd) + " -d -k " + keyfile + " " + script;
    } else {
        line = std::string(info->nsupdatecmd) + " -d " + script;
    }
    if (line.size() >= sizeof cmd.cmdpath || keyfile.size() >= kPathSize) {
        TR(1, "nsupdate command line is too long. (length=%zu)", line.size());
        set_text("Internal error.(status=%d)", kConfig);
        return kConfig;
    }
    std::memcpy(cmd.cmdpath, line.c_str(), line.size() + 1);
    cmd.spec.argv = {info->nsupdatecmd, "-d"};
    if (keyed) {
        cmd.spec.argv.push_back("-k");
        cmd.spec.argv.push_back(keyfile);
    }
    cmd.spec.argv.push_back(script);
    cmd.spec.search_path = std::strchr(info->nsupdatecmd, '/') == nullptr;
    cmd.spec.group = vtq::proc::Group::own;
    cmd.spec.in = vtq::proc::Io::null;
    cmd.spec.out = vtq::proc::Io::capture;
    cmd.spec.err = vtq::proc::Io::merge;
    cmd.spec.capture_limit = 0;
    cmd.spec.output_grace = std::chrono::milliseconds(1000);
    TR(4, "popen(%s)...", cmd.cmdpath);

    if (keyed && write_key_file(info, keyfile) != 0) {
        set_text("Internal error.(status=%d)", kStart);
        return kStart;
    }
    struct KeyGone {
        const std::string &path;
        ~KeyGone() {
            if (!path.empty()) unlink(path.c_str());
        }
    } key_gone{keyfile};

    actthend.store(false);
    pthread_t th;
    int r = pthread_create(&th, nullptr, ddns_cmd_popen, &cmd);
    if (r != 0) {
        TR(1, "pthread_create(ddns_cmd_popen) failed. (errno=%d,ret=%d)", errno, r);
        set_text("Internal error.(status=%d)", kThread);
        return kThread;
    }
    if (wait_worker(info->nsupdatetout)) {
        r = pthread_join(th, nullptr);
        if (r != 0) TR(2, "pthread_join(ddns_cmd_popen) failed. (ret=%d)", r);
        return cmd.ret;
    }
    TR(1, "thread timeout. command :nsupdate");
    {
        std::lock_guard<std::mutex> l(cmd.m);
        cmd.stopped = true;
        if (cmd.child.pid() > 0) cmd.child.signal_group(SIGKILL);
    }
    // The worker's wait ends with the killed group's leader; join reaps it.
    r = pthread_join(th, nullptr);
    if (r != 0) TR(2, "pthread_join(ddns_cmd_popen) failed. (ret=%d)", r);
    TR(4, "return(ddns_cmd_popen) = %d", kNsupdateTimeout);
    set_text("Time out.(ret=%d)", kNsupdateTimeout);
    return kNsupdateTimeout;
}

int ddns_act_createfile(DDNS_INFO *info) { return createfile(info, true); }
int ddns_deact_createfile(DDNS_INFO *info) { return createfile(info, false); }
int ddns_act_register(DDNS_INFO *info) { return do_register(info, info->actfilepath); }
int ddns_deact_register(DDNS_INFO *info) { return do_register(info, info->deactfilepath); }

int ddns_start_act(DDNS_INFO *info) {
    int r = ddns_act_createfile(info);
    return r != 0 ? r : ddns_act_register(info);
}

int ddns_start_deact(DDNS_INFO *info) {
    int r = ddns_deact_createfile(info);
    return r != 0 ? r : ddns_deact_register(info);
}

bool take_name(const char *value, char *dest) {
    if (value == nullptr || value[0] == '-' || value[0] == '\0') return false;
    size_t n = std::strlen(value);
    if (n >= 32 || xmllib_check_name(value) != 0) return false;
    std::memcpy(dest, value, n + 1);
    return true;
}

int run(int argc, char **argv, DDNS_INFO **pinfo) {
    int r = ddns_xml_init();
    if (r != 0) return r;
    r = ddns_log_init();
    if (r != 0) return r;
    TR(4, "ddns rsc starting");
    TR(4, "%s %s", "vtqddns", "1.0");
    TR(4, "MAKE: %s %s", __DATE__, __TIME__);
    ddns_shmrm_attach();
    auto *info = static_cast<DDNS_INFO *>(std::calloc(1, sizeof(DDNS_INFO)));
    if (info == nullptr) {
        TR(1, "malloc(%d) failed. (errno=%d)", static_cast<int>(sizeof(DDNS_INFO)), errno);
        return kAlloc;
    }
    *pinfo = info;
    auto invalid = [] {
        set_text("%s", "Option was invalid.");
        return kOption;
    };
    if (argc < 4) {
        TR(1, "Invalid option. (argc=%d)", argc);
        return invalid();
    }
    if (strcasecmp(argv[1], "--active") == 0) {
        actflag = 0;
    } else if (strcasecmp(argv[1], "--deactive") == 0) {
        actflag = 1;
    } else {
        TR(1, "Invalid option.");
        return invalid();
    }
    for (int i = 2; i < argc; ++i) {
        bool is_r = strcasecmp(argv[i], "-r") == 0;
        bool is_g = strcasecmp(argv[i], "-g") == 0;
        if (!is_r && !is_g) {
            TR(2, "Invalid option. (argv[i] : %s)", argv[i]);
            continue;
        }
        if (!take_name(i + 1 < argc ? argv[i + 1] : nullptr, is_r ? info->rscname : info->grpname)) {
            TR(1, is_r ? "Invalid option. (-r ?)" : "Invalid option. (-g ?)");
            return invalid();
        }
        ++i;
    }
    if (info->rscname[0] == '\0' || info->grpname[0] == '\0') {
        TR(1, "Invalid option.");
        return invalid();
    }
    if (actflag == 0)
        TR(4, "active   rsc:%s, grp:%s", info->rscname, info->grpname);
    else
        TR(4, "deactive rsc:%s, grp:%s", info->rscname, info->grpname);
    tracetell(info->rscname);
    r = ddns_xml_get_config(info);
    if (r != 0) {
        TR(1, "ddns_xml_get_config(%p) failed. (ret=%d)", static_cast<void *>(info), r);
        return r;
    }
    return actflag == 0 ? ddns_start_act(info) : ddns_start_deact(info);
}

}  // namespace

int main(int argc, char **argv) {
    shmbuf[0] = '\0';
    inspath[0] = '\0';
    if (geteuid() != 0) return kNotRoot;
    DDNS_INFO *info = nullptr;
    int ret = run(argc, argv, &info);
    if (info != nullptr && shmflag) ddns_shmrm_setdescript(info->rscname, info->grpname);
    std::free(info);
    TR(4, "return(ret=%d)", ret);
    ddns_shmrm_detach();
    ddns_xml_term();
    ddns_log_term();
    return ret;
}
