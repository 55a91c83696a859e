/*
 * Runs TLS client connections through an OpenSSL that is loaded at run time with dlopen instead of
 * being linked in. common_ssl_init prepares the per-thread error text, opens the libraries, then
 * resolves the functions and builds one verifying context, and common_ssl_term undoes this in
 * reverse. In between, each connection gets a Handle around an SSL object made from that shared
 * context. Connect, read, write and shutdown follow one path: clear old errors, check the handle,
 * call the library, and let classify turn a non-success into a retry code, an end of stream or a
 * failure. Failure reasons end up in OpenSSL's own queue or in the thread's text buffer, and
 * common_ssl_get_error_string looks in that order.
 */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common_ssl.h"
#include "common_unix.h"
#include "vtqlog.h"

namespace {

// Library constants the binding relies on (the same in OpenSSL 1.1 and 3).
constexpr int kCtrlSetMinProtoVersion = 123;  // SSL_CTRL_SET_MIN_PROTO_VERSION
constexpr int kCtrlSetTlsextHostname = 55;    // SSL_CTRL_SET_TLSEXT_HOSTNAME
constexpr long kTlsextNametypeHostName = 0;
constexpr int kVerifyPeer = 1;  // SSL_VERIFY_PEER
constexpr int kErrorNone = 0, kErrorSsl = 1, kErrorWantRead = 2, kErrorWantWrite = 3, kErrorSyscall = 5,
              kErrorZeroReturn = 6;
constexpr long kVerifyOk = 0;

// Function table filled by lib_init. The instance in g_lib is replaced as a whole, so a non-null
// ctx means every pointer here was resolved; the public calls test ctx and then use the pointers
// without further checks.
struct Lib {
    void *ctx = nullptr;
    void (*SSL_CTX_free)(void *) = nullptr;
    long (*SSL_CTX_ctrl)(void *, int, long, void *) = nullptr;
    void *(*SSL_new)(void *) = nullptr;
    void (*SSL_free)(void *) = nullptr;
    int (*SSL_set_fd)(void *, int) = nullptr;
    int (*SSL_connect)(void *) = nullptr;
    int (*SSL_shutdown)(void *) = nullptr;
    int (*SSL_read)(void *, void *, int) = nullptr;
    int (*SSL_write)(void *, const void *, int) = nullptr;
    int (*SSL_get_error)(const void *, int) = nullptr;
    long (*SSL_ctrl)(void *, int, long, void *) = nullptr;
    void (*ERR_clear_error)(void) = nullptr;
    unsigned long (*ERR_get_error)(void) = nullptr;
    void (*ERR_error_string_n)(unsigned long, char *, size_t) = nullptr;
    void (*OPENSSL_thread_stop)(void) = nullptr;
    // peer verification
    int (*SSL_CTX_set_default_verify_paths)(void *) = nullptr;
    void (*SSL_CTX_set_verify)(void *, int, void *) = nullptr;
    int (*SSL_set1_host)(void *, const char *) = nullptr;
    long (*SSL_get_verify_result)(const void *) = nullptr;
    const char *(*X509_verify_cert_error_string)(long) = nullptr;
};

Lib g_lib;
void *g_dlssl = nullptr;
void *g_dlcrypto = nullptr;
// Each thread has its own text buffer under this key. The key is valid only while
// g_error_string_inited is true, so that flag is tested before every use.
pthread_key_t g_error_string_key;
bool g_error_string_inited = false;

struct Handle {
    // Bit set. COMMON_SSL_FLAG_FATAL is set by classify and not cleared again, because OpenSSL
    // allows no further I/O on a connection after a fatal error; check_handle then refuses the
    // handle and only common_ssl_free still accepts it.
    int flag;
    void *ssl;
};

// ------------------------------------------------------------ error texts

void free_error_string(void *p) {
    // Runs as the key's destructor when a thread exits. Text still in the buffer was neither
    // fetched nor cleared, so it is logged before it is lost.
    char *s = static_cast<char *>(p);
    if (s != nullptr && s[0] != '\0') common_log(LOG_LEVEL_WARN, "not empty: %s", s);
    free(s);
}

int init_error_string() {
    // The refusal here also makes a second common_ssl_init fail before it touches the libraries
    // already open.
    if (g_error_string_inited) return -1;
    if (pthread_key_create(&g_error_string_key, free_error_string) != 0) return -1;
    g_error_string_inited = true;
    return 0;
}

int term_error_string() {
    if (!g_error_string_inited) return -1;
    // pthread_key_delete runs no destructors, so the calling thread's buffer is freed by hand
    // while the key is still valid.
    char *s = static_cast<char *>(pthread_getspecific(g_error_string_key));
    if (s != nullptr) {
        free(s);
        pthread_setspecific(g_error_string_key, nullptr);
    }
    pthread_key_delete(g_error_string_key);
    g_error_string_inited = false;
    return 0;
}

// Readers pass create=false, so a thread without errors allocates nothing. calloc makes a new
// buffer start as an empty string, which stands for "no error" throughout.
char *thread_text(bool create) {
    if (!g_error_string_inited) return nullptr;
    char *s = static_cast<char *>(pthread_getspecific(g_error_string_key));
    if (s == nullptr && create) {
        s = static_cast<char *>(calloc(1, COMMON_SSL_ERROR_STRING_SIZE));
        if (s == nullptr) {
            common_log(LOG_LEVEL_ERR, "alloc_error_string(%d) failure. (errno=%d)", COMMON_SSL_ERROR_STRING_SIZE, errno);
            return nullptr;
        }
        pthread_setspecific(g_error_string_key, s);
    }
    return s;
}

void set_error_string(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error_string(const char *fmt, ...) {
    char *s = thread_text(true);
    if (s == nullptr) return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(s, COMMON_SSL_ERROR_STRING_SIZE, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs without its terminator, so a result equal
    // to the buffer size has already lost its last character.
    if (n >= COMMON_SSL_ERROR_STRING_SIZE)
        common_log(LOG_LEVEL_WARN, "vsnprintf(%d) trancate string. (size=%d)", n, COMMON_SSL_ERROR_STRING_SIZE);
}

void clear_error_string() {
    if (!g_error_string_inited) {
        common_log(LOG_LEVEL_WARN, "not inited.");
        return;
    }
    char *s = thread_text(false);
    if (s != nullptr && s[0] != '\0') {
        common_log(LOG_LEVEL_DETAIL, "drop: %s", s);
        s[0] = '\0';
    }
    // SSL_get_error also looks at this thread's error queue. An entry left from an earlier call
    // could make a plain "want read" look like a fatal error, hence the clearing before each
    // operation.
    if (g_lib.ERR_clear_error != nullptr) g_lib.ERR_clear_error();
}

// ------------------------------------------------------------ libraries

int lib_open(const char *sslpath, const char *cryptopath) {
    if (g_dlssl != nullptr) {
        common_log(LOG_LEVEL_ERR, "already opened.");
        return -1;
    }
    // The crypto path is optional. When it is given, the library is opened before the ssl one,
    // which depends on it.
    if (cryptopath != nullptr && cryptopath[0] != '\0') {
        g_dlcrypto = dlopen(cryptopath, RTLD_LAZY | RTLD_LOCAL);
        if (g_dlcrypto == nullptr) {
            // dlerror forgets its message once it is read, so the pointer is kept for both the log
            // and the error text.
            const char *e = dlerror();
            common_log(LOG_LEVEL_ERR, "dlopen() failure. (%s)", e ? e : "?");
            set_error_string("error:%d:common_ssl:%s:library init failure (%s)", -1, "dlopen", e ? e : "?");
            return -1;
        }
    }
    if (sslpath == nullptr || sslpath[0] == '\0') {
        common_log(LOG_LEVEL_ERR, "dlopen() failure. (%s)", "no ssl library path");
        set_error_string("error:%d:common_ssl:%s:library init failure (%s)", -1, "dlopen", "no ssl library path");
    } else {
        g_dlssl = dlopen(sslpath, RTLD_LAZY | RTLD_LOCAL);
        if (g_dlssl == nullptr) {
            const char *e = dlerror();
            common_log(LOG_LEVEL_ERR, "dlopen() failure. (%s)", e ? e : "?");
            set_error_string("error:%d:common_ssl:%s:library init failure (%s)", -1, "dlopen", e ? e : "?");
        }
    }
    // Both ssl failures meet here. Releasing crypto as well leaves both handles null, the state
    // from which a later open can start afresh.
    if (g_dlssl == nullptr) {
        if (g_dlcrypto != nullptr) dlclose(g_dlcrypto);
        g_dlcrypto = nullptr;
        return -1;
    }
    return 0;
}

int lib_close() {
    if (g_dlssl == nullptr && g_dlcrypto == nullptr) {
        common_log(LOG_LEVEL_ERR, "not opened.");
        return -1;
    }
    int ret = 0;
    if (g_dlssl != nullptr && dlclose(g_dlssl) != 0) {
        const char *e = dlerror();
        common_log(LOG_LEVEL_ERR, "dlclose(ssl) failure. (err=%s)", e ? e : "?");
        ret = -1;
    }
    if (g_dlcrypto != nullptr && dlclose(g_dlcrypto) != 0) {
        const char *e = dlerror();
        common_log(LOG_LEVEL_ERR, "dlclose(crypto) failure. (err=%s)", e ? e : "?");
        ret = -1;
    }
    // The handles are dropped even when dlclose failed, so a library is not closed twice; the
    // failure shows only in the return value.
    g_dlssl = nullptr;
    g_dlcrypto = nullptr;
    return ret;
}

// Logs every queued library error; the last one becomes the thread's text.
void drain_library_errors(unsigned long (*get)(void), void (*str)(unsigned long, char *, size_t), const char *op) {
    bool any = false;
    // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, which ends the
    // loop. Each pass overwrites the thread's text. With an empty queue the fallback below names
    // the failed step instead.
    for (unsigned long e; (e = get()) != 0;) {
        char buf[255];
        str(e, buf, sizeof buf);
        common_log(LOG_LEVEL_ERR, "  %s", buf);
        set_error_string("%s", buf);
        any = true;
    }
    if (!any) set_error_string("error:%d:common_ssl:%s:library init failure (%s)", -1, op, "no library error");
}

void lib_term() {
    if (g_lib.ctx != nullptr && g_lib.SSL_CTX_free != nullptr) {
        common_log(LOG_LEVEL_DETAIL, "SSL_CTX_free(%p) called.", g_lib.ctx);
        g_lib.SSL_CTX_free(g_lib.ctx);
    }
    // Releases OpenSSL's state for the calling thread. This and SSL_CTX_free run code inside the
    // libraries, so lib_term has to come before lib_close.
    if (g_lib.OPENSSL_thread_stop != nullptr) g_lib.OPENSSL_thread_stop();
    g_lib = Lib{};
}

// The pointer type is deduced from the variable being filled. That variable is written only on
// success, so a failed lookup leaves it null, which lib_init relies on when it cleans up.
template <typename F>
bool resolve(F &out, const char *name) {
    dlerror();
    // dlsym on a handle also searches that library's dependencies, so the ERR_ and X509_
    // functions, which live in libcrypto, are found through the ssl handle.
    void *p = dlsym(g_dlssl, name);
    if (p == nullptr) {
        common_log(LOG_LEVEL_ERR, "dlsym() failure. (%s)", name);
        set_error_string("error:%d:common_ssl:%s:library init failure (%s)", -1, "dlsym", name);
        return false;
    }
    out = reinterpret_cast<F>(p);
    return true;
}

int lib_init() {
    common_log(LOG_LEVEL_INFO, "lib_load() success.");
    // Everything is collected in a local table and copied to g_lib only at the end, so no failure
    // on the way leaves a half-filled table visible to the other functions.
    Lib l;
    unsigned long (*OpenSSL_version_num)(void) = nullptr;
    int (*OPENSSL_init_ssl)(uint64_t, const void *) = nullptr;
    const void *(*TLS_client_method)(void) = nullptr;
    void *(*SSL_CTX_new)(const void *) = nullptr;
    // The chain stops at the first missing symbol, so the error text names exactly that one and
    // all later pointers stay null.
    bool ok = resolve(OpenSSL_version_num, "OpenSSL_version_num") && resolve(OPENSSL_init_ssl, "OPENSSL_init_ssl") &&
              resolve(TLS_client_method, "TLS_client_method") && resolve(SSL_CTX_new, "SSL_CTX_new") &&
              resolve(l.SSL_CTX_free, "SSL_CTX_free") && resolve(l.SSL_CTX_ctrl, "SSL_CTX_ctrl") &&
              resolve(l.SSL_new, "SSL_new") && resolve(l.SSL_free, "SSL_free") &&
              resolve(l.SSL_set_fd, "SSL_set_fd") && resolve(l.SSL_connect, "SSL_connect") &&
              resolve(l.SSL_shutdown, "SSL_shutdown") && resolve(l.SSL_read, "SSL_read") &&
              resolve(l.SSL_write, "SSL_write") && resolve(l.SSL_get_error, "SSL_get_error") &&
              resolve(l.SSL_ctrl, "SSL_ctrl") && resolve(l.ERR_clear_error, "ERR_clear_error") &&
              resolve(l.ERR_get_error, "ERR_get_error") && resolve(l.ERR_error_string_n, "ERR_error_string_n") &&
              resolve(l.OPENSSL_thread_stop, "OPENSSL_thread_stop") &&
              resolve(l.SSL_CTX_set_default_verify_paths, "SSL_CTX_set_default_verify_paths") &&
              resolve(l.SSL_CTX_set_verify, "SSL_CTX_set_verify") && resolve(l.SSL_set1_host, "SSL_set1_host") &&
              resolve(l.SSL_get_verify_result, "SSL_get_verify_result") &&
              resolve(l.X509_verify_cert_error_string, "X509_verify_cert_error_string");
    if (!ok) {
        // The pointer may not have been reached: if SSL_new is missing, for example, the chain
        // ended before OPENSSL_thread_stop was looked up.
        if (l.OPENSSL_thread_stop != nullptr) l.OPENSSL_thread_stop();
        return -1;
    }
    common_log(LOG_LEVEL_INFO, "libver: %#lx", OpenSSL_version_num());
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
        common_log(LOG_LEVEL_ERR, "OPENSSL_init_ssl() failure.");
        drain_library_errors(l.ERR_get_error, l.ERR_error_string_n, "OPENSSL_init_ssl");
        l.OPENSSL_thread_stop();
        return -1;
    }
    // Leftovers from initialisation are dropped so that a later drain reports only errors of the
    // steps below.
    l.ERR_clear_error();
    void *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        common_log(LOG_LEVEL_ERR, "SSL_CTX_new() failure.");
        drain_library_errors(l.ERR_get_error, l.ERR_error_string_n, "SSL_CTX_new");
        l.OPENSSL_thread_stop();
        return -1;
    }
    // Loads the library's default CA locations. Verification is switched on below, and without
    // trusted roots to chain to, server certificates would be rejected.
    if (l.SSL_CTX_set_default_verify_paths(ctx) != 1) {
        common_log(LOG_LEVEL_ERR, "SSL_CTX_set_default_verify_paths() failure.");
        drain_library_errors(l.ERR_get_error, l.ERR_error_string_n, "SSL_CTX_set_default_verify_paths");
        common_log(LOG_LEVEL_DETAIL, "SSL_CTX_free(%p) called.", ctx);
        l.SSL_CTX_free(ctx);
        l.OPENSSL_thread_stop();
        return -1;
    }
    // With a null callback the library's own verdict stands, so a bad chain aborts the handshake.
    // SSL objects take this setting from the context when they are created, so it must be in place
    // before the first SSL_new.
    l.SSL_CTX_set_verify(ctx, kVerifyPeer, nullptr);
    l.ctx = ctx;
    g_lib = l;
    common_log(LOG_LEVEL_INFO, "openssl11_init() success.");
    return 0;
}

bool check_handle(Handle *h, const char *op) {
    // The context is tested first because without it the function table is empty and no handle can
    // be used. The op name goes into the error text, so the caller can tell which operation was
    // refused.
    if (g_lib.ctx == nullptr) {
        common_log(LOG_LEVEL_ERR, "not inited.");
        set_error_string("error:%d:common_ssl:%s:internal error", -1, op);
        return false;
    }
    if (h == nullptr || h->ssl == nullptr) {
        common_log(LOG_LEVEL_ERR, "invalid handle. (%p)", static_cast<void *>(h));
        set_error_string("error:%d:common_ssl:%s:internal error", -1, op);
        return false;
    }
    if (h->flag & COMMON_SSL_FLAG_FATAL) {
        common_log(LOG_LEVEL_ERR, "enable fatal flag.");
        set_error_string("error:%d:common_ssl:%s:internal error", -1, op);
        return false;
    }
    return true;
}

// Classifies a library answer that was not a success.
int classify(Handle *h, int r, const char *op, bool zero_is_failure) {
    // Has to follow the failed call directly, on the same thread and with its return value,
    // because the answer depends on r, the SSL object's state and the thread's error queue.
    int e = g_lib.SSL_get_error(h->ssl, r);
    switch (e) {
    // Not an error: the caller waits until the socket is readable and repeats the same operation.
    // The TLS protocol can need a read during a write and the reverse, so the direction comes from
    // this code and not from the operation that was called.
    case kErrorWantRead:
        common_log(LOG_LEVEL_DETAIL, "%s() pending. (%d)", op, e);
        return COMMON_SSL_AGAIN_READABLE;
    case kErrorWantWrite:
        common_log(LOG_LEVEL_DETAIL, "%s() pending. (%d)", op, e);
        return COMMON_SSL_AGAIN_WRITABLE;
    case kErrorNone:
    case kErrorZeroReturn:
        // A close notice is a normal end for read, write and shutdown: SSL_read returning 0 with
        // code 6 gives the caller 0. During connect the same code 6 falls through to the fatal
        // path.
        if (!zero_is_failure) return 0;
        // a handshake the peer ended with a close notice did not complete
        set_error_string("error:%d:common_ssl:%s:connection closed by peer during handshake", -1, op);
        break;
    case kErrorSsl:
        break;
    case kErrorSyscall:
        common_log(LOG_LEVEL_ERR, "SSL_ERROR_SYSCALL(errno=%d)", errno);
        break;
    default:
        common_log(LOG_LEVEL_ERR, "other error(%d)", e);
        break;
    }
    // Reached only by the cases that break out of the switch; the retry and end-of-stream answers
    // have returned already and leave the handle usable.
    h->flag |= COMMON_SSL_FLAG_FATAL;
    common_log(LOG_LEVEL_ERR, "%s() failure. (%d)", op, e);
    return COMMON_SSL_FAILURE;
}

COMMON_SSL_HANDLE make_handle(int sock, const char *hostname, bool sni) {
    clear_error_string();
    if (g_lib.ctx == nullptr) {
        common_log(LOG_LEVEL_ERR, "not inited.");
        set_error_string("error:%d:common_ssl:%s:internal error", -1, "SSL_new");
        return nullptr;
    }
    void *ssl = g_lib.SSL_new(g_lib.ctx);
    if (ssl == nullptr) {
        common_log(LOG_LEVEL_ERR, "SSL_new(%p) failure.", g_lib.ctx);
        return nullptr;
    }
    if (sni) {
        // The server name extension only helps the server pick a certificate, so a failure is
        // logged and the handle is still made. The name check below is a separate setting.
        if (g_lib.SSL_ctrl(ssl, kCtrlSetTlsextHostname, kTlsextNametypeHostName, const_cast<char *>(hostname)) != 1)
            common_log(LOG_LEVEL_WARN, "common_ssl_lib_set_tlsext_host_name(%p,%s) failure, ignore.", ssl, hostname);
    } else {
        common_log(LOG_LEVEL_DETAIL, "sni disabled.");
    }
    // Makes the handshake compare the certificate with this name, with or without SNI. A
    // certificate from a trusted CA but issued for another host is then refused, which chain
    // verification alone would not do. A failure here therefore ends the setup.
    if (g_lib.SSL_set1_host(ssl, hostname) != 1) {
        common_log(LOG_LEVEL_ERR, "SSL_set1_host(%p,%s) failure.", ssl, hostname);
        g_lib.SSL_free(ssl);
        return nullptr;
    }
    // SSL_set_fd does not hand over the socket: SSL_free leaves it open, and closing it stays with
    // the caller.
    if (g_lib.SSL_set_fd(ssl, sock) != 1) {
        common_log(LOG_LEVEL_ERR, "SSL_set_fd(%p,%d) failure.", ssl, sock);
        g_lib.SSL_free(ssl);
        return nullptr;
    }
    auto *h = static_cast<Handle *>(malloc(sizeof(Handle)));
    if (h == nullptr) {
        common_log(LOG_LEVEL_ERR, "malloc(%d) failure. (errno=%d)", static_cast<int>(sizeof(Handle)), errno);
        set_error_string("error:%d:common_ssl:%s:memory allocation failure", -1, "malloc");
        // Until the Handle exists nothing else owns the SSL object, so each failing step after
        // SSL_new frees it itself.
        g_lib.SSL_free(ssl);
        return nullptr;
    }
    h->flag = 0;
    h->ssl = ssl;
    return h;
}

}  // namespace

