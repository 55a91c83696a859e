// Services of a three-server lab under a flood of silent connections: while
// a child of the test holds 300 connections that never say anything, the
// information base server answers a root request on its local socket and a
// peer talk from another server, the REST back end answers a valid request
// within its header deadline, and the transfer service serves another
// server's transfer. The TCP floods are opened by an unprivileged user from
// a configured server's address; the child reopens every connection the
// service closes, so the pressure holds until the test ends it.
//
// One lab for the whole program (its servers' daemons started once); the
// answer times are printed beside the same without a flood, and each is
// checked to have come while the flood was still held and within a
// generous bound of the time without it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lab_rstd.h"
#include "vtq_testsignal.h"

namespace {

using namespace lab_ibsv;
using Clock = std::chrono::steady_clock;

constexpr int kFlood = 300;
// What counts as answered despite the flood on a loaded two-core machine: at
// most this much later than the same request without a flood (ms; the
// times include starting the client on a lab server, which a loaded machine
// makes slow with or without a flood).
constexpr double kBoundMs = 5000;
// From the flood's start to the timed request: a connect that found the
// service's listen queue full is tried again by the kernel after a second,
// so the whole flood has reached the service by then (and is still within
// the 5 s in which a silent connection may hold a handshake slot).
constexpr auto kSettle = std::chrono::milliseconds(2000);

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---- the flood child ---------------------------------------------------------

struct FloodSpec {
    sockaddr_storage dst{};
    socklen_t dst_len = 0;
    sockaddr_storage src{};  // bound before connecting when src_len > 0
    socklen_t src_len = 0;
    bool unprivileged = true;  // drop to `uid`/`gid` before any socket
    uid_t uid = 65534;
    gid_t gid = 65534;
    bool reopen = true;     // open again what the service closed
    int max_seconds = 120;  // the child ends by itself after this
    int count = kFlood;     // connections held at once
    // Sends a peer hello (for this mode) on every connection once it is
    // made and holds it, its challenge unread; what the service closes is
    // reset and made again at once: the service sees connections that have
    // spoken, new ones as fast as it closes the old.
    int hello_mode = 0;
};

// Figures the child writes back: once its connections are opened, and at its end.
struct FloodReport {
    int32_t opened = 0;    // connections made (or in progress)
    int32_t failed = 0;    // socket or connect refused at once
    int32_t reopened = 0;  // closed by the service and opened again
    int32_t uid = -1;      // the child's effective uid
};

sockaddr_storage inet_addr_of(const std::string &ip, int port, socklen_t *len) {
    sockaddr_storage ss{};
    if (ip.find(':') != std::string::npos) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
        *len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
        *len = sizeof *a;
    }
    return ss;
}

sockaddr_storage unix_addr_of(const std::string &path, socklen_t *len) {
    sockaddr_storage ss{};
    auto *a = reinterpret_cast<sockaddr_un *>(&ss);
    a->sun_family = AF_UNIX;
    std::snprintf(a->sun_path, sizeof a->sun_path, "%s", path.c_str());
    *len = sizeof *a;
    return ss;
}

// Holds kFlood silent connections in a forked child. Everything the child
// needs is made before the fork; the child itself makes only system calls.
class Flood {
public:
    ~Flood() { end(); }

    // Forks the child and waits until it has opened its connections. False
    // (why in error()) when it could not.
    bool start(const FloodSpec &spec) {
        spec_ = spec;
        fds_.assign(static_cast<size_t>(spec_.count) + 1, pollfd{-1, 0, 0});
        int ctl[2], rep[2];
        if (pipe2(ctl, O_CLOEXEC) != 0) return fail("pipe");
        if (pipe2(rep, O_CLOEXEC) != 0) {
            close(ctl[0]);
            close(ctl[1]);
            return fail("pipe");
        }
        pid_ = fork();
        if (pid_ < 0) {
            for (int fd : {ctl[0], ctl[1], rep[0], rep[1]}) close(fd);
            return fail("fork");
        }
        if (pid_ == 0) {
            close(ctl[1]);
            close(rep[0]);
            child(ctl[0], rep[1]);  // never returns
        }
        close(ctl[0]);
        close(rep[1]);
        ctl_ = ctl[1];
        rep_ = rep[0];
        if (!read_report(&first_, std::chrono::seconds(30))) {
            end();
            return fail("the flood child did not open its connections");
        }
        return true;
    }

