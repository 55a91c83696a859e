// The logger's line ring: output read from the script's pipe in pieces of
// any size becomes lines (at most 2046 bytes each; a longer line continues as
// a new line), and each line becomes records of at most 481 bytes.
// Kept apart from the command so that tests and the fuzz target drive it
// without a pipe or a log.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace scrpc {

inline constexpr size_t kRingSize = 2048;
inline constexpr size_t kLineMax = kRingSize - 2;  // 2046
inline constexpr size_t kRecordMax = 481;

// What the loop is given.
struct RingIo {
    // Reads at most `max` bytes into `buf`: the count, 0 at end of input, or
    // -1 with errno set (EAGAIN and EINTR make the loop call `wait`).
    ssize_t (*read)(void *ctx, char *buf, size_t max);
    // Waits until input is readable: 0, or -1 to end the loop with 7.
    int (*wait)(void *ctx);
    // One line, as an older part and a newer part (len2 0: no second part).
    void (*line)(void *ctx, const char *p1, size_t len1, const char *p2, size_t len2);
    void *ctx;
};

// Runs until end of input (0) or a read or wait failure (7; for a read error
// `read_errno` holds its errno, and stays 0 for a wait failure).
int ring_loop(const RingIo &io, int *read_errno);

// Cuts one line (p1 followed by p2, p2 may be empty) into records of at most
// kRecordMax bytes in order; an empty line gives one empty record.
void write_line(const char *p1, size_t len1, const char *p2, size_t len2,
                void (*record)(void *ctx, const char *a, size_t la, const char *b, size_t lb), void *ctx);

}  // namespace scrpc
