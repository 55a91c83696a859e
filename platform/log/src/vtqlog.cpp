// The log library's calls. Layout of the files and records: vtqlog.h.
#include "vtqlog.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "alertstore.h"
#include "catalogue.h"
#include "logfile.h"

// The caller owns the LOG_PERF_INFO block and passes it to both log_util_perf_start and
// log_util_perf_end, so its layout is part of the library's interface. A changed field stops the
// build here.
static_assert(sizeof(LOG_PERF_INFO) == 24, "LOG_PERF_INFO layout");
static_assert(offsetof(LOG_PERF_INFO, flag) == 16, "LOG_PERF_INFO layout");

namespace {

using vtqlog::RotatingFile;

constexpr uint32_t kTraceMagic = 0x56544c54;  // trace handle
constexpr uint32_t kUtilMagic = 0x56544c55;   // plain or performance handle
constexpr int kEventLogGenerations = 1;
constexpr int kTraceGenerations = 1;

// Members are initialised in the order they are declared. module must stay ahead of trace, whose
// path is built from it; the parameter mod has already been moved from by then.
struct TraceLog {
    TraceLog(std::string mod, std::string inst, const std::string &dir, int m, long long size)
        : module(std::move(mod)),
          install(std::move(inst)),
          mask(m),
          trace(dir + "/" + module + ".log", size, kTraceGenerations),
          events(dir + "/event.log", LOG_DEFAULT_SIZE, kEventLogGenerations) {
        // offset of local time from UTC now, for records written from a
        // signal handler (which may not read the time zone)
        time_t now = time(nullptr);
        struct tm tm;
        // If the conversion fails, utcoff stays 0 and signal-handler records carry UTC. The value
        // is not refreshed later, so after a daylight-saving change those records keep the offset
        // of the time the log was opened.
        if (localtime_r(&now, &tm) != nullptr) utcoff = tm.tm_gmtoff;
    }

    // Checks the trace file alone, so an unusable event.log does not fail log_init through this
    // check; it shows in the result of write_event.
    bool open_check() { return trace.open_check(); }

    // Has to stay the first member, as in UtilLog: as_trace and as_util read it before they know
    // which kind of handle they were given.
    uint32_t magic = kTraceMagic;
    std::string module;
    std::string install;  // "" when not known (a log in a given folder)
    // Set by the constructor and only read afterwards, so writers test it without a lock.
    int mask;
    RotatingFile trace;
    RotatingFile events;
    // Guards lastevt, which write_event sets and log_get_lastevttime reads.
    std::mutex evmu;
    std::string lastevt;  // time of the last event record, "" before the first
    long utcoff = 0;      // seconds east of UTC when the log was opened
};

// One type serves plain and performance logs. perf decides how log_util_write lays out a line and
// whether log_util_perf_end accepts the handle.
struct UtilLog {
    UtilLog(const std::string &path, long long size, int gens, bool is_perf, std::string previous = {})
        : perf(is_perf), file(path, size, gens, std::move(previous)) {}

    bool open_check() { return file.open_check(); }

    uint32_t magic = kUtilMagic;
    bool perf;
    RotatingFile file;
};

// Gives nullptr for a null pointer and for a handle of the other kind: a UtilLog passed here shows
// kUtilMagic in its first four bytes and is turned down. The entry points make LOG_ERR_PARAM of
// that, except log_cmdwrite, which works without a handle, and log_level_on, which answers 0.
TraceLog *as_trace(void *h) {
    auto *t = static_cast<TraceLog *>(h);
    return (t != nullptr && t->magic == kTraceMagic) ? t : nullptr;
}

UtilLog *as_util(void *h) {
    auto *u = static_cast<UtilLog *>(h);
    return (u != nullptr && u->magic == kUtilMagic) ? u : nullptr;
}

// Runs f() so that no exception leaves the library: out of memory is
// LOG_ERR_NOMEM, anything else LOG_ERR_IO.
template <class F>
int guarded(F &&f) {
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return LOG_ERR_NOMEM;
    } catch (...) {
        return LOG_ERR_IO;
    }
}

// Makes a handle and opens its file at once, so that init fails rather than
// the first write; *handle is set only on success.
template <class Log, class... Args>
int new_handle(void **handle, Args &&...args) {
    std::unique_ptr<Log> h;
    int rc = guarded([&]() -> int {
        h = std::make_unique<Log>(std::forward<Args>(args)...);
        return LOG_SUCCESS;
    });
    if (rc != LOG_SUCCESS) return rc;
    // When the file cannot be opened, h destroys the new object on return and the caller's handle
    // keeps the nullptr that the init calls stored in it.
    if (!h->open_check()) return LOG_ERR_IO;
    *handle = h.release();
    return LOG_SUCCESS;
}

// Ends a handle (nullptr: not a handle of this kind).
template <class Log>
int end_handle(Log *h) {
    // log_term given a performance handle ends here, because as_trace has already turned it into
    // nullptr. The handle itself is untouched and can still be used.
    if (h == nullptr) return LOG_ERR_PARAM;
    h->magic = 0;
    delete h;
    return LOG_SUCCESS;
}

