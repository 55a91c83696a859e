// The TLS binding of the SMTP client: the TLS library is loaded at run time
// from the configured paths and its functions are found by name (see smtp.h).
#include <arpa/inet.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "smtp_internal.h"
#include "vtqxml.h"

namespace {

// Function types of the TLS library's interface (OpenSSL 1.1 and 3).
struct TlsApi {
    // Library types such as SSL, SSL_CTX and BIO appear as void *, so no TLS header is needed to
    // build. Each signature must match the library's own by hand, since a lookup by name checks no
    // types. All pointers stay null until get_openssl_func fills them.
    void *(*SSL_CTX_new)(const void *) = nullptr;
    void (*SSL_CTX_free)(void *) = nullptr;
    const void *(*TLS_client_method)() = nullptr;
    long (*SSL_CTX_ctrl)(void *, int, long, void *) = nullptr;
    void *(*SSL_new)(void *) = nullptr;
    void (*SSL_free)(void *) = nullptr;
    void *(*BIO_new_socket)(int, int) = nullptr;
    void (*SSL_set_bio)(void *, void *, void *) = nullptr;
    void (*SSL_set_connect_state)(void *) = nullptr;
    int (*SSL_connect)(void *) = nullptr;
    int (*SSL_do_handshake)(void *) = nullptr;
    int (*SSL_write)(void *, const void *, int) = nullptr;
    int (*SSL_read)(void *, void *, int) = nullptr;
    int (*SSL_get_error)(const void *, int) = nullptr;
    unsigned long (*ERR_get_error)() = nullptr;
    char *(*ERR_error_string)(unsigned long, char *) = nullptr;
    // the certificate check
    int (*SSL_CTX_set_default_verify_paths)(void *) = nullptr;
    void (*SSL_CTX_set_verify)(void *, int, void *) = nullptr;
    int (*SSL_set1_host)(void *, const char *) = nullptr;
    void *(*SSL_get0_param)(void *) = nullptr;
    int (*X509_VERIFY_PARAM_set1_ip_asc)(void *, const char *) = nullptr;
    long (*SSL_get_verify_result)(const void *) = nullptr;
    const char *(*X509_verify_cert_error_string)(long) = nullptr;
};

// One set for the whole process, shared by successive sessions: ssl_init fills it and ssl_term
// empties it. The sessions themselves live in SMTP_CONTEXT.
TlsApi g_api;
void *g_ssllib = nullptr;
void *g_cryptolib = nullptr;

// Ties the address of one pointer in g_api to the symbol that belongs there.
struct LIB_FUNC {
    void **func;
    const char *name;
};

// Gives function pointers of different types one common form, so that a single table and loop can
// fill them.
template <typename T>
void **slot(T &fn) {
    return reinterpret_cast<void **>(&fn);
}

// A function added to TlsApi needs a row here too, or its pointer stays null and the first call
// through it crashes. The rows hold addresses inside g_api, so they remain valid when ssl_term
// resets its contents. The null row ends the loop in get_openssl_func.
LIB_FUNC openssl_lib_func[] = {
    {slot(g_api.SSL_CTX_new), "SSL_CTX_new"},
    {slot(g_api.SSL_CTX_free), "SSL_CTX_free"},
    {slot(g_api.TLS_client_method), "TLS_client_method"},
    {slot(g_api.SSL_CTX_ctrl), "SSL_CTX_ctrl"},
    {slot(g_api.SSL_new), "SSL_new"},
    {slot(g_api.SSL_free), "SSL_free"},
    {slot(g_api.BIO_new_socket), "BIO_new_socket"},
    {slot(g_api.SSL_set_bio), "SSL_set_bio"},
    {slot(g_api.SSL_set_connect_state), "SSL_set_connect_state"},
    {slot(g_api.SSL_connect), "SSL_connect"},
    {slot(g_api.SSL_do_handshake), "SSL_do_handshake"},
    {slot(g_api.SSL_write), "SSL_write"},
    {slot(g_api.SSL_read), "SSL_read"},
    {slot(g_api.SSL_get_error), "SSL_get_error"},
    {slot(g_api.ERR_get_error), "ERR_get_error"},
    {slot(g_api.ERR_error_string), "ERR_error_string"},
    {slot(g_api.SSL_CTX_set_default_verify_paths), "SSL_CTX_set_default_verify_paths"},
    {slot(g_api.SSL_CTX_set_verify), "SSL_CTX_set_verify"},
    {slot(g_api.SSL_set1_host), "SSL_set1_host"},
    {slot(g_api.SSL_get0_param), "SSL_get0_param"},
    {slot(g_api.X509_VERIFY_PARAM_set1_ip_asc), "X509_VERIFY_PARAM_set1_ip_asc"},
    {slot(g_api.SSL_get_verify_result), "SSL_get_verify_result"},
    {slot(g_api.X509_verify_cert_error_string), "X509_verify_cert_error_string"},
    {nullptr, nullptr},
};

// Values of the library's own macros, repeated because its headers are not included. Setting the
// minimum protocol and the mode are macros over SSL_CTX_ctrl in OpenSSL, not functions that dlsym
// could find, hence the two kCtrl numbers.
constexpr int kSslErrorWantRead = 2;
constexpr int kSslErrorWantWrite = 3;
constexpr int kCtrlSetMinProto = 123;
constexpr int kCtrlMode = 33;
constexpr long kModeAutoRetry = 4;
constexpr int kVerifyPeer = 1;
constexpr long kVerifyOk = 0;
constexpr int kBioNoClose = 0;

// Stops at the first name found in neither library; the slots before it are then already filled,
// so a nonzero result means g_api is incomplete and must not be used.
int get_openssl_func(SMTP_CONTEXT *ctx, void *ssl, void *crypto, LIB_FUNC *table) {
    for (LIB_FUNC *f = table; f->func != nullptr; ++f) {
        void *p = dlsym(ssl, f->name);
        // Functions such as BIO_new_socket and ERR_get_error belong to the crypto library, so a
        // miss in the first handle is not yet an error.
        if (p == nullptr) p = dlsym(crypto, f->name);
        if (p == nullptr) {
            SMTPLOG(ctx, LOG_LEVEL_ERR, "dlsym() failed(%s).", f->name);
            return SMTP_ERR_DLSYM;
        }
        *f->func = p;
    }
    return 0;
}

// The text of the library's first queued error ("" when none).
const char *first_error(char *buf) {
    // The buffer must hold at least 256 bytes, which ERR_error_string assumes; callers pass
    // exactly that.
    buf[0] = '\0';
    unsigned long e = g_api.ERR_get_error ? g_api.ERR_get_error() : 0;
    if (e != 0) g_api.ERR_error_string(e, buf);
    // drop the rest of the queue
    while (g_api.ERR_get_error && g_api.ERR_get_error() != 0) {
    }
    return buf;
}

// Any xmllib failure becomes SMTP_ERR_CONFIG; the library's own code is kept only in the log.
int read_setting(SMTP_CONTEXT *ctx, const char *path, int type, void *buf, int size) {
    int n = size;
    int rc = xmllib_get_value(path, type, buf, &n);
    if (rc != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(%#x).", path, rc);
        return SMTP_ERR_CONFIG;
    }
    return 0;
}

// Works on a half-built session, since each object is tested before it is freed. Clearing the
// pointers makes a second call do nothing, which matters because ssl_init frees on failure and
// ssl_term may follow. The socket stays open.
void free_session(SMTP_CONTEXT *ctx) {
    if (ctx->tls != nullptr) g_api.SSL_free(ctx->tls);  // frees the BIO as well
    else if (ctx->tls_bio != nullptr && g_cryptolib != nullptr) {
        auto bio_free = reinterpret_cast<int (*)(void *)>(dlsym(g_cryptolib, "BIO_free"));
        if (bio_free) bio_free(ctx->tls_bio);
    }
    if (ctx->tls_ctx != nullptr) g_api.SSL_CTX_free(ctx->tls_ctx);
    ctx->tls = ctx->tls_ctx = ctx->tls_bio = nullptr;
    ctx->ssl_use = 0;
}

// After a call that would block: waits on the socket for what the library
// asks (read or write). 1: repeat the call; -1: the wait failed (logged under
// the caller's name); 0: the error is not a wait, the caller reports it.
int wait_as_asked(SMTP_CONTEXT *ctx, int kind, const char *caller) {
    if (kind != kSslErrorWantRead && kind != kSslErrorWantWrite) return 0;
    // The direction comes from the library, not from the caller: TLS may need to read in the
    // middle of a write, or write in the middle of a read.
    int w = kind == kSslErrorWantRead ? read_wait(ctx) : write_wait(ctx);
    if (w == 0) return 1;
    log_write(ctx->log, LOG_LEVEL_ERR, 0, __FILE__, __LINE__, caller,
              kind == kSslErrorWantRead ? "read_wait() failed(%#x)." : "write_wait() failed(%#x).", w);
    return -1;
}

// Repeats a library call (connect, handshake) until it succeeds, waiting on
// the socket as the library asks.
int drive(SMTP_CONTEXT *ctx, int (*call)(void *), const char *name) {
    for (;;) {
        // Checked before every attempt, so repeated short waits cannot outlast the time budget.
        if (check_timeout(ctx) != 0) {
            SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "check_timeout timeout.");
            return SMTP_ERR_TIMEOUT;
        }
        int r = call(ctx->tls);
        if (r == 1) {
            SMTPLOG(ctx, LOG_LEVEL_INFO, "%s() succeeded.", name);
            return 0;
        }
        // Must directly follow the failed call, before any other TLS call, because it also looks
        // at the error queue.
        int kind = g_api.SSL_get_error(ctx->tls, r);
        if (int w = wait_as_asked(ctx, kind, __func__); w != 0) {
            // A wait that fails, for whatever cause, ends as SMTP_ERR_SSL; only the log shows the
            // wait's own code.
            if (w < 0) return SMTP_ERR_SSL;
            continue;
        }
        char buf[256];
        std::string why = first_error(buf);
        // A rejected certificate leaves just a general handshake error in the queue; the verify
        // result adds the actual cause in parentheses, such as an expired certificate.
        long v = g_api.SSL_get_verify_result(ctx->tls);
        if (v != kVerifyOk) why += std::string(" (") + g_api.X509_verify_cert_error_string(v) + ")";
        SMTPLOG(ctx, LOG_LEVEL_ERR, "%s() failed(ret=%d, error=%s).", name, kind, why.c_str());
        return SMTP_ERR_SSL;
    }
}

}  // namespace

