// The user-space heartbeat module behind vtqhbdev.h.
#include "vtqhbdev.h"

#include "hbwire.h"
#include "vtq_base.h"
#include "vtqapi_key.h"
#include "vtqlog.h"

#include <arpa/inet.h>
#include <openssl/rand.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace vtq::hbwire;

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// ------------------------------------------------------------ addresses
struct Addr {
    sockaddr_storage ss{};
    socklen_t len = 0;
    bool valid() const { return len != 0; }
};

Addr make_addr(const std::string &ip, uint16_t port) {
    Addr a;
    if (ip.empty()) return a;
    sockaddr_in s4{};
    sockaddr_in6 s6{};
    if (inet_pton(AF_INET, ip.c_str(), &s4.sin_addr) == 1) {
        s4.sin_family = AF_INET;
        s4.sin_port = htons(port);
        std::memcpy(&a.ss, &s4, sizeof s4);
        a.len = sizeof s4;
    } else if (inet_pton(AF_INET6, ip.c_str(), &s6.sin6_addr) == 1) {
        s6.sin6_family = AF_INET6;
        s6.sin6_port = htons(port);
        std::memcpy(&a.ss, &s6, sizeof s6);
        a.len = sizeof s6;
    }
    return a;
}

// Same host address (the port is not compared: senders use any port).
bool same_host(const Addr &a, const sockaddr_storage &b) {
    if (!a.valid() || a.ss.ss_family != b.ss_family) return false;
    if (b.ss_family == AF_INET)
        return std::memcmp(&reinterpret_cast<const sockaddr_in &>(a.ss).sin_addr,
                           &reinterpret_cast<const sockaddr_in &>(b).sin_addr, 4) == 0;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(a.ss).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, 16) == 0;
}

std::string field(const char *p, size_t width) { return std::string(p, strnlen(p, width)); }

void count_value(vtqhbperf_data &d, uint64_t *prev, uint64_t now, bool ok) {
    if (!ok) {
        ++d.error_count;
        return;
    }
    uint32_t value = *prev == 0 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(now - *prev, UINT32_MAX));
    *prev = now;
    if (d.count == 0 || value < d.min_value) d.min_value = value;
    if (value > d.max_value) d.max_value = value;
    d.total_value += value;
    ++d.count;
}

// ------------------------------------------------------------ the module
struct Server {
    std::string name, ip;
    int32_t priority = -1;
    Addr addr;  // ip with port 0
    int32_t stat = 2, clstat = 0;
    uint32_t lastseq = 0;
    uint64_t lastrecv = 0;        // ms, CLOCK_MONOTONIC
    bool heard = false;           // a datagram arrived since SET_RSCSTAT
    uint64_t prev_recv = 0, prev_send = 0;
    vtqhbperf_info perf{};
    // Signed datagrams: the highest sequence number accepted per session of
    // the sender (the latest kMaxSessions sessions), so a recorded datagram
    // sent again is refused.
    struct Seen {
        uint64_t session;
        uint32_t seq;
        uint64_t used;  // ms of its last accepted datagram
    };
    std::vector<Seen> seen;
};

constexpr size_t kMaxSessions = 16;

// ------------------------------------------------------------ seen file
// What a receiver has accepted of each sender's sessions outlives the
// module instance in <install>/work/hbdev/seen-<own server>, so that a
// restarted receiver refuses what it had already accepted (docs/lankhb.md).
// Text, one line per session, oldest first per sender:
//   vtqhbdev-seen 1
//   <resource> TAB <priority> TAB <server> TAB <session, 16 hex> TAB <seq>
constexpr const char *kSeenMagic = "vtqhbdev-seen 1";
constexpr size_t kSeenMaxBytes = 1 << 20;
constexpr uint64_t kSeenSaveInterval = 1000;  // ms between two writes while datagrams come

struct SeenKey {
    std::string rsc, name;
    int32_t priority;
    bool operator<(const SeenKey &o) const {
        return std::tie(rsc, name, priority) < std::tie(o.rsc, o.name, o.priority);
    }
};
using SeenTable = std::map<SeenKey, std::vector<Server::Seen>>;

bool plain_field(const std::string &f) {
    return !f.empty() && f.find_first_of("\t\n") == std::string::npos;
}

// The file name for the own server's name: the name itself when it is made
// of letters, digits, '-', '_' and '.' only (not first), else its hex form.
std::string seen_file(const std::string &dir, const std::string &me) {
    bool plain = !me.empty() && me[0] != '.';
    for (unsigned char c : me) plain = plain && (std::isalnum(c) || c == '-' || c == '_' || c == '.');
    std::string n = me;
    if (!plain) {
        n = "x";
        char h[3];
        for (unsigned char c : me) {
            std::snprintf(h, sizeof h, "%02x", c);
            n += h;
        }
    }
    return dir + "/work/hbdev/seen-" + n;
}

