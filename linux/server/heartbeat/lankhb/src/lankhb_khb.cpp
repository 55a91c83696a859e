// The heartbeat module: choice of the module file, loading through the
// configured commands (argument vectors, never a shell line), the device,
// the initial configuration (khb_init) and termination (khb_term).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lankhb.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtq_proc.h"

namespace {

// Gives the host name up to its first dot, so "sv1.lan" becomes "sv1", and an empty string when
// the call fails. The buffer is zeroed and one byte is held back, so a cut name is still
// terminated.
std::string hostname_short() {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) return "";
    std::string h(host);
    size_t dot = h.find('.');
    if (dot != std::string::npos) h.resize(dot);
    return h;
}

// The argument vector as one line for the log (each word in quotes).
std::string shown(const std::vector<std::string> &argv) {
    // For reading in the log only: quotes inside a word are not escaped, so the line may not split
    // back into the same arguments.
    std::string s;
    for (auto &a : argv) {
        if (!s.empty()) s += ' ';
        s += '"' + a + '"';
    }
    return s;
}

// The limit holds for one command. khb_init can run four in a row (unload, mknod, load, forced
// load), so it may block for about four minutes.
constexpr auto kCmdLimit = std::chrono::seconds(60);

// Runs argv (a bare name looked up along PATH), standard input from
// /dev/null, output (stdout and stderr merged) into *out. 0, 13 (not
// started, errno set) or 14; *status the raw wait status. A command still
// running after 60 s is killed and counts as failed.
int run(const std::vector<std::string> &argv, std::string *out, int *status) {
    *status = -1;
    // An empty vector is what khb_argv_uname gives for a blank setting. ENOENT is set here because
    // the callers log errno for a command that could not be started.
    if (argv.empty() || argv[0].empty()) {
        errno = ENOENT;
        return KHB_ERR_CMDSTART;
    }
    vtq::proc::Spec spec;
    spec.argv = argv;
    spec.search_path = true;
    spec.in = vtq::proc::Io::null;
    spec.out = vtq::proc::Io::capture;
    spec.err = vtq::proc::Io::merge;
    vtq::proc::Limits limits;
    limits.timeout = kCmdLimit;
    // SIGKILL comes first because a command cannot catch or ignore it.
    limits.stop.first_signal = SIGKILL;
    vtq::proc::Result r = vtq::proc::run(spec, limits);
    // On this path *out is untouched and *status stays -1; errno carries the reason to the
    // caller's log line.
    if (r.start_error != 0) {
        errno = r.start_error;
        return KHB_ERR_CMDSTART;
    }
    *out += r.out.with_marker();
    *status = r.status;
    // Output and status are handed over before this test, so a failed or killed command still
    // shows what it printed.
    if (r.timed_out || !r.exited || r.code != 0) return KHB_ERR_CMDFAIL;
    return 0;
}

}  // namespace

// The output is appended to *out, so text already there stays in front. It is also filled when the
// answer is 14; only a command that did not start adds nothing.
int cmdexec_output(const std::vector<std::string> &argv, std::string *out) {
    std::string line = shown(argv);
    int status = -1;
    int ret = run(argv, out, &status);
    if (ret == KHB_ERR_CMDSTART) {
        LKLOG(LOG_LEVEL_ERR, "popen(%s) failed(ret:%d,errno:%d)", line.c_str(), ret, errno);
    } else if (ret != 0) {
        // The number logged as ret is the raw wait status, not this function's result: exit code 1
        // appears as 256.
        LKLOG(LOG_LEVEL_ERR, "cmd(%s) failed(ret:%d,errno:%d)", line.c_str(), status, errno);
    } else {
        LKLOG(LOG_LEVEL_DETAIL, "cmd(%s) success", line.c_str());
    }
    return ret;
}

