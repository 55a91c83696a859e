// The proxy rules on arbitrary environment values: host/port split,
// no_proxy entries and the proxy variable.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common_xmlget.h"

// The input is cut at the first NUL, since the functions take C strings, and then at the first
// newline: "h:1\nx" gives a = "h:1" and b = "x". Without a newline b is empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    in = in.substr(0, in.find('\0'));
    size_t cut = in.find('\n');
    std::string a = in.substr(0, cut), b = cut == std::string::npos ? "" : in.substr(cut + 1);
    // The split gets a writable copy, so that a stays intact for the calls below.
    std::string v = a;
    char *host = nullptr, *port = nullptr;
    common_split_host_and_port(v.data(), &host, &port);
    common_compare_no_proxy(a.c_str(), b.substr(0, 300).c_str(), "443");
    COMMON_HTTP_T http{};
    strncpy(http.host, b.c_str(), sizeof http.host - 1);
    strcpy(http.port, "443");
    COMMON_HTTP_SSL_T ssl{};
    http.ssl = &ssl;
    setenv("no_proxy", b.c_str(), 1);
    setenv("https_proxy", a.c_str(), 1);
    COMMON_HTTP_PROXY_T proxy{};
    common_envget_proxy(&http, &proxy);
    return 0;
}
