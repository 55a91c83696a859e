// vtqlbppp: the resident listener of a probe-port resource.
//
//   vtqlbppp -r <resource> -g <group>
//
// Turns itself into a daemon (one fork; the first process exits 0), listens
// on the resource's port on every IPv4 address, accepts each connection and
// closes it at once, and keeps the shared record up to date: its pid, a tick
// every 3 seconds (SIGALRM), and whether a probe came within `timeout`.
// SIGUSR1 ends it in order with the record {tick, 0, 0}.
//
// Signals: SIGUSR1 and SIGALRM stay blocked except inside pselect, and their
// handlers only set a flag, so an alarm that comes while a connection is
// accepted or the record written is taken at the next wait at the latest
// and the heartbeat never stops.
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lbpp_cmn.h"
#include "lbppp_time.h"
#include "rsccmn.h"
#include "tracersc.h"
#include "vtqxml.h"

// Holds the resource's port open and reports through the shared record whether connections keep
// coming. The options and settings are checked first, then the process forks, and the child runs
// one loop around pselect until SIGUSR1 or an error ends it. Each wait ends in a connection, an
// expired timeout or a signal, and each of these updates the record. The remaining wait and the
// last written flag are carried from round to round, so a heartbeat changes neither. The signal
// handlers reach the loop only through the two flags finish and wakeup.
#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr int kHeartbeatSeconds = 3;
constexpr int kOptionError = 1;
constexpr int kDaemonError = 99;

char kType[] = "lbpp";
char kLevelPath[] = "/root/lbpp/log/level";
char kSizePath[] = "/root/lbpp/log/size";

volatile sig_atomic_t finish = 0;
volatile sig_atomic_t wakeup = 0;

extern "C" void lbppp_signal_finish_handler(int) { finish = 1; }
extern "C" void lbppp_signal_wakeup_handler(int) { wakeup = 1; }

