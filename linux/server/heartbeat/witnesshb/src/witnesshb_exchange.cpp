// The witness exchange and the liveness decision: the request, the answer
// reader, the HTTP callbacks, the resource thread, going online and
// offline, and the down notice at stop.
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "common_http.h"
#include "common_thread.h"
#include "common_unix.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "witnesshb.h"

namespace {

// Percent-encoding turns one byte into at most three, so three times the field size holds any
// name: 255 bytes need at most 765.
char g_enc_cluster[3 * sizeof(g_cls.name) + 1];
char g_enc_server[3 * sizeof(g_srv.name) + 1];

const char kCacheControl[] = "Cache-Control: no-store, no-cache\r\n";

// Stops at UINT64_MAX instead of wrapping. Reception times come from the witness and may be any
// 64-bit value; a wrapped sum would put a deadline in the past and make a live server look dead.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// hbto x ratio with the ratio of the common table.
int current_timeout() {
    // Read anew on each call, so a changed ratio takes effect at the next answer or decision. When
    // the read fails the ratio is 1, which leaves the plain hbto.
    int ratio = 1, period = 0;
    int r = shmcm_getratio(&ratio, &period);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "shmcm_getratio() failed (ret:%d)", r);
        ratio = 1;
    }
    return witnesshb_timeout_ms(g_cls.hbto, ratio);
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits: "a:b" gives "YTpi". One or
// two bytes left over are padded with '=' to four characters, so "a" gives "YQ==" and "a:" gives
// "YTo=".
std::string base64(const std::string &in) {
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i + 1 == in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += t[(v >> 18) & 63];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

void wipe(std::string &s) {
    // explicit_bzero is not dropped by the optimiser even though the string is not read again;
    // clear() alone would leave the bytes in the buffer.
    if (!s.empty()) explicit_bzero(s.data(), s.size());
    s.clear();
}

}  // namespace

