// libvtqmdadmn: administration and statistics of the mirror-disk libraries,
// from the state file (vtqmd.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "md_state.h"
#include "vtqmd.h"

using vtqmd::failing;
using vtqmd::get;
using vtqmd::get_int;

namespace {

// True tells the caller to return FALSE at once, with *err already filled in when err is not null.
// A missing install tree is checked first and gives MD_ERR_INTERNAL, since no fail key could be
// read without it.
bool forced(const char *fn, int *err) {
    if (vtqmd::install_dir().empty()) {
        if (err != nullptr) *err = MD_ERR_INTERNAL;
        return true;
    }
    int code = 0;
    if (!failing(fn, &code)) return false;
    if (err != nullptr) *err = code;
    return true;
}

// The family is part of the key, so "alias.mdnw.m1" and "alias.hdnw.m1" are independent entries.
// An empty value counts as not found.
int alias_of(const char *fn, const char *family, const char *monitor, char *alias, int *err) {
    if (forced(fn, err)) return FALSE;
    std::string a;
    if (monitor == nullptr || !get(std::string("alias.") + family + "." + monitor, &a) || a.empty()) {
        *err = MD_ERR_NOTFOUND;
        return FALSE;
    }
    // The caller's buffer must hold 1024 bytes; a longer alias is cut to 1023 characters and its
    // NUL.
    snprintf(alias, 1024, "%s", a.c_str());
    *err = MD_ERR_SUCCESS;
    return TRUE;
}

// Statistics: the stop flag set by the signal handler, the sampling thread.
std::atomic<int> g_stop{0};
// Not null from a successful NmpPerfCreateThreads until NmpPerfWatchThread has joined the thread;
// this is what keeps a second sampler from starting.
std::thread *g_sampler = nullptr;
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

}  // namespace

