// The response parser and the answer reader on arbitrary bytes from the
// peer. The first bytes choose how the bytes arrive (all at once or in
// small pieces), the request method and the caller's buffer sizes; the
// rest is what the witness (or a proxy) sends before it closes.
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common_http.h"
#include "witnesshb.h"

namespace {

bool connect_with(COMMON_HTTP_T &http, const uint8_t *data, size_t size, int method) {
    int sp[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) return false;
    int big = 1 << 20;
    setsockopt(sp[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (common_http_handle_init(&http) != 0 || common_http_attach_socket(&http, sp[0]) != 0) {
        close(sp[0]);
        close(sp[1]);
        return false;
    }
    COMMON_HTTP_REQUEST_T req{};
    req.method = method;
    common_http_request_send(&http, &req);
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(sp[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(sp[1]);  // the peer's end: every read after the data sees the close
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool inited = common_http_init(1, "heartbeat/witnesshb") == 0;
    if (!inited || size < 3 || size > 60000) return 0;
    const int recv_max = data[0] & 7;  // 0: as much as fits
    const int method = data[1] & 3;
    const int headlen = data[2] & 63, bodylen = 1 + (data[2] >> 2);
    data += 3;
    size -= 3;
    common_http_set_recv_max(recv_max);

    COMMON_HTTP_T http{};
    strcpy(http.host, "witness.lab");
    strcpy(http.port, "80");
    strcpy(http.uri, "/hb");
    http.timeout = 1;

    // the parser with the caller's buffers, resumed on 3 and 4
    if (connect_with(http, data, size, method)) {
        std::vector<char> head(static_cast<size_t>(headlen) + 1), body(static_cast<size_t>(bodylen) + 1);
        COMMON_HTTP_RESPONSE_T res{};
        for (int i = 0; i < 64; ++i) {
            res.headbuf = headlen > 0 ? head.data() : nullptr;
            res.headbuflen = headlen;
            res.bodybuf = body.data();
            res.bodybuflen = bodylen;
            int r = common_http_response_recv(&http, &res);
            if (r != COMMON_HTTP_PENDING_HEAD && r != COMMON_HTTP_PENDING_BODY) break;
        }
        common_http_handle_term(&http);
    }
    // the answer reader over the same bytes
    if (connect_with(http, data, size, COMMON_HTTPMETHOD_POST)) {
        WITNESSHB_ANSWER_T ans;
        int code = 0, msgid = 0;
        witnesshb_read_answer(&http, "w1", &ans, &code, &msgid);
        common_http_handle_term(&http);
    }
    // single answer lines
    std::string text(reinterpret_cast<const char *>(data), size);
    WITNESSHB_ANSWER_T ans{};
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        witnesshb_answer_line(&ans, text.data() + start, nl - start);
    common_http_set_recv_max(0);
    return 0;
}
