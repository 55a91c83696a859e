// The thread that logs the clock of every online peer of the server map.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ibsv.h"
#include "rc_ctl.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtqipc.h"

std::atomic<int> rc_srvtime_thflag{0};

namespace {

#define ST_TRACE(label, level, ...) rc_trace((level), 0, RC_FILE, __LINE__, (label), __VA_ARGS__)

constexpr int kNodeOnline = 1;

// One GET_LOCALTIME talk; 0 with the peer's time text in `out`.
int ask_time(const char *srv, RC_TALKDAT_GET_LOCALTIME_OUT *out) {
    RC_TALKDAT in{};
    in.code = RC_TALKCTL_GET_LOCALTIME;
    int osize = sizeof *out;
    std::memset(out, 0, sizeof *out);
    int ret = rc_apiclw_rc_talk(srv, &in, sizeof in, out, &osize);
    if (ret == 0 && osize != static_cast<int>(sizeof *out)) ret = RC_ERROR_OTHER;  // a reply of another size
    return ret;
}

}  // namespace

namespace {

// The names of the server map, taken while the caller's map is valid: the
// thread then never reads a map that may be freed or rebuilt meanwhile.
std::vector<std::string> *srvmap_names() {
    auto *names = new (std::nothrow) std::vector<std::string>;
    if (names == nullptr) return nullptr;
    if (RC_SRVMAP *map = rc_srv_map)
        for (int i = 0; i < map->num; ++i)
            names->emplace_back(map->stats[i].srvname, strnlen(map->stats[i].srvname, sizeof map->stats[i].srvname));
    return names;
}

}  // namespace

// arg: the server names from srvmap_names (the thread frees them), or NULL to
// take them from the server map now.
void *rc_print_srvtimeth(void *arg) {
    const char *label = "rc_print_srvtimeth";
    rc_srvtime_thflag = 1;
    std::unique_ptr<std::vector<std::string>> names(arg != nullptr ? static_cast<std::vector<std::string> *>(arg)
                                                                   : srvmap_names());
    if (names != nullptr) {
        for (const std::string &name : *names) {
            const char *srv = name.c_str();
            if (srv[0] == '\0' || std::strcmp(srv, rc_localsrvname) == 0) continue;
            int state = 0;
            int ret = shmnm_getnodestat(srv, &state);
            if (ret != 0) {
                ST_TRACE(label, 1, "shmnm_getnodestat() failed(%#x).", ret);
                continue;
            }
            if (state != kNodeOnline) continue;
            RC_TALKDAT_GET_LOCALTIME_OUT out;
            ret = ask_time(srv, &out);
            if (ret != 0) {
                struct timespec pause = {0, 100 * 1000 * 1000};
                nanosleep(&pause, nullptr);
                ret = ask_time(srv, &out);
            }
            if (ret != 0) {
                ST_TRACE(label, 2, "rc_apiclw_rc_talk(%s, GET_LOCALTIME) failed(%#x).", srv, ret);
                continue;
            }
            out.datestr[sizeof out.datestr - 1] = '\0';
            ST_TRACE(label, 4, "SRVTIME: %s (%s)", out.datestr, srv);
        }
    }
    rc_srvtime_thflag = 0;
    return nullptr;
}

int rc_print_srvtime(void) {
    const char *label = "rc_print_srvtime";
    // taken here, before the thread exists, so that two quick calls never
    // start two threads
    int idle = 0;
    if (!rc_srvtime_thflag.compare_exchange_strong(idle, 1)) {
        ST_TRACE(label, 8, "already executed.");
        return 0;
    }
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) {
        ST_TRACE(label, 1, "pthread_attr_init() failed(ret:%d,errno:%d)", ret, errno);
        rc_srvtime_thflag = 0;
        return 1;
    }
    if (rc_thread_stacksz > 0) {
        size_t stack = 0;
        ret = pthread_attr_getstacksize(&attr, &stack);
        if (ret != 0)
            ST_TRACE(label, 1, "pthread_attr_getstacksize() failed(ret:%d,errno:%d)", ret, errno);
        else
            ST_TRACE(label, 8, "pthread_attr_getstacksize(%d)", static_cast<int>(stack));
        ret = pthread_attr_setstacksize(&attr, static_cast<size_t>(rc_thread_stacksz));
        if (ret != 0)
            ST_TRACE(label, 1, "pthread_attr_setstacksize() failed(ret:%d,errno:%d)", ret, errno);
        else
            ST_TRACE(label, 8, "pthread_attr_setstacksize(%d)", rc_thread_stacksz);
    }
    ret = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (ret != 0) ST_TRACE(label, 1, "pthread_attr_setdetachstate() failed(ret:%d,errno:%d)", ret, errno);
    std::vector<std::string> *names = srvmap_names();
    if (names == nullptr) {
        ST_TRACE(label, 1, "malloc() failed(%d).", ENOMEM);
        pthread_attr_destroy(&attr);
        rc_srvtime_thflag = 0;
        return 1;
    }
    pthread_t th;
    ret = pthread_create(&th, &attr, rc_print_srvtimeth, names);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        ST_TRACE(label, 1, "pthread_create(rc_print_srvtimeth) failed(ret:%d,errno:%d)", ret, errno);
        delete names;
        rc_srvtime_thflag = 0;
        return 1;
    }
    return 0;
}
