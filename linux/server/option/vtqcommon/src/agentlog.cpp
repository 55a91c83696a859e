// Agent trace log, detail log and alerts (see vtqagentlog.h).
#include <errno.h>
#include <iconv.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vtqcommon.h"
#include "vtqlog.h"
#include "vtqxml.h"
#ifdef VTQ_RESIDENT_FRAME
#include "vtqresident.h"
#endif

// Turns the agents' trace calls into log lines and sends their alerts. A line goes to the log
// library through ghtrace and into glogqueue, an in-memory list that a later call writes to one
// file. init_memlog_queue has to come first, because the one-shot LogTrace keeps lines only while
// the list has a front; memlog_write_file then adds the END line and writes the list, and
// memlog_term frees it. Alerts take a path of their own: AlertOutX1 converts and splits the text,
// AlertOutY2 sends a piece and pauses. VTQ_RESIDENT_FRAME selects the build in which two threads
// share the list under a lock.
void *ghtrace = nullptr;
LogQueue glogqueue = {nullptr, nullptr};
int glogdetail = 0;
int galertpause = 1;

namespace {

unsigned thread_id() { return static_cast<unsigned>(syscall(SYS_gettid)); }

const char *level_letter(int level) {
    switch (level) {
    case 1: return "E";
    case 2: return "W";
    case 4: return "I";
    case 8:
    case 16:
    case 32: return "T";
    default: return "-";
    }
}

#ifdef VTQ_RESIDENT_FRAME
// Resident frame: once gmut_start is 1 the detail log is shared by the
// control loop and the check thread. The guard holds gmut_log with the
// thread's cancellation disabled, so a cancelled check thread never leaves
// the lock taken.
class MemlogGuard {
public:
    MemlogGuard() {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_);
        // gmut_start is read once and the outcome kept in locked_, so the destructor unlocks
        // exactly what was taken here, even when gmut_start changes while the guard lives.
        locked_ = gmut_start == 1 && pthread_mutex_lock(&gmut_log) == 0;
    }
    ~MemlogGuard() {
        // The unlock comes before the old cancel state returns; the other way round, a pending
        // cancel could strike with the lock still held.
        if (locked_) pthread_mutex_unlock(&gmut_log);
        int dummy;
        pthread_setcancelstate(old_, &dummy);
    }
    MemlogGuard(const MemlogGuard &) = delete;
    MemlogGuard &operator=(const MemlogGuard &) = delete;

private:
    int old_ = PTHREAD_CANCEL_ENABLE;
    bool locked_ = false;
};
#else
// The one-shot build takes no lock; this empty form lets the same guard lines compile in both
// builds.
struct MemlogGuard {
    MemlogGuard() {}
    ~MemlogGuard() {}
};
#endif

}  // namespace

// A setting that cannot be read keeps its default (module word, level 4, size 1000000). Only a
// failed load or unload of the policy is answered as an error, and then no trace log is opened.
extern "C" int QebLogOpen(const char *module) {
    int level = 4, size = 1000000;
    std::string name = module ? module : "";
    int rc = xmllib_load_policy(module);
    if (rc == 0) {
        char path[1100];
        char type[1024];
        int sz = sizeof type;
        std::snprintf(path, sizeof path, "/root/%s/type", module);
        if (xmllib_get_value(path, VTQ_XMLTYPE_STRING, type, &sz) == 0) name = type;
        int v = 0;
        // sz is passed by address, so it is set afresh before each read to the size of the
        // variable being filled.
        sz = sizeof v;
        std::snprintf(path, sizeof path, "/root/%s/log/level", module);
        if (xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &sz) == 0) level = v;
        sz = sizeof v;
        std::snprintf(path, sizeof path, "/root/%s/log/size", module);
        if (xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &sz) == 0) size = v;
        // From here rc is the unload's result, so a failed unload ends the start-up although the
        // values were already read.
        rc = xmllib_unload_policy(module);
    }
    if (rc != 0) {
        SetShmbuf(MSG_INTERNAL_ERROR, rc);
        return rc;
    }
    // Without a trace log the agent runs on; its lines still reach the
    // detail log.
    log_init(name.c_str(), &ghtrace, level, size, nullptr);
    VTQ_TRACE(8, "init trace log success. level(%d), size(%d)", level, size);
    return 0;
}

extern "C" int QebLogClose(void) {
    // Traced before the handle is closed, so that the line can still reach the trace log.
    VTQ_TRACE(8, "trace log terminate");
    if (ghtrace == nullptr) return 0;
    int rc = log_term(ghtrace);
    // With the handle NULL, later lines skip the log library and a second close answers 0.
    ghtrace = nullptr;
    return rc;
}

