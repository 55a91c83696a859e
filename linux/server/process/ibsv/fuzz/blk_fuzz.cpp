// Double-NUL list writers and rc_cutspace on arbitrary input: no write past
// the buffer handed over, and the list stays well-formed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rc_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // One byte gives a room of 0 to 255, small enough that short inputs also reach the full-list
    // case.
    size_t room = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);

    // exact-size heap buffer so that any overrun is caught
    char *blk = static_cast<char *>(std::malloc(room ? room : 1));
    // An empty list is two NULs, so a smaller buffer cannot hold one.
    if (room >= 2) {
        blk[0] = blk[1] = '\0';
        int items = 0;
        size_t pos = 0;
        // The <= also takes the empty piece after a final '|': "a|" gives "a" and "".
        while (pos <= rest.size()) {
            size_t end = rest.find('|', pos);
            if (end == std::string::npos) end = rest.size();
            std::string item = rest.substr(pos, end - pos);
            // Cut at the first NUL so that item.empty() judges the same text that c_str() hands
            // over.
            item = item.substr(0, strnlen(item.c_str(), item.size()));
            int r = blkstrcat(blk, room, item.c_str());
            if (r == 0 && !item.empty()) ++items;
            // A refused or empty item must leave the count as it was.
            if (blkstrnum(blk) != items || static_cast<size_t>(blksize(blk)) > room) std::abort();
            pos = end + 1;
        }
        std::vector<char> copy(room);
        // The copy has the same room, so a list that fitted before must fit again.
        if (blkcpy(copy.data(), copy.size(), blk) != 0) std::abort();
        if (blkstrnum(copy.data()) != items) std::abort();
    }
    std::free(blk);

    char *s = static_cast<char *>(std::malloc(rest.size() + 1));
    std::memcpy(s, rest.data(), rest.size());
    s[rest.size()] = '\0';
    size_t before = std::strlen(s);
    rc_cutspace(s);
    // The text may not grow, and longer input must come out with at most 1023 characters.
    if (std::strlen(s) > before || std::strlen(s) > 1023) std::abort();
    std::free(s);
    return 0;
}