// Every bit at or below the highest bit of the configured level; errors only
// for 0 or less.
int level_mask(int level) {
    // The level is a bit set, and only its highest bit counts: 4 and 5 both have bit 2 on top and
    // give (1 << 3) - 1 = 7, which lets ERROR, WARN and INFO through.
    if (level <= 0) return LOG_LEVEL_ERR;
    int top = 0;
    for (int b = 0; b < 15; ++b)
        if (level & (1 << b)) top = b;
    // A bit above bit 14 counts as bit 14, so 0x8000 gives the full mask 0x7fff.
    if (level & ~0x7fff) top = 14;
    return (1 << (top + 1)) - 1;
}

// The lowest set bit names the record, so 6 (bits 1 and 2) is "WARN". With none of the six low
// bits set, the low 16 bits are shown in hex: 0x40 gives "L0040". log_write_sigsafe repeats this
// rule with its own table, so change both together.
std::string level_name(int level) {
    static const char *const names[] = {"ERROR", "WARN", "INFO", "DETAIL", "TRACE", "FINE"};
    for (int b = 0; b < 6; ++b)
        if (level & (1 << b)) return names[b];
    char buf[16];
    std::snprintf(buf, sizeof buf, "L%04X", static_cast<unsigned>(level) & 0xffffu);
    return buf;
}

// Formats on the stack first and allocates a larger buffer only for long texts. vsnprintf uses up
// the list it reads, so each pass gets its own copy and the caller's ap stays unread.
std::string vformat(const char *fmt, va_list ap) {
    char small[1024];
    va_list cp;
    va_copy(cp, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, cp);
    va_end(cp);
    // A formatting error gives an empty text, so the record is still written, with its head only.
    if (n < 0) return {};
    // n does not count the terminator: 1023 characters still fit the 1024 bytes, 1024 need the
    // second pass.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_copy(cp, ap);
    std::vsnprintf(big.data(), big.size(), fmt, cp);
    va_end(cp);
    // Drops the extra byte that held vsnprintf's terminator.
    big.resize(static_cast<size_t>(n));
    return big;
}

// The source file as a record names it: "-" for none; an absolute path
// (what __FILE__ gives in our build) by its last component, so no record
// carries the build tree's location; any other name as the caller gave it
// ("src/api"). Async-signal-safe.
const char *source_name(const char *file) {
    // The result points into the caller's string or at a literal, so nothing is copied. A slash at
    // the very end does not start a new component: "/a/b.cpp" gives "b.cpp", "/a/b/" gives "b/"
    // and "/" stays "/".
    if (file == nullptr) return "-";
    if (file[0] != '/') return file;
    const char *base = file;
    for (const char *p = file; *p != '\0'; ++p)
        if (*p == '/' && p[1] != '\0') base = p + 1;
    return base;
}

std::string record_head(const std::string &ts) {
    return ts + " [" + std::to_string(getpid()) + ":" + std::to_string(vtqlog::thread_id()) + "] ";
}

// One trace record of a text that is already formatted.
int trace_text(TraceLog *h, int level, const char *file, int line, const char *func, const std::string &text) {
    // log_vwrite makes this test as well, to save the formatting. It is needed here for
    // log_cmdwrite, which calls this function directly.
    if ((level & h->mask) == 0) return LOG_SUCCESS;
    std::string rec = record_head(vtqlog::timestamp_now()) + level_name(level) + " " + source_name(file) +
                      ":" + std::to_string(line) + " " + (func ? func : "-") + ": " +
                      vtqlog::one_line(text, LOG_TEXT_MAX) + "\n";
    return h->trace.append(std::move(rec)) ? LOG_SUCCESS : LOG_ERR_IO;
}

// Writes an event to both files: the module's own trace and event.log, which the modules logging
// to this folder share. That is why only the event record names the module. The level mask is not
// asked.
int write_event(TraceLog *h, int eid, const char *file, int line, const char *func, const char *fmt,
                va_list ap) {
    const vtqlog::EventEntry *entry = vtqlog::find_event(h->module.c_str(), eid);
    std::string text = vtqlog::one_line(vtqlog::event_text(eid, entry, vtqlog::read_params(fmt, entry, ap)),
                                        LOG_TEXT_MAX);
    // Taken once, so the trace record, the event record and lastevt carry the same time.
    std::string ts = vtqlog::timestamp_now();
    std::string head = record_head(ts);
    std::string trace_rec = head + "EVENT " + source_name(file) + ":" + std::to_string(line) + " " +
                            (func ? func : "-") + ": [" + std::to_string(eid) + "] " + text + "\n";
    std::string event_rec = head + h->module + " " + std::to_string(eid) + ": " + text + "\n";
    bool ok = h->trace.append(std::move(trace_rec));
    // append stands before "&& ok" so that the event record is tried even when the trace record
    // failed.
    ok = h->events.append(std::move(event_rec)) && ok;
    {
        // The time is kept even if one of the appends failed, so log_get_lastevttime tells of the
        // last event reported, not the last one stored.
        std::lock_guard<std::mutex> g(h->evmu);
        h->lastevt = ts;
    }
    return ok ? LOG_SUCCESS : LOG_ERR_IO;
}

