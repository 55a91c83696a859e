// vtqportchk as an operator runs it: exit codes and the exact texts on
// standard error, against listeners of the test on the loopback address.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "vtq_testhelp.h"
#include "vtq_testtree.h"

namespace {

// Starts the built vtqportchk through a shell and compares its exit status and merged output with
// fixed text. The fixture opens a listener and picks a second port for the refused case;
// full_listener() adds a third kind, a port whose connection requests go unanswered. The tests tie
// the statuses to outcomes: 0 for a connection, 1 for a refused port or a failed lookup, 2 for a
// timeout and 3 for bad options, which also bring the usage text. The verbose tests look for
// fragments instead of whole lines, since the function names in the trace are followed by text
// that is not fixed here.
const std::string kUsage =
    "\nUsage: vtqportchk -h <host> -p <port>\n  -h <host>         host name or ip address\n"
    "  -p <port>         port number or service name\n";

// Single-quotes one word for the shell. An inner quote closes the string, adds an escaped quote
// and opens it again, so a'b becomes 'a'\''b'. This lets the empty host and the option -%s%n
// arrive as exactly one argument each.
std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the command; its exit code and everything it wrote (stdout, stderr).
// isolated: in a network namespace of its own with nothing up, so that a
// name lookup never leaves the machine.
vtq::test::CommandResult portchk(const std::vector<std::string> &args, bool isolated = false) {
    std::string cmd = (isolated ? "unshare -n -- " : "") + quote(std::string(VTQ_BIN_DIR) + "/vtqportchk");
    for (const auto &a : args) cmd += " " + quote(a);
    // Standard error is folded into standard output, so one string holds both and an exact
    // comparison also catches stray output on either stream.
    return vtq::test::shell(cmd + " 2>&1", std::chrono::seconds(30));
}

// Holds the descriptors for one test. GoogleTest builds a new object for each test, so ports and
// fillers are not shared between tests.
class PortChk : public ::testing::Test {
protected:
    void SetUp() override {
        listen_fd_ = vtq::test::bound_port(&port_);
        ASSERT_GE(listen_fd_, 0);
        open_ = std::to_string(port_);
        closed_ = std::to_string(vtq::test::free_port());
    }
    // GoogleTest calls this even when an assertion in SetUp failed, so descriptors that may still
    // be -1 are checked before they are closed.
    void TearDown() override {
        for (int fd : fillers_) close(fd);
        if (full_fd_ >= 0) close(full_fd_);
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    // A listener with a full accept queue: backlog 0, connections made and
    // never accepted until the kernel drops further connection requests.
    std::string full_listener() {
        int port = 0;
        full_fd_ = vtq::test::bound_port(&port, "127.0.0.1", 0);
        // An empty string tells the caller that no full queue could be made;
        // DroppedRequestTimesOut turns it into a failure with its own text.
        if (full_fd_ < 0) return "";
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 8; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // 300000 microseconds, 0.3 seconds. On Linux the send timeout also bounds a blocking
            // connect(), so a dropped request ends here quickly instead of going through the
            // kernel's long retries.
            timeval tv{0, 300000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            int r = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            // Stored before the result is looked at, so the failed socket is closed in TearDown
            // too. The connected ones must stay open while vtqportchk runs, because they are what
            // fills the queue.
            fillers_.push_back(fd);
            if (r != 0) return std::to_string(port);  // this request was dropped: the queue is full
        }
        // All eight attempts connected, so the queue never filled and the port would be of no use
        // for a timeout.
        return "";
    }
    int listen_fd_ = -1, full_fd_ = -1, port_ = 0;
    std::vector<int> fillers_;
    std::string open_, closed_;
};

TEST_F(PortChk, Results) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"open port, silent", {"-h", "127.0.0.1", "-p", open_}, 0, ""},
        {"long option words", {"-host", "127.0.0.1", "-port", open_, "-time", "2"}, 0, ""},
        {"stray words are skipped", {"stray", "-h", "127.0.0.1", "-p", open_}, 0, ""},
        {"closed port", {"-h", "127.0.0.1", "-p", closed_}, 1, "Error: Connection refused\n"},
        {"-t x reads as 0", {"-h", "127.0.0.1", "-p", open_, "-t", "x"}, 0, ""},
        {"later option wins", {"-h", "127.0.0.2", "-h", "127.0.0.1", "-p", closed_, "-p", open_}, 0, ""},
    };
    for (const auto &c : cases) {
        auto r = portchk(c.args);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.output;
        // A row with status 1 and no text asks only for the "Error: " prefix; rfind with position
        // 0 is a starts-with test. Other rows must match in full, so an empty text with status 0
        // means the command printed nothing.
        if (c.status == 1 && c.output.empty()) {
            EXPECT_EQ(r.output.rfind("Error: ", 0), 0u) << c.what << ": " << r.output;
        } else {
            EXPECT_EQ(r.output, c.output) << c.what;
        }
    }
}

