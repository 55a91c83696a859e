// The TLS binding against a local TLS server: the test certificates of the
// test helpers (their CA given through SSL_CERT_FILE), the
// server run on a kernel-chosen loopback port with the library linked into
// this test only; the binding under test loads the library at run time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common_http.h"
#include "common_ssl.h"
#include "common_unix.h"
#include "vtq_testhelp.h"
#include "vtq_testcert.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

namespace {

using vtq::test::InstallTree;

// A one-connection TLS server on 127.0.0.1.
class TlsServer {
public:
    struct Options {
        std::string cert, key;
        int max_version = 0;       // 0: the library's highest
        bool say_hello = true;     // write "hello" then close with a close notice
        bool raw_close_notice = false;  // no TLS: answer the client hello with a close-notice alert
    };
    explicit TlsServer(const Options &o) : opt_(o) {
        lfd_ = vtq::test::bound_port(&port_, "127.0.0.1", 1);
        th_ = std::thread([this] { serve(); });
    }
    ~TlsServer() {
        shutdown(lfd_, SHUT_RDWR);
        if (th_.joinable()) th_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    std::string servername() {
        if (th_.joinable()) th_.join();
        return servername_;
    }

private:
    static int on_servername(SSL *ssl, int *, void *arg) {
        auto *self = static_cast<TlsServer *>(arg);
        const char *n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        self->servername_ = n ? n : "";
        return SSL_TLSEXT_ERR_OK;
    }
    void serve() {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        // A client that gives up half-way must not leave the server (and the
        // test joining it) waiting for ever.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (opt_.raw_close_notice) {
            char buf[4096];
            (void)!read(fd, buf, sizeof buf);
            const unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00};
            (void)!write(fd, alert, sizeof alert);
            close(fd);
            return;
        }
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, opt_.cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, opt_.key.c_str(), SSL_FILETYPE_PEM);
        if (opt_.max_version) SSL_CTX_set_max_proto_version(ctx, opt_.max_version);
        SSL_CTX_set_tlsext_servername_callback(ctx, on_servername);
        SSL_CTX_set_tlsext_servername_arg(ctx, this);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1 && opt_.say_hello) {
            SSL_write(ssl, "hello", 5);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
        close(fd);
    }
    Options opt_;
    int lfd_ = -1, port_ = 0;
    std::thread th_;
    std::string servername_ = "(none)";
};

