// The context, the trace log, the platform data and the utilities of the
// log bridge (aw_common.h).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "aw_common.h"
#include "cs_dir.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Holds the process-wide context and the helpers that work on it: the trace log, the platform data
// with its stop eventfd, path building, time, files and configuration lists. The log handle lives
// in the context, and log messages are dropped until log initialisation has stored it. The path
// builders start from the install path in the context, so that must be filled in before they are
// used. Most helpers return an AW_ERR code and log the cause where it occurs, and string builders
// leave an empty string when the result does not fit.
AW_CONTEXT gContext;

// ---- trace log ----------------------------------------------------------------

int aw_loginit(void) {
    // Checked here as well as in aw_loginit_wrap, so that a repeated call does not read the
    // configuration again.
    if (gContext.loghandle != nullptr) return AW_ERR_SUCCESS;
    int level = 4, size = 1000000;
    int n = sizeof(int);
    // A missing or unreadable setting is not an error. The default is assigned again in case the
    // failed call changed the variable.
    if (xmllib_get_value("/root/dbridge/log/level", VTQ_XMLTYPE_INT, &level, &n) != VTQ_XMLERR_SUCCESS) level = 4;
    // The length is passed by address and may have been changed by the first call, so it is set
    // again.
    n = sizeof(int);
    if (xmllib_get_value("/root/dbridge/log/size", VTQ_XMLTYPE_INT, &size, &n) != VTQ_XMLERR_SUCCESS) size = 1000000;
    return aw_loginit_wrap(level, size);
}

// Does nothing when a log is already open, so a second call with another level or size has no
// effect until aw_logterm has run.
int aw_loginit_wrap(int level, int size) {
    if (gContext.loghandle != nullptr) return AW_ERR_SUCCESS;
    void *h = nullptr;
    if (log_init("dbridge", &h, level, size, nullptr) != 0 || h == nullptr) return AW_ERR_OTHER;
    gContext.loghandle = h;
    return AW_ERR_SUCCESS;
}

// Clearing the handle makes later messages drop silently and lets the log be opened again. No lock
// guards it, so other threads should have stopped logging by then.
void aw_logterm(void) {
    if (gContext.loghandle == nullptr) return;
    log_term(gContext.loghandle);
    gContext.loghandle = nullptr;
}

void aw_logwrite(int level, const char *file, int line, const char *func, const char *fmt, ...) {
    void *h = gContext.loghandle;
    if (h == nullptr || fmt == nullptr) return;
    // The log library formats (cutting at 4095 bytes) and keeps errno.
    va_list ap;
    va_start(ap, fmt);
    log_vwrite(h, level, 0, file, line, func, fmt, ap);
    va_end(ap);
}

// ---- platform data --------------------------------------------------------------

int aw_alloc_internal_data(void) {
    auto *d = static_cast<AWL_CONTEXT_DATA *>(calloc(1, sizeof(AWL_CONTEXT_DATA)));
    if (d == nullptr) {
        AW_LOG(AW_LOG_ERR, "calloc() failed (errno=%d)", errno);
        return AW_ERR_ALLOC;
    }
    // Non-blocking, so raising the stop event never stalls the thread doing it; close-on-exec, so
    // child programs do not inherit the descriptor.
    d->stop_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->stop_efd < 0) {
        AW_LOG(AW_LOG_ERR, "eventfd() failed (errno=%d)", errno);
        free(d);
        return AW_ERR_OTHER;
    }
    // calloc left these at 0, which is a valid descriptor number, so unused ones are marked with
    // -1.
    d->inotify_fd = -1;
    d->logdir_wd = -1;
    d->userlog_wd = -1;
    d->userlog_data.fd = -1;
    d->userlog_data.pos = 0;
    d->state_file.fd = -1;
    d->state_file.pmap = nullptr;
    // Published only when fully set up, so a failure leaves the context untouched. Free an earlier
    // block first, since the pointer is simply replaced.
    gContext.internal_data = d;
    return AW_ERR_SUCCESS;
}

