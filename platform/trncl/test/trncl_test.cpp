// The transfer client against a real transfer service (vtqtrnsv) in a
// throw-away install tree: the node list, a server that cannot be reached,
// a missing archive, the size and the transfer of a prepared archive with
// its progress, bad requests, and the node statuses after disconnect.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peerauth.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"
#include "vtqtrncl.h"
#include "vtqxml.h"

namespace {

using vtq::test::free_port;
using vtq::test::host_name;

class Transfer : public ::testing::Test {
protected:
    // More configuration inside <trncl> and after the two servers.
    virtual std::string trncl_extra() { return ""; }
    virtual std::string servers_extra() { return ""; }
    void SetUp() override {
        signal(SIGUSR1, SIG_IGN);  // the service tells its parent that it listens
        port_ = free_port();
        // "far" is configured on an address where nothing listens
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>"
                           "<trncl><port>" + std::to_string(port_) + "</port>" + trncl_extra() + "</trncl>"
                           "<server name=\"" + host_name() + "\"><priority>0</priority>"
                           "<device name=\"0\"><type>lan</type><info>127.0.0.1</info></device></server>"
                           "<server name=\"far\"><priority>1</priority>"
                           "<device name=\"0\"><type>lan</type><info>127.0.0.254</info></device></server>" +
                           servers_extra());
        std::string key(32, '\0');
        std::mt19937 rng(42);
        for (auto &c : key) c = static_cast<char>(rng());
        tree_.write_file("etc/cluster.key", key, 0600);
        key_ = key;
        ASSERT_TRUE(sv_.start({vtq::test::built_bin_dir() + "/vtqtrnsv"}));
        ASSERT_EQ(xmllib_init("trncltest"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(trncl_initialize(), 0);
    }
    void TearDown() override {
        trncl_terminate();
        xmllib_unload_config();
        xmllib_term();
    }
    std::vector<char> nodes() {
        int count = 0, size = 0;
        EXPECT_EQ(trncl_getlocalnodelist(0, nullptr, &count, &size), 0);
        EXPECT_EQ(count, 2);
        std::vector<char> buf(static_cast<size_t>(size));
        int small = size - 1;
        EXPECT_EQ(trncl_getlocalnodelist(0, buf.data(), &count, &small), TRNCL_RET_FAIL_BUFFER);
        EXPECT_EQ(trncl_getlocalnodelist(0, buf.data(), &count, &size), 0);
        return buf;
    }
    vtq::test::InstallTree tree_;
    vtq::test::Child sv_;
    int port_ = 0;
    std::string key_;
};

TEST_F(Transfer, FetchesThePreparedArchiveAndLeavesOutAnUnreachableServer) {
    auto buf = nodes();
    auto *list = reinterpret_cast<TRNCL_NODE_INFO *>(buf.data());
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->szhost, host_name().c_str());
    EXPECT_STREQ(list->next->szhost, "far");
    ASSERT_EQ(list->next->nipnum, 1);
    EXPECT_STREQ(list->next->plan[0].szip, "127.0.0.254");

    TRNCL_CONNECTION_INFO *con = nullptr;
    EXPECT_EQ(trncl_connect_nwalive(list, 0, &con), TRNCL_RET_FAIL_SERVER);
    ASSERT_NE(con, nullptr);
    EXPECT_EQ(con->next, nullptr);
    EXPECT_STREQ(con->cnhost, host_name().c_str());
    EXPECT_STREQ(con->connstr, "127.0.0.1");
    EXPECT_EQ(list->nstatus, TRANS_RES_STAT_SUCCESS);
    EXPECT_EQ(list->next->nstatus, TRANS_RES_STAT_UNREACHABLE);

    // nothing prepared yet
    snprintf(con->datainfo.arsize.req.scrid, sizeof con->datainfo.arsize.req.scrid, "dbridge");
    EXPECT_EQ(trncl_getcollectsize(con), 0);
    EXPECT_EQ(con->status, TRANS_RES_STAT_NOTFOUND);
    // a request id that could name another file is refused before sending
    snprintf(con->datainfo.arsize.req.scrid, sizeof con->datainfo.arsize.req.scrid, "../x");
    EXPECT_EQ(trncl_getcollectsize(con), TRNCL_RET_FAIL_PARAM);

