// vtqscrpc: runs the script of a resource or monitor under supervision.
//   vtqscrpc --rsc|--mon <type> <name> <script>
// The script runs through /bin/sh -c; its standard output and standard error
// go line by line into a rotating user log through a logger child; its pid is
// recorded in the resource table; a SIGTERM is passed on to it (SIGKILL after
// 30 seconds). The command ends with the script's exit status, else 255.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "scrpc_proc.h"
#include "scrpc_ring.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

constexpr int kStopTime = 30;  // seconds a script has to end after SIGTERM
constexpr int kKillTime = 3;   // seconds to wait for it after SIGKILL
constexpr int kXmlErrFlag = 0x3000000;

struct LogOpt {
    char path[1024];
    char name[1024];
    int level, size, gennum;
    int cmdloglevel, cmdlogsize;
};

struct Option {
    char type[32];      // "resource" or "monitor"
    char typename_[32];  // the object's type word
    char rscname[32];
    char scriptpath[1024];
    int scriptret;
    int loggingstop;
    LogOpt logopt;
};

Option g_opt;
char type[32];         // the type word: the object-type policy that is loaded
int funcflg;           // 0 --rsc, 1 --mon
pid_t logpid;          // logger child, 0 once reaped
pid_t cpid;            // script child, 0 before start and once reaped, -1 failed start
int opflg;             // children started so far
int xmlstep;           // configuration steps done
void *scrpcloghandle;
void *dropped_cmdloghandle;  // the parent's trace handle, kept (not closed) in the logger
volatile sig_atomic_t g_term;  // set by the SIGTERM handler, acted on by the loops

#define SLOG(lv, ...) \
    do { \
        if (scrpccmdloghandle) \
            log_write(scrpccmdloghandle, (lv), 0, __FILE__, __LINE__, __func__, __VA_ARGS__); \
    } while (0)

extern "C" void term_recv(int) { g_term = 1; }

bool copy_arg(char *dst, size_t cap, const char *src) {
    size_t n = std::strlen(src);
    if (n == 0 || n >= cap) return false;
    std::memcpy(dst, src, n + 1);
    return true;
}

int ckopt(int argc, char **argv) {
    if (argc != 5) return 1;
    if (std::strcmp(argv[1], "--rsc") == 0) {
        std::strcpy(g_opt.type, "resource");
        funcflg = 0;
    } else if (std::strcmp(argv[1], "--mon") == 0) {
        std::strcpy(g_opt.type, "monitor");
        funcflg = 1;
    } else {
        return 1;
    }
    // Over-long values are refused like any bad command line, never cut.
    if (!copy_arg(g_opt.typename_, sizeof g_opt.typename_, argv[2])) return 1;
    if (!copy_arg(g_opt.rscname, sizeof g_opt.rscname, argv[3])) return 1;
    if (!copy_arg(g_opt.scriptpath, sizeof g_opt.scriptpath, argv[4])) return 1;
    std::strcpy(type, g_opt.typename_);
    return 0;
}

int xmlinit() {
    int ret = xmllib_init("scrpc");
    if (ret) return ret | kXmlErrFlag;
    xmlstep = 1;
    for (const char *p : {"all", "scrpc", static_cast<const char *>(type)}) {
        ret = xmllib_load_policy(p);
        if (ret) return ret | kXmlErrFlag;
        ++xmlstep;
    }
    ret = xmllib_load_config();
    if (ret) return ret | kXmlErrFlag;
    ++xmlstep;
    return 0;
}

void xmlend() {
    int ret;
    if (xmlstep >= 5 && (ret = xmllib_unload_config()) != 0)
        SLOG(LOG_LEVEL_ERR, "xmllib_unload_config() failed. (ret=%d) ", ret);
    const char *pols[] = {"all", "scrpc", type};
    for (int i = 2; i >= 0; --i) {
        if (xmlstep >= i + 2 && (ret = xmllib_unload_policy(pols[i])) != 0)
            SLOG(LOG_LEVEL_ERR, "xmllib_unload_policy(%s) failed. (ret=%d) ", pols[i], ret);
    }
    if (xmlstep >= 1 && (ret = xmllib_term()) != 0) SLOG(LOG_LEVEL_ERR, "xmllib_term() failed. (ret=%d)", ret);
    xmlstep = 0;
}

