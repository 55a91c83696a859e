// The platform HTTP client against a scripted loopback server that answers
// exact bytes (plain or TLS with the test certificates): the request it
// sends, every answer framing, answers cut short or too large, the one
// deadline over the whole call, and the certificate and host-name checks.
// Also the JSON reader the libraries read answers with.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vtq_http.h"
#include "vtq_json.h"
#include "vtq_testcert.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace http = vtq::http;

// One connection on 127.0.0.1: reads the request, then writes `answer` in
// pieces of `piece` bytes `gap_ms` apart (0: at once) and closes; silent:
// never answers, holds the connection until the client closes it.
class Scripted {
public:
    // Fields left out of the braces keep these defaults, so a test names only what it needs.
    struct Script {
        std::string answer;
        bool silent = false;
        size_t piece = 0;
        int gap_ms = 0;
        std::string cert, key;  // TLS when set
    };
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The thread
    // starts after listen, so a client may connect at once, even before accept runs. If a step
    // fails, port_ stays 0 and no thread exists; the destructor and request() cope with that.
    explicit Scripted(Script s) : s_(std::move(s)) {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (lfd_ < 0 || bind(lfd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(lfd_, 4) != 0 ||
            getsockname(lfd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            return;
        port_ = ntohs(sa.sin_port);
        th_ = std::thread([this] { run(); });
    }
    // stop_ goes first so that a trickling answer ends early. The listening socket is closed only
    // after the join, because run() uses it. If no client ever connected, the join lasts until
    // run()'s ten-second wait is over.
    ~Scripted() {
        stop_ = true;
        if (th_.joinable()) th_.join();
        if (lfd_ >= 0) close(lfd_);
    }
    int port() const { return port_; }
    // The scheme follows from the script: with a certificate the server speaks TLS, so the URL
    // says https. Passing another host changes only the name the client sees; the server still
    // listens on 127.0.0.1.
    std::string url(const std::string &path = "/", const std::string &host = "127.0.0.1") const {
        return std::string(s_.cert.empty() ? "http" : "https") + "://" + host + ":" + std::to_string(port_) + path;
    }
    // the request as received (after the client's call returned)
    std::string request() {
        // The join makes got_ readable without a lock, as the server thread has finished writing
        // it. It also waits for the rest of the script, so call this after the client is done. A
        // second call skips the join and returns the same text.
        if (th_.joinable()) th_.join();
        return got_;
    }

private:
    // A timeout and a poll error both give false; callers treat either as nothing to read.
    bool wait_in(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    // Thread body: takes a single connection, does the handshake if a certificate is set, reads
    // one request, plays the answer and closes. A second client would find nobody accepting, so
    // each exchange needs its own Scripted.
    void run() {
        // bounded: the test's call ends long before
        if (!wait_in(lfd_, 10000)) return;
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        SSL_CTX *ctx = nullptr;
        SSL *ssl = nullptr;
        if (!s_.cert.empty()) {
            ctx = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate_chain_file(ctx, s_.cert.c_str());
            SSL_CTX_use_PrivateKey_file(ctx, s_.key.c_str(), SSL_FILETYPE_PEM);
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            // Under TLS the reads go through OpenSSL rather than wait_in, so the socket itself
            // carries the ten-second limit. Without it a stalled client would hold the thread, and
            // with it the destructor's join.
            timeval tv{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // A client that rejects the certificate breaks off the handshake, and the thread ends
            // here with got_ still empty. The TLS test relies on that.
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                SSL_CTX_free(ctx);
                close(fd);
                return;
            }
        }
        // Returns the byte count, or zero or less on end, error or timeout, for plain and TLS
        // alike, so the loops below need only one test.
        auto rd = [&](char *b, int n) -> int {
            if (ssl != nullptr) return SSL_read(ssl, b, n);
            if (!wait_in(fd, 10000)) return 0;
            return static_cast<int>(recv(fd, b, static_cast<size_t>(n), 0));
        };
        // The client may hang up while an answer is still being sent, as in the trickle test. On
        // the plain path MSG_NOSIGNAL turns that into a failed send instead of a SIGPIPE that
        // would end the test process.
        auto wr = [&](const std::string &s) {
            if (ssl != nullptr) SSL_write(ssl, s.data(), static_cast<int>(s.size()));
            else send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        };
        char buf[4096];
        // Reads until the head is complete and the body has the announced length. One read may
        // bring any part of the request, so the check runs again over all that has arrived.
        for (;;) {
            size_t end = got_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t cl = 0, at = got_.find("Content-Length: ");
                // Only a match inside the head counts, not the same words in the body. The 16 is
                // the length of "Content-Length: ", and stoul stops at the line end. The search is
                // for this exact spelling.
                if (at != std::string::npos && at < end) cl = std::stoul(got_.substr(at + 16));
                // The 4 is the blank line's "\r\n\r\n". For the POST test, with a body of 7 bytes,
                // reading stops once got_ holds end + 11 bytes.
                if (got_.size() >= end + 4 + cl) break;
            }
            int n = rd(buf, sizeof buf);
            // A client that leaves early ends the reading, not the script: the answer is still
            // attempted.
            if (n <= 0) break;
            got_.append(buf, static_cast<size_t>(n));
        }
        if (s_.silent) {
            // Reading on is how the server notices the client closing: rd then returns 0. It also
            // gives up after ten seconds without data.
            while (!stop_ && rd(buf, sizeof buf) > 0) {
            }
        } else if (s_.piece == 0) {
            wr(s_.answer);
        } else {
            // substr shortens the last piece by itself. stop_ is looked at before each piece, so
            // the destructor waits for about one gap at most, not for the whole answer.
            for (size_t i = 0; i < s_.answer.size() && !stop_; i += s_.piece) {
                wr(s_.answer.substr(i, s_.piece));
                std::this_thread::sleep_for(std::chrono::milliseconds(s_.gap_ms));
            }
        }
        if (ssl != nullptr) {
            // Sends the TLS close notice before the socket goes, so the client sees an orderly end
            // of the stream.
            SSL_shutdown(ssl);
            SSL_free(ssl);
            SSL_CTX_free(ctx);
        }
        close(fd);
    }

    Script s_;
    int lfd_ = -1, port_ = 0;
    std::thread th_;
    // The request's bytes, already decrypted under TLS. Written by the server thread alone and
    // read by the test only after the join.
    std::string got_;
    // Atomic because the destructor sets it while the server thread may be reading it.
    std::atomic<bool> stop_{false};
};

// The common start for a request; tests then change the fields they are about.
http::Request get(const std::string &url, int timeout_ms = 5000) {
    http::Request r;
    r.url = url;
    r.timeout_ms = timeout_ms;
    return r;
}

TEST(HttpUrl, Forms) {
    // Rows that must fail stop after ok: the remaining fields are zeroed and never compared. The
    // good rows also pin the defaults (port 80 or 443, path "/"), the brackets taken off an IPv6
    // host, and the query kept as part of the path.
    const struct {
        const char *url;
        bool ok;
        bool tls;
        const char *host;
        int port;
        const char *path;
    } cases[] = {
        {"http://127.0.0.1", true, false, "127.0.0.1", 80, "/"},
        {"https://bmc.example:8443/redfish/v1", true, true, "bmc.example", 8443, "/redfish/v1"},
        {"https://[::1]:4443/x?y=1", true, true, "::1", 4443, "/x?y=1"},
        {"https://[fe80::1]", true, true, "fe80::1", 443, "/"},
        {"ftp://127.0.0.1/", false},
        {"https://user:pw@127.0.0.1/", false},  // credentials never in a URL
        {"http://127.0.0.1:0/", false},
        {"http://127.0.0.1:65536/", false},
        {"http://127.0.0.1:8x/", false},
        {"http://::1/", false},
        {"http://[::1/", false},
        {"http://[nothex]:80/", false},
        {"http:///", false},
        {"http://a b/", false},
        {"http://127.0.0.1/a b", false},
        {"http://127.0.0.1/a\r\nX: y", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        http::Url u;
        // ASSERT rather than EXPECT, since the fields of u mean nothing if the result is not the
        // expected one.
        ASSERT_EQ(http::parse_url(c.url, &u), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(u.tls, c.tls);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.path, c.path);
    }
}

TEST(HttpUrl, Base64) {
    // Inputs of one, two and three bytes cover both paddings and none. The last row gives its
    // length because a zero byte would otherwise end the string early; FF 00 80 splits into 63,
    // 48, 2, 0, which is "/wCA".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"admin:p@ss:w", "YWRtaW46cEBzczp3"},
        {std::string("\xff\x00\x80", 3), "/wCA"}};
    for (const auto &[in, out] : cases) EXPECT_EQ(http::base64(in), out);
}

// Compares the request as one string, so the order of the headers, the port in Host and the
// client's own Connection and Content-Length lines are all fixed here. A change to any of them has
// to change this test.
TEST(HttpClient, SendsTheRequestAsDescribed) {
    Scripted s({.answer = "HTTP/1.1 201 Created\r\nX-Thing: A b\r\nContent-Length: 2\r\n\r\nok"});
    http::Request r = get(s.url("/p/q?x=1"));
    r.method = "POST";
    r.headers = {{"Authorization", "Basic Zm9v"}, {"Content-Type", "application/json"}};
    r.body = "{\"a\":1}";
    http::Response resp;
    ASSERT_EQ(http::request(r, &resp), http::HTTP_OK);
    EXPECT_EQ(resp.status, 201);
    // The server sent "X-Thing"; names are looked up in lower case, while the value keeps its
    // case.
    EXPECT_EQ(resp.headers["x-thing"], "A b");
    EXPECT_EQ(resp.body, "ok");
    EXPECT_EQ(s.request(), "POST /p/q?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                               "\r\nConnection: close\r\nAuthorization: Basic Zm9v\r\nContent-Type: "
                               "application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
}

TEST(HttpClient, AnswerFramings) {
    // status and body are compared only in rows that expect HTTP_OK. In the limit rows "hello
    // world" is 11 bytes against a max_body of 10, whether announced, chunked as 6 + 5, or read to
    // the end. The long head fails although max_body is 1 << 20, so the head has a limit of its
    // own.
    const struct {
        const char *name;
        std::string answer;
        int rc;
        int status;
        std::string body;
        size_t max_body;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", http::HTTP_OK, 200, "hello", 1 << 20},
        {"length, more sent", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", http::HTTP_OK, 200, "he", 1 << 20},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n",
         http::HTTP_OK, 200, "hello world", 1 << 20},
        {"to the end", "HTTP/1.0 200 OK\r\n\r\nall of it", http::HTTP_OK, 200, "all of it", 1 << 20},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", http::HTTP_OK, 204, "", 1 << 20},
        {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx",
         http::HTTP_OK, 404, "x", 1 << 20},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", http::HTTP_ERR_PROTOCOL, 0, "",
         1 << 20},
        {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
         http::HTTP_ERR_PROTOCOL, 0, "", 1 << 20},
        {"chunk without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         http::HTTP_ERR_PROTOCOL, 0, "", 1 << 20},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
         http::HTTP_ERR_PROTOCOL, 0, "", 1 << 20},
        {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", http::HTTP_ERR_PROTOCOL, 0, "", 1 << 20},
        {"not http", "hello\r\n\r\n", http::HTTP_ERR_PROTOCOL, 0, "", 1 << 20},
        {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", http::HTTP_ERR_PROTOCOL, 0, "", 1 << 20},
        {"status below 100", "HTTP/1.1 099 Odd\r\nContent-Length: 0\r\n\r\n", http::HTTP_ERR_PROTOCOL, 0, "", 1 << 20},
        {"status over 599", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", http::HTTP_ERR_PROTOCOL, 0, "", 1 << 20},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", http::HTTP_ERR_PROTOCOL, 0, "", 1 << 20},
        {"nothing", "", http::HTTP_ERR_PROTOCOL, 0, "", 1 << 20},
        {"length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", http::HTTP_ERR_TOO_LARGE,
         0, "", 10},
        {"chunks over the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n",
         http::HTTP_ERR_TOO_LARGE, 0, "", 10},
        {"to the end over the limit", "HTTP/1.0 200 OK\r\n\r\nhello world", http::HTTP_ERR_TOO_LARGE, 0, "", 10},
        {"head over the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
         http::HTTP_ERR_TOO_LARGE, 0, "", 1 << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each row, as one serves a single connection.
        Scripted s({.answer = c.answer});
        http::Request r = get(s.url());
        r.max_body = c.max_body;
        http::Response resp;
        // Printed with a failed comparison, so the client's own reason shows up beside the row's
        // name.
        std::string why;
        EXPECT_EQ(http::request(r, &resp, &why), c.rc) << why;
        if (c.rc == http::HTTP_OK) {
            EXPECT_EQ(resp.status, c.status);
            EXPECT_EQ(resp.body, c.body);
        }
    }
}

TEST(HttpClient, OneDeadlineCoversTheWholeCall) {
    // silent after the request
    {
        Scripted s({.silent = true});
        auto t0 = Clock::now();
        http::Response resp;
        EXPECT_EQ(http::request(get(s.url(), 700), &resp), http::HTTP_ERR_TIMEOUT);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        // The lower bound shows that the call really waited instead of failing at once; 650 leaves
        // some slack below the 700 asked for.
        EXPECT_GE(ms, 650);
        EXPECT_LT(ms, 3000);
    }
    // an answer that keeps trickling in: each byte in time, the whole too late
    {
        // 39 bytes of head and 40 of body make 79 pieces, 50 ms apart.
        std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'x');
        Scripted s({.answer = answer, .piece = 1, .gap_ms = 50});
        auto t0 = Clock::now();
        http::Response resp;
        // A limit that started anew with each read would never run out here, since 50 ms is far
        // below 700. The call would then succeed after the whole answer, and this check would
        // fail.
        EXPECT_EQ(http::request(get(s.url(), 700), &resp), http::HTTP_ERR_TIMEOUT);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_LT(ms, 3000);  // the answer takes about 4 s to trickle in
    }
}

TEST(HttpClient, RefusedBeforeConnecting) {
    // The socket stays open until the call below is over, so that nothing else can take the port
    // and answer on it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    const int port = ntohs(sa.sin_port);  // bound, not listening: connections are refused
    http::Response resp;
    EXPECT_EQ(http::request(get("http://127.0.0.1:" + std::to_string(port) + "/"), &resp), http::HTTP_ERR_CONNECT);
    close(fd);

    // header lines that would split the request never leave
    Scripted s({.answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    // The rows try a line break in the value, as CR LF and as a bare LF, then a colon in the name,
    // an empty name and a line break in the name.
    for (auto hdr : std::vector<std::pair<std::string, std::string>>{
             {"X", "a\r\nInjected: 1"}, {"X", "a\nb"}, {"X: y", "z"}, {"", "z"}, {"X\r\n", "z"}}) {
        http::Request r = get(s.url());
        r.headers = {hdr};
        EXPECT_EQ(http::request(r, &resp), http::HTTP_ERR_PARAM);
    }
    http::Request r = get(s.url());
    // The method goes into the request line, so spaces and line breaks in it could forge a second
    // line just as a header could.
    r.method = "GET /x HTTP/1.1\r\n";
    EXPECT_EQ(http::request(r, &resp), http::HTTP_ERR_PARAM);
    // A timeout of 0 is a bad parameter, neither "no limit" nor an instant timeout.
    EXPECT_EQ(http::request(get(s.url(), 0), &resp), http::HTTP_ERR_PARAM);
    // the server got nothing but this request
    EXPECT_EQ(http::request(get(s.url()), &resp), http::HTTP_OK);
    // rfind with position 0 tests for a prefix. The server accepts only one connection, so a
    // refused request that had connected after all would have used it up and this one would have
    // gone unanswered.
    EXPECT_EQ(s.request().rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

// Each row sets what the server presents (cert, key), what the client trusts (ca) and the name it
// asks for (host). The name matters on its own: other_cert is refused under both hosts even though
// ca_cert is the trusted file, as in the rows that pass.
TEST(HttpClient, TlsVerifiesTheChainAndTheHostName) {
    const auto &c = vtq::test::test_certs();
    // Without certificates each row would fail for the wrong reason, so stop here and show why
    // they could not be made.
    ASSERT_TRUE(c.ok) << c.error;
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const struct {
        const char *name;
        std::string cert, key, ca, host;
        int rc;
    } cases[] = {
        {"test CA, by address", c.server_cert, c.server_key, c.ca_cert, "127.0.0.1", http::HTTP_OK},
        {"test CA, by name", c.server_cert, c.server_key, c.ca_cert, "localhost", http::HTTP_OK},
        {"self-signed", c.self_cert, c.self_key, c.ca_cert, "127.0.0.1", http::HTTP_ERR_CERT},
        {"another CA trusted", c.server_cert, c.server_key, c.self_cert, "127.0.0.1", http::HTTP_ERR_CERT},
        {"system trust", c.server_cert, c.server_key, "", "127.0.0.1", http::HTTP_ERR_CERT},
        {"another host's certificate", c.other_cert, c.other_key, c.ca_cert, "127.0.0.1", http::HTTP_ERR_CERT},
        {"another host's certificate, by name", c.other_cert, c.other_key, c.ca_cert, "localhost",
         http::HTTP_ERR_CERT},
        {"CA file missing", c.server_cert, c.server_key, "/nonexistent/ca.pem", "127.0.0.1", http::HTTP_ERR_CERT},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Scripted s({.answer = ok, .cert = k.cert, .key = k.key});
        http::Request r = get(s.url("/", k.host));
        r.ca_file = k.ca;
        http::Response resp;
        std::string why;
        EXPECT_EQ(http::request(r, &resp, &why), k.rc) << why;
        if (k.rc == http::HTTP_OK) {
            EXPECT_EQ(resp.body, "ok");
        } else {
            // request() first joins the server thread, so this looks at the final state: the
            // handshake failed before run() read any request bytes.
            EXPECT_EQ(s.request(), "");  // nothing was sent to a server not trusted
        }
    }
}

// One document that uses every value type and escape, then texts that must be refused, then a
// round trip through quote.
TEST(Json, ParsesAndRefuses) {
    vtq::json::Value v;
    ASSERT_TRUE(vtq::json::parse(
        " {\"Members\":[{\"@odata.id\":\"/redfish/v1/Systems/1\"}],\"n\":-1.5e2,\"t\":true,\"z\":null,"
        "\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\"} ",
        &v));
    // m points into v, so it must not be used once a later parse has replaced v.
    const vtq::json::Value *m = v.get("Members");
    ASSERT_NE(m, nullptr);
    // These are ASSERTs because the lines after them would otherwise follow a null pointer or
    // index an empty list.
    ASSERT_EQ(m->type, vtq::json::Value::Array);
    ASSERT_EQ(m->a.size(), 1u);
    EXPECT_EQ(m->a[0].str("@odata.id"), "/redfish/v1/Systems/1");
    // -150 has an exact double, so a plain comparison will do.
    EXPECT_EQ(v.get("n")->n, -150);
    EXPECT_TRUE(v.get("t")->b);
    EXPECT_EQ(v.get("z")->type, vtq::json::Value::Null);
    EXPECT_EQ(v.str("s"), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(v.str("missing", "def"), "def");
    EXPECT_EQ(v.str("n", "def"), "def");  // not a string

    // The brackets balance, so only the depth limit can refuse this text. The innermost array sits
    // at depth 39, and the call uses parse's default limit.
    std::string deep(40, '[');
    deep += std::string(40, ']');
    for (const std::string &bad :
         {std::string(""), std::string("{"), std::string("{\"a\":1,}"), std::string("[1 2]"), std::string("{\"a\" 1}"),
          std::string("\"\\ud800\""), std::string("\"\\udc00\""), std::string("\"a\nb\""), std::string("01"),
          std::string("1."), std::string("tru"), std::string("{} x"), std::string("\"\\x\""), deep}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vtq::json::parse(bad, &v));
    }
    // what quote writes, parse reads back byte for byte
    std::string all;
    for (int i = 1; i < 256; ++i) all += static_cast<char>(i);
    ASSERT_TRUE(vtq::json::parse(vtq::json::quote(all), &v));
    EXPECT_EQ(v.s, all);
}

}  // namespace