// Reads the file; lines that do not parse are skipped (counted in
// *skipped), a file that is not ours gives nothing and says why in *why: not
// a regular file (a link is not followed, a FIFO not waited on), too large,
// unreadable, empty, or without the first line. A missing file is no fault
// (the first start): nothing, *why left empty.
SeenTable read_seen(const std::string &path, std::string *why, size_t *skipped) {
    SeenTable t;
    why->clear();
    *skipped = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP)
            *why = "it is a symbolic link";
        else if (errno != ENOENT)
            *why = "it cannot be opened (errno=" + std::to_string(errno) + ")";
        return t;
    }
    struct stat st{};
    std::string text;
    if (fstat(fd, &st) != 0) {
        *why = "it cannot be examined (errno=" + std::to_string(errno) + ")";
    } else if (S_ISDIR(st.st_mode)) {
        *why = "it is a folder";
    } else if (S_ISFIFO(st.st_mode)) {
        *why = "it is a FIFO";
    } else if (!S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
    } else if (static_cast<size_t>(st.st_size) > kSeenMaxBytes) {
        *why = "it is larger than " + std::to_string(kSeenMaxBytes) + " bytes";
    } else {
        char buf[8192];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kSeenMaxBytes)
            text.append(buf, static_cast<size_t>(n));
        if (n < 0) *why = "it cannot be read (errno=" + std::to_string(errno) + ")";
        else if (text.empty()) *why = "it is empty";
        else if (text.find('\n') == std::string::npos) *why = "it ends within its first line";
        else if (text.compare(0, text.find('\n'), kSeenMagic) != 0)
            *why = std::string("its first line is not \"") + kSeenMagic + "\"";
    }
    ::close(fd);
    if (!why->empty()) return t;
    size_t at = 0;
    bool first = true;
    uint64_t order = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {  // a cut last line is not taken
            ++*skipped;
            break;
        }
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (first) {  // checked above
            first = false;
            continue;
        }
        std::vector<std::string> f;
        for (size_t b = 0;;) {
            size_t e = line.find('\t', b);
            f.push_back(line.substr(b, e == std::string::npos ? std::string::npos : e - b));
            if (e == std::string::npos) break;
            b = e + 1;
        }
        if (f.size() != 5 || !plain_field(f[0]) || !plain_field(f[2]) || f[3].size() != 16) {
            ++*skipped;
            continue;
        }
        char *e1 = nullptr, *e2 = nullptr, *e3 = nullptr;
        errno = 0;
        long pri = std::strtol(f[1].c_str(), &e1, 10);
        unsigned long long session = std::strtoull(f[3].c_str(), &e2, 16);
        unsigned long long seq = std::strtoull(f[4].c_str(), &e3, 10);
        if (errno != 0 || f[1].empty() || *e1 != '\0' || *e2 != '\0' || f[4].empty() || *e3 != '\0' ||
            pri < INT32_MIN || pri > INT32_MAX || seq > UINT32_MAX || f[4][0] == '-') {
            ++*skipped;
            continue;
        }
        auto &v = t[SeenKey{f[0], f[2], static_cast<int32_t>(pri)}];
        if (v.size() >= kMaxSessions) v.erase(v.begin());
        v.push_back({session, static_cast<uint32_t>(seq), ++order});
    }
    return t;
}

// Writes the table in place of the file (a new file renamed over it).
bool write_seen(const std::string &path, const SeenTable &t) {
    std::string text = std::string(kSeenMagic) + "\n";
    for (const auto &[k, v] : t) {
        if (!plain_field(k.rsc) || !plain_field(k.name)) continue;
        std::vector<Server::Seen> by_age = v;
        std::sort(by_age.begin(), by_age.end(), [](const auto &a, const auto &b) { return a.used < b.used; });
        char tail[64];
        for (const auto &e : by_age) {
            std::snprintf(tail, sizeof tail, "\t%016llx\t%u\n", static_cast<unsigned long long>(e.session), e.seq);
            text += k.rsc + "\t" + std::to_string(k.priority) + "\t" + k.name + tail;
        }
    }
    const std::string dir = path.substr(0, path.rfind('/'));
    mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0755);  // <install>/work, normally there
    mkdir(dir.c_str(), 0700);
    const std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == text.size();
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// Adds what the file knew of a server to what the module knows: per session
// the higher sequence number; the file's sessions count as older.
void merge_seen(Server &s, const std::vector<Server::Seen> &stored) {
    for (const auto &e : stored) {
        auto it = std::find_if(s.seen.begin(), s.seen.end(),
                               [&](const Server::Seen &x) { return x.session == e.session; });
        if (it != s.seen.end()) {
            it->seq = std::max(it->seq, e.seq);
            continue;
        }
        if (s.seen.size() >= kMaxSessions) continue;
        s.seen.push_back(e);
    }
}