// Closes only the stop eventfd. The other descriptors and the state file mapping must be released
// beforehand, because their values go away with the block. A repeated call succeeds and does
// nothing.
int aw_free_internal_data(void) {
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    if (d == nullptr) return AW_ERR_SUCCESS;
    if (d->stop_efd >= 0) close(d->stop_efd);
    free(d);
    gContext.internal_data = nullptr;
    return AW_ERR_SUCCESS;
}

// ---- paths ------------------------------------------------------------------------

int aw_join_path(char *out, int size, const char *base, ...) {
    if (out == nullptr || size <= 0 || base == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid argument.");
        return AW_ERR_INVALIDARG;
    }
    // Built in a growing string first, so that the length is checked once, against the complete
    // path.
    std::string s = base;
    va_list ap;
    va_start(ap, base);
    // The argument list has to end with a null pointer; without it the loop would read past the
    // arguments.
    while (const char *part = va_arg(ap, const char *)) {
        s += '/';
        s += part;
    }
    va_end(ap);
    // The terminator needs a byte too: "/a" and "bc" give "/a/bc", five characters, so size must
    // be at least 6.
    if (s.size() >= static_cast<size_t>(size)) {
        out[0] = '\0';
        AW_LOG(AW_LOG_ERR, "snprintf() failed.");
        return AW_ERR_OTHER;
    }
    memcpy(out, s.c_str(), s.size() + 1);
    return AW_ERR_SUCCESS;
}

// snprintf returns the length it wanted to write, so n >= size detects a cut. "/r/a" becomes
// "/r/a.tar.gz", 11 characters, and needs a size of 12.
int aw_join_archive_extension(char *out, int size, const char *path) {
    if (out == nullptr || size <= 0 || path == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid argument");
        return AW_ERR_OTHER;
    }
    int n = snprintf(out, static_cast<size_t>(size), "%s.tar.gz", path);
    if (n < 0 || n >= size) {
        out[0] = '\0';
        AW_LOG(AW_LOG_ERR, "snprintf() failed(ret:%d).", n);
        return AW_ERR_OTHER;
    }
    return AW_ERR_SUCCESS;
}

// Adds no extension: the result is the path itself, copied with a length check. Unlike the archive
// variant, bad arguments give AW_ERR_INVALIDARG.
int aw_join_text_extension(char *out, int size, const char *path) {
    if (out == nullptr || size <= 0 || path == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid argument");
        return AW_ERR_INVALIDARG;
    }
    int n = snprintf(out, static_cast<size_t>(size), "%s", path);
    if (n < 0 || n >= size) {
        out[0] = '\0';
        AW_LOG(AW_LOG_ERR, "snprintf() failed(ret:%d).", n);
        return AW_ERR_OTHER;
    }
    return AW_ERR_SUCCESS;
}

int aw_create_recdir_path(char *out, int size) {
    return aw_join_path(out, size, gContext.inspath, "work", "dbridge", "rec", nullptr);
}

int aw_create_collectdir_path(char *out, int size) {
    return aw_join_path(out, size, gContext.inspath, "work", "dbridge", "collect", nullptr);
}

int aw_create_recfile_path(char *out, int size) {
    return aw_join_path(out, size, gContext.inspath, "work", "dbridge", "rec", "userlog.txt", nullptr);
}

// Only computes the name and creates nothing. The time in it has a resolution of one second, so
// two calls within the same second for the same user and cluster give the same path.
int aw_create_mergedir_path(char *out, int size) {
    char timestr[32];
    int ret = aw_get_timestr(timestr, sizeof timestr, AW_TIMESTR_FMTID0);
    if (ret != AW_ERR_SUCCESS) {
        AW_LOG(AW_LOG_ERR, "aw_get_timestr() failed(ret:%d).", ret);
        return ret;
    }
    char name[AW_PATH_SIZE];
    int n = snprintf(name, sizeof name, "%s_%s_%s_%s", gContext.userid, gContext.clusterid, timestr, "proactanaly");
    if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
        AW_LOG(AW_LOG_ERR, "snprintf() failed(ret:%d).", n);
        return AW_ERR_OTHER;
    }
    return aw_join_path(out, size, gContext.inspath, "work", "dbridge", "collect", name, nullptr);
}

// ---- time -----------------------------------------------------------------------------

