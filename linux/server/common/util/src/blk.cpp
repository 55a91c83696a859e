// Double-NUL string lists.
#include <cstdlib>
#include <cstring>

#include "rc_blk.h"
#include "rc_utillog.h"

// Walks and builds the lists in place: the byte after an item's NUL is either the start of the
// next item or the closing NUL. blkstrcmp and blkstrnum step with blkstrhead and blkstrnext, and
// blkcpy measures its source with blksize. These readers take no size and need a closed list; only
// blkstrcat bounds its search, through append_offset.
extern char **environ;

namespace {

// Offset at which a new item goes (the closing NUL of a non-empty list, 0
// for the empty list), looking at no byte at or beyond `size`; -1 when the
// list does not end within `size` bytes.
long append_offset(const char *blk, size_t size) {
    // Even the empty list takes two bytes.
    if (size < 2) return -1;
    if (blk[0] == '\0') return 0;
    size_t pos = 0;
    for (;;) {
        const void *nul = std::memchr(blk + pos, '\0', size - pos);
        if (nul == nullptr) return -1;
        pos = static_cast<size_t>(static_cast<const char *>(nul) - blk) + 1;
        // The item's NUL may be the last byte of the buffer, so this check must come before
        // blk[pos] is read.
        if (pos >= size) return -1;
        if (blk[pos] == '\0') return static_cast<long>(pos);
    }
}

}  // namespace

extern "C" char *blkstrhead(char *blk) {
    if (blk == nullptr || blk[0] == '\0') return nullptr;
    return blk;
}

extern "C" char *blkstrnext(char *str) {
    // Stops a caller that already stands on the closing NUL from stepping beyond the list.
    if (str == nullptr || str[0] == '\0') return nullptr;
    char *next = str + std::strlen(str) + 1;
    return next[0] == '\0' ? nullptr : next;
}

extern "C" int blkstrcat(char *blk, size_t size, const char *str) {
    if (blk == nullptr || str == nullptr) return -1;
    long off = append_offset(blk, size);
    if (off < 0) return -1;
    size_t len = std::strlen(str);
    // Comes after the list check, so a list that is not closed answers -1 even when there is
    // nothing to add.
    if (len == 0) return 0;
    // the item, its NUL and the closing NUL
    if (static_cast<size_t>(off) + len + 2 > size) return -1;
    // The copy starts on the old closing NUL. Adding "bc" to the list holding "a" gives offset 2
    // and needs 2 + 2 + 2 = 6 bytes.
    std::memcpy(blk + off, str, len + 1);
    blk[off + static_cast<long>(len) + 1] = '\0';
    return 0;
}

extern "C" char *blkstrcmp(char *blk, const char *str) {
    if (str == nullptr) return nullptr;
    for (char *p = blkstrhead(blk); p != nullptr; p = blkstrnext(p))
        if (std::strcmp(p, str) == 0) return p;
    return nullptr;
}

extern "C" int blkstrnum(const char *blk) {
    int n = 0;
    for (char *p = blkstrhead(const_cast<char *>(blk)); p != nullptr; p = blkstrnext(p)) ++n;
    return n;
}

extern "C" int blksize(const char *blk) {
    // The loop below would count only one byte for an empty list.
    if (blk == nullptr || blk[0] == '\0') return 2;
    const char *p = blk;
    while (*p != '\0') p += std::strlen(p) + 1;
    return static_cast<int>(p - blk) + 1;
}

extern "C" int blkcpy(char *dst, size_t size, const char *src) {
    if (dst == nullptr || src == nullptr) return -1;
    size_t n = static_cast<size_t>(blksize(src));
    if (n > size) return -1;
    // Writes both NULs itself, so only the first byte of an empty source is read.
    if (src[0] == '\0') {
        dst[0] = dst[1] = '\0';
        return 0;
    }
    std::memcpy(dst, src, n);
    return 0;
}

extern "C" char *blkenvalloc(void) {
    size_t total = 1;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (**e != '\0') total += std::strlen(*e) + 1;
    // An empty environment leaves total at 1, too small for the two NULs of an empty list.
    if (total < 2) total = 2;
    char *blk = static_cast<char *>(std::malloc(total));
    if (blk == nullptr) {
        RC_COMMON_LOG(1, "malloc(%d) failed(%d).", static_cast<int>(total), errno);
        return nullptr;
    }
    size_t pos = 0;
    // Skips the same empty entries as the sizing pass, so the items and the closing NUL fill the
    // allocation exactly.
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        size_t len = std::strlen(*e);
        if (len == 0) continue;  // an item is never empty
        std::memcpy(blk + pos, *e, len + 1);
        pos += len + 1;
    }
    blk[pos] = '\0';
    if (pos == 0) blk[1] = '\0';
    return blk;
}

extern "C" void blkenvfree(char *blk) { std::free(blk); }