// True when (session, seq) is newer than anything accepted of that session;
// then it is recorded.
bool take_fresh(Server &s, uint64_t session, uint32_t seq, uint64_t now) {
    for (auto &e : s.seen)
        if (e.session == session) {
            if (seq <= e.seq) return false;
            e.seq = seq;
            e.used = now;
            return true;
        }
    if (s.seen.size() >= kMaxSessions)
        s.seen.erase(std::min_element(s.seen.begin(), s.seen.end(),
                                      [](const Server::Seen &a, const Server::Seen &b) { return a.used < b.used; }));
    s.seen.push_back({session, seq, now});
    return true;
}

// Why a datagram was dropped; each is logged at most once a minute.
enum Drop { kDropMalformed, kDropUnsigned, kDropSignature, kDropReplayed, kDropSender, kDropNoKey, kDropKinds };
const char *const kDropText[kDropKinds] = {
    "not a heartbeat datagram",
    "unsigned (the cluster key is in use)",
    "signature does not match the cluster key",
    "replayed (sequence number already seen)",
    "unknown resource, server or sender address",
    "signed, but this server has no usable cluster key",
};
constexpr uint64_t kDropLogInterval = 60000;

struct Resource {
    std::string name;
    int32_t priority = 0;
    std::vector<Server> sv;
    int own = -1;        // index of the own server, -1 none
    uint32_t seq = 0;    // our sequence number on this resource
    int sendfd = -1;
};

