// The real outside servers of the test helpers: each comes up on its
// private loopback port or socket, answers as its clients meet it (mail
// delivered, logins checked, TLS with the test certificates, SQL), and its
// stop leaves no process of its group and no folder behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "vtq_testcert.h"
#include "vtq_testservers.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::DovecotServer;
using vtq::test::EximServer;
using vtq::test::MariaDbServer;

// A line-based client on 127.0.0.1 (plain, or TLS after start_tls), every
// read and write bounded by 20 s.
class LineClient {
public:
    explicit LineClient(int port, const std::string &address = "127.0.0.1") {
        signal(SIGPIPE, SIG_IGN);  // a server that hangs up shows as a failed answer
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~LineClient() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        close(fd_);
    }
    bool connected() const { return connected_; }
    void send(const std::string &s) {
        if (ssl_) SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
        else (void)!write(fd_, s.data(), s.size());
    }
    // The next line without its line end ("" at the end of the stream).
    std::string line() {
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (!l.empty() && l.back() == '\r') l.pop_back();
                return l;
            }
            char b[1024];
            int n = ssl_ ? SSL_read(ssl_, b, sizeof b) : static_cast<int>(read(fd_, b, sizeof b));
            if (n <= 0) return std::exchange(buf_, "");
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    // Lines up to the first that starts with prefix (included), all joined.
    std::string until(const std::string &prefix) {
        std::string all;
        for (std::string l; (l = line()).size() || !all.empty();) {
            all += l + "\n";
            if (l.rfind(prefix, 0) == 0 || l.empty()) break;
        }
        return all;
    }
    // TLS on the connection, verifying the server against the test CA as localhost.
    bool start_tls(std::string *why) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, vtq::test::test_certs().ca_cert.c_str(), nullptr);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_tlsext_host_name(ssl_, "localhost");
        SSL_set1_host(ssl_, "localhost");
        bool ok = SSL_connect(ssl_) == 1;
        if (!ok) *why = ERR_error_string(ERR_get_error(), nullptr);
        return ok;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
};

// Process ids whose process group is pgid (zombies left for their reaper not counted).
std::vector<pid_t> group_members(pid_t pgid) {
    std::vector<pid_t> out;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != "Z") out.push_back(std::stoi(name));
    }
    return out;
}

