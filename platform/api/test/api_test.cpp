// The API libraries end to end: an echo server on libvtqapisv (in this
// process or as the vtqapi_echosv program) and clients on libvtqapicl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apiconf.h"
#include "echo_handler.h"
#include "frame.h"
#include "netio.h"
#include "peerauth.h"
#include "peerport.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"
#include "vtqapi_direct.h"
#include "vtqapicl.h"
#include "vtqapisv.h"
#include "vtqxml.h"

using namespace std::chrono;
using vtq::test::Child;
using vtq::test::InstallTree;

namespace {

using Bytes = std::vector<unsigned char>;

// Test data that depends on position and seed: seed 3 gives 3, 34, 65 and so on. It repeats after
// 256 bytes, and seeds that differ by a multiple of 256 give the same bytes.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 31 + seed) & 0xff);
    return b;
}

// Copies the int in the host's own byte order, which suits a handler running on the same machine;
// 1000 becomes e8 03 00 00 on a little-endian host.
Bytes int_bytes(int v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

double seconds_since(steady_clock::time_point t) {
    return duration<double>(steady_clock::now() - t).count();
}

std::string echosv() { return vtq::test::built_bin_dir() + "/vtqapi_echosv"; }

// A raw stream connection to a Unix socket, for bytes the library would never send.
int raw_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // At most size - 1 bytes are copied into a zeroed structure, so the path stays terminated even
    // when it is cut.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    // Bounds a later read to 10 seconds, so a server that neither answers nor closes fails the
    // test instead of hanging it.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// A TCP socket bound to addr on a port the kernel picks, listening with
// `backlog` unless that is negative; *sa is its address. -1 on failure.
int bound_tcp(const char *addr, int backlog, sockaddr_in *sa) {
    int port = 0;
    int fd = vtq::test::bound_port(&port, addr, backlog);
    *sa = sockaddr_in{};
    sa->sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa->sin_addr);
    sa->sin_port = htons(static_cast<uint16_t>(port));
    return fd;
}