class Module {
public:
    explicit Module(int fd) : fd_(fd) { wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~Module() {
        terminate();
        if (wake_ >= 0) ::close(wake_);
        if (log_ != nullptr) log_term(log_);
    }

    int request(int req, void *arg);
    void stats(vtqhbdev_stats *s) {
        s->accepted = accepted_.load();
        s->dropped = dropped_.load();
        s->unauthenticated = unauth_.load();
        s->replayed = replayed_.load();
    }
    void terminate();

private:
    int init(const KHB_INIT *r);
    int set_rscinfo(const KHB_RSCINFO *r);
    int set_rscstat(const KHB_RSCSTAT *r);
    int get_rscstat(KHB_RSCSTAT *r, bool clear);
    int start_recv();
    void stop_recv();
    int start_send();
    void stop_send();
    int notices(const KHB_SEND_DOWNHB *r, uint8_t kind);
    Resource *find_rsc(const std::string &name);
    void recv_loop();
    void send_loop();
    void send_round(uint8_t kind);
    int32_t server_stat(const Resource &r, Server &s, uint64_t now) const;
    void load_key();
    void drop(Drop why, const sockaddr_storage &from);
    void load_seen();
    void save_seen(bool now);

    const int fd_;
    std::mutex mu_;  // the whole state below
    bool inited_ = false;
    int32_t hbto_ = 90000, hbint_ = 3000, toratio_ = 1, clstat_ = 0;
    uint16_t port_ = 29006;
    std::string myname_;
    int32_t mypri_ = -1;
    std::vector<Resource> rsc_;
    // receive side
    std::vector<int> rfds_;
    std::thread recv_th_;
    int wake_ = -1;
    std::atomic<bool> recv_stop_{false};
    // send side
    std::thread send_th_;
    std::condition_variable send_cv_;
    bool send_on_ = false;
    bool send_stop_ = false;
    std::vector<std::thread> notice_th_;
    std::atomic<bool> notices_stop_{false};
    std::atomic<uint64_t> accepted_{0}, dropped_{0}, unauth_{0}, replayed_{0};
    // The cluster key signs and checks datagrams; without a usable key the
    // module speaks the unsigned form only. Read at INIT and at each start.
    vtq::api::ClusterKey key_;
    std::string key_state_;  // the last state logged
    uint64_t session_ = 0;
    void *log_ = nullptr;    // <install>/log/hbdev.log, NULL when unknown
    // The seen file (load_seen): its path ("" while not loaded), what it
    // holds, whether the module knows more, when it was last written.
    std::string install_;
    std::string seen_path_;
    SeenTable stored_;
    bool seen_dirty_ = false;
    bool seen_failed_ = false;  // the last write failed (said once)
    uint64_t seen_saved_ = 0;
    // receive thread only
    uint64_t drop_count_[kDropKinds] = {};
    uint64_t drop_logged_[kDropKinds] = {};
};

void Module::load_key() {
    std::string why;
    vtq::api::KeyState ks = key_.load(vtq::api::cluster_key_path(), &why);
    std::string state = ks == vtq::api::KeyState::Ok ? "ok" : why;
    if (state == key_state_) return;
    key_state_ = state;
    if (ks == vtq::api::KeyState::Ok)
        log_write(log_, LOG_LEVEL_INFO, 0, __FILE__, __LINE__, __func__, "%s",
                  "heartbeat datagrams are signed and checked with the cluster key.");
    else
        log_write(log_, LOG_LEVEL_WARN, 0, __FILE__, __LINE__, __func__,
                  "heartbeat datagrams are not authenticated: %s.", why.c_str());
}

// Reads the seen file of the own server once per INIT (mu_ held) and adds
// it to what is known of every server.
void Module::load_seen() {
    if (!seen_path_.empty() || install_.empty() || myname_.empty()) return;
    seen_path_ = seen_file(install_, myname_);
    std::string why;
    size_t skipped = 0;
    stored_ = read_seen(seen_path_, &why, &skipped);
    if (!why.empty())
        log_write(log_, LOG_LEVEL_ERR, 0, __FILE__, __LINE__, __func__,
                  "%s cannot be used: %s; replay protection starts afresh.", seen_path_.c_str(), why.c_str());
    else if (skipped != 0)
        log_write(log_, LOG_LEVEL_WARN, 0, __FILE__, __LINE__, __func__,
                  "%s: %zu line(s) cannot be read and are skipped; replay protection of their sessions starts afresh.",
                  seen_path_.c_str(), skipped);
    for (auto &r : rsc_)
        for (auto &s : r.sv) {
            auto it = stored_.find(SeenKey{r.name, s.name, s.priority});
            if (it != stored_.end()) merge_seen(s, it->second);
        }
}

// Writes what is known into the seen file when it knows less (mu_ held):
// at once with `now`, else at most once a second.
void Module::save_seen(bool now) {
    if (seen_path_.empty() || !seen_dirty_) return;
    uint64_t t = now_ms();
    if (!now && t - seen_saved_ < kSeenSaveInterval) return;
    SeenTable table = stored_;  // servers no longer configured keep theirs
    for (const auto &r : rsc_)
        for (size_t k = 0; k < r.sv.size(); ++k)
            if (static_cast<int>(k) != r.own && !r.sv[k].seen.empty())
                table[SeenKey{r.name, r.sv[k].name, r.sv[k].priority}] = r.sv[k].seen;
    seen_saved_ = t;
    if (!write_seen(seen_path_, table)) {
        if (!seen_failed_)
            log_write(log_, LOG_LEVEL_ERR, 0, __FILE__, __LINE__, __func__,
                      "%s cannot be written (errno=%d): a restarted module would take recorded heartbeats again.",
                      seen_path_.c_str(), errno);
        seen_failed_ = true;
        return;
    }
    seen_failed_ = false;
    stored_ = std::move(table);
    seen_dirty_ = false;
}

void Module::drop(Drop why, const sockaddr_storage &from) {
    ++dropped_;
    if (why == kDropUnsigned || why == kDropSignature || why == kDropNoKey) ++unauth_;
    if (why == kDropReplayed) ++replayed_;
    ++drop_count_[why];
    uint64_t now = now_ms();
    if (drop_logged_[why] != 0 && now - drop_logged_[why] < kDropLogInterval) return;
    char addr[INET6_ADDRSTRLEN] = "?";
    if (from.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(from).sin_addr, addr, sizeof addr);
    else if (from.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr, addr, sizeof addr);
    log_write(log_, LOG_LEVEL_WARN, 0, __FILE__, __LINE__, __func__,
              "dropped %llu heartbeat datagram(s): %s (last from %s).",
              static_cast<unsigned long long>(drop_count_[why]), kDropText[why], addr);
    drop_count_[why] = 0;
    drop_logged_[why] = now;
}

Resource *Module::find_rsc(const std::string &name) {
    for (auto &r : rsc_)
        if (r.name == name) return &r;
    return nullptr;
}

int Module::request(int req, void *arg) {
    bool needs_arg = !(req >= KHB_REQ_START_HBRECV && req <= KHB_REQ_STOP_HBSEND);
    if (needs_arg && arg == nullptr) return EFAULT;
    if (req == KHB_REQ_GETVER) {
        auto *v = static_cast<KHB_GETVER *>(arg);
        std::memset(v, 0, sizeof *v);
        std::strcpy(v->version, "1.0");
        std::strcpy(v->release, "user-space");
        v->kernel_hz = 1000;
        return 0;
    }
    if (req == KHB_REQ_INIT) return init(static_cast<const KHB_INIT *>(arg));
    if (req == KHB_REQ_TERM) {
        terminate();
        return 0;
    }
    if (req == KHB_REQ_START_HBRECV) return start_recv();
    if (req == KHB_REQ_STOP_HBRECV) {
        stop_recv();
        return 0;
    }
    if (req == KHB_REQ_START_HBSEND) return start_send();
    if (req == KHB_REQ_STOP_HBSEND) {
        stop_send();
        return 0;
    }
    if (req == KHB_REQ_SEND_DOWNHB) return notices(static_cast<const KHB_SEND_DOWNHB *>(arg), kKindDown);
    if (req == VTQHBDEV_SEND_DYINGHB) return notices(static_cast<const KHB_SEND_DOWNHB *>(arg), kKindDying);
    std::lock_guard lk(mu_);
    if (req != KHB_REQ_SET_HBINFO && req != KHB_REQ_SET_SVINFO && req != KHB_REQ_SET_RSCINFO &&
        req != KHB_REQ_GET_RSCSTAT && req != KHB_REQ_SET_TORATIO && req != KHB_REQ_SET_RSCSTAT &&
        req != KHB_REQ_GET_RSCSTAT_AND_CLEAR_PERF && req != KHB_REQ_SET_CLSTAT)
        return ENOTTY;
    if (!inited_) return EINVAL;
    switch (req) {
    case KHB_REQ_SET_HBINFO: {
        auto *h = static_cast<const KHB_HBINFO *>(arg);
        if (h->hbto < 1 || h->hbint < 1 || h->hbrport == 0) return EINVAL;
        hbto_ = h->hbto;
        hbint_ = h->hbint;
        port_ = h->hbrport;
        send_cv_.notify_all();
        return 0;
    }
    case KHB_REQ_SET_SVINFO: {
        auto *s = static_cast<const KHB_SVINFO *>(arg);
        myname_ = field(s->name, sizeof s->name);
        mypri_ = s->priority;
        for (auto &r : rsc_) {
            r.own = -1;
            for (size_t i = 0; i < r.sv.size(); ++i)
                if (r.sv[i].name == myname_ && r.sv[i].priority == mypri_) r.own = static_cast<int>(i);
        }
        return 0;
    }
    case KHB_REQ_SET_RSCINFO:
        return set_rscinfo(static_cast<const KHB_RSCINFO *>(arg));
    case KHB_REQ_SET_RSCSTAT:
        return set_rscstat(static_cast<const KHB_RSCSTAT *>(arg));
    case KHB_REQ_GET_RSCSTAT:
        return get_rscstat(static_cast<KHB_RSCSTAT *>(arg), false);
    case KHB_REQ_GET_RSCSTAT_AND_CLEAR_PERF:
        return get_rscstat(static_cast<KHB_RSCSTAT *>(arg), true);
    case KHB_REQ_SET_TORATIO: {
        auto *t = static_cast<const KHB_TORATIO *>(arg);
        if (t->toratio < 1) return EINVAL;
        toratio_ = t->toratio;
        return 0;
    }
    case KHB_REQ_SET_CLSTAT:
        clstat_ = static_cast<const KHB_CLSTAT *>(arg)->clstat;
        return 0;
    }
    return ENOTTY;
}

int Module::init(const KHB_INIT *r) {
    if (r->maxsv < 1 || r->maxhbr < 1) return EINVAL;
    terminate();
    std::lock_guard lk(mu_);
    install_ = vtq::install_dir();
    if (log_ == nullptr) {
        if (!install_.empty() && log_init("hbdev", &log_, LOG_LEVEL_INFO, 0, (install_ + "/log").c_str()) != 0)
            log_ = nullptr;
    }
    seen_path_.clear();
    stored_.clear();
    seen_dirty_ = false;
    // A fresh session for each start: the sequence numbers begin again.
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&session_), sizeof session_) != 1) session_ = 0;
    key_state_.clear();
    load_key();
    inited_ = true;
    rsc_.clear();
    myname_.clear();
    mypri_ = -1;
    toratio_ = 1;
    clstat_ = 0;
    return 0;
}

