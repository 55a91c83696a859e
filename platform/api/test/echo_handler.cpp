/*
 * Answers each request by a switch on its code, with replies built in malloc'd buffers handed to
 * the caller through odata and odatasize. Apart from the call counter, requests share inside and
 * most, guarded by mu, through which rendezvous requests meet.
 */
#include "echo_handler.h"

#include "vtqapisv.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace echo {

std::atomic<int> calls{0};

namespace {

std::mutex mu;
std::condition_variable cv;
int inside = 0;
int most = 0;

int first_int(const void *idata, int idatasize) {
    int v = 0;
    // Null or short input counts as 0; memcpy is used because idata need not be aligned for an
    // int.
    if (idata && idatasize >= 4) std::memcpy(&v, idata, 4);
    return v;
}

int reply_copy(const void *data, int size, void **odata, int *odatasize) {
    // Returning early keeps malloc(0) and a copy from a null pointer out of the path below.
    if (size == 0) {
        *odata = nullptr;
        *odatasize = 0;
        return 0;
    }
    void *p = std::malloc(static_cast<size_t>(size));
    if (!p) return 0x8000020;
    std::memcpy(p, data, static_cast<size_t>(size));
    *odata = p;
    *odatasize = size;
    return 0;
}

}  // namespace

int handler(int code, void *idata, int idatasize, void **odata, int *odatasize) {
    ++calls;
    switch (code) {
    case 0:
    case 1:
        return reply_copy(idata, idatasize, odata, odatasize);
    case 2:
        return first_int(idata, idatasize);
    case 3: {
        int n = first_int(idata, idatasize);
        if (n < 0) return 0x8000011;
        // N = 0 still allocates one byte, since malloc(0) may return null and would then look like
        // exhausted memory.
        auto *p = static_cast<unsigned char *>(std::malloc(n > 0 ? static_cast<size_t>(n) : 1));
        if (!p) return 0x8000020;
        for (int i = 0; i < n; ++i) p[i] = static_cast<unsigned char>((i * 7) & 0xff);
        *odata = p;
        *odatasize = n;
        return 0;
    }
    case 4:
        std::this_thread::sleep_for(std::chrono::milliseconds(first_int(idata, idatasize)));
        return reply_copy(idata, idatasize, odata, odatasize);
    case 5: {
        int want = first_int(idata, idatasize);
        std::unique_lock<std::mutex> lk(mu);
        ++inside;
        if (inside > most) most = inside;
        cv.notify_all();
        // Waits on the peak, not on inside: with want = 2 the second arrival sets most to 2, and a
        // waiter that wakes after the other has left still sees it.
        cv.wait_for(lk, std::chrono::seconds(5), [&] { return most >= want; });
        int seen = most;
        --inside;
        // The last one out clears the peak, so the next rendezvous counts from zero.
        if (inside == 0) most = 0;
        lk.unlock();
        return reply_copy(&seen, 4, odata, odatasize);
    }
    case 8: {
        int r = apisv_term();
        return reply_copy(&r, 4, odata, odatasize);
    }
    case 7: {
        int rec[2] = {idata == nullptr ? 1 : 0, idatasize};
        return reply_copy(rec, sizeof rec, odata, odatasize);
    }
    default:
        return 0x8000010;
    }
}

}  // namespace echo