TEST(EximServer, AcceptsAndDeliversMailOnItsOwnPort) {
    if (auto why = EximServer::missing(); !why.empty()) GTEST_SKIP() << why;
    EximServer &exim = EximServer::shared();
    ASSERT_TRUE(exim.ready()) << exim.error();
    EXPECT_EQ(&EximServer::shared(), &exim);
    LineClient c(exim.port());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.line().rfind("220 mail.test", 0), 0u);
    c.send("EHLO client.test\r\n");
    std::string ehlo = c.until("250 ");
    EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos) << ehlo;
    c.send("MAIL FROM:<alert@client.test>\r\n");
    EXPECT_EQ(c.line().substr(0, 3), "250");
    c.send("RCPT TO:<alice@mail.test>\r\n");
    EXPECT_EQ(c.line().substr(0, 3), "250");
    c.send("DATA\r\n");
    EXPECT_EQ(c.line().substr(0, 3), "354");
    c.send("Subject: vtq fixture check\r\n\r\nbody line\r\n.\r\n");
    EXPECT_EQ(c.line().substr(0, 3), "250");
    c.send("QUIT\r\n");
    std::vector<std::string> msgs;
    for (int i = 0; i < 300 && (msgs = exim.messages()).empty(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(msgs.size(), 1u) << exim.log();
    EXPECT_NE(msgs[0].find("Subject: vtq fixture check"), std::string::npos) << msgs[0];
    EXPECT_NE(msgs[0].find("Envelope-to: alice@mail.test"), std::string::npos) << msgs[0];
    EXPECT_NE(msgs[0].find("\nbody line\n"), std::string::npos) << msgs[0];
}

TEST(EximServer, StartTlsWithTheTestCertificate) {
    if (auto why = EximServer::missing(); !why.empty()) GTEST_SKIP() << why;
    EximServer exim({.tls = true});
    ASSERT_TRUE(exim.ready()) << exim.error();
    LineClient c(exim.port());
    ASSERT_TRUE(c.connected());
    c.line();
    c.send("EHLO client.test\r\n");
    std::string ehlo = c.until("250 ");
    EXPECT_NE(ehlo.find("250-STARTTLS"), std::string::npos) << ehlo;
    c.send("STARTTLS\r\n");
    ASSERT_EQ(c.line().substr(0, 3), "220");
    std::string why;
    ASSERT_TRUE(c.start_tls(&why)) << why << "\n" << exim.log();
    c.send("EHLO client.test\r\n");
    EXPECT_EQ(c.until("250 ").rfind("250-mail.test", 0), 0u);
}

TEST(DovecotServer, ChecksLoginsOfItsUsers) {
    if (auto why = DovecotServer::missing(); !why.empty()) GTEST_SKIP() << why;
    DovecotServer &dv = DovecotServer::shared();
    ASSERT_TRUE(dv.ready()) << dv.error();
    ASSERT_TRUE(dv.add_user("bob", "p a\"ss$x"));
    EXPECT_FALSE(dv.add_user("eve", "a:b")) << "a ':' would split the password file's fields";
    struct Case {
        std::string login;
        std::string want;
    } cases[] = {
        {"a LOGIN bob \"p a\\\"ss$x\"", "a OK"},
        {"a LOGIN bob \"wrong\"", "a NO"},
        {"a LOGIN eve \"a:b\"", "a NO"},
    };
    for (const auto &c : cases) {
        LineClient cl(dv.port());
        ASSERT_TRUE(cl.connected());
        EXPECT_EQ(cl.line().rfind("* OK", 0), 0u);
        cl.send(c.login + "\r\n");
        std::string answer = cl.until("a ");
        EXPECT_NE(answer.find(c.want), std::string::npos) << c.login << "\n" << answer << dv.log();
    }
    // a changed password counts at the next login
    ASSERT_TRUE(dv.add_user("bob", "new"));
    LineClient cl(dv.port());
    cl.line();
    cl.send("a LOGIN bob new\r\n");
    std::string answer = cl.until("a ");
    EXPECT_NE(answer.find("a OK"), std::string::npos) << answer << dv.log();
}

TEST(DovecotServer, StartTlsAndStopLeavesNothingBehind) {
    if (auto why = DovecotServer::missing(); !why.empty()) GTEST_SKIP() << why;
    std::string dir;
    pid_t pid = 0;
    {
        DovecotServer dv({.tls = true});
        ASSERT_TRUE(dv.ready()) << dv.error();
        dir = dv.dir();
        LineClient c(dv.port());
        ASSERT_TRUE(c.connected());
        std::string greeting = c.line();
        EXPECT_NE(greeting.find("STARTTLS"), std::string::npos) << greeting;
        c.send("a STARTTLS\r\n");
        ASSERT_EQ(c.until("a ").rfind("a OK", 0), 0u);
        std::string why;
        ASSERT_TRUE(c.start_tls(&why)) << why << "\n" << dv.log();
        c.send("b CAPABILITY\r\n");
        EXPECT_NE(c.until("b ").find("b OK"), std::string::npos);
        // the master leads a group of its own with its helpers (login, auth, log)
        std::ifstream pidfile(dir + "/run/master.pid");
        ASSERT_TRUE(pidfile >> pid) << "no master.pid in " << dir;
        EXPECT_GT(group_members(pid).size(), 1u);
    }
    // killed at the latest by the stop's SIGKILL, which takes a moment to land
    bool gone = false;
    for (int i = 0; i < 100 && !(gone = group_members(pid).empty()); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(gone) << "processes of the server's group survive its stop";
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(MariaDbServer, AnswersOnItsSocketAndItsOwnAddress) {
    if (auto why = MariaDbServer::missing(); !why.empty()) GTEST_SKIP() << why;
    MariaDbServer &db = MariaDbServer::shared();
    ASSERT_TRUE(db.ready()) << db.error();
    auto r = db.sql("create database t1; create table t1.x (v varchar(20)); insert into t1.x values ('a''b \"c\"');"
                    "select v from t1.x;");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("a'b \"c\""), std::string::npos) << r.output;
    r = db.sql("select * from no_such_db.x");
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("ERROR"), std::string::npos) << r.output;
    EXPECT_EQ(db.address().rfind("127.27.", 0), 0u);
    LineClient tcp(db.port(), db.address());
    EXPECT_TRUE(tcp.connected()) << db.address();
}

TEST(ServerProcess, ProgramThatEndsIsNotWaitedFor) {
    vtq::test::ServerProcess p;
    std::string log = testing::TempDir() + "/vtq_srvtest." + std::to_string(getpid());
    ASSERT_TRUE(p.start({"/bin/sh", "-c", "echo cannot bind; exit 1"}, log));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.wait_ready([] { return false; }, 120s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    int st = p.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
    std::ifstream in(log);
    std::string l;
    std::getline(in, l);
    EXPECT_EQ(l, "cannot bind");
    std::filesystem::remove(log);
}

}  // namespace