// Maps the interface's version constants to the protocol numbers OpenSSL uses, so TLS 1.2 becomes
// 0x303. A value outside the list gives 0, which OpenSSL reads as the lowest version it supports.
int common_ssl_proto_number(int version) {
    switch (version) {
    case COMMON_SSL_TLS1_3_VERSION: return 0x304;
    case COMMON_SSL_TLS1_2_VERSION: return 0x303;
    case COMMON_SSL_TLS1_1_VERSION: return 0x302;
    case COMMON_SSL_TLS1_VERSION: return 0x301;
    case COMMON_SSL_SSL3_VERSION: return 0x300;
    default: return 0;
    }
}

int common_ssl_init(const char *sslpath, const char *cryptopath) {
    if (g_common_loghandle == nullptr) return -1;
    // The text store comes first because opening and resolving the libraries already record errors
    // in it. Each failure below undoes the finished steps in reverse order, and since that removes
    // the store too, the reason for a failed init remains only in the log.
    if (init_error_string() != 0) {
        common_log(LOG_LEVEL_ERR, "init_error_string() failure.");
        return -1;
    }
    if (lib_open(sslpath, cryptopath) != 0) {
        common_log(LOG_LEVEL_ERR, "lib_load() failure.");
        term_error_string();
        return -1;
    }
    if (lib_init() != 0) {
        common_log(LOG_LEVEL_ERR, "openssl11_init() failure.");
        // The table must hold no pointers into the libraries by the time lib_close unloads them.
        g_lib = Lib{};
        if (lib_close() != 0)
            common_log(LOG_LEVEL_ERR, "lib_unload() failure.");
        else
            common_log(LOG_LEVEL_INFO, "lib_unload() success.");
        term_error_string();
        return -1;
    }
    return 0;
}

