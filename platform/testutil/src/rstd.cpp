/*
 * Builds requests, exchanges them with a server on the loopback address, and can occupy a port to
 * record what connects to it. A request has a 24-byte header: eight fixed letters, four digits of
 * code, two of type and ten of data length. A reply starts with ten digits and a tab, and its
 * number counts the whole reply including those 11 bytes. RstdClient needs connect() before
 * anything is sent; exchange() and ask() join sending, receiving and checking. PortSquatter forks
 * a child that listens under another user and reports through a pipe, which the parent collects on
 * demand.
 */
#include "vtq_testrstd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vtq_testsignal.h"

namespace vtq::test {

// Joins the fields as given, without padding or checks, so headers that rstd_request() would not
// produce can be built too.
std::string rstd_header(const std::string &code, const std::string &type, const std::string &size) {
    return "RSTAPIID" + code + type + size;
}

// The length covers the data alone: code 12, type 1 and "abc" give "RSTAPIID0012010000000003abc".
std::string rstd_request(int code, const std::string &data, int type) {
    char head[40];
    std::snprintf(head, sizeof head, "RSTAPIID%04d%02d%010zu", code, type, data.size());
    return head + data;
}

std::string rstd_framed(const std::string &json) {
    char head[16];
    // The 11 added are the ten digits and the tab: for "{}" the number is 2 + 11 = 13, written as
    // 0000000013.
    std::snprintf(head, sizeof head, "%010zu\t", json.size() + 11);
    return head + json;
}

namespace {

// Tries the IPv6 loopback address, then the IPv4 one; a nonzero `only` limits it to that family.
// The caller owns the returned descriptor.
int connect_once(int port, int only) {
    for (int family : {AF_INET6, AF_INET}) {
        if (only != 0 && family != only) continue;
        int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        int r;
        if (family == AF_INET6) {
            sockaddr_in6 b{};
            b.sin6_family = AF_INET6;
            b.sin6_port = htons(static_cast<uint16_t>(port));
            b.sin6_addr = in6addr_loopback;
            r = ::connect(fd, reinterpret_cast<sockaddr *>(&b), sizeof b);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            r = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        if (r == 0) return fd;
        ::close(fd);
    }
    return -1;
}

}  // namespace

// Tries again every 50 ms until the limit, so a server still starting up is reached. At least one
// attempt is made, even with a limit of zero.
bool RstdClient::connect(int port, std::chrono::milliseconds limit, int family) {
    close();
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        fd_ = connect_once(port, family);
        if (fd_ >= 0) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void RstdClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RstdClient::send_raw(const std::string &bytes) {
    if (fd_ < 0) return false;
    size_t off = 0;
    while (off < bytes.size()) {
        // send() may take only part of the bytes, hence the offset. MSG_NOSIGNAL makes a closed
        // peer a failed call instead of a SIGPIPE that would end the test.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Returns once the announced length has arrived, the limit passes or the connection ends. The
// bytes read so far are returned in each case, and `closed` marks the last one.
RstdClient::Received RstdClient::receive(std::chrono::milliseconds limit) {
    Received r;
    if (fd_ < 0) {
        r.closed = true;
        return r;
    }
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (r.bytes.size() >= 11) {
            // A prefix that does not start with a number gives 0, so such a reply is returned at
            // once and exchange() turns it down.
            size_t total = std::strtoul(r.bytes.substr(0, 10).c_str(), nullptr, 10);
            if (r.bytes.size() >= total) return r;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return r;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            return r;
        }
        r.bytes.append(buf, static_cast<size_t>(n));
    }
}

std::string RstdClient::exchange(const std::string &request, std::chrono::milliseconds limit) {
    if (!send_raw(request)) return "";
    Received r = receive(limit);
    if (r.bytes.size() < 11 || r.bytes[10] != '\t') return "";
    size_t total = std::strtoul(r.bytes.substr(0, 10).c_str(), nullptr, 10);
    // The length must match exactly, so a cut reply and one with extra bytes both give "". A
    // correct reply with no body, total 11, gives "" as well.
    if (total < 11 || r.bytes.size() != total) return "";
    return r.bytes.substr(11);
}

std::string RstdClient::ask(int code, const std::string &data, std::chrono::milliseconds limit, int type) {
    return exchange(rstd_request(code, data, type), limit);
}

// Takes the code as text, so codes that are not four digits can be sent; type and length are
// formatted as in rstd_request().
std::string RstdClient::ask(const std::string &code, const std::string &data, std::chrono::milliseconds limit,
                            int type) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%02d%010zu", type, data.size());
    return exchange("RSTAPIID" + code + tail + data, limit);
}

namespace {

// The squatter child: system calls only. Writes one byte on `rep` once it
// listens (or the errno of the failed step and exits).
[[noreturn]] void squat(int port, uid_t uid, gid_t gid, int max_seconds, int rep) {
    // The alarm bounds the child's life even if nobody stops it. SIGTERM gets its default action
    // back, because a handler of the test would have been inherited through the fork.
    alarm(static_cast<unsigned>(max_seconds));
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    // The user is changed last, since without its privileges the two group calls would be refused.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
        char e = static_cast<char>(errno);
        (void)!write(rep, &e, 1);
        _exit(2);
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        char e = static_cast<char>(errno);
        (void)!write(rep, &e, 1);
        _exit(3);
    }
    // Zero means listening. A failed step sends its errno instead, which is not zero, so one byte
    // tells start() the outcome.
    char ok = 0;
    (void)!write(rep, &ok, 1);
    for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        // A client that sends "hi" in one piece leaves "connection", then "data:hi" on the next
        // line. Clients are served one at a time, and one is dropped after 2 s of silence.
        static const char kConn[] = "connection\n";
        (void)!write(rep, kConn, sizeof kConn - 1);
        for (;;) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            char buf[1024];
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) break;
            static const char kData[] = "data:";
            (void)!write(rep, kData, sizeof kData - 1);
            (void)!write(rep, buf, static_cast<size_t>(n));
            (void)!write(rep, "\n", 1);
        }
        close(c);
    }
}

}  // namespace