// Reads until EOF or n bytes; returns the bytes read.
Bytes read_some(int fd, size_t n) {
    Bytes b(n);
    size_t got = 0;
    // End of stream, an error and the receive time-out all end the loop alike, so a caller sees
    // just a shorter result. Asking for one byte more than expected therefore also shows whether
    // the stream ended.
    while (got < n) {
        ssize_t r = read(fd, b.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
}

// The caller must make sure that four bytes exist from off on; there is no check here.
uint32_t be32_at(const Bytes &b, size_t off) {
    return (uint32_t(b[off]) << 24) | (uint32_t(b[off + 1]) << 16) | (uint32_t(b[off + 2]) << 8) | b[off + 3];
}

// Builds the 16-byte request header by hand, so tests can send values the client library would
// not: magic at 0, version 1 at 4, mode at 5, code at 8 and payload length at 12. The numbers are
// big-endian; a length of 262144 is stored as 00 04 00 00.
Bytes request_header(uint32_t magic, uint8_t mode, uint32_t code, uint32_t len) {
    Bytes b(16, 0);
    auto put = [&](size_t off, uint32_t v) {
        b[off] = v >> 24;
        b[off + 1] = v >> 16;
        b[off + 2] = v >> 8;
        b[off + 3] = v;
    };
    put(0, magic);
    b[4] = 1;
    b[5] = mode;
    put(8, code);
    put(12, len);
    return b;
}

// A fresh cluster key of 32 random bytes.
std::string new_key() {
    // The key may contain zero bytes, so it has to be passed on with its size and not as a C
    // string.
    std::string k(32, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(k.data(), 32);
    return k;
}

// The peak virtual size of this process in kB, or -1 when the line is missing. The value is a
// high-water mark, so a large allocation shows even after it was freed.
long vm_peak_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmPeak:", 0) == 0) return std::atol(line.c_str() + 7);
    return -1;
}

// Every test gets its own tree (socket folder) and an in-process echo server
// on the Unix socket, optionally also on TCP.
class ApiTest : public ::testing::Test {
protected:
    // Must stay the first member: sock is initialised from tree, and members are initialised in
    // the order of their declaration.
    InstallTree tree;
    std::string sock = tree.path("work/ibsv.sock");
    std::string key = new_key();
    // Tells TearDown whether a server is left to stop. A test that calls apisv_term or
    // apisv_init_ex itself has to keep it up to date.
    bool serving = false;

    void SetUp() override {
        // TCP peers, the in-process ones included, prove they hold this key.
        tree.write_file("etc/cluster.key", key, 0600);
        // The time-outs are set without a handle and outlast a test, so values such as the 1
        // second some tests choose are put back here.
        apicl_settout(APICL_DEFAULT_TOUT);
        apicl_set_ibconnto(APICL_DEFAULT_CONNTO);
    }
    void TearDown() override {
        if (serving) apisv_term();
    }
    // Starts the in-process echo server. An empty allow list leaves peer_allowed as ServerOptions
    // has it, and tweak runs last, so it can override what was set before. A failed ASSERT leaves
    // just this helper: the calling test goes on and fails at its next step.
    void serve(int mode = CONN_MODE_IB, const std::string &tcp = "", std::vector<std::string> allow = {},
               const std::function<void(vtq::api::ServerOptions &)> &tweak = nullptr) {
        vtq::api::ServerOptions o;
        o.unix_path = sock;
        o.tcp_addr = tcp;
        if (!allow.empty()) {
            // The list is captured by value, because the server calls this long after serve() has
            // returned and its parameter is gone.
            o.peer_allowed = [allow](const sockaddr_storage &ss) {
                for (const auto &a : allow) {
                    sockaddr_storage c;
                    // Port 0 is enough here, since same_address compares hosts without their
                    // ports.
                    if (vtq::api::parse_addr(a, 0, &c, nullptr) && vtq::api::same_address(c, ss)) return true;
                }
                return false;
            };
        }
        if (tweak) tweak(o);
        ASSERT_EQ(0, vtq::api::apisv_init_ex(echo::handler, mode, o));
        serving = true;
    }
    APICL_HANDLE connect_local(int mode = CONN_MODE_IB) {
        APICL_HANDLE h = nullptr;
        // A failed connect is recorded without ending the test, and the caller then gets a null
        // handle.
        EXPECT_EQ(0, apicl_connect_unix(sock.c_str(), mode, &h));
        return h;
    }
};

TEST_F(ApiTest, EchoOfEverySizeUpToTheCap) {
    serve();
    APICL_HANDLE h = connect_local();
    for (size_t n : {size_t{1}, size_t{15}, size_t{4096}, size_t{100000}, size_t{VTQ_API_MAX_PAYLOAD}}) {
        // The buffer is 8 bytes larger than the reply, so osize has to come back changed, from n +
        // 8 to n; a call that left it alone would be noticed.
        Bytes in = pattern(n, static_cast<unsigned>(n)), out(n + 8, 0);
        int osize = static_cast<int>(out.size());
        ASSERT_EQ(0, apicl_request(h, 1, in.data(), static_cast<int>(n), out.data(), &osize)) << n;
        ASSERT_EQ(static_cast<int>(n), osize);
        out.resize(n);
        EXPECT_EQ(in, out) << n;
    }
    EXPECT_EQ(0, apicl_close(h));
}

TEST_F(ApiTest, RequestWithoutDataArrivesAsNullAndZero) {
    serve();
    APICL_HANDLE h = connect_local();
    // The reply is a pair of ints: whether the entry saw a null pointer, and the size it saw. Both
    // start as -1, so a field that was not written cannot pass for 0 or 1.
    int rec[2] = {-1, -1}, osize = sizeof rec;
    ASSERT_EQ(0, apicl_request(h, 7, nullptr, 0, rec, &osize));
    EXPECT_EQ(8, osize);
    EXPECT_EQ(1, rec[0]);
    EXPECT_EQ(0, rec[1]);
    Bytes one{0x42};
    // osize is the buffer's capacity on the way in and the reply's length on the way out, so it is
    // set anew before the next request.
    osize = sizeof rec;
    ASSERT_EQ(0, apicl_request(h, 7, one.data(), 1, rec, &osize));
    EXPECT_EQ(0, rec[0]);
    EXPECT_EQ(1, rec[1]);
    apicl_close(h);
}

TEST_F(ApiTest, ManyClientsAreServedAtOnce) {
    serve();
    constexpr int kClients = 12;
    // All clients must be inside the request entry together for the
    // rendezvous to complete: one thread per connection.
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    for (int i = 0; i < kClients; ++i) {
        ts.emplace_back([&, i] {
            APICL_HANDLE h = nullptr;
            if (apicl_connect_unix(sock.c_str(), CONN_MODE_IB, &h) != 0) return;
            Bytes want = int_bytes(kClients);
            int seen = 0, osize = 4;
            // The number that comes back must reach 12, which takes all twelve requests being
            // inside the entry at one moment; a server working through its connections one by one
            // could not get there.
            if (apicl_request(h, 5, want.data(), 4, &seen, &osize) == 0 && seen >= kClients) ++ok;
            for (int k = 0; k < 40; ++k) {
                // Clients use different seeds, so a reply sent to the wrong connection shows even
                // when the sizes agree: client 0 in round 13 and client 1 in round 0 both send 113
                // bytes, with seeds 13 and 100.
                Bytes in = pattern(100 + i * 13 + k, i * 100 + k), out(in.size());
                int os = static_cast<int>(out.size());
                if (apicl_request(h, 1, in.data(), static_cast<int>(in.size()), out.data(), &os) != 0 ||
                    out != in) {
                    // Puts the total out of reach instead of taking one off: with one failing
                    // client it ends at 12 - 1000 = -988, which cannot be mistaken for a full
                    // count.
                    ok -= 1000;
                    break;
                }
            }
            apicl_close(h);
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(kClients, ok.load());
}

TEST_F(ApiTest, OneHandleSharedByThreadsKeepsRepliesApart) {
    serve();
    APICL_HANDLE h = connect_local();
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&, i] {
            for (int k = 0; k < 50; ++k) {
                // Each thread has its own length, 64 to 71 bytes, which tells replies apart where
                // patterns start alike. Thread 0 in round 0 has seed 0 and thread 1 in round 24
                // has seed 1024, the same modulo 256, but 65 bytes do not fit the 64-byte buffer.
                Bytes in = pattern(64 + i, i * 1000 + k), out(in.size());
                int os = static_cast<int>(out.size());
                if (apicl_request(h, 1, in.data(), static_cast<int>(in.size()), out.data(), &os) != 0 || out != in)
                    ++bad;
            }
        });
    }
    for (auto &t : ts) t.join();
    EXPECT_EQ(0, bad.load());
    apicl_close(h);
}

TEST_F(ApiTest, ReplyLargerThanTheBufferReportsItsSizeAndKeepsTheConnection) {
    serve();
    APICL_HANDLE h = connect_local();
    // The filler 0xAA makes a partial copy visible: after the refused reply all 100 bytes must
    // still hold it.
    Bytes n1000 = int_bytes(1000), out(100, 0xAA);
    int osize = 100;
    EXPECT_EQ(AC_ERROR_BUFFER, apicl_request(h, 3, n1000.data(), 4, out.data(), &osize));
    EXPECT_EQ(1000, osize);
    EXPECT_EQ(Bytes(100, 0xAA), out) << "nothing is copied";

    // Size query: no buffer at all.
    osize = 0;
    EXPECT_EQ(AC_ERROR_BUFFER, apicl_request(h, 3, n1000.data(), 4, nullptr, &osize));
    EXPECT_EQ(1000, osize);

    // The same connection goes on with the next request.
    Bytes n100 = int_bytes(100);
    // osize holds 1000 after the failed calls. Left like that it would announce ten times the room
    // that out really has.
    osize = 100;
    ASSERT_EQ(0, apicl_request(h, 3, n100.data(), 4, out.data(), &osize));
    EXPECT_EQ(100, osize);
    // The expected reply byte is i * 7 cut to 8 bits; for i = 40 that is 280, so 24.
    for (int i = 0; i < 100; ++i) ASSERT_EQ((i * 7) & 0xff, out[i]);
    apicl_close(h);
}

TEST_F(ApiTest, ServerResultPassesThroughUnchangedWithoutData) {
    serve();
    APICL_HANDLE h = connect_local();
    // AC_ERROR_DOWN is in the list on purpose: a server may return a number the client library
    // also uses for a broken connection. The next turn uses the same handle, so such a result must
    // not mark it dead.
    for (int result : {0x8000010, 0x8000032, AC_ERROR_DOWN, -1, 1}) {
        Bytes in = int_bytes(result), out(16, 0x5A);
        int osize = 16;
        EXPECT_EQ(result, apicl_request(h, 2, in.data(), 4, out.data(), &osize)) << std::hex << result;
        // A result other than 0 comes without data, so the 16 passed in has to be replaced by 0.
        EXPECT_EQ(0, osize);
        EXPECT_EQ(Bytes(16, 0x5A), out);
    }
    // and the connection still works
    Bytes in = pattern(10, 1), out(10);
    int osize = 10;
    EXPECT_EQ(0, apicl_rc_talk(h, in.data(), 10, out.data(), &osize));
    EXPECT_EQ(in, out);
    apicl_close(h);
}

TEST_F(ApiTest, NullClosedAndUnknownHandlesAreNotConnected) {
    serve();
    int osize = 0;
    EXPECT_EQ(AC_ERROR_NOTCONN, apicl_rc_talk(nullptr, nullptr, 0, nullptr, &osize));
    APICL_HANDLE h = connect_local();
    EXPECT_EQ(0, apicl_close(h));
    EXPECT_EQ(AC_ERROR_NOTCONN, apicl_rc_talk(h, nullptr, 0, nullptr, &osize));
    EXPECT_EQ(AC_ERROR_NOTCONN, apicl_close(h));
    EXPECT_EQ(AC_ERROR_NOTCONN, apicl_close(nullptr));
    // A value that was not handed out as a handle must give an error code too, although it points
    // to nothing.
    EXPECT_EQ(AC_ERROR_NOTCONN, apicl_request(reinterpret_cast<APICL_HANDLE>(0x7777777), 1, nullptr, 0, nullptr, &osize));
}

TEST_F(ApiTest, CloseFromAnotherThreadEndsARunningRequest) {
    serve();
    APICL_HANDLE h = connect_local();
    // Starts at -1, so a thread that stored no result cannot look like one that got
    // AC_ERROR_NOTCONN.
    std::atomic<int> r{-1};
    auto t0 = steady_clock::now();
    std::thread t([&] {
        Bytes in = int_bytes(3000), out(4);
        int osize = 4;
        r = apicl_request(h, 4, in.data(), 4, out.data(), &osize);
    });
    // Time for the first request to reach the server and occupy the handle before the second one
    // starts.
    std::this_thread::sleep_for(milliseconds(100));
    // A second request waits for the handle's mutex meanwhile.
    std::atomic<int> r2{-1};
    std::thread t2([&] {
        int osize = 0;
        r2 = apicl_request(h, 1, nullptr, 0, nullptr, &osize);
    });
    std::this_thread::sleep_for(milliseconds(100));
    // The close comes about 200 ms into a request meant to last 3000 ms, and has to wake both the
    // thread waiting for a reply and the one waiting its turn.
    EXPECT_EQ(0, apicl_close(h));
    t.join();
    t2.join();
    EXPECT_EQ(AC_ERROR_NOTCONN, r.load()) << "the handle was closed; the server is not down";
    EXPECT_EQ(AC_ERROR_NOTCONN, r2.load());
    // Less than the 3 seconds of the request, so the threads were released by the close and not by
    // the handler finishing.
    EXPECT_LT(seconds_since(t0), 2.0);
}

TEST_F(ApiTest, TermFromARequestHandlerIsRefused) {
    serve();
    APICL_HANDLE h = connect_local();
    // r starts as 0, which would mean success, so the refusal must really have been written into
    // the reply.
    int r = 0, osize = 4;
    ASSERT_EQ(0, apicl_request(h, 8, nullptr, 0, &r, &osize));
    // apisv_term waits for running requests, so a call from inside one would wait for itself; the
    // handler gets a busy error instead.
    EXPECT_EQ(AS_ERROR_BUSY, r);
    apicl_close(h);
}

TEST_F(ApiTest, KilledServerIsDown) {
    // The server is a separate process here because SIGKILL would otherwise end the test program
    // as well.
    Child c;
    ASSERT_TRUE(c.start({echosv(), "--unix", sock})) << "echo server did not start";
    APICL_HANDLE h = nullptr;
    ASSERT_EQ(0, apicl_connect_unix(sock.c_str(), CONN_MODE_IB, &h));
    Bytes in = pattern(8, 3), out(8);
    int osize = 8;
    ASSERT_EQ(0, apicl_request(h, 1, in.data(), 8, out.data(), &osize));
    c.stop(SIGKILL);
    osize = 8;
    // The first request after the kill discovers the broken connection and reports the server
    // down. The same handle then answers NOTCONN, and reaching a server again takes a new connect.
    EXPECT_EQ(AC_ERROR_DOWN, apicl_request(h, 1, in.data(), 8, out.data(), &osize));
    EXPECT_EQ(AC_ERROR_NOTCONN, apicl_request(h, 1, in.data(), 8, out.data(), &osize)) << "handle is dead";
    apicl_close(h);
    APICL_HANDLE h2 = nullptr;
    // A killed process cannot remove its socket file, so this connect meets a path on which nobody
    // listens.
    EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_unix(sock.c_str(), CONN_MODE_IB, &h2));
    EXPECT_EQ(nullptr, h2);
}

TEST_F(ApiTest, SilentServerIsDownWithinTheRequestTimeout) {
    // Listens and never answers: on the Unix socket and on TCP.
    int lu = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(0, bind(lu, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    // The listen queue is what lets apicl_connect_unix succeed below without an accept, so the
    // time-out measured is that of the request and not of the connect.
    ASSERT_EQ(0, listen(lu, 8));
    sockaddr_in si;
    int lt = bound_tcp("127.0.0.5", 8, &si);
    ASSERT_GE(lt, 0);

    ASSERT_EQ(0, apicl_settout(1));
    APICL_HANDLE hu = nullptr;
    ASSERT_EQ(0, apicl_connect_unix(sock.c_str(), CONN_MODE_IB, &hu));
    auto t0 = steady_clock::now();
    Bytes in = pattern(4, 0), out(4);
    int osize = 4;
    EXPECT_EQ(AC_ERROR_DOWN, apicl_rc_talk(hu, in.data(), 4, out.data(), &osize));
    double s = seconds_since(t0);
    // The bounds sit on both sides of the 1 second set above: an answer before 0.9 s would mean
    // the wait was cut short, one after 3 s that another limit applied.
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 3.0);
    apicl_close(hu);
    // Over TCP the silent peer never answers the handshake: down within the
    // connect time-out.
    ASSERT_EQ(0, apicl_set_ibconnto(1));
    APICL_HANDLE ht = nullptr;
    t0 = steady_clock::now();
    EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_tcp("127.0.0.5", ntohs(si.sin_port), nullptr, CONN_MODE_IB, &ht));
    s = seconds_since(t0);
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 3.0);
    EXPECT_EQ(nullptr, ht);
    close(lu);
    close(lt);
}

