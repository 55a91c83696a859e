// The user-space heartbeat module: two or three instances in this process,
// each standing for one server on its own loopback address, exchanging real
// datagrams. Records are read back from their documented byte offsets.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <sys/stat.h>

#include "hbwire.h"
#include "vtq_testhelp.h"
#include "vtqhbdev.h"

namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()> &cond, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return cond();
}

template <typename T>
T at(const std::vector<unsigned char> &b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

struct Peer {
    std::string name;
    int id;
    std::string ip;
};

// One module instance standing for server `me` of resource "lan1".
class Node {
public:
    Node(const std::string &dir, const std::vector<Peer> &peers, int me, uint16_t port, int hbto = 2000)
        : peers_(peers) {
        std::string node = dir + "/dev" + std::to_string(me);
        FILE *f = fopen(node.c_str(), "w");
        fclose(f);
        fd_ = hbdev_open(node.c_str());
        EXPECT_GE(fd_, 0);
        KHB_INIT init{};
        std::strcpy(init.type, "lankhb");
        init.maxsv = 32;
        init.maxhbr = 16;
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_INIT, &init), 0);
        KHB_HBINFO hb{};
        hb.hbto = hbto;
        hb.hbint = 100;
        hb.hbrport = port;
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_SET_HBINFO, &hb), 0);
        KHB_SVINFO sv{};
        std::strcpy(sv.name, peers[me].name.c_str());
        sv.priority = peers[me].id;
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_SET_SVINFO, &sv), 0);
        std::vector<KHB_IPINFO> ips(peers.size());
        for (size_t i = 0; i < peers.size(); ++i) {
            std::strcpy(ips[i].name, peers[i].name.c_str());
            ips[i].priority = peers[i].id;
            std::strcpy(ips[i].ip, peers[i].ip.c_str());
        }
        KHB_RSCINFO ri{};
        std::strcpy(ri.name, "lan1");
        ri.cursv = static_cast<int>(peers.size());
        ri.ipinfo = ips.data();
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_SET_RSCINFO, &ri), 0);
        KHB_CLSTAT cl{};
        cl.clstat = 1;
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_SET_CLSTAT, &cl), 0);
    }
    ~Node() {
        if (fd_ >= 0) hbdev_close(fd_);
    }
    int fd() const { return fd_; }
    void start() {
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_START_HBRECV, nullptr), 0) << strerror(errno);
        EXPECT_EQ(hbdev_ioctl(fd_, KHB_REQ_START_HBSEND, nullptr), 0);
    }
    // The raw KHB_SVSTAT array after a status request, as the agent fills it.
    std::vector<unsigned char> status(bool clear = false) {
        std::vector<unsigned char> raw(392 * peers_.size(), 0);
        for (size_t i = 0; i < peers_.size(); ++i) {
            std::memcpy(raw.data() + 392 * i, peers_[i].name.c_str(), peers_[i].name.size());
            int32_t id = peers_[i].id;
            std::memcpy(raw.data() + 392 * i + 256, &id, 4);
        }
        unsigned char rec[64] = {0};
        std::memcpy(rec, "lan1", 4);
        int32_t n = static_cast<int32_t>(peers_.size());
        std::memcpy(rec + 36, &n, 4);
        void *p = raw.data();
        std::memcpy(rec + 56, &p, 8);
        int req = clear ? KHB_REQ_GET_RSCSTAT_AND_CLEAR_PERF : KHB_REQ_GET_RSCSTAT;
        EXPECT_EQ(hbdev_ioctl(fd_, req, rec), 0);
        return raw;
    }
    int32_t stat_of(int i) { return at<int32_t>(status(), 392 * i + 308); }

private:
    std::vector<Peer> peers_;
    int fd_ = -1;
};

class HbDev : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/vtqhbdev.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        // one port for the three instances, each on its own address
        port_ = static_cast<uint16_t>(
            vtq::test::free_port({.addrs = {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, .type = SOCK_DGRAM}));
        peers_ = {{"s1", 0, "127.0.0.1"}, {"s2", 1, "127.0.0.2"}, {"s3", 2, "127.0.0.3"}};
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
    uint16_t port_ = 0;
    std::vector<Peer> peers_;
};