// A path as given, below the install directory when relative.
bool resolve(const std::string &given, const std::string &inst, std::string &out) {
    // given must not be empty, since front() is read below; the callers test that first. Trailing
    // slashes go but a lone "/" stays, so "logs/" below "/opt/x" becomes "/opt/x/logs". On false,
    // out is left as it was.
    std::string p = given;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.front() == '/') {
        out = p;
        return true;
    }
    if (inst.empty()) return false;
    out = inst + "/" + p;
    return true;
}

// Quotes each field and doubles the quotes inside it, so a"b becomes "a""b". A null pointer gives
// an empty quoted field, which keeps the later columns in their places.
std::string csv_field(const char *s) {
    std::string out = "\"";
    for (const char *p = s ? s : ""; *p != '\0'; ++p) {
        if (*p == '"') out += '"';
        out += *p;
    }
    out += '"';
    return out;
}

// Compares three letters without regard to case, so "Warning" gives LOG_WARNING. An unknown word,
// or one shorter than three letters, falls through to LOG_INFO.
int syslog_priority(const char *level) {
    static const struct {
        const char *word;
        int prio;
    } map[] = {{"err", LOG_ERR},     {"war", LOG_WARNING}, {"inf", LOG_INFO}, {"not", LOG_NOTICE},
               {"eme", LOG_EMERG},   {"ale", LOG_ALERT},   {"cri", LOG_CRIT}, {"deb", LOG_DEBUG}};
    for (const auto &m : map)
        if (strncasecmp(level, m.word, 3) == 0) return m.prio;
    return LOG_INFO;
}

// Level word of a user-log line, from the caller's level word (its first
// three letters, case ignored): the words the readers of the user log look
// for. Everything at error severity or above is "ERROR".
const char *userlog_level(const char *level) {
    static const struct {
        const char *prefix;
        const char *word;
    } map[] = {{"err", "ERROR"}, {"cri", "ERROR"}, {"ale", "ERROR"}, {"eme", "ERROR"},
               {"war", "WARN"},  {"deb", "DEBUG"}};
    for (const auto &m : map)
        if (strncasecmp(level, m.prefix, 3) == 0) return m.word;
    return "INFO";  // inf, notice and any other word
}

// The short host name (up to the first dot) as one word; "-" when unknown.
std::string host_word() {
    // The buffer is zeroed and one byte is held back from gethostname, so the name is terminated
    // even if it was cut.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "-";
    std::string host(buf);
    auto dot = host.find('.');
    if (dot != std::string::npos) host.resize(dot);
    // Blanks, control characters and brackets would shift the fields of a user-log line or look
    // like the module's brackets. The cast keeps bytes above 0x7f from comparing as negative, so
    // they pass unchanged.
    for (char &c : host)
        if (static_cast<unsigned char>(c) <= ' ' || c == '[' || c == ']') c = '_';
    return host.empty() ? std::string("-") : host;
}

// One user-log line:
//   YYYY/MM/DD hh:mm:ss.mmm <host> <eid> <LEVEL> [<module>] <text>
std::string userlog_record(const std::string &ts, int eid, const char *level, const std::string &module,
                           const std::string &text) {
    std::string mod = module.substr(0, LOG_USERLOG_MODMAX);
    return ts + " " + host_word() + " " + std::to_string(eid) + " " + userlog_level(level) + " [" + mod + "] " +
           text + "\n";
}

// The alert record of a command message (vtqlog.h, log_cmdwrite).
LOG_ALERT_RECORD alert_of(int eid, const char *level, const std::string &module, const char *msg) {
    LOG_ALERT_RECORD a;
    // Zeroing the whole record is what terminates the slots: put copies at most width - 1 bytes
    // and adds no end mark, so an 8-byte slot takes 7 bytes of text and keeps its last zero.
    std::memset(&a, 0, sizeof a);
    auto put = [](char *slot, size_t width, const std::string &text) {
        std::memcpy(slot, text.data(), std::min(text.size(), width - 1));
    };
    put(a.event_id, sizeof a.event_id, std::to_string(eid));
    // The user log's words are folded into three digits: "critical" maps to ERROR and gives "1",
    // "warning" gives "2", and "debug", "info" or an unknown word gives "3".
    const char *word = userlog_level(level);
    put(a.level, sizeof a.level, std::strcmp(word, "ERROR") == 0 ? "1" : std::strcmp(word, "WARN") == 0 ? "2" : "3");
    char host[256] = {};
    // If the host name cannot be read, the server slot stays empty; the user log writes "-" in
    // that case.
    if (gethostname(host, sizeof host - 1) == 0) {
        std::string h(host);
        auto dot = h.find('.');
        if (dot != std::string::npos) h.resize(dot);
        put(a.server, sizeof a.server, h);
    }
    put(a.modtype, sizeof a.modtype, module);
    put(a.server_time, sizeof a.server_time, vtqlog::timestamp_now());
    put(a.message, sizeof a.message, msg);
    return a;
}

bool usable_dir(const std::string &dir, bool make) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        // Only a missing folder is made, and only its last component, so the parent must already
        // exist. Other stat errors count as unusable.
        if (!make || errno != ENOENT) return false;
        // EEXIST is accepted because another process may have made the folder since the stat
        // above. The second stat then tells whether it really is a directory.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (stat(dir.c_str(), &st) != 0) return false;
    }
    // Creating a file in a folder takes both write and search permission on it.
    return S_ISDIR(st.st_mode) && access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

