// Test helper: a client of the REST back end's loopback protocol, the one
// connection on which its front end hands requests to vtqrstd. A request is
// a 32-byte header "RSTAPIID" <code: 4> <type: 2> <data length: 10 digits>
// and the data; a reply is "<total length: 10 digits>\t" and the JSON text,
// the length counting the 11 bytes of its head.
//
// The client connects to ::1 first and to 127.0.0.1 when that fails (the
// daemon listens on the IPv6 loopback when the machine has one). Every wait
// has a time limit.
//
// PortSquatter: an unprivileged process that takes a TCP port before the
// REST front end can (a listener of another user on the HTTP port) and
// records every connection and every byte that reaches it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace vtq::test {

// A request's header from its fields as given (a test may put anything in them).
std::string rstd_header(const std::string &code, const std::string &type, const std::string &size);
// A whole request: code as 4 digits, type as 2, the data's length and the data.
std::string rstd_request(int code, const std::string &data = "", int type = 0);
// A reply as the daemon frames the JSON text.
std::string rstd_framed(const std::string &json);

class RstdClient {
public:
    RstdClient() = default;
    ~RstdClient() { close(); }
    RstdClient(const RstdClient &) = delete;
    RstdClient &operator=(const RstdClient &) = delete;

    // Connects to the daemon's service port (::1, then 127.0.0.1; family
    // AF_INET or AF_INET6: that one only); retries for up to `limit` while
    // nothing listens yet.
    bool connect(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(0), int family = 0);
    void close();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends the bytes as they are; false when they could not all be sent.
    bool send_raw(const std::string &bytes);

    // What came back: the bytes, and whether the peer closed.
    struct Received {
        std::string bytes;
        bool closed = false;
    };
    // Reads until one whole framed reply is in (by its length word), the
    // peer closes, or `limit` passes.
    Received receive(std::chrono::milliseconds limit);

    // One request and its reply's JSON text; "" when nothing or no
    // well-formed reply came within `limit` (a length word below 11, no tab
    // after it, or bytes beyond the reply).
    std::string ask(int code, const std::string &data = "",
                    std::chrono::milliseconds limit = std::chrono::milliseconds(60000), int type = 0);
    // The same with the code as the header's 4 characters ("1501").
    std::string ask(const std::string &code, const std::string &data = "",
                    std::chrono::milliseconds limit = std::chrono::milliseconds(60000), int type = 0);

private:
    std::string exchange(const std::string &request, std::chrono::milliseconds limit);
    int fd_ = -1;
};

// A forked child of the test that drops to `uid`/`gid` (the machine's
// "nobody" by default), listens on 127.0.0.1:<port> and accepts: each
// connection is reported as a line "connection", each chunk read from it
// as "data:" and the bytes, on a pipe to the test. The child makes only
// system calls, and ends by itself after `max_seconds` (alarm); the test
// ends it earlier with stop(), through the guarded signal helper.
class PortSquatter {
public:
    PortSquatter() = default;
    ~PortSquatter() { stop(); }
    PortSquatter(const PortSquatter &) = delete;
    PortSquatter &operator=(const PortSquatter &) = delete;

    // Forks the child and waits until it listens; false (why in error())
    // when it could not take the port.
    bool start(int port, int max_seconds = 180);
    // Ends the child (SIGTERM, then SIGKILL after 10 s) and reaps it; what
    // it recorded stays readable.
    void stop();
    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    const std::string &error() const { return error_; }
    // What reached the squatter so far ("" when nothing did).
    std::string contacts();

private:
    void drain();
    pid_t pid_ = -1;
    uid_t uid_ = 65534;
    int rep_ = -1;
    std::string seen_;
    std::string error_;
};

}  // namespace vtq::test