// Needs ctx->sockfd connected and ctx->server set. Steps run in a fixed order: load, context,
// session, expected name, BIO, handshake. From the context on, each failure frees the session but
// leaves the libraries loaded until ssl_term.
int ssl_init(SMTP_CONTEXT *ctx, int method) {
    char ssllib[1024] = {0}, cryptolib[1024] = {0};
    int rc = read_setting(ctx, "/root/webmgr/server/encryption/ssllib", VTQ_XMLTYPE_STRING, ssllib, sizeof ssllib);
    if (rc == 0)
        rc = read_setting(ctx, "/root/webmgr/server/encryption/cryptolib", VTQ_XMLTYPE_STRING, cryptolib,
                          sizeof cryptolib);
    if (rc != 0) return rc;
    // A library already loaded is reused, so a changed path in the settings takes effect only
    // after ssl_term.
    if (g_ssllib == nullptr) {
        g_ssllib = dlopen(ssllib, RTLD_LAZY);
        if (g_ssllib == nullptr) {
            const char *e = dlerror();
            SMTPLOG(ctx, LOG_LEVEL_ERR, "dlopen() failed(%s).", e ? e : ssllib);
            return SMTP_ERR_DLOPEN;
        }
    }
    if (g_cryptolib == nullptr) {
        g_cryptolib = dlopen(cryptolib, RTLD_LAZY);
        if (g_cryptolib == nullptr) {
            const char *e = dlerror();
            SMTPLOG(ctx, LOG_LEVEL_ERR, "dlopen() failed(%s).", e ? e : cryptolib);
            return SMTP_ERR_DLOPEN;
        }
    }
    rc = get_openssl_func(ctx, g_ssllib, g_cryptolib, openssl_lib_func);
    if (rc != 0) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "get_openssl_func() failed(%#x).", rc);
        // The caller sees SMTP_ERR_SSL here; SMTP_ERR_DLSYM appears only in the log.
        return SMTP_ERR_SSL;
    }
    char ebuf[256];
    ctx->tls_ctx = g_api.SSL_CTX_new(g_api.TLS_client_method());
    if (ctx->tls_ctx == nullptr) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "SSL_CTX_new() failed(%s).", first_error(ebuf));
        return SMTP_ERR_SSL;
    }
    // the lowest enabled version is the minimum; none enabled: the library's own
    static const struct {
        const char *key;
        long version;
    } versions[] = {
        {"/root/cluster/mail/smtp/ssl/enablessl30", 0x300}, {"/root/cluster/mail/smtp/ssl/enabletls10", 0x301},
        {"/root/cluster/mail/smtp/ssl/enabletls11", 0x302}, {"/root/cluster/mail/smtp/ssl/enabletls12", 0x303},
        {"/root/cluster/mail/smtp/ssl/enabletls13", 0x304},
    };
    long min_version = 0;
    for (const auto &v : versions) {
        int on = 0;
        rc = read_setting(ctx, v.key, VTQ_XMLTYPE_INT, &on, sizeof on);
        if (rc != 0) {
            free_session(ctx);
            return rc;
        }
        // Relies on the table running from oldest to newest: the first enabled entry wins. With
        // TLS 1.0 and 1.3 on and the rest off, the minimum is 0x301, and 1.1 and 1.2 stay allowed
        // because only a lower bound is set.
        if (on != 0 && min_version == 0) min_version = v.version;
    }
    SMTPLOG(ctx, LOG_LEVEL_INFO, "ssl_min_version(%#lx).", min_version);
    g_api.SSL_CTX_ctrl(ctx->tls_ctx, kCtrlSetMinProto, min_version, nullptr);
    g_api.SSL_CTX_ctrl(ctx->tls_ctx, kCtrlMode, kModeAutoRetry, nullptr);
    // the server's certificate: default trust locations, peer verification
    if (g_api.SSL_CTX_set_default_verify_paths(ctx->tls_ctx) != 1) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "SSL_CTX_set_default_verify_paths() failed(%s).", first_error(ebuf));
        free_session(ctx);
        return SMTP_ERR_SSL;
    }
    // Without this a client handshake would go on despite a certificate that fails verification.
    // It must come before SSL_new, which copies the context's settings into the session.
    g_api.SSL_CTX_set_verify(ctx->tls_ctx, kVerifyPeer, nullptr);
    ctx->tls = g_api.SSL_new(ctx->tls_ctx);
    if (ctx->tls == nullptr) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "SSL_new(%p) failed.", ctx->tls_ctx);
        free_session(ctx);
        return SMTP_ERR_SSL;
    }
    // the certificate must name the configured server: its address when an
    // address is configured, else its host name
    unsigned char addr[16];
    // Only whether the text parses matters; the bytes in addr are not used. Sixteen bytes fit the
    // larger IPv6 form.
    bool is_addr = inet_pton(AF_INET, ctx->server, addr) == 1 || inet_pton(AF_INET6, ctx->server, addr) == 1;
    // Host names and addresses are matched against different entries of a certificate, so each
    // needs its own call. Either must precede the handshake, where the check takes place.
    int named = is_addr ? g_api.X509_VERIFY_PARAM_set1_ip_asc(g_api.SSL_get0_param(ctx->tls), ctx->server)
                        : g_api.SSL_set1_host(ctx->tls, ctx->server);
    if (named != 1) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "setting the expected name(%s) failed(%s).", ctx->server, first_error(ebuf));
        free_session(ctx);
        return SMTP_ERR_SSL;
    }
    // With no-close, freeing the BIO leaves the descriptor open; it remains the property of ctx.
    ctx->tls_bio = g_api.BIO_new_socket(ctx->sockfd, kBioNoClose);
    if (ctx->tls_bio == nullptr) {
        SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "BIO_new_socket() failed.");
        free_session(ctx);
        return SMTP_ERR_SSL;
    }
    // The same BIO serves both directions, and the session owns it from here on, so SSL_free
    // releases it.
    g_api.SSL_set_bio(ctx->tls, ctx->tls_bio, ctx->tls_bio);
    g_api.SSL_set_connect_state(ctx->tls);
    rc = drive(ctx, g_api.SSL_connect, "SSL_connect");
    // Once SSL_connect has succeeded the handshake is complete, and this call normally returns 1
    // at once.
    if (rc == 0) rc = drive(ctx, g_api.SSL_do_handshake, "SSL_do_handshake");
    if (rc != 0) {
        free_session(ctx);
        return rc;
    }
    // Set before the banner is read, so that send_data already finds the session marked as TLS.
    ctx->ssl_use = 1;
    // With implicit TLS the server greets only inside the encrypted channel, so the 220 is awaited
    // here. No text is passed, so send_data only reads and checks. For STARTTLS the greeting came
    // before the upgrade, and waiting for another would use up the budget.
    if (method == 1) {
        rc = send_data(ctx, nullptr, 0, "220");
        if (rc != 0) {
            SMTPLOG(ctx, LOG_LEVEL_ERR, "Get banner failed(%#x).", rc);
            free_session(ctx);
            return rc;
        }
    }
    return 0;
}

