// Fuzz helper: a memory file that a fuzz target writes each input into, so
// that code which reads files by path can be fed the input. The file lives
// as long as the object; a target keeps one for the whole run (a function
// static) and rewrites it for every input.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vtq::test {

class FuzzFile {
public:
    // `name` shows only in /proc/<pid>/fd links, for debugging.
    explicit FuzzFile(const char *name) : fd_(memfd_create(name, MFD_CLOEXEC)) {}
    ~FuzzFile() {
        if (fd_ >= 0) close(fd_);
    }
    FuzzFile(const FuzzFile &) = delete;
    FuzzFile &operator=(const FuzzFile &) = delete;

    // Replaces the whole content with `size` bytes of `data`; false when the
    // file could not be made or written.
    bool write(const uint8_t *data, size_t size) {
        if (fd_ < 0 || ftruncate(fd_, 0) != 0) return false;
        size_t off = 0;
        while (off < size) {
            ssize_t n = pwrite(fd_, data + off, size - off, static_cast<off_t>(off));
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // The path that opens this file ("/proc/self/fd/N").
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace vtq::test
