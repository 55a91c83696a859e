// The quiesce commands' main: start-up, FIFO rendezvous, prompt, exit code.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "dbstill.h"
#include "vtq_secret.h"
#include "vtqlog.h"
#include "vtqxml.h"

DBSTILL_PARAM gparam;

namespace {

void *g_log;
// Bare file names, indexed by IDX_PIPE_*; they resolve in <install>/tmp because init_func makes
// that the working folder. Events travel through the suspend FIFO and acks through the resume one,
// whichever side sends.
char g_pipe[2][256];
// Set for each FIFO this run made itself, so main removes those, even if only the first could be
// made, and a resuming run leaves its peer's in place.
int g_created[2];
char g_install[1024];
// Empty unless init_func has entered <install>/tmp; lookup tests it because its settings path is
// relative to that folder.
char g_workdir[1024];
// The handler only stores the number; send_pack and recv_pack look at it between tries. A signal
// that arrives during Suspend() is therefore acted on at the first wait, which then leads to
// Resume().
volatile sig_atomic_t g_signal;  // the signal that asks the run to end

constexpr int kDefaultTimeout = 60;  // seconds a resuming run waits for its peer

extern "C" void on_signal(int sig) { g_signal = sig; }

const char *prompt(int code) {
    switch (code) {
    case DBSTILL_SUCCESS: return "Command succeeded.\n";
    case DBSTILL_ERR_PARM: return "Invalid option.\n";
    case DBSTILL_ERR_CONN: return "Cannot connect to database.\n";
    case DBSTILL_ERR_USER: return "Username or password is not correct.\n";
    case DBSTILL_ERR_SUSPEND: return "Suspend database failed.\n";
    case DBSTILL_ERR_RESUME: return "Resume database failed.\n";
    case DBSTILL_ERR_TIMEOUT: return "Timeout.\n";
    default: return "Internal error.\n";
    }
}

// Builds the name both runs must agree on: for mysqlstill and database sales the suspend FIFO is
// "vtq_mysqlstill_suspend_:sales", the instance part being empty. The text around the database
// name takes 24 bytes there, so with the end byte a name of 231 bytes still fits 256 and one of
// 232 gives false.
bool make_name(char *out, const char *kind, const char *dbname) {
    int n = std::snprintf(out, 256, "vtq_%s_%s_%s:%s", kStillModule, kind, gparam.instance, dbname);
    return n >= 0 && n < 256;
}

// ---------------------------------------------------------------- FIFOs

enum WaitEnd { kDone = 0, kFail = 1, kTimeout = 2, kSignal = 3 };

// A point on the monotonic clock, which setting the wall clock does not move. With limited false
// it never passes, so such a wait ends only by a record, a signal or a failure.
struct Deadline {
    bool limited;
    struct timespec end;
    bool passed() const {
        if (!limited) return false;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec);
    }
};

// Zero or fewer seconds gives a deadline that never passes.
Deadline deadline_in(int seconds) {
    Deadline d{seconds > 0, {}};
    clock_gettime(CLOCK_MONOTONIC, &d.end);
    d.end.tv_sec += seconds;
    return d;
}

// Each failing path of the moves below sets it and success does not reset it, so it has a meaning
// only right after a failure. resume_side uses it to tell a time-out from other errors.
int g_wait_end;  // how the last failed move ended (WaitEnd)