extern "C" int log_init(const char *module, void **handle, int level, int size, const char *path) {
    vtqlog::CallGuard call;
    if (handle == nullptr) return LOG_ERR_PARAM;
    *handle = nullptr;
    // The module name becomes part of the trace file's name. The caller's handle is already
    // nullptr at this point, so each failure from here on leaves it so.
    if (!vtqlog::plain_word(module, 63)) return LOG_ERR_PARAM;
    std::string inst = vtqlog::install_dir();
    std::string dir;
    // An absolute path works without an install directory; a relative or absent one gives
    // LOG_ERR_INSTALL when none is known.
    if (path != nullptr && *path != '\0') {
        if (!resolve(path, inst, dir)) return LOG_ERR_INSTALL;
    } else {
        if (inst.empty()) return LOG_ERR_INSTALL;
        dir = inst + "/log";
    }
    if (!vtqlog::make_dirs(dir)) return LOG_ERR_IO;
    return new_handle<TraceLog>(handle, module, inst, dir, level_mask(level), vtqlog::size_limit(size));
}

extern "C" int log_vwrite(void *handle, int level, int eid, const char *file, int line, const char *func,
                          const char *fmt, va_list ap) {
    vtqlog::CallGuard call;
    vtqlog::ErrnoKeeper keep;
    TraceLog *h = as_trace(handle);
    if (h == nullptr) return LOG_ERR_PARAM;
    // Both readers of `ap` work on a copy of it (va_copy), so the caller's
    // list is read once, by exactly one of them.
    return guarded([&]() -> int {
        // Comes before the null test and the mask test on purpose of order: an event is written at
        // any configured level, and its fmt may be null, which goes on to read_params as it is.
        if (level & LOG_LEVEL_EVENT) return write_event(h, eid, file, line, func, fmt, ap);
        if (fmt == nullptr) return LOG_ERR_PARAM;
        // Tested before vformat so that a switched-off level costs no formatting. A null fmt is
        // reported even when the level is off.
        if ((level & h->mask) == 0) return LOG_SUCCESS;
        return trace_text(h, level, file, line, func, vformat(fmt, ap));
    });
}

extern "C" int log_write(void *handle, int level, int eid, const char *file, int line, const char *func,
                         const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = log_vwrite(handle, level, eid, file, line, func, fmt, ap);
    va_end(ap);
    return rc;
}

// Gives 0 for a bad handle rather than an error code, so the result works as a plain condition. It
// looks at the mask alone, although log_vwrite writes events whatever the mask says.
extern "C" int log_level_on(void *handle, int level) {
    vtqlog::CallGuard call;
    TraceLog *h = as_trace(handle);
    return h != nullptr && (level & h->mask) != 0 ? 1 : 0;
}

extern "C" int log_term(void *handle) {
    vtqlog::CallGuard call;
    return end_handle(as_trace(handle));
}

extern "C" int log_get_lastevttime(void *handle, char *buf) {
    vtqlog::CallGuard call;
    // Emptied before the handle is checked, so the caller holds a valid empty string on each
    // failure.
    if (buf != nullptr) buf[0] = '\0';
    TraceLog *h = as_trace(handle);
    if (h == nullptr || buf == nullptr) return LOG_ERR_PARAM;
    try {
        std::lock_guard<std::mutex> g(h->evmu);
        // 1 means that no event has been written through this handle yet; it is also the answer
        // when the lock or the read throws.
        if (h->lastevt.empty()) return 1;
        // buf must have room for 24 bytes: "YYYY/MM/DD hh:mm:ss.mmm" is 23 characters, plus the
        // terminator.
        std::snprintf(buf, 24, "%s", h->lastevt.c_str());
    } catch (...) {
        return 1;
    }
    return LOG_SUCCESS;
}

