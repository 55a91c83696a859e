// Inner pieces of the log library: the rotating append-only file and small
// text helpers shared by the trace, plain and performance logs.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace vtqlog {

// One log file that several threads and processes append to. Records are
// written whole with one write(2) on an O_APPEND descriptor; a write cut
// short (full disk) is truncated back, so every record starts a line of its
// own, also after space returns. The size check,
// the rotation and the append run under flock(2) on <dir>/.<file>.lock and a
// mutex of this object. Files are opened on first use (and again in a child
// after fork, or after another process rotated the file).
// Generations are <path>.1 .. <path>.<generations>, or, when `previous` is
// given, the one file `previous` (the .cur/.pre pairs).
class RotatingFile {
public:
    RotatingFile(std::string path, long long limit, int generations, std::string previous = {});
    ~RotatingFile();
    RotatingFile(const RotatingFile &) = delete;
    RotatingFile &operator=(const RotatingFile &) = delete;

    // Opens the file now (creating it); false when that fails.
    bool open_check();
    // Appends one record (it should end with '\n'); false when not written.
    bool append(std::string record);
    // Appends the record that `build` makes while the lock is held (so it may
    // read the files to number the record); an empty record writes nothing
    // and fails. false when not written.
    bool append_built(const std::function<std::string()> &build);
    // Runs `fn` while holding the lock (no writer rotates or appends
    // meanwhile); false when the lock file cannot be opened.
    bool with_lock(const std::function<void()> &fn);

    // The builder of append_built closes a record left open in the file
    // itself (the alert store, whose reader must never take the cut record
    // for a whole one): no line end is put before its record.
    void builder_closes_cut_records() { close_cut_ = false; }

    const std::string &path() const { return path_; }
    long long limit() const { return limit_; }

private:
    bool open_locked();
    // Appends the record at the file's end; a record cut short by a failed
    // write is taken back (when `locked`), and a file that ends inside a
    // record gets its line end first (`check_end`; else the caller checked).
    bool write_record(std::string record, bool locked, bool check_end);
    // The file (of `size` bytes) ends without a line end.
    bool ends_inside_record(long long size) const;
    void close_locked();
    bool rotate_locked();
    std::string generation(int k) const;

    std::mutex mu_;
    std::string path_;
    std::string lockpath_;
    long long limit_;
    int gens_;
    std::string previous_;
    int fd_ = -1;
    int lockfd_ = -1;
    pid_t pid_ = 0;
    bool regular_ = true;
    bool readable_ = false;  // fd_ may be read (pread of the last byte)
    bool close_cut_ = true;  // a file ending inside a record is closed with '\n'
};

// Held by every call of the library for its whole run. fork() (through
// pthread_atfork handlers) waits until no thread of the process is inside a
// call and keeps new calls out until it has returned, so that a child never
// starts with a log mutex, a lock of the C library taken by a log call (time
// zone, syslog, stdio) or a half-written handle. A thread that is already
// inside a call passes again without waiting.
class CallGuard {
public:
    CallGuard();
    ~CallGuard();
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;
};

// Keeps errno as it was for the life of the object.
class ErrnoKeeper {
public:
    ErrnoKeeper();
    ~ErrnoKeeper();

private:
    int saved_;
};

// "YYYY/MM/DD hh:mm:ss.mmm" (23 characters) of a time, local time.
std::string timestamp(const struct timeval &tv);
std::string timestamp_now();
// Thread id of the caller.
int thread_id();
// One record's text: inner CR/LF become blanks, other control characters
// (tab excepted) are written as "\xhh", so outside text can neither break a
// record nor send a terminal its escapes; the result is cut at max bytes
// (never inside an escape), then the line ends that closed it are dropped.
std::string one_line(std::string text, size_t max);
// Letters, digits, '_', '-', '.', not starting with '.', 1..max characters.
bool plain_word(const char *s, size_t max);
// mkdir -p; true when the folder exists afterwards.
bool make_dirs(const std::string &dir);
// Folder part of a path ("." when it has none).
std::string dir_of(const std::string &path);
// Install directory, "" when unknown.
std::string install_dir();
// Size limit from a caller's value: default for 0 or less, at least the minimum.
long long size_limit(long long size);

}  // namespace vtqlog
