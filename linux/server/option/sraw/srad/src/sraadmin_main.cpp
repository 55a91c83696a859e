// vtqsraadmin -c boot|shutdown|flush [-d] | -c start|stop -m <monitor> [-d] | -h
//
// Drives the outside system-resource monitor daemon (process name "vtqsrad"):
// boot and shutdown run its control script <install>/ha/sra/bin/vtqsra_ctrl;
// start, stop and flush create a trigger file in <install>/ha/sra/local that
// the running daemon removes once it has acted. Runs exclude each other with
// lockf on <install>/ha/sra/local/.srmadmin_lock. Exit 0 when the operation
// succeeded, 1 otherwise (the configuration library's code when the install
// directory is not known).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sra_lcom.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Runs one administration request for the monitor daemon and reports the outcome by exit code,
// console text and trace log. main parses the options into one shared record and the config file
// into another, takes the lock, opens the log, and hands over to option_exec. That picks either
// the control script, whose effect is checked by looking for the daemon in /proc, or a trigger
// file, whose removal is awaited. The log is opened and archived while the lock is held, so these
// steps must stay between lock_file_on and lock_file_off.
constexpr size_t kMonNameMax = 31;

// Filled by analyze_option and read by the functions below. carg points into argv and is not
// copied; monname is a copy with room for 31 characters and the NUL.
struct Option {
    int help = 0;
    int debug = 0;
    const char *carg = nullptr;
    char monname[kMonNameMax + 1] = {0};
};

// Defaults that read_hasrmd_file may replace. The two wait times are in seconds, FileCheckInterval
// in microseconds (100000 is 0.1 seconds) and MaxFileSize in bytes.
struct Settings {
    long CommandWaitTime = 30;
    long OperationWaitTime = 600;
    long FileCheckInterval = 100000;
    long MaxFileSize = 5242880;
};

// Monotonic seconds: a wait is not cut short or stretched by a clock change.
double now_s() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One record per process: print_debug_msg reads debug from it, so debug text appears only once -d
// has been parsed.
Option option;
Settings cfg;
std::string g_vtq_home;

