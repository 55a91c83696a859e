#include "scrpc_ring.h"

#include <cerrno>
#include <cstring>

namespace scrpc {

namespace {

// The cursors of the ring. Index 2047 is never written and stays NUL.
struct Ring {
    char buf[kRingSize] = {};
    size_t r = 0;  // where the next read lands
    size_t w = 0;  // start of the oldest text not yet logged
    size_t e = kLineMax;  // bound for reads that land before w
    void reset() {
        r = w = 0;
        e = kLineMax;
        buf[kLineMax] = '\0';
    }
};

}  // namespace

int ring_loop(const RingIo &io, int *read_errno) {
    static Ring ring;  // one per process; the logger never allocates per line
    Ring &g = ring;
    std::memset(g.buf, 0, sizeof g.buf);
    g.reset();
    if (read_errno) *read_errno = 0;
    for (;;) {
        size_t max = g.r < g.e ? g.e - g.r : (kRingSize - 1) - g.r;
        ssize_t n = io.read(io.ctx, g.buf + g.r, max);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                if (io.wait(io.ctx) != 0) return 7;
                continue;
            }
            if (read_errno) *read_errno = errno;
            return 7;
        }
        g.r += static_cast<size_t>(n);
        if (g.r == kRingSize - 1) g.r = 0;
        g.buf[g.r] = '\0';

        while (g.r != g.w) {
            // Unlogged text: w..r when w < r; else w..2046 (older) then 0..r.
            const char *nl;
            if (g.r < g.w && g.r != 0)
                nl = static_cast<const char *>(std::memchr(g.buf, '\n', g.r));
            else if (g.r < g.w)
                nl = static_cast<const char *>(std::memchr(g.buf + g.w, '\n', (kRingSize - 1) - g.w));
            else
                nl = static_cast<const char *>(std::memchr(g.buf + g.w, '\n', g.r - g.w));
            if (!nl) {
                if (g.r != g.e && n > 0) break;  // read more
                // Ring full up to the bound, or end of input: all of it is a line.
                if (g.w < g.r)
                    io.line(io.ctx, g.buf + g.w, g.r - g.w, nullptr, 0);
                else
                    io.line(io.ctx, g.buf + g.w, (kRingSize - 1) - g.w, g.buf, g.r);
                g.reset();
                break;
            }
            size_t at = static_cast<size_t>(nl - g.buf);
            g.buf[at] = '\0';
            if (g.w <= at)
                io.line(io.ctx, g.buf + g.w, at - g.w, nullptr, 0);
            else
                io.line(io.ctx, g.buf + g.w, (kRingSize - 1) - g.w, g.buf, at);
            if (at < kLineMax) {
                g.w = at + 1;
                g.e = at;  // reads after a wrap stop before unlogged text
            } else {
                g.w = 0;
                g.e = kLineMax;
                g.buf[kLineMax] = '\0';
            }
        }
        if (n == 0) return 0;
        if (g.r != 0 && g.r == g.w) g.reset();
    }
}

void write_line(const char *p1, size_t len1, const char *p2, size_t len2,
                void (*record)(void *ctx, const char *a, size_t la, const char *b, size_t lb), void *ctx) {
    // An empty newer part is no part: it would add an empty record after an
    // older part of exactly a multiple of kRecordMax bytes.
    if (len2 == 0) p2 = nullptr;
    for (;;) {
        while (len1 > kRecordMax) {
            record(ctx, p1, kRecordMax, nullptr, 0);
            p1 += kRecordMax;
            len1 -= kRecordMax;
        }
        if (!p2) {
            record(ctx, p1, len1, nullptr, 0);
            return;
        }
        if (len1 == kRecordMax) {
            record(ctx, p1, len1, nullptr, 0);
        } else if (len1 + len2 > kRecordMax) {
            size_t take = kRecordMax - len1;
            record(ctx, p1, len1, p2, take);
            p2 += take;
            len2 -= take;
        } else {
            record(ctx, p1, len1, p2, len2);
            return;
        }
        p1 = p2;
        len1 = len2;
        p2 = nullptr;
        len2 = 0;
    }
}

}  // namespace scrpc