// Handles should be freed before this call, since common_ssl_free refuses them once the context is
// gone. Problems on the way are logged and the result is 0 regardless, and the text store goes
// last because the earlier steps may still use it.
int common_ssl_term(void) {
    if (g_error_string_inited) clear_error_string();
    if (g_lib.ctx == nullptr && g_dlssl == nullptr) {
        common_log(LOG_LEVEL_ERR, "common_ssl_lib_term() failure.");
    } else {
        lib_term();
        if (lib_close() != 0) common_log(LOG_LEVEL_ERR, "lib_unload() failure.");
    }
    if (term_error_string() != 0) common_log(LOG_LEVEL_ERR, "term_error_string() failure.");
    return 0;
}

int common_ssl_set_min_proto_version(int version) {
    if (g_lib.ctx == nullptr) {
        common_log(LOG_LEVEL_ERR, "not inited.");
        set_error_string("error:%d:common_ssl:%s:internal error", -1, "set_min_proto_version");
        return -1;
    }
    int proto = common_ssl_proto_number(version);
    // OpenSSL offers this setting as a macro over SSL_CTX_ctrl, so there is no symbol to resolve
    // and the control number is passed directly. An SSL object copies the limit when it is
    // created, so the call affects handles made afterwards, not existing ones.
    long r = g_lib.SSL_CTX_ctrl(g_lib.ctx, kCtrlSetMinProtoVersion, proto, nullptr);
    if (r != 1) {
        common_log(LOG_LEVEL_ERR, "SSL_CTX_set_min_proto_version(%p,%d) failure. (%ld)", g_lib.ctx, proto, r);
        return -1;
    }
    common_log(LOG_LEVEL_INFO, "SSL_CTX_set_min_proto_version(%p,%d) success.", g_lib.ctx, proto);
    return 0;
}

