#include "logfile.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "vtq_base.h"
#include "vtqlog.h"

namespace vtqlog {

namespace {

// *done gets the bytes written, also when the write stopped short (a full
// disk writes up to its last free block, then fails).
bool write_all(int fd, const std::string &data, size_t *done = nullptr) {
    size_t put = 0;
    bool ok = true;
    while (put < data.size()) {
        ssize_t n = ::write(fd, data.data() + put, data.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        put += static_cast<size_t>(n);
    }
    if (done != nullptr) *done = put;
    return ok;
}

// Holds flock(LOCK_EX) on a descriptor for its life.
class FileLock {
public:
    explicit FileLock(int fd) : fd_(fd) {
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                fd_ = -1;
                break;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    int fd_;
};

std::string lock_path_for(const std::string &path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return "." + path + ".lock";
    return path.substr(0, pos + 1) + "." + path.substr(pos + 1) + ".lock";
}

// Calls in progress and the fork that waits for them. The counter and the
// flag are sequentially consistent, so that a caller that counted itself in
// either sees the flag or is seen by the forking thread.
std::atomic<int> g_active{0};
std::atomic<bool> g_forking{false};
pthread_mutex_t g_gate = PTHREAD_MUTEX_INITIALIZER;  // held from prepare to parent/child
thread_local int t_depth = 0;

void fork_prepare() {
    pthread_mutex_lock(&g_gate);
    g_forking.store(true);
    // a thread that forks from inside a call counts itself once
    const int own = t_depth > 0 ? 1 : 0;
    for (int spins = 0; g_active.load() > own; ++spins) {
        if (spins < 200) {
            sched_yield();
        } else {
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, nullptr);
        }
    }
}

void fork_parent() {
    g_forking.store(false);
    pthread_mutex_unlock(&g_gate);
}

// The child has only the forking thread: nothing else is inside a call.
void fork_child() {
    g_active.store(t_depth > 0 ? 1 : 0);
    g_forking.store(false);
    pthread_mutex_unlock(&g_gate);
}

// Registered while the program loads, before it can start threads.
struct AtforkRegistration {
    AtforkRegistration() { pthread_atfork(fork_prepare, fork_parent, fork_child); }
} g_atfork_registration;

}  // namespace

CallGuard::CallGuard() {
    if (t_depth++ > 0) return;
    for (;;) {
        g_active.fetch_add(1);
        if (!g_forking.load()) return;
        g_active.fetch_sub(1);
        // a fork is being prepared: wait until it is done
        pthread_mutex_lock(&g_gate);
        pthread_mutex_unlock(&g_gate);
    }
}

CallGuard::~CallGuard() {
    if (--t_depth == 0) g_active.fetch_sub(1);
}

RotatingFile::RotatingFile(std::string path, long long limit, int generations, std::string previous)
    : path_(std::move(path)),
      lockpath_(lock_path_for(path_)),
      limit_(limit),
      gens_(generations),
      previous_(std::move(previous)) {
    if (gens_ < 1 || !previous_.empty()) gens_ = 1;
}

std::string RotatingFile::generation(int k) const {
    if (k == 0) return path_;
    if (!previous_.empty()) return previous_;
    return path_ + "." + std::to_string(k);
}

RotatingFile::~RotatingFile() {
    std::lock_guard<std::mutex> g(mu_);
    close_locked();
}

void RotatingFile::close_locked() {
    if (fd_ >= 0) ::close(fd_);
    if (lockfd_ >= 0) ::close(lockfd_);
    fd_ = -1;
    lockfd_ = -1;
}

bool RotatingFile::open_locked() {
    if (fd_ >= 0) ::close(fd_);
    // O_NONBLOCK only for the open itself: a FIFO without a reader must not
    // hang the caller.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd_ < 0) return false;
    int fl = ::fcntl(fd_, F_GETFL);
    if (fl >= 0) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
    struct stat st;
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    readable_ = false;
    if (regular_) {
        // A regular file is opened again for reading too, so that an append
        // can see whether the file ends inside a record (write_record). Only
        // when the name still leads to the same file.
        int rw = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        struct stat rs;
        if (rw >= 0 && ::fstat(rw, &rs) == 0 && rs.st_dev == st.st_dev && rs.st_ino == st.st_ino) {
            fl = ::fcntl(rw, F_GETFL);
            if (fl >= 0) ::fcntl(rw, F_SETFL, fl & ~O_NONBLOCK);
            ::close(fd_);
            fd_ = rw;
            readable_ = true;
        } else if (rw >= 0) {
            ::close(rw);
        }
    }
    pid_ = ::getpid();
    return true;
}

bool RotatingFile::ends_inside_record(long long size) const {
    char last = '\n';
    return close_cut_ && regular_ && readable_ && size > 0 && ::pread(fd_, &last, 1, size - 1) == 1 && last != '\n';
}

bool RotatingFile::write_record(std::string record, bool locked, bool check_end) {
    struct stat st;
    if (!regular_ || ::fstat(fd_, &st) != 0) return write_all(fd_, record);
    const off_t before = st.st_size;
    // A file that ends inside a record (its writer was killed in the write,
    // or its cut could not be taken back) is closed off first: this record
    // starts a line of its own.
    if (check_end && ends_inside_record(before)) record.insert(0, 1, '\n');
    size_t done = 0;
    if (write_all(fd_, record, &done)) return true;
    // Cut short (a full disk, a file size limit): take the piece back, so
    // that the next record does not continue it. Only under the lock, where
    // no other writer can have appended behind the piece; otherwise the next
    // append closes it off.
    const int saved = errno;
    if (done > 0 && locked && ::fstat(fd_, &st) == 0 && st.st_size == before + static_cast<off_t>(done)) {
        while (::ftruncate(fd_, before) != 0 && errno == EINTR) {
        }
    }
    errno = saved;
    return false;
}

bool RotatingFile::open_check() {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ >= 0 && pid_ == ::getpid()) return true;
    if (pid_ != ::getpid()) close_locked();
    return open_locked();
}

bool RotatingFile::rotate_locked() {
    for (int k = gens_ - 1; k >= 1; --k) {
        if (::rename(generation(k).c_str(), generation(k + 1).c_str()) != 0 && errno != ENOENT) return false;
    }
    if (::rename(path_.c_str(), generation(1).c_str()) != 0) return false;
    return open_locked();
}

bool RotatingFile::append(std::string record) {
    return append_built([&record]() { return std::move(record); });
}

bool RotatingFile::with_lock(const std::function<void()> &fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (pid_ != ::getpid()) close_locked();
    if (lockfd_ < 0) lockfd_ = ::open(lockpath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (lockfd_ < 0) return false;
    pid_ = ::getpid();
    FileLock lock(lockfd_);
    fn();
    return true;
}

bool RotatingFile::append_built(const std::function<std::string()> &build) {
    std::lock_guard<std::mutex> g(mu_);
    if (pid_ != ::getpid()) {
        // inherited through fork: the lock descriptor is shared with the
        // parent, so flock would not keep the two apart; open our own.
        close_locked();
    }
    if (fd_ < 0 && !open_locked()) return false;
    if (!regular_) {
        std::string record = build();
        return !record.empty() && write_record(std::move(record), false, false);
    }

    if (lockfd_ < 0) lockfd_ = ::open(lockpath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    std::optional<FileLock> lock;
    if (lockfd_ >= 0) lock.emplace(lockfd_);  // no lock: still keep the record
    std::string record = build();
    if (record.empty()) return false;
    if (limit_ > 0 && static_cast<long long>(record.size()) > limit_) {
        record.resize(static_cast<size_t>(limit_));
        record.back() = '\n';
    }
    if (lockfd_ < 0) return write_record(std::move(record), false, true);
    struct stat ps, fs;
    if (::stat(path_.c_str(), &ps) != 0 || ::fstat(fd_, &fs) != 0 || ps.st_ino != fs.st_ino ||
        ps.st_dev != fs.st_dev) {
        // rotated or removed by someone else: follow the name
        if (!open_locked()) return false;
        if (!regular_) return write_record(std::move(record), false, false);
        if (::fstat(fd_, &fs) != 0) return false;
    }
    // the line end that closes a cut record counts against the limit too
    const bool open_end = ends_inside_record(fs.st_size);
    if (limit_ > 0 && fs.st_size > 0 && fs.st_size + static_cast<long long>(record.size()) + (open_end ? 1 : 0) > limit_) {
        if (!rotate_locked()) {
            // keep the record even when the rotation failed
            if (fd_ < 0 && !open_locked()) return false;
        }
        return write_record(std::move(record), true, true);
    }
    if (open_end) record.insert(0, 1, '\n');
    return write_record(std::move(record), true, false);
}

ErrnoKeeper::ErrnoKeeper() : saved_(errno) {}
ErrnoKeeper::~ErrnoKeeper() { errno = saved_; }

std::string timestamp(const struct timeval &tv) {
    struct tm tm;
    time_t t = tv.tv_sec;
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

std::string timestamp_now() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    return timestamp(tv);
}

int thread_id() { return static_cast<int>(::gettid()); }

std::string one_line(std::string text, size_t max) {
    std::string out;
    out.reserve(text.size() < max ? text.size() : max);
    size_t kept = 0;  // length without the line ends that closed the text
    for (unsigned char c : text) {
        const bool line_end = c == '\n' || c == '\r';
        const bool control = !line_end && c != '\t' && (c < 0x20 || c == 0x7f);
        const size_t width = control ? 4 : 1;
        if (out.size() + width > max) break;
        if (line_end) {
            out.push_back(' ');
            continue;
        }
        if (control) {
            static const char hex[] = "0123456789abcdef";
            out += {'\\', 'x', hex[c >> 4], hex[c & 0xf]};
        } else {
            out.push_back(static_cast<char>(c));
        }
        kept = out.size();
    }
    out.resize(kept);
    return out;
}

bool plain_word(const char *s, size_t max) {
    if (s == nullptr || *s == '\0' || *s == '.') return false;
    size_t n = 0;
    for (const char *p = s; *p != '\0'; ++p, ++n) {
        if (n >= max) return false;
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool make_dirs(const std::string &dir) {
    if (dir.empty()) return false;
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            std::string part = dir.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dir_of(const std::string &path) {
    auto pos = path.rfind('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

std::string install_dir() { return vtq::install_dir(); }

long long size_limit(long long size) {
    if (size <= 0) return LOG_DEFAULT_SIZE;
    if (size < LOG_MIN_SIZE) return LOG_MIN_SIZE;
    return size;
}

}  // namespace vtqlog
