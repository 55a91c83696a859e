// The test certificates: made once per process, a chain a TLS library
// accepts for localhost and 127.0.0.1 (server and client side), and a
// self-signed one it refuses.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testcert.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::test_certs;
using vtq::test::TestCerts;

std::string read_file(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

X509 *load_cert(const std::string &p) {
    FILE *f = fopen(p.c_str(), "r");
    if (!f) return nullptr;
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return x;
}

// The verification result of cert against the test CA for purpose.
int verify(const std::string &cert, int purpose) {
    const TestCerts &c = test_certs();
    X509 *ca = load_cert(c.ca_cert), *x = load_cert(cert);
    X509_STORE *store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, x, nullptr);
    X509_STORE_CTX_set_purpose(ctx, purpose);
    int rc = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(ca);
    X509_free(x);
    return rc;
}

TEST(TestCerts, MadeOnceAsFilesWithPrivateKeys) {
    const TestCerts &c = test_certs();
    ASSERT_TRUE(c.ok) << c.error;
    // one set, also for several threads asking at once
    std::vector<const TestCerts *> seen(4);
    std::vector<std::thread> th;
    for (auto &s : seen) th.emplace_back([&s] { s = &test_certs(); });
    for (auto &t : th) t.join();
    for (auto *s : seen) EXPECT_EQ(s, &c);
    for (const std::string *key : {&c.ca_key, &c.server_key, &c.client_key, &c.self_key}) {
        struct stat st;
        ASSERT_EQ(stat(key->c_str(), &st), 0) << *key;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << *key;
        EXPECT_EQ(read_file(*key).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u) << *key;
    }
    for (const std::string *cert : {&c.ca_cert, &c.server_cert, &c.client_cert, &c.self_cert})
        EXPECT_EQ(read_file(*cert).rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << *cert;
    // copies in a folder of the test's own
    vtq::test::InstallTree tree(false);
    std::string error;
    ASSERT_TRUE(vtq::test::copy_test_certs(tree.path("etc/tls"), &error)) << error;
    EXPECT_EQ(tree.read_file("etc/tls/srv.pem"), read_file(c.server_cert));
    EXPECT_EQ(tree.read_file("etc/tls/ca.key"), read_file(c.ca_key));
}

TEST(TestCerts, ChainNamesAndPurposes) {
    const TestCerts &c = test_certs();
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(verify(c.server_cert, X509_PURPOSE_SSL_SERVER), X509_V_OK);
    EXPECT_EQ(verify(c.client_cert, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
    EXPECT_NE(verify(c.client_cert, X509_PURPOSE_SSL_SERVER), X509_V_OK);  // not a server certificate
    EXPECT_EQ(verify(c.self_cert, X509_PURPOSE_SSL_SERVER), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);

    X509 *srv = load_cert(c.server_cert);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(X509_check_host(srv, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(srv, "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_host(srv, "witness.lab", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ip_asc(srv, "127.0.0.2", 0), 0);
    // the key belongs to the certificate
    FILE *f = fopen(c.server_key.c_str(), "r");
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    EXPECT_EQ(X509_check_private_key(srv, k), 1);
    EVP_PKEY_free(k);
    X509_free(srv);
}

// A TLS server and client in this process over a socket pair: both sides
// verify the other against the test CA, the client the name localhost.
TEST(TestCerts, MutualTlsHandshake) {
    const TestCerts &c = test_certs();
    ASSERT_TRUE(c.ok) << c.error;
    signal(SIGPIPE, SIG_IGN);  // a side that fails shows as a failure, not as the test's death
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    timeval tv{20, 0};
    for (int fd : sv) {
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    std::string peer_cn;
    int server_rc = 0;
    std::thread server([&] {
        SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx, c.server_cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx, c.server_key.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(ctx, c.ca_cert.c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, sv[0]);
        server_rc = SSL_accept(ssl);
        if (server_rc == 1) {
            X509 *peer = SSL_get1_peer_certificate(ssl);
            char cn[64] = "";
            if (peer) X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
            peer_cn = cn;
            X509_free(peer);
            SSL_write(ssl, "ok", 2);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ERR_clear_error();
    });
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate_chain_file(ctx, c.client_cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, c.client_key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx, c.ca_cert.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, sv[1]);
    SSL_set1_host(ssl, "localhost");
    EXPECT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
    char buf[8] = "";
    EXPECT_EQ(SSL_read(ssl, buf, sizeof buf - 1), 2);
    EXPECT_STREQ(buf, "ok");
    EXPECT_EQ(SSL_read(ssl, buf, sizeof buf - 1), 0);  // the server's close notify
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    shutdown(sv[1], SHUT_RDWR);
    server.join();
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(server_rc, 1);
    EXPECT_EQ(peer_cn, "vtq-test-client");
}

}  // namespace