void now_tv(timeval *tv) {
    timespec ts{};
    // The monotonic clock keeps the remaining wait correct when the system time is set.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

// Owns what the listening holds, released on every way out.
struct Listening {
    addrinfo *res = nullptr;
    int sock = -1;
    int conn = -1;
    // Covers the exits that leave the loop between accept and close as well, where conn is still
    // open.
    ~Listening() {
        if (conn >= 0) close(conn);
        if (sock >= 0) close(sock);
        if (res != nullptr) freeaddrinfo(res);
    }
};

int write_record(const LBPP_INFO &info, pid_t pid, int flag) {
    int r = lbpp_shm_write(info.rscname, xmllib_times(nullptr), pid, flag);
    if (r != 0) TR(1, "shmrm_setrscfree() failed. (ret=%d)", r);
    return r;
}

void set_handler(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait must see the interruption
    sigaction(sig, &sa, nullptr);
}

int lbppp_listen_port(const LBPP_INFO &info) {
    int phase = 0;
    int ret = 0;
    Listening l;
    // Taken after the fork, so this is the daemon's pid, the one the agent has to find in the
    // record.
    const pid_t self = getpid();

    finish = 0;
    wakeup = 0;
    sigset_t block, waitmask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGALRM);
    // Blocking comes before the handlers are installed, so neither flag can change outside the
    // wait. The previous mask is saved in waitmask.
    sigprocmask(SIG_BLOCK, &block, &waitmask);
    // Both signals are removed from the saved mask explicitly, because a mask inherited from the
    // starting process could have them blocked, and then the wait would never see them.
    sigdelset(&waitmask, SIGUSR1);
    sigdelset(&waitmask, SIGALRM);
    set_handler(SIGUSR1, lbppp_signal_finish_handler);
    set_handler(SIGALRM, lbppp_signal_wakeup_handler);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);

    do {
        addrinfo hints{};
        hints.ai_flags = AI_PASSIVE;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        // No host together with AI_PASSIVE gives the wildcard address, so probes may arrive on any
        // interface.
        int gr = getaddrinfo(nullptr, info.port, &hints, &l.res);
        if (gr != 0 || l.res == nullptr) {
            TR(1, "getaddrinfo() failed. (%d:%s)", gr, gai_strerror(gr));
            ret = 47;
            break;
        }
        l.sock = socket(l.res->ai_family, l.res->ai_socktype | SOCK_CLOEXEC, l.res->ai_protocol);
        if (l.sock < 0) {
            TR(1, "socket() failed. (%d:%s)", errno, std::strerror(errno));
            ret = 48;
            break;
        }
        int on = 1;
        // The listener closes each connection itself, which can leave sockets in TIME_WAIT on this
        // port. Without this option a restart soon afterwards could fail in bind.
        if (setsockopt(l.sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
            TR(1, "setsockopt() failed. (%d:%s)", errno, std::strerror(errno));
            ret = 49;
            break;
        }
        if (bind(l.sock, l.res->ai_addr, l.res->ai_addrlen) != 0) {
            TR(1, "bind() failed. (port=%s,%d:%s)", info.port, errno, std::strerror(errno));
            ret = 50;
            break;
        }
        if (listen(l.sock, info.backlog) != 0) {
            TR(1, "listen() failed. (port=%s,backlog=%d,%d:%s)", info.port, info.backlog, errno,
               std::strerror(errno));
            ret = 51;
            break;
        }
        // The pid is published only after listen has succeeded, because the agent takes it as the
        // sign of a working listener. If an earlier step fails, the record keeps pid 0 and the
        // agent's counter runs out.
        if (write_record(info, self, 0) != 0) {
            ret = 45;
            break;
        }
        TR(4, "Start listening. (pid=%d,port=%s,backlog=%d)", static_cast<int>(self), info.port, info.backlog);
        // An alarm fires once, so each heartbeat has to set the next one.
        alarm(kHeartbeatSeconds);
        timeval left{info.timeout, 0};
        int flag = 0;  // listen_timeout as last written
        phase = 1;

        for (;;) {
            // Tested at the top so that a SIGUSR1 seen in the wait ends the loop before anything
            // else is written. The phase changes before the write, so a failure there is reported
            // as a failed ending.
            if (finish) {
                phase = 2;
                if (write_record(info, 0, 0) != 0) {
                    ret = 45;
                } else {
                    TR(4, "End listening. (pid=%d,port=%s)", static_cast<int>(self), info.port);
                    ret = 0;
                }
                break;
            }
            TR(8, "select() start. (timer=%dsec, %dusec)", static_cast<int>(left.tv_sec),
               static_cast<int>(left.tv_usec));
            timeval start{};
            now_tv(&start);
            fd_set rfds;
            FD_ZERO(&rfds);
            FD_SET(l.sock, &rfds);
            // Microseconds become nanoseconds: 500000 gives 500000000, half a second.
            timespec ts{left.tv_sec, left.tv_usec * 1000};
            // pselect opens the mask and starts waiting in one step. If the signals were unblocked
            // separately, one arriving just before the wait would set its flag unnoticed, and the
            // loop would sleep on until the next event.
            int n = pselect(l.sock + 1, &rfds, nullptr, nullptr, &ts, &waitmask);
            if (n < 0) {
                int err = errno;
                // The end goes before the heartbeat: when both flags are set, the record is not
                // written again with the listener's own pid.
                if (err == EINTR && finish) {
                    TR(8, "Received SIGUSR1");
                    continue;
                }
                if (err == EINTR && wakeup) {
                    TR(8, "Received SIGALRM");
                    // The heartbeat repeats the last flag, so a reported timeout stays visible
                    // until a connection arrives.
                    if (write_record(info, self, flag) != 0) {
                        ret = 45;
                        break;
                    }
                    wakeup = 0;
                    alarm(kHeartbeatSeconds);
                    timeval now{};
                    now_tv(&now);
                    // The wait goes on from what is left instead of starting again. With a
                    // heartbeat every 3 seconds, a restart at the full timeout would keep a
                    // timeout of, say, 10 seconds from ever expiring.
                    lbppp_calc_remained_time(&start, &now, &left);
                    continue;
                }
                TR(1, "select() failed. (%d:%s)", err, std::strerror(err));
                ret = 99;
                break;
            }
            if (n == 0) {
                TR(2, "Listening port %s has timed out.", info.port);
                // A timeout does not end the listener. It sets the flag, starts a full new period
                // and keeps accepting, so the next connection can clear the flag.
                flag = 1;
                if (write_record(info, self, flag) != 0) {
                    ret = 45;
                    break;
                }
                left = timeval{info.timeout, 0};
                continue;
            }
            TR(8, "select() end and connection has come.");
            sockaddr_storage peer{};
            socklen_t plen = sizeof peer;
            l.conn = accept4(l.sock, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC);
            if (l.conn < 0) {
                TR(1, "accept() failed. (port=%s,%d:%s)", info.port, errno, std::strerror(errno));
                ret = 52;
                break;
            }
            char host[NI_MAXHOST], serv[NI_MAXSERV];
            // Numeric output avoids name lookups, which could hold up the loop and the heartbeat.
            int gn = getnameinfo(reinterpret_cast<sockaddr *>(&peer), plen, host, sizeof host, serv, sizeof serv,
                                 NI_NUMERICHOST | NI_NUMERICSERV);
            if (gn != 0) {
                TR(1, "getnameinfo() failed. (%d:%s)", gn, gai_strerror(gn));
                ret = 53;
                break;
            }
            TR(8, "connect from %s:%s.", host, serv);
            // Any accepted connection counts as a probe: it restores the full timeout and clears
            // the flag, whatever the peer sends.
            left = timeval{info.timeout, 0};
            flag = 0;
            if (write_record(info, self, flag) != 0) {
                ret = 45;
                break;
            }
            close(l.conn);
            // Marks the descriptor as released. Otherwise the destructor would close the number
            // again, although it may by then belong to something else.
            l.conn = -1;
        }
    } while (false);

    if (ret != 0) {
        // The phase decides the reported code. A failed bind (50) in phase 0 becomes 6 and a
        // failed last write (45) in phase 2 becomes 7, while errors in the running loop keep their
        // own number.
        if (phase == 0) ret = 6;
        if (phase == 2) ret = 7;
    }
    // Ignoring the signals also discards any still pending, so none of them disturbs the remaining
    // steps up to the exit.
    signal(SIGUSR1, SIG_IGN);
    signal(SIGALRM, SIG_IGN);
    alarm(0);
    return ret;
}