    // The child still runs, holding its connections.
    bool held() {
        if (pid_ <= 0) return false;
        int st;
        return waitpid(pid_, &st, WNOHANG) == 0;
    }

    // Tells the child to end, takes its last figures and reaps it.
    FloodReport end() {
        FloodReport last{};
        if (pid_ <= 0) return last;
        if (write(ctl_, "e", 1) == 1) read_report(&last, std::chrono::seconds(10));
        close(ctl_);
        close(rep_);
        ctl_ = rep_ = -1;
        auto limit = Clock::now() + std::chrono::seconds(10);
        int st;
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (Clock::now() > limit) {
                vtq::test::signal_child(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                break;
            }
            usleep(10000);
        }
        pid_ = -1;
        return last;
    }

    const FloodReport &first() const { return first_; }
    const std::string &error() const { return error_; }

private:
    bool fail(const std::string &why) {
        error_ = why + ": " + std::strerror(errno);
        return false;
    }

    bool read_report(FloodReport *r, std::chrono::seconds limit) {
        pollfd p{rep_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count() * 1000)) != 1) return false;
        return read(rep_, r, sizeof *r) == static_cast<ssize_t>(sizeof *r);
    }

    static void pause_ms(long ms) {
        timespec ts{0, ms * 1000000L};
        nanosleep(&ts, nullptr);
    }

    static long now_s() {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec;
    }

    // The peer hello: "VQAH", version 1, the mode, two zero bytes, 32 bytes
    // of client nonce.
    void send_hello(int fd) {
        unsigned char h[40] = {'V', 'Q', 'A', 'H', 1, static_cast<unsigned char>(spec_.hello_mode), 0, 0};
        for (int i = 8; i < 40; ++i) h[i] = static_cast<unsigned char>(i * 7);
        (void)!send(fd, h, sizeof h, MSG_NOSIGNAL);
    }

    static void close_reset(int fd) {
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        close(fd);
    }

    int open_one() {
        int fd = socket(spec_.dst.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (spec_.src_len > 0 && bind(fd, reinterpret_cast<const sockaddr *>(&spec_.src), spec_.src_len) != 0) {
            close(fd);
            return -1;
        }
        if (connect(fd, reinterpret_cast<const sockaddr *>(&spec_.dst), spec_.dst_len) != 0 &&
            errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        return fd;
    }

    [[noreturn]] void child(int ctl, int rep) {
        FloodReport r{};
        if (spec_.unprivileged &&
            (setgroups(0, nullptr) != 0 || setresgid(spec_.gid, spec_.gid, spec_.gid) != 0 ||
             setresuid(spec_.uid, spec_.uid, spec_.uid) != 0 || geteuid() != spec_.uid))
            _exit(2);
        r.uid = static_cast<int32_t>(geteuid());
        long end_at = now_s() + spec_.max_seconds;
        // A full listen queue refuses a Unix socket's connect at once
        // (EAGAIN): try those again for a few seconds while the service accepts.
        const int count = spec_.count;
        const bool hello = spec_.hello_mode != 0;
        // A hello goes out once the connection is made (POLLOUT).
        const short first_events = static_cast<short>(POLLIN | POLLRDHUP | (hello ? POLLOUT : 0));
        for (int i = 0; i < count; ++i) fds_[i] = {-1, first_events, 0};
        long open_until = now_s() + 10;
        do {
            r.opened = 0;
            for (int i = 0; i < count; ++i) {
                if (fds_[i].fd < 0) fds_[i].fd = open_one();
                if (fds_[i].fd >= 0) ++r.opened;
            }
            if (r.opened < count) pause_ms(20);
        } while (r.opened < count && now_s() < open_until);
        r.failed = count - r.opened;
        fds_[count] = {ctl, POLLIN, 0};
        if (write(rep, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(3);
        // Hold them; open again what the service closed (or what failed), until told to end.
        while (now_s() < end_at) {
            int n = poll(fds_.data(), fds_.size(), 200);
            if (n < 0 && errno != EINTR) _exit(4);
            if (fds_[count].revents != 0) break;  // told to end, or the test is gone
            bool again = false;
            for (int i = 0; i < count && spec_.reopen; ++i) {
                if (fds_[i].fd >= 0 && fds_[i].revents == 0) continue;
                if (fds_[i].fd >= 0 && fds_[i].revents == POLLOUT) {
                    send_hello(fds_[i].fd);
                    fds_[i].events = POLLRDHUP;  // the challenge is left unread
                    continue;
                }
                if (fds_[i].fd >= 0) hello ? close_reset(fds_[i].fd) : (void)close(fds_[i].fd);
                fds_[i].fd = open_one();
                fds_[i].events = first_events;
                if (fds_[i].fd >= 0) ++r.reopened;
                again = true;
            }
            // at most about 50 rounds a second: the flood holds its
            // connections without taking a core of the machine (a hello
            // flood goes as fast as the service closes its connections)
            if (again && !hello) pause_ms(20);
        }
        (void)!write(rep, &r, sizeof r);
        _exit(0);
    }

    FloodSpec spec_;
    std::vector<pollfd> fds_;
    pid_t pid_ = -1;
    int ctl_ = -1, rep_ = -1;
    FloodReport first_;
    std::string error_;
};

// The machine's unprivileged account (nobody), 65534 without one.
void nobody(uid_t *uid, gid_t *gid) {
    *uid = 65534;
    *gid = 65534;
    if (const passwd *pw = getpwnam("nobody")) {
        *uid = pw->pw_uid;
        *gid = pw->pw_gid;
    }
}

FloodSpec tcp_flood(const std::string &from, const std::string &to, int port, bool unprivileged) {
    FloodSpec s;
    s.dst = inet_addr_of(to, port, &s.dst_len);
    if (!from.empty()) s.src = inet_addr_of(from, 0, &s.src_len);
    s.unprivileged = unprivileged;
    nobody(&s.uid, &s.gid);
    return s;
}

// ---- the lab -------------------------------------------------------------------

// s1 runs the information base server, the REST back end (with a stand-in
// front end that never connects) and the transfer service; s2 runs the
// information base server and is the other server that talks and fetches;
// s3's address is the one the TCP floods come from.
class LabFlood : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) return;
        lab_ = new vtq::test::TestLab;
        if (!lab_->prepare("vtqlabflood")) return fail_suite("lab folder not made");
        const std::string base = lab_->base();
        api_port_ = vtq::test::free_port({.addrs = {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, .span = 3});
        trn_port_ = api_port_ + 2;
        http_port_ = vtq::test::free_port_both_loopbacks();
        rstd_port_ = vtq::test::free_port_both_loopbacks();
        while (rstd_port_ == http_port_) rstd_port_ = vtq::test::free_port_both_loopbacks();
        if (api_port_ <= 0 || http_port_ <= 0 || rstd_port_ <= 0) return fail_suite("no free ports");
        // Every server has a second interconnect address (127.0.0.1N): the
        // servers listen on and connect from the first, anyone on a server
        // can use both.
        std::string desc = "cluster c1\nserver s1\nserver s2\nserver s3\nport " + std::to_string(api_port_) +
                           "\nset /root/trncl/port " + std::to_string(trn_port_) + "\n" +
                           lab_rstd::rstd_keys(http_port_, rstd_port_);
        for (const char *s : {"1", "2", "3"})
            desc += std::string("set /root/server@s") + s + "/device@1/type lan\nset /root/server@s" + s +
                    "/device@1/info " + second_address(s) + "\n";
        if (!lab_->create(desc)) return fail_suite("lab not made: " + lab_->error());
        for (const char *on : {"s1", "s2", "s3"}) {
            for (const char *s : {"s1", "s2", "s3"})
                if (!shm(on, std::string("set server ") + s + " state 1")) return fail_suite("seeding failed");
            if (!shm(on, "set node waitstat 1")) return fail_suite("seeding failed");
        }
        fs::create_directories(base + "/fakenode");
        std::ofstream(base + "/fakenode/node") << "#!/bin/sh\nexec sleep 600\n";
        fs::permissions(base + "/fakenode/node", fs::perms::owner_all);
        const char *path = getenv("PATH");
        struct Start {
            const char *key, *server, *program;
            std::vector<std::string> env;
        };
        const Start starts[] = {
            {"ibsv-s1", "s1", "vtqibsv", {}},
            {"ibsv-s2", "s2", "vtqibsv", {}},
            {"trnsv-s1", "s1", "vtqtrnsv", {}},
            {"rstd-s1", "s1", "vtqrstd", {"PATH=" + base + "/fakenode:" + (path ? path : "/usr/bin:/bin")}},
        };
        for (const auto &s : starts) {
            vtq::test::LabRunOptions opt;
            opt.ready_timeout = 60;
            opt.out = base + "/" + s.key + ".out";
            opt.env = s.env;
            auto run = std::make_unique<vtq::test::LabRun>();
            if (!run->start(*lab_, s.server, {s.program}, opt))
                return fail_suite(std::string(s.program) + " did not start on " + s.server + ": " + run->output());
            runs_.push_back(std::move(run));
        }
    }
    static void TearDownTestSuite() {
        runs_.clear();
        if (lab_ != nullptr) lab_->destroy();
        delete lab_;
        lab_ = nullptr;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces and to drop to another user";
        ASSERT_TRUE(suite_error_.empty()) << suite_error_;
    }

    static void fail_suite(const std::string &why) { suite_error_ = why; }
    // Server N's second interconnect address.
    static std::string second_address(const std::string &n) { return "127.0.0.1" + n; }

    // s2's information base server stopped and started again: its
    // connections to its peers are new ones.
    void restart_ibsv_s2(const std::string &tag) {
        auto &ibsv_s2 = runs_[1];
        const int ended = ibsv_s2->stop(SIGTERM, std::chrono::seconds(30));
        EXPECT_TRUE(ended == 0 || ended == 128 + SIGTERM) << ended;
        vtq::test::LabRunOptions opt;
        opt.ready_timeout = 60;
        opt.out = lab_->base() + "/ibsv-s2-" + tag + ".out";
        auto run = std::make_unique<vtq::test::LabRun>();
        ASSERT_TRUE(run->start(*lab_, "s2", {"vtqibsv"}, opt)) << run->output();
        ibsv_s2 = std::move(run);
    }

    // Whether s2's information base server reaches s1: request 44 on s2
    // answers s1's wait state, which it takes from s1 over the cluster port.
    bool s2_reaches_s1(Reply *r) {
        *r = request("s2", 44, text("s1", 256), 256);
        return r->result == 0 && r->data.size() == 4u + 572 && host32(r->data, 4 + 564) == 1u &&
               host32(r->data, 4 + 568) == 1u;
    }

    // `n` fresh connections from s2 to s1's API port, one after the other,
    // each made as s2's programs make them (by server name, with the
    // handshake) and sending one peer talk; how many got through.
    int s2_fresh_connections(int n) {
        int through = 0;
        for (int i = 0; i < n; ++i) {
            auto res = lab_->exec("s2", "vtqapiraw -q -s s1 -c 5 0");
            if (res.status == 0) ++through;
            else std::printf("[ figures  ] fresh connection %d from s2: %s", i + 1, res.output.c_str());
        }
        return through;
    }
    static bool shm(const std::string &s, const std::string &args) {
        return lab_->exec(s, "vtqshm " + args).status == 0;
    }
    static std::string tree(const std::string &s) { return lab_->tree(s); }

    // A raw request to a server's own information base server over its
    // local socket (vtqapiraw run as root on that server).
    Reply request(const std::string &s, int code, const Bytes &in, size_t size) {
        static int n = 0;
        std::string of = lab_->base() + "/reply" + std::to_string(++n);
        std::string cmd = "vtqapiraw -q -o " + of + " -z " + std::to_string(size) + " " + std::to_string(code);
        if (!in.empty()) cmd += " " + hex(in);
        auto res = lab_->exec(s, cmd);
        Reply r;
        r.out = res.output;
        auto at = res.output.find("result: 0x");
        if (res.status == 0 && at != std::string::npos)
            r.result = static_cast<uint32_t>(std::stoul(res.output.substr(at + 10, 8), nullptr, 16));
        std::string d = file_text(of);
        r.data.assign(d.begin(), d.end());
        return r;
    }

    // The answers below are timed and checked the same way with a flood
    // held (then they must come while it still holds, within kBoundMs of
    // the time without one) and without one (flood nullptr: the time kept
    // in the *_base_ms_ member to compare with).
    double root_base_ms_ = 0, peer_base_ms_ = 0, rstd_base_ms_ = 0;

    void check_time(Flood *flood, double ms, double *base) {
        if (flood == nullptr) {
            *base = ms;
            return;
        }
        EXPECT_TRUE(flood->held()) << "the flood had ended before the answer";
        EXPECT_LT(ms, *base + kBoundMs) << "without a flood: " << *base << " ms";
    }

    // The root request: s1's server states (request 23), all three online.
    void expect_root_request_answered(Flood *flood, const char *what) {
        auto t0 = Clock::now();
        Reply r = request("s1", 23, {}, 256);
        double ms = ms_since(t0);
        std::printf("[ figures  ] %s: root request on the local socket answered in %.1f ms\n", what, ms);
        ASSERT_EQ(r.result, 0u) << r.out;
        ASSERT_EQ(r.data.size(), 4u + 3 * 568);
        EXPECT_EQ(host32(r.data, 0), 3u);
        check_time(flood, ms, &root_base_ms_);
    }

    // The peer talk: s2 asks for s1's wait state (request 44), which s2's
    // server takes from s1's server over the cluster port.
    void expect_peer_talk_answered(Flood *flood, const char *what) {
        auto t0 = Clock::now();
        Reply r = request("s2", 44, text("s1", 256), 256);
        double ms = ms_since(t0);
        std::printf("[ figures  ] %s: peer talk from s2 answered in %.1f ms\n", what, ms);
        ASSERT_EQ(r.result, 0u) << r.out;
        ASSERT_EQ(r.data.size(), 4u + 572);
        EXPECT_EQ(host32(r.data, 4 + 564), 1u) << "s1 was not reached";
        EXPECT_EQ(host32(r.data, 4 + 568), 1u) << "s1 did not answer its wait state";
        check_time(flood, ms, &peer_base_ms_);
    }

    // A valid request to the REST back end on a new connection: the answer's time.
    void expect_rstd_answered(Flood *flood, const char *what) {
        vtq::test::RstdClient c;
        auto t0 = Clock::now();
        ASSERT_TRUE(c.connect(rstd_port_));
        std::string answer = c.ask(1102, "name", std::chrono::milliseconds(20000));
        double ms = ms_since(t0);
        std::printf("[ figures  ] %s: REST back end request answered in %.1f ms\n", what, ms);
        ASSERT_FALSE(answer.empty()) << "no answer";
        auto j = jsontest::parse(answer);
        EXPECT_EQ(j["result"]["code"].num, 0) << answer;
        EXPECT_EQ(j["servers"].size(), 3u) << answer;
        check_time(flood, ms, &rstd_base_ms_);
    }

    // Where the REST back end listens: ::1 when it can, else 127.0.0.1.
    static std::string rstd_address() {
        vtq::test::RstdClient c;
        if (!c.connect(rstd_port_, std::chrono::milliseconds(5000))) return "";
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getpeername(c.fd(), reinterpret_cast<sockaddr *>(&ss), &len) != 0) return "";
        return ss.ss_family == AF_INET6 ? "::1" : "127.0.0.1";
    }

    static void print(const char *what, const Flood &f, const FloodReport &last) {
        std::printf("[ figures  ] %s: %d connections opened as uid %d (%d refused at once), %d reopened after the "
                    "service closed them\n",
                    what, f.first().opened, f.first().uid, f.first().failed, last.reopened);
    }

    static inline vtq::test::TestLab *lab_ = nullptr;
    static inline std::vector<std::unique_ptr<vtq::test::LabRun>> runs_;
    static inline std::string suite_error_;
    static inline int api_port_ = 0, trn_port_ = 0, http_port_ = 0, rstd_port_ = 0;
};