std::string witnesshb_pct_encode(const char *text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned: a negative char would make c >> 4 an index outside hex. A space
    // becomes "%20" and byte 0xE9 becomes "%E9".
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
        unsigned char c = *p;
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Done once, so witnesshb_make_body only inserts ready text and does not encode on every request.
void witnesshb_encode_names(void) {
    snprintf(g_enc_cluster, sizeof g_enc_cluster, "%s", witnesshb_pct_encode(g_cls.name).c_str());
    snprintf(g_enc_server, sizeof g_enc_server, "%s", witnesshb_pct_encode(g_srv.name).c_str());
}

int witnesshb_make_body(char *buf, size_t size, uint64_t now) {
    // Added in 64 bits and then capped, because twice the sum may exceed an int. An hbto of 90000
    // and an hbi of 3000 give 186000.
    long long avail = 2LL * (static_cast<long long>(g_cls.hbto) + g_cls.hbi);
    if (avail > INT_MAX) avail = INT_MAX;
    int n = snprintf(buf, size, "cluster=%s&name=%s&send_time=%" PRIu64 "&down_notify=%s&available_time=%d",
                     g_enc_cluster, g_enc_server, now, g_down_notify ? "true" : "false", static_cast<int>(avail));
    // snprintf answers the length the whole text needs, so a value of size or more means the body
    // was cut and must not be sent.
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return n;
}

// rscinfo is not used, and witnesshb_read_answer passes nullptr for it, so it must not be
// dereferenced here. Results without a reason of their own, such as COMMON_HTTP_FAILURE, map to
// none.
int witnesshb_map_msgid(WITNESSHB_RSC_T *rscinfo, int retcode) {
    switch (retcode) {
    case COMMON_HTTP_CONNECTION_FAILURE: return WITNESSHB_EVTID_CONNECTION_FAILURE;
    case COMMON_HTTP_TLSLIBRARY_FAILURE: return WITNESSHB_EVTID_TLSLIBRARY_FAILURE;
    case COMMON_HTTP_TIMEOUT: return WITNESSHB_EVTID_TIMEOUT;
    default: return WITNESSHB_EVTID_NONE;
    }
}

void witnesshb_set_msgid(WITNESSHB_RSC_T *rscinfo, int msgid, int *arg) {
    // While the resource is offline there is no thread handle, as when the down notice is sent,
    // and the fields are written without a lock. Otherwise the mutex keeps the resource thread
    // from reading msgid and rescode half updated.
    void *h = rscinfo->rsc_thread;
    int r = h != nullptr ? common_thread_mutex_lock(h) : 0;
    if (r != 0) common_log(LOG_LEVEL_ERR, "%s: common_thread_mutex_lock() failed (ret=%d)", rscinfo->name, r);
    switch (msgid) {
    case WITNESSHB_EVTID_CONNECTION_FAILURE:
    case WITNESSHB_EVTID_TIMEOUT:
    case WITNESSHB_EVTID_INVALID_DATA:
    case WITNESSHB_EVTID_TLSLIBRARY_FAILURE:
        rscinfo->msgid = msgid;
        break;
    case WITNESSHB_EVTID_INVALID_CODE:
        rscinfo->msgid = msgid;
        // rescode changes only together with the invalid code reason; the other reasons leave the
        // earlier value in place.
        rscinfo->rescode = arg != nullptr ? *arg : 0;
        break;
    default:
        // An unknown or empty reason clears the one stored before.
        rscinfo->msgid = WITNESSHB_EVTID_NONE;
    }
    if (h != nullptr && r == 0) common_thread_mutex_unlock(h);
}

void witnesshb_write_alert(WITNESSHB_RSC_T *rscinfo) {
    // Reports the reason stored at the moment a status changed. It does not clear it, so a later
    // change reports the same reason again unless an answer or another result has replaced it.
    switch (rscinfo->msgid) {
    case WITNESSHB_EVTID_CONNECTION_FAILURE:
    case WITNESSHB_EVTID_TIMEOUT:
    case WITNESSHB_EVTID_INVALID_DATA:
        common_log(LOG_LEVEL_ERR, "alert (rsc=%s,msgid=%d)", rscinfo->name, rscinfo->msgid);
        log_write(g_common_loghandle, LOG_LEVEL_EVENT, rscinfo->msgid, __FILE__, __LINE__, __func__, "%s",
                  rscinfo->name);
        break;
    case WITNESSHB_EVTID_INVALID_CODE:
        common_log(LOG_LEVEL_ERR, "alert (rsc=%s,msgid=%d,code=%d)", rscinfo->name, rscinfo->msgid, rscinfo->rescode);
        log_write(g_common_loghandle, LOG_LEVEL_EVENT, WITNESSHB_EVTID_INVALID_CODE, __FILE__, __LINE__, __func__,
                  "%s%d", rscinfo->name, rscinfo->rescode);
        break;
    default:
        common_log(LOG_LEVEL_ERR, "no alert (rsc=%s,msgid=%d)", rscinfo->name, rscinfo->msgid);
    }
}

WITNESSHB_RSC_T *witnesshb_get_rscinfo(const char *rscname) {
    for (int i = 0; i < g_rscnum; ++i)
        if (strcmp(g_rsc_tbl[i].name, rscname) == 0) return &g_rsc_tbl[i];
    common_log(LOG_LEVEL_ERR, "%s: not found", rscname);
    return nullptr;
}

// ---------------------------------------------------------------- the answer

int witnesshb_answer_line(WITNESSHB_ANSWER_T *ans, const char *line, size_t len) {
    // Works on a view of the caller's buffer, which has no terminating zero at len, so string
    // functions must not be used on it. Fields written before a failing line stay in the answer;
    // the caller has to drop the whole answer.
    std::string_view l(line, len);
    if (l.substr(0, 6) != "server") {
        common_log(LOG_LEVEL_ERR, "invalid line");
        return 1;
    }
    size_t dot = l.find('.', 6);
    if (dot == std::string_view::npos) {
        common_log(LOG_LEVEL_ERR, "invalid line");
        return 1;
    }
    std::string_view idx = l.substr(6, dot - 6);
    long long index = 0;
    for (char c : idx) {
        if (c < '0' || c > '9') {
            common_log(LOG_LEVEL_ERR, "invalid line");
            return 1;
        }
        index = index * 10 + (c - '0');
        // Stops as soon as the number is out of range, so a long run of digits cannot overflow
        // index.
        if (index >= WITNESSHB_MAX_SERVER) break;
    }
    if (index >= WITNESSHB_MAX_SERVER) {
        common_log(LOG_LEVEL_ERR, "too many server");
        return 1;
    }
    // Lines of one server must stand together and the index may only stay or grow by one: after
    // server2 only server2 or server3 is accepted. This keeps the entries up to cur the only ones
    // in use.
    if (index != ans->cur && index != ans->cur + 1) {
        common_log(LOG_LEVEL_ERR, "invalid server index (%d)", static_cast<int>(index));
        return 1;
    }
    ans->cur = static_cast<int>(index);
    // The first blank after the dot ends the parameter name; further blanks belong to the value.
    size_t blank = l.find(' ', dot + 1);
    if (blank == std::string_view::npos) {
        common_log(LOG_LEVEL_ERR, "invalid line");
        return 1;
    }
    std::string_view param = l.substr(dot + 1, blank - dot - 1);
    std::string_view value = l.substr(blank + 1);
    WITNESSHB_ANSWER_SRV_T &e = ans->srv[ans->cur];
    if (param == "name") {
        // A longer name is cut to 255 bytes, which leaves room for the terminating zero.
        size_t n = value.size() < sizeof e.name - 1 ? value.size() : sizeof e.name - 1;
        memcpy(e.name, value.data(), n);
        e.name[n] = '\0';
    } else if (param == "recv_time") {
        uint64_t v = 0;
        bool ok = !value.empty();
        for (char c : value) {
            // Checks that v * 10 + digit still fits before computing it. With v at
            // 1844674407370955161 the digit 5 gives exactly UINT64_MAX and is accepted, while 6 is
            // refused.
            if (c < '0' || c > '9' || v > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
                ok = false;
                break;
            }
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (!ok) {
            common_log(LOG_LEVEL_ERR, "invalid recv_time");
            return 1;
        }
        e.recv_time = v;
    } else if (param == "down_notify") {
        // Anything other than the exact word "true" counts as false and is not an error.
        e.down_notify = value == "true" ? 1 : 0;
    } else if (param == "cluster" || param == "send_time" || param == "available_time") {
        // accepted and ignored
    } else {
        common_log(LOG_LEVEL_ERR, "unknown param(%.*s)", static_cast<int>(param.size()), param.data());
        return 1;
    }
    return 0;
}

// Reads the body piece by piece into one line buffer, hands each complete line to
// witnesshb_answer_line and keeps the unfinished rest for the next piece. A single bad line fails
// the whole answer, so *ans is meaningful only when the result is 0.
int witnesshb_read_answer(COMMON_HTTP_T *http, const char *rscname, WITNESSHB_ANSWER_T *ans, int *code,
                          int *msgid) {
    char buf[WITNESSHB_LINE_SIZE];
    memset(buf, 0, sizeof buf);
    memset(ans, 0, sizeof *ans);
    *msgid = WITNESSHB_EVTID_NONE;
    size_t held = 0, consumed_prev = 0, total = 0, consumed = 0;
    COMMON_HTTP_RESPONSE_T res{};  // the code stays from the step that read the status line
    for (;;) {
        if (consumed_prev > 0) {
            // Moves the unfinished line to the front to make room for the next piece. If 1023
            // bytes are held and 1000 were parsed, 23 move and the next read may bring 1000.
            memmove(buf, buf + consumed_prev, held - consumed_prev);
            held -= consumed_prev;
        } else if (held >= WITNESSHB_LINE_SIZE - 2) {
            // The buffer is full and the last piece held no line end, so waiting for more could
            // never complete the line.
            common_log(LOG_LEVEL_ERR, "too long line");
            *msgid = WITNESSHB_EVTID_INVALID_DATA;
            return 1;
        }
        // the limit holds whatever arrives, lines or not
        if (total > WITNESSHB_MAX_CONTENT) {
            common_log(LOG_LEVEL_ERR, "too large content (>=%d)", static_cast<int>(total));
            *msgid = WITNESSHB_EVTID_INVALID_DATA;
            return 1;
        }
        // Clearing the rest lets strlen below find how many bytes arrived, and the one byte kept
        // out of bodybuflen guarantees that it stops inside the buffer.
        memset(buf + held, 0, sizeof buf - held);
        res.bodybuf = buf + held;
        res.bodybuflen = static_cast<int>(sizeof buf - held - 1);
        int r = common_http_response_recv(http, &res);
        bool last = r == COMMON_HTTP_SUCCESS;
        if (r == COMMON_HTTP_PENDING_BODY) {
            common_log(LOG_LEVEL_DETAIL, "%s: common_http_response_recv() pending", rscname);
        } else if (!last) {
            common_log(LOG_LEVEL_ERR, "%s: common_http_response_recv() failed (ret=%d)", rscname, r);
            *msgid = witnesshb_map_msgid(nullptr, r);
            return 1;
        }
        *code = res.code;
        // Checked before any line is parsed, so the body of an error page never reaches the line
        // parser.
        if (res.code != 200) {
            common_log(LOG_LEVEL_DETAIL, "%s: common_http_response_recv() not OK (code=%d)", rscname, res.code);
            *msgid = WITNESSHB_EVTID_INVALID_CODE;
            return 1;
        }
        // A pending result stands for a full buffer, so a shorter strlen means that a zero byte
        // came in with the data.
        size_t got = strlen(buf + held);
        if (!last && got != static_cast<size_t>(res.bodybuflen)) {
            // a NUL among the body bytes: not an answer
            common_log(LOG_LEVEL_ERR, "invalid line");
            *msgid = WITNESSHB_EVTID_INVALID_DATA;
            return 1;
        }
        total += got;
        held += got;
        size_t cur = 0;
        for (;;) {
            const char *p = buf + cur;
            // Searches from the first byte not yet parsed, including bytes held from the last
            // piece, so a CR and LF that arrived in different pieces are still found together.
            const char *crlf = static_cast<const char *>(memmem(p, held - cur, "\r\n", 2));
            if (crlf == nullptr) break;
            size_t len = static_cast<size_t>(crlf - p);
            common_log(LOG_LEVEL_DETAIL, "%s: read: cur=%p, end=%p: %.*s", rscname, static_cast<const void *>(p),
                       static_cast<const void *>(crlf), static_cast<int>(len), p);
            if (witnesshb_answer_line(ans, p, len) != 0) {
                *msgid = WITNESSHB_EVTID_INVALID_DATA;
                return 1;
            }
            cur += len + 2;
        }
        // Kept for the move at the top of the loop; 0 means that this piece completed no line.
        consumed_prev = cur;
        consumed += cur;
        if (last) break;
    }
    // No complete line arrived at all. Text after the last CRLF is dropped when the body ends, so
    // a body without any CRLF ends here too.
    if (consumed == 0) {
        common_log(LOG_LEVEL_DETAIL, "%s: no data received (code=%d)", rscname, *code);
        *msgid = WITNESSHB_EVTID_INVALID_DATA;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- the decision

int witnesshb_take_answer(WITNESSHB_RSC_T *rscinfo, const WITNESSHB_ANSWER_T *ans, int code, uint64_t nowtime) {
    const uint64_t timeout = static_cast<uint64_t>(current_timeout());
    rscinfo->msgid = WITNESSHB_EVTID_NONE;
    rscinfo->rescode = code;
    rscinfo->recv_time = nowtime;
    int wake = 0;
    for (int i = 0; i <= ans->cur && i < WITNESSHB_MAX_SERVER; ++i) {
        const WITNESSHB_ANSWER_SRV_T &e = ans->srv[i];
        WITNESSHB_SRV_T *sv = nullptr;
        // Servers are matched by name; the index in the answer need not agree with the order in
        // srv_tbl.
        for (int k = 0; k < rscinfo->srvnum; ++k)
            if (strcmp(rscinfo->srv_tbl[k].name, e.name) == 0) {
                sv = &rscinfo->srv_tbl[k];
                break;
            }
        if (sv == nullptr) {
            common_log(LOG_LEVEL_ERR, "%s: unknown server(%s)", rscinfo->name, e.name);
            continue;
        }
        // Both times are on the witness's clock, so this is the gap between two receptions there.
        // If the new time is lower, the unsigned difference wraps to a huge value: no delay
        // warning follows, but the new time is still stored.
        uint64_t elapse = e.recv_time - sv->recv_time;
        if (elapse == 0 && e.down_notify == sv->down_notify) continue;
        // hbdelay is a percentage: 80 with a time-out of 90000 gives 72000, so a gap of 75000 is
        // warned about and one of 72000 is not. A gap of 90000 or more is not a delay any more,
        // and the first reception has no earlier one to compare with.
        uint64_t threshold = static_cast<uint64_t>(g_cls.hbdelay) * timeout / 100;
        if (sv->recv_time != 0 && threshold < elapse && elapse < timeout) {
            common_log(LOG_LEVEL_WARN, "%s: srv=%s, down=%d, to=%lu, elapse=%lu(delay>=%d%%), abs=%lu", rscinfo->name,
                       sv->name, e.down_notify, static_cast<unsigned long>(timeout), static_cast<unsigned long>(elapse),
                       g_cls.hbdelay, static_cast<unsigned long>(e.recv_time));
            witnesshb_os_delaywarn(rscinfo->name, sv->name, timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout),
                                   elapse > INT_MAX ? INT_MAX : static_cast<int>(elapse), g_cls.hbdelay);
        } else {
            common_log(LOG_LEVEL_DETAIL, "%s: srv=%s, down=%d, to=%lu, elapse=%lu, abs=%lu", rscinfo->name, sv->name,
                       e.down_notify, static_cast<unsigned long>(timeout), static_cast<unsigned long>(elapse),
                       static_cast<unsigned long>(e.recv_time));
        }
        if (elapse != 0) {
            sv->recv_time = e.recv_time;
            // An online server needs no wake-up, because the resource thread wakes at that
            // server's old deadline anyway and then finds the newer time. Only a server that may
            // come back has to be judged at once.
            if (sv->stat != VTQ_STATUS_ONLINE) wake = 1;
        }
        if (e.down_notify != sv->down_notify) {
            sv->down_notify = e.down_notify;
            // Both a notice and its withdrawal can change the status of a server that is not
            // offline, so the thread is woken without waiting for a deadline.
            if (sv->stat != VTQ_STATUS_OFFLINE) wake = 1;
        }
    }
    return wake;
}

// Chooses between three cases: the first pass after going online, a recent answer, and silence for
// a whole time-out. Only the middle one judges servers one by one. Statuses are written unforced,
// so just real changes lead to an alert and a notification.
uint64_t witnesshb_evaluate(WITNESSHB_RSC_T *rscinfo, uint64_t nowtime) {
    common_log(LOG_LEVEL_DETAIL, "%s: now=%lu, recv=%lu", rscinfo->name, static_cast<unsigned long>(nowtime),
               static_cast<unsigned long>(rscinfo->recv_time));
    const uint64_t timeout = static_cast<uint64_t>(current_timeout());
    uint64_t wakeup = COMMON_THREAD_INFINITE;
    int decided;
    bool changed = false;
    auto write_srv = [&](WITNESSHB_SRV_T &s, int st) {
        // 0 means the stored status was really changed, 1 that it was the same already; only the
        // first counts as a change.
        int r = witnesshb_sethbrscsvstat(rscinfo->name, &s, st, 0);
        if (r == 0) changed = true;
        if (r < 0) common_log(LOG_LEVEL_ERR, "%s: witnesshb_sethbrscsvstat(%s) failed (ret=%d)", rscinfo->name, s.name, r);
        return r;
    };
    if (rscinfo->recv_time == 0) {
        // first pass: the witness gets one time-out to answer
        rscinfo->recv_time = nowtime;
        // The resource keeps its status for now; the next pass comes after the time-out unless an
        // answer wakes the thread earlier.
        decided = rscinfo->stat;
        wakeup = nowtime + timeout;
    } else if (nowtime < sat_add(rscinfo->recv_time, timeout)) {
        // The local server's own entry tells what the witness's clock showed when it last heard
        // from here. Without it the other reception times cannot be related to local time, so all
        // servers go offline and the resource to error.
        WITNESSHB_SRV_T *local = nullptr;
        for (int i = 0; i < rscinfo->srvnum; ++i)
            if (rscinfo->srv_tbl[i].priority == g_srv.priority) local = &rscinfo->srv_tbl[i];
        if (local == nullptr) {
            for (int i = 0; i < rscinfo->srvnum; ++i) write_srv(rscinfo->srv_tbl[i], VTQ_STATUS_OFFLINE);
            decided = VTQ_STATUS_ERROR;
        } else {
            const uint64_t srvtime1 = local->recv_time;
            decided = VTQ_STATUS_UNKNOWN;
            for (int i = 0; i < rscinfo->srvnum; ++i) {
                WITNESSHB_SRV_T &s = rscinfo->srv_tbl[i];
                const uint64_t srvtime2 = s.recv_time;
                common_log(LOG_LEVEL_DETAIL, "%s: srv=%s, recv=%lu", rscinfo->name, s.name,
                           static_cast<unsigned long>(srvtime2));
                // Translates a deadline on the witness's clock to local time. With a time-out of
                // 90000, a local entry of 500000 and another server at 480000, reach is 570000 and
                // 70000 remain. If the answer came at local time 10000, the server counts as alive
                // until 80000. The two clocks are never compared directly.
                const uint64_t reach = sat_add(srvtime2, timeout);  // witness time the margin ends
                bool alive = false;
                uint64_t until = 0;  // local time the margin ends
                // A down notice ends the margin at once. The second test also keeps the
                // subtraction below from wrapping when the other server was last heard a whole
                // time-out or more before the local one.
                if (s.down_notify == 0 && srvtime1 < reach) {
                    until = sat_add(rscinfo->recv_time, reach - srvtime1);
                    alive = nowtime < until;
                }
                int r;
                if (alive) {
                    // The earliest deadline of the live servers decides when to look again.
                    // Offline servers set none, as only a new answer can bring them back.
                    if (until < wakeup) wakeup = until;
                    r = write_srv(s, VTQ_STATUS_ONLINE);
                } else {
                    r = write_srv(s, VTQ_STATUS_OFFLINE);
                    // Only at the actual change to offline, so a notice that stays set is not
                    // reported on every pass.
                    if (r == 0 && s.down_notify != 0) {
                        common_log(LOG_LEVEL_INFO, "%s: detected down_notify(srv=%s)", rscinfo->name, s.name);
                        int d = shmnm_setdownnotifystat(s.name, 1);
                        if (d != 0)
                            common_log(LOG_LEVEL_ERR, "%s: shmnm_setdowntotifystat(%s) failed(ret:%d)", rscinfo->name,
                                       s.name, d);
                    }
                }
                // A server whose status could not be written is left out of the resource's status.
                if (r < 0) continue;
                // Folds the servers into one status: all alive gives normal, none alive gives
                // error, a mix gives caution. Alive, dead, alive runs through normal, caution,
                // caution; once reached, caution stays. With no server counted the result is
                // unknown.
                switch (decided) {
                case VTQ_STATUS_UNKNOWN: decided = alive ? VTQ_STATUS_NORMAL : VTQ_STATUS_ERROR; break;
                case VTQ_STATUS_NORMAL: decided = alive ? VTQ_STATUS_NORMAL : VTQ_STATUS_CAUTION; break;
                case VTQ_STATUS_ERROR: decided = alive ? VTQ_STATUS_CAUTION : VTQ_STATUS_ERROR; break;
                default: decided = VTQ_STATUS_CAUTION; break;
                }
            }
        }
    } else {
        // no good answer for a whole time-out
        for (int i = 0; i < rscinfo->srvnum; ++i) write_srv(rscinfo->srv_tbl[i], VTQ_STATUS_OFFLINE);
        decided = VTQ_STATUS_ERROR;
    }
    // Here too 0 means a real change, so an unchanged status alone causes no alert.
    if (witnesshb_sethbrscstat(rscinfo, decided, 0) == 0) changed = true;
    if (changed) {
        // One alert and one notification per pass, however many servers changed.
        witnesshb_write_alert(rscinfo);
        int r = witnesshb_os_notifystat(1);
        if (r != 0) common_log(LOG_LEVEL_ERR, "%s: witness_os_notifystat() failed(ret:%d)", rscinfo->name, r);
    }
    return wakeup;
}

namespace {

void *witnesshb_rsc_thread(void *arg) {
    auto *rsc = static_cast<WITNESSHB_RSC_T *>(arg);
    // witnesshb_online stores the handle before it starts this thread.
    void *h = rsc->rsc_thread;
    // Held during each decision, so witnesshb_http_response cannot replace reception times halfway
    // through it.
    common_thread_mutex_lock(h);
    while (common_thread_stat(h) == COMMON_THREAD_START) {
        uint64_t wakeup = witnesshb_evaluate(rsc, common_abstime());
        // wakeup is an absolute time on the clock of common_abstime. Whatever the wait returns,
        // the loop checks the thread state and decides again with a fresh time, so an early return
        // does no harm.
        int r = common_thread_cond_wait(h, wakeup);
        if (r != 0) common_log(LOG_LEVEL_DETAIL, "%s: common_thread_cond_wait() failed (ret=%d)", rsc->name, r);
    }
    common_thread_mutex_unlock(h);
    common_thread_exit(nullptr);
    return nullptr;
}

int witnesshb_http_open(void *arg) {
    auto *rsc = static_cast<WITNESSHB_RSC_T *>(arg);
    // A closed gate is no connection failure, so msgid is left alone and no alert reason arises
    // from it.
    if (!witnesshb_send_check()) {
        common_log(LOG_LEVEL_DETAIL, "%s: not started", rsc->name);
        return COMMON_HTTP_FAILURE;
    }
    int r = common_http_open(&rsc->http);
    if (r != 0) {
        common_log(LOG_LEVEL_DETAIL, "%s: common_http_open() failed (ret=%d)", rsc->name, r);
        witnesshb_set_msgid(rsc, witnesshb_map_msgid(rsc, r), nullptr);
        return r;
    }
    common_log(LOG_LEVEL_DETAIL, "%s: common_http_open() succeeded", rsc->name);
    return COMMON_HTTP_SUCCESS;
}

int witnesshb_http_close(void *arg) {
    auto *rsc = static_cast<WITNESSHB_RSC_T *>(arg);
    int r = common_http_close(&rsc->http);
    if (r != 0) {
        common_log(LOG_LEVEL_DETAIL, "%s: common_http_close() failed (ret=%d)", rsc->name, r);
        witnesshb_set_msgid(rsc, witnesshb_map_msgid(rsc, r), nullptr);
    } else {
        common_log(LOG_LEVEL_DETAIL, "%s: common_http_close() succeeded", rsc->name);
    }
    return r;
}

int witnesshb_http_request(void *arg) {
    auto *rsc = static_cast<WITNESSHB_RSC_T *>(arg);
    char body[1024];
    // Taken for each request and sent as send_time.
    uint64_t now = common_abstime();
    int len = witnesshb_make_body(body, sizeof body, now);
    if (len < 0) {
        common_log(LOG_LEVEL_ERR, "%s: too long reqbody", rsc->name);
        // Nothing has been sent yet, and the stored reason is not changed.
        return COMMON_HTTP_FAILURE;
    }
    std::string head = kCacheControl;
    const COMMON_HTTP_AUTH_T *auth = rsc->http.auth;
    // Over plain HTTP the request still goes out, only without the header; witnesshb_getconf_init
    // logs a warning for that setting.
    if (auth != nullptr && auth->type != 0 && rsc->http.ssl != nullptr) {
        // credentials only ever travel inside TLS
        std::string cred = std::string(auth->user) + ":" + auth->password;
        std::string b64 = base64(cred);
        head += "Authorization: Basic " + b64 + "\r\n";
        wipe(cred);
        wipe(b64);
    }
    COMMON_HTTP_REQUEST_T req{};
    req.method = COMMON_HTTPMETHOD_POST;
    req.headbuf = head.data();
    req.headbuflen = static_cast<int>(head.size());
    req.bodybuf = body;
    req.bodybuflen = len;
    int r = common_http_request_send(&rsc->http, &req);
    // head contains the encoded credentials as well. It can be cleared only after the send,
    // because req points into it.
    wipe(head);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: common_http_request_send(now=%lu) failed (ret=%d)", rsc->name,
                   static_cast<unsigned long>(now), r);
        witnesshb_set_msgid(rsc, witnesshb_map_msgid(rsc, r), nullptr);
        return r;
    }
    common_log(LOG_LEVEL_DETAIL, "%s: common_http_request_send(now=%lu) succeeded", rsc->name,
               static_cast<unsigned long>(now));
    return COMMON_HTTP_SUCCESS;
}

// Reads from the network without holding the mutex, so a slow witness cannot delay the resource
// thread's decisions; only storing the finished answer is locked.
int witnesshb_http_response(void *arg) {
    auto *rsc = static_cast<WITNESSHB_RSC_T *>(arg);
    WITNESSHB_ANSWER_T ans;
    int code = 0, msgid = 0;
    if (witnesshb_read_answer(&rsc->http, rsc->name, &ans, &code, &msgid) != 0) {
        // The status code goes along for the invalid code reason and is ignored for the others.
        witnesshb_set_msgid(rsc, msgid, &code);
        return COMMON_HTTP_FAILURE;
    }
    void *h = rsc->rsc_thread;
    int r = common_thread_mutex_lock(h);
    if (r != 0) common_log(LOG_LEVEL_ERR, "%s: common_thread_mutex_lock() failed (ret=%d)", rsc->name, r);
    // The time is taken after the whole body has been read, so the time-out of the witness counts
    // from the end of the answer.
    if (witnesshb_take_answer(rsc, &ans, code, common_abstime()) != 0) {
        int s = common_thread_cond_signal(h);
        if (s != 0) common_log(LOG_LEVEL_ERR, "%s: common_thread_cond_signal() failed (ret=%d)", rsc->name, s);
    }
    if (r == 0) common_thread_mutex_unlock(h);
    common_log(LOG_LEVEL_DETAIL, "%s: common_http_response_recv() succeeded (code=%d)", rsc->name, code);
    return COMMON_HTTP_SUCCESS;
}

// The entries are given by position and must follow the member order open, close, request,
// response.
COMMON_HTTP_FUNC_T g_http_func = {witnesshb_http_open, witnesshb_http_close, witnesshb_http_request,
                                  witnesshb_http_response};

}  // namespace

// ---------------------------------------------------------------- online, offline, down notice

int witnesshb_online(WITNESSHB_RSC_T *rscinfo) {
    if (rscinfo->rsc_thread != nullptr || rscinfo->http_thread != nullptr) {
        common_log(LOG_LEVEL_ERR, "%s: already started", rscinfo->name);
        return 0;
    }
    // Comes before any thread exists, so the statuses can be set without a lock. They are written
    // even when a later step fails.
    witnesshb_online_rule(rscinfo);
    int r = common_http_handle_init(&rscinfo->http);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: common_http_handle_init() failed (ret=%d)", rscinfo->name, r);
        return NM_ERR_OTHERS;
    }
    void *hh = nullptr, *rh = nullptr;
    if ((r = common_thread_handle_init(&hh)) != 0) {
        common_log(LOG_LEVEL_ERR, "%s: common_thread_handle_init(http_thread) failed (ret=%d)", rscinfo->name, r);
        common_http_handle_term(&rscinfo->http);
        return NM_ERR_CREATETHREAD_FAILED;
    }
    if ((r = common_thread_handle_init(&rh)) != 0) {
        common_log(LOG_LEVEL_ERR, "%s: common_thread_handle_init(rsc_thread) failed (ret=%d)", rscinfo->name, r);
        common_thread_handle_term(hh);
        common_http_handle_term(&rscinfo->http);
        return NM_ERR_CREATETHREAD_FAILED;
    }
    // Both handles must be in place before the first start, because the HTTP thread locks and
    // signals through rsc_thread, which is started second.
    rscinfo->http_thread = hh;
    rscinfo->rsc_thread = rh;
    // 0 makes the first pass of witnesshb_evaluate grant a full time-out instead of counting from
    // an earlier run.
    rscinfo->recv_time = 0;
    rscinfo->http_thread_arg.interval = static_cast<uint64_t>(g_cls.hbi);
    rscinfo->http_thread_arg.thread = hh;
    // The argument record lives inside the resource, so it stays valid after this function
    // returns.
    rscinfo->http_thread_arg.arg = rscinfo;
    rscinfo->http_thread_arg.func = &g_http_func;
    if ((r = common_thread_start(hh, common_http_thread, &rscinfo->http_thread_arg)) != 0) {
        common_log(LOG_LEVEL_ERR, "%s: common_thread_start(http_thread) failed (ret=%d)", rscinfo->name, r);
        common_thread_handle_term(rh);
        common_thread_handle_term(hh);
        rscinfo->rsc_thread = rscinfo->http_thread = nullptr;
        common_http_handle_term(&rscinfo->http);
        return NM_ERR_CREATETHREAD_FAILED;
    }
    if ((r = common_thread_start(rh, witnesshb_rsc_thread, rscinfo)) != 0) {
        common_log(LOG_LEVEL_ERR, "%s: common_thread_start(rsc_thread) failed (ret=%d)", rscinfo->name, r);
        // The HTTP thread is already running and may use rh, so it has to end before either handle
        // is released.
        common_thread_stop(hh);
        common_thread_handle_term(rh);
        common_thread_handle_term(hh);
        rscinfo->rsc_thread = rscinfo->http_thread = nullptr;
        common_http_handle_term(&rscinfo->http);
        return NM_ERR_CREATETHREAD_FAILED;
    }
    return 0;
}