bool PortSquatter::start(int port, int max_seconds) {
    if (pid_ > 0) return false;
    gid_t gid = 65534;
    uid_ = 65534;
    // Looked up before the fork, because the child keeps to system calls.
    if (const passwd *pw = getpwnam("nobody")) {
        uid_ = pw->pw_uid;
        gid = pw->pw_gid;
    }
    int rep[2];
    if (pipe2(rep, O_CLOEXEC) != 0) {
        error_ = "pipe";
        return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
        close(rep[0]);
        close(rep[1]);
        error_ = "fork";
        return false;
    }
    if (pid_ == 0) {
        close(rep[0]);
        squat(port, uid_, gid, max_seconds, rep[1]);
    }
    // With the parent's copy of the write end closed, reading the pipe reports its end once the
    // child is gone.
    close(rep[1]);
    rep_ = rep[0];
    pollfd p{rep_, POLLIN, 0};
    char first = 1;
    if (poll(&p, 1, 30000) != 1 || read(rep_, &first, 1) != 1 || first != 0) {
        error_ = "the squatter could not listen on port " + std::to_string(port) + " (errno " +
                 std::to_string(static_cast<int>(first)) + ")";
        stop();
        return false;
    }
    // The first byte was waited for; from here on drain() must return when the pipe is empty
    // instead of blocking.
    fcntl(rep_, F_SETFL, O_NONBLOCK);
    return true;
}

void PortSquatter::drain() {
    if (rep_ < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(rep_, buf, sizeof buf)) > 0) seen_.append(buf, static_cast<size_t>(n));
}

// Gives everything reported so far, not just the news since the last call. The text is kept after
// stop(), and a later start() adds to it.
std::string PortSquatter::contacts() {
    drain();
    return seen_;
}

void PortSquatter::stop() {
    if (pid_ > 0) {
        signal_child(pid_, SIGTERM);
        reap_within(pid_, std::chrono::seconds(10));  // killed (SIGKILL) after 10 s
        pid_ = -1;
    }
    // Drained after the child has ended and before the pipe is closed, so its last reports are
    // kept.
    drain();
    if (rep_ >= 0) close(rep_);
    rep_ = -1;
}

}  // namespace vtq::test
