// The front end's uid lookup against real sockets of this machine: the
// owner of a client's socket for each way a client can reach a loopback
// listener (IPv4, IPv6, an IPv6 socket to an IPv4-mapped address, a client
// that shut down its writing side), no uid for a client that closed (a
// closing socket or a time-wait entry, shown with uid 0 by the kernel), and
// the line protocol of the helper program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "rstd_uid.h"
#include "vtq_testaccounts.h"
#include "vtq_testtree.h"
#include "vtq_testproc.h"

namespace {

using rstduid::Found;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// A listener on the loopback address of the family; its port in *port.
int listener(int family, int *port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto &a = reinterpret_cast<sockaddr_in &>(ss);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof a;
    } else {
        int on = 1;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        len = sizeof a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in &>(ss).sin_port
                                    : reinterpret_cast<sockaddr_in6 &>(ss).sin6_port);
    return fd;
}

// The address and port of a socket's end, as the front end's Node sockets
// show them for the accepted side (an IPv4-mapped peer shows as IPv4).
std::pair<std::string, int> end_of(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (peer) getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    else getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        auto &a = reinterpret_cast<sockaddr_in &>(ss);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return {text, ntohs(a.sin_port)};
    }
    auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return {text, ntohs(a.sin6_port)};
}

enum class Way { V4, V6, V4Mapped, HalfClosed, Closed, TimeWait };

// A client connected in the given way by a child running as `uid`; the
// server's accepted socket in *accepted. The child holds its socket until
// told (a byte on `hold`) and leaves it as the way says.
struct Client {
    pid_t pid = -1;
    int hold = -1;
};

Client connect_as(uid_t uid, Way way, int family, int port, int lfd, int *accepted) {
    int ctl[2];
    EXPECT_EQ(pipe(ctl), 0);
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ctl[1]);
        close(ready[0]);
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
        int cfam = way == Way::V4Mapped ? AF_INET6 : family;
        int fd = socket(cfam, SOCK_STREAM, 0);
        sockaddr_storage ss{};
        socklen_t len;
        if (cfam == AF_INET) {
            auto &a = reinterpret_cast<sockaddr_in &>(ss);
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof a;
        } else {
            auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, way == Way::V4Mapped ? "::ffff:127.0.0.1" : "::1", &a.sin6_addr);
            len = sizeof a;
        }
        if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) _exit(3);
        if (way == Way::HalfClosed) shutdown(fd, SHUT_WR);
        if (way == Way::Closed) close(fd);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(4);
        // held until the test is done with it
        ssize_t r = read(ctl[0], &c, 1);
        (void)r;
        _exit(0);
    }
    close(ctl[0]);
    close(ready[1]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    *accepted = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    return {pid, ctl[1]};
}

void release(Client &c) {
    if (c.hold >= 0) close(c.hold);
    if (c.pid > 0) waitpid(c.pid, nullptr, 0);
    c = {};
}

TEST(RstdUid, TheOwnerOfEveryKindOfClientSocketIsToldAndAClosedOneTellsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client of another uid";
    struct Case {
        const char *name;
        int family;  // of the listener
        Way way;
        Found found;
    } cases[] = {
        {"IPv4", AF_INET, Way::V4, Found::Uid},
        {"IPv6", AF_INET6, Way::V6, Found::Uid},
        {"IPv6 socket to an IPv4-mapped address", AF_INET, Way::V4Mapped, Found::Uid},
        {"writing side shut down", AF_INET, Way::HalfClosed, Found::Uid},
        {"closed after the connect", AF_INET, Way::Closed, Found::Gone},
        {"time-wait entry", AF_INET, Way::TimeWait, Found::Gone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        Fd lfd(listener(c.family, &port));
        if (lfd.fd < 0 && c.family == AF_INET6) {
            ADD_FAILURE() << "no IPv6 loopback";
            continue;
        }
        ASSERT_GE(lfd.fd, 0);
        for (uid_t uid : {uid_t(65534), uid_t(0)}) {
            SCOPED_TRACE(uid);
            int acc = -1;
            Client cl;
            std::pair<std::string, int> client_end, server_end;
            if (c.way == Way::TimeWait) {
                // the ends are learnt from a first accept of the same child
                cl = connect_as(uid, Way::Closed, c.family, port, lfd.fd, &acc);
                client_end = end_of(acc, true);
                server_end = end_of(acc, false);
                char buf[16];
                while (read(acc, buf, sizeof buf) > 0) {
                }
                close(acc);
                acc = -1;
                // the FIN of the server's close is answered at once; the
                // client's socket is a time-wait entry from then on
                bool tw = false;
                for (int i = 0; i < 300 && !tw; ++i) {
                    auto r = vtq::test::shell("timeout 10 ss -Htan state time-wait sport = :" +
                                              std::to_string(client_end.second));
                    tw = r.output.find(":" + std::to_string(client_end.second)) != std::string::npos;
                    if (!tw) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                EXPECT_TRUE(tw) << "no time-wait entry came";
            } else {
                cl = connect_as(uid, c.way, c.family, port, lfd.fd, &acc);
                ASSERT_GE(acc, 0);
                client_end = end_of(acc, true);
                server_end = end_of(acc, false);
            }
            unsigned got = 12345;
            Found f = rstduid::client_uid(client_end.first, client_end.second, server_end.first, server_end.second,
                                          &got);
            EXPECT_EQ(f, c.found);
            if (c.found == Found::Uid) {
                EXPECT_EQ(got, uid);
            }
            // The server's own socket is never taken for the client's.
            if (acc >= 0) close(acc);
            release(cl);
        }
    }
}

TEST(RstdUid, TheHelpersLinesAreAnsweredInOrderAndAMalformedOneTellsNoUid) {
    int port = 0;
    Fd lfd(listener(AF_INET, &port));
    ASSERT_GE(lfd.fd, 0);
    Fd cfd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(cfd.fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    Fd acc(accept4(lfd.fd, nullptr, nullptr, SOCK_CLOEXEC));
    auto ce = end_of(acc.fd, true);
    auto se = end_of(acc.fd, false);
    const std::string good = ce.first + " " + std::to_string(ce.second) + " " + se.first + " " +
                             std::to_string(se.second);
    const std::string me = std::to_string(geteuid());
    struct Case {
        std::string line, answer;
    } cases[] = {
        {"a1 " + good, "a1 " + me},
        // the server's own end is not a client of the server's
        {"a2 " + se.first + " " + std::to_string(se.second) + " " + se.first + " 1", "a2 gone"},
        {"a3 " + good + " extra", "a3 error"},
        {"a4 127.0.0.1 0 127.0.0.1 80", "a4 error"},
        {"a5 127.0.0.1 65536 127.0.0.1 80", "a5 error"},
        {"a6 not-an-address 1 127.0.0.1 80", "a6 error"},
        {"a7 ::1 5 127.0.0.1 80", "a7 error"},  // two families
        {"a8 127.0.0.1 5", "a8 error"},
        {"bad-id " + good, ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(rstduid::answer_line(c.line), c.answer);
    }
    // The program: the same answers, one line each, in order; an over-long
    // line is dropped whole.
    std::string in;
    for (const auto &c : cases) in += c.line + "\n";
    in += std::string(300, '9') + " " + good + "\nz9 " + good + "\n";
    std::string want;
    for (const auto &c : cases)
        if (!c.answer.empty()) want += c.answer + "\n";
    want += "z9 " + me + "\n";
    auto r = vtq::test::run_with_input({std::string(VTQ_BIN_DIR) + "/vtqrstuid"}, {}, in, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, want);
}

}  // namespace