void Module::terminate() {
    stop_send();
    stop_recv();
    notices_stop_ = true;
    for (auto &t : notice_th_)
        if (t.joinable()) t.join();
    notice_th_.clear();
    notices_stop_ = false;
    std::lock_guard lk(mu_);
    for (auto &r : rsc_)
        if (r.sendfd >= 0) {
            ::close(r.sendfd);
            r.sendfd = -1;
        }
    rsc_.clear();
    inited_ = false;
}

int Module::set_rscinfo(const KHB_RSCINFO *r) {
    if (r->cursv < 0 || r->cursv > 4096) return EINVAL;
    if (r->cursv > 0 && r->ipinfo == nullptr) return EFAULT;
    std::string name = field(r->name, sizeof r->name);
    if (name.empty()) return EINVAL;
    Resource *res = find_rsc(name);
    if (res == nullptr) {
        rsc_.emplace_back();
        res = &rsc_.back();
    }
    res->name = name;
    res->priority = r->priority;
    // What was accepted of each server stays, so a new list of servers does
    // not open the door to recorded datagrams.
    std::vector<Server> old = std::move(res->sv);
    res->sv.clear();
    res->own = -1;
    for (int i = 0; i < r->cursv; ++i) {
        const KHB_IPINFO &in = r->ipinfo[i];
        Server s;
        s.name = field(in.name, sizeof in.name);
        s.priority = in.priority;
        s.ip = field(in.ip, sizeof in.ip);
        s.addr = make_addr(s.ip, 0);
        bool known = false;
        for (const auto &o : old)
            if (o.name == s.name && o.priority == s.priority) {
                s.seen = o.seen;
                known = true;
            }
        if (!known && !seen_path_.empty()) {
            auto it = stored_.find(SeenKey{name, s.name, s.priority});
            if (it != stored_.end()) merge_seen(s, it->second);
        }
        if (s.name == myname_ && s.priority == mypri_) res->own = i;
        res->sv.push_back(std::move(s));
    }
    return 0;
}