int cmdexec_popen(const std::vector<std::string> &argv) {
    std::string line = shown(argv);
    LKLOG(LOG_LEVEL_DETAIL, "cmd:%s", line.c_str());
    std::string out;
    int status = -1;
    int ret = run(argv, &out, &status);
    if (ret == KHB_ERR_CMDSTART) {
        LKLOG(LOG_LEVEL_ERR, "popen(%s) failed(errno:%d)", line.c_str(), errno);
        return ret;
    }
    // the output line by line, in pieces of at most 1023 bytes, '%' as '#'
    size_t pos = 0;
    // Each pass takes one line. An empty line logs nothing, because the inner loop does not run
    // for it.
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        size_t end = nl == std::string::npos ? out.size() : nl;
        while (pos < end) {
            // A line of 2500 bytes without a newline is logged as pieces of 1023, 1023 and 454
            // bytes, each well under the 4095 bytes at which the log cuts its text.
            size_t len = std::min<size_t>(end - pos, 1023);
            std::string piece = out.substr(pos, len);
            for (auto &c : piece)
                if (c == '%') c = '#';
            LKLOG(LOG_LEVEL_ERR, "STDOUT<%s>", piece.c_str());
            pos += len;
        }
        // Steps over the newline. After a last line without one, pos ends one past the size, which
        // also stops the loop.
        pos = end + 1;
    }
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "cmd(%s) failed(ret:%d,errno:%d)", line.c_str(), status, errno);
        return ret;
    }
    LKLOG(LOG_LEVEL_ERR, "cmd(%s) success", line.c_str());
    return 0;
}

// Fills bip in network byte order: 4 bytes for IPv4, 16 for IPv6. Bytes it does not write keep the
// caller's values, so bip should be zeroed beforehand. A null or empty address counts as success
// and leaves bip alone.
int addrcast(const char *ip, unsigned char bip[16]) {
    if (ip == nullptr || ip[0] == '\0') {
        LKLOG(LOG_LEVEL_TRACE, "no ipaddr.");
        return 0;
    }
    addrinfo *res = nullptr;
    // There are no hints, so host names are resolved too and may wait on the resolver. Only the
    // first entry of the answer is used, and it decides the family.
    int ret = getaddrinfo(ip, nullptr, nullptr, &res);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "getaddrinfo() failed(%d,err:%d).", ret, errno);
        return KHB_ERR_RESOLVE;
    }
    // Frees the whole result list on each return below, the unknown family included.
    std::unique_ptr<addrinfo, void (*)(addrinfo *)> hold(res, freeaddrinfo);
    if (res->ai_family == AF_INET) {
        auto *s = reinterpret_cast<sockaddr_in *>(res->ai_addr);
        std::memcpy(bip, &s->sin_addr, 4);
        LKLOG(LOG_LEVEL_DETAIL, "cast(%s)->(%x)", ip, static_cast<unsigned>(ntohl(s->sin_addr.s_addr)));
        return 0;
    }
    if (res->ai_family == AF_INET6) {
        auto *s = reinterpret_cast<sockaddr_in6 *>(res->ai_addr);
        std::memcpy(bip, &s->sin6_addr, 16);
        const unsigned char *b = bip;
        LKLOG(LOG_LEVEL_DETAIL, "cast(%s)->(%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d)", ip, b[0], b[1], b[2],
              b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        return 0;
    }
    LKLOG(LOG_LEVEL_ERR, "ip(%s):unknown family.", ip);
    return KHB_ERR_FAMILY;
}

// ------------------------------------------------------------ module file
namespace {

// Plain text replacement, not printf: only the first "%s" is replaced and any other '%' stays as
// it is. "mod-%s.ko" with release "5.4" gives "mod-5.4.ko"; a template without "%s" comes back
// unchanged.
std::string with_release(const char *templ, const char *kver) {
    std::string t(templ);
    size_t p = t.find("%s");
    if (p != std::string::npos) t.replace(p, 2, kver);
    return t;
}

// stat follows links, so a dangling link counts as missing.
bool exists(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        LKLOG(LOG_LEVEL_INFO, "stat(%s) OK", path.c_str());
        return true;
    }
    LKLOG(LOG_LEVEL_WARN, "stat(%s) NG(errno:%d)", path.c_str(), errno);
    return false;
}

}  // namespace

