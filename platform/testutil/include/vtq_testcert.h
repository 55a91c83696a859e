// Test helper: certificates and keys for tests that talk TLS, made in the
// test process with libcrypto (no outside command, so nothing to hang on a
// loaded machine).
//
// One set is made per process, at the first call, into a private folder
// under $TMPDIR (or /tmp) that is removed when the process ends. The set:
//   ca.pem     ca.key       a test CA (CN vtq-test-ca)
//   srv.pem    srv.key      server certificate signed by the CA: CN localhost,
//                           names DNS:localhost and IP:127.0.0.1, serverAuth
//   client.pem client.key   client certificate signed by the CA: CN
//                           vtq-test-client, clientAuth
//   self.pem   self.key     a self-signed certificate for localhost (names as
//                           the server's) that the CA does not know
//   other.pem  other.key    server certificate signed by the CA for another
//                           host: CN and DNS:other.test only, serverAuth
// Keys are EC P-256, unencrypted PEM (PKCS#8); certificates are PEM, valid
// from an hour ago for a week. Thread-safe: concurrent first calls make the
// set once.
#pragma once

#include <string>

namespace vtq::test {

struct TestCerts {
    bool ok = false;
    std::string error;  // why the set could not be made (ok false)
    std::string dir;    // the folder that holds the files below
    std::string ca_cert, ca_key;
    std::string server_cert, server_key;
    std::string client_cert, client_key;
    std::string self_cert, self_key;
    std::string other_cert, other_key;
};

// The process's set, made at the first call.
const TestCerts &test_certs();

// Copies the process's set into dir (made when missing) under the file
// names above, for a test that wants them in a folder of its own (an
// install tree). False with *error set when the set or a copy fails.
bool copy_test_certs(const std::string &dir, std::string *error = nullptr);

}  // namespace vtq::test
