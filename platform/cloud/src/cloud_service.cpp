// The cloud service of the library's HTTP calls: its settings and how the
// HTTP client's failures map to the library's results.
#include <string>

#include "cloud_internal.h"
#include "vtq_http.h"
#include "vtqcloud.h"
#include "vtqxml.h"

namespace vtq::cloud {

// Reads the service settings from the loaded configuration.
int read_service(Service *svc) {
    char buf[2048] = {};
    int size = sizeof buf;
    if (xmllib_get_value("/root/cluster/cloud/service/url", VTQ_XMLTYPE_STRING, buf, &size) != 0 || buf[0] == '\0')
        return VTQCLOUD_ERR_CONFIG;
    svc->url = buf;
    while (!svc->url.empty() && svc->url.back() == '/') svc->url.pop_back();
    vtq::http::Url u;
    // Parsed only to refuse an unusable address early; the parts in `u` are not used further.
    if (!vtq::http::parse_url(svc->url + "/", &u)) return VTQCLOUD_ERR_CONFIG;

    int timeout = 0;
    // The call gets the size by address, so it is set anew before each read.
    size = sizeof timeout;
    int rc = xmllib_get_value("/root/cluster/cloud/service/timeout", VTQ_XMLTYPE_INT, &timeout, &size);
    // An absent setting keeps the default from Service. A value out of range or another read error
    // fails instead of quietly using the default.
    if (rc == VTQ_XMLERR_SUCCESS) {
        if (timeout < 1 || timeout > 600000) return VTQCLOUD_ERR_CONFIG;
        svc->timeout_ms = timeout;
    } else if (rc != VTQ_XMLERR_NOTEXIST_PATH && rc != VTQ_XMLERR_NOTEXIST_VALUE) {
        return VTQCLOUD_ERR_CONFIG;
    }

    char ca[1024] = {};
    size = sizeof ca;
    rc = xmllib_get_value("/root/cluster/cloud/service/cafile", VTQ_XMLTYPE_STRING, ca, &size);
    if (rc == VTQ_XMLERR_SUCCESS) svc->ca_file = ca;
    else if (rc != VTQ_XMLERR_NOTEXIST_PATH && rc != VTQ_XMLERR_NOTEXIST_VALUE) return VTQCLOUD_ERR_CONFIG;
    return VTQCLOUD_SUCCESS;
}

int map_http(int rc) {
    switch (rc) {
    case vtq::http::HTTP_ERR_PARAM: return VTQCLOUD_ERR_CONFIG;
    case vtq::http::HTTP_ERR_TLS:
    case vtq::http::HTTP_ERR_CERT: return VTQCLOUD_ERR_TLS;
    case vtq::http::HTTP_ERR_TIMEOUT: return VTQCLOUD_ERR_TIMEOUT;
    case vtq::http::HTTP_ERR_PROTOCOL:
    case vtq::http::HTTP_ERR_TOO_LARGE: return VTQCLOUD_ERR_ANSWER;
    // Codes not named above end here, HTTP_OK among them, so callers must pass only failures.
    default: return VTQCLOUD_ERR_CONNECT;
    }
}

}  // namespace vtq::cloud
