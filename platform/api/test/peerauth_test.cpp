// Peer authentication of the cluster API: the handshake as it travels (built
// and checked here by hand from its documented layout, with an HMAC of the
// test's own), peers and servers without the key, key files that cannot be
// used, and the key kept out of every log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "echo_handler.h"
#include "netio.h"
#include "vtq_testtree.h"
#include "vtqapi_direct.h"
#include "vtqapicl.h"
#include "vtqapisv.h"

namespace fs = std::filesystem;
using vtq::test::InstallTree;

namespace {

using Bytes = std::vector<unsigned char>;

std::string random_bytes(size_t n) {
    std::string k(n, '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(k.data(), static_cast<std::streamsize>(n));
    return k;
}

std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}

Bytes be32(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// An 8-byte handshake header: magic, version 1, mode, two zero bytes.
Bytes auth_header(const char magic[5], uint8_t mode) {
    Bytes b(magic, magic + 4);
    b.insert(b.end(), {1, mode, 0, 0});
    return b;
}

// HMAC-SHA256(key, label | mode | nc | ns), as documented.
Bytes proof_of(const std::string &key, const std::string &label, uint8_t mode, const Bytes &nc, const Bytes &ns) {
    Bytes msg(label.begin(), label.end());
    msg.push_back(mode);
    msg.insert(msg.end(), nc.begin(), nc.end());
    msg.insert(msg.end(), ns.begin(), ns.end());
    Bytes out(32);
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len);
    return out;
}

Bytes request_frame(int mode, uint32_t code, const Bytes &payload) {
    Bytes b = be32(0x56514151u);  // "VQAQ"
    b.insert(b.end(), {1, static_cast<unsigned char>(mode), 0, 0});
    Bytes c = be32(code), l = be32(static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), c.begin(), c.end());
    b.insert(b.end(), l.begin(), l.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A blocking TCP connection from src to dst:port (reads give up after 10 s).
int tcp_from(const char *src, const char *dst, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{}, d{};
    s.sin_family = d.sin_family = AF_INET;
    inet_pton(AF_INET, src, &s.sin_addr);
    inet_pton(AF_INET, dst, &d.sin_addr);
    d.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&s), sizeof s) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&d), sizeof d) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void send_all(int fd, const Bytes &b) {
    ASSERT_EQ(static_cast<ssize_t>(b.size()), send(fd, b.data(), b.size(), MSG_NOSIGNAL));
}

// Reads n bytes, or fewer when the other end closes.
Bytes read_n(int fd, size_t n) {
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, b.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
}

Bytes slice(const Bytes &b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }

