// Outside tools on a pipe (see vtqtool.h).
#include "vtqtool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "vtqcommon.h"

namespace vtqcommon {

int ToolProc::start(const std::vector<std::string> &argv) {
    if (argv.empty() || pid_ > 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        errno = e;
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        ::close(err[0]);
        ::close(err[1]);
        errno = e;
        return -1;
    }
    if (pid == 0) {
        // async-signal-safe calls only
        setpgid(0, 0);
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = SIG_DFL;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGPIPE, &sa, nullptr);
        sigaction(SIGUSR1, &sa, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execv(args[0], args.data());
        int e = errno;
        ssize_t w = write(err[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    int e = 0;
    ssize_t n;
    while ((n = read(err[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(err[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
        ::close(out[0]);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        exec_errno_ = e;
        return 1;
    }
    pid_ = pid;
    fd_ = out[0];
    buf_.clear();
    eof_ = false;
    return 0;
}

int ToolProc::read_line(std::string &line) {
    line.clear();
    for (;;) {
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos && nl < 1023) {
            line = buf_.substr(0, nl + 1);
            buf_.erase(0, nl + 1);
            return 1;
        }
        if (buf_.size() >= 1023) {
            line = buf_.substr(0, 1023);
            buf_.erase(0, 1023);
            return 1;
        }
        if (eof_ || fd_ < 0) {
            if (buf_.empty()) return 0;
            line.swap(buf_);
            buf_.clear();
            return 1;
        }
        CheckSigterm();
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {SigtermFd(), POLLIN, 0}};
        int n = poll(p, p[1].fd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (p[0].revents == 0) continue;
        char chunk[4096];
        ssize_t r = read(fd_, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) eof_ = true;
        else buf_.append(chunk, r);
    }
}

int ToolProc::close(int *status) {
    if (pid_ <= 0) {
        errno = ECHILD;
        return -1;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Waits for the tool; a SIGTERM meanwhile runs the frame's end (whose
    // cleanup ends the tool) instead of waiting on.
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        CheckSigterm();
        struct pollfd p = {SigtermFd(), POLLIN, 0};
        poll(&p, p.fd >= 0 ? 1 : 0, 50);
    }
    pid_ = -1;
    if (status != nullptr) *status = st;
    return 0;
}

void ToolProc::terminate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        pid_t r = waitpid(pid_, nullptr, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace vtqcommon