// Test certificates: a CA, a server certificate for "localhost" signed by
// it, and a self-signed one the CA does not know.
class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        const vtq::test::TestCerts &certs = vtq::test::test_certs();
        ASSERT_TRUE(certs.ok) << certs.error;
        dir_ = certs.dir;
        tree_ = std::make_unique<InstallTree>();
        setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
        ASSERT_EQ(log_init("witnesshb", &g_common_loghandle, 32, 0, nullptr), 0);
    }
    void TearDown() override {
        log_term(g_common_loghandle);
        g_common_loghandle = nullptr;
        unsetenv("SSL_CERT_FILE");
    }
    std::string log_text() {
        std::ifstream in(tree_->path("log/witnesshb.log"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static std::string cert(const char *n) { return dir_ + "/" + n; }

    // Connects a non-blocking socket and drives the handshake, waiting on
    // the socket as the binding asks.
    int handshake(int port, const std::string &name, bool sni, COMMON_SSL_HANDLE *out, int *fd_out) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        COMMON_SSL_HANDLE h = sni ? common_ssl_new_sni(fd, name.c_str()) : common_ssl_new(fd, name.c_str());
        EXPECT_NE(h, nullptr);
        int r;
        while ((r = common_ssl_connect(h)) == COMMON_SSL_AGAIN_READABLE || r == COMMON_SSL_AGAIN_WRITABLE) {
            pollfd p{fd, static_cast<short>(r == COMMON_SSL_AGAIN_READABLE ? POLLIN : POLLOUT), 0};
            poll(&p, 1, 10000);
        }
        *out = h;
        *fd_out = fd;
        return r;
    }
    // Reads until data, the peer's close (0) or a failure.
    int read_some(COMMON_SSL_HANDLE h, int fd, char *buf, int size) {
        int r;
        while ((r = common_ssl_read(h, buf, size)) == COMMON_SSL_AGAIN_READABLE || r == COMMON_SSL_AGAIN_WRITABLE) {
            pollfd p{fd, static_cast<short>(r == COMMON_SSL_AGAIN_READABLE ? POLLIN : POLLOUT), 0};
            poll(&p, 1, 10000);
        }
        return r;
    }
    std::string error_text() {
        char buf[COMMON_SSL_ERROR_STRING_SIZE] = {0};
        EXPECT_EQ(common_ssl_get_error_string(buf, sizeof buf), 0);
        return buf;
    }

    static std::string dir_;
    std::unique_ptr<InstallTree> tree_;
};
std::string Tls::dir_;

TEST_F(Tls, GoodCertificateConnectsWithSniAndReadsToTheCloseNotice) {
    ASSERT_EQ(common_ssl_init("libssl.so.3", "libcrypto.so.3"), 0);
    for (bool sni : {true, false}) {
        TlsServer srv({cert("srv.pem"), cert("srv.key")});
        COMMON_SSL_HANDLE h;
        int fd;
        ASSERT_EQ(handshake(srv.port(), "localhost", sni, &h, &fd), 0) << error_text();
        char buf[16] = {0};
        EXPECT_EQ(read_some(h, fd, buf, sizeof buf), 5);
        EXPECT_STREQ(buf, "hello");
        EXPECT_EQ(read_some(h, fd, buf, sizeof buf), 0);  // the peer's close notice
        EXPECT_EQ(common_ssl_shutdown(h), 0);
        EXPECT_EQ(common_ssl_free(h), 0);
        close(fd);
        EXPECT_EQ(srv.servername(), sni ? "localhost" : "");  // no name sent without SNI
    }
    EXPECT_EQ(common_ssl_term(), 0);
}

TEST_F(Tls, VerificationFailuresCarryTheReason) {
    ASSERT_EQ(common_ssl_init("libssl.so.3", nullptr), 0);
    struct {
        const char *what, *cert, *key, *name, *reason;
    } cases[] = {
        {"wrong host name", "srv.pem", "srv.key", "witness.lab", "hostname mismatch"},
        {"untrusted self-signed", "self.pem", "self.key", "localhost", "self"},
    };
    for (auto &c : cases) {
        TlsServer srv({cert(c.cert), cert(c.key)});
        COMMON_SSL_HANDLE h;
        int fd;
        EXPECT_EQ(handshake(srv.port(), c.name, true, &h, &fd), COMMON_SSL_FAILURE) << c.what;
        std::string text = error_text();
        EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
        // the handle failed for good: the next call does not touch the connection
        char buf[8];
        EXPECT_EQ(common_ssl_write(h, "x", 1), COMMON_SSL_FAILURE);
        EXPECT_NE(error_text().find("internal error"), std::string::npos);
        EXPECT_NE(log_text().find("enable fatal flag."), std::string::npos);
        EXPECT_EQ(common_ssl_read(h, buf, sizeof buf), COMMON_SSL_FAILURE);
        EXPECT_EQ(common_ssl_free(h), 0);
        close(fd);
    }
    EXPECT_EQ(common_ssl_term(), 0);
}

TEST_F(Tls, CloseNoticeDuringTheHandshakeIsAFailedConnect) {
    ASSERT_EQ(common_ssl_init("libssl.so.3", nullptr), 0);
    TlsServer::Options o;
    o.raw_close_notice = true;
    TlsServer srv(o);
    COMMON_SSL_HANDLE h;
    int fd;
    EXPECT_EQ(handshake(srv.port(), "localhost", true, &h, &fd), COMMON_SSL_FAILURE);
    common_ssl_free(h);
    close(fd);
    EXPECT_EQ(common_ssl_term(), 0);
}

TEST_F(Tls, DisableWordSetsTheFloor) {
    // a server that speaks at most TLS 1.2: refused with the floor at 1.3
    // (disable 0x10), accepted with the floor at 1.2 (disable 0x08)
    struct {
        int disable;
        int expected;
    } cases[] = {{0x10, COMMON_SSL_FAILURE}, {0x18, COMMON_SSL_FAILURE}, {0x08, 0}};
    for (auto &c : cases) {
        ASSERT_EQ(common_ssl_init("libssl.so.3", "libcrypto.so.3"), 0);
        ASSERT_EQ(common_ssl_set_min_proto_version(common_http_ssl_version(c.disable)), 0);
        TlsServer::Options o{cert("srv.pem"), cert("srv.key")};
        o.max_version = TLS1_2_VERSION;
        TlsServer srv(o);
        COMMON_SSL_HANDLE h;
        int fd;
        EXPECT_EQ(handshake(srv.port(), "localhost", true, &h, &fd), c.expected) << std::hex << c.disable;
        common_ssl_free(h);
        close(fd);
        EXPECT_EQ(common_ssl_term(), 0);
    }
    EXPECT_NE(log_text().find(",772) success."), std::string::npos);  // 0x304
}

TEST_F(Tls, MissingLibraryOrSymbolFailsTheStart) {
    struct {
        const char *what, *ssl, *crypto, *log;
    } cases[] = {
        {"no ssl library", "/nonexistent/libssl.so.3", nullptr, "dlopen() failure. ("},
        {"crypto library fails first", "libssl.so.3", "/nonexistent/libcrypto.so.3", "dlopen() failure. ("},
        {"a library without the ssl names", "libcrypto.so.3", nullptr, "dlsym() failure. (OPENSSL_init_ssl)"},
        {"no path at all", "", nullptr, "dlopen() failure. (no ssl library path)"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(common_ssl_init(c.ssl, c.crypto), -1) << c.what;
        EXPECT_NE(log_text().find(c.log), std::string::npos) << c.what;
        // nothing stays behind: a later start succeeds
        ASSERT_EQ(common_ssl_init("libssl.so.3", nullptr), 0) << c.what;
        EXPECT_EQ(common_ssl_term(), 0);
    }
    // a reason longer than the 255-byte error text is cut, and the cut logged
    std::string long_path = "/nonexistent/" + std::string(300, 'x') + "/libssl.so";
    EXPECT_EQ(common_ssl_init(long_path.c_str(), nullptr), -1);
    EXPECT_NE(log_text().find("trancate string. (size=255)"), std::string::npos);
    char buf[8];
    EXPECT_EQ(common_ssl_get_error_string(nullptr, 8), -1);
    EXPECT_EQ(common_ssl_get_error_string(buf, 0), -1);
    // operations before the start
    EXPECT_EQ(common_ssl_new(0, "localhost"), nullptr);
    EXPECT_EQ(common_ssl_connect(nullptr), COMMON_SSL_FAILURE);
}

TEST_F(Tls, AgentStartOfTheBinding) {
    // common_http_ssl_init from the settings; a bad path is the TLS library failure
    strcpy(g_ssl.sslpath, "libssl.so.3");
    strcpy(g_ssl.cryptopath, "");
    g_ssl.disable = 0x08;
    ASSERT_EQ(common_http_ssl_init(), COMMON_HTTP_SUCCESS);
    EXPECT_EQ(common_http_ssl_term(), 0);
    strcpy(g_ssl.sslpath, "/nonexistent/libssl.so");
    EXPECT_EQ(common_http_ssl_init(), COMMON_HTTP_TLSLIBRARY_FAILURE);
    EXPECT_NE(log_text().find("common_ssl_init() failure. (ret=-1)"), std::string::npos);
}

TEST_F(Tls, NoTraceLogNoStart) {
    log_term(g_common_loghandle);
    g_common_loghandle = nullptr;
    EXPECT_EQ(common_ssl_init("libssl.so.3", nullptr), -1);
}

}  // namespace
