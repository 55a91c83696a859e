// White-space trimming, realloc that frees on failure, thread start with retries.
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "rc_common.h"

// Small helpers for trimming text in place, resizing heap blocks and starting threads despite
// passing shortages. The value here is a stack size in bytes applied to new threads, and 0 keeps
// what the attributes already hold.
int rc_thread_stacksz = 0;

namespace {

// Longest text rc_cutspace keeps (its work buffer held 1024 bytes).
constexpr size_t kCutspaceMax = 1023;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void sleep_ms(int ms) {
    if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
}

}  // namespace

// For "  ab " b stops at 2 and e at 4, so two bytes move to the front and the terminator lands at
// index 2. A text of blanks only becomes empty. Text beyond kCutspaceMax bytes is dropped.
extern "C" int rc_cutspace(char *str) {
    if (str == nullptr) return 0;
    size_t n = strnlen(str, kCutspaceMax);
    size_t b = 0;
    while (b < n && is_space(str[b])) ++b;
    size_t e = n;
    while (e > b && is_space(str[e - 1])) --e;
    // The two ranges can overlap, which memcpy would not allow.
    std::memmove(str, str + b, e - b);
    str[e - b] = '\0';
    return 0;
}

// The caller has to replace its old pointer with the result in either case, and must not free the
// old one after NULL.
extern "C" void *rc_realloc(void *buf, size_t size) {
    // realloc(p, 0) may free p and answer NULL; a 1-byte block keeps the
    // "NULL means the old buffer is gone" rule simple for the caller.
    if (size == 0) size = 1;
    void *p = std::realloc(buf, size);
    if (p == nullptr) {
        RC_COMMON_LOG(1, "realloc(%d) failed(%d).", static_cast<int>(size), errno);
        std::free(buf);
    }
    return p;
}

// Makes one attempt plus up to rc_nomem_retry more, pausing rc_nomem_interval milliseconds before
// each retry, and returns the last pthread_create error. A configured stack size is written into
// the caller's attr and stays there; with a null attr it is not applied.
extern "C" int rc_pthread_create(pthread_t *th, pthread_attr_t *attr, void *(*func)(void *), void *arg) {
    if (attr != nullptr) {
        size_t stsz = 0;
        int r = pthread_attr_getstacksize(attr, &stsz);
        if (r != 0)
            RC_COMMON_LOG(1, "pthread_attr_getstacksize() failed(ret:%d,errno:%d)", r, errno);
        else
            RC_COMMON_LOG(8, "pthread_attr_getstacksize(%d)", static_cast<int>(stsz));
        if (rc_thread_stacksz != 0) {
            r = pthread_attr_setstacksize(attr, static_cast<size_t>(rc_thread_stacksz));
            if (r != 0)
                RC_COMMON_LOG(1, "pthread_attr_setstacksize(%d) failed(ret:%d,errno:%d)", rc_thread_stacksz, r,
                              errno);
            else
                RC_COMMON_LOG(8, "pthread_attr_setstacksize(%d)", rc_thread_stacksz);
        }
    }
    int ret = pthread_create(th, attr, func, arg);
    if (ret == 0) return 0;
    RC_COMMON_LOG(1, "pthread_create(1st) failed(ret:%d,errno:%d)", ret, errno);
    for (int i = 0; i < rc_nomem_retry; ++i) {
        sleep_ms(rc_nomem_interval);
        ret = pthread_create(th, attr, func, arg);
        if (ret == 0) return 0;
        RC_COMMON_LOG(1, "pthread_create(retry:%d) failed(ret:%d,errno:%d)", i, ret, errno);
    }
    RC_COMMON_LOG(1, "pthread_create() retry over(%d)", rc_nomem_retry);
    return ret;
}