// One logged read (from the third key on).
int get_logged(const char *path, int kind, void *buf, int cap) {
    int size = cap;
    int ret = xmllib_get_value(path, kind, buf, &size);
    if (ret) {
        SLOG(LOG_LEVEL_ERR, "xmllib_get_value(%s, %d) failed. (ret=%d) ", path, kind, ret);
        return ret | kXmlErrFlag;
    }
    SLOG(LOG_LEVEL_DETAIL, "xmllib_get_value(%s, %d) success. ", path, kind);
    return 0;
}

int getinfo() {
    LogOpt &lo = g_opt.logopt;
    int size = 4;
    int ret = xmllib_get_value("/root/scrpc/log/level", VTQ_XMLTYPE_INT, &lo.cmdloglevel, &size);
    if (ret) return ret | kXmlErrFlag;
    size = 4;
    ret = xmllib_get_value("/root/scrpc/log/size", VTQ_XMLTYPE_INT, &lo.cmdlogsize, &size);
    if (ret) return ret | kXmlErrFlag;
    log_init("scrpc", &scrpccmdloghandle, lo.cmdloglevel, lo.cmdlogsize, nullptr);
    SLOG(LOG_LEVEL_INFO, "logging start. (lv=%d, sz=%d)", lo.cmdloglevel, lo.cmdlogsize);

    // The names become key path steps: one that could step elsewhere is refused.
    if (xmllib_check_name(g_opt.typename_) != 0 || xmllib_check_name(g_opt.rscname) != 0) {
        SLOG(LOG_LEVEL_ERR, "invalid name. (type=%s, name=%s)", g_opt.typename_, g_opt.rscname);
        return VTQ_XMLERR_INVALID_PATH | kXmlErrFlag;
    }
    char base[256];
    std::snprintf(base, sizeof base, "/root/%s/%s@%s/parameters", g_opt.type, g_opt.typename_, g_opt.rscname);
    char path[512];
    struct {
        const char *key;
        int *dst;
    } ints[] = {{"logrotate/level", &lo.level}, {"logrotate/size", &lo.size}, {"logrotate/gennum", &lo.gennum}};
    for (auto &k : ints) {
        std::snprintf(path, sizeof path, "%s/%s", base, k.key);
        if ((ret = get_logged(path, VTQ_XMLTYPE_INT, k.dst, 4)) != 0) return ret;
    }
    if ((ret = get_logged("/root/scrpc/stoptiming", VTQ_XMLTYPE_INT, &g_opt.loggingstop, 4)) != 0) return ret;
    char userlog[1024] = {};
    std::snprintf(path, sizeof path, "%s/userlog", base);
    if ((ret = get_logged(path, VTQ_XMLTYPE_STRING, userlog, sizeof userlog)) != 0) return ret;

    if (std::strcmp(type, "exec") == 0 || std::strcmp(type, "genw") == 0) {
        std::memcpy(lo.path, userlog, sizeof lo.path);
    } else {
        char install[1024] = {};
        if ((ret = get_logged("/root/all/path", VTQ_XMLTYPE_STRING, install, sizeof install)) != 0) return ret;
        int n = std::snprintf(lo.path, sizeof lo.path, "%s/log/%s", install, userlog);
        if (n < 0 || static_cast<size_t>(n) >= sizeof lo.path) {
            SLOG(LOG_LEVEL_ERR, "user log path too long. (%s/log/%s)", install, userlog);
            return VTQ_XMLERR_NOTENOUGH_SIZE | kXmlErrFlag;
        }
    }
    const char *slash = std::strrchr(userlog, '/');
    std::snprintf(lo.name, sizeof lo.name, "%s", slash ? slash + 1 : userlog);

    SLOG(LOG_LEVEL_INFO, "type: %s, typename: %s, rscname: %s", g_opt.type, g_opt.typename_, g_opt.rscname);
    SLOG(LOG_LEVEL_INFO, "script_path: %s", g_opt.scriptpath);
    SLOG(LOG_LEVEL_INFO, "script_log: %s", lo.path);
    SLOG(LOG_LEVEL_INFO, "script_logstop: %d", g_opt.loggingstop);
    return 0;
}