#ifndef VTQ_RESIDENT_FRAME
// Composes the line once, "[<monitor>]" in front, because it goes to two
// places: the trace log and the in-memory detail log. So this call keeps its
// buffer (and its 1023-character cut) rather than handing fmt to log_vwrite.
extern "C" int LogTrace(int level, const char *file, int line, const char *func, const char *fmt, ...) {
    // Formatting and logging may change errno; it is put back at the end so that a caller can
    // trace between a failed call and its own look at errno.
    int saved = errno;
    char message[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    char composed[1024];
    std::snprintf(composed, sizeof composed, "[%s]%s", gmonname, message);
    if (ghtrace != nullptr) log_write(ghtrace, level, 0, file, line, func, "%s", composed);
    // The answer concerns the detail log only: 189 while no list is started, else the result of
    // memlog_write_mem. A failed write to the trace log does not show in it.
    int rc = VTQ_RET_INTERNAL;
    if (glogqueue.front != nullptr) rc = memlog_write_mem(level, file, line, func, composed);
    errno = saved;
    return rc;
}
#endif

// Cuts by bytes, not at newlines or characters. With n = 4, a text of 10 bytes gives pieces of 4,
// 4 and 2; one of 8 bytes gives 4, 4 and a last empty piece, and an empty text gives one empty
// piece.
extern "C" int LogTrace_2(const char *text, int n, int number, int level) {
    if (text == nullptr || n < 1) return -1;
    std::vector<char> piece;
    try {
        piece.resize(static_cast<size_t>(n) + 1);
    } catch (...) {
        return -1;
    }
    size_t len = std::strlen(text), pos = 0;
    while (len - pos > 0 && len - pos >= static_cast<size_t>(n)) {
        std::memcpy(piece.data(), text + pos, n);
        piece[n] = '\0';
        LogTrace(level, __FILE__, __LINE__, __func__, "pipe(%d):%s", number, piece.data());
        pos += n;
    }
    if (len - pos < static_cast<size_t>(n)) {
        std::memcpy(piece.data(), text + pos, len - pos);
        piece[len - pos] = '\0';
        LogTrace(level, __FILE__, __LINE__, __func__, "pipe(%d):%s", number, piece.data());
    }
    return 0;
}

// With the year the text takes 23 characters and its NUL, which fills the 24 bytes of out exactly;
// a longer format needs larger buffers in the callers too.
extern "C" int memlog_cre_datestr(char *out, int level) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    int ms = static_cast<int>(tv.tv_usec / 1000);
    if (level == MEMLOG_LEVEL_FRAME)
        std::snprintf(out, 24, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    else
        std::snprintf(out, 24, "%02d/%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, ms);
    return 0;
}

namespace {

// The START / END line.
char *frame_line(const char *word) {
    char date[24];
    memlog_cre_datestr(date, MEMLOG_LEVEL_FRAME);
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "%s [%s] [%05d:%08x]\n", word, date, static_cast<int>(getpid()),
                          thread_id());
    // Allocated with malloc because the queue takes the line over and memlog_term releases it with
    // free. n is the full formatted length, about 55 characters, so buf must stay large enough for
    // the whole line.
    char *line = static_cast<char *>(std::malloc(n + 1));
    if (line != nullptr) std::memcpy(line, buf, n + 1);
    return line;
}

}  // namespace

// Appends in constant time through rear. The line is freed here when no node can be had, so a
// caller must not touch it after passing it with a valid queue. No lock is taken: in the resident
// build the callers hold the MemlogGuard.
extern "C" int add_to_queue(LogQueue *queue, char *line) {
    if (queue == nullptr || line == nullptr) return -1;
    LOGMSGPtr node = static_cast<LOGMSGPtr>(std::calloc(1, sizeof(LOGMSG)));
    if (node == nullptr) {
        std::free(line);
        return -1;
    }
    node->pcontent = line;
    if (queue->rear == nullptr) queue->front = node;
    else queue->rear->next = node;
    queue->rear = node;
    return 0;
}

extern "C" int init_memlog_queue(LogQueue *queue) {
    if (queue == nullptr) return -1;
    MemlogGuard guard;
    // The pointers are reset without freeing anything, so a queue that still holds lines has to go
    // through memlog_term first.
    queue->front = queue->rear = nullptr;
    char *line = frame_line("***** START");
    if (line == nullptr) return -1;
    return add_to_queue(queue, line);
}

extern "C" int memlog_write_mem(int level, const char *file, int line, const char *func, const char *message) {
    char date[24];
    memlog_cre_datestr(date, level);
    const char *base = file ? file : "";
    if (const char *slash = std::strrchr(base, '/')) base = slash + 1;
    char src[32];
    std::snprintf(src, sizeof src, "%.10s:%04d", base, line);
    char srcfield[16];
    std::snprintf(srcfield, sizeof srcfield, "%-15.15s", src);
    char funcfield[16];
    std::snprintf(funcfield, sizeof funcfield, "%-15.15s", func ? func : "");
    char buf[1200];
    std::snprintf(buf, sizeof buf, "%s %s[%05d:%08x]%s %s %.511s\n", level_letter(level), date,
                  static_cast<int>(getpid()), thread_id(), srcfield, funcfield, message ? message : "");
    size_t n = std::strlen(buf);
    // With a five-digit pid and the short date, 68 characters stand before the message, so about
    // 442 bytes of it survive this cut, fewer than the 511 the format lets through.
    if (n > 511) {  // 510 characters and the newline
        buf[510] = '\n';
        buf[511] = '\0';
        n = 511;
    }
    char *copy = static_cast<char *>(std::malloc(n + 1));
    if (copy == nullptr) {
        // reported to the trace log only, never back into the detail log
        if (ghtrace != nullptr) {
            char text[64];
            std::snprintf(text, sizeof text, "[%s]malloc failed(err:%d).", gmonname, errno);
            log_write(ghtrace, 1, 0, __FILE__, __LINE__, __func__, "%s", text);
        }
        return -1;
    }
    std::memcpy(copy, buf, n + 1);
    // The guard starts only here, so formatting and allocation run outside the lock.
    MemlogGuard guard;
#ifdef VTQ_RESIDENT_FRAME
    // Appending to an emptied list would start a new one without its START line.
    if (glogqueue.rear == nullptr) {  // emptied meanwhile by the other thread
        std::free(copy);
        return -1;
    }
#endif
    return add_to_queue(&glogqueue, copy);
}

extern "C" void memlog_write_file(LogQueue *queue) {
    if (queue == nullptr) return;
#ifdef VTQ_RESIDENT_FRAME
    // Holds the detail-log lock: no trace lines of its own.
    MemlogGuard guard;
    // Checked before the END line is added, so a call that cannot write leaves the list as it was.
    // The one-shot branch adds the END line first.
    if (ginstallpath[0] == '\0' || queue->front == nullptr) return;
    if (char *end = frame_line("***** END")) add_to_queue(queue, end);
    std::string path = std::string(ginstallpath) + "/log/" + gmonname + "_detail.err";
    FILE *fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr) return;
#else
    char *end = frame_line("***** END");
    if (end == nullptr) {
        VTQ_TRACE(1, "calloc failed(err:%d).", errno);
        return;
    }
    add_to_queue(queue, end);
    if (ginstallpath[0] == '\0') return;
    std::string path = std::string(ginstallpath) + "/log/" + gmonname + "_detail.err";
    FILE *fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr) {
        VTQ_TRACE(1, "fopen(%s) failed(err:%d).", path.c_str(), errno);
        return;
    }