TEST_F(ApiTest, SlowHandlerTimesOutAndTheHandleIsDead) {
    serve();
    ASSERT_EQ(0, apicl_settout(1));
    APICL_HANDLE h = connect_local();
    // The entry is asked to take 2.5 seconds against a request time-out of 1, so the client gives
    // up while the server is still at work.
    Bytes in = int_bytes(2500), out(4);
    int osize = 4;
    auto t0 = steady_clock::now();
    EXPECT_EQ(AC_ERROR_DOWN, apicl_request(h, 4, in.data(), 4, out.data(), &osize));
    EXPECT_LT(seconds_since(t0), 2.0);
    // The late reply would still arrive on this connection and be taken for the answer to the next
    // request, so the handle has to be unusable from here on.
    EXPECT_EQ(AC_ERROR_NOTCONN, apicl_request(h, 1, in.data(), 4, out.data(), &osize));
    apicl_close(h);
}

TEST_F(ApiTest, UnreachableServersAreDown) {
    APICL_HANDLE h = nullptr;
    EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_unix(tree.path("work/none.sock").c_str(), CONN_MODE_IB, &h));
    // Nothing listens on this port of 127.0.0.7: refused at once.
    sockaddr_in si;
    // Binding without listening and then closing yields a port number that was free a moment ago,
    // so the kernel refuses the connect instead of letting it wait.
    int s = bound_tcp("127.0.0.7", -1, &si);
    ASSERT_GE(s, 0);
    close(s);
    auto t0 = steady_clock::now();
    EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_tcp("127.0.0.7", ntohs(si.sin_port), nullptr, CONN_MODE_IB, &h));
    EXPECT_LT(seconds_since(t0), 1.0);
    // A name is not looked up on this path: text that is no numeric address is a parameter error
    // and not an unreachable server.
    EXPECT_EQ(AC_ERROR_PARAM, apicl_connect_tcp("not-an-address", 1, nullptr, CONN_MODE_IB, &h));
    EXPECT_EQ(nullptr, h);
}

TEST_F(ApiTest, ConnectTimeoutBoundsAnUnansweredConnect) {
    // A listener that never accepts: once its queue is full the kernel drops
    // further handshakes, and connect waits.
    sockaddr_in si;
    int l = bound_tcp("127.0.0.6", 0, &si);
    ASSERT_GE(l, 0);
    std::vector<int> fill;
    bool hangs = false;
    // Fills the queue one connection at a time. A non-blocking connect that is neither finished
    // nor refused after 300 ms shows that the kernel has stopped answering, which is the state the
    // test needs.
    for (int i = 0; i < 16 && !hangs; ++i) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(f, reinterpret_cast<sockaddr *>(&si), sizeof si);
        pollfd p{f, POLLOUT, 0};
        if (poll(&p, 1, 300) == 0) hangs = true;
        fill.push_back(f);
    }
    if (!hangs) {
        // The skip macro returns from the test at once, so the descriptors are closed before it.
        for (int f : fill) close(f);
        close(l);
        GTEST_SKIP() << "this kernel completes every handshake; no hanging connect to time out";
    }
    ASSERT_EQ(0, apicl_set_ibconnto(1));
    APICL_HANDLE h = nullptr;
    auto t0 = steady_clock::now();
    EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_tcp("127.0.0.6", ntohs(si.sin_port), nullptr, CONN_MODE_IB, &h));
    double s = seconds_since(t0);
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 3.0);
    // The filling connections stay open until the measurement is over; closing them earlier could
    // let the connect under test go through.
    for (int f : fill) close(f);
    close(l);
}

TEST_F(ApiTest, TcpPeersMustComeFromAllowedAddresses) {
    serve(CONN_MODE_IB, "127.0.0.2", {"127.0.0.3"});
    int port = vtq::api::apisv_tcp_port();
    ASSERT_GT(port, 0);
    Bytes in = pattern(32, 9), out(32);
    int osize = 32;

    APICL_HANDLE good = nullptr;
    // The third argument fixes the source address, which is what the server's allow list looks at.
    ASSERT_EQ(0, apicl_connect_tcp("127.0.0.2", port, "127.0.0.3", CONN_MODE_IB, &good));
    ASSERT_EQ(0, apicl_rc_talk(good, in.data(), 32, out.data(), &osize));
    EXPECT_EQ(in, out);

    // Taken after the permitted peer has talked, so an increase could come just from the refused
    // one.
    int before = echo::calls.load();
    APICL_HANDLE bad = nullptr;
    // Closed at once, even though it holds the key: the handshake fails.
    EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_tcp("127.0.0.2", port, "127.0.0.9", CONN_MODE_IB, &bad));
    EXPECT_EQ(nullptr, bad);
    EXPECT_EQ(before, echo::calls.load()) << "a stranger's request reached the entry";
    // The refusal must also leave a line naming the address, since the client learns no more than
    // that the server is down.
    EXPECT_NE(std::string::npos, tree.read_file("log/apisv.log").find("connection from 127.0.0.9 refused."));
    apicl_close(good);
}