extern "C" int log_cmdwrite(void *handle, char dest[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN], const char *level, int eid,
                            const char *msg) {
    vtqlog::CallGuard call;
    vtqlog::ErrnoKeeper keep;
    // A null or foreign handle is not an error here: the message is still delivered, with "-" as
    // the module and no trace of the outcome.
    TraceLog *h = as_trace(handle);
    if (dest == nullptr || level == nullptr || msg == nullptr) return LOG_ERR_PARAM;
    // Looking one byte past the limit tells "exactly full" from "too long" without reading further
    // into an overlong string.
    if (strnlen(level, LOG_CMD_LEVELMAX + 1) > LOG_CMD_LEVELMAX) return LOG_ERR_PARAM;
    if (strnlen(msg, LOG_CMD_MSGMAX + 1) > LOG_CMD_MSGMAX) return LOG_ERR_PARAM;

    // The position in this table is the index into want and the case number in the switch below,
    // and for mail and trap the word is also the spool file's name. A new destination has to be
    // added in all of these places.
    static const char *const known[] = {"syslog", "alert", "userlog", "mail", "trap"};
    bool want[5] = {false, false, false, false, false};
    int count = 0;
    for (int i = 0; i < LOG_CMD_DESTNUM; ++i) {
        size_t n = strnlen(dest[i], LOG_CMD_DESTLEN);
        // The first empty slot ends the list; slots after it are not looked at.
        if (n == 0) break;
        if (n == LOG_CMD_DESTLEN) return LOG_ERR_PARAM;  // not terminated in its slot
        int k = 0;
        while (k < 5 && std::strcmp(dest[i], known[k]) != 0) ++k;
        if (k == 5) return LOG_ERR_PARAM;
        // A destination named twice sets the same flag and is served once. The whole list is
        // checked before anything is sent, so an unknown name delivers nothing.
        want[k] = true;
        ++count;
    }
    if (count == 0) return LOG_ERR_PARAM;

    return guarded([&]() -> int {
        // The handle's install directory comes first; without one, it is looked up at the time of
        // the call.
        std::string inst = (h != nullptr && !h->install.empty()) ? h->install : vtqlog::install_dir();
        if (inst.empty()) return LOG_ERR_INSTALL;
        std::string spool = inst + "/work/cmdlog";
        // Checked ahead of the deliveries, so with mail or trap wanted and the spool unusable,
        // nothing goes out, not even to syslog.
        if ((want[3] || want[4]) && !usable_dir(spool, true)) {
            if (h != nullptr)
                trace_text(h, LOG_LEVEL_ERR, "log", __LINE__, "log_cmdwrite",
                           "event service spool " + spool + " is not usable");
            return LOG_ERR_SERVICE;
        }

        const std::string module = h != nullptr ? h->module : std::string("-");
        const std::string text = vtqlog::one_line(msg, LOG_CMD_MSGMAX);
        const std::string ts = vtqlog::timestamp_now();
        std::string body = std::string(level) + " " + std::to_string(eid) + " " + module + ": " + text;
        std::string rec = ts + " " + body + "\n";
        int rc = LOG_SUCCESS;
        // Deliveries run in the order of known, not of dest. A failure does not stop the ones
        // after it; it only makes the final result LOG_ERR_IO.
        for (int k = 0; k < 5; ++k) {
            if (!want[k]) continue;
            bool ok = true;
            switch (k) {
            case 0:
                // The message goes through "%s" so that percent signs in it are not taken as
                // conversions.
                syslog(LOG_USER | syslog_priority(level), "%s", body.c_str());
                break;
            case 1: {
                // The alert record takes msg as given and its own time, while the other
                // destinations share text and ts.
                LOG_ALERT_RECORD a = alert_of(eid, level, module, msg);
                ok = vtqlog::alert_append(inst + "/log", a) == LOG_SUCCESS;
                break;
            }
            case 2: {
                std::string dir = inst + "/log";
                ok = vtqlog::make_dirs(dir);
                if (ok) {
                    // Opened for this one record, since the user log belongs to no handle. The
                    // current and previous files have fixed names.
                    RotatingFile f(dir + "/userlog.log.cur", LOG_DEFAULT_SIZE, 1, dir + "/userlog.log.pre");
                    ok = f.append(userlog_record(ts, eid, level, module, text));
                }
                break;
            }
            default: {
                RotatingFile f(spool + "/" + known[k] + ".spool", 0, 1);  // the service empties it
                ok = f.append(rec);
                break;
            }
            }
            // The outcome is traced at DETAIL or ERROR, so a success shows only if the configured
            // level lets it through. The result of the trace write does not affect rc.
            if (h != nullptr)
                trace_text(h, ok ? LOG_LEVEL_DETAIL : LOG_LEVEL_ERR, "log", __LINE__, "log_cmdwrite",
                           std::string(ok ? "delivered to " : "could not deliver to ") + known[k] + " (eid=" +
                               std::to_string(eid) + ")");
            if (!ok) rc = LOG_ERR_IO;
        }
        return rc;
    });
}

namespace {
// Declared ahead because log_chg_param uses it before its definition; both unnamed namespaces in
// this file are the same one.
int chg_param(const char *type, int level, int size, int option);
}

extern "C" int log_chg_param(const char *type, int level, int size, int option) {
    vtqlog::CallGuard call;
    vtqlog::ErrnoKeeper keep;
    return guarded([&]() { return chg_param(type, level, size, option); });
}