#endif
    // The lines carry their own newlines and stay queued after writing; memlog_term has to free
    // them.
    for (LOGMSGPtr p = queue->front; p != nullptr; p = p->next) std::fputs(p->pcontent, fp);
    std::fclose(fp);
}

extern "C" void memlog_term(LogQueue *queue) {
    if (queue == nullptr) return;
    MemlogGuard guard;
    for (LOGMSGPtr p = queue->front; p != nullptr;) {
        LOGMSGPtr next = p->next;
        std::free(p->pcontent);
        std::free(p);
        p = next;
    }
    // The NULL front stops the one-shot LogTrace from collecting and makes a second call harmless.
    queue->front = queue->rear = nullptr;
}

namespace {

// Lead bytes of Shift-JIS double-byte characters; the values between the two ranges, 0xA0 to 0xDF,
// are not lead bytes.
bool sjis_lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Waits the alert pause; a SIGTERM ends it early.
void alert_pause() {
    if (galertpause <= 0) return;
    long long end = NowMs() + 1000LL * galertpause;
    for (;;) {
        long long left = end - NowMs();
        if (left <= 0 || gsignalflag) return;
        struct pollfd p = {SigtermFd(), POLLIN, 0};
        // The result of poll is not needed: the loop reads clock and flag again, so an interrupted
        // wait sleeps only the rest. Without a pipe (-1) poll gets no descriptors and is a plain
        // sleep.
        poll(&p, p.fd >= 0 ? 1 : 0, static_cast<int>(left));
    }
}

}  // namespace