// 300 silent TCP connections of an unprivileged user from s3's address to
// s1's API port: s1 still answers a root request on its local socket and a
// talk from s2, whose connection needs a handshake of its own meanwhile.
TEST_F(LabFlood, ApiServerAnswersRootAndPeerUnderSilentTcpFromAConfiguredAddress) {
    expect_root_request_answered(nullptr, "API, no flood");
    expect_peer_talk_answered(nullptr, "API, no flood");
    Flood flood;
    ASSERT_TRUE(flood.start(tcp_flood("127.0.0.3", "127.0.0.1", api_port_, true))) << flood.error();
    uid_t uid;
    gid_t gid;
    nobody(&uid, &gid);
    ASSERT_EQ(flood.first().uid, static_cast<int32_t>(uid));
    EXPECT_EQ(flood.first().opened, kFlood);
    std::this_thread::sleep_for(kSettle);
    expect_root_request_answered(&flood, "API, TCP flood");
    expect_peer_talk_answered(&flood, "API, TCP flood");
    auto last = flood.end();
    print("API, TCP flood", flood, last);
    // the service closed what it had no slot for, at once
    EXPECT_GT(last.reopened, 0);
}

// 300 idle connections of root on s1's local socket: a root request is still answered.
TEST_F(LabFlood, ApiServerAnswersRootUnderIdleLocalConnections) {
    expect_root_request_answered(nullptr, "API, no flood");
    expect_peer_talk_answered(nullptr, "API, no flood");
    Flood flood;
    FloodSpec spec;
    spec.dst = unix_addr_of(tree("s1") + "/work/ibsv.sock", &spec.dst_len);
    spec.unprivileged = false;
    spec.reopen = false;  // idle, not closed by the service
    ASSERT_TRUE(flood.start(spec)) << flood.error();
    EXPECT_EQ(flood.first().opened, kFlood);
    std::this_thread::sleep_for(kSettle);
    expect_root_request_answered(&flood, "API, local flood");
    expect_peer_talk_answered(&flood, "API, local flood");
    print("API, local flood", flood, flood.end());
}