int Module::set_rscstat(const KHB_RSCSTAT *r) {
    if (r->cursv < 0 || (r->cursv > 0 && r->svstat == nullptr)) return r->cursv < 0 ? EINVAL : EFAULT;
    Resource *res = find_rsc(field(r->name, sizeof r->name));
    if (res == nullptr) return ENOENT;
    for (int i = 0; i < r->cursv; ++i) {
        const KHB_SVSTAT &in = r->svstat[i];
        std::string name = field(in.name, sizeof in.name);
        for (auto &s : res->sv)
            if (s.name == name && s.priority == in.priority) {
                s.stat = in.stat;
                s.heard = false;
            }
    }
    return 0;
}

int32_t Module::server_stat(const Resource &r, Server &s, uint64_t now) const {
    if (&s == (r.own >= 0 ? &r.sv[r.own] : nullptr)) return send_on_ ? 1 : s.stat;
    if (!s.heard) return s.stat;
    uint64_t limit = static_cast<uint64_t>(hbto_) * static_cast<uint64_t>(toratio_);
    if (now - s.lastrecv > limit) s.stat = 2;
    return s.stat;
}

int Module::get_rscstat(KHB_RSCSTAT *r, bool clear) {
    if (r->cursv < 0 || (r->cursv > 0 && r->svstat == nullptr)) return r->cursv < 0 ? EINVAL : EFAULT;
    Resource *res = find_rsc(field(r->name, sizeof r->name));
    if (res == nullptr) return ENOENT;
    uint64_t now = now_ms();
    for (int i = 0; i < r->cursv; ++i) {
        KHB_SVSTAT &out = r->svstat[i];
        std::string name = field(out.name, sizeof out.name);
        Server *s = nullptr;
        for (auto &c : res->sv)
            if (c.name == name && c.priority == out.priority) s = &c;
        if (s == nullptr) {
            out.name[0] = '\0';  // not ours: the caller finds no entry for that server
            continue;
        }
        bool own = res->own >= 0 && s == &res->sv[res->own];
        out.stat = server_stat(*res, *s, now);
        out.clstat = own ? clstat_ : s->clstat;
        out.lastseq = own ? res->seq : s->lastseq;
        out.lastrecv = own && send_on_ ? now : s->lastrecv;
        out.rematk = 0;
        if (clear) {
            out.perf_info = s->perf;
            s->perf = vtqhbperf_info{};
        }
    }
    return 0;
}

