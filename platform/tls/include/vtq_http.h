// vtq_http: the one small HTTP/1.1 client of the platform libraries
// (libvtqredfish, libvtqcloud). C++ only; not called by the programs.
//
// One call is one request on a connection of its own ("Connection: close"),
// blocking, bounded by one deadline that covers the name lookup, the connect,
// the TLS handshake, sending and reading the whole answer. Nothing is retried.
//
// URLs: "http://host[:port][/path]" or "https://host[:port][/path]"; host is a
// name, an IPv4 address or an IPv6 address in brackets ("[::1]:8443"). The
// path defaults to "/". No user part ("user@host") is accepted: credentials
// go in headers, so they never land in a URL that someone logs.
//
// TLS (https) always verifies: the peer's chain against the CA file given
// (ca_file, PEM) or, when none is given, the system's trust store; and the
// host name (or IP address) of the URL against the certificate's names.
// TLS 1.2 at least. There is no switch to turn verification off.
//
// Answers: the status line, the headers (names in lower case, the last of a
// repeated header kept), the body by Content-Length, chunked transfer or up to
// the connection's end. A body larger than max_body, a malformed status line
// (a status outside 100-599 included) or headers, or an answer cut short is an error (never a partial success).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vtq::http {

enum Result {
    HTTP_OK = 0,
    HTTP_ERR_PARAM = 1,     // bad URL, method or deadline
    HTTP_ERR_RESOLVE = 2,   // the host name could not be resolved
    HTTP_ERR_CONNECT = 3,   // no connection (refused, unreachable)
    HTTP_ERR_TLS = 4,       // TLS handshake failed (other than the certificate)
    HTTP_ERR_CERT = 5,      // certificate not trusted or not for this host
    HTTP_ERR_TIMEOUT = 6,   // the deadline passed before the answer was whole
    HTTP_ERR_IO = 7,        // the connection failed while sending or reading
    HTTP_ERR_PROTOCOL = 8,  // the answer is not HTTP/1.x or is cut short
    HTTP_ERR_TOO_LARGE = 9, // headers or body beyond the limits
};

struct Request {
    std::string method = "GET";
    std::string url;
    // extra headers; Host, Connection and Content-Length are set by the call
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int timeout_ms = 10000;          // the whole call; must be > 0
    std::string ca_file;             // PEM CA file for https; empty: system trust
    size_t max_body = 1024 * 1024;   // largest answer body taken
};

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Parts of a URL as the client uses them; false for a URL it refuses.
struct Url {
    bool tls = false;
    std::string host;  // without brackets
    int port = 0;
    std::string path;  // starts with '/'
};
bool parse_url(const std::string &url, Url *out);

// Sends the request and reads the whole answer. HTTP_OK means an answer came
// (any status); *error (when given) gets a short reason on failure, never
// the request's headers or body.
int request(const Request &req, Response *resp, std::string *error = nullptr);

// The answer reader of request(), fed all bytes received so far after each
// read (a fuzz target feeds it too). take() answers HTTP_OK when *resp holds
// the whole answer, kMore while it needs more bytes (never once eof is
// set), or an HTTP_ERR_* result with a short reason in *why (when given).
// Interim (1xx) answers are taken off the front of buf.
class AnswerReader {
public:
    static constexpr int kMore = -1;
    AnswerReader(std::string method, size_t max_body);
    int take(std::string &buf, bool eof, Response *resp, std::string *why);

private:
    enum Framing { kLength, kChunked, kClose, kNone };
    std::string method_;
    size_t max_body_;
    size_t head_end_ = std::string::npos;
    Framing framing_ = kNone;
    size_t length_ = 0;
};

// "host:port" / "[v6]:port" / "host" split for callers that take an address
// setting rather than a URL; false when malformed (port outside 1..65535).
bool split_host_port(const std::string &addr, std::string *host, int *port);

// Base64 (standard alphabet, padded) for HTTP Basic credentials.
std::string base64(const std::string &in);

}  // namespace vtq::http