// Closes the script's log, then the command's own log ("logging end." is the
// last line the command log gets).
void close_logs() {
    if (scrpcloghandle) {
        log_util_term(scrpcloghandle);
        scrpcloghandle = nullptr;
    }
    SLOG(LOG_LEVEL_INFO, "logging end.");
    if (scrpccmdloghandle) {
        log_term(scrpccmdloghandle);
        scrpccmdloghandle = nullptr;
    }
}

void scrpcend(const char *func) {
    SLOG(LOG_LEVEL_INFO, "%s -> scrpcend", func);
    shmrm_detach();
    if (xmlstep > 0) xmlend();
    close_logs();
}

// A SIGTERM seen before any child was started ends the run; one seen after
// the logger was started but before the script was is only logged.
void check_term_early(const char *func) {
    if (!g_term) return;
    g_term = 0;
    SLOG(LOG_LEVEL_INFO, "get signal(SIGTERM).");
    if (opflg == 0) {
        scrpcend(func);
        std::exit(255);
    }
}

// ---------------------------------------------------------------- logger

struct LoggerCtx {
    int fd;
    sigset_t waitmask;  // the mask during pselect: SIGTERM open
    bool terminated;
};

ssize_t logger_read(void *c, char *buf, size_t max) {
    auto *ctx = static_cast<LoggerCtx *>(c);
    if (g_term) {
        ctx->terminated = true;
        errno = ECANCELED;
        return -1;
    }
    return read(ctx->fd, buf, max);
}

int logger_wait(void *c) {
    auto *ctx = static_cast<LoggerCtx *>(c);
    for (;;) {
        if (g_term) {
            ctx->terminated = true;
            return -1;
        }
        fd_set rfds;
        FD_ZERO(&rfds);
        FD_SET(ctx->fd, &rfds);
        if (pselect(ctx->fd + 1, &rfds, nullptr, nullptr, nullptr, &ctx->waitmask) >= 0) return 0;
        if (errno != EINTR) {
            SLOG(LOG_LEVEL_ERR, "pselect() failed. (errno=%d) ", errno);
            return -1;
        }
    }
}

void logger_record(void *, const char *a, size_t la, const char *b, size_t lb) {
    log_util_write(scrpcloghandle, "%.*s%.*s", static_cast<int>(la), a, static_cast<int>(lb), b ? b : "");
}

void scrpc_log_write_line(void *, const char *p1, size_t l1, const char *p2, size_t l2) {
    scrpc::write_line(p1, l1, p2, l2, logger_record, nullptr);
}

int scrpc_logging_loop(const sigset_t &waitmask) {
    const LogOpt &lo = g_opt.logopt;
    if (!scrpccmdloghandle) log_init("scrpc", &scrpccmdloghandle, lo.cmdloglevel, lo.cmdlogsize, nullptr);
    if (!scrpcloghandle)
        log_util_init(lo.name, &scrpcloghandle, 7, lo.level, lo.size, lo.gennum, 0, nullptr, lo.path);
    SLOG(LOG_LEVEL_INFO, "logging start. (lv=%d, sz=%d, gen=%d, path=%s)", lo.level, lo.size, lo.gennum, lo.path);
    int ret;
    LoggerCtx ctx{0, waitmask, false};
    int fl = fcntl(0, F_GETFL);
    if (fl < 0 || fcntl(0, F_SETFL, fl | O_NONBLOCK) < 0) {
        SLOG(LOG_LEVEL_ERR, "fcntl(O_NONBLOCK) failed. (errno=%d) ", errno);
        ret = 7;
    } else {
        scrpc::RingIo io{logger_read, logger_wait, scrpc_log_write_line, &ctx};
        int rerr = 0;
        ret = scrpc::ring_loop(io, &rerr);
        if (ctx.terminated) {
            SLOG(LOG_LEVEL_INFO, "get signal(SIGTERM).");
            ret = 255;
        } else if (rerr) {
            SLOG(LOG_LEVEL_ERR, "read() failed. (errno=%d) ", rerr);
        }
    }
    SLOG(LOG_LEVEL_INFO, "logging loop end. (ret=%d)", ret);
    close_logs();
    return ret;
}

// ---------------------------------------------------------------- children

