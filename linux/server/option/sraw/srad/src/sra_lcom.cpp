// Log utility of the system-resource programs (see sra_lcom.h).
#include "sra_lcom.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vtqlog.h"
#include "vtqxml.h"

// Keeps the log paths and identifier in process-wide variables, writes trace lines to them, and
// looks after the size and number of log files. lcom_log_init has to run first, because
// lcom_putlog drops lines while the trace path is empty. The archiving path runs from
// srm_com_logctl, which renames a file that has grown too large, through srm_util_compress, which
// builds a tar command, to srm_util_cmd_exec, which forks a shell and polls for its end. Failures
// on this path are written with the same lcom_putlog, so the logger itself must not call back into
// archiving.
char log_ident[20];
char srm_race_log_path[SRM_LOG_PATH_SIZE];
char srm_local_syslog_path[SRM_LOG_PATH_SIZE];
int srm_com_debug = 0;
int srm_util_cmd_timeout = 0;
void *phandle = nullptr;

namespace {

// Includes the closing NUL, so a longer message is cut at 16383 characters.
constexpr size_t kMsgSize = 16384;
constexpr size_t kStampLen = 14;  // YYYYMMDDhhmmss

// Types other than 1 get the pair of names; a null syslog name makes set_paths store an empty
// path, which lcom_putlog takes as no local syslog.
const char *file_names(int type, const char **syslog_name) {
    if (type == 1) {
        *syslog_name = nullptr;
        return "hasrm_srmadmin.log";
    }
    *syslog_name = "srm_syslog.log";
    return "srm_trace.log";
}

// Sets both paths for `type` in `dir` (ending with '/'); false when they do
// not fit.
bool set_paths(const std::string &dir, int type) {
    const char *sys = nullptr;
    std::string trace = dir + file_names(type, &sys);
    std::string syslog = sys != nullptr ? dir + sys : std::string();
    // Both lengths are tested before either buffer is written, so a refusal leaves the earlier
    // pair of paths intact.
    if (trace.size() >= SRM_LOG_PATH_SIZE || syslog.size() >= SRM_LOG_PATH_SIZE) return false;
    snprintf(srm_race_log_path, sizeof srm_race_log_path, "%s", trace.c_str());
    snprintf(srm_local_syslog_path, sizeof srm_local_syslog_path, "%s", syslog.c_str());
    return true;
}

// Fixed-width fields with the year first make name order follow time order, which the search for
// the oldest archive relies on: 5 March 2024 07:08:09 gives 20240305070809.
std::string stamp(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

bool all_digits(const std::string &s, size_t from, size_t n) {
    // Guards the loop below: a name too short to hold n characters after from is refused before it
    // is indexed.
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

namespace sra {
// An inner quote closes the quoted text, adds an escaped quote and opens it again, so it's becomes
// 'it'\''s' and the shell sees one word.
std::string shell_quote(const std::string &value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
}  // namespace sra

void lcom_log_init(const char *dir, const char *ident, int type) {
    snprintf(log_ident, sizeof log_ident, "%s", ident != nullptr ? ident : "");
    // Clearing both paths first keeps a repeated call from going on with the old files when no new
    // path can be set.
    srm_race_log_path[0] = '\0';
    srm_local_syslog_path[0] = '\0';

    char home[512];
    // The default goes in before dir is looked at, so the messages about a bad dir already have a
    // file to go to.
    if (xmllib_get_installpath(home, sizeof home) == 0) {
        std::string def = std::string(home) + "/log/ha/sra/";
        if (def.size() < 1024) set_paths(def, type);
    }

    if (dir == nullptr) {
        lcom_putlog(2, "%s is nothing.", "LOG_FILE_PATH");
        // This return comes before the TRACE START line, so a null dir yields the "is nothing"
        // line in its place.
        return;
    }
    size_t len = strlen(dir);
    struct stat st;
    if (len == 0 || len >= 512) {
        lcom_putlog(5, "%s (%s) is too long, or nothing was specified.", "LOG_FILE_PATH", dir);
        log_write(phandle, LOG_LEVEL_EVENT, 128, nullptr, 0, nullptr, "ss", "LOG_FILE_PATH", dir);
    } else if (stat(dir, &st) != 0) {
        lcom_putlog(5, "%s (%s) was not found.", "LOG_FILE_PATH", dir);
        log_write(phandle, LOG_LEVEL_EVENT, 110, nullptr, 0, nullptr, "ss", "LOG_FILE_PATH", dir);
    } else if (!S_ISDIR(st.st_mode)) {
        lcom_putlog(5, "%s (%s) is not a directory.", "LOG_FILE_PATH", dir);
        log_write(phandle, LOG_LEVEL_EVENT, 129, nullptr, 0, nullptr, "ss", "LOG_FILE_PATH", dir);
    } else {
        // The name is appended directly, so dir must end with '/': "/tmp" would give
        // "/tmpsrm_trace.log". At most 511 characters plus the longest name, 18, stay below the
        // 563-byte limit.
        set_paths(dir, type);
    }
    if (log_ident[0] != '\0')
        lcom_putlog(2, "**** TRACE START (%s) ****", log_ident);
    else
        lcom_putlog(2, "**** TRACE START ****");
}

void lcom_putlog(int level, const char *fmt, ...) {
    if (level <= 0 || (level == 1 && srm_com_debug == 0)) return;
    if (srm_race_log_path[0] == '\0') return;
    // Restored on every later exit, so a caller can log a failure and still test errno afterwards.
    int saved = errno;
    // Opening by name for each line means that after srm_com_logctl has renamed the log, the next
    // line starts a new file. The "e" closes the descriptor on exec, so started commands do not
    // inherit it.
    FILE *trace = fopen(srm_race_log_path, "ae");
    if (trace == nullptr) {
        log_write(phandle, LOG_LEVEL_EVENT, 137, nullptr, 0, nullptr, "ss", srm_race_log_path, strerror(errno));
        errno = saved;
        return;
    }
    FILE *sys = nullptr;
    // Opened whatever the level, so when a configured local syslog cannot be opened the line is
    // left out of the trace log too.
    if (srm_local_syslog_path[0] != '\0') {
        sys = fopen(srm_local_syslog_path, "ae");
        if (sys == nullptr) {
            log_write(phandle, LOG_LEVEL_EVENT, 138, nullptr, 0, nullptr, "ss", srm_local_syslog_path,
                      strerror(errno));
            fclose(trace);
            errno = saved;
            return;
        }
    }
    std::vector<char> msg(kMsgSize);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg.data(), msg.size(), fmt, ap);
    va_end(ap);

    time_t now = time(nullptr);
    char tbuf[64] = {0};
    ctime_r(&now, tbuf);
    size_t tl = strlen(tbuf);
    if (tl > 0 && tbuf[tl - 1] == '\n') tbuf[tl - 1] = '\0';
    std::string line = std::string(tbuf) + " " + log_ident + ": " + msg.data();
    // A message that brings its own newline does not get a second one.
    if (line.empty() || line.back() != '\n') line += '\n';

    fputs(line.c_str(), trace);
    if (sys != nullptr && level >= 3) fputs(line.c_str(), sys);
    fflush(trace);
    fclose(trace);
    if (sys != nullptr) {
        fflush(sys);
        fclose(sys);
    }
    errno = saved;
}

void lcom_log_fini(void) {}

void lcom_log_debug(void) { srm_com_debug = 1; }

// Shifts the generations from the oldest down, then moves .cur to .pre. With number 4, .pre2 is
// deleted, .pre1 becomes .pre2, .pre becomes .pre1 and .cur becomes .pre, leaving three old
// generations.
int sra_com_statfilectl(const char *name, long size, int number) {
    char home[1024];
    int ret = xmllib_get_installpath(home, sizeof home);
    if (ret != 0) {
        lcom_putlog(5, "xmllib_get_installpath() failed(%d).", ret);
        return 1;
    }
    const std::string base = std::string(home) + "/perf/system/" + (name != nullptr ? name : "");
    const std::string cur = base + ".cur";
    auto generation = [&](int i) { return i == 0 ? base + ".pre" : base + ".pre" + std::to_string(i); };
    // Reports a failed rename and returns nothing, so the remaining shifts go on regardless.
    auto move = [](const std::string &from, const std::string &to) {
        if (rename(from.c_str(), to.c_str()) == 0)
            lcom_putlog(2, "Rename file. old file = %s, new file = %s.", from.c_str(), to.c_str());
        else
            lcom_putlog(2, "rename() failed. old file = %s, new file = %s, errno = %d.", from.c_str(), to.c_str(),
                        errno);
    };
    struct stat st;
    if (stat(cur.c_str(), &st) != 0) {
        lcom_putlog(2, "File is none. file name = %s, errno = %d.", cur.c_str(), errno);
        return 0;
    }
    // A file of exactly size bytes stays where it is.
    if (st.st_size <= size) return 0;
    // Counting down frees each target name before the next rename needs it; counting up would
    // overwrite the older generations. With number 1 or less the loop does not run, and the rename
    // of .cur replaces .pre.
    for (int i = number - 2; i >= 0; --i) {
        const std::string g = generation(i);
        if (!exists(g)) continue;  // a generation not made yet
        if (i + 2 == number) {
            if (unlink(g.c_str()) == 0)
                lcom_putlog(2, "Delete file. file name = %s.", g.c_str());
            else
                lcom_putlog(2, "unlink() failed. file name = %s, errno = %d.", g.c_str(), errno);
        } else {
            move(g, generation(i + 1));
        }
    }
    move(cur, generation(0));
    return 0;
}

int srm_util_check_digit(const char *text) {
    if (text == nullptr) return -1;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return -1;
    return 0;
}

int srm_util_cmd_exec(const char *cmd) {
    if (cmd == nullptr) return -1;
    const int limit = srm_util_cmd_timeout > 0 ? srm_util_cmd_timeout : SRM_UTIL_CMD_TIMEOUT_DEFAULT;
    // While SIGCHLD is ignored the system reaps children itself and waitpid would fail with
    // ECHILD, so the default action must be back before the fork.
    signal(SIGCHLD, SIG_DFL);

    // exec failures come back over a close-on-exec pipe: the child logs nothing
    int errpipe[2];
    if (pipe2(errpipe, O_CLOEXEC) != 0) {
        lcom_putlog(2, "fork(2) fail (%d)", errno);
        signal(SIGCHLD, SIG_IGN);
        return -1;
    }
    char sh[] = "/bin/sh";
    char dashc[] = "-c";
    // execvp takes non-const argument pointers, hence a writable copy of the text.
    std::string command(cmd);
    char *argv[] = {sh, dashc, command.data(), nullptr};
    time_t start = time(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(errpipe[0]);
        close(errpipe[1]);
        lcom_putlog(2, "fork(2) fail (%d)", e);
        signal(SIGCHLD, SIG_IGN);
        return -1;
    }
    if (pid == 0) {
        close(errpipe[0]);
        // Returns only on failure. The error number then goes to the parent, which can tell a
        // failed exec from a shell that itself exited with 255.
        execvp(argv[0], argv);
        int e = errno;
        ssize_t w = write(errpipe[1], &e, sizeof e);
        (void)w;
        // Leaves without flushing the stdio buffers copied from the parent, which could otherwise
        // be written twice.
        _exit(255);
    }
    // With its own write end closed, the parent's later read gets end of file instead of blocking
    // when the child sent nothing.
    close(errpipe[1]);

    int result = -1;
    bool ended = false;
    // The count is a second bound beside the clock test below, and holds even if the clock is set
    // back: a limit of 60 allows 1200 polls of 0.1 seconds, about 120 seconds.
    for (long i = 0; i < static_cast<long>(limit) * 20; ++i) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WUNTRACED | WNOHANG);
        if (r < 0) {
            if (errno == EINTR) continue;
            lcom_putlog(2, "waitpid(2) fail (%d)", errno);
            result = -1;
            ended = true;
            break;
        }
        if (r == pid) {
            ended = true;
            if (WIFSIGNALED(status)) {
                lcom_putlog(2, "%s event signal accept end. (%d)", cmd, WTERMSIG(status));
                result = -1;
            } else if (WIFSTOPPED(status)) {
                lcom_putlog(2, "%s event failed (another error). (%d)", cmd, status);
                result = -1;
            } else {
                int code = WEXITSTATUS(status);
                int e = 0;
                if (code == 255 && read(errpipe[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e))
                    lcom_putlog(2, "execvp(2) fail (%d)", e);
                if (code == 0) {
                    lcom_putlog(2, "An %s event succeeded. (%d)", cmd, code);
                    result = 0;
                } else if (code == 30 || code == 32 || code == 33) {
                    lcom_putlog(3, "Shared memory access error occurred. (%d)", code);
                    result = 99;
                } else {
                    lcom_putlog(2, "%s event is not succeeded. (%d)", cmd, code);
                    result = -1;
                }
            }
            break;
        }
        // Whole seconds are compared with a strict sign: started at 100 with a limit of 60, the
        // wait ends once the clock shows 161.
        if (start + limit < time(nullptr)) break;
        usleep(100 * 1000);
    }
    if (!ended) {
        lcom_putlog(2, "Time out occurred wait for %s event.", cmd);
        result = -1;
    }
    close(errpipe[0]);
    // From here the system reaps a command left running after the time-out, so it does not stay as
    // a zombie.
    signal(SIGCHLD, SIG_IGN);
    return result;
}

// The steps go from packing to checking the archive to deleting the source, so the data exists in
// at least one of the two files throughout.
int srm_util_compress(const char *file) {
    if (file == nullptr) return -1;
    std::string archive = std::string(file) + ".tar.gz";
    std::string cmd = "tar -czf " + sra::shell_quote(archive) + " " + sra::shell_quote(file) + " > /dev/null 2>&1";
    int ret = srm_util_cmd_exec(cmd.c_str());
    // Any nonzero result counts, the 99 for exit codes 30, 32 and 33 included; the source file is
    // then kept.
    if (ret != 0) {
        lcom_putlog(2, "tar command error (ret = %d, cmd = %s)", ret, cmd.c_str());
        return -1;
    }
    struct stat st;
    if (stat(archive.c_str(), &st) != 0) {
        lcom_putlog(2, "stat(2) error (file = %s, errno = %d)", archive.c_str(), errno);
        return -1;
    }
    if (unlink(file) != 0) {
        lcom_putlog(2, "unlink(2) error (ret = %d, file = %s, errno = %d)", -1, file, errno);
        // Positive because the archive exists: srm_com_logctl tests for a negative result and so
        // counts this as archived.
        return 1;
    }
    return 0;
}

// Scans the folder for earlier archives, moves and packs the file if it is too large, then trims
// by one. Both the number and the oldest name come from the scan, so the scan has to precede the
// move.
int srm_com_logctl(const char *file, time_t *movetime, long size, int maxfnum, int interval, int type) {
    (void)interval;
    (void)type;
    if (size == 0) return 0;
    if (file == nullptr || movetime == nullptr) return -1;
    time_t now = time(nullptr);
    if (*movetime == 0) *movetime = now;

    std::string path(file);
    size_t slash = path.rfind('/');
    // "/a/b.log" splits into folder "/a", base "b.log" and prefix "/a/"; a bare "b.log" is looked
    // for in "." with an empty prefix.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);

    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    int count = 0;
    std::string oldest;
    bool stop = false;
    while (!stop) {
        errno = 0;
        struct dirent *e = readdir(d);
        if (e == nullptr) break;
        std::string name = e->d_name;
        if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) continue;
        // <base>.YYYYMMDDhhmmss[.tar.gz]
        if (name[base.size()] != '.' || !all_digits(name, base.size() + 1, kStampLen)) continue;
        std::string archive;
        // The lengths after the base are exact: 22 is the dot, 14 digits and ".tar.gz", while 15
        // is the dot and the digits of a file not yet packed.
        if (name.size() == base.size() + 22 && name.compare(base.size() + 15, 7, ".tar.gz") == 0) {
            archive = name;
        } else if (name.size() == base.size() + 15) {
            // left unpacked by an earlier call
            if (srm_util_compress((prefix + name).c_str()) < 0) {
                // A failed packing ends the scan, not the call: the size test below still runs
                // with the count reached so far.
                stop = true;
                continue;
            }
            archive = name + ".tar.gz";
        } else {
            continue;
        }
        ++count;
        if (oldest.empty() || archive < oldest) oldest = archive;
    }
    closedir(d);

    struct stat st;
    if (stat(file, &st) != 0) {
        lcom_putlog(2, "File is none. file name = %s, errno = %d.", file, errno);
        return -1;
    }
    if (st.st_size > size) {
        std::string moved = path + "." + stamp(now);
        if (exists(moved) || exists(moved + ".tar.gz")) {
            // an archive of this second exists: never overwrite it, the next
            // call archives the file
            lcom_putlog(2, "log control (archive %s exists, file left for the next call)", moved.c_str());
            return 0;
        }
        // Renaming before packing gives tar a file that lcom_putlog no longer appends to, since
        // the logger reopens by the old name.
        if (rename(file, moved.c_str()) != 0) {
            int e = errno;
            // These three errors are logged at level 2; others go out at level 5, which reaches
            // the local syslog too, and as an event.
            if (e == EBUSY || e == ENOMEM || e == ENOSPC) {
                lcom_putlog(2, "rename(2) error (errno = %d)", e);
            } else {
                lcom_putlog(5, "An internal error occurred. rename(2) error (errno = %d)", e);
                std::string et = std::to_string(e);
                log_write(phandle, LOG_LEVEL_EVENT, 104, nullptr, 0, nullptr, "s", et.c_str());
            }
            return -1;
        }
        *movetime = now;
        // When packing fails the renamed file stays under its stamped name, where the scan of a
        // later call finds it and tries again.
        if (srm_util_compress(moved.c_str()) >= 0) ++count;
    }
    // The new archive is in count but not in oldest, so it is not the one deleted. With maxfnum 2,
    // two earlier archives and a new one make 3, and the earlier name that sorts first goes.
    if (count > maxfnum && !oldest.empty()) {
        lcom_putlog(1, "log control (oldestfile = %s, file number = %d)", oldest.c_str(), count);
        std::string victim = prefix + oldest;
        if (unlink(victim.c_str()) != 0) {
            lcom_putlog(2, "unlink(2) error (errno = %d, file = %s)", errno, victim.c_str());
            return -1;
        }
    }
    return 0;
}