int Module::start_recv() {
    std::lock_guard lk(mu_);
    if (!inited_) return EINVAL;
    load_key();
    if (recv_th_.joinable()) return 0;
    load_seen();
    std::vector<int> fds;
    std::vector<std::string> bound;
    for (auto &r : rsc_) {
        if (r.own < 0 || r.sv[r.own].ip.empty()) continue;
        const std::string &ip = r.sv[r.own].ip;
        bool dup = false;
        for (auto &b : bound) dup = dup || b == ip;
        if (dup) continue;
        Addr a = make_addr(ip, port_);
        int s = a.valid() ? socket(a.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
        int err = a.valid() ? errno : EADDRNOTAVAIL;
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a.ss), a.len) != 0) {
            err = errno;
            ::close(s);
            s = -1;
        }
        if (s < 0) {
            for (int f : fds) ::close(f);
            return err;
        }
        fds.push_back(s);
        bound.push_back(ip);
    }
    rfds_ = fds;
    recv_stop_ = false;
    recv_th_ = std::thread([this] { recv_loop(); });
    return 0;
}

void Module::stop_recv() {
    std::thread t;
    {
        std::lock_guard lk(mu_);
        if (!recv_th_.joinable()) return;
        recv_stop_ = true;
        uint64_t one = 1;
        if (write(wake_, &one, sizeof one) < 0) {
            // the flag alone ends the loop at its next poll time-out
        }
        t = std::move(recv_th_);
    }
    t.join();
    std::lock_guard lk(mu_);
    save_seen(true);
    for (int f : rfds_) ::close(f);
    rfds_.clear();
    uint64_t drain;
    while (read(wake_, &drain, sizeof drain) > 0) {
    }
}

void Module::recv_loop() {
    std::vector<pollfd> pfd;
    {
        std::lock_guard lk(mu_);
        for (int f : rfds_) pfd.push_back({f, POLLIN, 0});
    }
    pfd.push_back({wake_, POLLIN, 0});
    unsigned char buf[kSignedSize + 1];
    while (!recv_stop_) {
        if (poll(pfd.data(), pfd.size(), 500) <= 0) {
            std::lock_guard lk(mu_);
            save_seen(false);
            continue;
        }
        for (size_t i = 0; i + 1 < pfd.size(); ++i) {
            if (!(pfd[i].revents & POLLIN)) continue;
            for (;;) {
                sockaddr_storage from{};
                socklen_t flen = sizeof from;
                ssize_t n = recvfrom(pfd[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
                if (n < 0) break;
                Datagram d;
                std::lock_guard lk(mu_);
                if (key_.size() != 0) {
                    Check c = decode_signed(buf, static_cast<size_t>(n), key_.data(), key_.size(), d);
                    if (c != Check::Ok) {
                        drop(c == Check::Unsigned ? kDropUnsigned : c == Check::BadSignature ? kDropSignature
                                                                                            : kDropMalformed,
                             from);
                        continue;
                    }
                } else if (!decode(buf, static_cast<size_t>(n), d)) {
                    drop(static_cast<size_t>(n) == kSignedSize && buf[4] == kSignedVersion ? kDropNoKey
                                                                                           : kDropMalformed,
                         from);
                    continue;
                }
                Resource *r = find_rsc(d.rsc);
                Server *s = nullptr;
                if (r != nullptr)
                    for (size_t k = 0; k < r->sv.size(); ++k)
                        if (static_cast<int>(k) != r->own && r->sv[k].name == d.name &&
                            r->sv[k].priority == d.priority)
                            s = &r->sv[k];
                if (s == nullptr || !same_host(s->addr, from)) {
                    drop(kDropSender, from);
                    continue;
                }
                uint64_t now = now_ms();
                if (key_.size() != 0) {
                    if (!take_fresh(*s, d.session, d.seq, now)) {
                        drop(kDropReplayed, from);
                        continue;
                    }
                    seen_dirty_ = true;
                }
                ++accepted_;
                s->heard = true;
                s->lastrecv = now;
                s->lastseq = d.seq;
                s->clstat = d.clstat;
                if (d.kind == kKindHeartbeat) {
                    // a notice stays until the sender is back in cluster state 1
                    bool noticed = s->stat == KHB_STAT_DOWN || s->stat == KHB_STAT_DYING;
                    if (!noticed || d.clstat == 1) s->stat = 1;
                    count_value(s->perf.recv_data, &s->prev_recv, now, true);
                } else {
                    s->stat = d.kind == kKindDown ? KHB_STAT_DOWN : KHB_STAT_DYING;
                }
            }
        }
        std::lock_guard lk(mu_);
        save_seen(false);
    }
}

int Module::start_send() {
    std::lock_guard lk(mu_);
    if (!inited_) return EINVAL;
    load_key();
    if (send_th_.joinable()) return 0;
    send_stop_ = false;
    send_on_ = true;
    send_th_ = std::thread([this] { send_loop(); });
    return 0;
}

void Module::stop_send() {
    std::thread t;
    {
        std::lock_guard lk(mu_);
        send_on_ = false;
        if (!send_th_.joinable()) return;
        send_stop_ = true;
        send_cv_.notify_all();
        t = std::move(send_th_);
    }
    t.join();
}

// Sends one datagram of `kind` to every peer of every resource (mu_ held).
void Module::send_round(uint8_t kind) {
    uint64_t now = now_ms();
    for (auto &r : rsc_) {
        if (r.own < 0) continue;
        const Server &me = r.sv[r.own];
        if (me.ip.empty()) continue;
        if (r.sendfd < 0) {
            Addr src = make_addr(me.ip, 0);
            if (!src.valid()) continue;
            int s = socket(src.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&src.ss), src.len) != 0) {
                ::close(s);
                s = -1;
            }
            if (s < 0) continue;
            r.sendfd = s;
        }
        Datagram d;
        d.kind = kind;
        d.priority = me.priority;
        d.clstat = clstat_;
        d.seq = ++r.seq;
        d.rsc = r.name;
        d.name = me.name;
        d.session = session_;
        unsigned char wire[kSignedSize];
        size_t size = kWireSize;
        if (key_.size() != 0) {
            if (!encode_signed(d, key_.data(), key_.size(), wire)) continue;
            size = kSignedSize;
        } else {
            encode(d, wire);
        }
        for (size_t k = 0; k < r.sv.size(); ++k) {
            Server &s = r.sv[k];
            if (static_cast<int>(k) == r.own || s.ip.empty()) continue;
            Addr to = make_addr(s.ip, port_);
            bool ok = to.valid() && to.ss.ss_family == make_addr(me.ip, 0).ss.ss_family &&
                      sendto(r.sendfd, wire, size, 0, reinterpret_cast<sockaddr *>(&to.ss), to.len) ==
                          static_cast<ssize_t>(size);
            if (kind == kKindHeartbeat) count_value(s.perf.send_data, &s.prev_send, now, ok);
        }
    }
}