COMMON_SSL_HANDLE common_ssl_new(int sock, const char *hostname) { return make_handle(sock, hostname, false); }
COMMON_SSL_HANDLE common_ssl_new_sni(int sock, const char *hostname) { return make_handle(sock, hostname, true); }

// Skips check_handle on purpose of its looser rule: a handle marked fatal must still be
// releasable. No close notice is sent here; common_ssl_shutdown does that, and the handle is
// invalid afterwards.
int common_ssl_free(COMMON_SSL_HANDLE handle) {
    auto *h = static_cast<Handle *>(handle);
    if (g_lib.ctx == nullptr) {
        common_log(LOG_LEVEL_ERR, "not inited.");
        return -1;
    }
    if (h == nullptr || h->ssl == nullptr) {
        common_log(LOG_LEVEL_ERR, "invalid handle. (%p)", handle);
        return -1;
    }
    g_lib.SSL_free(h->ssl);
    free(h);
    return 0;
}

int common_ssl_connect(COMMON_SSL_HANDLE handle) {
    auto *h = static_cast<Handle *>(handle);
    // Clearing comes before check_handle, so that the text which check_handle may set survives for
    // the caller.
    if (g_error_string_inited) clear_error_string();
    if (!check_handle(h, "SSL_connect")) return COMMON_SSL_FAILURE;
    int r = g_lib.SSL_connect(h->ssl);
    // On a non-blocking socket the handshake usually takes several calls:
    // COMMON_SSL_AGAIN_READABLE or COMMON_SSL_AGAIN_WRITABLE means wait for the socket and call
    // again with the same handle.
    if (r == 1) return 0;
    int ret = classify(h, r, "SSL_connect", true);
    if (ret == COMMON_SSL_FAILURE) {
        // The result stays at "ok" when the handshake failed for another reason, such as a reset
        // connection. The library's queue is then left alone for common_ssl_get_error_string to
        // read.
        long v = g_lib.SSL_get_verify_result(h->ssl);
        if (v != kVerifyOk) {
            // name the verification result beside the library's reason
            char lib[200] = "certificate verify failed";
            unsigned long e = g_lib.ERR_get_error();
            if (e != 0) g_lib.ERR_error_string_n(e, lib, sizeof lib);
            // common_ssl_get_error_string prefers the library queue to the thread's text. Any
            // entry left here would hide the combined message set below.
            g_lib.ERR_clear_error();
            const char *why = g_lib.X509_verify_cert_error_string(v);
            set_error_string("%s (%s)", lib, why ? why : "?");
        }
    }
    return ret;
}

