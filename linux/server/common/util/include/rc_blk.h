// Double-NUL string lists ("blocks") of the shared utilities (library
// cmnutil), linked by the information base server and the monitor-wrapper
// framework. They have a header of their own so that programs that need
// only the lists (the monitor wrappers, which have child helpers of their
// own under the same names) do not see the child helpers of rc_prc.h.
// Items are NUL-terminated strings stored back to back, one more NUL after
// the last item ends the list; the empty list is two NUL bytes and an item
// is never empty. The operations that write take the size of the buffer
// they write to and never write past it. blkenvalloc logs its failure
// through the sink of rc_utillog.h.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// First item, or NULL for the empty list.
char *blkstrhead(char *blk);
// Item after `str`, or NULL when `str` is the last item.
char *blkstrnext(char *str);
// Appends `str` as the new last item and closes the list again. `size` is
// the number of bytes of the buffer that holds the list. Answers 0, or -1
// (list unchanged) when the list does not end within `size` bytes or the
// item and the closing NUL do not fit. An empty string adds nothing
// (an item is never empty) and answers 0.
int blkstrcat(char *blk, size_t size, const char *str);
// First item equal to `str` (byte comparison), or NULL.
char *blkstrcmp(char *blk, const char *str);
// Number of items; 0 for the empty list.
int blkstrnum(const char *blk);
// Bytes of the list including the closing NUL: 2 for the empty list.
int blksize(const char *blk);
// Copies the whole list `src` into `dst` of `size` bytes. Answers 0, or -1
// (nothing written) when it does not fit.
int blkcpy(char *dst, size_t size, const char *src);
// The process environment as a new list ("NAME=value" items in environment
// order); the empty list for an empty environment; NULL when memory runs out.
char *blkenvalloc(void);
void blkenvfree(char *blk);

#ifdef __cplusplus
}
#endif