// The .o file is taken only when it exists and the .ko file does not; with both or neither present
// the choice is .ko. With neither, the link points at nothing and the answer is still 0;
// khb_check_module_file then refuses it. The path templates, link names and kver must be filled
// before the call.
int khb_choose_module(lankhb_list_head *plist) {
    std::string ofile = with_release(plist->opath, plist->kver);
    std::string kofile = with_release(plist->kopath, plist->kver);
    bool o_ok = exists(ofile);
    bool ko_ok = exists(kofile);
    bool use_o = o_ok && !ko_ok;
    const std::string &file = use_o ? ofile : kofile;
    const char *link = use_o ? plist->olink : plist->kolink;
    std::snprintf(plist->loadpath, sizeof plist->loadpath, "%s", link);
    struct stat st {};
    // lstat looks at the link itself, so a dangling one from an earlier run is found too. It has
    // to go first, since symlink fails on a name that exists.
    if (lstat(link, &st) == 0) {
        if (unlink(link) == 0)
            LKLOG(LOG_LEVEL_INFO, "unlink(%s) success", link);
        else
            LKLOG(LOG_LEVEL_ERR, "unlink(%s) failed(ret:%d,errno:%d)", link, -1, errno);
    }
    if (symlink(file.c_str(), link) == 0) {
        LKLOG(LOG_LEVEL_ERR, "symlink(%s,%s) success", file.c_str(), link);
    } else {
        LKLOG(LOG_LEVEL_ERR, "symlink(%s,%s) failed(ret:%d,errno:%d)", file.c_str(), link, -1, errno);
        // Without a link the module is loaded straight from the chosen file.
        std::snprintf(plist->loadpath, sizeof plist->loadpath, "%s", file.c_str());
    }
    // The unload name is the last path part of loadpath without its final extension: "/a/b/mod.ko"
    // gives "mod". khb_init and khb_term both unload by this name, so the module must be chosen
    // before either runs.
    std::string base(plist->loadpath);
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    std::snprintf(plist->unloadpath, sizeof plist->unloadpath, "%s", base.c_str());
    return 0;
}