void print_debug_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print_debug_msg(const char *fmt, ...) {
    if (option.debug == 0) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm {};
    localtime_r(&tv.tv_sec, &tm);
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Seconds and microseconds are joined so that one field prints both: 5 s and 250000 us appear
    // as 05.25000.
    double sec = tm.tm_sec + tv.tv_usec / 1e6;
    printf("** DEBUG ** %04d/%02d/%02d %02d:%02d:%08.5f %s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, sec, text);
    fflush(stdout);
}

void usage() {
    fputs("Usage: vtqsraadmin [-c boot|shutdown|flush] [-h]\n"
          "       vtqsraadmin [-c stop -m <monname>]\n"
          "       vtqsraadmin [-c start -m <monname>]\n",
          stdout);
}

// A monitor name goes into a file name: it must fit the 32-byte field and
// name no other folder.
bool good_monname(const char *s) {
    size_t n = strlen(s);
    // Keeps the copy into option.monname whole; a longer name is refused rather than cut, since a
    // cut one could name another monitor.
    if (n > kMonNameMax) return false;
    if (strcmp(s, ".") == 0 || strcmp(s, "..") == 0) return false;
    // A slash would lead the trigger file into another folder. The cast keeps bytes above 0x7f
    // from counting as negative and so as control characters. An empty name passes here and is
    // caught later for start and stop.
    for (const char *p = s; *p != '\0'; ++p)
        if (*p == '/' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
    return true;
}

bool known_word(const char *w) {
    for (const char *k : {"boot", "shutdown", "stop", "start", "flush"})
        if (strcmp(w, k) == 0) return true;
    return false;
}

// 0 when the options make one operation, 1 otherwise (usage printed).
int analyze_option(int argc, char **argv) {
    int dup_chk = 0;
    int c;
    // Silences getopt's own messages; the usage text is the answer to a bad option.
    opterr = 0;
    while ((c = getopt(argc, argv, "hdc:m:")) != -1) {
        switch (c) {
        case 'd':
            option.debug = 1;
            break;
        case 'm':
            if (good_monname(optarg))
                snprintf(option.monname, sizeof option.monname, "%s", optarg);
            else
                option.help = 1;
            break;
        case 'c':
            option.carg = optarg;
            // Counts the uses of -c, so "-c boot -c flush" gives 2 and is refused instead of the
            // last one winning.
            ++dup_chk;
            break;
        // -h, an unknown letter and a missing argument all end here, so asking for help also
        // prints the usage and exits with 1.
        default:
            option.help = 1;
            break;
        }
        if (option.carg != nullptr && !known_word(option.carg)) option.help = 1;
    }
    print_debug_msg("option.help = %d\n", option.help);
    print_debug_msg("option.debug = %d\n", option.debug);
    print_debug_msg("option.carg = %s\n", option.carg != nullptr ? option.carg : "(null)");
    print_debug_msg("option.monname = %s\n", option.monname);
    print_debug_msg("dup_chk = %d\n", dup_chk);
    // Exactly one -c also guarantees that carg is set, which the comparisons on the next line
    // depend on.
    bool ok = option.help == 0 && dup_chk == 1;
    if (ok && (strcmp(option.carg, "start") == 0 || strcmp(option.carg, "stop") == 0) && option.monname[0] == '\0')
        ok = false;
    if (!ok) {
        usage();
        return 1;
    }
    return 0;
}

// A whole decimal integer, not negative; else the default.
long set_config_parameter(const char *value, long def) {
    if (value == nullptr || *value == '\0') return def;
    errno = 0;
    char *end = nullptr;
    long v = strtol(value, &end, 10);
    if (*end != '\0' || errno == ERANGE || (v == 0 && errno != 0) || v < 0) return def;
    return v;
}

// A file that cannot be opened leaves the defaults in place without a message. When a key appears
// twice, the later line wins.
void read_hasrmd_file() {
    std::string path = g_vtq_home + "/ha/sra/bin/hasrmd.config";
    if (path.size() >= 1024) {
        fprintf(stderr, "config file path is too long. len = %d \n", static_cast<int>(path.size()));
    } else {
        FILE *f = fopen(path.c_str(), "re");
        if (f != nullptr) {
            char line[4096];
            while (fgets(line, sizeof line, f) != nullptr) {
                if (strchr("\n/#*:;", line[0]) != nullptr) continue;  // also the empty line
                char *save = nullptr;
                // Only the first two words of a line count: "CommandWaitTime 60 x" sets 60. A key
                // without a value passes null on and so gets its default.
                char *key = strtok_r(line, " \t\n", &save);
                char *val = key != nullptr ? strtok_r(nullptr, " \t\n", &save) : nullptr;
                if (key == nullptr) continue;
                if (strcmp(key, "CommandWaitTime") == 0)
                    cfg.CommandWaitTime = set_config_parameter(val, 30);
                else if (strcmp(key, "OperationWaitTime") == 0)
                    cfg.OperationWaitTime = set_config_parameter(val, 600);
                else if (strcmp(key, "FileCheckInterval") == 0)
                    cfg.FileCheckInterval = set_config_parameter(val, 100000);
                else if (strcmp(key, "MaxFileSize") == 0)
                    cfg.MaxFileSize = set_config_parameter(val, 5242880);
            }
            fclose(f);
        }
    }
    // srm_com_logctl takes size 0 as "do nothing", so 0 is raised to 1, which archives a log of
    // more than one byte after each run.
    if (cfg.MaxFileSize == 0) cfg.MaxFileSize = 1;
}

// Opens the lock file; -1 on failure (reported).
int lock_file_open() {
    std::string path = g_vtq_home + "/ha/sra/local/.srmadmin_lock";
    if (path.size() >= 1024) {
        fprintf(stderr, "admin lock file path is too long. len = %d \n", static_cast<int>(path.size()));
        return -1;
    }
    // only its owner may open it: a lock anyone can take would let any local
    // user block every administration request
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "lockfile open(2) fail (%d). lockfile = %s\n", errno, path.c_str());
        return -1;
    }
    struct stat st;
    // The mode given to open applies only when the file is created. One that already exists with
    // group or other rights is narrowed here, provided this user owns it.
    if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0) fchmod(fd, 0600);
    return fd;
}