// The REST back end's link is for its own user (root here): an unprivileged
// user's 300 silent connections are closed unread, and 300 silent ones of
// its own user wait in its pending set; a valid request on a new connection
// is answered meanwhile, within the header deadline.
TEST_F(LabFlood, RestBackEndAnswersUnderSilentConnections) {
    std::string at = rstd_address();
    ASSERT_FALSE(at.empty()) << "the REST back end does not listen on port " << rstd_port_;
    expect_rstd_answered(nullptr, "REST, no flood");
    {
        Flood flood;
        ASSERT_TRUE(flood.start(tcp_flood("", at, rstd_port_, true))) << flood.error();
        EXPECT_EQ(flood.first().opened, kFlood);
        std::this_thread::sleep_for(kSettle);
        expect_rstd_answered(&flood, "REST, unprivileged flood");
        auto last = flood.end();
        print("REST, unprivileged flood", flood, last);
        EXPECT_GT(last.reopened, 0) << "another user's connections were kept";
    }
    {
        Flood flood;
        // held once: a root flood that reopened what the pending set
        // closes would push out any connection of root, the request's too
        FloodSpec spec = tcp_flood("", at, rstd_port_, false);
        spec.reopen = false;
        ASSERT_TRUE(flood.start(spec)) << flood.error();
        EXPECT_EQ(flood.first().opened, kFlood);
        std::this_thread::sleep_for(kSettle);
        expect_rstd_answered(&flood, "REST, own user's flood");
        print("REST, own user's flood", flood, flood.end());
    }
}