// Both paths are resolved first, so the comparison is between real locations and not between
// links. It needs loadpath from khb_choose_module, and both the file and the install directory
// must exist.
int khb_check_module_file(const lankhb_list_head *plist) {
    char real[PATH_MAX], tree[PATH_MAX];
    if (realpath(plist->loadpath, real) == nullptr) {
        LKLOG(LOG_LEVEL_ERR, "module file(%s) refused: not found(errno:%d)", plist->loadpath, errno);
        return -1;
    }
    if (realpath(g_lankhb_installpath.c_str(), tree) == nullptr) {
        LKLOG(LOG_LEVEL_ERR, "module file(%s) refused: install path(%s) not found(errno:%d)", real,
              g_lankhb_installpath.c_str(), errno);
        return -1;
    }
    std::string r(real), t(tree);
    // The closing slash keeps "/opt/ab/mod.ko" from matching the tree "/opt/a". The root directory
    // already ends in one, and a second would match no path.
    if (t != "/") t += "/";
    if (r.compare(0, t.size(), t) != 0) {
        LKLOG(LOG_LEVEL_ERR, "module file(%s) refused: outside the install path(%s)", real, tree);
        return -1;
    }
    struct stat st {};
    if (stat(real, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        LKLOG(LOG_LEVEL_ERR, "module file(%s) refused: not a regular file owned by root", real);
        return -1;
    }
    return 0;
}

// Despite the field's name, unloadpath holds a bare module name and not a path.
std::vector<std::string> khb_argv_unload(const lankhb_list_head *plist) { return {cmdrmmod, plist->unloadpath}; }

// The same major and minor numbers go to the module in khb_argv_load; the node reaches the module
// only while the two agree.
std::vector<std::string> khb_argv_mknod(const lankhb_list_head *plist) {
    return {cmdmknod, plist->khbdev, "c", std::to_string(plist->major), std::to_string(plist->minor)};
}

// The words after the file are module parameters, such as "g_major=60", so "-f" has to stand
// before the file name.
std::vector<std::string> khb_argv_load(const lankhb_list_head *plist, bool force) {
    std::vector<std::string> v{cmdinsmod};
    if (force) v.push_back("-f");
    v.push_back(plist->loadpath);
    v.push_back("g_major=" + std::to_string(plist->major));
    v.push_back("g_minor=" + std::to_string(plist->minor));
    return v;
}

// "uname  -r" gives "uname" and "-r"; a run of blanks makes no empty word. Quotes have no special
// meaning, so a path containing a blank cannot be given.
std::vector<std::string> khb_argv_uname(void) {
    std::vector<std::string> v;
    std::string cur;
    for (const char *p = cmduname; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t') {
            if (!cur.empty()) v.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) v.push_back(cur);
    return v;
}

// Before the device is open and after khb_term has closed it, a request fails with EBADF like any
// other failed request, so callers need no check of their own. Descriptor 0 is accepted as valid.
int khb_ioctl(lankhb_list_head *plist, int request, void *arg) {
    if (plist == nullptr || plist->khbfd < 0) {
        errno = EBADF;
        return -1;
    }
    return hbdev_ioctl(plist->khbfd, request, arg);
}

// ------------------------------------------------------------ init / term
int khb_init(lankhb_list_head *plist) {
    // Reset first, so that khb_term may follow an early return: it then sends no TERM and closes
    // nothing. Only a failed open or INIT ends this function with an error; other failures are
    // logged and the steps go on.
    plist->khbfd = -1;
    plist->bkhbterm = 0;
    // unload a module left from before (failing is the normal case)
    std::vector<std::string> cmd = khb_argv_unload(plist);
    int ret = cmdexec_popen(cmd);
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "cmdexec_popen(%s) failed(ret:%d)", shown(cmd).c_str(), ret);
    // a fresh device node
    struct stat st {};
    // mknod fails on a path that exists, and an old node could carry other device numbers.
    if (lstat(plist->khbdev, &st) == 0) {
        if (unlink(plist->khbdev) != 0)
            LKLOG(LOG_LEVEL_ERR, "unlink(%s) failed(ret:%d,errno:%d)", plist->khbdev, -1, errno);
        else
            LKLOG(LOG_LEVEL_ERR, "unlink(%s) success", plist->khbdev);
    }
    cmd = khb_argv_mknod(plist);
    ret = cmdexec_popen(cmd);
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "cmdexec_popen(%s) failed(ret:%d)", shown(cmd).c_str(), ret);
    // load, forced load when that fails; only a module file of the install tree owned by root
    if (khb_check_module_file(plist) == 0) {
        // A refused file only skips the loading. Whether the device can be used is settled by the
        // open below.
        cmd = khb_argv_load(plist, false);
        ret = cmdexec_popen(cmd);
        if (ret != 0) {
            LKLOG(LOG_LEVEL_ERR, "cmdexec_popen(%s) failed(ret:%d)", shown(cmd).c_str(), ret);
            cmd = khb_argv_load(plist, true);
            ret = cmdexec_popen(cmd);
            if (ret != 0) LKLOG(LOG_LEVEL_ERR, "cmdexec_popen(%s) failed(ret:%d)", shown(cmd).c_str(), ret);
        }
    }
    // the device
    int fd = hbdev_open(plist->khbdev);
    if (fd < 0) {
        LKLOG(LOG_LEVEL_ERR, "open(%s) failed(ret:%d,errno:%d)", plist->khbdev, fd, errno);
        return KHB_ERR_OPEN;
    }
    // Stored before INIT because khb_ioctl takes the descriptor from the list. When INIT fails the
    // device stays open, and khb_term closes it.
    plist->khbfd = fd;
    KHB_INIT init{};
    std::snprintf(init.type, sizeof init.type, "%s", "lankhb");
    // The copy length comes from the request's field, so the list's field must be at least as
    // large. The same holds for the other memcpy calls in this function.
    std::memcpy(init.edition, plist->edi, sizeof init.edition);
    std::memcpy(init.version, plist->ver, sizeof init.version);
    // These are the list's capacities, not the current counts; each resource request carries
    // curnode itself.
    init.maxsv = plist->maxnode;
    init.maxhbr = plist->maxrsc;
    if (khb_ioctl(plist, KHB_REQ_INIT, &init) != 0) {
        LKLOG(LOG_LEVEL_ERR, "INIT:failed(ret:%d,errno:%d)", -1, errno);
        return KHB_ERR_INIT;
    }
    LKLOG(LOG_LEVEL_ERR, "INIT:success");
    // Set only after INIT has succeeded, so khb_term sends TERM only to a module that accepted it.
    plist->bkhbterm = 1;
    KHB_GETVER ver{};
    if (khb_ioctl(plist, KHB_REQ_GETVER, &ver) == 0) {
        kernel_hz = static_cast<unsigned long>(ver.kernel_hz);
        // Terminated here because both strings come from the module and are logged with %s.
        ver.version[15] = ver.release[15] = '\0';
        LKLOG(LOG_LEVEL_INFO, "GETVER:KERNEL HZ=%lu, USER HZ=%ld", kernel_hz, tckconf);
        LKLOG(LOG_LEVEL_INFO, "GETVER:ver=%s, rel=%s", ver.version, ver.release);
    } else {
        LKLOG(LOG_LEVEL_ERR, "GETVER:failed(ret:%d,errno:%d)", -1, errno);
        // Without an answer from the module, kernel ticks are taken to be as long as user ticks.
        kernel_hz = static_cast<unsigned long>(tckconf);
        LKLOG(LOG_LEVEL_ERR, "GETVER:KERNEL HZ=%lu, USER HZ=%ld", kernel_hz, tckconf);
    }
    KHB_HBINFO hb{};
    hb.hbto = plist->hbto;
    hb.hbint = plist->hbint;
    hb.hbrport = plist->hbrport;
    if (khb_ioctl(plist, KHB_REQ_SET_HBINFO, &hb) != 0)
        LKLOG(LOG_LEVEL_ERR, "SET_HBINFO:failed(ret:%d,errno:%d)", -1, errno);
    else
        LKLOG(LOG_LEVEL_ERR, "SET_HBINFO:success");
    // own server among the servers of the first resource
    std::string me = hostname_short();
    lankhb_list_node *own = nullptr;
    if (!me.empty() && plist->currsc > 0)
        for (int j = 0; j < plist->curnode; ++j)
            if (me == lankhb_node(plist, 0, j)->name) own = lankhb_node(plist, 0, j);
    if (own != nullptr) {
        LKLOG(LOG_LEVEL_FINE, "SET_SVINFO:sv=%s,pri=%d", own->name, own->priority);
        KHB_SVINFO sv{};
        std::memcpy(sv.name, own->name, sizeof sv.name);
        sv.priority = own->priority;
        if (khb_ioctl(plist, KHB_REQ_SET_SVINFO, &sv) != 0)
            LKLOG(LOG_LEVEL_ERR, "SET_SVINFO(sv=%s,pri=%d):failed(ret:%d,errno:%d)", own->name, own->priority, -1,
                  errno);
        else
            LKLOG(LOG_LEVEL_ERR, "SET_SVINFO(sv=%s,pri=%d):success", own->name, own->priority);
    } else {
        LKLOG(LOG_LEVEL_ERR, "SET_SVINFO(myname=%s):not found", me.c_str());
    }
    for (int i = 0; i < plist->currsc; ++i) {
        lankhb_list_rsc *r = lankhb_rsc(plist, i);
        // The elements start zeroed, so a server with an empty or unresolved address is still
        // sent, with an all-zero bip. The vector must outlive the request, which holds only a
        // pointer to it.
        std::vector<KHB_IPINFO> ips(static_cast<size_t>(plist->curnode));
        for (int j = 0; j < plist->curnode; ++j) {
            lankhb_list_node *n = lankhb_node(plist, i, j);
            KHB_IPINFO &e = ips[static_cast<size_t>(j)];
            std::memcpy(e.name, n->name, sizeof e.name);
            e.priority = n->priority;
            std::memcpy(e.ip, n->ip, sizeof e.ip);
            int a = addrcast(n->ip, e.bip);
            if (a != 0) LKLOG(LOG_LEVEL_ERR, "addrcast(sv:%s,ip:%s) failed(ret:%d)", n->name, n->ip, a);
        }
        KHB_RSCINFO ri{};
        std::memcpy(ri.name, r->name, sizeof ri.name);
        ri.priority = r->priority;
        ri.cursv = plist->curnode;
        ri.ipinfo = ips.data();
        if (khb_ioctl(plist, KHB_REQ_SET_RSCINFO, &ri) != 0)
            LKLOG(LOG_LEVEL_ERR, "SET_RSCINFO(rsc:%s,pri:%d):failed(ret:%d,errno:%d)", r->name, r->priority, -1,
                  errno);
        else
            LKLOG(LOG_LEVEL_ERR, "SET_RSCINFO(rsc:%s,pri:%d):success", r->name, r->priority);
    }
    // Statuses go in a second pass, after the addresses of all resources have been sent.
    for (int i = 0; i < plist->currsc; ++i) {
        lankhb_list_rsc *r = lankhb_rsc(plist, i);
        std::vector<KHB_SVSTAT> svs(static_cast<size_t>(plist->curnode));
        for (int j = 0; j < plist->curnode; ++j) {
            lankhb_list_node *n = lankhb_node(plist, i, j);
            KHB_SVSTAT &e = svs[static_cast<size_t>(j)];
            std::memcpy(e.name, n->name, sizeof e.name);
            e.priority = n->priority;
            std::memcpy(e.ip, n->ip, sizeof e.ip);
            e.stat = n->stat;
            // The result is dropped because the first pass has already logged a failure for the
            // same address.
            addrcast(n->ip, e.bip);
        }
        KHB_RSCSTAT rs{};
        std::memcpy(rs.name, r->name, sizeof rs.name);
        rs.priority = r->priority;
        rs.cursv = plist->curnode;
        rs.svstat = svs.data();
        if (khb_ioctl(plist, KHB_REQ_SET_RSCSTAT, &rs) != 0)
            LKLOG(LOG_LEVEL_ERR, "SET_RSCSTAT(rsc:%s,pri:%d):failed(ret:%d,errno:%d)", r->name, r->priority, -1,
                  errno);
        else
            LKLOG(LOG_LEVEL_ERR, "SET_RSCSTAT(rsc:%s,pri:%d):success", r->name, r->priority);
    }
    int ratio = 1, period = 0;
    ret = shmcm_getratio(&ratio, &period);
    if (ret != 0) {
        LKLOG(LOG_LEVEL_ERR, "shmcm_getratio() failed(ret:%d)", ret);
        // The failed call may have changed ratio, so it is set back to 1, which leaves the
        // time-outs unscaled.
        ratio = 1;
    }
    if (ratio < 1) ratio = 1;
    KHB_TORATIO tr{};
    tr.toratio = ratio;
    if (khb_ioctl(plist, KHB_REQ_SET_TORATIO, &tr) != 0) {
        LKLOG(LOG_LEVEL_ERR, "SET_TORATIO:failed(ret:%d,errno:%d)", -1, errno);
    } else {
        LKLOG(LOG_LEVEL_ERR, "SET_TORATIO:[%d]", ratio);
        // Remembers only a ratio that the module accepted; after a failed request the former value
        // stays.
        oldratio = ratio;
    }
    return 0;
}