extern "C" {

// On success *path is a copy made by strdup, which the caller owns and releases with free().
int MorlenGetVTQCoreConf(char **path, int *flag, int *err) {
    if (forced("MorlenGetVTQCoreConf", err)) return FALSE;
    *path = strdup(vtqmd::install_dir().c_str());
    if (*path == nullptr) {
        *err = MD_ERR_INTERNAL;
        return FALSE;
    }
    *flag = static_cast<int>(get_int("core.flag", 0));
    *err = MD_ERR_SUCCESS;
    return TRUE;
}

int MorlenGetNMPAliasFromMDNW(const char *monitor, char *alias, int *err) {
    return alias_of("MorlenGetNMPAliasFromMDNW", "mdnw", monitor, alias, err);
}

int MorlenGetNMPAliasFromHDNW(const char *monitor, char *alias, int *err) {
    return alias_of("MorlenGetNMPAliasFromHDNW", "hdnw", monitor, alias, err);
}

int MorlenGetShmTraceNmpOkStatusByAlias(const char *alias, int *status, int *err) {
    if (forced("MorlenGetShmTraceNmpOkStatusByAlias", err)) return FALSE;
    *status = static_cast<int>(get_int(std::string("disk.") + (alias ? alias : "") + ".okstatus", 1));
    *err = MD_ERR_SUCCESS;
    return TRUE;
}

// Works in two calls: a null or too small buffer gives FALSE, MD_ERR_DRVCONF_SIZE and the needed
// byte count in *size, then a large enough buffer is filled. For "/x/y/mdrv.o" the count is the
// record size plus 12, which is 11 characters and the NUL.
int MorlenGetDriverConf(void *buf, int *size, int *err) {
    if (forced("MorlenGetDriverConf", err)) return FALSE;
    std::string path;
    if (!get("driver.path", &path)) path = "/lib/modules/vtqmd/vtqmd.o";
    int need = static_cast<int>(sizeof(PG_DRIVER_CONF) + path.size() + 1);
    if (buf == nullptr || *size < need) {
        *size = need;
        *err = MD_ERR_DRVCONF_SIZE;
        return FALSE;
    }
    auto *rec = static_cast<PG_DRIVER_CONF *>(buf);
    memset(rec, 0, static_cast<size_t>(need));
    char *text = static_cast<char *>(buf) + sizeof(PG_DRIVER_CONF);
    memcpy(text, path.c_str(), path.size() + 1);
    // The pointer leads into the caller's own buffer, right behind the record, so it holds only as
    // long as that buffer stays in place; a copy of the record alone would still point to the old
    // one.
    rec->drvpath = text;
    rec->abnormal_action = static_cast<int>(get_int("driver.abnormal", 0));
    *err = MD_ERR_SUCCESS;
    return TRUE;
}

int MorlenIsDriverExist(const char *name) {
    int err = 0;
    // There is no error argument, so a forced code is dropped and only FALSE is seen. The name
    // goes into the call log but does not affect the answer, which comes from driver.loaded.
    if (name == nullptr || forced("MorlenIsDriverExist", &err)) return FALSE;
    vtqmd::append("work/md/calls", std::string("MorlenIsDriverExist ") + name);
    return get_int("driver.loaded", 1) != 0 ? TRUE : FALSE;
}

int MorlenGetFlagFromCP(const char *cppath, int size, PG_CP_FLAG_INFO *info, int *err) {
    if (forced("MorlenGetFlagFromCP", err)) return FALSE;
    // The size may be smaller than the record but not larger, because the bytes are read straight
    // into one.
    if (cppath == nullptr || info == nullptr || size <= 0 || static_cast<size_t>(size) > sizeof *info) {
        if (err != nullptr) *err = MD_ERR_CP_ACCESS;
        return FALSE;
    }
    int fd = open(cppath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (err != nullptr) *err = MD_ERR_CP_ACCESS;
        return FALSE;
    }
    // Reading into a zeroed local leaves *info untouched on failure, and gives zeros for the
    // fields beyond size.
    PG_CP_FLAG_INFO rec;
    memset(&rec, 0, sizeof rec);
    ssize_t n = pread(fd, &rec, static_cast<size_t>(size), 0);
    close(fd);
    if (n != size) {
        if (err != nullptr) *err = MD_ERR_CP_ACCESS;
        return FALSE;
    }
    // The file need not hold a terminated word; the last byte is given up so that callers can use
    // it as a C string.
    rec.magicWord[sizeof rec.magicWord - 1] = '\0';
    *info = rec;
    if (err != nullptr) *err = MD_ERR_SUCCESS;
    return TRUE;
}

int MorlenGetSectorSize(int fd, int *sectorsize, int *err) {
    if (forced("MorlenGetSectorSize", err)) return FALSE;
    struct stat st;
    if (sectorsize == nullptr || fstat(fd, &st) != 0) {
        if (err != nullptr) *err = MD_ERR_CP_ACCESS;
        return FALSE;
    }
    // A block device is asked for its logical sector size; any other file, such as an image, gets
    // the configured one.
    if (S_ISBLK(st.st_mode)) {
        int s = 0;
        if (ioctl(fd, BLKSSZGET, &s) != 0) {
            if (err != nullptr) *err = MD_ERR_CP_ACCESS;
            return FALSE;
        }
        *sectorsize = s;
    } else {
        *sectorsize = static_cast<int>(get_int("cp.sectorsize", 512));
    }
    if (err != nullptr) *err = MD_ERR_SUCCESS;
    return TRUE;
}

int MorlenSetShmPerfPid(pid_t pid, int *err) {
    if (forced("MorlenSetShmPerfPid", err)) return FALSE;
    vtqmd::write("work/md/perfpid", std::to_string(pid) + "\n");
    *err = MD_ERR_SUCCESS;
    return TRUE;
}

int NmpPerfInitialize(const char *target, int *err) {
    if (forced("NmpPerfInitialize", err)) return FALSE;
    if (target == nullptr || strcmp(target, "all") != 0) {
        *err = MD_ERR_NOTFOUND;
        return FALSE;
    }
    // Clears a stop left from an earlier run. This has to come before NmpPerfCreateThreads, or the
    // new sampler would find the flag set and end without a sample.
    g_stop.store(0);
    *err = static_cast<int>(get_int("perf.initerr", MD_ERR_SUCCESS));
    return TRUE;
}

int NmpPerfCreateThreads(int *err) {
    if (forced("NmpPerfCreateThreads", err)) return FALSE;
    if (g_sampler != nullptr) {
        *err = MD_ERR_INTERNAL;
        return FALSE;
    }
    long interval = get_int("perf.interval_ms", 1000);
    // The lower bound equals the sleep step of the sampler loop, so a zero or negative setting
    // cannot make it write without pause.
    if (interval < 10) interval = 10;
    // the sampler takes no signals: SIGUSR1 goes to the thread that waits
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the mask of its creator, so the signals are blocked before the thread
    // exists and the old mask comes back afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    // The thread constructor throws when no thread can be started. Catching it here keeps the
    // exception out of the C interface and lets the mask be restored on this path too.
    try {
        g_sampler = new std::thread([interval] {
            for (long n = 1; g_stop.load() == 0; ++n) {
                vtqmd::append("perf/md/nmpperf.cur", "sample " + std::to_string(n) + " " +
                                                          std::to_string(static_cast<long>(time(nullptr))));
                // Sleeps in steps of 10 ms so that a stop is noticed soon even with a long
                // interval. An interval of 1000 takes 100 steps, and 15 takes two, so about 20 ms.
                for (long w = 0; w < interval && g_stop.load() == 0; w += 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    } catch (...) {
        g_sampler = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (g_sampler == nullptr) {
        *err = MD_ERR_INTERNAL;
        return FALSE;
    }
    *err = MD_ERR_SUCCESS;
    return TRUE;
}

// Blocks until the stop flag is set, looking every 50 ms, then joins the sampler, so no sample is
// written after it returns. Clearing the pointer allows another NmpPerfCreateThreads.
int NmpPerfWatchThread(void) {
    if (g_sampler == nullptr) return MD_ERR_INTERNAL;
    while (g_stop.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_sampler->join();
    delete g_sampler;
    g_sampler = nullptr;
    return MD_ERR_SUCCESS;
}

// Does nothing but store to a lock-free atomic, since locking or allocating here could deadlock
// with the thread the signal interrupted.
void perf_signal_handler(int sig) {
    (void)sig;
    g_stop.store(1);
}

}  // extern "C"
