// The event-log command: run once at a time on a detached thread, no more
// often than rc_elog_reset seconds.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "rc_common.h"
#include "vtq_proc.h"
#include "vtqxml.h"

// Starts an external event-log command in the background and limits how often and how many at
// once. rc_cmdelog checks the interval since the last start, creates a detached thread on
// rc_cmdelogth and waits a short time for its report. The thread builds the arguments from the
// rc_elog_ settings, runs the command and stays until it ends. The settings are read without a
// lock, so they have to be in place before rc_cmdelog is called.
char rc_elog_path[1024];
char rc_elog_arcpath[1024];
int rc_elog_rotate = 0;
int rc_elog_pattern = 0;
int rc_elog_reset = 0;
long rc_tckconf = 0;
clock_t rc_elog_clock = 0;

namespace {

pthread_mutex_t thmutex = PTHREAD_MUTEX_INITIALIZER;  // one run at a time
pthread_mutex_t amutex = PTHREAD_MUTEX_INITIALIZER;   // start hand-over
pthread_cond_t acond = PTHREAD_COND_INITIALIZER;
// Cleared by rc_cmdelog before each thread start and set by report_started. The waiter tests this
// flag rather than trusting the signal, because a condition wait can wake up spuriously.
bool astarted = false;  // the thread has reported, under amutex

clock_t now_clock() { return xmllib_times(nullptr); }

// Tells rc_cmdelog that the thread has got going.
void report_started() {
    int r = pthread_mutex_lock(&amutex);
    if (r != 0) RC_COMMON_LOG(1, "pthread_mutex_lock() failed(ret:%d,errno:%d)", r, errno);
    astarted = true;
    r = pthread_cond_signal(&acond);
    if (r != 0) RC_COMMON_LOG(1, "pthread_cond_signal() failed(ret:%d,errno:%d)", r, errno);
    r = pthread_mutex_unlock(&amutex);
    if (r != 0) RC_COMMON_LOG(1, "pthread_mutex_unlock() failed(ret:%d,errno:%d)", r, errno);
}

}  // namespace

// Holds thmutex from here until the command has ended, so a second thread started meanwhile gets
// EBUSY and leaves without running anything. That thread still reports, which frees its rc_cmdelog
// from waiting out the timeouts.
extern "C" void *rc_cmdelogth(void *arg) {
    bool locked = false;
    int r = pthread_mutex_trylock(&thmutex);
    if (r == EBUSY) {
        RC_COMMON_LOG(1, "pthread_mutex_trylock() failed(ret:%d)", r);
        RC_COMMON_LOG(1, "cmdelog thread is already running");
        report_started();
        return nullptr;
    }
    // An error other than EBUSY does not stop the run; locked stays false so that the exits below
    // do not unlock a mutex this thread does not own.
    if (r != 0)
        RC_COMMON_LOG(1, "pthread_mutex_trylock() failed(ret:%d)", r);
    else
        locked = true;

    // Argument vector: the command's last path element, then its options.
    std::string path = rc_elog_path;
    // "/a/b/tool" gives "tool"; a path without a slash is taken whole.
    std::string arg0 = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::string rotate = std::to_string(rc_elog_rotate);
    std::vector<std::string> args = {arg0, "-t", "rc", "-o", rc_elog_arcpath, "-r", rotate};
    // The two low bits are independent: 1 adds -l, 2 adds -d, 3 adds both and 0 neither.
    if (rc_elog_pattern & 1) args.push_back("-l");
    if (rc_elog_pattern & 2) args.push_back("-d");

    // The command runs through vtqproc: looked up along PATH as execvp does,
    // default signal handling, only descriptors 0, 1 and 2, exit code 1 when
    // it cannot be started (the failure comes back to this thread, which
    // logs it).
    vtq::proc::Spec spec;
    spec.argv = std::move(args);
    spec.program = path;
    spec.search_path = true;
    spec.exec_fail_code = 1;
    vtq::proc::Child child;
    int rc = vtq::proc::start(spec, &child);
    // A negative pid means no child was made, so there is nothing to wait for. An error with a
    // valid pid means the child existed but could not run the command; that case goes on below.
    if (rc != 0 && child.pid() < 0) {
        RC_COMMON_LOG(1, "fork(%s) failed(errno:%d)", path.c_str(), rc);
        if (locked) pthread_mutex_unlock(&thmutex);
        return reinterpret_cast<void *>(1);
    }
    pid_t pid = child.pid();
    RC_COMMON_LOG(1, "ELOG: fork(%s) OK(pid:%d)", path.c_str(), static_cast<int>(pid));
    if (rc != 0) RC_COMMON_LOG(1, "execlp(%s) failed(errno:%d)", path.c_str(), rc);
    // Reported before the wait, so that rc_cmdelog can return while the command is still running.
    report_started();
    if (rc == 0) child.wait();
    RC_COMMON_LOG(1, "ELOG: waitpid(pid:%d) OK(stat:0x%08x)", static_cast<int>(pid),
                  static_cast<unsigned>(child.status()));
    if (locked) {
        r = pthread_mutex_unlock(&thmutex);
        if (r != 0) RC_COMMON_LOG(1, "pthread_mutex_unlock() failed(ret:%d)", r);
    }
    return nullptr;
}

