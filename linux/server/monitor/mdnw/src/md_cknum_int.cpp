// The mirror-disk family's number check, alone in this object: the linker
// takes it from the library only for a program without a cknum_int of its
// own.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "md_common.h"

extern "C" int cknum_int(char *text, int *num) {
    if (text == nullptr || num == nullptr) return FALSE;
    size_t len = strlen(text);
    if (len < 1 || len > 4) return FALSE;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') return FALSE;
    *num = static_cast<int>(v);
    return v > 0 ? TRUE : FALSE;
}
