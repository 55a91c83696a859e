// Reply reading with an end mark, its bounds in bytes and time, and its
// failures. Built into the tests of both frames: RECEIVE_FAILURE_RESULT is
// what the frame under test answers for a failed receive or buffer growth.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vtqcommon.h"

#ifndef RECEIVE_FAILURE_RESULT
#error "RECEIVE_FAILURE_RESULT names the frame's result of a failed receive"
#endif
// The resident frame's cases are listed under a name of their own.
#if RECEIVE_FAILURE_RESULT == 190
#define Receive ResidentReceive
#endif

// The test program is linked with --wrap=realloc: a case can refuse the next
// growth of a buffer.
std::atomic<bool> g_refuse_realloc{false};
extern "C" void *__real_realloc(void *p, size_t n);
extern "C" void *__wrap_realloc(void *p, size_t n) {
    if (g_refuse_realloc.exchange(false)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(p, n);
}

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

TEST_F(Receive, FailedReadOrGrowth) {
    struct Case {
        const char *name;
        bool refuse_growth;
        const char *text;
    } cases[] = {
        // a pipe polls readable but is no socket: recv fails with ENOTSOCK
        {"read", false, "Detected function exception. [read, ret=88] "},
        {"realloc", true, "Detected function exception. [realloc, ret=12] "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gshmbuf[0] = '\0';
        Buf b;
        int rc;
        if (c.refuse_growth) {
            Pair p;
            // two pieces of 512 fill the 1024 bytes: the second needs growth
            p.put(std::string(1100, 'y') + "\r\n");
            g_refuse_realloc = true;
            rc = ReceiveData(p.a, &b.p, &b.size);
            g_refuse_realloc = false;
            // the caller's buffer is kept as it was, with what had come
            EXPECT_EQ(b.size, 1024);
            EXPECT_EQ(std::string(b.p), std::string(512, 'y'));
        } else {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            ASSERT_EQ(write(fds[1], "x\r\n", 3), 3);
            rc = ReceiveData(fds[0], &b.p, &b.size);
            close(fds[0]);
            close(fds[1]);
        }
        EXPECT_EQ(rc, RECEIVE_FAILURE_RESULT);
        EXPECT_STREQ(gshmbuf, c.text);
    }
    // a call without a buffer is the same failure
    int size = 16;
    char *none = nullptr;
    EXPECT_EQ(ReceiveData(0, &none, &size), RECEIVE_FAILURE_RESULT);
}

TEST_F(Receive, WaitResults) {
    Pair ready;
    ready.put("+OK\r\n");
    Pair silent;
    int closed = 4000;  // a descriptor number far above any this test opens
    while (fcntl(closed, F_GETFD) != -1) --closed;
    struct Case {
        const char *name;
        int sock;
        int result;
        const char *text;
    } cases[] = {
        {"readable", ready.a, 0, ""},
        {"time-out", silent.a, VTQ_RET_TIMEOUT, "Detected timeout error. "},
        {"poll failure", closed, VTQ_RET_INTERNAL, "Internal error. (status=9) "},
    };
    gwaittime = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gshmbuf[0] = '\0';
        EXPECT_EQ(ResWait(c.sock), c.result);
        EXPECT_STREQ(gshmbuf, c.text);
    }
    // a peer that closed is readable: the read tells
    close(silent.b);
    silent.b = -1;
    EXPECT_EQ(ResWait(silent.a), 0);
}

}  // namespace