std::string read_all_logs(const InstallTree &t) {
    std::string all;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(t.path("log"), ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    return all;
}

// An echo server on 127.0.0.2 that admits peers from 127.0.0.3; the test
// process is a client of the same tree and so holds the same key.
class PeerAuth : public ::testing::Test {
protected:
    InstallTree tree;
    std::string key = random_bytes(32);
    int port = 0;
    bool serving = false;

    void SetUp() override {
        tree.write_file("etc/cluster.key", key, 0600);
        apicl_set_ibconnto(APICL_DEFAULT_CONNTO);
    }
    void TearDown() override {
        if (serving) apisv_term();
        // Whatever happened, the key is in no log, neither as it is nor in hex.
        std::string logs = read_all_logs(tree);
        EXPECT_EQ(std::string::npos, logs.find(key)) << "the cluster key was logged";
        EXPECT_EQ(std::string::npos, logs.find(hex(key))) << "the cluster key was logged in hex";
    }
    void serve(int mode = CONN_MODE_IB, const std::string &key_file = "") {
        vtq::api::ServerOptions o;
        o.unix_path = tree.path(mode == CONN_MODE_IB ? "work/ibsv.sock" : "work/dbridge.sock");
        o.tcp_addr = "127.0.0.2";
        o.key_file = key_file;
        o.peer_allowed = [](const sockaddr_storage &ss) {
            sockaddr_storage c;
            return vtq::api::parse_addr("127.0.0.3", 0, &c, nullptr) && vtq::api::same_address(c, ss);
        };
        ASSERT_EQ(0, vtq::api::apisv_init_ex(echo::handler, mode, o));
        serving = true;
        port = vtq::api::apisv_tcp_port();
        ASSERT_GT(port, 0);
    }
    std::string log() const { return tree.read_file("log/apisv.log"); }
    // Whether the log holds text within a few seconds (a refusal that follows
    // the client's own leaving is written after the client has gone).
    bool wait_log(const std::string &text) const {
        for (int i = 0; i < 200; ++i) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int talk(int mode = CONN_MODE_IB) {
        APICL_HANDLE h = nullptr;
        int r = apicl_connect_tcp("127.0.0.2", port, "127.0.0.3", mode, &h);
        if (r != 0) return r;
        Bytes in{1, 2, 3, 4}, out(4);
        int osize = 4;
        r = apicl_rc_talk(h, in.data(), 4, out.data(), &osize);
        apicl_close(h);
        return r == 0 && out != in ? -1 : r;
    }
    // A hand-made client: sends its hello, answers the challenge (72 bytes) it
    // got back; *nc and *ns are the two nonces.
    Bytes hello_and_challenge(int fd, Bytes *nc, Bytes *ns, uint8_t mode = CONN_MODE_IB) {
        std::string n = random_bytes(32);
        nc->assign(n.begin(), n.end());
        Bytes hello = auth_header("VQAH", mode);
        hello.insert(hello.end(), nc->begin(), nc->end());
        send_all(fd, hello);
        Bytes ch = read_n(fd, 72);
        if (ch.size() == 72) *ns = slice(ch, 8, 32);
        return ch;
    }
};

TEST_F(PeerAuth, HandshakeOnTheWireAsDocumented) {
    serve();
    Bytes first_ns;
    for (int round = 0; round < 2; ++round) {
        int fd = tcp_from("127.0.0.3", "127.0.0.2", port);
        ASSERT_GE(fd, 0);
        Bytes nc, ns;
        Bytes ch = hello_and_challenge(fd, &nc, &ns);
        ASSERT_EQ(72u, ch.size());
        EXPECT_EQ(auth_header("VQAC", CONN_MODE_IB), slice(ch, 0, 8));
        EXPECT_NE(Bytes(32, 0), ns);
        EXPECT_NE(nc, ns);
        EXPECT_EQ(proof_of(key, "VQA server", CONN_MODE_IB, nc, ns), slice(ch, 40, 32)) << "server proof";
        if (round == 0) first_ns = ns;
        else EXPECT_NE(first_ns, ns) << "the server's nonce is fresh on every connection";

        Bytes proof = auth_header("VQAP", CONN_MODE_IB);
        Bytes p = proof_of(key, "VQA client", CONN_MODE_IB, nc, ns);
        proof.insert(proof.end(), p.begin(), p.end());
        send_all(fd, proof);
        EXPECT_EQ(auth_header("VQAW", CONN_MODE_IB), read_n(fd, 8));

        // Now the connection carries requests as usual.
        send_all(fd, request_frame(CONN_MODE_IB, 0, {9, 8, 7}));
        Bytes rep = read_n(fd, 19);
        ASSERT_EQ(19u, rep.size());
        EXPECT_EQ(be32(0x56514152u), slice(rep, 0, 4));
        EXPECT_EQ(be32(0), slice(rep, 8, 4));
        EXPECT_EQ((Bytes{9, 8, 7}), slice(rep, 16, 3));
        close(fd);
    }
}

// Peers that do not prove the key: each is closed before its request is
// read; the request entry never sees it, and the refusal is logged.
TEST_F(PeerAuth, PeerWithoutTheKeyIsRefusedBeforeItsRequestIsRead) {
    serve();
    // A proof captured from a good handshake, for the replay case.
    Bytes old_nc, old_proof;
    {
        int fd = tcp_from("127.0.0.3", "127.0.0.2", port);
        Bytes ns;
        ASSERT_EQ(72u, hello_and_challenge(fd, &old_nc, &ns).size());
        old_proof = proof_of(key, "VQA client", CONN_MODE_IB, old_nc, ns);
        close(fd);
    }
    const std::string wrong = random_bytes(32);
    struct Case {
        const char *name;
        // What the peer sends after the challenge (or instead of the hello).
        std::function<Bytes(const Bytes &nc, const Bytes &ns, const Bytes &server_proof)> proof;
        const char *logged;
    } cases[] = {
        {"request without a handshake", nullptr, "not a peer handshake"},
        {"proof made with another key",
         [&](const Bytes &nc, const Bytes &ns, const Bytes &) { return proof_of(wrong, "VQA client", 1, nc, ns); },
         "proof of the cluster key does not match"},
        {"proof of an earlier connection replayed", [&](const Bytes &, const Bytes &, const Bytes &) { return old_proof; },
         "proof of the cluster key does not match"},
        {"the server's own proof sent back",
         [&](const Bytes &, const Bytes &, const Bytes &sp) { return sp; }, "proof of the cluster key does not match"},
        {"proof with the right key for the server's direction",
         [&](const Bytes &nc, const Bytes &ns, const Bytes &) { return proof_of(key, "VQA server", 1, nc, ns); },
         "proof of the cluster key does not match"},
    };
    for (const auto &c : cases) {
        int before = echo::calls.load();
        int fd = tcp_from("127.0.0.3", "127.0.0.2", port);
        ASSERT_GE(fd, 0) << c.name;
        Bytes req = request_frame(CONN_MODE_IB, 0, {1, 2, 3, 4});
        Bytes after;
        if (!c.proof) {
            send_all(fd, req);
            after = read_n(fd, 16);
        } else {
            Bytes nc, ns;
            Bytes ch = hello_and_challenge(fd, &nc, &ns);
            ASSERT_EQ(72u, ch.size()) << c.name;
            Bytes msg = auth_header("VQAP", CONN_MODE_IB);
            Bytes p = c.proof(nc, ns, slice(ch, 40, 32));
            msg.insert(msg.end(), p.begin(), p.end());
            msg.insert(msg.end(), req.begin(), req.end());  // the request right behind it
            send_all(fd, msg);
            after = read_n(fd, 16);
        }
        EXPECT_TRUE(after.empty()) << c.name << ": the server answered instead of closing";
        close(fd);
        EXPECT_EQ(before, echo::calls.load()) << c.name << ": the request was read";
        EXPECT_NE(std::string::npos, log().find(std::string("connection from 127.0.0.3 refused: ") + c.logged + "."))
            << c.name << "\n" << log();
    }
    // and a peer with the key is still served
    EXPECT_EQ(0, talk());
}

// A hello for a service the server does not offer gets neither a nonce nor
// a proof: the connection is closed at once and the refusal logged.
TEST_F(PeerAuth, HelloForAServiceNotOfferedIsRefusedBeforeAnyProof) {
    struct Case {
        int served;
        uint8_t asked;
    } cases[] = {
        {CONN_MODE_IB, CONN_MODE_RC}, {CONN_MODE_IB, CONN_MODE_DBRIDGE}, {CONN_MODE_IB, 3},
        {CONN_MODE_IB, 255},          {CONN_MODE_DBRIDGE, CONN_MODE_IB},
    };
    for (const auto &c : cases) {
        serve(c.served);
        const std::string name = "served " + std::to_string(c.served) + ", asked " + std::to_string(c.asked);
        int fd = tcp_from("127.0.0.3", "127.0.0.2", port);
        ASSERT_GE(fd, 0) << name;
        Bytes nc, ns;
        EXPECT_TRUE(hello_and_challenge(fd, &nc, &ns, c.asked).empty()) << name << ": a challenge was sent";
        close(fd);
        // one refusal logged per case, this one included
        const std::string refused = "connection from 127.0.0.3 refused: handshake for a service not offered here.";
        auto count = [&] {
            size_t n = 0;
            const std::string l = log();
            for (size_t at = l.find(refused); at != std::string::npos; at = l.find(refused, at + 1)) ++n;
            return n;
        };
        for (int i = 0; i < 200 && count() < static_cast<size_t>(&c - cases + 1); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(static_cast<size_t>(&c - cases + 1), count()) << name << "\n" << log();
        // the service it offers is still served
        EXPECT_EQ(0, talk(c.served)) << name;
        ASSERT_EQ(0, apisv_term());
        serving = false;
    }
}

// The real client program in trees of its own: one with another key, one
// without any; the test's tree holds the server's key.
TEST_F(PeerAuth, ClientProgramWithAnotherKeyOrNoneIsDown) {
    serve();
    InstallTree other(false), keyless(false);
    other.write_file("etc/cluster.key", random_bytes(32), 0600);
    std::string raw = vtq::test::built_bin_dir() + "/vtqapiraw";
    auto run = [&](const InstallTree &t) {
        return vtq::test::run_program(
            {raw, "-t", "127.0.0.2:" + std::to_string(port), "-b", "127.0.0.3", "0", "0a0b0c0d"},
            {"VTQ_INSTALL_DIR=" + t.dir()});
    };
    int before = echo::calls.load();
    auto r = run(other);
    EXPECT_EQ(2, r.status) << r.output;
    r = run(keyless);
    EXPECT_EQ(2, r.status) << r.output;
    EXPECT_EQ(before, echo::calls.load());
    // The client with another key found the server's proof wrong and left
    // before sending its own.
    EXPECT_TRUE(wait_log("connection from 127.0.0.3 refused: the peer ended the handshake.")) << log();
    r = run(tree);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("0a 0b 0c 0d")) << r.output;
}

// A server that cannot prove the key, or refuses ours, is down at connect;
// the client sends nothing after a wrong server proof.
TEST_F(PeerAuth, ClientRefusesAServerThatCannotProveTheKey) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t sl = sizeof sa;
    ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa));
    ASSERT_EQ(0, listen(l, 4));
    ASSERT_EQ(0, getsockname(l, reinterpret_cast<sockaddr *>(&sa), &sl));
    port = ntohs(sa.sin_port);

    for (bool server_knows_key : {false, true}) {
        Bytes got_after_challenge, nc, ns;
        std::thread fake([&] {
            int fd = accept(l, nullptr, nullptr);
            timeval tv{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            Bytes hello = read_n(fd, 40);
            if (hello.size() == 40) {
                nc = slice(hello, 8, 32);
                std::string n = random_bytes(32);
                ns.assign(n.begin(), n.end());
                Bytes ch = auth_header("VQAC", hello[5]);
                ch.insert(ch.end(), ns.begin(), ns.end());
                Bytes p = proof_of(server_knows_key ? key : random_bytes(32), "VQA server", hello[5], nc, ns);
                ch.insert(ch.end(), p.begin(), p.end());
                send_all(fd, ch);
                // Read what the client sends next, then close without a welcome.
                got_after_challenge = read_n(fd, 40);
            }
            close(fd);
        });
        APICL_HANDLE h = nullptr;
        EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_tcp("127.0.0.2", port, "127.0.0.3", CONN_MODE_IB, &h));
        EXPECT_EQ(nullptr, h);
        fake.join();
        if (!server_knows_key) {
            EXPECT_TRUE(got_after_challenge.empty()) << "the client answered a server that did not prove the key";
        } else {
            ASSERT_EQ(40u, got_after_challenge.size());
            EXPECT_EQ(auth_header("VQAP", CONN_MODE_IB), slice(got_after_challenge, 0, 8));
            EXPECT_EQ(proof_of(key, "VQA client", CONN_MODE_IB, nc, ns), slice(got_after_challenge, 8, 32));
        }
    }
    close(l);
}

