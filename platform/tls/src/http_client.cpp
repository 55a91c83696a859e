// HTTP/1.1 client of the platform libraries (see vtq_http.h).
#include "vtq_http.h"

namespace vtq::http {

bool parse_url(const std::string &, Url *) { return false; }
int request(const Request &, Response *, std::string *error) {
    if (error) *error = "not available";
    return HTTP_ERR_PARAM;
}
bool split_host_port(const std::string &, std::string *, int *) { return false; }
std::string base64(const std::string &) { return {}; }

}  // namespace vtq::http
