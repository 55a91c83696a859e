// The HTTP client: the response parser as a table of answers fed at once
// and byte by byte, the request bytes in each slot state, and opening
// against a refused port and a proxy that refuses CONNECT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common_http.h"
#include "common_unix.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

namespace {

// Gives an empty string when the file cannot be opened, so a log that does not exist yet counts as
// size 0.
std::string read_file(const std::string &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gives each test its own install tree, log and client set-up. info_ is the handle under test, and
// peer_ is the far end of the socket pair in tests that talk to the client directly.
class HttpClient : public ::testing::Test {
protected:
    void SetUp() override {
        // The tree has to exist before log_init, because the tests read the log back from a path
        // inside it.
        tree_ = std::make_unique<vtq::test::InstallTree>();
        ASSERT_EQ(log_init("witnesshb", &g_common_loghandle, 8, 0, nullptr), 0);
        ASSERT_EQ(common_http_init(4, "heartbeat/witnesshb"), 0);
        strcpy(info_.host, "witness.lab");
        strcpy(info_.port, "8080");
        strcpy(info_.uri, "/hb?cluster=c1");
        info_.timeout = 5;
    }
    void TearDown() override {
        // A test that stopped at a failed ASSERT can leave its handle open; it is ended here,
        // before the client as a whole is shut down.
        if (info_.internal != nullptr) common_http_handle_term(&info_);
        common_http_term();
        // The table test sets this limit to 1 and it belongs to no handle, so it is put back for
        // the tests that follow.
        common_http_set_recv_max(0);
        log_term(g_common_loghandle);
        g_common_loghandle = nullptr;
        if (peer_ >= 0) close(peer_);
    }
    // A connected pair: our end in the handle's slot, the other end kept.
    void connect_pair() {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(common_http_handle_init(&info_), 0);
        // sv[0] belongs to the handle from here on; the tests close only peer_.
        ASSERT_EQ(common_http_attach_socket(&info_, sv[0]), 0);
        peer_ = sv[1];
    }
    // Takes what is already queued and stops instead of waiting. That is enough after
    // common_http_request_send has returned, since a local socket pair has the bytes ready at
    // once.
    std::string peer_read() {
        std::string out;
        char b[4096];
        ssize_t n;
        while ((n = recv(peer_, b, sizeof b, MSG_DONTWAIT)) > 0) out.append(b, static_cast<size_t>(n));
        return out;
    }
    // from is an offset taken earlier with log_size(), so lines logged by previous rows cannot
    // satisfy a check.
    std::string log_since(size_t from) {
        std::string all = read_file(tree_->path("log/witnesshb.log"));
        return from < all.size() ? all.substr(from) : "";
    }
    size_t log_size() { return read_file(tree_->path("log/witnesshb.log")).size(); }

    std::unique_ptr<vtq::test::InstallTree> tree_;
    COMMON_HTTP_T info_{};
    int peer_ = -1;
};

// Gathers what one row produced over all its receive calls.
struct Fed {
    std::vector<int> results;
    std::vector<size_t> pieces;  // bytes copied into the body buffer per call
    int code = 0;
    std::string head, body;
};

// One answer from the server and what the client must make of it.
struct Row {
    const char *what;
    std::string answer;
    int method;
    int headbuflen, bodybuflen;  // 0: no buffer
    // One return code per receive call, in order. 3 and 4 are the pending codes for head and body,
    // so {4, 4, 0} is two calls that filled the body buffer and a last one that finished.
    std::vector<int> results;
    int code;  // -1: not looked at
    // The pieces of all calls joined together.
    std::string body;
    const char *text;  // a line the client logs, or nullptr
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST_F(HttpClient, ResponsesFedAtOnceAndByteByByte) {
    const std::string big(10000, 'b');
    // A row that fails in the status line has code -1, since no code was parsed. One that fails
    // later still expects 200, which shows that the status line was accepted first. The over-long
    // rows differ on purpose: an unknown header of 5000 characters is skipped, but a
    // Content-Length that does not fit is an error.
    const Row rows[] = {
        {"plain answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", COMMON_HTTPMETHOD_POST, 0, 64, {0}, 200,
         "hello", nullptr},
        {"blank after the code, no reason", "HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n", COMMON_HTTPMETHOD_POST, 0,
         64, {0}, 503, "", nullptr},
        {"nothing after the code", "HTTP/1.1 200\r\n\r\n", COMMON_HTTPMETHOD_POST, 0, 64, {1}, -1, "",
         "too short status-line"},
        {"two digits before the dot", "HTTP/10.1 200 OK\r\n\r\n", COMMON_HTTPMETHOD_POST, 0, 64, {1}, -1, "",
         "invalid status-line(http-ver)"},
        {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", COMMON_HTTPMETHOD_POST, 0, 64, {1}, -1, "",
         "invalid status-line(http-name)"},
        {"letter in the code", "HTTP/1.1 2x0 OK\r\n\r\n", COMMON_HTTPMETHOD_POST, 0, 64, {1}, -1, "",
         "invalid status-line(statcode)"},
        {"two Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nok",
         COMMON_HTTPMETHOD_POST, 0, 64, {1}, 200, "", "already header-value (content-length)"},
        {"empty Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", COMMON_HTTPMETHOD_POST, 0, 64, {0},
         200, "", nullptr},
        {"letter after the digits", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", COMMON_HTTPMETHOD_POST, 0, 64,
         {1}, 200, "", "invalid header-value (content-length)"},
        {"Content-Length beyond int", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
         COMMON_HTTPMETHOD_POST, 0, 64, {1}, 200, "", "invalid header-value (content-length)"},
        {"no Content-Length: no body", "HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nignored", COMMON_HTTPMETHOD_POST, 0, 64,
         {0}, 200, "", "response body: none"},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         COMMON_HTTPMETHOD_POST, 0, 64, {1}, 200, "", "common_http_unix_parse_msgchunk() failed (ret=1)"},
        {"chunked and a comma", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked ,\r\n\r\n", COMMON_HTTPMETHOD_POST, 0,
         64, {1}, 200, "", "response body: chunked"},
        {"gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", COMMON_HTTPMETHOD_POST, 0, 64, {1}, 200, "",
         "unknown encoding type"},
        {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", COMMON_HTTPMETHOD_POST,
         0, 64, {1}, 200, "", "multi chunked"},
        {"HEAD with a length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", COMMON_HTTPMETHOD_HEAD, 0, 64, {0},
         200, "", "response body: none (HEAD)"},
        {"long body in pieces", "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + big, COMMON_HTTPMETHOD_POST, 0,
         4096, {4, 4, 0}, 200, big, nullptr},
        {"long body discarded", "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + big, COMMON_HTTPMETHOD_POST, 0,
         0, {0}, 200, "", nullptr},
        {"over-long header line skipped",
         "HTTP/1.1 200 OK\r\nX-Long: " + repeat('x', 5000) + "\r\nContent-Length: 2\r\n\r\nok",
         COMMON_HTTPMETHOD_POST, 0, 64, {0}, 200, "ok", nullptr},
        {"over-long Content-Length line", "HTTP/1.1 200 OK\r\nContent-Length: " + repeat('1', 3000) + "\r\n\r\n",
         COMMON_HTTPMETHOD_POST, 0, 64, {1}, 200, "", "too long header-value (content-length)"},
        {"over-long status line", "HTTP/1.1 200 " + repeat('r', 3000) + "\r\n\r\n", COMMON_HTTPMETHOD_POST, 0, 64,
         {1}, -1, "", "buffer full (code="},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", COMMON_HTTPMETHOD_POST, 0, 64,
         {1}, 200, "short", "remote peer closed"},
        {"header lines into a small buffer",
         "HTTP/1.1 200 OK\r\nX-One: 1111111111\r\nX-One: 2222222222\r\nX-One: 3333333333\r\nContent-Length: 1\r\n\r\n!",
         COMMON_HTTPMETHOD_POST, 32, 64, {3, 3, 3, 0}, 200, "!", "header recv pending (not enough buf)"},
    };
    // 0 sets no limit, 1 makes the client receive a single byte at a time. Both passes expect the
    // same results, so parsing must not depend on where the data is split.
    for (int recv_max : {0, 1}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (recv_max ? " (byte by byte)" : " (at once)"));
            common_http_set_recv_max(recv_max);
            connect_pair();
            // Sends from a thread so that a full socket buffer blocks only the writer while this
            // thread reads. It uses row and peer_ by reference and must be joined before either
            // changes.
            std::thread writer([&] {
                size_t done = 0;
                while (done < row.answer.size()) {
                    // MSG_NOSIGNAL turns a closed far end into an error return; SIGPIPE would end
                    // the test program.
                    ssize_t n = send(peer_, row.answer.data() + done, row.answer.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
                // Closes only the sending direction. The client then sees the end of the data,
                // which "body cut short" relies on, while its request can still be delivered to
                // peer_.
                shutdown(peer_, SHUT_WR);
            });
            COMMON_HTTP_REQUEST_T req{};
            req.method = row.method;
            // The request is the only place where the row's method reaches the client, and the
            // HEAD row depends on it: its answer announces 100 bytes that never come.
            ASSERT_EQ(common_http_request_send(&info_, &req), 0);
            size_t from = log_size();
            Fed fed;
            COMMON_HTTP_RESPONSE_T res{};  // the code stays from the call that read the status line
            // The limit stops a client that stays pending from looping forever; the longest row
            // needs four calls.
            for (int i = 0; i < 10; ++i) {
                // Fresh zeroed buffers with one spare byte: text stays terminated even when the
                // client fills the whole length, and nothing from the previous call is counted
                // twice.
                std::vector<char> head(static_cast<size_t>(row.headbuflen) + 1, '\0');
                std::vector<char> body(static_cast<size_t>(row.bodybuflen) + 1, '\0');
                if (row.headbuflen > 0) {
                    res.headbuf = head.data();
                    res.headbuflen = row.headbuflen;
                }
                // With length 0 the pointer stays null from the initialisation of res, which is
                // how the row for a discarded body is set up.
                if (row.bodybuflen > 0) {
                    res.bodybuf = body.data();
                    res.bodybuflen = row.bodybuflen;
                }
                int r = common_http_response_recv(&info_, &res);
                fed.results.push_back(r);
                fed.code = res.code;
                fed.head += head.data();
                fed.body += body.data();
                // strlen is good enough because the bodies in the table contain no zero bytes.
                fed.pieces.push_back(strlen(body.data()));
                if (r != COMMON_HTTP_PENDING_HEAD && r != COMMON_HTTP_PENDING_BODY) break;
            }
            writer.join();
            EXPECT_EQ(fed.results, row.results);
            if (row.code >= 0) {
                EXPECT_EQ(fed.code, row.code);
            }
            EXPECT_EQ(fed.body, row.body);
            if (row.text != nullptr) {
                EXPECT_NE(log_since(from).find(row.text), std::string::npos) << row.text;
            }
            if (std::string(row.what) == "long body in pieces") {
                // 10000 bytes through a 4096-byte buffer: two full pieces and a rest of 1808.
                EXPECT_EQ(fed.pieces, (std::vector<size_t>{4096, 4096, 1808}));
            }
            if (std::string(row.what) == "header lines into a small buffer") {
                // Each of the four lines is 19 bytes with its line end, so a 32-byte buffer holds
                // one but not two (38). That gives three pending calls and a final one, with no
                // line cut or lost.
                EXPECT_EQ(fed.head, "X-One: 1111111111\r\nX-One: 2222222222\r\nX-One: 3333333333\r\nContent-Length: 1\r\n");
            }
            common_http_handle_term(&info_);
            close(peer_);
            // Keeps TearDown from closing the same descriptor again.
            peer_ = -1;
        }
    }
}

// Sends two answers in one piece. The client may read past the first one, and must then keep the
// surplus for the next receive.
TEST_F(HttpClient, BytesBeyondAResponseStartTheNextOne) {
    connect_pair();
    std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\naHTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(send(peer_, two.data(), two.size(), 0), static_cast<ssize_t>(two.size()));
    COMMON_HTTP_REQUEST_T req{};
    req.method = COMMON_HTTPMETHOD_GET;
    ASSERT_EQ(common_http_request_send(&info_, &req), 0);
    COMMON_HTTP_RESPONSE_T res{};
    // No body buffer is given, yet the single "a" must still be consumed, or the second status
    // line would not start at "HTTP".
    EXPECT_EQ(common_http_response_recv(&info_, &res), 0);
    EXPECT_EQ(res.code, 200);
    EXPECT_EQ(common_http_request_send(&info_, &req), 0);
    EXPECT_EQ(common_http_response_recv(&info_, &res), 0);
    EXPECT_EQ(res.code, 503);
    // a silent peer: the response step ends at the handle's deadline
    info_.timeout = 1;
    // Both answers are used up and peer_ stays open, so the client meets silence and not a closed
    // connection. The shorter timeout keeps the wait brief.
    EXPECT_EQ(common_http_request_send(&info_, &req), 0);
    EXPECT_EQ(common_http_response_recv(&info_, &res), COMMON_HTTP_TIMEOUT);
}

TEST_F(HttpClient, RequestBytesInEachSlotState) {
    const char extra[] = "Cache-Control: no-store, no-cache\r\n";
    const char body[] = "a=b";
    COMMON_HTTP_REQUEST_T req{};
    req.method = COMMON_HTTPMETHOD_POST;
    req.headbuf = extra;
    // The length leaves out the terminator, which must not appear among the request bytes.
    req.headbuflen = static_cast<int>(strlen(extra));
    req.bodybuf = body;
    req.bodybuflen = 3;
    connect_pair();
    ASSERT_EQ(common_http_request_send(&info_, &req), 0);
    EXPECT_EQ(peer_read(),
              "POST /hb?cluster=c1 HTTP/1.1\r\nHost: witness.lab:8080\r\nContent-Length: 3\r\n"
              "Cache-Control: no-store, no-cache\r\n\r\na=b");
    common_http_handle_term(&info_);
    close(peer_);

    COMMON_HTTP_PROXY_T proxy{COMMON_PROXY_SCHEME_HTTP, "proxy.lab", "3128"};
    // Points at a local variable, so it is cleared at the end of the test, before TearDown uses
    // info_ again.
    info_.proxy = &proxy;
    connect_pair();
    ASSERT_EQ(common_http_request_send(&info_, &req), 0);
    EXPECT_EQ(peer_read(),
              "POST http://witness.lab:8080/hb?cluster=c1 HTTP/1.1\r\nHost: witness.lab:8080\r\nContent-Length: 3\r\n"
              "Cache-Control: no-store, no-cache\r\n\r\na=b");
    // CONNECT names host and port instead of the uri, and with no body set it still carries
    // Content-Length: 0.
    COMMON_HTTP_REQUEST_T conn{};
    conn.method = COMMON_HTTPMETHOD_CONNECT;
    ASSERT_EQ(common_http_request_send(&info_, &conn), 0);
    EXPECT_EQ(peer_read(), "CONNECT witness.lab:8080 HTTP/1.1\r\nHost: witness.lab:8080\r\nContent-Length: 0\r\n\r\n");
    // A method number the client does not know must be refused.
    conn.method = 7;
    EXPECT_EQ(common_http_request_send(&info_, &conn), 1);
    info_.proxy = nullptr;
}

// A listener on a kernel-chosen loopback port; answers each connection once
// with `answer` when it is not empty.
struct Listener {
    int fd = -1, port = 0;
    std::thread th;
    // fd is set before the thread starts, because the thread reads it. accept is called once, so
    // one object serves a single connection.
    explicit Listener(std::string answer) {
        fd = vtq::test::bound_port(&port, "127.0.0.1", 4);
        th = std::thread([this, answer] {
            int c = accept(fd, nullptr, nullptr);
            // Taken when the destructor shuts the socket down before anyone has connected.
            if (c < 0) return;
            char b[2048];
            (void)!recv(c, b, sizeof b, 0);
            if (!answer.empty()) (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(c);
        });
    }
    ~Listener() {
        // Wakes a thread still blocked in accept, so that join can return. The descriptor is
        // closed only after that, while nobody uses it any more.
        shutdown(fd, SHUT_RDWR);
        th.join();
        close(fd);
    }
};

TEST_F(HttpClient, OpenRefusedAndProxyRefusingConnect) {
    int port;
    {
        // Serves only to obtain a port number that was free a moment ago.
        Listener gone("");
        port = gone.port;
    }  // closed again: nothing listens there now
    strcpy(info_.host, "127.0.0.1");
    snprintf(info_.port, sizeof info_.port, "%d", port);
    ASSERT_EQ(common_http_handle_init(&info_), 0);
    EXPECT_EQ(common_http_open(&info_), COMMON_HTTP_CONNECTION_FAILURE);
    // A failed open keeps the handle's internal data but leaves no socket in it, so the handle can
    // still be ended normally.
    EXPECT_EQ(static_cast<COMMON_SOCK_T *>(info_.internal)->socket, -1);
    common_http_handle_term(&info_);

    // Names under .invalid are reserved and never resolve. A failed lookup must give the same code
    // as a refused connection.
    strcpy(info_.host, "no-such-host.invalid");
    ASSERT_EQ(common_http_handle_init(&info_), 0);
    EXPECT_EQ(common_http_open(&info_), COMMON_HTTP_CONNECTION_FAILURE);
    common_http_handle_term(&info_);

    // TLS through a proxy that answers CONNECT with 407: the open fails with 1
    // before any handshake and leaves the socket closed
    Listener proxy("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    COMMON_HTTP_PROXY_T p{COMMON_PROXY_SCHEME_HTTP, "127.0.0.1", ""};
    // The kernel chose the port, so it is filled in once the listener exists.
    snprintf(p.port, sizeof p.port, "%d", proxy.port);
    COMMON_HTTP_SSL_T ssl{1, 1};
    // Here the client connects to the proxy address, and this name only travels inside the CONNECT
    // request.
    strcpy(info_.host, "witness.lab");
    info_.proxy = &p;
    info_.ssl = &ssl;
    ASSERT_EQ(common_http_handle_init(&info_), 0);
    size_t from = log_size();
    // Not COMMON_HTTP_CONNECTION_FAILURE: the connection to the proxy worked, and the refusal came
    // in its answer.
    EXPECT_EQ(common_http_open(&info_), COMMON_HTTP_FAILURE);
    EXPECT_EQ(static_cast<COMMON_SOCK_T *>(info_.internal)->socket, -1);
    EXPECT_NE(log_since(from).find("common_http_unix_response_recv(CONNECT) invalid response (code=407)"),
              std::string::npos);
    common_http_handle_term(&info_);
    // p and ssl are locals and gone by the time TearDown runs, so the handle must not keep
    // pointing at them.
    info_.proxy = nullptr;
    info_.ssl = nullptr;
}

}  // namespace
