// Reply waits and reads with bounds, connect (see vtqcommon.h). Built into
// both frames; with VTQ_RESIDENT_FRAME (vtqresident.h) a failed receive or
// buffer growth answers 190 instead of 104, and a stop signal does not end
// a wait: the resident agents' loops poll their stop flag, and the wait
// ends within its own time.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "vtqcommon.h"

namespace {

#ifdef VTQ_RESIDENT_FRAME
// What the reading side returns when receiving or growing the buffer fails; timeouts and poll
// errors keep their own codes in both builds.
constexpr int kReceiveFailure = VTQ_RET_INIT;
void check_stop() {}
#else
constexpr int kReceiveFailure = VTQ_RET_FUNC;
void check_stop() { CheckSigterm(); }
#endif

}  // namespace

// Waits until sock has something to report or the clock reaches deadline_ms, an absolute time on
// the NowMs() scale. Returns 0, or a code whose message is already set with SetShmbuf.
extern "C" int ResWaitUntil(int sock, long long deadline_ms) {
    for (;;) {
        check_stop();
        // Worked out anew on each pass, so interrupted polls cannot stretch the wait. A poll that
        // runs out comes back here too and leaves through the timeout branch.
        long long left = deadline_ms - NowMs();
        if (left <= 0) {
            VTQ_TRACE(1, "select timeout(errno=%d)", 0);
            SetShmbuf(MSG_TIMEOUT);
            return VTQ_RET_TIMEOUT;
        }
        struct pollfd p[2] = {{sock, POLLIN, 0}, {SigtermFd(), POLLIN, 0}};
        // The stop descriptor is polled only if there is one; otherwise p[1].revents keeps its
        // initial 0. A longer wait than poll's int can hold is cut to INT_MAX ms and resumed by
        // the loop.
        int n = poll(p, p[1].fd >= 0 ? 2 : 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (n < 0 && errno == EINTR) continue;
        // POLLNVAL has to be caught before the revents test below, which would report a descriptor
        // that is not open as ready.
        if (n < 0 || (n > 0 && (p[0].revents & POLLNVAL))) {
            int err = n < 0 ? errno : EBADF;
            VTQ_TRACE(1, "select internel error(errno=%d)", err);
            SetShmbuf(MSG_INTERNAL_ERROR, err);
            return VTQ_RET_INTERNAL;
        }
        if (n > 0 && p[1].revents != 0) check_stop();
        if (n > 0 && p[0].revents != 0) return 0;  // readable, closed or failed: the read tells
    }
}

extern "C" int ResWait(int sock) {
    VTQ_ENTRY();
    // gwaittime is in seconds: 30 gives a deadline 30000 ms from now, and 0 times out without
    // polling.
    int rc = ResWaitUntil(sock, NowMs() + 1000LL * gwaittime);
    VTQ_EXIT(rc);
    return rc;
}

// Collects a reply in *buf as a terminated string. *buf must come from malloc, since it may be
// reallocated; *buf and *size are then updated, and the caller still owns the buffer on every
// return.
extern "C" int ReceiveDataUntil(int sock, char **buf, int *size, long long deadline_ms) {
    if (buf == nullptr || *buf == nullptr || size == nullptr || *size <= 0) return kReceiveFailure;
    // Leaves an empty string if the peer closes before sending anything.
    std::memset(*buf, 0, *size);
    int total = 0;
    for (;;) {
        // The same deadline serves every piece, so a peer sending slowly cannot extend the total
        // time.
        int rc = ResWaitUntil(sock, deadline_ms);
        if (rc != 0) {
            VTQ_TRACE(1, "wait response error(ret=%d)", rc);
            return rc;
        }
        char piece[512];
        ssize_t n = recv(sock, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because the trace call may change errno.
            int err = errno;
            VTQ_TRACE(1, "failed to read from socket(errno:%d)", err);
            SetShmbuf(MSG_FUNC_EXCEPTION, "read", err);
            return kReceiveFailure;
        }
        // A close by the peer is a normal end: the caller gets 0 and whatever has arrived so far.
        if (n == 0) {
            VTQ_TRACE(2, "connection was disconnected");
            return 0;
        }
        if (total + n > VTQ_REPLY_MAX) {
            VTQ_TRACE(1, "reply too long(limit=%d)", VTQ_REPLY_MAX);
            return VTQ_RET_ANSWER;  // the caller names the protocol in its text
        }
        // Equality grows the buffer too, as the terminator needs a byte. With *size 1024, total
        // 1000 and n 512, 1512 passes 1024 and the new size is 2536.
        if (total + n >= *size) {
            int newsize = *size + total + static_cast<int>(n);
            char *grown = static_cast<char *>(std::realloc(*buf, newsize));
            // The old block is still valid and still in *buf, with the text read so far.
            if (grown == nullptr) {
                int err = errno;
                VTQ_TRACE(1, "Memory Allocate error(error:%d)", err);
                SetShmbuf(MSG_FUNC_EXCEPTION, "realloc", err);
                return kReceiveFailure;
            }
            std::memset(grown + *size, 0, newsize - *size);
            *buf = grown;
            *size = newsize;
        }
        std::memcpy(*buf + total, piece, n);
        total += static_cast<int>(n);
        (*buf)[total] = '\0';
        // Without an end mark, the first piece received is taken as the whole reply.
        if (gendmark == nullptr) return 0;
        size_t mark = std::strlen(gendmark);
        if (static_cast<size_t>(n) < mark || std::memcmp(piece + n - mark, gendmark, mark) == 0) return 0;
    }
}

extern "C" int ReceiveData(int sock, char **buf, int *size) {
    VTQ_ENTRY();
    int rc = ReceiveDataUntil(sock, buf, size, NowMs() + 1000LL * gwaittime);
    VTQ_EXIT(rc);
    return rc;
}

#ifndef VTQ_RESIDENT_FRAME
// Returns 0 once connected, or -1 with errno set as connect would set it, also when the failure
// only shows later.
extern "C" int ConnectWait(int sock, const struct sockaddr *addr, unsigned int addrlen) {
    if (connect(sock, addr, addrlen) == 0) return 0;
    if (errno != EINTR && errno != EINPROGRESS) return -1;
    // Interrupted (or still in progress): the connect goes on; wait for it
    // to finish, or for the SIGTERM end.
    for (;;) {
        CheckSigterm();
        struct pollfd p[2] = {{sock, POLLOUT, 0}, {SigtermFd(), POLLIN, 0}};
        // No time limit here: the wait ends with the connect's outcome, a poll error or SIGTERM.
        int n = poll(p, p[1].fd >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (p[0].revents != 0) {
            int err = 0;
            socklen_t len = sizeof err;
            // Writable only means that the connect has finished; SO_ERROR tells whether it
            // succeeded.
            if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
            if (err != 0) {
                errno = err;
                return -1;
            }
            return 0;
        }
    }
}
#endif