void log_end(pid_t pid, int st) {
    if (WIFEXITED(st))
        SLOG(LOG_LEVEL_INFO, "process(%d) exited. (state=0x%08x exitcode=%d) ", pid, st, WEXITSTATUS(st));
    else if (WIFSIGNALED(st))
        SLOG(LOG_LEVEL_ERR, "process(%d) aborted. (state=0x%08x signal=%d) ", pid, st, WTERMSIG(st));
    else
        SLOG(LOG_LEVEL_ERR, "process(%d) unknown state. (state=0x%08x) ", pid, st);
}

void sleep_second() {
    struct timespec ts{1, 0};
    nanosleep(&ts, nullptr);  // a signal may cut it short; the caller polls again
}

int scrpc_setshmrm(pid_t pid) {
    SLOG(LOG_LEVEL_DETAIL, "funcflg:%d. ", funcflg);
    if (funcflg == 0) {
        uint32_t data = htonl(static_cast<uint32_t>(pid));
        int ret = shmrm_setrscfree(nullptr, type, g_opt.rscname, &data, 4);
        if (ret) {
            SLOG(LOG_LEVEL_ERR, "shmrm_setrscfree() failed. (ret=%d) ", ret);
            return 1;
        }
        SLOG(LOG_LEVEL_DETAIL, "shmrm_setrscfree() success. (set pid=%d  htonl(pid)=%d ) ", pid,
             static_cast<int>(data));
        return 0;
    }
    int ret = shmrm_settargetpid(type, g_opt.rscname, pid);
    if (ret) {
        SLOG(LOG_LEVEL_ERR, "shmrm_settargetpid() failed. (ret=%d) ", ret);
        return 1;
    }
    SLOG(LOG_LEVEL_DETAIL, "shmrm_settargetpid() success. (set pid=%d) ", pid);
    return 0;
}

// Waits up to `seconds` for the script to end (polls once a second).
// 1 reaped, 0 still running, -1 the poll failed.
int wait_script(int seconds, const char *reaped_text) {
    for (int i = 0; i < seconds; ++i) {
        sleep_second();
        int st;
        pid_t r = waitpid(cpid, &st, WNOHANG);
        if (r < 0) {
            SLOG(LOG_LEVEL_ERR, "waitpid(cpid=%d) failed(err:%d).", cpid, errno);
            return -1;
        }
        if (r == cpid) {
            SLOG(LOG_LEVEL_DETAIL, reaped_text, cpid);
            return 1;
        }
    }
    return 0;
}

// SIGTERM received while the script runs: pass it on, SIGKILL after the stop
// time. The script is reaped here, so the supervision loop's next poll of it
// fails and the run ends with 255.
void handle_term() {
    g_term = 0;
    SLOG(LOG_LEVEL_INFO, "get signal(SIGTERM).");
    if (cpid <= 0) return;
    int st;
    pid_t r = waitpid(cpid, &st, WNOHANG);
    if (r < 0) {
        SLOG(LOG_LEVEL_WARN, "not exist or not decendant process(pid=%d).", cpid);
        return;
    }
    if (r == cpid) {
        SLOG(LOG_LEVEL_DETAIL, "exited chiled process(pid=%d).", cpid);
        return;
    }
    if (kill(cpid, SIGTERM) == 0)
        SLOG(LOG_LEVEL_DETAIL, "kill(%d, SIGTERM) success.", cpid);
    else
        SLOG(LOG_LEVEL_ERR, "kill(%d, SIGTERM) failed. (errno=%d) ", cpid, errno);
    int w = wait_script(kStopTime, "waitpid(cpid=%d) success.");
    if (w != 0) return;
    SLOG(LOG_LEVEL_ERR, "kill(%d, SIGTERM) timeout!", cpid);
    SLOG(LOG_LEVEL_WARN, "kill child process. ");
    if (kill(cpid, SIGKILL) == 0)
        SLOG(LOG_LEVEL_DETAIL, "kill(%d, SIGKILL) success. ", cpid);
    else
        SLOG(LOG_LEVEL_ERR, "kill(%d, SIGKILL) failed. (errno=%d) ", cpid, errno);
    // First poll at once, then after each second.
    r = waitpid(cpid, &st, WNOHANG);
    if (r == cpid) {
        SLOG(LOG_LEVEL_DETAIL, "exit wait child process(cpid=%d).", cpid);
        return;
    }
    if (r < 0) {
        SLOG(LOG_LEVEL_ERR, "waitpid(cpid=%d) failed(err:%d).", cpid, errno);
        return;
    }
    wait_script(kKillTime - 1, "exit wait child process(cpid=%d).");
}