int common_ssl_shutdown(COMMON_SSL_HANDLE handle) {
    auto *h = static_cast<Handle *>(handle);
    if (g_error_string_inited) clear_error_string();
    if (!check_handle(h, "SSL_shutdown")) return COMMON_SSL_FAILURE;
    int r = g_lib.SSL_shutdown(h->ssl);
    if (r >= 0) return 0;  // the peer's own close notice is not awaited
    // Only negative results get here. On a non-blocking socket this can be a retry code, meaning
    // the close notice has not gone out yet.
    return classify(h, r, "SSL_shutdown", false);
}

int common_ssl_read(COMMON_SSL_HANDLE handle, char *buf, int size) {
    auto *h = static_cast<Handle *>(handle);
    if (g_error_string_inited) clear_error_string();
    if (!check_handle(h, "SSL_read")) return COMMON_SSL_FAILURE;
    int r = g_lib.SSL_read(h->ssl, buf, size);
    // A positive result is the number of bytes placed in buf and may be less than size. A 0 from
    // classify means the peer closed the stream in an orderly way.
    if (r >= 1) return r;
    return classify(h, r, "SSL_read", false);
}

int common_ssl_write(COMMON_SSL_HANDLE handle, const char *buf, int size) {
    auto *h = static_cast<Handle *>(handle);
    if (g_error_string_inited) clear_error_string();
    if (!check_handle(h, "SSL_write")) return COMMON_SSL_FAILURE;
    int r = g_lib.SSL_write(h->ssl, buf, size);
    if (r >= 1) return r;
    // After a retry code the call has to be repeated with the same buffer and size, because
    // OpenSSL may have encrypted part of the data already and rejects a changed retry.
    return classify(h, r, "SSL_write", false);
}