namespace {
// Removes the temporary files ".<type>.tmp.<pid>" of writers that ended
// before their rename (killed mid-change): those whose process is gone.
// A file of a live process, this one's included, is left alone.
void remove_stale_tmp(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    // The clean-up is a courtesy to later calls: if the folder cannot be read, the parameter
    // change goes on without it.
    if (d == nullptr) return;
    const pid_t self = getpid();
    while (const struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        // The search starts after the leading dot. In ".abc.tmp.123" the mark is ".tmp." and the
        // digits are "123"; a mark right after the dot would mean an empty type and is skipped.
        const char *mark = name[0] == '.' ? std::strstr(name + 1, ".tmp.") : nullptr;
        if (mark == nullptr || mark == name + 1) continue;
        const char *digits = mark + 5;
        char *end = nullptr;
        // strtol reports overflow only through errno, so it has to be cleared before each call.
        errno = 0;
        long pid = std::strtol(digits, &end, 10);
        // strtol would also take leading blanks or a sign, hence the test of the first character.
        // Anything after the digits, or a value outside 1 to INT32_MAX, means the file is not one
        // of ours.
        if (*digits < '0' || *digits > '9' || *end != '\0' || errno != 0 || pid <= 0 || pid > INT32_MAX) continue;
        if (static_cast<pid_t>(pid) == self) continue;
        // Signal 0 sends nothing and only asks whether the process exists. ESRCH alone proves it
        // is gone; EPERM, for one, means it runs under another user. If the number has been reused
        // by another process, the file stays until that one ends.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // alive (or not ours to judge)
        unlinkat(dirfd(d), name, 0);
    }
    closedir(d);
}

int chg_param(const char *type, int level, int size, int option) {
    // type becomes the name of the parameter file, so it is checked before any path is built from
    // it.
    if (!vtqlog::plain_word(type, 31)) return LOG_ERR_PARAM;
    if (level < -1 || level > 65535 || size < 0) return LOG_ERR_PARAM;
    std::string inst = vtqlog::install_dir();
    if (inst.empty()) return LOG_ERR_INSTALL;
    std::string dir = inst + "/work/logparam";
    if (!vtqlog::make_dirs(dir)) return LOG_ERR_IO;
    remove_stale_tmp(dir);
    std::string content = "level=" + std::to_string(level) + "\nsize=" + std::to_string(size) +
                          "\noption=" + std::to_string(option) + "\n";
    std::string final_path = dir + "/" + type;
    // The temporary file lies in the same folder so that rename can replace the old file in one
    // step: a reader sees the old parameters or the complete new ones, not a part.
    std::string tmp = dir + "/." + type + ".tmp." + std::to_string(getpid());
    // A leftover of an earlier process with the same number is skipped by remove_stale_tmp, so
    // O_TRUNC has to empty it here. O_NOFOLLOW refuses a symbolic link in its place.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return LOG_ERR_IO;
    // A short write counts as a failure, since a cut file must not be renamed over a good one.
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // close stands before "&& ok" so that the descriptor is released even after a failed write.
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), final_path.c_str()) != 0) {
        unlink(tmp.c_str());
        return LOG_ERR_IO;
    }
    return LOG_SUCCESS;
}
}  // namespace

extern "C" int log_util_init(const char *name, void **handle, int kind, int level, int size, int gennum,
                             int option, void *reserve, const char *path) {
    vtqlog::CallGuard call;
    if (handle == nullptr) return LOG_ERR_PARAM;
    *handle = nullptr;
    // name must be a single path component, because it is appended to a folder below.
    if (name == nullptr || *name == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0)
        return LOG_ERR_PARAM;
    std::string inst = vtqlog::install_dir();
    std::string file;
    if (path == nullptr || *path == '\0') {
        if (inst.empty()) return LOG_ERR_INSTALL;
        file = inst + "/log/" + name;
    } else {
        std::string p;
        if (!resolve(path, inst, p)) return LOG_ERR_INSTALL;
        auto pos = p.rfind('/');
        std::string last = pos == std::string::npos ? p : p.substr(pos + 1);
        struct stat st;
        bool is_dir = stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        // path may name the log file itself or its folder. With name "a.log", both "/x/a.log" and
        // "/x" give "/x/a.log"; if "/x/a.log" is an existing directory, the file is
        // "/x/a.log/a.log". The test for "/" avoids a double slash.
        file = (last == name && !is_dir) ? p : (p == "/" ? p : p + "/") + name;
    }
    if (!vtqlog::make_dirs(vtqlog::dir_of(file))) return LOG_ERR_IO;
    // Out-of-range counts are moved to the nearest limit rather than refused: 0 becomes 1 and 150
    // becomes 99.
    if (gennum < 1) gennum = 1;
    if (gennum > 99) gennum = 99;
    return new_handle<UtilLog>(handle, file, vtqlog::size_limit(size), gennum, false);
}

extern "C" int log_util_write(void *handle, const char *fmt, ...) {
    vtqlog::CallGuard call;
    vtqlog::ErrnoKeeper keep;
    UtilLog *h = as_util(handle);
    if (h == nullptr || fmt == nullptr) return LOG_ERR_PARAM;
    va_list ap;
    va_start(ap, fmt);
    int rc = guarded([&]() -> int {
        // performance lines are whole; plain records keep their first 481 bytes
        std::string text = vtqlog::one_line(vformat(fmt, ap), h->perf ? std::string::npos : LOG_UTIL_RECORD_MAX);
        std::string ts = vtqlog::timestamp_now();
        // On a performance log only the time is quoted here; the caller's text goes in as it is
        // and has to bring its own commas and quotes.
        std::string rec = h->perf ? "\"" + ts + "\"," + text + "\n" : ts + " " + text + "\n";
        return h->file.append(std::move(rec)) ? LOG_SUCCESS : LOG_ERR_IO;
    });
    // Reached even when formatting threw, because guarded has turned the exception into a code by
    // then.
    va_end(ap);
    return rc;
}

extern "C" int log_util_term(void *handle) {
    vtqlog::CallGuard call;
    return end_handle(as_util(handle));
}