// The order matters: TERM needs the open descriptor, and a module is normally held in use while
// its device is open, so the close must come before the unload. It may follow a failed khb_init,
// and a repeated call just tries the unload again. The answer is 0 even when a step fails.
int khb_term(lankhb_list_head *plist) {
    if (plist->bkhbterm) {
        KHB_TERM t{};
        std::snprintf(t.type, sizeof t.type, "%s", "lankhb");
        if (khb_ioctl(plist, KHB_REQ_TERM, &t) != 0) {
            LKLOG(LOG_LEVEL_ERR, "TERM:failed(ret:%d,errno:%d)", -1, errno);
        } else {
            LKLOG(LOG_LEVEL_ERR, "TERM:success");
            plist->bkhbterm = 0;
        }
    }
    // Nothing open is marked by -1 and not by 0, so a list that was merely zeroed would have
    // descriptor 0 closed here.
    if (plist->khbfd != -1) {
        hbdev_close(plist->khbfd);
        plist->khbfd = -1;
    }
    std::vector<std::string> cmd = khb_argv_unload(plist);
    int ret = cmdexec_popen(cmd);
    if (ret != 0) LKLOG(LOG_LEVEL_ERR, "cmdexec_popen(%s) failed(ret:%d)", shown(cmd).c_str(), ret);
    return 0;
}
