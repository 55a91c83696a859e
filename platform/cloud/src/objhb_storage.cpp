// Object-storage heartbeat calls of libvtqcloud, backed by a shared folder
// (layout, settings, threads and test switches: vtqcloud.h).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vtqcloud.h"
#include "cloud_internal.h"
#include "vtqxml.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs up to two background threads per open handle: one lists the objects in the resource's
// folder, the other renews this server's own heartbeat object. Each round goes through
// run_command, which applies the test switch and the time-out, and its outcome reaches the user
// through the handle's callback. The down-notify calls take the same path on the caller's thread.
// Entry points turn the raw handle into a Handle with lookup, which checks it against g_handles.
// The library must be started with the object-heartbeat flag before a handle can be created, and
// handles must be removed before it is terminated.
constexpr int kDefaultInterval = 5000;
// Milliseconds, like the other two. A configured interval below this is raised to it when the
// handle is created, so 200 becomes 1000.
constexpr int kMinInterval = 1000;
constexpr int kDefaultTimeout = 10000;

// One thread of a handle with its stop flag.
struct Worker {
    std::thread t;
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m. It goes back to false only in stop_worker, which then joins, or when the
    // thread could not be created, so a false value under Handle::control means t can be assigned
    // again.
    bool run = false;

    // Sleeps up to ms; false when the worker is being stopped.
    bool sleep(int ms) {
        std::unique_lock lk(m);
        // The predicate is tested before waiting, so a stop that came while the worker was busy is
        // seen here at once and not after another full interval.
        return !cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !run; });
    }
    bool running() {
        std::lock_guard lk(m);
        return run;
    }
};

struct Handle {
    std::string rsc, platform, host, objdir, swdir;
    int interval = kDefaultInterval;
    int timeout = kDefaultTimeout;
    VTQCLOUD_OBJHB_CALLBACK cb = nullptr;
    void *arg = nullptr;
    Worker list, put;
    // Held across the whole start or stop, including the join. Taken before a Worker's m, and
    // shared by both workers, so stopping one delays starting the other.
    std::mutex control;  // start/stop of the two threads
};

std::mutex g_lock;  // the flags and the set of open handles
int g_flags = 0;
std::set<Handle *> g_handles;

// Names become parts of file names, so a slash is refused. A leading dot is refused as well
// because list_objects skips such entries.
bool valid_name(const std::string &s) {
    if (s.empty() || s.size() > 63 || s[0] == '.') return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// Only compares the pointer with the open handles and never reads through it, so a null, foreign
// or already removed handle gives nullptr.
Handle *lookup(void *h) {
    std::lock_guard lk(g_lock);
    auto *p = static_cast<Handle *>(h);
    return g_handles.count(p) ? p : nullptr;
}

bool get_str(const std::string &key, std::string &out) {
    char buf[1024] = {0};
    int size = sizeof buf;
    // On failure out keeps its old value; callers must test the result.
    if (xmllib_get_value(key.c_str(), VTQ_XMLTYPE_STRING, buf, &size) != 0) return false;
    out = buf;
    return true;
}

int get_int(const std::string &key, int def) {
    int v = def;
    int size = sizeof v;
    if (xmllib_get_value(key.c_str(), VTQ_XMLTYPE_INT, &v, &size) != 0) return def;
    return v;
}

bool make_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0700) == 0) return true;
    struct stat st;
    // A directory that is already there counts as success, but a plain file of that name does not.
    // Parents are not created.
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string host_name() {
    char h[256] = {0};
    // One byte less than the zeroed buffer is offered, so the name is terminated even if it was
    // cut.
    if (gethostname(h, sizeof h - 1) != 0) return "";
    std::string s(h);
    auto dot = s.find('.');
    // Keeps the short name: "node1.example" becomes "node1". The empty string returned on failure
    // is turned down later by valid_name.
    if (dot != std::string::npos) s.resize(dot);
    return s;
}

// What the test switch of a command says.
struct Switch {
    enum { NORMAL, FAIL, TIMEOUT, SLOW } kind = NORMAL;
    int ms = 0;
};