int aw_get_timestr(char *buffer, int size, int format) {
    // The format is checked up front, so the else branch below can only mean AW_TIMESTR_FMTID1.
    if (buffer == nullptr || size <= 0 || (format != AW_TIMESTR_FMTID0 && format != AW_TIMESTR_FMTID1)) {
        AW_LOG(AW_LOG_ERR, "invalid fmtid(%d).", format);
        return AW_ERR_INVALIDARG;
    }
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        AW_LOG(AW_LOG_ERR, "gettimeofday() failed (errno=%d)", errno);
        return AW_ERR_OTHER;
    }
    struct tm tm;
    if (localtime_r(&tv.tv_sec, &tm) == nullptr) {
        AW_LOG(AW_LOG_ERR, "localtime_r() failed (errno=%d)", errno);
        return AW_ERR_OTHER;
    }
    int n;
    // The compact form is 14 digits and needs 15 bytes; the other one is 23 characters and needs
    // 24. tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024 and 01. For the
    // milliseconds, 45678 microseconds give 045.
    if (format == AW_TIMESTR_FMTID0)
        n = snprintf(buffer, static_cast<size_t>(size), "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
        n = snprintf(buffer, static_cast<size_t>(size), "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>((tv.tv_usec / 1000) % 1000));
    if (n < 0 || n >= size) {
        buffer[0] = '\0';
        AW_LOG(AW_LOG_ERR, "snprintf() failed(ret:%d).", n);
        return AW_ERR_OTHER;
    }
    return AW_ERR_SUCCESS;
}

// Milliseconds on the monotonic clock, unaffected by changes to the system time. Add a wait time
// to it to get a deadline for aw_thread_cond_wait. It is no calendar time, and 0 signals failure.
uint64_t aw_abstime(void) {
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        AW_LOG(AW_LOG_ERR, "clock_gettime() failed (errno=%d)", errno);
        return 0;
    }
    uint64_t ms;
    awl_ts2msec(&ts, &ms);
    return ms;
}

void awl_msec2ts(uint64_t ms, struct timespec *ts) {
    if (ts == nullptr) return;
    ts->tv_sec = static_cast<time_t>(ms / 1000);
    // The remainder is below 1000, so tv_nsec stays under one second as timed waits require: 1500
    // ms gives 1 s and 500000000 ns.
    ts->tv_nsec = static_cast<long>((ms % 1000) * 1000000);
}

// Fractions of a millisecond are cut off: 1 s and 1999999 ns give 1001. With a null argument
// nothing is written, so the caller's variable keeps its old value.
void awl_ts2msec(const struct timespec *ts, uint64_t *ms) {
    if (ts == nullptr || ms == nullptr) return;
    *ms = static_cast<uint64_t>(ts->tv_sec) * 1000 + static_cast<uint64_t>(ts->tv_nsec) / 1000000;
}

// ---- host name ---------------------------------------------------------------------------

int aw_gethostname_wrap(char *buffer, int length) {
    if (buffer == nullptr || length <= 0) {
        AW_LOG(AW_LOG_ERR, "invalid argument.");
        return AW_ERR_OTHER;
    }
    if (gethostname(buffer, static_cast<size_t>(length)) != 0) {
        AW_LOG(AW_LOG_ERR, "gethostname() failed (errno=%d)", errno);
        return AW_ERR_OTHER;
    }
    // gethostname may leave a truncated name without a terminator, and strchr below needs one.
    buffer[length - 1] = '\0';
    // Keeps only the short name: "node1.lan" becomes "node1".
    if (char *dot = strchr(buffer, '.')) *dot = '\0';
    return AW_ERR_SUCCESS;
}

// Gives only 0 for equal and 1 for different, so it cannot be used for sorting. Null never
// matches, not even another null. Case counts and domains are not removed, so "node1" and
// "node1.lan" differ.
int aw_cmphostname_wrap(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return 1;
    return strcmp(a, b) == 0 ? 0 : 1;
}

// ---- files and folders ---------------------------------------------------------------------

