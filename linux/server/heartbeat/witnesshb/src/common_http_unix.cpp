// Start and end of the HTTP module and of the TLS binding for the agent.
#include <string.h>

#include "common_http.h"
#include "common_ssl.h"
#include "common_unix.h"
#include "common_xmlget.h"
#include "vtqlog.h"

// Filled by common_http_init and read again by common_http_ssl_init, so the two must run in that
// order.
COMMON_SSL_SETTINGS_T g_ssl;

namespace {
int g_sock_num = 0;
}

// The three reads are independent and a failed one is only logged, so the result is
// COMMON_HTTP_SUCCESS even with no usable settings. An empty library path first matters in
// common_http_ssl_init.
int common_http_init(int rscnum, const char *substr) {
    g_sock_num = rscnum;
    memset(&g_ssl, 0, sizeof g_ssl);
    int r = common_xmlget_libssl(g_ssl.sslpath, substr);
    if (r != 0) {
        g_ssl.sslpath[0] = '\0';
        common_log(LOG_LEVEL_ERR, "common_xmlget_libssl(%s) failed (ret=%d)", substr, r);
    }
    r = common_xmlget_libcrypto(g_ssl.cryptopath);
    if (r != 0) {
        // Emptied so that nothing a failed read left behind is used as a path;
        // common_http_ssl_init turns "" into nullptr.
        g_ssl.cryptopath[0] = '\0';
        common_log(LOG_LEVEL_DETAIL, "common_xmlget_libcrypto() failed (ret=%d)", r);
    }
    r = common_xmlget_ssl_disable(&g_ssl.disable, substr);
    if (r != 0) common_log(LOG_LEVEL_ERR, "common_xmlget_ssl_disable(%s) failed (ret=%d)", substr, r);
    return COMMON_HTTP_SUCCESS;
}

int common_http_term(void) {
    g_sock_num = 0;
    return COMMON_HTTP_SUCCESS;
}

// Bits are tested from the highest down, so lower ones stop mattering once a higher one is set:
// 0x06 matches 0x04 first and gives the TLS 1.1 value. With none of the five set the answer is
// COMMON_SSL_ALL_VERSION.
int common_http_ssl_version(int disable) {
    if (disable & 0x10) return COMMON_SSL_TLS1_3_VERSION;
    if (disable & 0x08) return COMMON_SSL_TLS1_2_VERSION;
    if (disable & 0x04) return COMMON_SSL_TLS1_1_VERSION;
    if (disable & 0x02) return COMMON_SSL_TLS1_VERSION;
    if (disable & 0x01) return COMMON_SSL_SSL3_VERSION;
    return COMMON_SSL_ALL_VERSION;
}

int common_http_ssl_init(void) {
    int r = common_ssl_init(g_ssl.sslpath, g_ssl.cryptopath[0] != '\0' ? g_ssl.cryptopath : nullptr);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "common_ssl_init() failure. (ret=%d)", r);
        return COMMON_HTTP_TLSLIBRARY_FAILURE;
    }
    int version = common_http_ssl_version(g_ssl.disable);
    r = common_ssl_set_min_proto_version(version);
    if (r != 0) {
        char text[COMMON_SSL_ERROR_STRING_SIZE] = {0};
        // The error text is fetched before common_ssl_term undoes the binding.
        common_ssl_get_error_string(text, sizeof text);
        common_log(LOG_LEVEL_ERR, "common_ssl_set_min_proto_version(%d) failure. (%s, ret=%d)", version, text, r);
        int t = common_ssl_term();
        if (t != 0) common_log(LOG_LEVEL_ERR, "common_ssl_term() failed (ret=%d)", t);
        return COMMON_HTTP_TLSLIBRARY_FAILURE;
    }
    return COMMON_HTTP_SUCCESS;
}

// A failed shutdown is logged but the result stays 0.
int common_http_ssl_term(void) {
    int r = common_ssl_term();
    if (r != 0) common_log(LOG_LEVEL_ERR, "common_ssl_term() failed (ret=%d)", r);
    return 0;
}