// 300 silent connections of an unprivileged user from s3's address to s1's
// transfer service: s2 still fetches s1's archive.
TEST_F(LabFlood, TransferServiceServesAnotherServerUnderSilentConnections) {
    std::string archive(64 * 1024 + 3, '\0');
    for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>(i * 131 + 7);
    fs::create_directories(tree("s1") + "/work/trnsv");
    std::ofstream(tree("s1") + "/work/trnsv/flood.tar.gz", std::ios::binary) << archive;
    // s2 fetches s1's archive: whole, in time, while the flood (if any) holds.
    double base_ms = 0;
    auto fetch = [&](Flood *flood, const char *what) {
        std::string got = lab_->base() + "/got.tar.gz";
        fs::remove(got);
        auto t0 = Clock::now();
        auto r = lab_->exec("s2", "vtqtrnprobe s1 flood " + got);
        double ms = ms_since(t0);
        if (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
        std::printf("[ figures  ] %s: s2's transfer served in %.1f ms (%s)\n", what, ms, r.output.c_str());
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(file_text(got) == archive);
        check_time(flood, ms, &base_ms);
    };
    fetch(nullptr, "transfer, no flood");
    Flood flood;
    ASSERT_TRUE(flood.start(tcp_flood("127.0.0.3", "127.0.0.1", trn_port_, true))) << flood.error();
    EXPECT_EQ(flood.first().opened, kFlood);
    std::this_thread::sleep_for(kSettle);
    fetch(&flood, "transfer flood");
    auto last = flood.end();
    print("transfer flood", flood, last);
    EXPECT_GT(last.reopened, 0);
}

// Anyone on s2 can use s2's address: an unprivileged user there holds 300
// silent connections from it to s1's API port and 300 to s1's transfer
// port. s2's information base server, restarted meanwhile, still reaches
// s1 (request 44 on s2 answers s1's wait state), s2 still fetches s1's
// archive, and s1 logs the flood in a few lines, not one per connection.
TEST_F(LabFlood, AServerFloodedFromItsOwnAddressStillReachesItsPeer) {
    std::string archive(4096 + 5, 'a');
    fs::create_directories(tree("s1") + "/work/trnsv");
    std::ofstream(tree("s1") + "/work/trnsv/own.tar.gz", std::ios::binary) << archive;
    Flood api_flood, trn_flood;
    ASSERT_TRUE(api_flood.start(tcp_flood("127.0.0.2", "127.0.0.1", api_port_, true))) << api_flood.error();
    ASSERT_TRUE(trn_flood.start(tcp_flood("127.0.0.2", "127.0.0.1", trn_port_, true))) << trn_flood.error();
    uid_t uid;
    gid_t gid;
    nobody(&uid, &gid);
    ASSERT_EQ(api_flood.first().uid, static_cast<int32_t>(uid));
    std::this_thread::sleep_for(kSettle);

    // s2's server restarts under the flood: its connection to s1 is a new one.
    auto &ibsv_s2 = runs_[1];
    const int ended = ibsv_s2->stop(SIGTERM, std::chrono::seconds(30));
    EXPECT_TRUE(ended == 0 || ended == 128 + SIGTERM) << ended;
    {
        vtq::test::LabRunOptions opt;
        opt.ready_timeout = 60;
        opt.out = lab_->base() + "/ibsv-s2-again.out";
        auto run = std::make_unique<vtq::test::LabRun>();
        ASSERT_TRUE(run->start(*lab_, "s2", {"vtqibsv"}, opt)) << run->output();
        ibsv_s2 = std::move(run);
    }
    auto t0 = Clock::now();
    Reply r;
    bool reached = false;
    int tries = 0;
    // A try whose connection was turned away answers 9 for s1; a few tries
    // (each after the back-off window of the last) are allowed.
    while (!reached && Clock::now() - t0 < std::chrono::seconds(20)) {
        r = request("s2", 44, text("s1", 256), 256);
        ++tries;
        reached = r.result == 0 && r.data.size() == 4u + 572 && host32(r.data, 4 + 564) == 1u &&
                  host32(r.data, 4 + 568) == 1u;
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("[ figures  ] own-address flood: restarted s2 reached s1 after %.1f ms (%d tries)\n", ms_since(t0),
                tries);
    EXPECT_TRUE(reached) << "s1 not reached from s2 while the flood held: " << r.out;
    EXPECT_TRUE(api_flood.held());

    std::string got = lab_->base() + "/own.tar.gz";
    bool fetched = false;
    tries = 0;
    vtq::test::CommandResult f;
    t0 = Clock::now();
    while (!fetched && Clock::now() - t0 < std::chrono::seconds(20)) {
        fs::remove(got);
        f = lab_->exec("s2", "vtqtrnprobe s1 own " + got);
        ++tries;
        fetched = f.status == 0 && file_text(got) == archive;
        if (!fetched) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::printf("[ figures  ] own-address flood: s2's transfer served after %.1f ms (%d tries)\n", ms_since(t0), tries);
    EXPECT_TRUE(fetched) << f.output;
    EXPECT_TRUE(trn_flood.held());

    auto api_last = api_flood.end();
    auto trn_last = trn_flood.end();
    print("own-address API flood", api_flood, api_last);
    print("own-address transfer flood", trn_flood, trn_last);
    // Thousands of connections turned away, a few lines about them.
    auto lines_about = [](const std::string &file) {
        std::ifstream in(file);
        size_t n = 0;
        for (std::string l; std::getline(in, l);) n += l.find("127.0.0.2") != std::string::npos;
        return n;
    };
    size_t api_lines = lines_about(tree("s1") + "/log/apisv.log");
    size_t trn_lines = lines_about(lab_->base() + "/trnsv-s1.out");
    std::printf("[ figures  ] own-address flood: %zu API and %zu transfer service lines about 127.0.0.2\n", api_lines,
                trn_lines);
    EXPECT_GT(api_last.reopened, 100);
    EXPECT_LE(api_lines, 20u);
    EXPECT_LE(trn_lines, 20u);
}

// Unprivileged users on s1 and s3 hold 100 silent connections from each of
// their servers' two addresses to s1's API port and 100 to its transfer
// port: four addresses fill their handshake slots, together as many as the
// services' caps in all before those grew with the configured addresses.
// s2's fresh connections, its transfer and its restarted information base
// server reach s1 at their first try.
TEST_F(LabFlood, FloodsFromOtherServersAddressesLeaveAServerItsHandshakeSlots) {
    std::string archive(4096 + 7, 'b');
    fs::create_directories(tree("s1") + "/work/trnsv");
    std::ofstream(tree("s1") + "/work/trnsv/many.tar.gz", std::ios::binary) << archive;
    std::vector<std::unique_ptr<Flood>> floods;
    for (const std::string &from :
         std::vector<std::string>{"127.0.0.1", second_address("1"), "127.0.0.3", second_address("3")})
        for (int port : {api_port_, trn_port_}) {
            FloodSpec spec = tcp_flood(from, "127.0.0.1", port, true);
            spec.count = 100;
            floods.push_back(std::make_unique<Flood>());
            ASSERT_TRUE(floods.back()->start(spec)) << from << ": " << floods.back()->error();
            EXPECT_EQ(floods.back()->first().opened, 100) << from;
        }
    std::this_thread::sleep_for(kSettle);

    EXPECT_EQ(s2_fresh_connections(5), 5);
    std::string got = lab_->base() + "/many.tar.gz";
    auto f = lab_->exec("s2", "vtqtrnprobe s1 many " + got);
    EXPECT_EQ(f.status, 0) << f.output;
    EXPECT_TRUE(file_text(got) == archive);
    restart_ibsv_s2("many");
    Reply r;
    EXPECT_TRUE(s2_reaches_s1(&r)) << "the restarted server did not reach s1 at its first try: " << r.out;

    for (auto &fl : floods) EXPECT_TRUE(fl->held()) << "a flood had ended before the checks";
    int reopened = 0;
    for (auto &fl : floods) reopened += fl->end().reopened;
    std::printf("[ figures  ] floods from four addresses: %d connections reopened after the services closed them\n",
                reopened);
    EXPECT_GT(reopened, 0) << "no address was held to its share";
}

// An unprivileged user on s2 floods s1's API port from s2's own address
// with connections that each send a peer hello at once and are made again
// as fast as s1 closes them: the handshake slots of s2's address are full of
// connections that have spoken, so a hello does not set a connection
// apart, and the oldest gives way to every newcomer. s2's own
// connections come from privileged ports, which the flood cannot bind:
// ten fresh ones and s2's restarted information base server all reach s1
// at their first try.
TEST_F(LabFlood, AHelloFloodFromAServersAddressLeavesItsOwnConnectionsTheirSlots) {
    FloodSpec spec = tcp_flood("127.0.0.2", "127.0.0.1", api_port_, true);
    spec.hello_mode = 1;  // the information base service's
    // Three processes of that user, so that the flood is not held back by
    // one process's own loop.
    Flood floods[3];
    uid_t uid;
    gid_t gid;
    nobody(&uid, &gid);
    for (auto &flood : floods) {
        ASSERT_TRUE(flood.start(spec)) << flood.error();
        ASSERT_EQ(flood.first().uid, static_cast<int32_t>(uid));
    }
    std::this_thread::sleep_for(kSettle);
    auto t0 = Clock::now();
    EXPECT_EQ(s2_fresh_connections(10), 10);
    restart_ibsv_s2("hello");
    Reply r;
    EXPECT_TRUE(s2_reaches_s1(&r)) << "the restarted server did not reach s1 at its first try: " << r.out;
    const double ms = ms_since(t0) + std::chrono::duration<double, std::milli>(kSettle).count();
    int reopened = 0;
    for (auto &flood : floods) {
        EXPECT_TRUE(flood.held());
        reopened += flood.end().reopened;
    }
    std::printf("[ figures  ] hello flood: %d connections made again in about %.0f ms (%.0f a second)\n", reopened,
                ms, reopened / (ms / 1000));
    EXPECT_GT(reopened, 1000) << "the flood was too slow to show anything";
}

}  // namespace