int aw_mkdir_wrap(const char *path) {
    int ret = cs_mkdir(path, gContext.loghandle);
    if (ret == CS_RET_FAIL_EXIST) {
        // "exists" is success only when it is a folder: a file of that name
        // would make every later step fail far from the cause.
        struct stat st;
        // stat follows symbolic links, so a link to a folder is accepted as well.
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return AW_ERR_SUCCESS;
    } else if (ret == CS_RET_SUCCESS) {
        return AW_ERR_SUCCESS;
    }
    AW_LOG(AW_LOG_ERR, "cs_mkdir(%s) failed (ret=%d)", path == nullptr ? "(null)" : path, ret);
    return AW_ERR_OTHER;
}

// Uses rename, which does not work across file systems; such a move ends as AW_ERR_OTHER.
int aw_mvdir_wrap(const char *source, const char *target) {
    if (source == nullptr || target == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid argument.");
        return AW_ERR_OTHER;
    }
    if (rename(source, target) == 0) return AW_ERR_SUCCESS;
    // Saved because the lstat call below can overwrite errno, and the log should show the reason
    // from rename.
    int err = errno;
    struct stat st;
    // ENOENT can also mean that the target's parent folder is missing. Only when the source itself
    // is gone is AW_ERR_NOTFOUND returned, without an error in the log, so that callers can treat
    // it as a normal case.
    if (err == ENOENT && lstat(source, &st) != 0 && errno == ENOENT) return AW_ERR_NOTFOUND;
    AW_LOG(AW_LOG_ERR, "rename(%s,%s) failed (errno=%d)", source, target, err);
    return AW_ERR_OTHER;
}

int aw_rmdir_wrap(const char *path) {
    int ret = cs_rmdir(path, gContext.loghandle);
    if (ret == CS_RET_SUCCESS) return AW_ERR_SUCCESS;
    AW_LOG(AW_LOG_ERR, "cs_rmdir(%s) failed (ret=%d)", path == nullptr ? "(null)" : path, ret);
    return AW_ERR_OTHER;
}

namespace {
// Lets a unique_ptr close a stdio stream on every way out of a function.
struct FileCloser {
    void operator()(FILE *f) const {
        if (f != nullptr) fclose(f);
    }
};
}  // namespace

// Overwrites an existing target. On a failure during copying the partly written target stays
// behind, so the caller has to deal with it.
int aw_cpfile_wrap(const char *source, const char *target) {
    if (source == nullptr || target == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid argument");
        return AW_ERR_OTHER;
    }
    FILE *in = fopen(source, "rbe");
    if (in == nullptr) {
        AW_LOG(AW_LOG_ERR, "fopen(%s) failed (errno=%d)", source, errno);
        return AW_ERR_OTHER;
    }
    std::unique_ptr<FILE, FileCloser> in_guard(in);
    // Not put under a guard, because the result of its fclose matters; each error path below
    // therefore closes it by hand.
    FILE *out = fopen(target, "wbe");
    if (out == nullptr) {
        AW_LOG(AW_LOG_ERR, "fopen(%s) failed (errno=%d)", target, errno);
        return AW_ERR_OTHER;
    }
    char block[4096];
    for (;;) {
        size_t n = fread(block, 1, sizeof block, in);
        // A short read means either the end of the file or an error, and only ferror tells them
        // apart.
        if (n < sizeof block && ferror(in)) {
            AW_LOG(AW_LOG_ERR, "fread() failed (errno=%d)", errno);
            fclose(out);
            return AW_ERR_OTHER;
        }
        if (n > 0 && fwrite(block, 1, n, out) != n) {
            AW_LOG(AW_LOG_ERR, "fwrite() failed (errno=%d)", errno);
            fclose(out);
            return AW_ERR_OTHER;
        }
        // A file of exactly 8192 bytes takes three reads: 4096, 4096 and 0, the last of which ends
        // the loop.
        if (n < sizeof block) break;
    }
    // Buffered data may reach the file only now, so a full disk can first show up here.
    if (fclose(out) != 0) {
        AW_LOG(AW_LOG_ERR, "fclose() failed (errno=%d)", errno);
        return AW_ERR_OTHER;
    }
    return AW_ERR_SUCCESS;
}