int common_ssl_get_error_string(char *buf, int size) {
    if (buf == nullptr || size < 1) {
        common_log(LOG_LEVEL_ERR, "invalid argments. (buf=%p, size=%d)", static_cast<void *>(buf), size);
        return -1;
    }
    // Takes the oldest entry of the library queue first and removes it, so repeated calls walk
    // through the queue before they reach the thread's text.
    if (g_lib.ERR_get_error != nullptr) {
        unsigned long e = g_lib.ERR_get_error();
        if (e != 0 && g_lib.ERR_error_string_n != nullptr) {
            g_lib.ERR_error_string_n(e, buf, static_cast<size_t>(size));
            buf[size - 1] = '\0';
            common_log(LOG_LEVEL_ERR, "%s", buf);
            return 0;
        }
    }
    char *s = thread_text(false);
    if (s == nullptr || s[0] == '\0') {
        buf[0] = '\0';
        common_log(LOG_LEVEL_DETAIL, "no error_string.");
        return 0;
    }
    // size counts the terminator, so a buffer of 8 receives at most 7 characters of the text.
    snprintf(buf, static_cast<size_t>(size), "%s", s);
    common_log(LOG_LEVEL_DETAIL, "get: %s (size=%d)", s, size);
    // Reading consumes the text: a second call reports an empty string, and the thread's
    // destructor has nothing left to warn about.
    s[0] = '\0';
    return 0;
}