extern "C" int log_util_perf_init(void **handle, const char *type, int kind) {
    vtqlog::CallGuard call;
    if (handle == nullptr) return LOG_ERR_PARAM;
    *handle = nullptr;
    const char *folder = nullptr;
    // The kind only picks the folder. Type "x" of the group kind is written to
    // "perf/cluster/group/x.cur" below the install directory, with "x.pre" as the previous file.
    switch (kind) {
    case LOG_PERF_KIND_GROUP:
        folder = "group";
        break;
    case LOG_PERF_KIND_RESOURCE:
        folder = "resource";
        break;
    case LOG_PERF_KIND_MONITOR:
        folder = "monitor";
        break;
    case LOG_PERF_KIND_HEARTBEAT:
        folder = "heartbeat";
        break;
    default:
        return LOG_ERR_PARAM;
    }
    if (!vtqlog::plain_word(type, 63)) return LOG_ERR_PARAM;
    std::string inst = vtqlog::install_dir();
    if (inst.empty()) return LOG_ERR_INSTALL;
    std::string dir = inst + "/perf/cluster/" + folder;
    if (!vtqlog::make_dirs(dir)) return LOG_ERR_IO;
    const std::string base = dir + "/" + type;
    return new_handle<UtilLog>(handle, base + ".cur", LOG_DEFAULT_SIZE, 1, true, base + ".pre");
}

// The start time lives in the caller's block and no handle is needed yet, so several measurements
// can run at once, each with its own LOG_PERF_INFO.
extern "C" int log_util_perf_start(LOG_PERF_INFO *info, int option, void *reserve) {
    if (info == nullptr) return LOG_ERR_PARAM;
    gettimeofday(&info->start, nullptr);
    info->flag = 1;
    return LOG_SUCCESS;
}

extern "C" int log_util_perf_end(void *handle, LOG_PERF_INFO *info, const char *name, const char *instruction,
                                 const char *result_text, int result, int option, void *reserve) {
    vtqlog::CallGuard call;
    vtqlog::ErrnoKeeper keep;
    UtilLog *h = as_util(handle);
    // A plain log is refused even though it has the same type, since its files do not hold these
    // columns.
    if (h == nullptr || !h->perf || info == nullptr) return LOG_ERR_PARAM;
    return guarded([&]() -> int {
        struct timeval end;
        gettimeofday(&end, nullptr);
        // The microsecond part may be negative and corrects the seconds: from 10 s 900000 us to 12
        // s 100000 us is 2000 - 800 = 1200 ms.
        long long ms = (static_cast<long long>(end.tv_sec) - info->start.tv_sec) * 1000 +
                       (static_cast<long long>(end.tv_usec) - info->start.tv_usec) / 1000;
        if (ms < 0) ms = 0;  // the wall clock went back
        // time first, the name second and the elapsed time last: where the
        // readers of these files look for them
        std::string line = csv_field(vtqlog::timestamp(end).c_str()) + "," + csv_field(name) + "," +
                           csv_field(instruction) + "," + csv_field(result_text) + "," +
                           csv_field(std::to_string(result).c_str()) + "," +
                           csv_field(vtqlog::timestamp(info->start).c_str()) + "," +
                           csv_field(std::to_string(ms).c_str());
        // Done after quoting, so a line break inside a field cannot split the record. There is no
        // length limit, because a cut would lose the elapsed time at the end.
        line = vtqlog::one_line(line, std::string::npos) + "\n";
        return h->file.append(std::move(line)) ? LOG_SUCCESS : LOG_ERR_IO;
    });
}

extern "C" int log_util_perf_term(void *handle) { return log_util_term(handle); }