Switch read_switch(const Handle &h, const char *cmd) {
    Switch s;
    // One small file per server and command, such as node1.put. It is read again for each command,
    // so a switch takes effect without a restart; no file means normal running.
    std::ifstream in(h.swdir + "/" + h.host + "." + cmd);
    std::string word;
    if (!(in >> word)) return s;
    if (word == "fail") {
        s.kind = Switch::FAIL;
    } else if (word == "timeout") {
        s.kind = Switch::TIMEOUT;
    } else if (word == "slow") {
        long ms = 0;
        // "slow 1500" delays by 1500 ms. A missing, zero, negative or too large number leaves the
        // command normal, as does an unknown word.
        if (in >> ms && ms > 0 && ms <= 3600000) {
            s.kind = Switch::SLOW;
            s.ms = static_cast<int>(ms);
        }
    }
    return s;
}

enum class Outcome { SUCCESS, FAILURE, TIMEOUT, STOPPED };

// Waits ms on the worker (stoppable) or on the caller's thread.
bool wait_ms(Worker *w, int ms) {
    if (w != nullptr) return w->sleep(ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
}

// Decides the outcome of one command and times it. With w the waits end early on a stop; with
// nullptr they block the caller and STOPPED cannot occur. On STOPPED elapsed is left untouched and
// the callers report nothing.
template <typename Body>
Outcome run_command(Handle &h, const char *cmd, Worker *w, unsigned &elapsed, Body body) {
    auto start = Clock::now();
    auto took = [&] {
        auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return static_cast<unsigned>(d < 0 ? 0 : d);
    };
    Switch s = read_switch(h, cmd);
    Outcome out;
    if (s.kind == Switch::FAIL) {
        out = Outcome::FAILURE;
    } else if (s.kind == Switch::TIMEOUT) {
        // A simulated time-out waits the full time but never runs body, so nothing is read or
        // written.
        if (!wait_ms(w, h.timeout)) return Outcome::STOPPED;
        out = Outcome::TIMEOUT;
    } else {
        // The delay comes before the real work and counts in elapsed, so a slow switch can push a
        // command over its time-out.
        if (s.kind == Switch::SLOW && !wait_ms(w, s.ms)) return Outcome::STOPPED;
        out = body() ? Outcome::SUCCESS : Outcome::FAILURE;
    }
    elapsed = took();
    // The time is checked only after body has returned; nothing is interrupted. With a time-out of
    // 10000 and a delay of 12000, a put has written its object and is still a TIMEOUT. A failure
    // stays a failure however long it took.
    if (out == Outcome::SUCCESS && elapsed >= static_cast<unsigned>(h.timeout)) out = Outcome::TIMEOUT;
    return out;
}

void report_result(Handle &h, int base, const char *cmd, Outcome out, unsigned elapsed) {
    VTQCLOUD_OBJHB_INFO info{};
    // Relies on the success, failure and time-out types following each other from base, in that
    // order.
    info.type = static_cast<VTQCLOUD_OBJHB_INFOTYPE>(base + (out == Outcome::SUCCESS ? 0 : out == Outcome::FAILURE ? 1 : 2));
    // Local copies give the callback writable strings that live only until it returns; a callback
    // that needs them longer must copy them.
    std::string rsc = h.rsc;
    std::string c = cmd;
    info.rscname = rsc.data();
    info.cmdname = c.data();
    info.elapsedtime = elapsed;
    h.cb(&info);
}

// Writes one object of this server (replace as a whole).
bool write_object(const Handle &h, const char *kind) {
    std::string final_path = h.objdir + "/" + h.host + "." + kind;
    // The leading dot keeps the half-written file out of list_objects. It lies in the same folder
    // as the final name because rename must stay within one file system.
    std::string tmp = h.objdir + "/." + h.host + "." + kind + ".tmp";
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so nothing is
    // written through it.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::string body = h.host + " " + std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec / 1000000) + "\n";
    bool ok = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    // close comes first in the expression so that the descriptor is released even after a failed
    // write, and its own error counts too. A short write is also a failure.
    ok = close(fd) == 0 && ok;
    // rename replaces the old object in one step, so a reader finds either the old content or the
    // new one.
    if (ok) ok = rename(tmp.c_str(), final_path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

struct Listed {
    std::string host;
    int type;
    time_t mtime;
};

bool list_objects(const Handle &h, std::vector<Listed> &out) {
    DIR *d = opendir(h.objdir.c_str());
    if (d == nullptr) return false;
    int dfd = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // Drops "." and ".." together with the temporary files of write_object.
        if (n.empty() || n[0] == '.') continue;
        int type;
        std::string host;
        static const std::string hb = ".heartbeat", dn = ".downnotify";
        // "node1.heartbeat" gives host node1. The strict size test makes sure at least one
        // character is left for the host.
        if (n.size() > hb.size() && n.compare(n.size() - hb.size(), hb.size(), hb) == 0) {
            type = VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT;
            host = n.substr(0, n.size() - hb.size());
        } else if (n.size() > dn.size() && n.compare(n.size() - dn.size(), dn.size(), dn) == 0) {
            type = VTQCLOUD_OBJHB_INFOTYPE_DOWNNOTIFY;
            host = n.substr(0, n.size() - dn.size());
        } else {
            continue;
        }
        struct stat st;
        // Links and anything else but regular files are ignored. So is an object that was deleted
        // between readdir and this call.
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({host, type, st.st_mtim.tv_sec});
    }
    closedir(d);
    // readdir has no fixed order; sorting gives the callback the same sequence for the same set of
    // objects.
    std::sort(out.begin(), out.end(), [](const Listed &a, const Listed &b) {
        return a.host != b.host ? a.host < b.host : a.type < b.type;
    });
    return true;
}

void list_pass(Handle &h) {
    std::vector<Listed> objs;
    unsigned elapsed = 0;
    Outcome out = run_command(h, "list", &h.list, elapsed, [&] { return list_objects(h, objs); });
    if (out == Outcome::STOPPED) return;
    // Objects are passed on only after a full success: a listing that came too late reports just
    // its time-out. The result callback follows the last object and so marks the end of the pass.
    if (out == Outcome::SUCCESS) {
        std::string rsc = h.rsc;
        for (auto &o : objs) {
            VTQCLOUD_OBJHB_INFO info{};
            info.type = static_cast<VTQCLOUD_OBJHB_INFOTYPE>(o.type);
            info.rscname = rsc.data();
            info.hostname = o.host.data();
            info.lastmodify = o.mtime;
            h.cb(&info);
        }
    }
    report_result(h, VTQCLOUD_OBJHB_INFOTYPE_LIST_SUCCESS, "list", out, elapsed);
}

void put_pass(Handle &h) {
    unsigned elapsed = 0;
    Outcome out = run_command(h, "put", &h.put, elapsed, [&] { return write_object(h, "heartbeat"); });
    if (out == Outcome::STOPPED) return;
    report_result(h, VTQCLOUD_OBJHB_INFOTYPE_PUT_SUCCESS, "put", out, elapsed);
}

void list_main(Handle *h, bool first_now) {
    // Without first_now the first listing comes one interval after the start; a stop during that
    // wait ends the thread with no pass at all.
    if (!first_now && !h->list.sleep(h->interval)) return;
    do {
        list_pass(*h);
    } while (h->list.sleep(h->interval));
}

void put_main(Handle *h) {
    do {
        // The first heartbeat is written at once. The interval runs from the end of a pass to the
        // start of the next, so the period is the interval plus the time the pass took.
        put_pass(*h);
    } while (h->put.sleep(h->interval));
}

template <typename F>
int start_worker(Handle &h, Worker &w, F body) {
    std::lock_guard ctl(h.control);
    {
        std::lock_guard lk(w.m);
        if (w.run) return VTQCLOUD_ERR_STATE;
        // Must be set before the thread exists, or its first sleep would take it for a stop and
        // end the worker.
        w.run = true;
    }
    try {
        w.t = std::thread(body);
    } catch (const std::system_error &) {
        std::lock_guard lk(w.m);
        w.run = false;
        return VTQCLOUD_ERR_THREAD;
    }
    return VTQCLOUD_SUCCESS;
}

// Waits for a pass in progress, its callbacks included, and cuts only sleeps short. Call it from a
// thread other than the worker, since it joins. Stopping a worker that is not running succeeds.
int stop_worker(Handle &h, Worker &w) {
    std::lock_guard ctl(h.control);
    {
        std::lock_guard lk(w.m);
        w.run = false;
        w.cv.notify_all();
    }
    // Done after m is released, because the worker takes m in sleep and could not finish
    // otherwise.
    if (w.t.joinable()) w.t.join();
    return VTQCLOUD_SUCCESS;
}

int outcome_result(Outcome o) {
    return o == Outcome::SUCCESS ? VTQCLOUD_SUCCESS : o == Outcome::TIMEOUT ? VTQCLOUD_ERR_TIMEOUT : VTQCLOUD_ERR_STORAGE;
}

}  // namespace

// Flag of vtqcloud_init (no caller flag): the calls that need no other use.
constexpr int kInitPlain = 0x40000000;

namespace vtq::cloud {
// Gives the library's other calls the state kept here; a start with only the object-heartbeat flag
// does not count.
bool started_plain() {
    std::lock_guard lk(g_lock);
    return (g_flags & kInitPlain) != 0;
}
}  // namespace vtq::cloud

extern "C" {

int vtqcloud_init(void) {
    std::lock_guard lk(g_lock);
    // Flags add up and are not counted, so repeated calls are harmless and one vtqcloud_term
    // undoes them all.
    g_flags |= kInitPlain;
    return VTQCLOUD_SUCCESS;
}

int vtqcloud_init_ex(int flags) {
    if ((flags & VTQCLOUD_INIT_FLAG_OBJHB) == 0) return VTQCLOUD_ERR_PARAM;
    std::lock_guard lk(g_lock);
    g_flags |= flags;
    return VTQCLOUD_SUCCESS;
}

int vtqcloud_term(void) {
    std::lock_guard lk(g_lock);
    // Open handles may still have threads running, so the library stays started until they are
    // removed.
    if (!g_handles.empty()) return VTQCLOUD_ERR_STATE;
    g_flags = 0;
    return VTQCLOUD_SUCCESS;
}

VTQCLOUD_OBJHB_HANDLE vtqcloud_objhb_create_handle(const char *rscname, const char *platform,
                                                   VTQCLOUD_OBJHB_CALLBACK callback, void *arg) {
    {
        std::lock_guard lk(g_lock);
        if ((g_flags & VTQCLOUD_INIT_FLAG_OBJHB) == 0) return nullptr;
    }
    if (rscname == nullptr || platform == nullptr || callback == nullptr || !valid_name(rscname)) return nullptr;
    auto h = std::make_unique<Handle>();
    h->rsc = rscname;
    h->platform = platform;
    h->cb = callback;
    h->arg = arg;
    h->host = host_name();
    // The host name is checked like the resource name since it becomes the first part of each
    // object's name.
    if (!valid_name(h->host)) return nullptr;
    const std::string base = std::string("/root/heartbeat/objhb@") + rscname + "/storage/";
    std::string folder;
    if (!get_str(base + "folder", folder) || folder.empty() || folder[0] != '/') return nullptr;
    // Settings are read once here; a later change of the configuration reaches only handles
    // created afterwards.
    h->interval = std::max(get_int(base + "interval", kDefaultInterval), kMinInterval);
    h->timeout = get_int(base + "timeout", kDefaultTimeout);
    if (h->timeout < 1) h->timeout = kDefaultTimeout;
    std::error_code ec;
    // The error code is not looked at: if the folder could not be made, make_dir below it fails
    // and the creation ends with nullptr.
    std::filesystem::create_directories(folder, ec);
    h->objdir = folder + "/objects/" + rscname;
    h->swdir = folder + "/switches";
    if (!make_dir(folder + "/objects") || !make_dir(h->objdir) || !make_dir(h->swdir)) return nullptr;
    std::lock_guard lk(g_lock);
    // Ownership passes to g_handles; vtqcloud_objhb_remove_handle deletes the object.
    Handle *p = h.release();
    g_handles.insert(p);
    return p;
}

int vtqcloud_objhb_remove_handle(VTQCLOUD_OBJHB_HANDLE handle) {
    Handle *h = lookup(handle);
    if (h == nullptr) return VTQCLOUD_ERR_PARAM;
    // Both threads hold a pointer to the handle, so they must be joined before it is deleted.
    // g_lock is not held meanwhile, which lets a running callback still use calls that take it.
    stop_worker(*h, h->list);
    stop_worker(*h, h->put);
    {
        std::lock_guard lk(g_lock);
        g_handles.erase(h);
    }
    delete h;
    return VTQCLOUD_SUCCESS;
}

int vtqcloud_objhb_list_start(VTQCLOUD_OBJHB_HANDLE handle, int first_now) {
    Handle *h = lookup(handle);
    if (h == nullptr) return VTQCLOUD_ERR_PARAM;
    return start_worker(*h, h->list, [h, first_now] { list_main(h, first_now != 0); });
}

int vtqcloud_objhb_list_status(VTQCLOUD_OBJHB_HANDLE handle) {
    Handle *h = lookup(handle);
    if (h == nullptr) return -1;
    return h->list.running() ? 1 : 0;
}

int vtqcloud_objhb_list_stop(VTQCLOUD_OBJHB_HANDLE handle) {
    Handle *h = lookup(handle);
    if (h == nullptr) return VTQCLOUD_ERR_PARAM;
    return stop_worker(*h, h->list);
}

int vtqcloud_objhb_put_start(VTQCLOUD_OBJHB_HANDLE handle) {
    Handle *h = lookup(handle);
    if (h == nullptr) return VTQCLOUD_ERR_PARAM;
    int r = start_worker(*h, h->put, [h] { put_main(h); });
    // Starting a put that already runs counts as success, whereas vtqcloud_objhb_list_start
    // returns VTQCLOUD_ERR_STATE in that case.
    return r == VTQCLOUD_ERR_STATE ? VTQCLOUD_SUCCESS : r;
}

int vtqcloud_objhb_put_status(VTQCLOUD_OBJHB_HANDLE handle) {
    Handle *h = lookup(handle);
    if (h == nullptr) return -1;
    return h->put.running() ? 1 : 0;
}

int vtqcloud_objhb_put_stop(VTQCLOUD_OBJHB_HANDLE handle) {
    Handle *h = lookup(handle);
    if (h == nullptr) return VTQCLOUD_ERR_PARAM;
    return stop_worker(*h, h->put);
}

int vtqcloud_objhb_put_downnotify(VTQCLOUD_OBJHB_HANDLE handle) {
    Handle *h = lookup(handle);
    if (h == nullptr) return VTQCLOUD_ERR_PARAM;
    unsigned elapsed = 0;
    // Runs on the caller's thread, which may block for a simulated delay and also receives the
    // callback. It obeys the "put" switch and reports the same types as a heartbeat put.
    Outcome out = run_command(*h, "put", nullptr, elapsed, [&] { return write_object(*h, "downnotify"); });
    report_result(*h, VTQCLOUD_OBJHB_INFOTYPE_PUT_SUCCESS, "put", out, elapsed);
    return outcome_result(out);
}

int vtqcloud_objhb_delete_downnotify(VTQCLOUD_OBJHB_HANDLE handle) {
    Handle *h = lookup(handle);
    if (h == nullptr) return VTQCLOUD_ERR_PARAM;
    unsigned elapsed = 0;
    Outcome out = run_command(*h, "delete", nullptr, elapsed, [&] {
        std::string p = h->objdir + "/" + h->host + ".downnotify";
        // An object that is already gone counts as deleted, so the call can be repeated.
        return unlink(p.c_str()) == 0 || errno == ENOENT;
    });
    report_result(*h, VTQCLOUD_OBJHB_INFOTYPE_DELETE_SUCCESS, "delete", out, elapsed);
    return outcome_result(out);
}

}  // extern "C"
