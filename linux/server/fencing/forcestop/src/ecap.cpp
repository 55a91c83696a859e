// Event capture (see ecap.h).
#include "ecap.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "cs_dir.h"
#include "rc_blk.h"
#include "rc_prc.h"
#include "vtq_proc.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

// Runs an event's collection scripts in the background and leaves their output as a tar.gz under
// the install path. ecap_get_config must run first, because it fills the settings, log handle and
// thread limits that the rest reads. ecap_collect checks the request, builds the paths and starts
// a detached ecap_exec_th, waiting only until that thread holds its own copy of the job. The
// thread runs the event script and the common script side by side, packs their folder, copies the
// archive out, records it in shared memory and removes the work files. Running jobs are counted in
// gecapthcnt under gecapthcntmtx. cs_getfilelist stands apart and logs through the handle it is
// given.
ECAP_CONFIG_INFO gecapconfinfo;

namespace {

void *ecap_loghandle = nullptr;
// Job threads counted but not yet finished, for all mod types together. The threads are detached,
// so this count is the only sign that one is still at work; read and change it under
// gecapthcntmtx.
int gecapthcnt = 0;
std::mutex gecapthcntmtx;

// A macro and not a function, so that file, line and function name in the log are those of the
// caller.
#define ELOG(level, ...) log_write(ecap_loghandle, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)

// One collection job. It exists twice for a moment: ecap_collect builds the first, ecap_exec_th
// copies it, and each side then releases its own with free_job. The paths are complete strings,
// checked for length before the job starts.
struct ECAP_INFO {
    char time[18];
    char mod[32];
    int eid;
    char type[32];
    char *env;  // double-NUL list owned by the record
    char scrdir[1024];
    char comdir[1024];
    char tmpdir[1024];
    char outdir[1024];
    // Both telem fields stay empty when no resource name was given, and ecap_exec_th then skips
    // the move.
    char telem_src_dir[1024];
    char telem_dst_dir[1024];
    std::atomic<int> *copied;  // the caller's hand-over flag
};

// Orders and result for one script thread. It lives on the stack of ecap_exec_th and borrows the
// job's env, so both must outlast the thread; the joins see to that.
struct ECAP_TH_INFO {
    char type[32];
    const char *env;
    char scrpath[1024];
    // Has two uses: the output file of an event script, but the working folder of the common
    // script.
    char tmppath[1024];
    int to;
    int ret;  // 1 until the script has ended, then 0
};

// Formats a path into a fixed field; false when it does not fit. A cut
// path would name another file or folder (one that a job later removes),
// so a path that does not fit ends the job instead.
bool put_path(char *dst, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
bool put_path(char *dst, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(dst, size, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needs without its NUL. In a 1024-byte field 1023
    // characters pass, while 1024 would lose the last one and give false.
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Returns a malloc'ed copy that the caller must free, or null when memory runs out. A null list is
// treated as an empty one, so a job's env is never null once this has succeeded.
char *copy_list(const char *env) {
    static const char empty[2] = {0, 0};
    if (env == nullptr) env = empty;
    size_t size = static_cast<size_t>(blksize(env));
    char *p = static_cast<char *>(std::malloc(size));
    if (p != nullptr) blkcpy(p, size, env);
    return p;
}

// The compared lengths 17 and 21 take in the '=', so a longer key that merely begins the same way
// does not match. ecap_collect uses this to keep the values out of the log.
bool password_entry(const char *s) {
    return std::strncmp(s, "VTQ_BMC_PASSWORD=", 17) == 0 || std::strncmp(s, "VTQ_VCENTER_PASSWORD=", 21) == 0;
}

// Accepts null and a job whose env is not set yet, which the early error paths of ecap_collect
// rely on.
void free_job(ECAP_INFO *job) {
    if (job == nullptr) return;
    if (job->env != nullptr) {
        // The list can hold passwords, so it is wiped before it goes back to the heap.
        // explicit_bzero is used because a compiler may drop a plain memset on memory that is
        // about to be freed.
        explicit_bzero(job->env, static_cast<size_t>(blksize(job->env)));
        std::free(job->env);
    }
    delete job;
}

// The buffer must have room for 1024 bytes. With a default, a failed lookup still gives 0; with a
// null default the library's error code comes back and the buffer is left untouched, since the
// value is read into tmp first.
int get_text(const char *key, char *buf, const char *def) {
    int sz = 1024;
    char tmp[1024];
    int ret = xmllib_get_value(key, VTQ_XMLTYPE_STRING, tmp, &sz);
    if (ret != VTQ_XMLERR_SUCCESS) {
        ELOG(1, "xmllib_get_value() failed. (ret=%#x key=%s sz=%d)", ret, key, 1024);
        if (def == nullptr) return ret;
        std::snprintf(buf, 1024, "%s", def);
        return 0;
    }
    std::snprintf(buf, 1024, "%s", tmp);
    return 0;
}

void get_num(const char *key, int *v, int def) {
    int sz = sizeof *v;
    int ret = xmllib_get_value(key, VTQ_XMLTYPE_INT, v, &sz);
    if (ret != VTQ_XMLERR_SUCCESS) {
        ELOG(1, "xmllib_get_value() failed. (ret=%#x key=%s sz=%d)", ret, key, static_cast<int>(sizeof *v));
        *v = def;
    }
}

// Thread body for one script. Only a script that ended by itself within its time sets ret to 0,
// whatever its exit code; a missing script, a failed start or a timeout leaves it at 1.
void *ecap_exec_script_th(void *arg) {
    ECAP_TH_INFO *th = static_cast<ECAP_TH_INFO *>(arg);
    th->ret = 1;
    struct stat st {};
    // Looked up first so that a missing script is logged by its path, and not just as a failure
    // code from the shell.
    if (lstat(th->scrpath, &st) != 0) {
        ELOG(1, "lstat failed. (path=%s errno=%d)", th->scrpath, errno);
        return nullptr;
    }
    if (ecap_blkstrnum(th->env) > 255) {
        ELOG(1, "too many envs.");
        return nullptr;
    }
    // The type text alone selects the mode: "common" works inside the collection folder and its
    // output is discarded, while other types have standard output and error written to one file.
    bool common = std::strcmp(th->type, "common") == 0;
    vtq::proc::Spec spec;
    spec.program = "/bin/sh";
    // The path is quoted: a blank or '$' in the install path or the type
    // never splits or expands.
    spec.argv = {"/bin/sh", "-c", vtq::proc::shell_quote(th->scrpath)};
    // The script sees only the entries of the job's list and none of this process's own
    // environment.
    spec.clear_env = true;
    spec.env = vtq::proc::env_from_list(th->env);
    spec.group = vtq::proc::Group::own;
    spec.in = vtq::proc::Io::null;
    spec.exec_fail_code = 10;
    int outfd = -1;
    if (common) {
        spec.cwd = th->tmppath;
        spec.out = vtq::proc::Io::null;
        spec.err = vtq::proc::Io::null;
    } else {
        // O_CLOEXEC matters because the other script thread may start its child at the same
        // moment, and that child must not inherit this descriptor.
        outfd = open(th->tmppath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (outfd < 0) {
            ELOG(1, "open failed. (path = %s, errno=%d)", th->tmppath, errno);
            return nullptr;
        }
        spec.out = vtq::proc::Io::fd;
        spec.out_fd = outfd;
        spec.err = vtq::proc::Io::merge;
    }
    vtq::proc::Child child;
    int ret = vtq::proc::start(spec, &child);
    // The parent's descriptor is closed whether or not the start worked, so the return paths below
    // need not care about it.
    if (outfd >= 0) close(outfd);
    if (ret != 0) {
        if (child.failed_step() == vtq::proc::Step::chdir)
            ELOG(1, "chdir failed. (path=%s errno=%d)", th->tmppath, ret);
        else if (child.failed_step() == vtq::proc::Step::fork)
            ELOG(1, "fork() failed. (errno=%d)", ret);
        else
            ELOG(1, "execve(%s) failed. (errno=%d)", "/bin/sh", ret);
        return nullptr;
    }
    auto began = std::chrono::steady_clock::now();
    // A negative timeout from the configuration counts as 0 seconds.
    vtq::proc::Wait w = child.wait_for(std::chrono::seconds(th->to < 0 ? 0 : th->to));
    if (w == vtq::proc::Wait::ended) {
        int status = child.status();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            ELOG(8, "%s succeeded. (ret=%d)", th->scrpath, WEXITSTATUS(status));
        else
            ELOG(1, "%s failed. (ret=%d)", th->scrpath, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        th->ret = 0;
        return nullptr;
    }
    // The elapsed time is logged in clock ticks, not milliseconds: with tckconf 100, 60000 ms
    // appears as 60000 * 100 / 1000 = 6000.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    ELOG(1, "%s timeout. (elapsedtime: %d)", th->scrpath,
         static_cast<int>(ms.count() * gecapconfinfo.tckconf / 1000));
    vtq::proc::Stop stop;
    stop.grace = std::chrono::seconds(4);
    stop.kill_wait = std::chrono::seconds(4);
    vtq::proc::Stopped s = child.terminate(stop);
    if (s.reaped)
        ELOG(1, "prckill succeeded");
    else
        ELOG(1, "prckill failed(%#x)", static_cast<unsigned>(-1));
    return nullptr;
}

// Body of the detached job thread. It takes its own copy of the job, releases the caller, and from
// then on reports failures only to the log, since nobody waits for its result.
void *ecap_exec_th(void *arg) {
    ECAP_INFO *src = static_cast<ECAP_INFO *>(arg);
    ECAP_INFO *job = new (std::nothrow) ECAP_INFO;
    // Fetched before the hand-over, because src must not be read once the flag is set.
    std::atomic<int> *flag = src->copied;
    if (job != nullptr) {
        *job = *src;
        job->copied = nullptr;
        // The assignment above copied only the env pointer, which still belongs to the caller. It
        // is replaced by a separate list here, so that the two free_job calls do not free the same
        // block.
        job->env = copy_list(src->env);
        if (job->env == nullptr) {
            delete job;
            job = nullptr;
        }
    }
    if (job == nullptr) ELOG(1, "malloc() failed. (errno=%d)", errno);
    // Set even when the copy failed, as ecap_collect would otherwise wait forever. The flag itself
    // is on that function's stack and may be gone right after this store.
    flag->store(1);  // src belongs to the caller from here on
    if (job == nullptr) {
        std::lock_guard<std::mutex> lock(gecapthcntmtx);
        --gecapthcnt;
        return nullptr;
    }
    const ECAP_CONFIG_INFO &c = gecapconfinfo;
    char name[128];
    // The same name as the last part of tmpdir, which is what lets tar find the folder by name
    // inside the work path. The longest result is 17 + 1 + 31 + 1 + 11 = 61 characters, well
    // within 128.
    std::snprintf(name, sizeof name, "%s_%s_%d", job->time, job->mod, job->eid);
    std::string comdir = std::string(job->tmpdir) + "/common";
    std::string workarchive = std::string(c.inst_path) + "/" + c.work_path + "/" + name + ".tar.gz";
    bool made = false;
    bool archived = false;
    // Making "common" also makes tmpdir as its missing parent. Here 11 (already there) counts as a
    // failure: the job then neither fills nor removes a folder that was in place before it.
    int ret = ecap_mkdir(comdir.c_str());
    if (ret != 0) {
        ELOG(1, "ecap_mkdir(%s) failed. (ret=%d)", comdir.c_str(), ret);
    } else {
        made = true;
        ECAP_TH_INFO ts {}, cs {};
        std::snprintf(ts.type, sizeof ts.type, "%s", job->type);
        ts.env = job->env;
        bool fit = put_path(ts.scrpath, sizeof ts.scrpath, "%s/%s%s", job->scrdir, job->type, c.script_suffix);
        // put_path stands before "&& fit" so that it still runs after an earlier failure; the
        // other way round, a later field would be left unfilled.
        fit = put_path(ts.tmppath, sizeof ts.tmppath, "%s/%s.ecap.md", job->tmpdir, job->type) && fit;
        ts.to = c.script_to;
        ts.ret = 1;
        std::snprintf(cs.type, sizeof cs.type, "%s", "common");
        cs.env = job->env;
        fit = put_path(cs.scrpath, sizeof cs.scrpath, "%s/%s", job->comdir, c.common_name) && fit;
        fit = put_path(cs.tmppath, sizeof cs.tmppath, "%s", comdir.c_str()) && fit;
        cs.to = c.common_to;
        cs.ret = 1;
        pthread_t t1, t2;
        if (!fit) ELOG(1, "path too long. (dir=%s)", job->tmpdir);
        int r1 = fit ? pthread_create(&t1, nullptr, ecap_exec_script_th, &ts) : -1;
        if (fit && r1 != 0) ELOG(1, "pthread_create(ecap_exec_script_th) failed. (ret=%d)", r1);
        // The second thread is started only if the first was. The value -1 marks a thread that
        // does not exist and must not be joined.
        int r2 = r1 == 0 ? pthread_create(&t2, nullptr, ecap_exec_script_th, &cs) : -1;
        if (r1 == 0 && r2 != 0) ELOG(1, "pthread_create(ecap_exec_common_th) failed. (ret=%d)", r2);
        // Both joins must come before this block ends, because ts and cs are on its stack and the
        // threads write to them.
        if (r1 == 0 && (ret = pthread_join(t1, nullptr)) != 0)
            ELOG(1, "pthread_join(ecap_exec_script_th) failed. (ret=%d)", ret);
        if (r2 == 0 && (ret = pthread_join(t2, nullptr)) != 0)
            ELOG(1, "pthread_join(ecap_exec_common_th) failed. (ret=%d)", ret);
        // One finished script is enough. If the event script exits with 3 and the common one times
        // out, ts.ret is 0 and cs.ret is 1, and the archive is still made.
        if (r1 == 0 && r2 == 0 && (ts.ret == 0 || cs.ret == 0)) {
            // The telemetry folder is moved, not copied, into tmpdir, so it enters the archive and
            // is later removed with tmpdir. It must happen before tar runs. A problem here is only
            // logged and the archive is made without it.
            if (job->telem_src_dir[0] != '\0') {
                int sm = ecap_get_path_status(job->telem_src_dir);
                int tm = ecap_get_path_status(job->tmpdir);
                if (sm == 0)
                    ELOG(1, "not exist directory. (path=%s)", job->telem_src_dir);
                else if (sm < 0 || tm <= 0)
                    ELOG(1, "ecap_get_path_status failed. (path=%s)", sm < 0 ? job->telem_src_dir : job->tmpdir);
                else if (!S_ISDIR(sm) || !S_ISDIR(tm))
                    ELOG(1, "not directory. (path=%s attr=%lx)", !S_ISDIR(sm) ? job->telem_src_dir : job->tmpdir,
                         static_cast<unsigned long>(!S_ISDIR(sm) ? sm : tm));
                else if (rename(job->telem_src_dir, job->telem_dst_dir) != 0)
                    ELOG(1, "rename failed. (src_path=%s dst_path=%s errno=%d)", job->telem_src_dir,
                         job->telem_dst_dir, errno);
            }
            ret = ecap_make_archive(workarchive.c_str(), name);
            if (ret != 0) {
                ELOG(1, "ecap_make_archive() failed. (ret=%d path=%s)", ret, workarchive.c_str());
            } else {
                archived = true;
                ret = ecap_mkdir(job->outdir);
                std::string copy = std::string(job->outdir) + "/" + name + ".tar.gz";
                // 11 means the output folder exists already, the normal case after the first
                // event.
                if (ret != 0 && ret != 11) {
                    ELOG(1, "ecap_mkdir(%s) failed. (ret=%d)", job->outdir, ret);
                } else if (ecap_cpfile(workarchive.c_str(), copy.c_str()) != 0) {
                    ELOG(1, "ecap_cpfile(%s,%s) failed.", workarchive.c_str(), copy.c_str());
                } else {
                    ELOG(4, "ecap file created:%s", copy.c_str());
                    shm_ecap_info rec;
                    std::memset(&rec, 0, sizeof rec);
                    std::snprintf(rec.server_time, sizeof rec.server_time, "%s", job->time);
                    std::snprintf(rec.mod_type, sizeof rec.mod_type, "%s", job->mod);
                    std::snprintf(rec.event_id, sizeof rec.event_id, "%d", job->eid);
                    struct stat st {};
                    if (stat(copy.c_str(), &st) != 0) {
                        ELOG(1, "stat(%s) failed. (errno=%d)", copy.c_str(), errno);
                    } else {
                        rec.size = st.st_size;
                        // The record is added only under the shared-memory lock, and unlock is
                        // called only after a successful lock. A failure leaves the copied archive
                        // in place, just without its record.
                        int lret = shmecap_lock(10);
                        if (lret != 0) {
                            ELOG(1, "shmecap_lock(10) failed. (ret=%d)", lret);
                        } else {
                            int aret = shmecap_addfileinfo(&rec);
                            if (aret != 0) ELOG(1, "shmecap_addfileinfo() failed. (ret=%d)", aret);
                            shmecap_unlock();
                        }
                    }
                }
            }
        }
    }
    // Guarded by made, so only a folder set up by this job is deleted.
    if (made && (ret = ecap_rmdir(job->tmpdir)) != 0) ELOG(1, "ecap_rmdir(%s) failed. (ret=%d)", job->tmpdir, ret);
    // The archive in the work path is temporary and goes whether or not the copy to the output
    // folder worked.
    if (archived && unlink(workarchive.c_str()) != 0)
        ELOG(1, "unlink(%s) failed. (ret=%d)", workarchive.c_str(), errno);
    free_job(job);
    // Counted down last, so that a count of 0 from ecap_running_threads means the clean-up of the
    // jobs is over as well.
    std::lock_guard<std::mutex> lock(gecapthcntmtx);
    --gecapthcnt;
    return nullptr;
}

}  // namespace

// Call this while no job is running: it sets the count back to 0, and a job still at work would
// later subtract one from that.
extern "C" int ecap_get_config(void *handle) {
    ecap_loghandle = handle;
    ECAP_CONFIG_INFO &c = gecapconfinfo;
    long t = sysconf(_SC_CLK_TCK);
    if (t <= 0) {
        ELOG(1, "sysconf(_SC_CLK_TCK) failed(errno:%d) -> use %d", errno, 100);
        t = 100;
    }
    c.tckconf = t;
    get_text("/root/cluster/ecap/archive/path", c.archive_path, "log/ecap");
    get_text("/root/cluster/ecap/work/path", c.work_path, "work/ecap");
    get_text("/root/cluster/ecap/script/path", c.script_path, "bin/ecap");
    get_text("/root/cluster/ecap/script/suffix", c.script_suffix, ".ecap.sh");
    get_num("/root/cluster/ecap/script/timeout", &c.script_to, 60);
    get_text("/root/cluster/ecap/common/path", c.common_path, "bin/ecap");
    get_text("/root/cluster/ecap/common/name", c.common_name, "common.ecap.sh");
    get_num("/root/cluster/ecap/common/timeout", &c.common_to, 60);
    // The install path is the only setting without a default, as every other path is built on it.
    // Without it the call returns 99 before the thread limits are read.
    if (get_text("/root/all/path", c.inst_path, nullptr) != 0) return 99;
    get_num("/root/cluster/ecap/rc/thread/max", &c.rcthmax, 20);
    get_num("/root/cluster/ecap/rm/thread/max", &c.rmthmax, 10);
    std::lock_guard<std::mutex> lock(gecapthcntmtx);
    gecapthcnt = 0;
    return 0;
}

extern "C" int ecap_running_threads(void) {
    std::lock_guard<std::mutex> lock(gecapthcntmtx);
    return gecapthcnt;
}

// Returns 0 once the job is handed over, which says nothing about the archive itself. Otherwise 12
// means a bad mod or type, 13 the thread limit, 2 a bad time, 1 no memory or a path too long, and
// 3 a thread that could not be started.
extern "C" int ecap_collect(const char *evttime, const char *mod, int eid, const char *type,
                            const char *resource_name, const char *env) {
    ELOG(8, "start collecting ecap type:%s.", type != nullptr ? type : "");
    if (mod == nullptr || type == nullptr) return 12;
    int limit = 0;
    if (std::strcmp(mod, "rc") == 0 || std::strcmp(mod, "forcestop") == 0) {
        limit = gecapconfinfo.rcthmax;
    } else if (std::strcmp(mod, "rm") == 0) {
        limit = gecapconfinfo.rmthmax;
    } else {
        ELOG(1, "invalid mod type %s.", mod);
        return 12;
    }
    {
        std::lock_guard<std::mutex> lock(gecapthcntmtx);
        // One count is held against different limits. With the defaults, 10 running jobs of any
        // kind already refuse an "rm" request, while "rc" and "forcestop" go on up to 20.
        if (gecapthcnt >= limit) {
            ELOG(1, "max number of ecap threads already running. thread creation is suppressed.");
            return 13;
        }
    }
    if (evttime == nullptr || std::strlen(evttime) != 23) {
        ELOG(1, "evttime %s is invalid.", evttime != nullptr ? evttime : "");
        return 2;
    }
    ECAP_INFO *job = new (std::nothrow) ECAP_INFO;
    if (job == nullptr) {
        ELOG(1, "malloc() failed. (errno=%d)", errno);
        return 1;
    }
    // Zeroing gives more than tidy fields: it ends job->time after the copy loop, marks the telem
    // paths as unused and lets free_job see a null env.
    std::memset(static_cast<void *>(job), 0, sizeof *job);
    size_t k = 0;
    // Drops the separators to get a text fit for file names. A 23-character time with six of them
    // leaves 17 characters, which with the NUL fill time[18] exactly.
    for (const char *p = evttime; *p != '\0' && k < 17; ++p)
        if (*p != ' ' && *p != '.' && *p != '/' && *p != ':') job->time[k++] = *p;
    std::snprintf(job->mod, sizeof job->mod, "%s", mod);
    std::snprintf(job->type, sizeof job->type, "%s", type);
    job->eid = eid;
    const ECAP_CONFIG_INFO &c = gecapconfinfo;
    bool fit = put_path(job->scrdir, sizeof job->scrdir, "%s/%s", c.inst_path, c.script_path);
    fit = put_path(job->comdir, sizeof job->comdir, "%s/%s", c.inst_path, c.common_path) && fit;
    fit = put_path(job->outdir, sizeof job->outdir, "%s/%s", c.inst_path, c.archive_path) && fit;
    fit = put_path(job->tmpdir, sizeof job->tmpdir, "%s/%s/%s_%s_%d", c.inst_path, c.work_path, job->time, job->mod,
                   eid) &&
          fit;
    if (resource_name != nullptr && resource_name[0] != '\0') {
        fit = put_path(job->telem_src_dir, sizeof job->telem_src_dir, "%s/%s/telem/%s", c.inst_path, c.work_path,
                       resource_name) &&
              fit;
        fit = put_path(job->telem_dst_dir, sizeof job->telem_dst_dir, "%s/%s", job->tmpdir, resource_name) && fit;
    }
    if (!fit) {
        // Answered as a job that could not be made (1): nothing runs.
        ELOG(1, "path too long. (inst=%s)", c.inst_path);
        free_job(job);
        return 1;
    }
    job->env = copy_list(env);
    if (job->env == nullptr) {
        ELOG(1, "malloc() failed.(errno=%d)", errno);
        free_job(job);
        return 1;
    }
    for (char *s = blkstrhead(job->env); s != nullptr; s = blkstrnext(s)) {
        if (password_entry(s)) {
            // Keeps the key and its '=' but not the value. The '=' is sure to be found, because
            // password_entry matched it.
            std::string name(s, std::strchr(s, '=') + 1);
            ELOG(32, "env : %s", name.c_str());
        } else {
            ELOG(32, "env : %s", s);
        }
    }
    // Lives on this stack, so the function must not return before the thread has set it.
    std::atomic<int> copied{0};
    job->copied = &copied;
    // Counted before the thread starts, so that its end can never be
    // counted before its start.
    {
        std::lock_guard<std::mutex> lock(gecapthcntmtx);
        ++gecapthcnt;
    }
    pthread_attr_t attr;
    int ret = pthread_attr_init(&attr);
    if (ret != 0) {
        ELOG(1, "pthread_attr_init() failed. (ret:%d)", ret);
    } else {
        // Detached, because nobody joins the job thread; its resources are freed when it ends.
        if ((ret = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
            ELOG(1, "pthread_attr_setdetachstate() failed. (ret:%d)", ret);
        } else {
            pthread_t th;
            ret = pthread_create(&th, &attr, ecap_exec_th, job);
            if (ret != 0) ELOG(1, "pthread_create(rc_cmdelogth) failed(ret:%d)", ret);
        }
        pthread_attr_destroy(&attr);
    }
    // Reached by any of the three pthread failures. No thread exists then, so the count is taken
    // back here and the job is freed here.
    if (ret != 0) {
        std::lock_guard<std::mutex> lock(gecapthcntmtx);
        --gecapthcnt;
        free_job(job);
        return 3;
    }
    while (copied.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ELOG(4, "einfo has been copied by ecap_exec_th().");
    // Frees only the first copy; the thread works on its own, and the env passed in remains the
    // caller's.
    free_job(job);
    return 0;
}

// Packs one folder of the work path, named relative to it, so the archive's entries start with
// that folder name and not with the full path. Returns 0, tar's own exit code, 99 if fork failed,
// 10 for another start failure, or -1 after a signal or the 60-second limit.
extern "C" int ecap_make_archive(const char *outpath, const char *targetdir) {
    const ECAP_CONFIG_INFO &c = gecapconfinfo;
    vtq::proc::Spec spec;
    spec.argv = {"tar", "-czf", outpath, "-C", std::string(c.inst_path) + "/" + c.work_path, targetdir};
    spec.search_path = true;
    spec.in = vtq::proc::Io::null;
    spec.out = vtq::proc::Io::null;
    spec.err = vtq::proc::Io::null;
    spec.group = vtq::proc::Group::own;
    spec.exec_fail_code = 10;
    vtq::proc::Child child;
    int ret = vtq::proc::start(spec, &child);
    if (ret != 0) {
        if (child.failed_step() == vtq::proc::Step::fork) {
            ELOG(1, "fork() failed. (errno=%d)", ret);
            return 99;
        }
        ELOG(1, "execvp(%s) failed. (errno=%d)", "tar", ret);
        return 10;
    }
    if (child.wait_for(std::chrono::seconds(60)) == vtq::proc::Wait::ended) {
        int status = child.status();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            ELOG(16, "tar command succeeded. (ret=%d)", 0);
            return 0;
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ELOG(1, "tar command failed. (ret=%d)", code);
        return code != 0 ? code : -1;
    }
    ELOG(1, "tar command timeout.");
    vtq::proc::Stop stop;
    stop.grace = std::chrono::seconds(4);
    stop.kill_wait = std::chrono::seconds(4);
    if (child.terminate(stop).reaped)
        ELOG(1, "prckill succeeded");
    else
        ELOG(1, "prckill failed(%#x).", static_cast<unsigned>(-1));
    return -1;
}

// Appends one entry to a double-NUL list and creates the list when *env is null. The list must
// come from malloc, as realloc may move it, and pointers into the old block are then no longer
// valid. An empty entry is ignored with 0, since it would read as the end of the list.
extern "C" int ecap_add_env(char **env, const char *addenv) {
    if (env == nullptr || addenv == nullptr || addenv[0] == '\0') return 0;
    size_t add = std::strlen(addenv) + 1;
    if (*env == nullptr) {
        // One byte more than the entry with its NUL, for the second NUL that ends the list: "A=1"
        // takes 4 + 1 = 5 bytes.
        char *p = static_cast<char *>(std::malloc(add + 1));
        if (p == nullptr) {
            ELOG(1, "malloc() failed. (errno=%d)", errno);
            return 1;
        }
        std::memcpy(p, addenv, add);
        p[add] = '\0';
        *env = p;
        return 0;
    }
    size_t old = static_cast<size_t>(blksize(*env));
    char *p = static_cast<char *>(std::realloc(*env, old + add));
    // After a failed realloc the old block is still valid and *env still points to it, so the
    // caller keeps its list and must still free it.
    if (p == nullptr) {
        ELOG(1, "realloc() failed. (errno=%d)", errno);
        return 1;
    }
    *env = p;
    blkstrcat(p, old + add, addenv);
    return 0;
}

extern "C" int ecap_kill_proc(pid_t pid) {
    // prckill logs through the shared sink; its result is what counts here.
    int ret = prckill(pid);
    if (ret != 0)
        ELOG(1, "prckill failed(%#x)", static_cast<unsigned>(ret));
    else
        ELOG(1, "prckill succeeded");
    return ret == 0 ? 0 : -1;
}

// Creates the folder and any missing parents. Returns 0 if it was made, 11 if the name exists
// already and 99 on failure, so callers must decide whether 11 is acceptable.
extern "C" int ecap_mkdir(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        ELOG(1, "invalid parameter. (path=%s).", path != nullptr ? path : "");
        return 99;
    }
    for (int round = 0; round < 2; ++round) {
        if (mkdir(path, 0744) == 0) {
            ELOG(16, "make dir. (path=%s)", path);
            return 0;
        }
        if (errno == EEXIST) {
            ELOG(16, "exist dir. (path=%s)", path);
            return 11;
        }
        // Only a missing parent is worth a second try. For /a/b/c with just /a present, the first
        // mkdir gives ENOENT, the recursive call makes /a/b, and the second round makes c.
        if (errno != ENOENT || round > 0) break;
        std::string parent(path);
        size_t slash = parent.find_last_of('/');
        if (slash == std::string::npos || slash == 0) break;
        parent.resize(slash);
        int r = ecap_mkdir(parent.c_str());
        // 11 is accepted because another thread may have made the parent in the meantime.
        if (r != 0 && r != 11) return 99;
    }
    ELOG(1, "mkdir failed. (path=%s errno=%d)", path, errno);
    return 99;
}

extern "C" int ecap_rmdir(const char *path) {
    // A folder that is already gone counts as removed. A failed lookup gives -1, not 0, and so
    // goes on to cs_rmdir, which decides the result.
    if (ecap_get_path_status(path) == 0) {
        ELOG(16, "not exist directory. (path=%s)", path);
        return 0;
    }
    // The shared remover opens every folder without following links.
    return cs_rmdir(path, ecap_loghandle) == CS_RET_SUCCESS ? 0 : 99;
}

extern "C" int ecap_cpfile(const char *srcpath, const char *dstpath) {
    // The "e" opens with close-on-exec, so that children started by other job threads do not
    // inherit the file.
    FILE *in = std::fopen(srcpath, "rbe");
    if (in == nullptr) {
        ELOG(1, "fopen(%s) failed(errno:%d)", srcpath, errno);
        return 99;
    }
    FILE *out = std::fopen(dstpath, "wbe");
    if (out == nullptr) {
        ELOG(1, "fopen(%s) failed(errno:%d)", dstpath, errno);
        std::fclose(in);
        return 99;
    }
    char buf[1024];
    int ret = 0;
    for (;;) {
        size_t n = std::fread(buf, 1, sizeof buf, in);
        if (n > 0 && std::fwrite(buf, 1, n, out) != n) {
            ELOG(1, "fwrite() failed(errno:%d)", errno);
            ret = 99;
            break;
        }
        // A short read means the end or an error, and ferror tells which. A file of exactly 1024
        // bytes needs a second read, which returns 0 and writes nothing.
        if (n < sizeof buf) {
            if (std::ferror(in)) {
                ELOG(1, "fread() failed(errno:%d)", errno);
                ret = 99;
            }
            break;
        }
    }
    std::fclose(in);
    // Buffered data may be written only now, so a full disk can first show up here; without this
    // check a cut copy would pass as complete.
    if (std::fclose(out) != 0 && ret == 0) {
        ELOG(1, "fwrite() failed(errno:%d)", errno);
        ret = 99;
    }
    return ret;
}

// Returns the mode bits, 0 if the path does not exist, or -1 on another error, so test for 0 and
// below before using S_ISDIR. lstat does not follow links: a link to a folder is not reported as a
// folder.
extern "C" int ecap_get_path_status(const char *path) {
    struct stat st {};
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) {
            ELOG(16, "not exist. (path=%s)", path);
            return 0;
        }
        ELOG(1, "lstat failed. (path=%s errno=%d)", path, errno);
        return -1;
    }
    return static_cast<int>(st.st_mode);
}

// This and the next four pass straight through to the shared list functions and give C callers the
// same results.
extern "C" int ecap_blkstrnum(const char *blk) { return blkstrnum(blk); }
extern "C" char *ecap_blkstrhead(char *blk) { return blkstrhead(blk); }
extern "C" char *ecap_blkstrnext(char *str) { return blkstrnext(str); }
extern "C" int ecap_blksize(const char *blk) { return blksize(blk); }
extern "C" int ecap_blkcpy(char *dst, size_t size, const char *src) { return blkcpy(dst, size, src); }

// Collects the regular files directly inside the given folders, without descending. With a null
// pfilelist it only counts, so a caller can size its array first. The array's length is not passed
// in: the caller must provide a slot of 1024 bytes for each file found.
extern "C" int cs_getfilelist(char **ppathlist, const int dirnum, char **pfilelist, int *filenum, void *plog) {
#define FLOG(level, ...) log_write(plog, (level), 0, __FILE__, __LINE__, __func__, __VA_ARGS__)
    FLOG(16, "start - (loghdl=%p)", plog);
    int count = 0;
    int ret = CS_RET_SUCCESS;
    if (filenum == nullptr || ppathlist == nullptr || dirnum < 0) ret = CS_RET_FAIL_UNKOWN;
    for (int i = 0; ret == CS_RET_SUCCESS && i < dirnum; ++i) {
        const char *dir = ppathlist[i];
        if (dir == nullptr) {
            FLOG(1, "invalid parameter. (path=%p)", static_cast<const void *>(dir));
            ret = CS_RET_FAIL_UNKOWN;
            break;
        }
        if (dir[0] == '\0') {
            FLOG(1, "invalid parameter. (path=%s)", dir);
            ret = CS_RET_FAIL_UNKOWN;
            break;
        }
        DIR *d = opendir(dir);
        if (d == nullptr) {
            FLOG(1, "opendir() failed. (path=%s errno=%d)", dir, errno);
            ret = CS_RET_FAIL_UNKOWN;
            break;
        }
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart, so it must be cleared before each call.
            errno = 0;
            struct dirent *e = readdir(d);
            if (e == nullptr) {
                if (errno != 0) {
                    FLOG(1, "readdir() failed. (path=%s errno=%d)", dir, errno);
                    ret = CS_RET_FAIL_UNKOWN;
                }
                break;
            }
            char full[1024];
            int n = std::snprintf(full, sizeof full, "%s/%s", dir, e->d_name);
            // A path that does not fit is left out of both the list and the count, since a cut one
            // would name another file.
            if (n < 0 || static_cast<size_t>(n) >= sizeof full) continue;
            struct stat st {};
            int sret = lstat(full, &st);
            if (sret != 0) {
                FLOG(1, "stat() failed. (file=%s,ret=%d,err=%d)", full, sret, errno);
                // A file that vanished since readdir is skipped and does not fail the whole
                // listing.
                continue;
            }
            // Also drops "." and "..", and links too, because lstat looks at the link itself.
            if (!S_ISREG(st.st_mode)) continue;
            if (pfilelist != nullptr) {
                // An empty slot is taken as the caller's failed allocation. The break leaves only
                // the inner loop, so closedir still runs, and ret then ends the outer loop.
                if (pfilelist[count] == nullptr) {
                    FLOG(1, "calloc() failed. (errno=%d)", ENOMEM);
                    ret = CS_RET_FAIL_UNKOWN;
                    break;
                }
                std::snprintf(pfilelist[count], 1024, "%s", full);
            }
            ++count;
        }
        closedir(d);
    }
    // Set on failure too, with the number of files found up to that point.
    if (filenum != nullptr) *filenum = count;
    if (ret == CS_RET_SUCCESS)
        FLOG(16, "end - (ret=%d)", ret);
    else
        FLOG(1, "end - (ret=%d)", ret);
    return ret;
#undef FLOG
}
