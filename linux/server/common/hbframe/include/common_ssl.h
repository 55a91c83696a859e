// TLS binding of the witness heartbeat agent, loaded at run time: the agent
// links no TLS library. common_ssl_init dlopen()s the crypto library (when a
// path is given) and then the ssl library (OpenSSL 1.1 or 3: the names
// below exist in both), resolves its entry points by name, and makes one
// TLS client context for the process that
//   - loads the default trust locations (SSL_CTX_set_default_verify_paths;
//     SSL_CERT_FILE / SSL_CERT_DIR are honoured by the library) and
//   - requires a verified server certificate (SSL_VERIFY_PEER);
// every handle expects the host name it was made with in the certificate
// (SSL_set1_host), and common_ssl_new_sni also sends it as server name
// indication. A certificate that does not verify fails the handshake; the
// error text then carries the library's reason and the verification result
// ("certificate verify failed (hostname mismatch)").
//
// Handle operations answer COMMON_SSL_SUCCESS (read/write: a byte count,
// 0 when the peer closed), COMMON_SSL_AGAIN_READABLE / _WRITABLE (wait on
// the socket, call again) or COMMON_SSL_FAILURE; after a failure the handle
// is marked fatal and every later call on it fails at once. A handshake the
// peer ends with a close notice is a failure, not a success.
// common_ssl_get_error_string explains the last failure of the calling
// thread (per-thread texts; one thread's text never reaches another).
//
// Start and end run on the main thread while no other thread uses the
// binding; the handle operations may run on many threads at once, each on
// its own handle. common_ssl_init needs the trace log open (-1 otherwise).
#pragma once

enum {
    COMMON_SSL_SUCCESS = 0,
    COMMON_SSL_FAILURE = -1,
    COMMON_SSL_AGAIN_READABLE = -2,
    COMMON_SSL_AGAIN_WRITABLE = -3,
};

// Version values (lowest protocol still accepted).
enum {
    COMMON_SSL_ALL_VERSION = 0,
    COMMON_SSL_SSL3_VERSION = 1,
    COMMON_SSL_TLS1_VERSION = 2,
    COMMON_SSL_TLS1_1_VERSION = 3,
    COMMON_SSL_TLS1_2_VERSION = 4,
    COMMON_SSL_TLS1_3_VERSION = 5,
};

#define COMMON_SSL_FLAG_FATAL 1
#define COMMON_SSL_ERROR_STRING_SIZE 255

typedef void *COMMON_SSL_HANDLE;

int common_ssl_init(const char *sslpath, const char *cryptopath);
int common_ssl_term(void);
int common_ssl_set_min_proto_version(int version);
COMMON_SSL_HANDLE common_ssl_new(int sock, const char *hostname);
COMMON_SSL_HANDLE common_ssl_new_sni(int sock, const char *hostname);
int common_ssl_free(COMMON_SSL_HANDLE handle);
int common_ssl_connect(COMMON_SSL_HANDLE handle);
int common_ssl_shutdown(COMMON_SSL_HANDLE handle);
int common_ssl_read(COMMON_SSL_HANDLE handle, char *buf, int size);
int common_ssl_write(COMMON_SSL_HANDLE handle, const char *buf, int size);
int common_ssl_get_error_string(char *buf, int size);
// Protocol number passed to the library for a version value (0x300..0x304, 0).
int common_ssl_proto_number(int version);