void Module::send_loop() {
    std::unique_lock lk(mu_);
    while (!send_stop_) {
        send_round(kKindHeartbeat);
        send_cv_.wait_for(lk, std::chrono::milliseconds(hbint_), [this] { return send_stop_; });
    }
}

int Module::notices(const KHB_SEND_DOWNHB *r, uint8_t kind) {
    std::lock_guard lk(mu_);
    if (!inited_) return EINVAL;
    if (r->interval < 0 || r->count < 0) return EINVAL;
    int count = r->count < 1 ? 1 : r->count;
    int interval = r->interval;
    notice_th_.emplace_back([this, count, interval, kind] {
        for (int i = 0; i < count && !notices_stop_; ++i) {
            {
                std::lock_guard l2(mu_);
                send_round(kind);
            }
            if (i + 1 < count && interval > 0) {
                for (int w = 0; w < interval && !notices_stop_; w += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, interval - w)));
            }
        }
    });
    return 0;
}

// ------------------------------------------------------------ descriptors
std::mutex g_mu;
std::map<int, std::shared_ptr<Module>> g_modules;

std::shared_ptr<Module> lookup(int fd) {
    std::lock_guard lk(g_mu);
    auto it = g_modules.find(fd);
    return it == g_modules.end() ? nullptr : it->second;
}

}  // namespace

extern "C" int hbdev_open(const char *path) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    try {
        auto m = std::make_shared<Module>(fd);
        std::lock_guard lk(g_mu);
        g_modules[fd] = std::move(m);
    } catch (...) {
        ::close(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

extern "C" int hbdev_ioctl(int fd, int request, void *arg) {
    auto m = lookup(fd);
    if (!m) {
        errno = EBADF;
        return -1;
    }
    int err;
    try {
        err = m->request(request, arg);
    } catch (...) {
        err = ENOMEM;
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

extern "C" int hbdev_close(int fd) {
    std::shared_ptr<Module> m;
    {
        std::lock_guard lk(g_mu);
        auto it = g_modules.find(fd);
        if (it == g_modules.end()) {
            errno = EBADF;
            return -1;
        }
        m = std::move(it->second);
        g_modules.erase(it);
    }
    m->terminate();
    m.reset();
    return ::close(fd);
}

extern "C" int hbdev_stats(int fd, vtqhbdev_stats *stats) {
    if (stats == nullptr) {
        errno = EFAULT;
        return -1;
    }
    auto m = lookup(fd);
    if (!m) {
        errno = EBADF;
        return -1;
    }
    m->stats(stats);
    return 0;
}