// Returns 1 when the call falls inside the interval or the thread cannot be created, otherwise 0.
// A 0 says nothing about the command's own result, which is only logged.
extern "C" int rc_cmdelog(void) {
    clock_t cur = now_clock();
    // Both sides are in clock ticks: with rc_elog_reset 60 and rc_tckconf 100, calls less than
    // 6000 ticks after the last start are ignored. A zero rc_elog_reset turns the limit off, and a
    // zero rc_elog_clock means nothing has been started yet.
    if (rc_elog_reset != 0 && rc_elog_clock != 0 &&
        cur < rc_elog_clock + static_cast<clock_t>(rc_elog_reset) * static_cast<clock_t>(rc_tckconf)) {
        RC_COMMON_LOG(4, "ignore:cur=0x%08x,prev=0x%08x,diff=%d,tck:%d", static_cast<unsigned>(cur),
                      static_cast<unsigned>(rc_elog_clock), static_cast<int>(cur - rc_elog_clock),
                      static_cast<int>(rc_tckconf));
        return 1;
    }

    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) {
        RC_COMMON_LOG(1, "pthread_attr_init() failed(ret:%d,errno:%d)", r, errno);
        return 1;
    }
    r = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (r != 0) RC_COMMON_LOG(1, "pthread_attr_setdetachstate() failed(ret:%d,errno:%d)", r, errno);
    size_t stsz = 0;
    r = pthread_attr_getstacksize(&attr, &stsz);
    if (r != 0)
        RC_COMMON_LOG(1, "pthread_attr_getstacksize() failed(ret:%d,errno:%d)", r, errno);
    else
        RC_COMMON_LOG(8, "pthread_attr_getstacksize(%d)", static_cast<int>(stsz));
    if (rc_thread_stacksz != 0) {
        r = pthread_attr_setstacksize(&attr, static_cast<size_t>(rc_thread_stacksz));
        if (r != 0)
            RC_COMMON_LOG(1, "pthread_attr_setstacksize(%d) failed(ret:%d,errno:%d)", rc_thread_stacksz, r, errno);
        else
            RC_COMMON_LOG(8, "pthread_attr_setstacksize(%d)", rc_thread_stacksz);
    }

    // Taken before the thread exists: report_started needs the same mutex, so the thread cannot
    // set the flag until the timed wait below releases it, and the report is not lost.
    r = pthread_mutex_lock(&amutex);
    if (r != 0) RC_COMMON_LOG(1, "pthread_mutex_lock() failed(ret:%d,errno:%d)", r, errno);
    astarted = false;
    pthread_t th;
    r = pthread_create(&th, &attr, rc_cmdelogth, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        RC_COMMON_LOG(1, "pthread_create(rc_cmdelogth) failed(ret:%d,errno:%d)", r, errno);
        r = pthread_mutex_unlock(&amutex);
        if (r != 0) RC_COMMON_LOG(1, "pthread_mutex_unlock() failed(ret:%d,errno:%d)", r, errno);
        return 1;
    }
    // Up to three waits of one second, each with a fresh absolute deadline. CLOCK_REALTIME matches
    // the default clock of a condition variable.
    for (int i = 0; i < 3; ++i) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += 1;
        while (!astarted) {
            if (pthread_cond_timedwait(&acond, &amutex, &ts) == ETIMEDOUT) break;
        }
        if (astarted) {
            RC_COMMON_LOG(1, "cmdelog thread initialized");
            break;
        }
        RC_COMMON_LOG(1, "waiting cmdelog thread initialize");
    }
    pthread_mutex_unlock(&amutex);
    // Set only after a successful thread creation, so a failed attempt does not block the next
    // call.
    rc_elog_clock = now_clock();
    return 0;
}