// A server whose key cannot be used refuses every peer, says why at start
// and on every refusal, and tells the program through apisv_peer_key_state.
TEST_F(PeerAuth, ServerWithoutAUsableKeyRefusesEveryPeerAndSaysWhy) {
    passwd *nobody = getpwnam("nobody");
    const std::string good = key;  // the test's client key
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> make;
        int state;
        const char *why;
    } cases[] = {
        {"missing", [](const std::string &) {}, AS_ERROR_NOTFOUND, "no key file "},
        {"readable by others", [&](const std::string &p) { tree.write_file(p, good, 0644); }, AS_ERROR_OTHER,
         "has mode 0644; only its owner may read it"},
        {"readable by the group", [&](const std::string &p) { tree.write_file(p, good, 0640); }, AS_ERROR_OTHER,
         "has mode 0640"},
        {"too short", [&](const std::string &p) { tree.write_file(p, good.substr(0, 8), 0600); }, AS_ERROR_OTHER,
         "holds 8 bytes, not 32 to 4096 (make it of at least 32 random bytes"},
        {"one byte short of 32", [&](const std::string &p) { tree.write_file(p, good.substr(0, 31), 0600); },
         AS_ERROR_OTHER, "holds 31 bytes, not 32 to 4096"},
        {"a folder", [&](const std::string &p) { fs::create_directories(tree.path(p)); chmod(tree.path(p).c_str(), 0700); },
         AS_ERROR_OTHER, "is not a regular file"},
        {"a symbolic link to the key",
         [&](const std::string &p) { fs::create_symlink(tree.path("etc/cluster.key"), tree.path(p)); }, AS_ERROR_OTHER,
         "cannot be opened"},
        {"owned by another user",
         [&](const std::string &p) {
             tree.write_file(p, good, 0600);
             if (nobody && chown(tree.path(p).c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {}
         },
         AS_ERROR_OTHER, ", not root"},
    };
    int n = 0;
    for (const auto &c : cases) {
        if (std::string(c.name) == "owned by another user" && (geteuid() != 0 || !nobody)) continue;
        std::string rel = "etc/server" + std::to_string(n++) + ".key";
        c.make(rel);
        serve(CONN_MODE_IB, tree.path(rel));
        char why[512] = "";
        EXPECT_EQ(c.state, apisv_peer_key_state(why, sizeof why)) << c.name;
        EXPECT_NE(std::string::npos, std::string(why).find(c.why)) << c.name << ": " << why;
        EXPECT_NE(std::string::npos, log().find(std::string("every peer will be refused: ") + why + "."))
            << c.name << ": not said at start\n" << log();
        int before = echo::calls.load();
        EXPECT_EQ(AC_ERROR_DOWN, talk()) << c.name;
        EXPECT_EQ(before, echo::calls.load()) << c.name;
        EXPECT_NE(std::string::npos,
                  log().find(std::string("connection from 127.0.0.3 refused: no usable cluster key (") + why + ")."))
            << c.name;
        ASSERT_EQ(0, apisv_term());
        serving = false;
    }
    // Usable keys, read and write for the owner or read only.
    for (int mode : {0600, 0400}) {
        std::string rel = "etc/server" + std::to_string(n++) + ".key";
        tree.write_file(rel, good, mode);
        serve(CONN_MODE_IB, tree.path(rel));
        char why[512] = "";
        EXPECT_EQ(0, apisv_peer_key_state(why, sizeof why)) << std::oct << mode;
        EXPECT_NE(std::string::npos, log().find("peers authenticate with the cluster key " + tree.path(rel) + "."));
        EXPECT_EQ(0, talk()) << std::oct << mode;
        ASSERT_EQ(0, apisv_term());
        serving = false;
    }
    EXPECT_EQ(AS_ERROR_NOTINIT, apisv_peer_key_state(nullptr, 0));
}

// The key file is read for every connection: a key put in place while the
// server runs is used from the next connection on.
TEST_F(PeerAuth, KeyPutInPlaceLaterIsUsedWithoutARestart) {
    std::string rel = "etc/later.key";
    serve(CONN_MODE_IB, tree.path(rel));
    EXPECT_EQ(AC_ERROR_DOWN, talk());
    tree.write_file(rel, key, 0600);
    EXPECT_EQ(0, talk());
    // and a changed one is no longer the cluster's
    tree.write_file(rel, random_bytes(32), 0600);
    EXPECT_EQ(AC_ERROR_DOWN, talk());
}

// The bridge service checks its peers the same way.
TEST_F(PeerAuth, BridgeServiceAuthenticatesItsPeers) {
    serve(CONN_MODE_DBRIDGE);
    EXPECT_EQ(0, talk(CONN_MODE_DBRIDGE));
    int before = echo::calls.load();
    int fd = tcp_from("127.0.0.3", "127.0.0.2", port);
    ASSERT_GE(fd, 0);
    send_all(fd, request_frame(CONN_MODE_DBRIDGE, 0, {5, 6}));
    EXPECT_TRUE(read_n(fd, 16).empty());
    close(fd);
    EXPECT_EQ(before, echo::calls.load());
    InstallTree other(false);
    other.write_file("etc/cluster.key", random_bytes(32), 0600);
    auto r = vtq::test::run_program({vtq::test::built_bin_dir() + "/vtqapiraw", "-t", "127.0.0.2:" + std::to_string(port),
                                     "-b", "127.0.0.3", "-m", "dbridge", "0", "00"},
                                    {"VTQ_INSTALL_DIR=" + other.dir()});
    EXPECT_EQ(2, r.status) << r.output;
    EXPECT_EQ(before, echo::calls.load());
}

}  // namespace