// 0 locked, 1 not.
int lock_file_on(int fd) {
    const char *me = "lock_file_on";
    print_debug_msg("[%s] start  CommandWaitTime = %ld\n", me, cfg.CommandWaitTime);
    if (cfg.CommandWaitTime > 0) {
        for (long i = 0; i < cfg.CommandWaitTime; ++i) {
            if (lockf(fd, F_TLOCK, 0) == 0) {
                print_debug_msg("[%s] normal end\n", me);
                return 0;
            }
            // These two errors mean that another process holds the lock and trying again makes
            // sense; with any other error waiting would not help.
            if (errno != EAGAIN && errno != EACCES) {
                fprintf(stderr, "lockf(3) fail (%d) [%s]\n", errno, me);
                fputs("Multiple execute check failed.\n", stderr);
                print_debug_msg("[%s] error end\n", me);
                return 1;
            }
            print_debug_msg("lockf(3) sleep wait\n");
            // No sleep after the last try: 30 tries take about 29 seconds.
            if (i + 1 < cfg.CommandWaitTime) sleep(1);
        }
        fputs("vtqsraadmin is being executed in another process.\n", stderr);
        print_debug_msg("[%s] error end\n", me);
        return 1;
    }
    // A signal can interrupt the blocking call, which is no answer about the lock, so the request
    // is repeated.
    int r;
    do {
        r = lockf(fd, F_LOCK, 0);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        fprintf(stderr, "lockf(3) fail (%d) [%s]\n", errno, me);
        fputs("Multiple execute check failed.\n", stderr);
        print_debug_msg("[%s] error end\n", me);
        return 1;
    }
    print_debug_msg("[%s] normal end\n", me);
    return 0;
}

void lock_file_off(int fd) {
    print_debug_msg("[%s] start\n", "lock_file_off");
    // Length 0 covers everything from the current offset to the end. Nothing here reads or writes
    // through fd, so the offset is still 0 and the same range as in lock_file_on is released.
    if (lockf(fd, F_ULOCK, 0) != 0) {
        lcom_putlog(2, "lockf(3) fail (%d) [%s]", errno, "lock_file_off");
        fputs("Multiple execute check failed.\n", stderr);
    }
}

// 0 the daemon runs, 1 it does not, 2 no answer.
int hasrmd_status_chk() {
    DIR *d = opendir("/proc");
    if (d == nullptr) {
        lcom_putlog(2, "opendir(3) fail (%d)", errno);
        return 2;
    }
    int answer = 1;
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        // srm_util_check_digit accepts an empty text, hence the separate test; other names in
        // /proc are not processes.
        if (*n == '\0' || srm_util_check_digit(n) != 0) continue;
        std::string path = std::string("/proc/") + n + "/status";
        FILE *f = fopen(path.c_str(), "re");
        // A process can end between the listing and this open, so a failure just moves on to the
        // next one.
        if (f == nullptr) continue;
        char line[4096];
        bool found = false;
        while (fgets(line, sizeof line, f) != nullptr) {
            // A line that fills the buffer may be incomplete, so the answer becomes "unknown". The
            // scan still goes on, and a later match turns it into 0.
            if (strlen(line) >= sizeof line - 1) {
                answer = 2;
                break;
            }
            char *colon = strchr(line, ':');
            if (colon == nullptr) continue;
            *colon = '\0';
            if (strcmp(line, "Name") != 0) continue;
            char *save = nullptr;
            // The value follows a tab and ends in a newline, so "Name:\tvtqsrad\n" has to be cut
            // to the bare word before comparing.
            char *word = strtok_r(colon + 1, " \t\n", &save);
            found = word != nullptr && strcmp(word, "vtqsrad") == 0;
            break;
        }
        fclose(f);
        if (found) {
            answer = 0;
            break;
        }
    }
    closedir(d);
    return answer;
}