TEST_F(HbDev, OpenNeedsTheNodeAndRequestsNeedInit) {
    EXPECT_EQ(hbdev_open((dir_ + "/missing").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    FILE *f = fopen((dir_ + "/dev").c_str(), "w");
    fclose(f);
    int fd = hbdev_open((dir_ + "/dev").c_str());
    ASSERT_GE(fd, 0);
    KHB_GETVER v{};
    EXPECT_EQ(hbdev_ioctl(fd, KHB_REQ_GETVER, &v), 0);
    EXPECT_EQ(at<uint64_t>(std::vector<unsigned char>(reinterpret_cast<unsigned char *>(&v),
                                                      reinterpret_cast<unsigned char *>(&v) + 56),
                           32),
              1000u);
    KHB_TORATIO t{};
    t.toratio = 2;
    EXPECT_EQ(hbdev_ioctl(fd, KHB_REQ_SET_TORATIO, &t), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hbdev_ioctl(fd, 77, &t), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(hbdev_ioctl(fd, KHB_REQ_SET_TORATIO, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(hbdev_close(fd), 0);
    EXPECT_EQ(hbdev_ioctl(fd, KHB_REQ_GETVER, &v), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(HbDev, ServersSeeEachOtherGoDownAndCountTheirPackets) {
    Node a(dir_, peers_, 0, port_), b(dir_, peers_, 1, port_);
    // before anything arrives: the SET_RSCSTAT value (2 by default)
    EXPECT_EQ(a.stat_of(1), 2);
    a.start();
    b.start();
    ASSERT_TRUE(wait_for([&] { return a.stat_of(1) == 1 && b.stat_of(0) == 1; }));
    auto raw = a.status();
    EXPECT_EQ(at<int32_t>(raw, 392 * 1 + 312), 1);   // s2's cluster state
    EXPECT_GT(at<uint32_t>(raw, 392 * 1 + 316), 0u); // its sequence number
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t now = ts.tv_sec * 1000ull + ts.tv_nsec / 1000000;
    uint64_t last = at<uint64_t>(raw, 392 * 1 + 320);
    EXPECT_LE(last, now);
    EXPECT_LT(now - last, 5000u);
    EXPECT_EQ(at<int32_t>(raw, 308), 1);  // own server while sending
    EXPECT_EQ(at<int32_t>(raw, 392 * 2 + 308), 2);  // s3 never heard
    // statistics: sent to s2 and s3 (s3 has no listener, sendto still succeeds), received from s2
    std::this_thread::sleep_for(400ms);
    auto perf = a.status(true);
    uint32_t recv_count = at<uint32_t>(perf, 392 + 372);
    uint32_t send_count = at<uint32_t>(perf, 392 + 352);
    EXPECT_GT(recv_count, 0u);
    EXPECT_GT(send_count, 0u);
    EXPECT_GE(at<uint32_t>(perf, 392 + 372 + 16), at<uint32_t>(perf, 392 + 372 + 12));  // max >= min
    auto cleared = a.status(true);
    EXPECT_LE(at<uint32_t>(cleared, 392 + 372), 2u);  // started afresh
    // b stops sending: after hbto (2 s) a reports it offline
    EXPECT_EQ(hbdev_ioctl(b.fd(), KHB_REQ_STOP_HBSEND, nullptr), 0);
    ASSERT_TRUE(wait_for([&] { return a.stat_of(1) == 2; }));
}

TEST_F(HbDev, DownAndDyingNoticesAndTheirSenders) {
    Node a(dir_, peers_, 0, port_), b(dir_, peers_, 1, port_);
    a.start();
    b.start();
    ASSERT_TRUE(wait_for([&] { return a.stat_of(1) == 1; }));
    EXPECT_EQ(hbdev_ioctl(b.fd(), KHB_REQ_STOP_HBSEND, nullptr), 0);
    KHB_SEND_DOWNHB dp{};
    dp.count = 2;
    dp.interval = 50;
    ASSERT_EQ(hbdev_ioctl(b.fd(), KHB_REQ_SEND_DOWNHB, &dp), 0);
    ASSERT_TRUE(wait_for([&] { return a.stat_of(1) == KHB_STAT_DOWN; }));
    std::this_thread::sleep_for(300ms);  // both down notices are out
    ASSERT_EQ(hbdev_ioctl(b.fd(), VTQHBDEV_SEND_DYINGHB, &dp), 0);
    ASSERT_TRUE(wait_for([&] { return a.stat_of(1) == KHB_STAT_DYING; }));
    std::this_thread::sleep_for(300ms);  // both dying notices are out
    // a datagram claiming to be s2 but sent from another address is dropped
    vtqhbdev_stats before{}, after{};
    ASSERT_EQ(hbdev_stats(a.fd(), &before), 0);
    unsigned char wire[308] = {0};
    std::memcpy(wire, "VKHB", 4);
    wire[4] = 1;
    wire[5] = 1;
    uint32_t v = htonl(1);
    std::memcpy(wire + 8, &v, 4);
    std::memcpy(wire + 12, &v, 4);
    std::memcpy(wire + 20, "lan1", 4);
    std::memcpy(wire + 52, "s2", 2);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.9", &src.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(port_);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
    ASSERT_EQ(sendto(s, wire, sizeof wire, 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 308);
    ASSERT_TRUE(wait_for([&] {
        hbdev_stats(a.fd(), &after);
        return after.dropped > before.dropped;
    }));
    EXPECT_EQ(a.stat_of(1), KHB_STAT_DYING);
    // the same bytes from s2's own address count
    close(s);
    s = socket(AF_INET, SOCK_DGRAM, 0);
    inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
    ASSERT_EQ(sendto(s, wire, sizeof wire, 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 308);
    ASSERT_TRUE(wait_for([&] { return a.stat_of(1) == 1; })) << hbdev_stats(a.fd(), &after) << " " << after.accepted << " " << after.dropped;
    close(s);
}

TEST_F(HbDev, TermStopsEverythingAndAnUnknownServerIsLeftOut) {
    Node a(dir_, peers_, 0, port_);
    a.start();
    // a name the module was not given comes back with an empty name
    std::vector<unsigned char> raw(392, 0);
    std::memcpy(raw.data(), "nobody", 6);
    KHB_RSCSTAT r{};
    std::strcpy(r.name, "lan1");
    r.cursv = 1;
    r.svstat = reinterpret_cast<KHB_SVSTAT *>(raw.data());
    ASSERT_EQ(hbdev_ioctl(a.fd(), KHB_REQ_GET_RSCSTAT, &r), 0);
    EXPECT_EQ(raw[0], 0);
    std::strcpy(r.name, "other");
    EXPECT_EQ(hbdev_ioctl(a.fd(), KHB_REQ_GET_RSCSTAT, &r), -1);
    EXPECT_EQ(errno, ENOENT);
    KHB_TERM t{};
    std::strcpy(t.type, "lankhb");
    EXPECT_EQ(hbdev_ioctl(a.fd(), KHB_REQ_TERM, &t), 0);
    EXPECT_EQ(hbdev_ioctl(a.fd(), KHB_REQ_START_HBSEND, nullptr), -1);
    // the port is free again: a second instance binds it
    Node b(dir_, peers_, 0, port_);
    b.start();
}

// ---- datagrams signed with the cluster key ----------------------------------

// An install tree (VTQ_INSTALL_DIR) with or without a cluster key; the module
// reads the key at INIT and at each start.
void make_tree(const std::string &tree, const std::string &key) {
    std::filesystem::create_directories(tree + "/etc");
    if (key.empty()) return;
    std::string path = tree + "/etc/cluster.key";
    std::ofstream(path, std::ios::binary) << key;
    chmod(path.c_str(), 0600);
}

uint64_t stat_count(int fd, uint64_t vtqhbdev_stats::*field) {
    vtqhbdev_stats st{};
    hbdev_stats(fd, &st);
    return st.*field;
}

size_t count_lines(const std::string &path, const std::string &text) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
    return n;
}

class HbDevSigned : public HbDev {
protected:
    void SetUp() override {
        HbDev::SetUp();
        key_ = std::string("0123456789abcdef0123456789ABCDEF", 32);
        make_tree(dir_ + "/keyed", key_);
        make_tree(dir_ + "/bare", "");
    }
    void TearDown() override {
        unsetenv("VTQ_INSTALL_DIR");
        HbDev::TearDown();
    }
    void use_tree(const std::string &name) { setenv("VTQ_INSTALL_DIR", (dir_ + "/" + name).c_str(), 1); }
    // Sends raw bytes to the receive port of 127.0.0.1 from `from`.
    void send_raw(const std::string &from, const unsigned char *buf, size_t len) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &src.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        dst.sin_port = htons(port_);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src), 0);
        EXPECT_EQ(sendto(s, buf, len, 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst), static_cast<ssize_t>(len));
        close(s);
    }
    static vtq::hbwire::Datagram from_s2(uint8_t kind, uint32_t seq, uint64_t session) {
        vtq::hbwire::Datagram d;
        d.kind = kind;
        d.priority = 1;
        d.clstat = 1;
        d.seq = seq;
        d.rsc = "lan1";
        d.name = "s2";
        d.session = session;
        return d;
    }
    std::string key_;
};

// Real modules that share the key hear each other; a datagram that is
// unsigned, signed with another key or sent again is dropped and changes
// nothing, while fresh signed ones count; drops are logged at a bounded rate.
TEST_F(HbDevSigned, OnlyFreshDatagramsSignedWithTheKeyCount) {
    use_tree("keyed");
    Node a(dir_, peers_, 0, port_, 30000), b(dir_, peers_, 1, port_, 30000);
    a.start();
    b.start();
    ASSERT_TRUE(wait_for([&] { return a.stat_of(1) == 1 && b.stat_of(0) == 1; }));
    EXPECT_EQ(stat_count(a.fd(), &vtqhbdev_stats::unauthenticated), 0u);
    EXPECT_EQ(stat_count(a.fd(), &vtqhbdev_stats::replayed), 0u);
    // from here on only the test's datagrams speak for s2
    ASSERT_EQ(hbdev_ioctl(b.fd(), KHB_REQ_STOP_HBSEND, nullptr), 0);
    std::this_thread::sleep_for(300ms);
    using namespace vtq::hbwire;
    unsigned char wire[kSignedSize];
    auto expect_drop = [&](uint64_t vtqhbdev_stats::*field, const unsigned char *buf, size_t len) {
        uint64_t before = stat_count(a.fd(), field);
        send_raw("127.0.0.2", buf, len);
        ASSERT_TRUE(wait_for([&] { return stat_count(a.fd(), field) > before; }, 10s));
        EXPECT_EQ(a.stat_of(1), 1) << "a dropped datagram changed the state";
    };
    // unsigned dying notice
    encode(from_s2(kKindDying, 1000, 0), wire);
    expect_drop(&vtqhbdev_stats::unauthenticated, wire, kWireSize);
    // dying notice signed with another key
    std::string other(32, 'x');
    ASSERT_TRUE(encode_signed(from_s2(kKindDying, 1000, 7), reinterpret_cast<const unsigned char *>(other.data()),
                              other.size(), wire));
    expect_drop(&vtqhbdev_stats::unauthenticated, wire, kSignedSize);
    // a byte changed after signing
    ASSERT_TRUE(encode_signed(from_s2(kKindDying, 1000, 7), reinterpret_cast<const unsigned char *>(key_.data()),
                              key_.size(), wire));
    wire[12] ^= 1;
    expect_drop(&vtqhbdev_stats::unauthenticated, wire, kSignedSize);
    // rightly signed: the notice counts
    unsigned char dying[kSignedSize];
    ASSERT_TRUE(encode_signed(from_s2(kKindDying, 5, 7), reinterpret_cast<const unsigned char *>(key_.data()),
                              key_.size(), dying));
    send_raw("127.0.0.2", dying, kSignedSize);
    ASSERT_TRUE(wait_for([&] { return a.stat_of(1) == KHB_STAT_DYING; }, 10s));
    ASSERT_TRUE(encode_signed(from_s2(kKindHeartbeat, 6, 7), reinterpret_cast<const unsigned char *>(key_.data()),
                              key_.size(), wire));
    send_raw("127.0.0.2", wire, kSignedSize);
    ASSERT_TRUE(wait_for([&] { return a.stat_of(1) == 1; }, 10s));
    // the recorded notice sent again, and the heartbeat too
    expect_drop(&vtqhbdev_stats::replayed, dying, kSignedSize);
    expect_drop(&vtqhbdev_stats::replayed, wire, kSignedSize);
    // another session of the same sender (a restarted module) is heard
    ASSERT_TRUE(encode_signed(from_s2(kKindDying, 1, 8), reinterpret_cast<const unsigned char *>(key_.data()),
                              key_.size(), wire));
    send_raw("127.0.0.2", wire, kSignedSize);
    ASSERT_TRUE(wait_for([&] { return a.stat_of(1) == KHB_STAT_DYING; }, 10s));
    // three unauthenticated drops, one log line for them within the minute
    std::string log = dir_ + "/keyed/log/hbdev.log";
    EXPECT_EQ(count_lines(log, "datagrams are signed and checked with the cluster key"), 2u);  // a and b
    EXPECT_EQ(count_lines(log, "unsigned (the cluster key is in use)"), 1u);
    EXPECT_EQ(count_lines(log, "signature does not match the cluster key"), 1u);
    EXPECT_EQ(count_lines(log, "replayed (sequence number already seen)"), 1u);
}

// A receiver keeps what it accepted across its restart (the seen file of
// its install tree): 20 heartbeats and a dying notice of s2, accepted live
// and recorded, are all refused when sent again to the restarted receiver
// and change no state; s2's next datagram of that session and a new
// session of s2 are heard. The file is written while the module runs, not
// only at its end.
TEST_F(HbDevSigned, ARestartedReceiverRefusesWhatItHadAccepted) {
    use_tree("keyed");
    using namespace vtq::hbwire;
    auto sign = [&](uint8_t kind, uint32_t seq, uint64_t session) {
        std::vector<unsigned char> w(kSignedSize);
        EXPECT_TRUE(encode_signed(from_s2(kind, seq, session), reinterpret_cast<const unsigned char *>(key_.data()),
                                  key_.size(), w.data()));
        return w;
    };
    std::vector<std::vector<unsigned char>> recorded;
    for (uint32_t q = 1; q <= 20; ++q) recorded.push_back(sign(kKindHeartbeat, q, 0x7007));
    recorded.push_back(sign(kKindDying, 21, 0x7007));
    const std::string file = dir_ + "/keyed/work/hbdev/seen-s1";
    auto file_text = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    {
        Node a(dir_, peers_, 0, port_, 30000);
        ASSERT_EQ(hbdev_ioctl(a.fd(), KHB_REQ_START_HBRECV, nullptr), 0) << strerror(errno);
        for (const auto &w : recorded) send_raw("127.0.0.2", w.data(), w.size());  // live
        ASSERT_TRUE(wait_for([&] { return stat_count(a.fd(), &vtqhbdev_stats::accepted) == recorded.size(); }, 10s));
        EXPECT_EQ(a.stat_of(1), KHB_STAT_DYING);
        const std::string line = "lan1\t1\ts2\t0000000000007007\t21\n";
        EXPECT_TRUE(wait_for([&] { return file_text().find(line) != std::string::npos; }, 10s)) << file_text();
        struct stat st{};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // lines that do not parse are skipped, the others still count
    std::ofstream(file, std::ios::app) << "lan1\t1\ts2\tnot-a-session\t99\nlan1\tx\ts2\t0000000000007007\t1\n"
                                       << "lan1\t1\ts2\t0000000000007007\t-5\nlan1\t1\ts2\t0000000000007007\t3";
    Node a(dir_, peers_, 0, port_, 30000);  // the receiver, restarted
    ASSERT_EQ(hbdev_ioctl(a.fd(), KHB_REQ_START_HBRECV, nullptr), 0) << strerror(errno);
    EXPECT_EQ(a.stat_of(1), 2);
    EXPECT_EQ(count_lines(dir_ + "/keyed/log/hbdev.log",
                          file + ": 4 line(s) cannot be read and are skipped; replay protection of their sessions "
                                 "starts afresh."),
              1u);
    for (const auto &w : recorded) send_raw("127.0.0.2", w.data(), w.size());  // replayed
    ASSERT_TRUE(
        wait_for([&] { return stat_count(a.fd(), &vtqhbdev_stats::replayed) == recorded.size(); }, 10s))
        << stat_count(a.fd(), &vtqhbdev_stats::replayed) << " of " << recorded.size() << " refused";
    EXPECT_EQ(stat_count(a.fd(), &vtqhbdev_stats::accepted), 0u);
    EXPECT_EQ(a.stat_of(1), 2) << "a replay changed the state";
    // the sender goes on in its session, or starts a new one: heard
    auto next = sign(kKindHeartbeat, 22, 0x7007);
    send_raw("127.0.0.2", next.data(), next.size());
    ASSERT_TRUE(wait_for([&] { return a.stat_of(1) == 1; }, 10s));
    auto dying = sign(kKindDying, 1, 0x8008);
    send_raw("127.0.0.2", dying.data(), dying.size());
    EXPECT_TRUE(wait_for([&] { return a.stat_of(1) == KHB_STAT_DYING; }, 10s));
}

// A seen file that cannot be used is reported once as an ERROR naming the
// file and the reason, and the receiver starts without it and takes live
// heartbeats; a missing file (the first start) is no fault. Neither the
// link's target nor the FIFO is read (a FIFO without a writer would block).
TEST_F(HbDevSigned, AnUnusableSeenFileIsReportedAndReceivingStillStarts) {
    use_tree("keyed");
    using namespace vtq::hbwire;
    const std::string file = dir_ + "/keyed/work/hbdev/seen-s1";
    const std::string log = dir_ + "/keyed/log/hbdev.log";
    const std::string good = std::string("vtqhbdev-seen 1\n") + "lan1\t1\ts2\t0000000000007007\t21\n";
    auto write = [](const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; };
    struct Case {
        const char *kind;
        std::function<void()> make;
        std::string why;  // "" = no ERROR line
    };
    const std::vector<Case> cases = {
        {"absent", [] {}, ""},
        {"corrupt", [&] { write(file, "\x7f\x01garbage\nlan1\t1\ts2\t0000000000007007\t21\n"); },
         "its first line is not \"vtqhbdev-seen 1\""},
        {"empty", [&] { write(file, ""); }, "it is empty"},
        {"truncated", [&] { write(file, "vtqhbdev-se"); }, "it ends within its first line"},
        {"symlink",
         [&] {
             write(dir_ + "/elsewhere", good);
             ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), file.c_str()), 0);
         },
         "it is a symbolic link"},
        {"fifo", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "it is a FIFO"},
        {"folder", [&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }, "it is a folder"},
        {"too large",
         [&] {
             write(file, good);
             ASSERT_EQ(truncate(file.c_str(), (1 << 20) + 1), 0);
         },
         "it is larger than 1048576 bytes"},
    };
    uint64_t session = 0x9000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        std::error_code ec;
        std::filesystem::remove_all(file, ec);
        std::filesystem::create_directories(dir_ + "/keyed/work/hbdev");
        ASSERT_NO_FATAL_FAILURE(c.make());
        const size_t before = count_lines(log, "cannot be used");
        Node a(dir_, peers_, 0, port_, 30000);
        ASSERT_EQ(hbdev_ioctl(a.fd(), KHB_REQ_START_HBRECV, nullptr), 0) << strerror(errno);
        if (c.why.empty()) {
            EXPECT_EQ(count_lines(log, "cannot be used"), before);
        } else {
            EXPECT_EQ(count_lines(log, "cannot be used"), before + 1);
            EXPECT_EQ(count_lines(log, "] ERROR hbdev.cpp:"), count_lines(log, "] ERROR "));
            EXPECT_EQ(count_lines(log, file + " cannot be used: " + c.why + "; replay protection starts afresh."),
                      1u);
        }
        // live heartbeats of a new session are heard
        ++session;
        std::vector<unsigned char> w(kSignedSize);
        for (uint32_t q = 1; q <= 3; ++q) {
            ASSERT_TRUE(encode_signed(from_s2(kKindHeartbeat, q, session),
                                      reinterpret_cast<const unsigned char *>(key_.data()), key_.size(), w.data()));
            send_raw("127.0.0.2", w.data(), w.size());
        }
        EXPECT_TRUE(wait_for([&] { return stat_count(a.fd(), &vtqhbdev_stats::accepted) == 3; }, 10s));
        EXPECT_TRUE(wait_for([&] { return a.stat_of(1) == 1; }, 10s));
        EXPECT_EQ(stat_count(a.fd(), &vtqhbdev_stats::replayed), 0u);
    }
    // the link's target was left as it was
    std::ifstream in(dir_ + "/elsewhere");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), good);
}