int witnesshb_offline(WITNESSHB_RSC_T *rscinfo) {
    if (rscinfo->rsc_thread == nullptr && rscinfo->http_thread == nullptr) {
        common_log(LOG_LEVEL_ERR, "%s: already stopped", rscinfo->name);
        return 0;
    }
    int r;
    // the HTTP thread uses the resource thread's handle until it has ended
    if (rscinfo->rsc_thread != nullptr && (r = common_thread_stop(rscinfo->rsc_thread)) != 0)
        common_log(LOG_LEVEL_ERR, "%s: common_thread_stop(rsc_thread) failed (ret=%d)", rscinfo->name, r);
    if (rscinfo->http_thread != nullptr && (r = common_thread_stop(rscinfo->http_thread)) != 0)
        common_log(LOG_LEVEL_ERR, "%s: common_thread_stop(http_thread) failed (ret=%d)", rscinfo->name, r);
    if (rscinfo->rsc_thread != nullptr && (r = common_thread_handle_term(rscinfo->rsc_thread)) != 0)
        common_log(LOG_LEVEL_ERR, "%s: common_thread_handle_term(rsc_thread) failed (ret=%d)", rscinfo->name, r);
    if (rscinfo->http_thread != nullptr && (r = common_thread_handle_term(rscinfo->http_thread)) != 0)
        common_log(LOG_LEVEL_ERR, "%s: common_thread_handle_term(http_thread) failed (ret=%d)", rscinfo->name, r);
    rscinfo->rsc_thread = nullptr;
    rscinfo->http_thread = nullptr;
    // Comes after the HTTP thread was told to stop, since that thread uses the connection. It is
    // skipped when no connection slot is set up.
    if (rscinfo->http.internal != nullptr && (r = common_http_handle_term(&rscinfo->http)) != 0)
        common_log(LOG_LEVEL_ERR, "%s: common_http_handle_term() failed (ret=%d)", rscinfo->name, r);
    return 0;
}