// Opens FIFO i for writing once a reader has it open, writes one record.
int send_pack(int i, const EVENT_PACK &ev, const Deadline &dl) {
    int fd;
    for (;;) {
        // A non-blocking open for writing fails with ENXIO while nobody reads the FIFO, which here
        // is the normal wait for the peer. A blocking open could not watch the deadline.
        fd = open(g_pipe[i], O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) break;
        if (errno != ENXIO && errno != EINTR) {
            STILL_LOG(STILL_ERR, "open(%s) error, %s", g_pipe[i], std::strerror(errno));
            g_wait_end = kFail;
            return 1;
        }
        if (g_signal) {
            g_wait_end = kSignal;
            return 1;
        }
        if (dl.passed()) {
            STILL_LOG(STILL_ERR, "open(%s) error, %s", g_pipe[i], "no reader within the time-out");
            g_wait_end = kTimeout;
            return 1;
        }
        struct timespec ts{0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // Eight bytes are below PIPE_BUF, so the kernel writes them whole or not at all and the reader
    // cannot see half a record.
    ssize_t n = write(fd, &ev, sizeof ev);
    int e = errno;
    close(fd);
    if (n < 0) {
        STILL_LOG(STILL_ERR, "write() error, %s", std::strerror(e));
        g_wait_end = kFail;
        return 1;
    }
    if (n != static_cast<ssize_t>(sizeof ev)) {
        STILL_LOG(STILL_ERR, "send len[%d] is invalid, [%d].", static_cast<int>(n), static_cast<int>(sizeof ev));
        g_wait_end = kFail;
        return 1;
    }
    return 0;
}

// Opens FIFO i for reading and reads one record once a writer has sent it.
int recv_pack(int i, EVENT_PACK *ev, const Deadline &dl) {
    // For reading, a non-blocking open succeeds without a writer. The descriptor stays open until
    // the record is read: that lets the peer's open in send_pack succeed and keeps the bytes after
    // the peer has closed its end.
    int fd = open(g_pipe[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        STILL_LOG(STILL_ERR, "open(%s) error, %s", g_pipe[i], std::strerror(errno));
        g_wait_end = kFail;
        return 1;
    }
    ssize_t n;
    for (;;) {
        if (g_signal) {
            close(fd);
            g_wait_end = kSignal;
            return 1;
        }
        if (dl.passed()) {
            close(fd);
            STILL_LOG(STILL_ERR, "read() error, %s", "no writer within the time-out");
            g_wait_end = kTimeout;
            return 1;
        }
        struct pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r <= 0) continue;  // time to look at the signal and the deadline, or EINTR
        // A writer that closed without writing gives 0 bytes here, which the length check below
        // refuses.
        n = read(fd, ev, sizeof *ev);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;
    }
    int e = errno;
    close(fd);
    if (n < 0) {
        STILL_LOG(STILL_ERR, "read() error, %s", std::strerror(e));
        g_wait_end = kFail;
        return 1;
    }
    if (n != static_cast<ssize_t>(sizeof *ev)) {
        STILL_LOG(STILL_ERR, "recv len[%d] is invalid, [%d].", static_cast<int>(n), static_cast<int>(sizeof *ev));
        g_wait_end = kFail;
        return 1;
    }
    return 0;
}

// Sends on the suspend FIFO, then waits for the ack on the resume FIFO. One deadline covers both
// steps, so time spent waiting for a reader is taken from the wait for the ack.
int send_event(const EVENT_PACK &ev, const Deadline &dl) {
    STILL_LOG(STILL_INFO, "send event[%d].", ev.event);
    if (send_pack(IDX_PIPE_SUSPEND, ev, dl)) {
        STILL_LOG(STILL_ERR, "send event[%d] error.", ev.event);
        return 1;
    }
    EVENT_PACK ack{};
    if (recv_pack(IDX_PIPE_RESUME, &ack, dl)) {
        STILL_LOG(STILL_ERR, "receive ack error.");
        return 1;
    }
    STILL_LOG(STILL_INFO, "received event[%d].", ack.event);
    // Each event has its own ack number: 1001 is answered by 1101 and 2001 by 2101, so an ack
    // meant for the other event is refused.
    if (ack.event != ev.event + EVENT_ACK) {
        STILL_LOG(STILL_ERR, "received ack[%d] is invalid, [%d]", ack.event, ev.event + EVENT_ACK);
        g_wait_end = kFail;
        return 1;
    }
    return 0;
}

// Counterpart of send_event. The caller puts the expected event number into ev and gets the
// sender's retcode back in it; a different event is refused without an ack.
int recv_event(EVENT_PACK *ev, const Deadline &dl) {
    EVENT_PACK got{};
    if (recv_pack(IDX_PIPE_SUSPEND, &got, dl)) {
        STILL_LOG(STILL_ERR, "receive event error.");
        return 1;
    }
    STILL_LOG(STILL_INFO, "receive event[%d].", got.event);
    if (got.event != ev->event) {
        STILL_LOG(STILL_ERR, "received event[%d] is invalid, [%d]", got.event, ev->event);
        g_wait_end = kFail;
        return 1;
    }
    ev->retcode = got.retcode;
    EVENT_PACK ack = got;
    ack.event += EVENT_ACK;
    STILL_LOG(STILL_INFO, "send event[%d].", ack.event);
    if (send_pack(IDX_PIPE_RESUME, ack, dl)) {
        STILL_LOG(STILL_ERR, "send ack error.");
        return 1;
    }
    return 0;
}

// Uses the mode and database name that Prepare stored. A suspending run wants both names free and
// creates them; a resuming run wants both to be FIFOs already. The names thus also keep out a
// second suspending run for the same database.
int check_pipes() {
    if (!make_name(g_pipe[IDX_PIPE_SUSPEND], "suspend", gparam.dbname) ||
        !make_name(g_pipe[IDX_PIPE_RESUME], "resume", gparam.dbname)) {
        STILL_LOG(STILL_ERR, "pipe file name too long.");
        return 1;
    }
    int state[2];
    for (int i = 0; i < 2; ++i) {
        struct stat st;
        if (stat(g_pipe[i], &st) != 0) {
            if (errno != ENOENT) {
                STILL_LOG(STILL_ERR, "stat(%s) error, %s", g_pipe[i], std::strerror(errno));
                return 1;
            }
            state[i] = IDX_NOT_EXIST;
        } else if (S_ISFIFO(st.st_mode)) {
            state[i] = IDX_EXISTS;
        } else {
            STILL_LOG(STILL_INFO, "[%s] file is not a pipe file.", g_pipe[i]);
            state[i] = IDX_EXISTS_NOT_PIPE;
        }
    }
    if (gparam.isStill == FLAG_RESUME) {
        if (state[0] != IDX_EXISTS || state[1] != IDX_EXISTS) {
            STILL_LOG(STILL_INFO, "pipe files don't exist,[%d][%d]", state[0], state[1]);
            return 1;
        }
        return 0;
    }
    if (state[0] != IDX_NOT_EXIST || state[1] != IDX_NOT_EXIST) {
        STILL_LOG(STILL_INFO, "pipe files already exists,[%d][%d]", state[0], state[1]);
        return 1;
    }
    for (int i = 0; i < 2; ++i) {
        if (mkfifo(g_pipe[i], 0600) != 0) {
            STILL_LOG(STILL_ERR, "mkfifo(%s) error, %s", g_pipe[i], std::strerror(errno));
            return 1;
        }
        g_created[i] = 1;
        STILL_LOG(STILL_INFO, "pipe file(%s) created.", g_pipe[i]);
    }
    return 0;
}

// The order matters: the configuration gives the install path, the path gives the working folder,
// Prepare may read the settings file relative to that folder, and check_pipes needs what Prepare
// stored. Once xmllib_init has succeeded, each path runs on to xmllib_term before the result is
// returned.
int init_func(int argc, char **argv) {
    if (!g_log) log_init(kStillModule, &g_log, 4, 20000, nullptr);
    int ret = xmllib_init(kStillModule);
    if (ret) {
        STILL_LOG(STILL_ERR, "xmllib_init(%s) error(iRet=%d)", kStillModule, ret);
        return DBSTILL_ERR_INTERNAL;
    }
    int result = 0;
    if ((ret = xmllib_load_policy("all")) != 0) {
        STILL_LOG(STILL_ERR, "load policy file(%s) error(iRet=%d)", "all", ret);
        result = DBSTILL_ERR_INTERNAL;
    } else {
        // The install path is a key of the cluster configuration here (the
        // "all" policy holds no path), so the configuration is loaded too.
        if ((ret = xmllib_load_config()) != 0) STILL_LOG(STILL_ERR, "load config error(iRet=%d)", ret);
        int size = sizeof g_install;
        char buf[1024] = {};
        if ((ret = xmllib_get_value("/root/all/path", VTQ_XMLTYPE_STRING, buf, &size)) != 0) {
            STILL_LOG(STILL_ERR, "get default install path error(iRet=%d)", ret);
            if ((ret = xmllib_unload_policy("all")) != 0) STILL_LOG(STILL_ERR, "unload policy file error(iRet=%d)", ret);
            result = DBSTILL_ERR_INTERNAL;
        } else {
            std::memcpy(g_install, buf, sizeof g_install);
            g_install[sizeof g_install - 1] = '\0';
            int n = std::snprintf(g_workdir, sizeof g_workdir, "%s/tmp", g_install);
            if (n < 0 || n >= static_cast<int>(sizeof g_workdir) || chdir(g_workdir) != 0) {
                STILL_LOG(STILL_ERR, "chdir[%s] failed.(errno=%d)", g_workdir, errno);
                g_workdir[0] = '\0';
                result = DBSTILL_ERR_INTERNAL;
            } else if (getuid() != 0) {
                STILL_LOG(STILL_ERR, "not root user.(uid=%d)", static_cast<int>(getuid()));
                result = DBSTILL_ERR_INTERNAL;
            } else if ((ret = Prepare(argc, argv)) != 0) {
                STILL_LOG(STILL_ERR, "Prepare() error.");
                result = ret;
            } else if (check_pipes() != 0) {
                STILL_LOG(STILL_ERR, "create named pipe error.");
                result = DBSTILL_ERR_INTERNAL;
            }
        }
    }
    if ((ret = xmllib_term()) != 0) STILL_LOG(STILL_ERR, "terminate xmllib error(ret=%d)", ret);
    return result;
}

void log_signal() {
    if (g_signal) STILL_LOG(STILL_ERR, "signal(%d) received.", static_cast<int>(g_signal));
}

int suspend_side() {
    // The FIFOs exist by now, so a resuming run may start while this still works; its send_pack
    // retries until recv_event below opens the suspend FIFO or its time-out passes.
    int ret = Suspend();
    if (ret) {
        STILL_LOG(STILL_ERR, "suspend db error.");
        return ret;
    }
    STILL_LOG(STILL_INFO, "suspend db success.");
    EVENT_PACK ev{EVENT_RESUME, 0};
    // No deadline: the database stays quiesced for as long as it takes a resuming run to call.
    if (recv_event(&ev, Deadline{false, {}})) {
        STILL_LOG(STILL_ERR, "recv event error.");
        log_signal();
        // The database is not left quiesced behind a run that ends.
        if (Resume() != 0)
            STILL_LOG(STILL_ERR, "resume db error.");
        else
            STILL_LOG(STILL_INFO, "resume db success");
        return DBSTILL_ERR_INTERNAL;
    }
    STILL_LOG(STILL_INFO, "wait event (resume) success");
    // The result travels on in EVENT_RESUME_END: a failed MySQL unlock gives 6 here, and the
    // resuming run that receives it exits with 6 too. Failing to deliver it is only logged and
    // does not change this run's own exit code.
    int rr = Resume();
    if (rr)
        STILL_LOG(STILL_ERR, "resume db error.");
    else
        STILL_LOG(STILL_INFO, "resume db success");
    char tv[256] = {};
    int timeout = GetTimeoutVal("timeout", tv) == 0 ? std::atoi(tv) : kDefaultTimeout;
    EVENT_PACK end{EVENT_RESUME_END, rr};
    if (send_event(end, deadline_in(timeout)))
        STILL_LOG(STILL_ERR, "send event (resume finish) error.");
    else
        STILL_LOG(STILL_INFO, "send event (resume finish) success");
    return rr;
}

// Leaves the database itself to the peer: it sends the request, waits for the report and returns
// the retcode in it. Each of the two exchanges has its own deadline, so with the default of 60
// seconds the waits can add up to about 120. The second one includes the time the peer's Resume()
// takes.
int resume_side() {
    char tv[256] = {};
    int timeout = GetTimeoutVal("timeout", tv) == 0 ? std::atoi(tv) : kDefaultTimeout;
    // A configured 0 would become a wait without end in deadline_in.
    if (timeout <= 0) timeout = kDefaultTimeout;
    EVENT_PACK ev{EVENT_RESUME, 0};
    if (send_event(ev, deadline_in(timeout))) {
        STILL_LOG(STILL_ERR, "send event (resume) error.");
        log_signal();
        return g_wait_end == kTimeout ? DBSTILL_ERR_TIMEOUT : DBSTILL_ERR_INTERNAL;
    }
    STILL_LOG(STILL_INFO, "send event (resume) success");
    EVENT_PACK end{EVENT_RESUME_END, 0};
    if (recv_event(&end, deadline_in(timeout))) {
        STILL_LOG(STILL_ERR, "receive event (resume finish) error.");
        log_signal();
        return g_wait_end == kTimeout ? DBSTILL_ERR_TIMEOUT : DBSTILL_ERR_INTERNAL;
    }
    STILL_LOG(STILL_INFO, "receive event (resume finish) success");
    return end.retcode;
}

// One settings lookup: 0 found, 1 no matching line, 2 no usable file, 3 a
// value that does not fit (out is 256 bytes).
int lookup(const char *key, char *out, const char *what, int level) {
    if (!g_workdir[0]) return 2;
    const char *file = "../etc/stillpoint.conf";
    // No link is followed, and a FIFO put in its place does not block the
    // open (it is refused below as not a regular file).
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        STILL_LOG(STILL_ERR, "open file[%s] err, errinfo=[%s]", file, std::strerror(errno));
        return 2;
    }
    // The file holds plain passwords: only a private file of root's is read.
    struct stat st;
    if (fstat(fd, &st) != 0 || !vtq::secret_file_private(st)) {
        STILL_LOG(STILL_ERR, "settings file[%s] refused: not a regular file of root's closed to group and others",
                  file);
        close(fd);
        return 2;
    }
    // From here the stream owns the descriptor and fclose closes both; only when fdopen fails is
    // it closed by hand.
    FILE *fp = fdopen(fd, "r");
    if (!fp) {
        close(fd);
        return 2;
    }
    char line[1024];
    int result = 1;
    while (std::fgets(line, sizeof line, fp)) {
        if (line[0] == '#') continue;
        // A usable line has exactly two colons: "bkp:pw1:" splits into key "bkp" and value "pw1",
        // and cutting at the second colon also drops the line end. A value can therefore hold no
        // colon; "bkp:a:b:" is skipped as invalid.
        char *c1 = std::strchr(line, ':');
        if (!c1) {
            STILL_LOG(level, "no %s lines", what);
            continue;
        }
        char *c2 = std::strchr(c1 + 1, ':');
        if (!c2 || std::strchr(c2 + 1, ':')) {
            STILL_LOG(level, "invalid line detected");
            continue;
        }
        *c1 = '\0';
        *c2 = '\0';
        // Case counts, and the first line with the key decides: the loop ends there even when its
        // value is too long.
        if (std::strcmp(line, key) != 0) continue;
        size_t len = std::strlen(c1 + 1);
        if (len >= 256) {
            STILL_LOG(STILL_ERR, "value for [%s] too long", key);
            result = 3;
        } else {
            std::memcpy(out, c1 + 1, len + 1);
            result = 0;
        }
        break;
    }
    std::fclose(fp);
    return result;
}

}  // namespace

