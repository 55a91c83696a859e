/*
 * Generates a set of P-256 keys and certificates once per process and keeps them as PEM files in a
 * temporary folder. The first call of test_certs() builds a static holder, which makes a test
 * authority, signs or self-signs the leaves, writes them out and records their paths. Failures
 * come back as text through an error pointer and end up beside an ok flag, which callers check
 * before using a path. The folder goes away when the process exits normally; copy_test_certs puts
 * the files in a folder of the caller's choice.
 */
#include "vtq_testcert.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace vtq::test {

namespace {

// With these deleters the early returns below free their OpenSSL objects without cleanup code.
struct PkeyFree {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509 *p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The library's first queued error (or what) as text; clears the queue.
std::string crypto_error(const std::string &what) {
    unsigned long e = ERR_get_error();
    std::string text = what;
    if (e != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    // Anything left in the queue would be reported as the cause of a later, unrelated failure.
    ERR_clear_error();
    return text;
}

// value uses the text syntax of OpenSSL's configuration files. The context names both certificates
// because the key identifiers are computed from them: the subject's from cert, the authority's
// from issuer.
bool add_ext(X509 *cert, X509 *issuer, int nid, const char *value, std::string *error) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        *error = crypto_error(std::string("extension ") + value);
        return false;
    }
    // X509_add_ext stores a copy, so ext is freed whether or not this succeeds.
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (ok != 1) *error = crypto_error(std::string("adding extension ") + value);
    return ok == 1;
}

// The pointers are borrowed and must outlive the use in make_cert; the callers here pass string
// literals.
struct CertFields {
    const char *cn;
    bool ca;
    const char *usage;      // keyUsage
    const char *ext_usage;  // extendedKeyUsage, nullptr for none
    const char *names;      // subjectAltName, nullptr for none
};

// A certificate for key, signed by issuer/issuer_key (itself when issuer is null).
Cert make_cert(const CertFields &s, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key, std::string *error) {
    Cert c(X509_new());
    if (!c) {
        *error = crypto_error("X509_new");
        return nullptr;
    }
    X509 *x = c.get();
    unsigned char serial[16];
    BIGNUM *bn = nullptr;
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    bool ok = X509_set_version(x, 2) == 1 && RAND_bytes(serial, sizeof serial) == 1;
    if (ok) {
        // ASN.1 integers are signed, so a leading 0xff becomes 0x7f. The 127 random bits left make
        // equal serials under one issuer very unlikely.
        serial[0] &= 0x7f;  // a positive serial number
        bn = BN_bin2bn(serial, sizeof serial, nullptr);
        ok = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
        BN_free(bn);
    }
    // Starting an hour back tolerates a peer whose clock is a little behind; the end lies seven
    // days ahead.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(x), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(x), 7L * 24 * 3600) != nullptr && X509_set_pubkey(x, key) == 1;
    // This points into the certificate and is not freed. The name has to be complete before it is
    // set as the issuer, because a self-signed certificate copies its own subject there.
    X509_NAME *name = X509_get_subject_name(x);
    ok = ok &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(s.cn), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1;
    if (!ok) {
        *error = crypto_error(std::string("certificate fields of ") + s.cn);
        return nullptr;
    }
    // For a self-signed certificate the authority key identifier is read from the certificate
    // itself, so the subject key identifier must be added before it.
    X509 *iss = issuer ? issuer : x;
    if (!add_ext(x, iss, NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE", error) ||
        !add_ext(x, iss, NID_key_usage, s.usage, error) ||
        !add_ext(x, iss, NID_subject_key_identifier, "hash", error) ||
        !add_ext(x, iss, NID_authority_key_identifier, "keyid:always", error) ||
        (s.ext_usage && !add_ext(x, iss, NID_ext_key_usage, s.ext_usage, error)) ||
        (s.names && !add_ext(x, iss, NID_subject_alt_name, s.names, error)))
        return nullptr;
    // The signature covers all fields and extensions, so it comes last. Success returns the
    // signature's length, not 1.
    if (X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) <= 0) {
        *error = crypto_error(std::string("signing ") + s.cn);
        return nullptr;
    }
    return c;
}

// Writes key or cert as is_key says; the other pointer may be null. Keys are written without a
// passphrase, so a server can load them unattended.
bool write_pem(const std::string &path, bool is_key, EVP_PKEY *key, X509 *cert, std::string *error) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        *error = "cannot write " + path;
        return false;
    }
    // Narrowed while the file is still empty, before any key material is in it.
    if (is_key) fchmod(fileno(f), 0600);
    int ok = is_key ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) : PEM_write_X509(f, cert);
    // Buffered data is flushed here, so a full disk may show up only now.
    if (std::fclose(f) != 0) ok = 0;
    if (ok != 1) *error = crypto_error("writing " + path);
    return ok == 1;
}

// Both forms are listed because clients check an address against IP entries and a host name
// against DNS entries.
constexpr const char *kLoopback = "DNS:localhost,IP:127.0.0.1";

Pkey make_key(std::string *error) {
    Pkey k(EVP_EC_gen("P-256"));
    if (!k) *error = crypto_error("EC key generation");
    return k;
}