// Runs the control script and then looks for the daemon itself: success needs both exit code 0 and
// a daemon in the state asked for.
int option_exec_initd(const char *op) {
    const char *word = strcmp(op, "boot") == 0 ? "start" : "stop";
    std::string script = g_vtq_home + "/ha/sra/bin/vtqsra_ctrl";
    std::string cmd = sra::shell_quote(script) + " " + word + " > /dev/null 2>&1";
    // The limit applies to the whole command, including the quotes, the word and the redirection,
    // not just to the script path.
    if (cmd.size() >= SRM_LOG_PATH_SIZE) {
        lcom_putlog(2, "initd cmd is too long. len = %d", static_cast<int>(cmd.size()));
        return 1;
    }
    char sh[] = "/bin/sh";
    char dashc[] = "-c";
    char *argv[] = {sh, dashc, cmd.data(), nullptr};
    int errpipe[2];
    // Carries the error number of a failed exec. On success the write end closes by itself and the
    // parent reads nothing from it.
    if (pipe2(errpipe, O_CLOEXEC) != 0) {
        lcom_putlog(2, "fork(2) fail (%d)", errno);
        return 1;
    }
    double start = now_s();
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close(errpipe[0]);
        close(errpipe[1]);
        lcom_putlog(2, "fork(2) fail (%d)", e);
        return 1;
    }
    if (pid == 0) {
        close(errpipe[0]);
        execvp(argv[0], argv);
        int e = errno;
        ssize_t w = write(errpipe[1], &e, sizeof e);
        (void)w;
        // Skips the stdio flush and exit handlers of the parent's copied state.
        _exit(255);
    }
    close(errpipe[1]);

    int result = 1;
    bool ended = false;
    bool wait_failed = false;
    while (!ended) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WUNTRACED | WNOHANG);
        if (r < 0 && errno != EINTR) {
            // Logged once; the loop then keeps polling until the time-out, and without the flag it
            // would add a line every 0.1 seconds.
            if (!wait_failed) lcom_putlog(2, "waitpid(2) fail (%d)", errno);
            wait_failed = true;
            result = 1;
        } else if (r == pid) {
            // A stopped script counts as ended too. result keeps its starting value of 1 in each
            // branch except exit code 0.
            ended = true;
            if (WIFSIGNALED(status)) {
                lcom_putlog(2, "%s event signal accept end. (%d)", op, WTERMSIG(status));
            } else if (WIFSTOPPED(status)) {
                lcom_putlog(2, "%s event failed (another error). (%d)", op, status);
            } else {
                int code = WEXITSTATUS(status);
                int e = 0;
                if (code == 255 && read(errpipe[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e))
                    lcom_putlog(2, "execvp(3) fail (%d)", e);
                if (code == 0) {
                    lcom_putlog(2, "%s event succeeded. (%d)", op, code);
                    result = 0;
                } else {
                    lcom_putlog(2, "%s event is not succeeded. (%d)", op, code);
                }
            }
            break;
        }
        // Tested after the poll, so the script is looked at least once even when OperationWaitTime
        // is 0.
        if (now_s() - start >= static_cast<double>(cfg.OperationWaitTime)) {
            // the script is left running
            lcom_putlog(2, "Time out occurred wait for %s event.", op);
            fprintf(stderr, "Time out occurred wait for %s event.\n", op);
            result = 1;
            break;
        }
        usleep(100 * 1000);
    }
    close(errpipe[0]);
    // Without a clean end of the script the daemon's state is not asked for, and the request has
    // failed already.
    if (!ended || result != 0) return 1;

    // Looked up once, with no retry, so the script must return only after the daemon has really
    // come up or gone.
    int st = hasrmd_status_chk();
    bool boot = strcmp(op, "boot") == 0;
    if (st == 2) {
        lcom_putlog(2, "event is %s, but can not get vtqsrad status.", op);
        return 1;
    }
    if (boot) {
        if (st == 0) {
            lcom_putlog(2, "event is %s, thus vtqsrad is running.", op);
            return 0;
        }
        lcom_putlog(2, "event is %s, but vtqsrad is not running.", op);
        return 1;
    }
    if (st == 0) {
        lcom_putlog(2, "event is %s, but vtqsrad is running.", op);
        return 1;
    }
    lcom_putlog(2, "event is %s, thus vtqsrad is not running.", op);
    return 0;
}

// The existence of the file is the whole message: it is created empty, and its removal by the
// daemon is the reply. A start for monitor cpu makes .srmadmin_start@cpu.
int option_exec_ctrlfile(const char *op) {
    std::string path;
    if (strcmp(op, "flush") == 0)
        path = g_vtq_home + "/ha/sra/local/.srmadmin_flush";
    else
        path = g_vtq_home + "/ha/sra/local/.srmadmin_" + op + "@" + option.monname;
    if (path.size() >= 1024) {
        fprintf(stderr, "admin %s file path is too long. len = %d \n", op, static_cast<int>(path.size()));
        return 1;
    }
    // Taken before the daemon check, so the time spent scanning /proc counts towards
    // OperationWaitTime.
    double start = now_s();
    // An unknown state (2) is refused like a missing daemon, since without one nobody would remove
    // the file and the wait would run its full length.
    if (hasrmd_status_chk() != 0) {
        lcom_putlog(2, "event is %s, but vtqsrad is not running.", op);
        fprintf(stderr, "event is %s, but vtqsrad is not running.\n", op);
        return 1;
    }
    int fd = creat(path.c_str(), 0700);
    if (fd < 0) {
        lcom_putlog(2, "event is %s, Can not create file=%s (%d)", op, path.c_str(), errno);
        return 1;
    }
    close(fd);
    struct stat st;
    while (stat(path.c_str(), &st) == 0) {
        if (now_s() - start >= static_cast<double>(cfg.OperationWaitTime)) {
            lcom_putlog(2, "Time out occurred wait for %s event.", op);
            fprintf(stderr, "Time out occurred wait for %s event.\n", op);
            // Withdraws the request so that it is not acted on after a failure has been reported.
            // ENOENT means the daemon took the file in the meantime, which is no error, though the
            // result stays 1.
            if (unlink(path.c_str()) != 0 && errno != ENOENT)
                lcom_putlog(2, "%s event failed. Can not remove %s (%d)", op, path.c_str(), errno);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(cfg.FileCheckInterval));
    }
    return 0;
}