// A conversion that cannot be opened or fails midway leaves the text unconverted and the alert
// still goes out; only a failed buffer allocation answers -1 and sends nothing.
extern "C" int AlertOutX1(const char *file, int line, const char *func, const char *text, const char *from,
                          const char *to) {
    if (text == nullptr) return 0;
    std::string data = text;
    if (from != nullptr && to != nullptr && *from != '\0' && *to != '\0' && std::strcmp(from, to) != 0) {
        VTQ_TRACE(1, "beging to char set conversion: %s->%s", from, to);
        iconv_t cd = iconv_open(to, from);
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            VTQ_TRACE(1, "iconv_open error: %d", errno);
        } else {
            VTQ_TRACE(1, "iconv_open ok");
            // Room for four output bytes per input byte. Should a conversion need more, iconv
            // fails and the original text is kept.
            size_t outcap = data.size() * 4;
            char *out = static_cast<char *>(std::calloc(outcap + 1, 1));
            if (out == nullptr) {
                iconv_close(cd);
                return -1;
            }
            VTQ_TRACE(1, "before conv: %s, inlen=%d", data.c_str(), static_cast<int>(data.size()));
            char *in = data.data(), *o = out;
            size_t inleft = data.size(), outleft = outcap;
            if (iconv(cd, &in, &inleft, &o, &outleft) == static_cast<size_t>(-1)) {
                VTQ_TRACE(1, "iconv error: %d", errno);
            } else {
                data.assign(out, outcap - outleft);
                VTQ_TRACE(1, "after conv: %s, outlen=%d", data.c_str(), static_cast<int>(outcap - outleft));
            }
            std::free(out);
            iconv_close(cd);
        }
    }
    size_t pos = 0, len = data.size();
    // Each round sends one alert and waits its pause: 1000 ASCII bytes without a newline go out as
    // 400, 400 and 200, which takes about three seconds with galertpause 1.
    while (pos < len) {
        size_t window = std::min<size_t>(ALERT_PIECE_MAX, len - pos);
        size_t nl = data.find('\n', pos);
        std::string piece;
        if (nl != std::string::npos && nl - pos < window) {
            // The newline itself is dropped. An empty line gives an empty piece, which is still
            // sent and carries only the monitor name.
            piece = data.substr(pos, nl - pos);
            pos = nl + 1;
        } else if (len - pos > ALERT_PIECE_MAX) {
            // classify bytes from the piece's start; byte 400 a first byte: cut before it
            size_t take = ALERT_PIECE_MAX;
            // The scan has to start at the piece's first byte, because a second byte can have the
            // value of a lead byte. With 399 ASCII bytes followed by 0x83 0x41, byte 400 is a
            // lead, so 399 bytes are taken and the next piece begins with the whole character.
            bool second = false;
            for (size_t i = 0; i < ALERT_PIECE_MAX; ++i) {
                unsigned char c = static_cast<unsigned char>(data[pos + i]);
                bool lead = !second && sjis_lead(c);
                if (i == ALERT_PIECE_MAX - 1 && lead) take = ALERT_PIECE_MAX - 1;
                second = lead;
            }
            piece = data.substr(pos, take);
            pos += take;
        } else {
            piece = data.substr(pos);
            pos = len;
        }
        AlertOutY2(file, line, func, 1, piece.c_str());
    }
    return 0;
}

extern "C" int AlertOutY2(const char *file, int line, const char *func, int id, const char *piece) {
    std::string fields[4];
    int n = 0;
    std::string s = piece ? piece : "";
    size_t pos = 0;
    while (pos <= s.size() && n < 4) {
        size_t tab = s.find('\t', pos);
        std::string part = s.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos);
        // Empty parts take no slot, so the fields close up: "a", two tabs and "b" give a, b, the
        // monitor name and an empty field.
        if (!part.empty()) fields[n++] = part;
        if (tab == std::string::npos) break;
        pos = tab + 1;
    }
    if (n > 3) n = 3;  // a fourth part and what follows are dropped
    fields[3].clear();
    for (int i = n + 1; i < 4; ++i) fields[i].clear();
    // The monitor name follows the last text field: slot 0 for an empty piece, slot 3 when three
    // or more parts were found.
    fields[n] = gmonname;
    if (ghtrace != nullptr) {
#ifdef VTQ_RESIDENT_FRAME
        // the log library's locks are never left to a cancelled check thread
        int oldstate = PTHREAD_CANCEL_ENABLE, dummy;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
#endif
        std::string t = "altid=" + std::to_string(id) + " data=" + fields[0] + " " +
                        fields[1] + " " + fields[2] + " " + fields[3];
        // The same fields are logged twice, as a readable line at level 4 and then as the event
        // with its four string parameters.
        log_write(ghtrace, 4, 0, file, line, func, "%s", t.c_str());
        log_write(ghtrace, LOG_LEVEL_EVENT, id, nullptr, 0, nullptr, nullptr, fields[0].c_str(), fields[1].c_str(),
                  fields[2].c_str(), fields[3].c_str());
#ifdef VTQ_RESIDENT_FRAME
        pthread_setcancelstate(oldstate, &dummy);
#endif
    }
    // The pause is kept even when no trace log is open and nothing was sent.
    alert_pause();
    return 0;
}