// ---- records written from a signal handler ------------------------------------
namespace {

// Appends text to a fixed buffer without allocating; stops at its end.
struct SafeBuf {
    char *buf;
    size_t cap;
    size_t len = 0;
    void put(const char *s) {
        for (; s != nullptr && *s != '\0' && len < cap; ++s) buf[len++] = *s;
    }
    void putc(char c) {
        if (len < cap) buf[len++] = c;
    }
    // Decimal, at least `width` digits (zero-filled).
    void num(long long v, int width = 1) {
        char d[24];
        int n = 0;
        bool neg = v < 0;
        // The sign is removed in unsigned arithmetic, since negating the smallest long long would
        // overflow.
        unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        // Digits come out lowest first and are written back in reverse. The loop runs at least
        // once so that 0 gives "0".
        do {
            d[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0 && n < 24);
        if (neg) putc('-');
        // width counts digits without the sign: num(7, 3) writes "007" and num(-5, 2) writes
        // "-05".
        for (int i = n; i < width; ++i) putc('0');
        while (n > 0) putc(d[--n]);
    }
};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, int &y, int &m, int &d) {
    // Moves day 0 to 1 March of year 0. With years starting in March, the leap day is the last day
    // of a year and needs no special case.
    z += 719468;
    // An era is 400 years, or 146097 days. Division rounds towards zero, so negative counts are
    // shifted first to round down.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. For day 0: era 4, doe 135080, yoe 369, doy 306, so mp is 10
    // and the day 1, which gives 1 January.
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year before, hence the extra 1: 369 + 1600 +
    // 1 = 1970.
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

}  // namespace

extern "C" int log_write_sigsafe(void *handle, int level, const char *file, int line, const char *func,
                                 const char *text) {
    // The interrupted code may be about to read errno, so it is put back at the end. The early
    // returns below come before any call that could change it.
    const int saved = errno;
    auto *h = static_cast<TraceLog *>(handle);
    if (h == nullptr || h->magic != kTraceMagic || text == nullptr) return LOG_ERR_PARAM;
    if ((level & h->mask) == 0) return LOG_SUCCESS;

    // The record is built on the stack, since a signal handler must not allocate. The 512 bytes
    // beyond the text limit are for the head.
    char rec[LOG_TEXT_MAX + 512];
    // The capacity is one byte short of the array, so the closing newline has room even when the
    // rest was cut.
    SafeBuf b{rec, sizeof rec - 1};
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const long long local = static_cast<long long>(ts.tv_sec) + h->utcoff;
    long long days = local / 86400, secs = local % 86400;
    // The remainder takes the sign of the dividend, so a time before 1970 needs moving back a day:
    // local = -1 gives secs 86399 on day -1.
    if (secs < 0) {
        secs += 86400;
        days -= 1;
    }
    int y = 0, mo = 0, d = 0;
    civil_from_days(days, y, mo, d);
    b.num(y, 4), b.putc('/'), b.num(mo, 2), b.putc('/'), b.num(d, 2), b.putc(' ');
    b.num(secs / 3600, 2), b.putc(':'), b.num(secs / 60 % 60, 2), b.putc(':'), b.num(secs % 60, 2), b.putc('.');
    b.num(ts.tv_nsec / 1000000, 3);
    b.put(" ["), b.num(getpid()), b.putc(':'), b.num(static_cast<long long>(syscall(SYS_gettid))), b.put("] ");
    static const char *const names[] = {"ERROR", "WARN", "INFO", "DETAIL", "TRACE", "FINE"};
    // The level word as level_name gives it: a name, else "L" and four
    // upper-case hex digits.
    char hexword[6] = {'L', '0', '0', '0', '0', '\0'};
    // Fills the digits from the right: the lowest four bits go to position 4, just before the
    // terminator.
    for (int i = 0; i < 4; ++i)
        hexword[4 - i] = "0123456789ABCDEF"[(static_cast<unsigned>(level) >> (4 * i)) & 0xfu];
    const char *word = hexword;
    for (int i = 0; i < 6; ++i)
        if (level & (1 << i)) {
            word = names[i];
            break;
        }
    b.put(word), b.putc(' '), b.put(source_name(file)), b.putc(':'), b.num(line), b.putc(' ');
    b.put(func != nullptr ? func : "-"), b.put(": ");
    const size_t text_start = b.len;
    // as one_line writes a text: line ends as blanks, other control
    // characters escaped, cut at LOG_TEXT_MAX bytes
    for (const char *p = text; *p != '\0'; ++p) {
        // Read as unsigned so that bytes from 0x80 up are not taken for control characters; they
        // pass unchanged.
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool control = c != '\n' && c != '\r' && c != '\t' && (c < 0x20 || c == 0x7f);
        // An escape such as \x1b takes four bytes and is counted in full before it is written, so
        // the limit cannot leave half of one.
        if (b.len - text_start + (control ? 4 : 1) > LOG_TEXT_MAX) break;
        if (control) {
            b.putc('\\'), b.putc('x'), b.putc("0123456789abcdef"[c >> 4]), b.putc("0123456789abcdef"[c & 0xf]);
        } else {
            b.putc(c == '\n' || c == '\r' ? ' ' : *p);
        }
    }
    rec[b.len++] = '\n';

    int rc = LOG_ERR_IO;
    // The file is opened anew for each record and written directly, not through
    // RotatingFile::append, so no rotation takes place in a signal handler.
    int fd = open(h->trace.path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        // The record goes out in a single write, and O_APPEND places it at the end of the file as
        // it is at that moment, after anything other writers have added.
        if (write(fd, rec, b.len) == static_cast<ssize_t>(b.len)) rc = LOG_SUCCESS;
        close(fd);
    }
    errno = saved;
    return rc;
}

extern "C" int log_alert_append(LOG_ALERT_RECORD *rec) {
    vtqlog::CallGuard call;
    vtqlog::ErrnoKeeper keep;
    if (rec == nullptr) return LOG_ERR_PARAM;
    return guarded([&]() -> int {
        std::string inst = vtqlog::install_dir();
        if (inst.empty()) return LOG_ERR_INSTALL;
        // The same store that log_cmdwrite uses for its "alert" destination and that
        // log_alert_read reads.
        return vtqlog::alert_append(inst + "/log", *rec);
    });
}

extern "C" int log_alert_read(LOG_ALERT_RECORD *out, int room, int skip, int *filled, int *total) {
    vtqlog::CallGuard call;
    vtqlog::ErrnoKeeper keep;
    // out may be null only when room is 0. Both counters are set to 0 after this check, so they
    // are defined even if the install directory is unknown or the read fails.
    if (filled == nullptr || total == nullptr || room < 0 || skip < 0 || (out == nullptr && room > 0))
        return LOG_ERR_PARAM;
    *filled = 0;
    *total = 0;
    return guarded([&]() -> int {
        std::string inst = vtqlog::install_dir();
        if (inst.empty()) return LOG_ERR_INSTALL;
        return vtqlog::alert_read(inst + "/log", out, room, skip, filled, total);
    });
}