// Connections from `from` to 127.0.0.2:port that never say anything; the
// connects do not wait for the server to accept them.
std::vector<int> silent_tcp(const char *from, int port, int n) {
    // May return fewer than n sockets when a socket or a bind fails, so callers check the size.
    // The descriptors belong to the caller.
    std::vector<int> fds;
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    inet_pton(AF_INET, "127.0.0.2", &dst.sin_addr);
    dst.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        // src has port 0, so the kernel picks the source port and the connections do not claim to
        // come from a privileged one.
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
            close(fd);
            break;
        }
        // The result is not looked at: on a non-blocking socket the connect normally reports that
        // it is in progress.
        connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst);
        fds.push_back(fd);
    }
    return fds;
}

// Accepts a null handle and answers false, so it can follow a connect that may have failed.
bool talks(APICL_HANDLE h) {
    Bytes in = pattern(16, 3), out(16);
    int osize = 16;
    return h != nullptr && apicl_rc_talk(h, in.data(), 16, out.data(), &osize) == 0 && in == out;
}

// 300 silent TCP connections from one allowed address hold at most that
// address's handshake slots: local clients and another peer are served at
// once, and so is a peer with the key from the flooding address itself (a
// local user can use its server's address): the oldest silent connection of
// that address gives way to each newcomer. The 296 that gave way and the
// handshakes they could not end leave one line, not one each.
TEST_F(ApiTest, SilentPeersTakeOnlyTheirOwnHandshakeSlots) {
    serve(CONN_MODE_IB, "127.0.0.2", {"127.0.0.3", "127.0.0.4"}, [](vtq::api::ServerOptions &o) {
        // Room for 8 pending handshakes in total and 4 from one address, so a flood from one
        // address can fill half of the slots.
        o.max_pending = 8;
        o.max_pending_per_source = 4;
        o.handshake_seconds = 60;  // longer than the test: only the slots can help
    });
    int port = vtq::api::apisv_tcp_port();
    // The flood comes in batches smaller than the listen queue, each taken
    // (all but the last four closed) before the next: a SYN that met a full
    // queue would wait for the kernel's next try (1, 3, 7, 15, 31, 63 s), so
    // how soon the flood is taken would depend on the machine's load.
    std::vector<int> flood;
    auto closed = [&] {
        size_t n = 0;
        for (int fd : flood) {
            pollfd p{fd, POLLIN, 0};
            // The server sends nothing before it has read a hello, so a silent connection becomes
            // readable just when the server closes it. The comparison yields 0 or 1 and is added
            // as a count.
            n += poll(&p, 1, 0) == 1;
        }
        return n;
    };
    while (flood.size() < 300) {
        std::vector<int> more = silent_tcp("127.0.0.3", port, 25);
        ASSERT_EQ(more.size(), 25u);
        flood.insert(flood.end(), more.begin(), more.end());
        // Polls for up to 600 * 50 ms = 30 s until four connections are left open; after the first
        // batch that means 21 of 25 closed.
        for (int i = 0; i < 600 && closed() + 4 < flood.size(); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(closed() + 4, flood.size()) << "a batch was not taken within 30 s";
    }
    // 300 connections less the 4 slots of their address.
    EXPECT_EQ(closed(), 296u);
    auto t0 = steady_clock::now();
    APICL_HANDLE local = connect_local();
    EXPECT_TRUE(talks(local));
    APICL_HANDLE peer = nullptr;
    ASSERT_EQ(0, apicl_connect_tcp("127.0.0.2", port, "127.0.0.4", CONN_MODE_IB, &peer));
    EXPECT_TRUE(talks(peer));
    APICL_HANDLE same = nullptr;
    ASSERT_EQ(0, apicl_connect_tcp("127.0.0.2", port, "127.0.0.3", CONN_MODE_IB, &same));
    EXPECT_TRUE(talks(same));
    // Far below the handshake limit of 60 seconds, so the three clients cannot have been let in by
    // the flood running into its deadline.
    EXPECT_LT(seconds_since(t0), 10.0) << "served only when the flood's handshakes timed out";
    const std::string log = tree.read_file("log/apisv.log");
    const std::string gave_way =
        "4 handshakes pending from 127.0.0.3: the oldest silent one is closed for a new connection from that address.";
    size_t lines = 0;
    // Counts occurrences by searching on from one character behind the last hit. One line is
    // expected for the 296 closures, because repeated lines about an address are held back.
    for (size_t at = log.find(gave_way); at != std::string::npos; at = log.find(gave_way, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(log.find("refused: the peer ended the handshake"), std::string::npos) << "those that gave way are logged";
    for (int fd : flood) close(fd);
    apicl_close(same);
    apicl_close(local);
    apicl_close(peer);
}

// The local port of a connected socket.
int local_port(int fd) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    // -1 on failure, which no port can equal, so the callers' range checks fail.
    return getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) == 0 ? ntohs(a.sin_port) : -1;
}

// Closes with a reset, so that no port is left in TIME_WAIT.
void close_reset(int fd) {
    // Lingering switched on with a time of 0 makes close() drop the connection with a reset
    // instead of the usual closing exchange.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

// A socket bound to from:port (no connect), -1 when the port cannot be had.
int bound_to(const char *from, int port) {
    // SO_REUSEADDR is not set, so a port that is in use makes the bind fail and the caller can go
    // on to the next one.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, from, &a.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Peer connections from a given address go out from privileged ports of
// the range, each its own; a port in use is skipped; with the whole range
// in use the connection still goes, from a port of the system's choice,
// and that is said once.
TEST(PeerPorts, PeerConnectionsGoOutFromFreePrivilegedPorts) {
    if (geteuid() != 0) GTEST_SKIP() << "only root binds privileged ports";
    if (vtq::api::unprivileged_port_start() <= vtq::api::kPeerPortFirst) GTEST_SKIP() << "no port is privileged here";
    // An address no lab uses: the test takes the whole range on it for a moment.
    const char *const kFrom = "127.0.0.213";
    sockaddr_in sa{};
    // Nothing accepts these connections; the queue of 128 has to hold them. The test makes 40 + 1
    // + 2 = 43.
    int lfd = bound_tcp("127.0.0.2", 128, &sa);
    ASSERT_GE(lfd, 0);
    const int port = ntohs(sa.sin_port);
    auto connect_from = [&](int *fd) {
        return vtq::api::connect_tcp("127.0.0.2", port, kFrom, vtq::api::after_seconds(5), fd);
    };
    std::vector<int> conns;
    std::set<int> ports;
    for (int i = 0; i < 40; ++i) {
        int fd = -1;
        ASSERT_EQ(connect_from(&fd), vtq::api::ConnErr::Ok);
        conns.push_back(fd);
        const int p = local_port(fd);
        EXPECT_GE(p, vtq::api::kPeerPortFirst);
        EXPECT_LE(p, vtq::api::kPeerPortLast);
        // A port that came up twice goes into the set once, so comparing the sizes below finds
        // connections that shared one.
        ports.insert(p);
    }
    EXPECT_EQ(ports.size(), conns.size()) << "two connections shared a port";
    // Reset rather than closed normally: ports left in TIME_WAIT could not all be taken by the
    // step that follows.
    for (int fd : conns) close_reset(fd);
    conns.clear();
    // Every port of the range taken but one: the connection finds that one.
    vtq::test::HeldPorts held(kFrom, vtq::api::kPeerPortFirst, vtq::api::kPeerPortLast);
    ASSERT_GT(held.count(), 0u);
    // Frees one held port and remembers it. Wherever the search starts in the range, it has to go
    // round to this one.
    const int spare = held.release_first();
    int fd = -1;
    ASSERT_EQ(connect_from(&fd), vtq::api::ConnErr::Ok);
    EXPECT_EQ(local_port(fd), spare);
    // None left: from a port of the system's choice, said once.
    testing::internal::CaptureStderr();
    int other = -1, third = -1;
    EXPECT_EQ(connect_from(&other), vtq::api::ConnErr::Ok);
    EXPECT_EQ(connect_from(&third), vtq::api::ConnErr::Ok);
    const std::string said = testing::internal::GetCapturedStderr();
    // The range is full, so bind_next falls back to port 0 and the kernel's choice, which lies
    // outside the privileged ports.
    EXPECT_GE(local_port(other), vtq::api::unprivileged_port_start());
    // The line goes to standard error because no sink is set here. The limit on such lines is per
    // process and source address; no other test here uses this address, so the first line is due
    // during the capture.
    EXPECT_NE(said.find("peer connections go out from unprivileged ports"), std::string::npos) << said;
    // Searches for a second mention behind the first. A line with held-back counts would say
    // "unprivileged source ports" and so not match.
    EXPECT_EQ(said.find("unprivileged ports", said.find("unprivileged ports") + 1), std::string::npos)
        << "said more than once: " << said;
    held.release();
    for (int c : {fd, other, third})
        if (c >= 0) close_reset(c);
    close(lfd);
}

// A peer's connection from a privileged port has a handshake slot that the
// silent connections of its address's unprivileged ports never take: it
// stays while 100 of them come after it, and then proves itself.
TEST_F(ApiTest, AConnectionFromAPrivilegedPortKeepsItsSlotUnderAFloodOfItsAddress) {
    if (geteuid() != 0) GTEST_SKIP() << "only root binds privileged ports";
    if (vtq::api::unprivileged_port_start() <= vtq::api::kPeerPortFirst) GTEST_SKIP() << "no port is privileged here";
    serve(CONN_MODE_IB, "127.0.0.2", {"127.0.0.3"}, [](vtq::api::ServerOptions &o) {
        o.max_pending = 8;
        o.max_pending_per_source = 4;
        o.handshake_seconds = 60;
    });
    const int port = vtq::api::apisv_tcp_port();
    int peer = -1;
    // Takes the first port of the range that can be bound on the peer's address, since other
    // programs may hold some of them.
    for (int p = vtq::api::kPeerPortFirst; p <= vtq::api::kPeerPortLast && peer < 0; ++p) peer = bound_to("127.0.0.3", p);
    ASSERT_GE(peer, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.2", &dst.sin_addr);
    // Connected before the flood and silent until it is over, which makes it the oldest pending
    // connection of its address and the first to go if the slots were shared.
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr *>(&dst), sizeof dst), 0);
    // Batches the listen queue takes, as in the test above.
    std::vector<int> flood;
    auto closed = [&] {
        size_t n = 0;
        for (int f : flood) {
            pollfd p{f, POLLIN, 0};
            n += poll(&p, 1, 0) == 1;
        }
        return n;
    };
    while (flood.size() < 100) {
        std::vector<int> more = silent_tcp("127.0.0.3", port, 25);
        ASSERT_EQ(more.size(), 25u);
        flood.insert(flood.end(), more.begin(), more.end());
        for (int i = 0; i < 600 && closed() + 4 < flood.size(); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(closed() + 4, flood.size()) << "a batch was not taken within 30 s";
    }
    pollfd p{peer, POLLIN, 0};
    // Neither data nor an end of stream is waiting, so the server has kept the connection open.
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the connection from a privileged port gave way";
    vtq::api::ClusterKey k;
    ASSERT_TRUE(k.assign(key.data(), key.size()));
    // The handshake works on non-blocking descriptors and waits in poll() against its deadline; a
    // blocking read could outlast it.
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
    // The hello is sent just now, after the flood, so success shows that the slot survived and
    // still leads to a complete handshake.
    EXPECT_EQ(vtq::api::client_handshake(peer, CONN_MODE_IB, k, vtq::api::after_seconds(10)), vtq::api::AuthResult::Ok);
    for (int f : flood) close(f);
    close(peer);
}

// A peer that does not finish the handshake in time is closed.
TEST_F(ApiTest, HandshakeHasItsOwnShortDeadline) {
    serve(CONN_MODE_IB, "127.0.0.2", {"127.0.0.3"}, [](vtq::api::ServerOptions &o) { o.handshake_seconds = 1; });
    std::vector<int> one = silent_tcp("127.0.0.3", vtq::api::apisv_tcp_port(), 1);
    ASSERT_EQ(one.size(), 1u);
    pollfd p{one[0], POLLIN, 0};
    auto t0 = steady_clock::now();
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char c;
    // 0 is an orderly close and -1 a reset; either will do, but a byte from the server would not.
    EXPECT_LE(read(one[0], &c, 1), 0);
    EXPECT_LT(seconds_since(t0), 8.0);
    close(one[0]);
    bool logged = false;
    // The log line may be written after the connection is closed, so the file is read again for up
    // to 50 * 100 ms = 5 s.
    for (int i = 0; i < 50 && !logged; ++i) {
        logged = tree.read_file("log/apisv.log").find("refused: handshake not completed in time.") != std::string::npos;
        if (!logged) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(logged);
}

// Silent local connections fill the local slots: a new client takes the
// slot of the one idle longest.
TEST_F(ApiTest, FullLocalSlotsGiveWayToANewClient) {
    serve(CONN_MODE_IB, "", {}, [](vtq::api::ServerOptions &o) { o.max_local = 16; });
    std::vector<int> idle;
    for (int i = 0; i < 16; ++i) {
        int fd = raw_unix(sock);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    std::this_thread::sleep_for(1500ms);  // all of them idle for more than a second
    auto t0 = steady_clock::now();
    APICL_HANDLE h = connect_local();
    EXPECT_TRUE(talks(h));
    EXPECT_LT(seconds_since(t0), 10.0);
    // one of the idle ones, and only one, was closed by the server
    std::vector<pollfd> p;
    for (int fd : idle) p.push_back({fd, POLLIN, 0});
    // Returns as soon as one of them is ready. The new client has already been served at this
    // point, so the connection that gave way is closed by now.
    poll(p.data(), p.size(), 5000);
    int closed = 0;
    // An end of stream shows as readable or as a hang-up, and either counts. Exactly one is
    // expected: a new client may cost a single idle connection.
    for (auto &q : p) closed += (q.revents & (POLLIN | POLLHUP)) != 0;
    EXPECT_EQ(closed, 1);
    EXPECT_NE(std::string::npos, tree.read_file("log/apisv.log").find("local connections open: the one of"));
    // a client that is being served keeps its connection
    EXPECT_TRUE(talks(h));
    apicl_close(h);
    for (int fd : idle) close(fd);
}

TEST_F(ApiTest, TcpPeersMayOnlyTalk) {
    serve(CONN_MODE_IB, "127.0.0.2", {"127.0.0.3"});
    int port = vtq::api::apisv_tcp_port();
    int before = echo::calls.load();
    for (int code : {1, 41, 76, -1}) {
        APICL_HANDLE h = nullptr;
        // A new connection for each code, because the server ends the connection after refusing
        // one.
        ASSERT_EQ(0, apicl_connect_tcp("127.0.0.2", port, "127.0.0.3", CONN_MODE_IB, &h));
        Bytes in = int_bytes(0), out(4);
        int osize = 4;
        EXPECT_EQ(AS_ERROR_PARAM, apicl_request(h, code, in.data(), 4, out.data(), &osize)) << code;
        // Code 0 is the one TCP peers may use, so this failure comes from the closed connection
        // and not from the code.
        EXPECT_EQ(AC_ERROR_DOWN, apicl_request(h, 0, in.data(), 4, out.data(), &osize))
            << "connection closed after a refused code";
        apicl_close(h);
    }
    // None of the eight requests may have reached the entry, so the refusal happens before the
    // handler is called.
    EXPECT_EQ(before, echo::calls.load());
    // The local socket serves every code.
    APICL_HANDLE h = connect_local();
    Bytes in = int_bytes(0), out(4);
    int osize = 4;
    // The same code that was refused over TCP now gets the entry's own result, which shows the
    // limit belongs to the transport.
    EXPECT_EQ(0x8000010, apicl_request(h, 41, in.data(), 4, out.data(), &osize)) << "the entry's own answer";
    apicl_close(h);
}

TEST_F(ApiTest, RequestForAnotherServiceIsRefused) {
    serve(CONN_MODE_DBRIDGE);
    APICL_HANDLE h = connect_local(CONN_MODE_IB);
    int osize = 0;
    // A Unix socket connection has no handshake that could compare modes, so the connect succeeds
    // and the mismatch is found in the first request.
    EXPECT_EQ(AS_ERROR_PARAM, apicl_rc_talk(h, nullptr, 0, nullptr, &osize));
    apicl_close(h);
}

TEST_F(ApiTest, LocalClientOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    passwd *pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    serve();
    struct stat st{};
    ASSERT_EQ(0, stat(sock.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // nobody may traverse to the socket
    chmod(tree.dir().c_str(), 0755);
    chmod(tree.path("work").c_str(), 0755);

    // Child exit: 0 connect refused by the file mode, 1 connected but the
    // server closed without an answer, 2 the server answered.
    auto run_as_nobody = [&]() {
        // Built before the fork, so the child does little more than system calls afterwards; other
        // threads are running and one could hold the allocator's lock at the fork.
        Bytes req = request_header(vtq::api::kRequestMagic, CONN_MODE_IB, 1, 0);
        pid_t pid = fork();
        if (pid == 0) {
            // The group has to change first: after setuid the process no longer has the right to
            // change it.
            if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(9);
            int fd = raw_unix(sock);
            if (fd < 0) _exit(0);
            // The server may already have closed: no SIGPIPE.
            if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) _exit(1);
            unsigned char b[16];
            ssize_t n = read(fd, b, sizeof b);
            // _exit leaves without running the exit handlers and flushing the buffers copied from
            // the test program.
            _exit(n > 0 ? 2 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, which matches none of the expected codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    int before = echo::calls.load();
    EXPECT_EQ(0, run_as_nobody()) << "socket mode lets others connect";
    // Even when the file mode lets it in, the credential check refuses it.
    chmod(sock.c_str(), 0666);
    // With mode 0666 the connect succeeds, so what is left to refuse this user is the check the
    // server makes on the connection.
    EXPECT_EQ(1, run_as_nobody());
    EXPECT_EQ(before, echo::calls.load());
}

TEST_F(ApiTest, FrameOverTheCapIsRefusedWithoutReadingIt) {
    serve();
    int before = echo::calls.load();
    long peak0 = vm_peak_kb();
    // One byte over the cap tests the exact limit. 0xfffffff0 would be -16 as a signed 32-bit int
    // and so slip under a limit compared in signed numbers.
    for (uint32_t len : {uint32_t{VTQ_API_MAX_PAYLOAD} + 1, 0xfffffff0u}) {
        int fd = raw_unix(sock);
        ASSERT_GE(fd, 0);
        Bytes req = request_header(vtq::api::kRequestMagic, CONN_MODE_IB, 1, len);
        ASSERT_EQ(16, write(fd, req.data(), req.size()));
        // No payload is sent: the answer must come from the header alone.
        Bytes rep = read_some(fd, 17);
        // 17 bytes were asked for, so getting 16 shows both a complete header and the end of the
        // stream behind it.
        ASSERT_EQ(16u, rep.size()) << "one reply header, then end of stream";
        EXPECT_EQ(vtq::api::kReplyMagic, be32_at(rep, 0));
        EXPECT_EQ(static_cast<uint32_t>(AS_ERROR_RANGE), be32_at(rep, 8));
        EXPECT_EQ(0u, be32_at(rep, 12));
        close(fd);
    }
    EXPECT_EQ(before, echo::calls.load());
    long peak1 = vm_peak_kb();
    // The figures are in kB, so the bound is 1 GiB. A buffer for the second length would take
    // almost 4 GiB and pass it clearly.
    if (peak0 > 0 && peak1 > 0) {
        EXPECT_LT(peak1 - peak0, 1024L * 1024L) << "a refused frame was allocated";
    }
}

TEST_F(ApiTest, ADribbledRequestMustArriveWholeWithinTheFrameTime) {
    vtq::api::ServerOptions o;
    o.unix_path = sock;
    o.frame_seconds = 1;
    ASSERT_EQ(0, vtq::api::apisv_init_ex(echo::handler, CONN_MODE_IB, o));
    serving = true;
    // serve() is not used here, so the flag was set by hand for TearDown to stop this server.
    int before = echo::calls.load();
    int fd = raw_unix(sock);
    ASSERT_GE(fd, 0);
    // Four payload chunks of 64 KiB, each within the frame time of the one
    // before, but the whole request takes about 2.4 s.
    constexpr size_t kChunk = 64 * 1024;
    Bytes req = request_header(vtq::api::kRequestMagic, CONN_MODE_IB, 1, 4 * kChunk);
    ASSERT_EQ(16, write(fd, req.data(), req.size()));
    Bytes chunk(kChunk, 0x33);
    auto t0 = steady_clock::now();
    bool cut = false;
    for (int i = 0; i < 4 && !cut; ++i) {
        // Chunks leave at about 0, 0.8, 1.6 and 2.4 s. No gap reaches the limit of 1 second, so a
        // timer restarted with each chunk would accept the request; one deadline for the whole
        // request expires in the second gap.
        if (i > 0) std::this_thread::sleep_for(milliseconds(800));
        // The server may close while chunks are still being sent. MSG_NOSIGNAL turns that into an
        // error return, and the loop stops sending.
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) cut = true;
    }
    // No reply: the server gave up on the request and closed the connection.
    EXPECT_TRUE(read_some(fd, 16).empty());
    // Also rules out that read_some came back empty because of the 10 second receive time-out
    // instead of a close.
    EXPECT_LT(seconds_since(t0), 4.0);
    EXPECT_EQ(before, echo::calls.load()) << "a request that took longer than the frame time was served";
    close(fd);
}

// Counts the open descriptors below 4096. Client and server live in this process, so both ends of
// a connection are included.
int open_fds() {
    int n = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

TEST_F(ApiTest, EndedConnectionsAreClosedOnBothSides) {
    serve();
    int base = open_fds();
    std::vector<APICL_HANDLE> hs;
    for (int i = 0; i < 40; ++i) {
        APICL_HANDLE h = connect_local();
        int osize = 0;
        EXPECT_EQ(0, apicl_request(h, 1, nullptr, 0, nullptr, &osize));
        hs.push_back(h);
    }
    // 40 connections with two ends each make 80 more descriptors; without this check the later
    // comparison could pass although nothing had been counted.
    EXPECT_GE(open_fds(), base + 80);
    for (APICL_HANDLE h : hs) apicl_close(h);
    // No new connection comes: the server still joins and closes the ended
    // ones within about a second.
    int now = 0;
    // Waits for up to 30 * 100 ms = 3 s and leaves as soon as the count is back at the starting
    // value.
    for (int k = 0; k < 30; ++k) {
        std::this_thread::sleep_for(milliseconds(100));
        if ((now = open_fds()) <= base) break;
    }
    EXPECT_LE(now, base);
}

TEST_F(ApiTest, GarbageEndsTheConnectionWithoutAnswer) {
    serve();
    int fd = raw_unix(sock);
    ASSERT_GE(fd, 0);
    Bytes junk = request_header(0x47455420u, CONN_MODE_IB, 1, 0);  // "GET "
    // Everything but the magic is well formed, so the magic alone must be what makes the server
    // hang up.
    ASSERT_EQ(16, write(fd, junk.data(), junk.size()));
    EXPECT_TRUE(read_some(fd, 16).empty());
    close(fd);
}

TEST_F(ApiTest, TermWaitsForRunningRequestsAndInitWorksAgain) {
    serve();
    APICL_HANDLE idle = connect_local();
    APICL_HANDLE busy = connect_local();
    std::atomic<int> r{-1};
    std::thread t([&] {
        Bytes in = int_bytes(400), out(4);
        int osize = 4;
        r = apicl_request(busy, 4, in.data(), 4, out.data(), &osize);
    });
    // Lets the 400 ms request get into the entry before the server is stopped.
    std::this_thread::sleep_for(milliseconds(100));
    auto t0 = steady_clock::now();
    ASSERT_EQ(0, apisv_term());
    serving = false;
    // About 300 ms of the request are left when apisv_term is called; the bound of 0.2 s allows
    // for some delay in starting it.
    EXPECT_GE(seconds_since(t0), 0.2) << "term returned while a request was running";
    t.join();
    // Whether the reply still gets out before the connection is shut is left open, so both results
    // are accepted.
    EXPECT_TRUE(r == 0 || r == AC_ERROR_DOWN) << r;
    struct stat st{};
    EXPECT_NE(0, stat(sock.c_str(), &st)) << "socket file left behind";
    int osize = 0;
    // An idle client is not told about the stop; it finds out with its next request.
    EXPECT_EQ(AC_ERROR_DOWN, apicl_rc_talk(idle, nullptr, 0, nullptr, &osize));
    EXPECT_EQ(AS_ERROR_NOTINIT, apisv_term());
    apicl_close(idle);
    apicl_close(busy);

    serve();
    // A second server in the same process is refused while the first one runs. The braces fill
    // ServerOptions by position, so this line depends on the order of its fields.
    EXPECT_EQ(AS_ERROR_BUSY, vtq::api::apisv_init_ex(echo::handler, CONN_MODE_IB, {sock, "", 0, {}}));
    APICL_HANDLE h = connect_local();
    Bytes in = pattern(5, 5), out(5);
    osize = 5;
    EXPECT_EQ(0, apicl_request(h, 1, in.data(), 5, out.data(), &osize));
    EXPECT_EQ(in, out);
    apicl_close(h);
}

TEST_F(ApiTest, SocketFileInTheWay) {
    // A stale socket of a dead server is replaced.
    {
        Child c;
        ASSERT_TRUE(c.start({echosv(), "--unix", sock}));
        // A live one is not taken over.
        vtq::api::ServerOptions o;
        o.unix_path = sock;
        // The server of the child process still answers on the path, so the file must not be
        // replaced.
        EXPECT_EQ(AS_ERROR_BUSY, vtq::api::apisv_init_ex(echo::handler, CONN_MODE_IB, o));
        // SIGKILL gives the child no chance to remove its socket file, which leaves the stale one
        // that serve() has to replace.
        c.stop(SIGKILL);
    }
    serve();
    APICL_HANDLE h = connect_local();
    int osize = 0;
    EXPECT_EQ(0, apicl_request(h, 1, nullptr, 0, nullptr, &osize));
    apicl_close(h);
    ASSERT_EQ(0, apisv_term());
    serving = false;
    // A file that is not a socket is left alone.
    tree.write_file("work/ibsv.sock", "keep");
    vtq::api::ServerOptions o;
    o.unix_path = sock;
    // An ordinary file gives a different error than a live server does, and the next line checks
    // that its contents were kept.
    EXPECT_EQ(AS_ERROR_SOCK, vtq::api::apisv_init_ex(echo::handler, CONN_MODE_IB, o));
    EXPECT_EQ("keep", tree.read_file("work/ibsv.sock"));
}

TEST(ApiClient, InitTermAndSettings) {
    APICL_HANDLE h = nullptr;
    EXPECT_EQ(AC_ERROR_NOTINIT, apicl_term("t"));
    EXPECT_EQ(AC_ERROR_NOTINIT, apicl_connect_ib("localhost", &h));
    // The settings are checked without a preceding apicl_init, and 0 is refused just like a
    // negative time-out.
    EXPECT_EQ(AC_ERROR_PARAM, apicl_settout(0));
    EXPECT_EQ(AC_ERROR_PARAM, apicl_set_ibconnto(-1));
    EXPECT_EQ(0, apicl_init("t"));
    EXPECT_EQ(0, apicl_init("t2"));
    EXPECT_EQ(0, apicl_term("t2"));
    // PARAM instead of NOTINIT shows that the library is still initialised: "t2" has ended its
    // use, but "t" has not.
    EXPECT_EQ(AC_ERROR_PARAM, apicl_connect_ib(nullptr, &h));
    EXPECT_EQ(AC_ERROR_PARAM, apicl_connect_ib("a/b", &h));
    EXPECT_EQ(0, apicl_term("t"));
    EXPECT_EQ(AC_ERROR_NOTINIT, apicl_term("t"));
}

TEST(ApiClient, LastTermClosesOpenHandles) {
    // Without the fixture the test needs a tree of its own; the local socket lies at a fixed place
    // inside it, which is how "localhost" is found below.
    InstallTree tree;
    vtq::api::ServerOptions o;
    o.unix_path = tree.path("work/ibsv.sock");
    ASSERT_EQ(0, vtq::api::apisv_init_ex(echo::handler, CONN_MODE_IB, o));
    ASSERT_EQ(0, apicl_init("t"));
    APICL_HANDLE h = nullptr;
    ASSERT_EQ(0, apicl_connect_ib("localhost", &h)) << "localhost is the local socket of the install tree";
    int osize = 0;
    EXPECT_EQ(0, apicl_rc_talk(h, nullptr, 0, nullptr, &osize));
    ASSERT_EQ(0, apicl_term("t"));
    // The handle was not closed by the test, so the last apicl_term must have done that.
    EXPECT_EQ(AC_ERROR_NOTCONN, apicl_rc_talk(h, nullptr, 0, nullptr, &osize));
    apisv_term();
}

// ---- Addresses and ports from the configuration --------------------------

class ApiConfigTest : public ::testing::Test {
protected:
    InstallTree tree;
    // The name of this machine goes into the configuration below, so that the libraries find their
    // own server entry there.
    std::string host = vtq::api::local_host_name();
    std::string key = new_key();
    int ibport = 0;

    void SetUp() override {
        ASSERT_FALSE(host.empty());
        tree.write_file("etc/cluster.key", key, 0600);
        // Two neighbouring free ports are needed, because the bridge service listens on the port
        // after ibport.
        ibport = vtq::test::free_port({.addrs = {"127.0.0.2"}, .span = 2});  // the port and the next
        ASSERT_GT(ibport, 0);
        // The entries are chosen to catch wrong look-ups: the own server lists another device
        // before its lan device, peerx writes the type in capitals, and nolan has a public address
        // but no lan device.
        tree.write_config(
            "<cluster><name>c1</name><api><ibport>" + std::to_string(ibport) + "</ibport></api></cluster>"
            "<server name=\"" + host + "\"><priority>0</priority>"
            "<device name=\"400\"><type>mdc</type><info>127.0.0.40</info></device>"
            "<device name=\"0\"><type>lan</type><info>127.0.0.2</info></device></server>"
            "<server name=\"peerx\"><priority>1</priority>"
            "<device name=\"0\"><type>LAN</type><info>127.0.0.3</info></device></server>"
            "<server name=\"nolan\"><priority>2</priority>"
            "<device name=\"100\"><type>public</type><info>127.0.0.4</info></device></server>");
        // The configuration file has to exist before this, since it is read here and the client
        // library started below takes addresses and ports from it.
        ASSERT_EQ(0, xmllib_init("apitest"));
        ASSERT_EQ(0, xmllib_load_config());
        xmllib_load_policy("cluster");
        ASSERT_EQ(0, apicl_init("apitest"));
        apicl_settout(APICL_DEFAULT_TOUT);
        apicl_set_ibconnto(APICL_DEFAULT_CONNTO);
    }
    void TearDown() override {
        apicl_term("apitest");
        // Called whether or not the test started a server; without one it just returns an error,
        // which is ignored.
        apisv_term();
        xmllib_term();
    }
};

TEST_F(ApiConfigTest, AddressesComeFromTheLanDevices) {
    std::string a;
    EXPECT_EQ(vtq::api::Conf::Ok, vtq::api::server_lan_address(host, &a));
    EXPECT_EQ("127.0.0.2", a) << "the mdc device listed first is not the interconnect";
    EXPECT_EQ(vtq::api::Conf::Ok, vtq::api::server_lan_address("peerx", &a));
    EXPECT_EQ("127.0.0.3", a);
    EXPECT_EQ(vtq::api::Conf::NotFound, vtq::api::server_lan_address("nolan", &a));
    EXPECT_EQ(vtq::api::Conf::NotFound, vtq::api::server_lan_address("nosuch", &a));
    int p = 0;
    EXPECT_EQ(vtq::api::Conf::Ok, vtq::api::mode_port(CONN_MODE_IB, &p));
    EXPECT_EQ(ibport, p);
    EXPECT_EQ(vtq::api::Conf::Ok, vtq::api::mode_port(CONN_MODE_DBRIDGE, &p));
    // The bridge has no port of its own in the configuration: it is derived as ibport + 1.
    EXPECT_EQ(ibport + 1, p);
}

TEST_F(ApiConfigTest, PortValuesOutOfRangeAreConfigurationErrors) {
    // Each row gives the configured text and the outcome for both services. The case that
    // separates them is 65535: a valid port for the first service, while the bridge would need
    // 65536.
    struct {
        const char *value;
        vtq::api::Conf ib, bridge;
        int ibport, bridgeport;
    } cases[] = {
        {"1", vtq::api::Conf::Ok, vtq::api::Conf::Ok, 1, 2},
        {"65534", vtq::api::Conf::Ok, vtq::api::Conf::Ok, 65534, 65535},
        {"65535", vtq::api::Conf::Ok, vtq::api::Conf::Xml, 65535, 0},
        {"65536", vtq::api::Conf::Xml, vtq::api::Conf::Xml, 0, 0},
        {"0", vtq::api::Conf::Xml, vtq::api::Conf::Xml, 0, 0},
        {"-1", vtq::api::Conf::Xml, vtq::api::Conf::Xml, 0, 0},
        // ibport + 1 must not overflow an int
        {"2147483647", vtq::api::Conf::Xml, vtq::api::Conf::Xml, 0, 0},
        {"x", vtq::api::Conf::Xml, vtq::api::Conf::Xml, 0, 0},
    };
    for (const auto &c : cases) {
        tree.write_config(std::string("<cluster><api><ibport>") + c.value + "</ibport></api></cluster>");
        // The configuration is held in memory, so a rewritten file takes effect with the reload.
        ASSERT_EQ(0, xmllib_reload_config());
        int p = 0;
        EXPECT_EQ(c.ib, vtq::api::mode_port(CONN_MODE_IB, &p)) << c.value;
        if (c.ib == vtq::api::Conf::Ok) {
            EXPECT_EQ(c.ibport, p) << c.value;
        }
        // Cleared so that the port of the first look-up cannot pass for the result of the second.
        p = 0;
        EXPECT_EQ(c.bridge, vtq::api::mode_port(CONN_MODE_DBRIDGE, &p)) << c.value;
        if (c.bridge == vtq::api::Conf::Ok) {
            EXPECT_EQ(c.bridgeport, p) << c.value;
        }
    }
}

TEST_F(ApiConfigTest, ShippedPolicyHoldsTheDefaultPort) {
    // No api section at all, so the port and the time-out read below have to come from the policy.
    tree.write_config("<cluster><name>c1</name></cluster>");
    ASSERT_EQ(0, xmllib_reload_config());
    int p = 0;
    ASSERT_EQ(vtq::api::Conf::Ok, vtq::api::mode_port(CONN_MODE_IB, &p));
    EXPECT_EQ(vtq::api::kDefaultIbPort, p);
    int tout = 0, size = 4;
    // size tells the function how much room the int has.
    ASSERT_EQ(0, xmllib_get_value("/root/cluster/api/timeout", VTQ_XMLTYPE_INT, &tout, &size));
    EXPECT_EQ(APICL_DEFAULT_TOUT, tout);
}

TEST_F(ApiConfigTest, ServerByNameOverLocalSocketAndTcp) {
    ASSERT_EQ(0, apisv_init(echo::handler, CONN_MODE_IB));
    struct stat st{};
    ASSERT_EQ(0, lstat(tree.path("work/ibsv.sock").c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(ibport, vtq::api::apisv_tcp_port());

    for (const std::string &name : {std::string("localhost"), host}) {
        APICL_HANDLE h = nullptr;
        ASSERT_EQ(0, apicl_connect_ib(name.c_str(), &h)) << name;
        Bytes in = pattern(20, 2), out(20);
        int osize = 20;
        EXPECT_EQ(0, apicl_request(h, 1, in.data(), 20, out.data(), &osize)) << name;
        EXPECT_EQ(in, out);
        // The refresh is given the open handle and must leave one in h that works, as the next
        // request shows.
        EXPECT_EQ(0, apicl_connect_ib_refresh(name.c_str(), &h));
        osize = 20;
        EXPECT_EQ(0, apicl_request(h, 1, in.data(), 20, out.data(), &osize)) << name;
        apicl_close(h);
    }
    APICL_HANDLE h = nullptr;
    EXPECT_EQ(AC_ERROR_NOTFOUND, apicl_connect_ib("nosuch", &h));
    EXPECT_EQ(AC_ERROR_NOTFOUND, apicl_connect_ib("nolan", &h));
    // peerx is configured but nothing serves at 127.0.0.3.
    EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_ib("peerx", &h));
    // After a failed refresh h must be null, so a caller cannot go on with a leftover handle.
    EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_ib_refresh("peerx", &h));
    EXPECT_EQ(nullptr, h);

    // TCP: the configured peer address is admitted, another is not.
    Bytes in = pattern(12, 4), out(12);
    int osize = 12;
    ASSERT_EQ(0, apicl_connect_tcp("127.0.0.2", ibport, "127.0.0.3", CONN_MODE_IB, &h));
    EXPECT_EQ(0, apicl_rc_talk(h, in.data(), 12, out.data(), &osize));
    apicl_close(h);
    h = nullptr;
    EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_tcp("127.0.0.2", ibport, "127.0.0.4", CONN_MODE_IB, &h))
        << "public address of a server";
    EXPECT_EQ(nullptr, h);
}

TEST_F(ApiConfigTest, BridgeTalkToTheOwnServer) {
    ASSERT_EQ(0, apisv_init(echo::handler, CONN_MODE_DBRIDGE));
    EXPECT_EQ(ibport + 1, vtq::api::apisv_tcp_port());
    struct stat st{};
    EXPECT_EQ(0, lstat(tree.path("work/dbridge.sock").c_str(), &st));
    Bytes in = pattern(8, 8), out(8);
    int osize = 8;
    ASSERT_EQ(0, apiclw_dbridge_talk("localhost", in.data(), 8, out.data(), &osize));
    EXPECT_EQ(in, out);
    osize = 4;
    // 4 bytes of room for an 8-byte reply: this call follows the rule of apicl_request, with an
    // error and the needed size in osize.
    EXPECT_EQ(AC_ERROR_BUFFER, apiclw_dbridge_talk(host.c_str(), in.data(), 8, out.data(), &osize));
    EXPECT_EQ(8, osize);
    osize = 8;
    EXPECT_EQ(AC_ERROR_DOWN, apiclw_dbridge_talk("peerx", in.data(), 8, out.data(), &osize));
    // The information base socket is not the bridge's.
    APICL_HANDLE h = nullptr;
    // Just the bridge is running, on dbridge.sock, so a connect to the other service's socket
    // finds nobody.
    EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_ib("localhost", &h));
}

TEST_F(ApiConfigTest, PeerServerByNameInItsOwnUtsNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
    // The peer "peerx" is the echo server in a namespace with that host name,
    // on its own copy of the configuration.
    InstallTree peer(false);
    // With the same configuration both sides agree on addresses and ports, and with the same key
    // the handshake between them can succeed.
    peer.write_file("etc/vtq.conf", tree.read_file("etc/vtq.conf"));
    peer.write_file("etc/cluster.key", key, 0600);
    Child c;
    // The path after the script becomes $0 of the shell. exec replaces the shell with the server,
    // so no shell is left in between when Child stops the process.
    bool up = c.start({"/usr/bin/unshare", "--uts", "/bin/sh", "-c",
                       "hostname peerx && exec \"$0\" --config", echosv()},
                      {"VTQ_INSTALL_DIR=" + peer.dir()});
    if (!up) GTEST_SKIP() << "cannot start a server in a UTS namespace here";
    // The server must have taken its port from its copy of the configuration.
    EXPECT_EQ(ibport, c.port);

    APICL_HANDLE h = nullptr;
    ASSERT_EQ(0, apicl_connect_ib("peerx", &h));
    Bytes in = pattern(40, 40), out(40);
    int osize = 40;
    EXPECT_EQ(0, apicl_rc_talk(h, in.data(), 40, out.data(), &osize)) << "talk from our configured address";
    EXPECT_EQ(in, out);
    osize = 40;
    // A code other than talk is refused on TCP but served on the local socket, so this answer
    // shows that the name led to the peer over the network.
    EXPECT_EQ(AS_ERROR_PARAM, apicl_request(h, 41, in.data(), 40, out.data(), &osize));
    apicl_close(h);
}

}  // namespace