// The pid could not be recorded: the script is not left unsupervised.
void end_script() {
    kill(cpid, SIGTERM);
    int st;
    for (int i = 0; i < kKillTime * 10; ++i) {
        if (waitpid(cpid, &st, WNOHANG) == cpid) return;
        struct timespec ts{0, 100 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(cpid, SIGKILL);
    while (waitpid(cpid, &st, 0) < 0 && errno == EINTR) {
    }
}

void close_logged(int fd, const char *text) {
    if (close(fd) != 0) SLOG(LOG_LEVEL_ERR, text, errno);
}

// What the script child reports over its close-on-exec pipe before it ends with 7.
struct ChildFail {
    int stage;  // 1 dup2 onto 1, 2 dup2 onto 2, 3 exec
    int err;
};

[[noreturn]] void child_fail(int fd, int stage) {
    ChildFail f{stage, errno};
    ssize_t n = write(fd, &f, sizeof f);
    (void)n;
    _exit(7);
}

int scrpc_fork_exec() {
    int pfd[2];
    if (pipe(pfd) != 0) {
        SLOG(LOG_LEVEL_ERR, "pipe() failed. (errno=%d) ", errno);
        SLOG(LOG_LEVEL_ERR, "set cpid=-1. ");
        cpid = -1;
        return 7;
    }
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    check_term_early(__func__);
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        SLOG(LOG_LEVEL_ERR, "fork() failed. (errno=%d) ", e);
        SLOG(LOG_LEVEL_ERR, "set cpid=-1. ");
        cpid = -1;
        close(pfd[0]);
        close(pfd[1]);
        return 4;
    }
    if (pid == 0) {
        // The logger: a copy of this single-threaded command, no exec. It
        // keeps the SIGTERM handler; SIGTERM stays blocked except in pselect.
        g_term = 0;
        sigset_t run = old, waitmask = old;
        sigaddset(&run, SIGTERM);
        sigdelset(&waitmask, SIGTERM);
        sigprocmask(SIG_SETMASK, &run, nullptr);
        int ret = 0;
        if (pfd[0] != 0 && dup2(pfd[0], 0) < 0) {
            SLOG(LOG_LEVEL_ERR, "dup2(pfd[0],0) failure.(errno=%d)", errno);
            ret = 7;
        }
        if (pfd[0] != 0) close_logged(pfd[0], "close(pfd[0]) failed. (errno=%d) ");
        close_logged(pfd[1], "close(pfd[1]) failed. (errno=%d) ");
        if (ret == 0) {
            dropped_cmdloghandle = scrpccmdloghandle;  // kept, not closed: the logger opens its own
            scrpccmdloghandle = nullptr;
            ret = scrpc_logging_loop(waitmask);
        }
        _exit(ret);
    }
    ++opflg;
    logpid = pid;

    int efd[2];
    if (pipe2(efd, O_CLOEXEC) != 0) {
        int e = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        SLOG(LOG_LEVEL_ERR, "pipe() failed. (errno=%d) ", e);
        SLOG(LOG_LEVEL_ERR, "set cpid=-1. ");
        cpid = -1;
        close(pfd[0]);
        close(pfd[1]);
        return 7;
    }
    // A SIGTERM between the two starts has no effect beyond its log line.
    check_term_early(__func__);
    SLOG(LOG_LEVEL_INFO, "execv(%s)", g_opt.scriptpath);
    const char *argv[] = {"/bin/sh", "-c", g_opt.scriptpath, nullptr};
    pid = fork();
    if (pid < 0) {
        int e = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        SLOG(LOG_LEVEL_ERR, "fork() failed. (errno=%d) ", e);
        SLOG(LOG_LEVEL_ERR, "set cpid=-1. ");
        cpid = -1;
        close(pfd[0]);
        close(pfd[1]);
        close(efd[0]);
        close(efd[1]);
        return 4;
    }
    if (pid == 0) {
        // The script child: only descriptors and the exec (async-signal-safe calls).
        signal(SIGTERM, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (pfd[1] != 1 && dup2(pfd[1], 1) < 0) child_fail(efd[1], 1);
        if (pfd[1] != 2 && dup2(pfd[1], 2) < 0) child_fail(efd[1], 2);
        if (pfd[0] > 2) close(pfd[0]);
        if (pfd[1] > 2) close(pfd[1]);
        execv("/bin/sh", const_cast<char *const *>(argv));
        child_fail(efd[1], 3);
    }
    ++opflg;
    cpid = pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close_logged(pfd[0], "close(pfd[0]) failed. (errno=%d) ");
    close_logged(pfd[1], "close(pfd[1]) failed. (errno=%d) ");
    close(efd[1]);
    ChildFail f{};
    ssize_t n;
    while ((n = read(efd[0], &f, sizeof f)) < 0 && errno == EINTR) {
    }
    close(efd[0]);
    if (n == static_cast<ssize_t>(sizeof f)) {
        if (f.stage == 3)
            SLOG(LOG_LEVEL_ERR, "execv(%s) failure.(ret=%d,errno=%d)", g_opt.scriptpath, -1, f.err);
        else
            SLOG(LOG_LEVEL_ERR, "dup2(pfd[1],%d) failure.(errno=%d)", f.stage, f.err);
    }
    SLOG(LOG_LEVEL_DETAIL, "pid:%d  cpid:%d", static_cast<int>(getpid()), static_cast<int>(cpid));

    int ret = scrpc_setshmrm(cpid);
    if (ret) {
        SLOG(LOG_LEVEL_DETAIL, "scrpc_setshmrm() failed. (ret=%d) ", ret);
        end_script();
        cpid = 0;
        return 1;
    }
    SLOG(LOG_LEVEL_DETAIL, "shmrm_settargetpid() success. (cpid=%d) ", cpid);

    ret = 0;
    for (;;) {
        if (g_term) handle_term();
        int st;
        if (logpid) {
            pid_t r = waitpid(logpid, &st, WNOHANG);
            if (r < 0) {
                SLOG(LOG_LEVEL_ERR, "waitpid(pid=%d) failed. (errno=%d) ", logpid, errno);
                logpid = 0;
            } else if (r == logpid) {
                log_end(logpid, st);
                logpid = 0;
            }
        }
        pid_t r = waitpid(cpid, &st, WNOHANG);
        if (r < 0) {
            SLOG(LOG_LEVEL_ERR, "waitpid(pid=%d) failed. (errno=%d) ", cpid, errno);
            cpid = 0;
            ret = 5;
        } else if (r == cpid) {
            if (WIFEXITED(st)) g_opt.scriptret = WEXITSTATUS(st);
            log_end(cpid, st);
            cpid = 0;
        }
        if (cpid == 0) {
            g_opt.loggingstop = 1;
            return ret;
        }
        if (!g_term) sleep_second();
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::memset(&g_opt, 0, sizeof g_opt);
    std::memset(type, 0, sizeof type);
    umask(077);
    struct sigaction sa{};
    sa.sa_handler = term_recv;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);  // no SA_RESTART: the waits see the signal
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);

    if (ckopt(argc, argv) != 0) return 255;
    if (xmlinit() != 0) {
        scrpcend(__func__);
        return 255;
    }
    check_term_early(__func__);
    if (getinfo() != 0) {
        scrpcend(__func__);
        return 255;
    }
    check_term_early(__func__);
    int ret = shmrm_attach();
    if (ret) {
        SLOG(LOG_LEVEL_ERR, "shmrm_attach() failed. (ret=%d)", ret);
        scrpcend(__func__);
        return 255;
    }
    check_term_early(__func__);
    g_opt.scriptret = -1;
    ret = scrpc_fork_exec();
    if (ret) {
        SLOG(LOG_LEVEL_ERR, "scrpc_fork_exec() failed. (ret=%d)", ret);
        scrpcend(__func__);
        return 255;
    }
    SLOG(LOG_LEVEL_DETAIL, "scrpc_fork_exec() success.");
    SLOG(LOG_LEVEL_INFO, "script executed. (script ret=%d)", g_opt.scriptret);
    scrpcend(__func__);
    return g_opt.scriptret == -1 ? 255 : g_opt.scriptret;
}