// The files of one process; removed at its end by the process that made them
// (not by a forked child that happens to run exit handlers).
class Holder {
public:
    // The outcome is stored, not thrown: an exception would leave the static in test_certs()
    // unmade, and each later call would start over.
    Holder() { certs_.ok = make(&certs_.error); }
    ~Holder() {
        if (!certs_.dir.empty() && getpid() == maker_) {
            std::error_code ec;
            fs::remove_all(certs_.dir, ec);
        }
    }
    const TestCerts &certs() const { return certs_; }

private:
    bool make(std::string *error) {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtqcerts.XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            *error = "cannot make a folder from " + templ;
            return false;
        }
        // Set as soon as the folder exists, so the destructor also removes a half-filled one.
        certs_.dir = buf.data();
        chmod(certs_.dir.c_str(), 0755);  // readable by servers that drop root
        auto p = [&](const char *n) { return certs_.dir + "/" + n; };
        // The paths are filled in before the files exist; only ok tells whether they can be used.
        certs_.ca_cert = p("ca.pem"), certs_.ca_key = p("ca.key");
        certs_.server_cert = p("srv.pem"), certs_.server_key = p("srv.key");
        certs_.client_cert = p("client.pem"), certs_.client_key = p("client.key");
        certs_.self_cert = p("self.pem"), certs_.self_key = p("self.key");
        certs_.other_cert = p("other.pem"), certs_.other_key = p("other.key");

        Pkey ca_key = make_key(error);
        if (!ca_key) return false;
        Cert ca = make_cert({"vtq-test-ca", true, "critical,keyCertSign,cRLSign", nullptr, nullptr}, ca_key.get(),
                            nullptr, nullptr, error);
        if (!ca) return false;
        // cert and key point at the path strings in certs_ set above. The self-signed leaf does
        // not chain to ca.pem, so a client trusting just that file refuses it. The other.test leaf
        // does chain to it and fails on the host name alone, which lets tests tell the two checks
        // apart.
        struct Leaf {
            CertFields fields;
            bool self_signed;
            const std::string *cert, *key;
        } leaves[] = {
            {{"localhost", false, "critical,digitalSignature,keyEncipherment", "serverAuth", kLoopback}, false,
             &certs_.server_cert, &certs_.server_key},
            {{"vtq-test-client", false, "critical,digitalSignature", "clientAuth", nullptr}, false,
             &certs_.client_cert, &certs_.client_key},
            // as a self-signed certificate is commonly made: a CA of its own
            {{"localhost", true, "critical,digitalSignature,keyEncipherment,keyCertSign", "serverAuth", kLoopback},
             true, &certs_.self_cert, &certs_.self_key},
            {{"other.test", false, "critical,digitalSignature,keyEncipherment", "serverAuth", "DNS:other.test"},
             false, &certs_.other_cert, &certs_.other_key},
        };
        if (!write_pem(certs_.ca_cert, false, nullptr, ca.get(), error) ||
            !write_pem(certs_.ca_key, true, ca_key.get(), nullptr, error))
            return false;
        for (const Leaf &l : leaves) {
            Pkey key = make_key(error);
            if (!key) return false;
            // A null issuer makes make_cert sign with the leaf's own key.
            Cert c = l.self_signed ? make_cert(l.fields, key.get(), nullptr, nullptr, error)
                                   : make_cert(l.fields, key.get(), ca.get(), ca_key.get(), error);
            if (!c || !write_pem(*l.cert, false, nullptr, c.get(), error) ||
                !write_pem(*l.key, true, key.get(), nullptr, error))
                return false;
        }
        return true;
    }

    TestCerts certs_;
    // A forked child inherits this value but has another pid, which is how the destructor
    // recognises it.
    pid_t maker_ = getpid();
};

}  // namespace

const TestCerts &test_certs() {
    static const Holder holder;  // made once, also when first called from several threads
    return holder.certs();
}

bool copy_test_certs(const std::string &dir, std::string *error) {
    const TestCerts &c = test_certs();
    std::string why;
    if (!c.ok) {
        why = "test certificates: " + c.error;
    } else {
        std::error_code ec;
        fs::create_directories(dir, ec);
        for (const std::string *f : {&c.ca_cert, &c.ca_key, &c.server_cert, &c.server_key, &c.client_cert,
                                     &c.client_key, &c.self_cert, &c.self_key, &c.other_cert, &c.other_key}) {
            fs::path to = fs::path(dir) / fs::path(*f).filename();
            // File names are kept, so srv.pem becomes dir/srv.pem, and existing files are replaced
            // so the call can be repeated. A folder that could not be made shows up here as a
            // failed copy. The first failure ends the loop and leaves the earlier copies in place.
            if (!fs::copy_file(*f, to, fs::copy_options::overwrite_existing, ec)) {
                why = "copying " + *f + " to " + to.string() + ": " + ec.message();
                break;
            }
        }
    }
    // Cleared on success as well; the caller may pass null.
    if (error) *error = why;
    return why.empty();
}

}  // namespace vtq::test