// Adds the newline itself, so the line should come without one. The file is created if it does not
// exist.
int aw_append_file(const char *path, const char *line) {
    if (path == nullptr || line == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid argument");
        return AW_ERR_OTHER;
    }
    FILE *f = fopen(path, "ae");
    if (f == nullptr) {
        AW_LOG(AW_LOG_ERR, "fopen(%s) failed (errno=%d)", path, errno);
        return AW_ERR_OTHER;
    }
    int ret = AW_ERR_SUCCESS;
    if (fputs(line, f) == EOF) {
        AW_LOG(AW_LOG_ERR, "fputs() failed (errno=%d)", errno);
        ret = AW_ERR_OTHER;
    } else if (fputc('\n', f) == EOF) {
        AW_LOG(AW_LOG_ERR, "fputc() failed (errno=%d)", errno);
        ret = AW_ERR_OTHER;
    }
    // The stream is closed in any case, but a close error is reported only if no earlier write
    // error was.
    if (fclose(f) != 0 && ret == AW_ERR_SUCCESS) {
        AW_LOG(AW_LOG_ERR, "fclose() failed (errno=%d)", errno);
        ret = AW_ERR_OTHER;
    }
    return ret;
}

// Returns a pointer into the given path, not a copy, so it lives only as long as the path.
// "/a/b.txt" gives "b.txt", and a path ending in a slash gives an empty name.
const char *aw_find_filename(const char *path) {
    if (path == nullptr) return nullptr;
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

// ---- memory and byte order -------------------------------------------------------------------------

void *aw_global_alloc_wrap(size_t size) {
    // malloc(0) may return null, so one byte is requested instead and null always means failure.
    void *p = malloc(size == 0 ? 1 : size);
    if (p == nullptr) AW_LOG(AW_LOG_ERR, "malloc(%zu) failed(%d).", size, errno);
    return p;
}

void aw_global_free_wrap(void *p) { free(p); }

uint32_t aw_ntohl_wrap(uint32_t v) { return ntohl(v); }
uint32_t aw_htonl_wrap(uint32_t v) { return htonl(v); }

// ---- configuration ------------------------------------------------------------------------------------

int aw_alloc_xmlenumvalue(const char *path, char **buffer, int *size) {
    if (path == nullptr || buffer == nullptr || size == nullptr) {
        AW_LOG(AW_LOG_ERR, "invalid argument.");
        return AW_ERR_OTHER;
    }
    int need = 0;
    // The first call passes no buffer and only asks for the needed size, so "not enough size" is
    // an expected answer here.
    int rc = xmllib_enum_value(path, nullptr, &need);
    if (rc == VTQ_XMLERR_NOTEXIST_PATH) {
        AW_LOG(AW_LOG_FINE, "xmllib_enum_value(%s) not found.", path);
        return AW_ERR_NOTFOUND;
    }
    if (rc != VTQ_XMLERR_NOTENOUGH_SIZE && rc != VTQ_XMLERR_SUCCESS) {
        AW_LOG(AW_LOG_ERR, "xmllib_enum_value(%s) failed(ret:%d).", path, rc);
        return AW_ERR_GETVALUE;
    }
    if (need < 0) need = 0;
    // An empty list still gets a zeroed buffer, with *size set to 0, so after success the caller
    // always has a block to release with free.
    size_t bytes = need > 0 ? static_cast<size_t>(need) : AW_NAME_SIZE;
    auto *buf = static_cast<char *>(calloc(1, bytes));
    if (buf == nullptr) {
        AW_LOG(AW_LOG_ERR, "calloc(%zu) failed(%d).", bytes, errno);
        return AW_ERR_ALLOC;
    }
    if (need > 0) {
        int got = need;
        rc = xmllib_enum_value(path, buf, &got);
        if (rc != VTQ_XMLERR_SUCCESS || got != need) {
            // The list changed between the two calls (a reload): report it
            // rather than hand out a partly filled buffer.
            AW_LOG(AW_LOG_ERR, "xmllib_enum_value(%s) failed(ret:%d).", path, rc);
            free(buf);
            return AW_ERR_OTHER;
        }
    }
    *buffer = buf;
    *size = need;
    return AW_ERR_SUCCESS;
}

// Compares plain ASCII ranges, so the result does not depend on the locale and negative values are
// simply rejected. The result is an AW_ERR code, not a truth value.
int aw_check_alnum(int c) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return AW_ERR_SUCCESS;
    return AW_ERR_NOTFOUND;
}
