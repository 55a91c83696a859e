// The process log of vtqpsw: on request of the supervision, the date and a
// full process listing are appended to <install>/log/psw_ex.log.cur, shared
// by every process-name agent of the server; an advisory lock on the file
// decides which agent writes, the others drop their listing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "psw.h"
#include "vtq_proc.h"
#include "vtqxml.h"

namespace {

const char *const kCurName = "psw_ex.log.cur";
const char *const kPreName = "psw_ex.log.pre";

bool lock_busy(int err) { return err == EAGAIN || err == EACCES; }

// Opens the current file: created 0600, it holds other users' command lines.
int open_cur(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) fchmod(fd, 0600);
    return fd;
}

int try_lock(int fd) {
    lseek(fd, 0, SEEK_SET);
    return lockf(fd, F_TLOCK, 0);
}

void unlock_close(int *fd) {
    lseek(*fd, 0, SEEK_SET);
    lockf(*fd, F_ULOCK, 0);
    close(*fd);
    *fd = -1;
}

// Runs one command (looked up along PATH) with its standard output appended
// to fd; waits for it.
void run_into(int fd, const char *const argv[]) {
    vtq::proc::Spec spec;
    for (const char *const *a = argv; *a != nullptr; ++a) spec.argv.emplace_back(*a);
    spec.search_path = true;
    spec.out = vtq::proc::Io::fd;
    spec.out_fd = fd;
    vtq::proc::Result r = vtq::proc::run(spec);
    if (r.start_error != 0) PSW_TRACE(2, "%s could not be started(%d).", argv[0], r.start_error);
}

// One listing; a request that cannot be served is dropped.
void write_listing(const std::string &cur, const std::string &pre, int *fd) {
    *fd = open_cur(cur);
    if (*fd < 0) {
        PSW_TRACE(2, "open(1) processlog failed");
        return;
    }
    if (try_lock(*fd) != 0) {
        if (!lock_busy(errno)) PSW_TRACE(2, "lockf(1) processlog failed");
        close(*fd);
        *fd = -1;
        return;
    }
    struct stat st {};
    if (fstat(*fd, &st) != 0) {
        PSW_TRACE(2, "fstat processlog failed");
        unlock_close(fd);
        return;
    }
    if (static_cast<unsigned long>(st.st_size) > g_pinfo->pslogsize) {
        PSW_TRACE(4, "processlog(size=%ld).", static_cast<long>(st.st_size));
        if (rename(cur.c_str(), pre.c_str()) != 0) {
            PSW_TRACE(2, "rename processlog failed");
            unlock_close(fd);
            return;
        }
        unlock_close(fd);
        *fd = open_cur(cur);
        if (*fd < 0) {
            PSW_TRACE(2, "open(2) processlog failed");
            return;
        }
        if (try_lock(*fd) != 0) {
            if (!lock_busy(errno)) PSW_TRACE(2, "lockf(2) processlog failed");
            close(*fd);
            *fd = -1;
            return;
        }
    }
    static const char *const date_argv[] = {"date", nullptr};
    static const char *const ps_argv[] = {"ps", "auxww", nullptr};
    run_into(*fd, date_argv);
    run_into(*fd, ps_argv);
    unlock_close(fd);
}

}  // namespace

void psw_pslog_cleanup_handler(void *arg) {
    int *fd = static_cast<int *>(arg);
    if (*fd != -1) unlock_close(fd);
    psw_set_global_var(PSW_KIND_PSLOG_STATUS, 0);
    psw_set_global_var(PSW_KIND_PSLOG_OUTPUT, 0);
}

void *psw_pslog_thread(void *) {
    // The listing is written with cancellation held off: a cancel then lands
    // between requests, never while a command runs or the lock is held.
    int old = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
    char inst[1024];
    int ret = xmllib_get_installpath(inst, sizeof inst);
    if (ret != 0) {
        psw_set_global_var(PSW_KIND_PSLOG_STATUS, 0);
        psw_set_global_var(PSW_KIND_PSLOG_OUTPUT, 0);
        PSW_TRACE(2, "xmllib_get_installpath failed(%d).", ret);
        return nullptr;
    }
    std::string cur = std::string(inst) + "/log/" + kCurName;
    std::string pre = std::string(inst) + "/log/" + kPreName;
    int fd = -1;
    pthread_cleanup_push(psw_pslog_cleanup_handler, &fd);
    psw_set_global_var(PSW_KIND_PSLOG_STATUS, 1);
    while (g_sig == 0) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        pthread_testcancel();
        usleep(10 * 1000);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if (g_sig != 0) break;
        if (psw_get_global_var(PSW_KIND_PSLOG_OUTPUT) != 1) continue;
        psw_set_global_var(PSW_KIND_PSLOG_STATUS, 2);
        write_listing(cur, pre, &fd);
        psw_set_global_var(PSW_KIND_PSLOG_STATUS, 1);
        psw_set_global_var(PSW_KIND_PSLOG_OUTPUT, 0);
    }
    pthread_cleanup_pop(1);
    return nullptr;
}

int psw_pslog_create_thread(pthread_t *thread) {
    PSW_ENTER();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int e = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (e != 0) {
        PSW_TRACE(2, "pthread_attr_setdetachstate(pslog) failed(%d).", e);
        pthread_attr_destroy(&attr);
        return static_cast<int>(PSW_EXIT(e));
    }
    // Ready (1) is set by the thread itself; until then nothing is asked.
    e = psw_thread_create(thread, &attr, psw_pslog_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        PSW_TRACE(2, "pthread_create(pslog) failed(%d).", e);
        return static_cast<int>(PSW_EXIT(e));
    }
    return static_cast<int>(PSW_EXIT(0));
}

int psw_wait_thread(int timeout) {
    PSW_ENTER();
    if (timeout < 0) {
        PSW_TRACE(2, "invalid timeout. (%d)", timeout);
        return static_cast<int>(PSW_EXIT(3));
    }
    int steps = timeout * 10;
    int result = 3;
    for (int i = 0;; ++i) {
        bool check = psw_get_global_var(PSW_KIND_THREAD_END) != 0;
        bool pslog = psw_get_global_var(PSW_KIND_PSLOG_STATUS) != 0;
        if (!check && !pslog) return static_cast<int>(PSW_EXIT(0));
        result = check && pslog ? 3 : check ? 1 : 2;
        if (i >= steps) break;
        usleep(100 * 1000);
    }
    PSW_TRACE(2, "thread(%d) (timeout * PSW_WAIT_CAL). (%d)", result, steps);
    return static_cast<int>(PSW_EXIT(result));
}