// Sends one request from the calling thread by running the HTTP callbacks by hand: open, request,
// a bare receive, close. It has to come after witnesshb_offline, because it sets up the same HTTP
// handle again and relies on no HTTP thread using it.
int witnesshb_down_notify(WITNESSHB_RSC_T *rscinfo) {
    // Makes witnesshb_make_body write down_notify=true. Nothing here sets it back, so later bodies
    // carry the notice too.
    g_down_notify = 1;
    int r = common_http_handle_init(&rscinfo->http);
    if (r != 0) {
        common_log(LOG_LEVEL_ERR, "%s: common_http_handle_init() failed (ret=%d)", rscinfo->name, r);
        return NM_ERR_OTHERS;
    }
    int ret = 0;
    // This goes through the same g_send gate, so before witnesshb_send_start the notice fails
    // here.
    if ((r = witnesshb_http_open(rscinfo)) != 0) {
        common_log(LOG_LEVEL_ERR, "%s: witnesshb_http_open() failed (ret=%d)", rscinfo->name, r);
        ret = NM_ERR_OTHERS;
    } else {
        if ((r = witnesshb_http_request(rscinfo)) != 0) {
            common_log(LOG_LEVEL_ERR, "%s: witnesshb_http_request() failed (ret=%d)", rscinfo->name, r);
            ret = NM_ERR_OTHERS;
        } else {
            // No buffers are given, as the content does not matter. Any result other than success
            // makes the notice fail, but the status code is not looked at.
            COMMON_HTTP_RESPONSE_T res{};
            if ((r = common_http_response_recv(&rscinfo->http, &res)) != 0) {
                common_log(LOG_LEVEL_ERR, "%s: common_http_response_recv() failed (ret=%d)", rscinfo->name, r);
                ret = NM_ERR_OTHERS;
            }
        }
        // Closes after a failed request or receive as well. An error here is only logged, since
        // the notice itself has already succeeded or failed.
        if ((r = witnesshb_http_close(rscinfo)) != 0)
            common_log(LOG_LEVEL_ERR, "%s: witnesshb_http_close() failed (ret=%d)", rscinfo->name, r);
    }
    if ((r = common_http_handle_term(&rscinfo->http)) != 0)
        common_log(LOG_LEVEL_ERR, "%s: witnesshb_http_handle_term() failed (ret=%d)", rscinfo->name, r);
    return ret;
}