// A module with the key and one without do not hear each other: neither
// form is taken for the other, and the keyless one says so in its log.
TEST_F(HbDevSigned, AModuleWithoutTheKeyIsNotHeard) {
    use_tree("keyed");
    Node a(dir_, peers_, 0, port_);
    a.start();
    use_tree("bare");
    Node b(dir_, peers_, 1, port_);
    b.start();
    ASSERT_TRUE(wait_for([&] {
        return stat_count(a.fd(), &vtqhbdev_stats::unauthenticated) > 2 &&
               stat_count(b.fd(), &vtqhbdev_stats::unauthenticated) > 2;
    }));
    EXPECT_EQ(a.stat_of(1), 2);
    EXPECT_EQ(b.stat_of(0), 2);
    EXPECT_EQ(stat_count(a.fd(), &vtqhbdev_stats::accepted), 0u);
    EXPECT_EQ(stat_count(b.fd(), &vtqhbdev_stats::accepted), 0u);
    std::string bare_log = dir_ + "/bare/log/hbdev.log";
    EXPECT_EQ(count_lines(bare_log, "heartbeat datagrams are not authenticated: no key file"), 1u);
    EXPECT_EQ(count_lines(bare_log, "signed, but this server has no usable cluster key"), 1u);
}

}  // namespace