void Log(int level, const char *file, int line, const char *func, const char *fmt, ...) {
    // The text is formatted below and handed on through "%s", so a percent sign in a name or an
    // error text is not read as a format again.
    if (!g_log || !fmt) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_write(g_log, level, 0, file, line, func, "%s", buf);
}

int GetPassword(const char *user, char *password) {
    char v[256];
    int r = lookup(user, v, "password", STILL_ERR);
    if (r == 2) return DBSTILL_ERR_INTERNAL;
    // A missing line and a value of 256 bytes or more both end as a user error, while an unusable
    // file is an internal one. The caller's buffer is written only on success.
    if (r != 0) {
        STILL_LOG(STILL_ERR, "can not find matched username, [%s]", user);
        return DBSTILL_ERR_USER;
    }
    std::memcpy(password, v, sizeof v);
    return 0;
}

int GetTimeoutVal(const char *key, char *value) {
    char v[256];
    if (lookup(key, v, "timeout", STILL_INFO) != 0) {
        STILL_LOG(STILL_INFO, "can not find matched timeout, [%s]", key);
        return DBSTILL_ERR_INTERNAL;
    }
    // The run of digits must cover the whole value: "90" has 2 of 2 and passes, "90s" has 2 of 3
    // and fails. An empty value is tested apart, since 0 of 0 would pass.
    if (!v[0] || std::strspn(v, "0123456789") != std::strlen(v)) {
        STILL_LOG(STILL_ERR, "invalid timeout value[%s]", key);
        return DBSTILL_ERR_INTERNAL;
    }
    std::memcpy(value, v, sizeof v);
    return 0;
}