// The session goes first, because freeing it calls into the libraries closed next. Resetting g_api
// then drops pointers into unloaded code. Null handles are skipped, so this also works after an
// ssl_init that stopped early.
void ssl_term(SMTP_CONTEXT *ctx) {
    if (ctx->tls != nullptr || ctx->tls_ctx != nullptr) free_session(ctx);
    if (g_ssllib != nullptr) dlclose(g_ssllib);
    if (g_cryptolib != nullptr) dlclose(g_cryptolib);
    g_ssllib = g_cryptolib = nullptr;
    g_api = TlsApi{};
}

int ssl_read_some(SMTP_CONTEXT *ctx, char *buf, int size) {
    for (;;) {
        // Errors are negated to keep them apart from byte counts: a timeout returns -0x500007,
        // while 12 means 12 bytes were read.
        if (check_timeout(ctx) != 0) return -SMTP_ERR_TIMEOUT;
        int r = g_api.SSL_read(ctx->tls, buf, size);
        if (r > 0) {
            SMTPLOG(ctx, LOG_LEVEL_DETAIL, "SSL_read() succeeded(read bytes=%d).", r);
            return r;
        }
        int kind = g_api.SSL_get_error(ctx->tls, r);
        if (int w = wait_as_asked(ctx, kind, __func__); w != 0) {
            if (w < 0) return -SMTP_ERR_SSL;
            continue;
        }
        char ebuf[256];
        SMTPLOG(ctx, LOG_LEVEL_ERR, "SSL_read() failed(ret=%d, error=%s).", kind, first_error(ebuf));
        // An orderly close by the server also ends here, since it is neither data nor a request to
        // wait.
        return -SMTP_ERR_RECV;
    }
}

int ssl_write_all(SMTP_CONTEXT *ctx, const char *buf, int size) {
    for (;;) {
        if (check_timeout(ctx) != 0) {
            SMTPLOG(ctx, LOG_LEVEL_ERR, "%s", "check_timeout timeout.");
            return -SMTP_ERR_TIMEOUT;
        }
        // A repeated SSL_write must get the same buffer and length as the attempt that had to
        // wait, so neither changes in the loop. Partial writes are not enabled in ssl_init, so a
        // positive result means all size bytes were taken, and success is returned as 0 instead of
        // a count.
        int r = g_api.SSL_write(ctx->tls, buf, size);
        if (r > 0) {
            SMTPLOG(ctx, LOG_LEVEL_DETAIL, "SSL_write succeeded(%d).", r);
            return 0;
        }
        int kind = g_api.SSL_get_error(ctx->tls, r);
        if (int w = wait_as_asked(ctx, kind, __func__); w != 0) {
            if (w < 0) return -SMTP_ERR_SSL;
            continue;
        }
        char ebuf[256];
        SMTPLOG(ctx, LOG_LEVEL_ERR, "SSL_write() failed(ret=%#x, error=%s).", kind, first_error(ebuf));
        return -SMTP_ERR_SSL;
    }
}