    std::string data(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 rng(7);
    for (auto &c : data) c = static_cast<char>(rng());
    tree_.write_file("work/trnsv/dbridge.tar.gz", data);
    memset(&con->datainfo, 0, sizeof con->datainfo);
    snprintf(con->datainfo.arsize.req.scrid, sizeof con->datainfo.arsize.req.scrid, "dbridge");
    EXPECT_EQ(trncl_getcollectsize(con), 0);
    EXPECT_EQ(con->status, TRANS_RES_STAT_SUCCESS);
    EXPECT_EQ(con->datainfo.arsize.res.arsize, data.size());

    memset(&con->datainfo, 0, sizeof con->datainfo);
    snprintf(con->datainfo.collect.req.id, sizeof con->datainfo.collect.req.id, "dbridge");
    snprintf(con->datainfo.collect.fpath, sizeof con->datainfo.collect.fpath, "%s", tree_.path("got.tar.gz").c_str());
    ASSERT_EQ(trncl_collectfile(con), 0);
    double progress = -1;
    for (int i = 0; i < 600 && progress != 100; ++i) {
        ASSERT_EQ(trncl_getprogress(con, &progress), 0);
        ASSERT_LE(con->status, TRANS_RES_STAT_SUCCESS_NOTDATA);
        if (progress != 100) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(progress, 100);
    EXPECT_EQ(trncl_disconnect(con, list), 0);
    EXPECT_TRUE(tree_.read_file("got.tar.gz") == data);
    EXPECT_EQ(list->next->nstatus, TRANS_RES_STAT_SUCCESS);
}

// A hello for another service of the cluster (the information base's mode
// 1, say) is refused before the service sends a nonce or a proof; its own
// mode gets the 72-byte challenge.
TEST_F(Transfer, HelloForAnotherServiceGetsNoChallenge) {
    struct Case {
        uint8_t mode;
        size_t answer;
    } cases[] = {{1, 0}, {2, 0}, {0, 0}, {255, 0}, {3, 72}};
    for (const auto &c : cases) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        unsigned char hello[40] = {'V', 'Q', 'A', 'H', 1, c.mode, 0, 0};
        for (size_t i = 8; i < sizeof hello; ++i) hello[i] = static_cast<unsigned char>(i * 7);
        ASSERT_EQ(send(fd, hello, sizeof hello, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof hello));
        std::vector<unsigned char> got;
        unsigned char b[128];
        while (got.size() < 72) {
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            got.insert(got.end(), b, b + n);
        }
        close(fd);
        EXPECT_EQ(got.size(), c.answer) << "mode " << int(c.mode);
    }
}

TEST_F(Transfer, ArgumentsAndStart) {
    int count = 0, size = 0;
    EXPECT_EQ(trncl_getlocalnodelist(1, nullptr, &count, &size), TRNCL_RET_FAIL_PARAM);
    EXPECT_EQ(trncl_connect_nwalive(nullptr, 0, nullptr), TRNCL_RET_FAIL_PARAM);
    EXPECT_EQ(trncl_getprogress(nullptr, nullptr), TRNCL_RET_FAIL_PARAM);
    trncl_terminate();
    EXPECT_EQ(trncl_getlocalnodelist(0, nullptr, &count, &size), TRNCL_RET_FAIL_NOTINIT);
    EXPECT_EQ(trncl_terminate(), TRNCL_RET_FAIL_NOTINIT);
    trncl_initialize();
}

// A third configured server on 127.0.0.2 floods the service with silent
// connections; a short stall time for begun requests.
class TransferSlots : public Transfer {
protected:
    std::string trncl_extra() override { return "<limit><stall>1</stall></limit>"; }
    std::string servers_extra() override {
        return "<server name=\"flood\"><priority>2</priority>"
               "<device name=\"0\"><type>lan</type><info>127.0.0.2</info></device></server>";
    }
    int connect_from(const char *from) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        inet_pton(AF_INET, from, &src.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        dst.sin_port = htons(static_cast<uint16_t>(port_));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof dst) != 0) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }
};

// 300 silent connections of one configured server take only that server's
// handshake slots: another server's transfer is served at once.
TEST_F(TransferSlots, SilentConnectionsDoNotStopOtherServersTransfers) {
    std::vector<int> flood;
    for (int i = 0; i < 300; ++i) {
        int fd = connect_from("127.0.0.2");
        if (fd >= 0) flood.push_back(fd);
    }
    EXPECT_EQ(flood.size(), 300u);
    tree_.write_file("work/trnsv/dbridge.tar.gz", std::string(1000, 'a'));
    int count = 0, size = 0;
    ASSERT_EQ(trncl_getlocalnodelist(0, nullptr, &count, &size), 0);
    std::vector<char> buf(static_cast<size_t>(size));
    ASSERT_EQ(trncl_getlocalnodelist(0, buf.data(), &count, &size), 0);
    auto *list = reinterpret_cast<TRNCL_NODE_INFO *>(buf.data());
    auto t0 = std::chrono::steady_clock::now();
    TRNCL_CONNECTION_INFO *con = nullptr;
    trncl_connect_nwalive(list, 0, &con);  // the other two servers cannot be reached
    ASSERT_NE(con, nullptr);
    snprintf(con->datainfo.arsize.req.scrid, sizeof con->datainfo.arsize.req.scrid, "dbridge");
    EXPECT_EQ(trncl_getcollectsize(con), 0);
    EXPECT_EQ(con->status, TRANS_RES_STAT_SUCCESS);
    EXPECT_EQ(con->datainfo.arsize.res.arsize, 1000u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_EQ(trncl_disconnect(con, list), 0);
    // the flood's connections beyond its slots were closed at once
    int closed = 0;
    for (int fd : flood) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) ++closed;
        close(fd);
    }
    EXPECT_GE(closed, 290);
}

// An authenticated peer that stops inside a request is dropped after the
// stall time.
TEST_F(TransferSlots, PeerStallingInsideARequestIsDropped) {
    int fd = connect_from("127.0.0.1");
    ASSERT_GE(fd, 0);
    vtq::api::ClusterKey key;
    ASSERT_TRUE(key.assign(key_.data(), key_.size()));
    ASSERT_EQ(vtq::api::client_handshake(fd, 3, key, vtq::api::after_seconds(10)), vtq::api::AuthResult::Ok);
    ASSERT_EQ(send(fd, "VQT", 3, MSG_NOSIGNAL), 3);  // part of a request header
    pollfd p{fd, POLLIN, 0};
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(poll(&p, 1, 15000), 1) << "never dropped";
    char c;
    EXPECT_LE(recv(fd, &c, 1, 0), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    close(fd);
}

}  // namespace