int GetODBCDriver(const char *key, char *driver) {
    char v[256];
    if (lookup(key, v, "odbc driver", STILL_INFO) != 0) {
        STILL_LOG(STILL_INFO, "can not find matched odbcdriver, [%s]", key);
        return DBSTILL_ERR_INTERNAL;
    }
    std::memcpy(driver, v, sizeof v);
    return 0;
}

// Lets a back end refuse an over-long name as a bad option; left to check_pipes, it would end as
// an internal error.
bool StillNameFits(const char *dbname) {
    char a[256], b[256];
    return make_name(a, "suspend", dbname) && make_name(b, "resume", dbname);
}

int main(int argc, char **argv) {
    std::memset(&gparam, 0, sizeof gparam);
    gparam.isStill = FLAG_UNKNOWN;
    umask(077);
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Caught rather than left to kill the process, so that a suspending run can still resume the
    // database and remove its FIFOs.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a peer gone between open and write is a failed write

    int ret = init_func(argc, argv);
    if (ret) {
        STILL_LOG(STILL_ERR, "InitFunc() error.");
    } else {
        if (gparam.isStill == FLAG_SUSPEND) {
            ret = suspend_side();
            if (ret) STILL_LOG(STILL_ERR, "fail to suspend database");
        } else {
            ret = resume_side();
            if (ret) STILL_LOG(STILL_ERR, "fail to resume database");
        }
        if (ret) STILL_LOG(STILL_ERR, "DoAction() error.");
    }
    // Called on every path, also when init_func stopped before Prepare, so a back end's Finish
    // must cope with nothing having been set up.
    if (Finish() != 0) STILL_LOG(STILL_ERR, "Finish() error.");
    if (ret == DBSTILL_SUCCESS) {
        std::fputs(prompt(ret), stdout);
    } else {
        std::fputs(prompt(ret), stderr);
        if (ret == DBSTILL_ERR_PARM) usage();
    }
    std::fflush(stdout);
    for (int i = 0; i < 2; ++i) {
        // Done after Finish, so the names stay taken while the back end may still hold the
        // database. ENOENT is accepted because the FIFO is then already gone.
        if (g_created[i] && unlink(g_pipe[i]) != 0 && errno != ENOENT)
            STILL_LOG(STILL_ERR, "unlink(%s) error, %s", g_pipe[i], std::strerror(errno));
    }
    if (g_log) {
        log_term(g_log);
        g_log = nullptr;
    }
    return ret;
}