TEST_F(PortChk, OptionErrors) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string message;
    };
    // The timeout rows sit just outside both ends of 0 to 999, and the twenty-digit one does not
    // fit a 64-bit integer. The "last" rows leave an option without its value.
    const std::vector<Case> cases = {
        {"-t 1000", {"-h", "127.0.0.1", "-p", open_, "-t", "1000"}, "Error: Specify connection timeout(0-999 seconds).\n"},
        {"-t -1", {"-h", "127.0.0.1", "-p", open_, "-t", "-1"}, "Error: Specify connection timeout(0-999 seconds).\n"},
        {"-t huge", {"-h", "127.0.0.1", "-p", open_, "-t", "99999999999999999999"},
         "Error: Specify connection timeout(0-999 seconds).\n"},
        {"-h last", {"-p", open_, "-h"}, "Error: Specify a valid host.\n"},
        {"-p last", {"-h", "127.0.0.1", "-p"}, "Error: Specify a valid port.\n"},
        {"-t last", {"-h", "127.0.0.1", "-p", open_, "-t"}, "Error: Specify seconds to time out.\n"},
        {"missing -p", {"-h", "127.0.0.1"}, "Error: Specify a host and a port.\n"},
        {"empty host", {"-h", "", "-p", open_}, "Error: Specify a host and a port.\n"},
        {"no arguments", {}, "Error: Specify a host and a port.\n"},
        {"unknown letter", {"-x", "-h", "127.0.0.1"}, "Error: Invalid option. (-x)\n"},
        {"percent in an option is data", {"-%s%n"}, "Error: Invalid option. (-%s%n)\n"},
    };
    for (const auto &c : cases) {
        auto r = portchk(c.args);
        EXPECT_EQ(r.status, 3) << c.what;
        // The usage text begins with a newline, which gives the blank line after the message.
        EXPECT_EQ(r.output, c.message + kUsage) << c.what;
    }
}

TEST_F(PortChk, DroppedRequestTimesOut) {
    std::string port = full_listener();
    ASSERT_FALSE(port.empty()) << "could not fill an accept queue";
    // A steady clock is used so that a change of the system time cannot disturb the measured
    // duration.
    auto t0 = std::chrono::steady_clock::now();
    auto r = portchk({"-h", "127.0.0.1", "-p", port, "-t", "1"});
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(r.output.rfind("Error: ", 0), 0u) << r.output;
    // With -t 1 the wait should be about one second. The lower bound leaves a little slack for
    // timer rounding; the upper one allows for a slow machine yet stays under the 30 seconds given
    // to the shell.
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 20.0);
}

TEST_F(PortChk, NamesThatDoNotResolve) {
    // Creating a network namespace with unshare -n needs privileges, so the test is skipped for
    // other users.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    // Looked up where no name server can be reached: nothing leaves the machine.
    std::string host = std::string(300, 'a') + ".invalid";
    struct Case {
        const char *what;
        std::string host;
        std::string target;  // the host as the verbose line shows it
    };
    const Case cases[] = {
        {"unknown name", "no-such-host.invalid", "no-such-host.invalid"},
        {"IPv6 only", "::1", "::1"},
        {"300 characters, cut to 256", host, host.substr(0, 256)},
    };
    // The target line must come first, hence the comparison at position 0; the later lines are
    // searched for by fragments. The long name has 308 characters, and its first 256 are all the
    // letter a, so the suffix is gone from the expected line.
    for (const auto &c : cases) {
        auto r = portchk({"-v", "-h", c.host, "-p", "80"}, true);
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.output;
        EXPECT_EQ(r.output.rfind("Target is " + c.target + ":80\n", 0), 0u) << c.what << ": " << r.output;
        EXPECT_NE(r.output.find("check_port("), std::string::npos) << c.what;
        EXPECT_NE(r.output.find("): getaddrinfo() failed. ("), std::string::npos) << c.what;
        EXPECT_NE(r.output.find("\nError: "), std::string::npos) << c.what;
        EXPECT_NE(r.output.find("): checking port has done. (ret=1)\n"), std::string::npos) << c.what;
    }
}

TEST_F(PortChk, Verbose) {
    auto r = portchk({"-v", "-h", "127.0.0.1", "-p", open_});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.rfind("Target is 127.0.0.1:" + open_ + "\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("socket_connect("), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("): connection succeeded.\n"), std::string::npos);
    EXPECT_NE(r.output.find("main("), std::string::npos);
    EXPECT_NE(r.output.find("): checking port has done. (ret=0)\n"), std::string::npos);

    r = portchk({"-verbose", "-h", "127.0.0.1", "-p", closed_});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("): connect() error. (" + std::to_string(ECONNREFUSED) + ")\n"), std::string::npos)
        << r.output;
    // The traced result and the exit status are different numbers: a refused connection is traced
    // as ret=4 while the process ends with 1. For a failed lookup both are 1.
    EXPECT_NE(r.output.find("): checking port has done. (ret=4)\n"), std::string::npos) << r.output;
}

}  // namespace
