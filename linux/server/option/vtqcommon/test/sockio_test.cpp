// Reply reading with an end mark, its bounds in bytes and time.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vtqcommon.h"

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        a = sv[0];
        b = sv[1];
    }
    ~Pair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    void put(const std::string &s) const { ASSERT_EQ(write(b, s.data(), s.size()), (ssize_t)s.size()); }
};

struct Buf {
    int size = 1024;
    char *p = static_cast<char *>(std::calloc(1024, 1));
    ~Buf() { std::free(p); }
};

class Receive : public ::testing::Test {
protected:
    void SetUp() override {
        gwaittime = 5;
        gendmark = "\r\n";
        gshmbuf[0] = '\0';
    }
    void TearDown() override { gendmark = nullptr; }
};

TEST_F(Receive, EndMarkAcrossPieces) {
    Pair p;
    Buf b;
    std::thread t([&] {
        p.put("* OK line without");
        usleep(100000);
        p.put(" its end\r\n");
    });
    EXPECT_EQ(ReceiveData(p.a, &b.p, &b.size), 0);
    t.join();
    EXPECT_STREQ(b.p, "* OK line without its end\r\n");
    // a last piece shorter than the mark also ends the reply
    std::thread t2([&] {
        p.put("abc\r");
        usleep(100000);
        p.put("\n");
    });
    EXPECT_EQ(ReceiveData(p.a, &b.p, &b.size), 0);
    t2.join();
    EXPECT_STREQ(b.p, "abc\r\n");
}

TEST_F(Receive, GrowsAndStaysTerminated) {
    Pair p;
    Buf b;
    std::string big(2998, 'z');
    big += "\r\n";
    std::thread t([&] { p.put(big); });
    EXPECT_EQ(ReceiveData(p.a, &b.p, &b.size), 0);
    t.join();
    EXPECT_EQ(std::string(b.p), big);
    EXPECT_GT(b.size, 3000);
}

TEST_F(Receive, ClosedPeerGivesEmptyReply) {
    Pair p;
    Buf b;
    close(p.b);
    p.b = -1;
    EXPECT_EQ(ReceiveData(p.a, &b.p, &b.size), 0);
    EXPECT_STREQ(b.p, "");
}

TEST_F(Receive, BoundedInBytesAndTime) {
    Pair p;
    Buf b;
    std::thread t([&] {
        std::string chunk(4096, 'x');
        for (int i = 0; i < 20; ++i) p.put(chunk);  // never an end of line
    });
    EXPECT_EQ(ReceiveData(p.a, &b.p, &b.size), VTQ_RET_ANSWER);
    EXPECT_LE(b.size, 2 * VTQ_REPLY_MAX + 1024);  // grown by old size plus total, never past the bound twice
    close(p.a);  // lets the writer finish
    p.a = -1;
    t.join();

    Pair q;
    gwaittime = 1;
    q.put("no end");
    EXPECT_EQ(ReceiveData(q.a, &b.p, &b.size), VTQ_RET_TIMEOUT);
    EXPECT_STREQ(gshmbuf, "Detected timeout error. ");
}

}  // namespace