// Logs the start, picks the way by the word, and reports the outcome to both the log and the
// console. carg must be one of the five known words, as analyze_option ensures.
int option_exec() {
    const char *op = option.carg;
    if (option.monname[0] != '\0')
        lcom_putlog(2, "Start %s(%s) event.", op, option.monname);
    else
        lcom_putlog(2, "Start %s event.", op);
    int ret;
    if (strcmp(op, "boot") == 0 || strcmp(op, "shutdown") == 0)
        ret = option_exec_initd(op);
    else
        ret = option_exec_ctrlfile(op);
    if (ret == 0) {
        // Level 4 would also go to a local syslog, but main opens the log with type 1, which has
        // none.
        lcom_putlog(4, "An %s event succeeded.", op);
        printf("An %s event succeeded.\n", op);
        fflush(stdout);
    } else {
        lcom_putlog(2, "%s event failed.", op);
        fprintf(stderr, "%s event failed.\n", op);
    }
    return ret;
}

}  // namespace

int main(int argc, char **argv) {
    // the control script must be waited for, whatever the caller left
    signal(SIGCHLD, SIG_DFL);

    char home[512];
    int ir = xmllib_get_installpath(home, sizeof home);
    if (ir != 0) {
        fprintf(stderr, "install path get error. ret = %d\n", ir);
        return ir;
    }
    g_vtq_home = home;

    // Parsed before anything is opened or locked, so a usage error ends without waiting for
    // another run.
    if (analyze_option(argc, argv) != 0) return 1;

    // A handle of its own, separate from the log utility's phandle; each exit below passes it to
    // log_term.
    void *phandle_admin = nullptr;
    int lr = log_init("sra", &phandle_admin, 0, 0, nullptr);
    if (lr != 0) {
        fprintf(stderr, "log_init failed. ret = %d\n", lr);
        log_term(phandle_admin);
        return 1;
    }

    // Must come before the locking, because CommandWaitTime decides how long that waits.
    read_hasrmd_file();

    int fd = lock_file_open();
    if (fd < 0) {
        log_term(phandle_admin);
        return 1;
    }
    if (lock_file_on(fd) != 0) {
        close(fd);
        log_term(phandle_admin);
        return 1;
    }

    std::string logdir = g_vtq_home + "/log/ha/sra/";
    if (logdir.size() >= 1024) {
        fprintf(stderr, "admin log path is too long. len = %d \n", static_cast<int>(logdir.size()));
        close(fd);
        log_term(phandle_admin);
        return 1;
    }
    // Done under the lock, so runs do not mix their lines or archive the same file at once. Until
    // this call the path is empty and lcom_putlog writes nothing.
    lcom_log_init(logdir.c_str(), "vtqsraadmin", 1);
    lcom_putlog(2, "Start vtqsraadmin.");
    lcom_putlog(2, "CommandWaitTime = %ld", cfg.CommandWaitTime);
    lcom_putlog(2, "OperationWaitTime = %ld", cfg.OperationWaitTime);
    lcom_putlog(2, "FileCheckInterval = %ld", cfg.FileCheckInterval);
    lcom_putlog(2, "MaxFileSize = %ld", cfg.MaxFileSize);

    int ret = option_exec();

    // Starts at 0 in each run and is not kept, so archiving here depends on size alone.
    time_t movetime = 0;
    std::string logfile = srm_race_log_path;
    // a failure to archive is only logged (by the utility)
    srm_com_logctl(logfile.c_str(), &movetime, cfg.MaxFileSize, 2, 0, 1);

    // Written after the archiving, so when the log has just been moved away this line opens the
    // new file.
    lcom_putlog(2, "End   vtqsraadmin.");
    lock_file_off(fd);
    close(fd);
    log_term(phandle_admin);
    // The operation's result is reduced to 0 or 1; a failed archiving or unlock does not change
    // it.
    return ret == 0 ? 0 : 1;
}