int lbppp_start(const LBPP_INFO &info) {
    TR(8, "lbppp_start(%p) ENTRY...", static_cast<const void *>(&info));
    int ret = lbppp_listen_port(info);
    if (ret != 0) TR(1, "lbppp_listen_port() failed. (ret=%d)", ret);
    TR(8, "lbppp_start(%p) return(%d)", static_cast<const void *>(&info), ret);
    return ret;
}

// One fork; the first process ends at once with 0. The daemon gets a
// session of its own, works in <install>/bin and has its standard
// descriptors on /dev/null, so that nobody waits on output it never writes.
// Answers 0 in the daemon, or 99.
int lbppp_daemonize() {
    pid_t pid = fork();
    if (pid < 0) {
        TR(1, "Daemonize failed. (pid=%d)", static_cast<int>(pid));
        return kDaemonError;
    }
    if (pid > 0) {
        TR(4, "vtqlbppp parent process (pid=%d) end normally.", static_cast<int>(getpid()));
        // _exit skips the exit handlers and leaves the detach and rsccmn_term in main to the
        // daemon. This ending is what start_listener in the agent waits for.
        _exit(0);
    }
    bool ok = true;
    // setsid fails for a process group leader. A freshly forked child is never one, so the fork
    // has to come first.
    if (setsid() < 0) {
        TR(1, "setsid() failed.(%d:%s)", errno, std::strerror(errno));
        ok = false;
    } else {
        char bin[RSCCMN_INSTALLPATH_SIZE + 8];
        std::snprintf(bin, sizeof bin, "%s/bin", rsccmn_get_installpath());
        if (chdir(bin) != 0) {
            TR(1, "chdir(%s) failed.(%d:%s)", bin, errno, std::strerror(errno));
            ok = false;
        }
    }
    if (!ok) {
        TR(1, "Daemonize failed. (pid=%d)", static_cast<int>(getpid()));
        return kDaemonError;
    }
    // The duplicates on 0 to 2 do not inherit close-on-exec. If open itself returned one of these
    // numbers, it must stay open, hence the test before close. A failed open is tolerated.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    return 0;
}

int parse_options(int argc, char **argv, LBPP_INFO *info) {
    // The shortest valid call has five words, counting the program: "vtqlbppp -r rsc1 -g grp1".
    if (argc < 5) {
        TR(1, "Invalid option. (argc=%d)", argc);
        return kOptionError;
    }
    return lbpp_read_names(argc, argv, 1, info) == 0 ? 0 : kOptionError;
}

}  // namespace

int main(int argc, char **argv) {
    LBPP_INFO info{};
    RSCCMN_OPT opt{kType, kLevelPath, kSizePath};
    int ret = rsccmn_init(&opt);
    bool attached = false;
    if (ret == 0) {
        rsccmn_shmrm_attach();
        attached = true;
        ret = parse_options(argc, argv, &info);
        if (ret == 0) {
            tracetell(info.rscname);
            // Options and settings are checked before the fork, so an error in them still shows in
            // the exit code of the first process. After the fork that process always ends with 0.
            ret = lbpp_xml_get_config(&info, info.rscname);
            if (ret != 0) TR(1, "lbpp_xml_get_config(%p) failed. (ret=%d)", static_cast<void *>(&info), ret);
        }
        if (ret == 0) {
            TR(4, "vtqlbppp(pid=%d) starting.", static_cast<int>(getpid()));
            ret = lbppp_daemonize();
        }
        if (ret == 0) {
            TR(4, "vtqlbppp daemon starting (pid=%d)", static_cast<int>(getpid()));
            ret = lbppp_start(info);
        }
    }
    // Reached by the daemon when its loop ends, and by the first process only when it fails before
    // or in the fork.
    if (attached) rsccmn_shmrm_detach();
    TR(4, "return(vtqlbppp:pid=%d,ret=%d)", static_cast<int>(getpid()), ret);
    rsccmn_term();
    return ret;
}
