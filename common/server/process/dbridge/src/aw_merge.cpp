// The merge of the servers' recorded user logs (aw_merge.h).
//
// Each server's file is read into a 4096-byte buffer; the sources are kept in
// an order array ascending by the normalised time of their current line. A
// pass re-parses the head (its line may have been written and consumed),
// moves it back behind every source of an earlier or equal time, and writes
// the new head into the output buffer, masked. A pass ends when a source
// needs more data (refill) or the output buffer is full (flush). Because the
// head is re-parsed before it is written, lines of equal time come out in a
// rotating order; every line is written exactly once.
#include "aw_merge.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "aw_mask.h"

namespace {

// One byte of each source buffer stays free for the NUL that aw_read_mergesrc_files() stores at
// buffer[readsize].
constexpr size_t kHold = AW_MERGE_BUFSIZE - 1;  // file bytes a buffer holds
// Longest token that replaces one byte: a 31-character prefix and an int.
constexpr size_t kMaxTokenGrowth = AW_MASK_PREFIX_SIZE - 1 + 11;

// The order array is packed: placed sources first, null slots behind them. The count is therefore
// not stored but found again at the start of each pass; a null in the middle would hide the
// sources after it.
int placed_count() {
    int n = 0;
    while (n < gContext.srvnum && gContext.mergesrc_sorted[n] != nullptr) ++n;
    return n;
}

// Also serves a half-finished open, so it tests each pointer and handle. Resetting the pointers to
// null makes a second call harmless and makes the next merge allocate a new order array.
void free_merge_data() {
    AW_MERGESRC_DATA *src = gContext.mergesrc_head;
    for (int i = 0; src != nullptr && i < gContext.srvnum; ++i)
        if (src[i].handle >= 0) close(src[i].handle);
    free(src);
    gContext.mergesrc_head = nullptr;
    free(gContext.mergesrc_sorted);
    gContext.mergesrc_sorted = nullptr;
    if (AW_MERGEDST_DATA *dst = gContext.mergedst) {
        if (dst->handle >= 0) close(dst->handle);
        free(dst);
        gContext.mergedst = nullptr;
    }
}

// Opens <mergedir>/<server>/userlog.txt without following a link in the
// server's folder or the file itself (the folders come from received
// archives), and only when it is a regular file. -1 with errno set.
int open_source(const char *server) {
    // Each step opens relative to the descriptor of the step before, so a folder swapped after it
    // was opened cannot redirect the later steps. mergedir itself may be a link; O_NOFOLLOW is set
    // just for the two names below it.
    int dir = openat(AT_FDCWD, gContext.mergedir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    int sub = openat(dir, server, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close() may change errno, so the value of the openat() is kept across it.
    int err = errno;
    close(dir);
    if (sub < 0) {
        // With O_DIRECTORY and O_NOFOLLOW together a link can be reported as ENOTDIR. It is passed
        // on as ELOOP; the caller treats every error but ENOENT as fatal.
        errno = err == ENOTDIR ? ELOOP : err;
        return -1;
    }
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO with no writer. The flag is
    // taken off again once the descriptor is known to be a regular file.
    int fd = openat(sub, AW_USERLOG_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    err = errno;
    close(sub);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    struct stat st;
    // The check runs on the open descriptor, not on the path, so the file tested is the file that
    // will be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Closes the gap and clears the last used slot, which keeps the array packed for placed_count().
// count is the number before the removal and must be at least 1.
void remove_order_slot(int index, int count) {
    AW_MERGESRC_DATA **order = gContext.mergesrc_sorted;
    for (int j = index; j + 1 < count; ++j) order[j] = order[j + 1];
    order[count - 1] = nullptr;
}

// Writes the current line of `src` (the head) into the output buffer.
// 0 written, AW_ERR_AGAIN the buffer must be flushed first, else a failure.
int write_head(AW_MERGESRC_DATA *src) {
    AW_MERGEDST_DATA *dst = gContext.mergedst;
    const AW_MERGEMSG_DATA &m = src->curmsg;
    AW_LOG(AW_LOG_DETAIL, "%s: merging message. (readsize:%zu, bufpos:%zu, eof:%d)", src->srvname, src->readsize,
           src->bufpos, src->eof);
    AW_LOG(AW_LOG_DETAIL, "  time: %s, level: %s, mod: %s, mask: %s, msgsize: %zu", m.timestr, m.level, m.modname,
           src->maskedname, m.msgsize);
    // Text is formatted straight behind the bytes already held, but it does not count until
    // writesize grows at the end. An early return therefore leaves both the output and the source
    // as they were, and the same line can be tried again.
    size_t space = AW_MERGE_BUFSIZE - dst->writesize;
    char *out = dst->buffer + dst->writesize;
    int n = snprintf(out, space, "%s %s %s [%s] ", m.timestr, src->maskedname, m.level, m.modname);
    if (n < 0) {
        AW_LOG(AW_LOG_ERR, "%s: snprintf() failed.", src->srvname);
        return AW_ERR_OTHER;
    }
    size_t prefix = static_cast<size_t>(n);
    // snprintf() returns the length without the NUL, so a prefix equal to the space was already
    // truncated: 40 characters need 41 bytes.
    if (prefix >= space) {
        AW_LOG(AW_LOG_DETAIL, "%s: bufsize is not enough for prefix(bufsize:%zu, need:%zu).", src->srvname, space,
               prefix + 1);
        return AW_ERR_AGAIN;
    }
    size_t written = 0;
    int ret = aw_mask_message(&written, out + prefix, space - prefix, m.pmsg, m.msgsize);
    // With earlier lines in the buffer a flush will make room, so the line is retried later. With
    // an empty buffer a flush cannot help, and the aw_write_mergedst_file() call would fail on a
    // size of zero, so the line is cut below instead.
    if (ret == AW_ERR_NOTENOUGHBUF && dst->writesize > 0) {
        AW_LOG(AW_LOG_DETAIL, "%s: bufsize is not enough for masked message(bufsize:%zu, need:%zu).", src->srvname,
               space - prefix, m.msgsize + 1);
        return AW_ERR_AGAIN;
    }
    if (ret == AW_ERR_NOTENOUGHBUF) {
        // Not even an empty buffer holds it: cut the masked text to fit and
        // end it with a newline, rather than give up the whole merge.
        std::vector<char> big(m.msgsize * kMaxTokenGrowth + 1);
        size_t full = 0;
        ret = aw_mask_message(&full, big.data(), big.size(), m.pmsg, m.msgsize);
        if (ret != AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "%s: aw_mask_message() failed(ret:%d).", src->srvname, ret);
            return ret;
        }
        // One byte is held back for the newline. With an empty 4096-byte buffer and a 60-byte
        // prefix, 4035 bytes are kept and the newline lands on the last byte, at offset 4095.
        size_t keep = space - prefix - 1;
        if (keep > full) keep = full;
        memcpy(out + prefix, big.data(), keep);
        out[prefix + keep] = '\n';
        written = keep + 1;
        AW_LOG(AW_LOG_WARN, "%s: masked message cut to fit the output line(size:%zu, kept:%zu).", src->srvname, full,
               keep);
    } else if (ret != AW_ERR_SUCCESS) {
        AW_LOG(AW_LOG_ERR, "%s: aw_mask_message() failed(ret:%d).", src->srvname, ret);
        return ret;
    }
    AW_LOG(AW_LOG_DETAIL, "%s: masked message. (size:%zu)", src->srvname, written);
    // The two positions move together, and this is the one place that steps over a well-formed
    // line. Moving just one of them would lose the line or write it twice.
    dst->writesize += prefix + written;
    src->bufpos = static_cast<size_t>(m.pmsg + m.msgsize - src->buffer);
    return AW_ERR_SUCCESS;
}

}  // namespace

// The result points behind the newline, so it may equal buffer + size when the newline is the last
// byte. Null means that no complete line is there yet. memchr() works by size, so a NUL byte in
// the log does not end the search.
char *aw_find_nextline(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return nullptr;
    auto *nl = static_cast<char *>(memchr(buffer, '\n', size));
    return nl == nullptr ? nullptr : nl + 1;
}

// Splits a line into time, level, module name and message, passing over the two fields between
// time and level. pmsg points into the caller's line, not into the copy, so it is valid just as
// long as that buffer stays in place. On failure the message struct is left untouched.
int aw_parse_userlog(const char *line, size_t size, AW_MERGEMSG_DATA *message) {
    if (line == nullptr || message == nullptr || size == 0) {
        AW_LOG(AW_LOG_ERR, "invalid arguments.");
        return AW_ERR_OTHER;
    }
    // A NUL-terminated copy keeps the conversion inside the line.
    std::string copy(line, size);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    char level[6] = "";
    char mod[32] = "";
    int pos = -1;
    // Nine stored values are expected: seven numbers, the level and the module name; %*s and %n do
    // not count. A level of more than five characters fails here, because its sixth character
    // stands where the bracket must follow.
    int n = sscanf(copy.c_str(), "%d/%d/%d %d:%d:%d.%d %*s %*s %5s [%31s%n", &y, &mo, &d, &h, &mi, &s, &ms, level, mod,
                   &pos);
    if (n < 9) {
        AW_LOG(AW_LOG_ERR, "sscanf() failed(ret:%d).", n);
        return AW_ERR_OTHER;
    }
    if (pos < 0 || static_cast<size_t>(pos) > size) {
        AW_LOG(AW_LOG_ERR, "sscanf() invalid pos(%d). (size:%zu).", pos, size);
        return AW_ERR_OTHER;
    }
    size_t p = static_cast<size_t>(pos);
    size_t modlen = strlen(mod);
    // %31s stops at white space, not at the bracket. "[core]" is read as "core]" and loses its
    // last character here; for "[core ]", or a name of exactly 31 characters, the bracket is still
    // ahead in the line and is looked for there. A name with a space inside is rejected.
    if (modlen > 0 && mod[modlen - 1] == ']') {
        mod[modlen - 1] = '\0';
    } else {
        while (p < size && line[p] == ' ') ++p;
        if (p >= size || line[p] != ']') {
            AW_LOG(AW_LOG_ERR, "message format error: modname tail is invalid.");
            return AW_ERR_OTHER;
        }
        ++p;
    }
    char timestr[64];
    // Zero padding gives each time the same width, so strcmp() orders times correctly: 7:8:9.045
    // becomes 07:08:09.045 and sorts before 10:00:00.000.
    int tn = snprintf(timestr, sizeof timestr, "%04d/%02d/%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
    if (tn != static_cast<int>(sizeof message->timestr) - 1) {
        // Only the 23-character form sorts as text; anything else (a 5-digit
        // year, 1000 ms, a sign) is not a time of this log.
        AW_LOG(AW_LOG_ERR, "message format error: invalid time(%s).", timestr);
        return AW_ERR_OTHER;
    }
    size_t q = p;
    while (q < size && (line[q] == ' ' || line[q] == '\t')) ++q;
    // If nothing but blanks follows the bracket, the message starts right behind it, so the blanks
    // are kept. Otherwise leading blanks are skipped. msgsize includes the line's newline.
    if (q >= size || line[q] == '\n') q = p;
    // The copy sizes come from the target fields, so the local arrays must never be smaller than
    // those fields.
    memcpy(message->timestr, timestr, sizeof message->timestr);
    memcpy(message->level, level, sizeof message->level);
    memcpy(message->modname, mod, sizeof message->modname);
    message->pmsg = line + q;
    message->msgsize = size - q;
    return AW_ERR_SUCCESS;
}

// Reads the level alone, without checking the module name or the ranges of the time. level must
// have room for 6 bytes and is written on success only. The result of sscanf() is 1 because
// suppressed fields are not counted.
int aw_parse_userlog_level(const char *line, size_t size, char *level) {
    if (line == nullptr || level == nullptr || size == 0) {
        AW_LOG(AW_LOG_ERR, "invalid arguments.");
        return AW_ERR_OTHER;
    }
    std::string copy(line, size);
    char word[6] = "";
    int pos = -1;
    int n = sscanf(copy.c_str(), "%*d/%*d/%*d %*d:%*d:%*d.%*d %*s %*s %5s%n", word, &pos);
    if (n != 1) {
        AW_LOG(AW_LOG_ERR, "sscanf() failed(ret:%d).", n);
        return AW_ERR_OTHER;
    }
    if (pos < 0 || static_cast<size_t>(pos) > size) {
        AW_LOG(AW_LOG_ERR, "sscanf() invalid pos(%d). (size:%zu).", pos, size);
        return AW_ERR_OTHER;
    }
    memcpy(level, word, sizeof word);
    return AW_ERR_SUCCESS;
}

// Sets up the shared state that the other merge functions work on, so it must succeed before they
// are called. A missing source file is accepted and its slot stays without a handle; other errors
// free everything and end the merge.
int aw_open_merge_files(void) {
    if (gContext.mergedir[0] == '\0') {
        AW_LOG(AW_LOG_ERR, "mergedir is not set.");
        return AW_ERR_INVALIDARG;
    }
    // At least one element is requested, since calloc() may return null for zero elements and that
    // would look like a failed allocation.
    size_t count = gContext.srvnum > 0 ? static_cast<size_t>(gContext.srvnum) : 1;
    gContext.mergesrc_head = static_cast<AW_MERGESRC_DATA *>(calloc(count, sizeof(AW_MERGESRC_DATA)));
    gContext.mergedst = static_cast<AW_MERGEDST_DATA *>(calloc(1, sizeof(AW_MERGEDST_DATA)));
    if (gContext.mergesrc_head == nullptr || gContext.mergedst == nullptr) {
        AW_LOG(AW_LOG_ERR, "aw_global_alloc_wrap() failed.");
        free_merge_data();
        return AW_ERR_OTHER;
    }
    // Zero is a valid descriptor number, so from here on -1 marks a slot with nothing open, and
    // the later loops skip it.
    for (size_t i = 0; i < count; ++i) gContext.mergesrc_head[i].handle = -1;
    gContext.mergedst->handle = -1;
    for (int i = 0; i < gContext.srvnum; ++i) {
        AW_MERGESRC_DATA &src = gContext.mergesrc_head[i];
        src.srvname = gContext.srvnames[i];
        int ret = aw_mask_srvname(src.maskedname, sizeof src.maskedname, i);
        if (ret != AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "aw_mask_srvname(%d) failed (ret=%d).", i, ret);
            free_merge_data();
            return ret;
        }
        // This path is for the log and for the unlink() after the merge; the file itself is opened
        // step by step in open_source().
        int n = snprintf(src.filepath, sizeof src.filepath, "%s/%s/%s", gContext.mergedir, src.srvname,
                         AW_USERLOG_NAME);
        if (n < 0 || static_cast<size_t>(n) >= sizeof src.filepath) {
            AW_LOG(AW_LOG_ERR, "%s: snprintf() failed.", src.srvname);
            free_merge_data();
            return AW_ERR_OTHER;
        }
        src.handle = src.srvname[0] == '\0' ? -1 : open_source(src.srvname);
        // An empty server name would point at mergedir itself. Nothing is opened for it, and errno
        // is set so that the branches below treat it as a missing file.
        if (src.srvname[0] == '\0') errno = ENOENT;
        if (src.handle >= 0) {
            AW_LOG(AW_LOG_INFO, "%s: open(src) succeeded. (fd:%d, path:%s)", src.srvname, src.handle, src.filepath);
        } else if (errno == ENOENT) {
            AW_LOG(AW_LOG_WARN, "%s: open(src) not found. (%s)", src.srvname, src.filepath);
        } else {
            AW_LOG(AW_LOG_ERR, "%s: open(src) failed(errno=%d). (%s)", src.srvname, errno, src.filepath);
            free_merge_data();
            return AW_ERR_OTHER;
        }
    }
    AW_MERGEDST_DATA *dst = gContext.mergedst;
    int n = snprintf(dst->filepath, sizeof dst->filepath, "%s/%s", gContext.mergedir, AW_MERGED_NAME);
    if (n < 0 || static_cast<size_t>(n) >= sizeof dst->filepath) {
        AW_LOG(AW_LOG_ERR, "snprintf() failed.");
        free_merge_data();
        return AW_ERR_OTHER;
    }
    // A merged file from an earlier run is emptied. The mode 0600 takes effect only when the file
    // is created.
    dst->handle = open(dst->filepath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (dst->handle < 0) {
        AW_LOG(AW_LOG_ERR, "open(dst) failed(errno=%d). (%s)", errno, dst->filepath);
        free_merge_data();
        return AW_ERR_OTHER;
    }
    AW_LOG(AW_LOG_INFO, "open(dst) succeeded. (fd:%d, path:%s)", dst->handle, dst->filepath);
    return AW_ERR_SUCCESS;
}

// Refills each open source that has not reached its end. AW_ERR_AGAIN means at least one source
// holds unmerged bytes, AW_ERR_SUCCESS that all are used up, which ends the merge.
int aw_read_mergesrc_files(void) {
    bool pending = false;
    for (int i = 0; i < gContext.srvnum; ++i) {
        AW_MERGESRC_DATA &src = gContext.mergesrc_head[i];
        if (src.handle >= 0 && !src.eof) {
            if (src.bufpos == src.readsize) {
                src.bufpos = src.readsize = 0;
                src.buffer[0] = '\0';
                memset(&src.curmsg, 0, sizeof src.curmsg);
            } else if (src.bufpos > src.readsize) {
                AW_LOG(AW_LOG_WARN, "%s: buffer position overflow(%ld > %ld).", src.srvname,
                       static_cast<long>(src.bufpos), static_cast<long>(src.readsize));
                src.bufpos = src.readsize = 0;
                src.buffer[0] = '\0';
                memset(&src.curmsg, 0, sizeof src.curmsg);
            } else if (src.bufpos > 0) {
                size_t keep = src.readsize - src.bufpos;
                memmove(src.buffer, src.buffer + src.bufpos, keep);
                // A line still waiting to be written moves with the bytes, so its pointer must
                // follow. With bufpos 1000 and a message at offset 1050, the message is at offset
                // 50 after the move.
                if (src.curmsg.pmsg != nullptr) src.curmsg.pmsg -= src.bufpos;
                src.readsize = keep;
                src.bufpos = 0;
            }
            // A full buffer is not read into: a read of 0 bytes would look
            // like the file's end.
            while (src.readsize < kHold) {
                size_t before = src.readsize;
                ssize_t got = read(src.handle, src.buffer + before, kHold - before);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    AW_LOG(AW_LOG_ERR, "%s: read(src) failed(errno=%d).", src.srvname, errno);
                    return AW_ERR_OTHER;
                }
                src.readsize = before + static_cast<size_t>(got);
                src.buffer[src.readsize] = '\0';
                // The end is noticed only by a read that returns nothing, so the last bytes of a
                // file arrive with eof still 0 and a later call sets it.
                if (got == 0) src.eof = 1;
                AW_LOG(AW_LOG_INFO, "%s: read(src) succeeded. (size:%zd, total:%zu, eof:%d)", src.srvname, got,
                       src.readsize, src.eof);
                if (src.skipline && got > 0) {
                    // Still inside a line that was cut: drop up to its end.
                    char *nl = aw_find_nextline(src.buffer + before, static_cast<size_t>(got));
                    if (nl == nullptr) {
                        src.readsize = before;
                    } else {
                        // Only the newly read bytes are searched. If 4095 bytes arrive in an empty
                        // buffer with the newline at offset 99, the 3995 bytes from offset 100 on
                        // are moved to the front.
                        size_t tail = static_cast<size_t>(src.buffer + src.readsize - nl);
                        memmove(src.buffer + before, nl, tail);
                        src.readsize = before + tail;
                        src.skipline = 0;
                        AW_LOG(AW_LOG_DETAIL, "%s: rest of the cut line dropped.", src.srvname);
                    }
                    src.buffer[src.readsize] = '\0';
                    // Leaving the loop with nothing kept could make this source look used up, and
                    // if no other source had data the merge would end too early.
                    if (src.readsize == before) continue;  // all dropped: read on
                }
                break;
            }
        }
        // Tested for sources at their end too, because their buffers may still hold lines.
        if (src.bufpos < src.readsize) pending = true;
    }
    return pending ? AW_ERR_AGAIN : AW_ERR_SUCCESS;
}

// Finds the next well-formed line and parses it into curmsg without moving past it, so repeated
// calls give the same line until write_head() consumes it. AW_ERR_AGAIN asks for more data;
// AW_ERR_OTHER says the source has nothing left.
int aw_parse_mergesrc_line(AW_MERGESRC_DATA *source) {
    if (source == nullptr) return AW_ERR_OTHER;
    AW_LOG(AW_LOG_DETAIL, "%s: readsize:%zu, bufpos:%zu, eof:%d", source->srvname, source->readsize, source->bufpos,
           source->eof);
    for (;;) {
        size_t avail = source->bufpos < source->readsize ? source->readsize - source->bufpos : 0;
        char *start = source->buffer + source->bufpos;
        char *next = aw_find_nextline(start, avail);
        if (next != nullptr) {
            size_t linesize = static_cast<size_t>(next - start);
            int ret = aw_parse_userlog(start, linesize, &source->curmsg);
            if (ret == AW_ERR_SUCCESS) return AW_ERR_SUCCESS;
            AW_LOG(AW_LOG_ERR, "%s: aw_parse_userlog() failed(ret:%d). (bufsize:%zu).", source->srvname, ret, avail);
            // A line that cannot be parsed is stepped over here, so one bad line costs itself and
            // not the rest of the file.
            source->bufpos += linesize;
            continue;
        }
        if (avail == kHold) {
            // A line of 4095 bytes or more: merge its first 4094 bytes as a
            // line and drop the rest of it as it is read.
            source->buffer[source->readsize - 1] = '\n';
            source->skipline = source->eof ? 0 : 1;
            AW_LOG(AW_LOG_WARN, "%s: line longer than %zu bytes cut.", source->srvname, kHold - 1);
            continue;
        }
        // Before the end of the file an unfinished line may still grow, so it is kept for the
        // refill. At the end, text without a closing newline is dropped, and moving bufpos up to
        // readsize stops it from counting as pending.
        if (!source->eof) return AW_ERR_AGAIN;
        if (avail > 0) {
            AW_LOG(AW_LOG_ERR, "%s: mergesrc found at eof. dropped broken line(bufsize:%zu).", source->srvname, avail);
            source->bufpos = source->readsize;
        }
        AW_LOG(AW_LOG_DETAIL, "%s: mergesrc reached eof.", source->srvname);
        memset(&source->curmsg, 0, sizeof source->curmsg);
        return AW_ERR_OTHER;
    }
}

// Merges until input or output space runs out. AW_ERR_AGAIN means the output must be flushed and
// the function called again; AW_ERR_SUCCESS means nothing was written in this call and the sources
// need a refill or are finished.
int aw_merge_buffers(void) {
    int result = AW_ERR_SUCCESS;
    if (gContext.mergesrc_sorted == nullptr) {
        size_t count = gContext.srvnum > 0 ? static_cast<size_t>(gContext.srvnum) : 1;
        gContext.mergesrc_sorted = static_cast<AW_MERGESRC_DATA **>(calloc(count, sizeof(AW_MERGESRC_DATA *)));
        if (gContext.mergesrc_sorted == nullptr) {
            AW_LOG(AW_LOG_ERR, "aw_global_alloc_wrap() failed.");
            return AW_ERR_ALLOC;
        }
    }
    AW_MERGESRC_DATA **order = gContext.mergesrc_sorted;
    int placed = placed_count();

    // First placement of the sources not yet in the order.
    for (int i = 0; i < gContext.srvnum; ++i) {
        AW_MERGESRC_DATA *src = &gContext.mergesrc_head[i];
        if (src->handle < 0 || src->placed || src->exhausted) continue;
        int ret = aw_parse_mergesrc_line(src);
        if (ret == AW_ERR_OTHER) {
            src->exhausted = 1;
            AW_LOG(AW_LOG_DETAIL, "%s: no data to merge. skipped.", src->srvname);
            continue;
        }
        if (ret == AW_ERR_AGAIN) {
            AW_LOG(AW_LOG_DETAIL, "%s: need more data to read a line.", src->srvname);
            // Nothing may be written before each usable source has its place, since the missing
            // one could hold the earliest line. Sources placed so far keep their slots for the
            // next call.
            return result;
        }
        int at = 0;
        while (at < placed && strcmp(order[at]->curmsg.timestr, src->curmsg.timestr) <= 0) ++at;
        for (int j = placed; j > at; --j) order[j] = order[j - 1];
        order[at] = src;
        src->placed = 1;
        ++placed;
    }

    for (;;) {
        if (placed == 0) return result;
        AW_MERGESRC_DATA *head = order[0];
        int ret = aw_parse_mergesrc_line(head);
        if (ret == AW_ERR_AGAIN) {
            AW_LOG(AW_LOG_DETAIL, "%s: need more data to read a line.", head->srvname);
            return result;
        }
        if (ret == AW_ERR_OTHER) {
            // The source that moves up to the front needs no new parse: its line was parsed when
            // it was placed and has not been written since.
            head->exhausted = 1;
            head->placed = 0;
            remove_order_slot(0, placed);
            --placed;
            AW_LOG(AW_LOG_DETAIL, "%s: no data to merge. skipped.", head->srvname);
        } else {
            int to = 0;
            // Only the head can be out of place, because the others still hold the lines they were
            // sorted by. With A, B, C at 10, 10, 12 and A's line at 10, B moves to the front, A
            // comes second and C stays.
            while (to + 1 < placed && strcmp(order[to + 1]->curmsg.timestr, head->curmsg.timestr) <= 0) {
                order[to] = order[to + 1];
                ++to;
            }
            order[to] = head;
        }
        if (placed == 0) return result;
        ret = write_head(order[0]);
        if (ret == AW_ERR_AGAIN) return AW_ERR_AGAIN;
        if (ret != AW_ERR_SUCCESS) return ret;
        // Once a line is in the output buffer, later returns must ask for a flush, even if the
        // pass stops for lack of input. The call after the flush then reports the need for a
        // refill.
        result = AW_ERR_AGAIN;
    }
}

// Empties the output buffer into the merged file. An empty buffer is an error, so this is called
// only after aw_merge_buffers() has returned AW_ERR_AGAIN.
int aw_write_mergedst_file(void) {
    AW_MERGEDST_DATA *dst = gContext.mergedst;
    if (dst == nullptr || dst->writesize == 0) {
        AW_LOG(AW_LOG_ERR, "mergedst write size is zero.");
        return AW_ERR_OTHER;
    }
    size_t total = 0;
    while (total < dst->writesize) {
        ssize_t n = write(dst->handle, dst->buffer + total, dst->writesize - total);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as a failure too, as it would otherwise repeat without progress.
        // writesize is cleared only after the last byte is out.
        if (n <= 0) {
            AW_LOG(AW_LOG_ERR, "write(dst) failed(errno=%d).", errno);
            return AW_ERR_OTHER;
        }
        total += static_cast<size_t>(n);
        AW_LOG(AW_LOG_FINE, "write(dst) succeeded. (size:%zd, total:%zu/%zu)", n, total, dst->writesize);
    }
    AW_LOG(AW_LOG_INFO, "write(dst) completed. (size:%zu).", total);
    dst->writesize = 0;
    return AW_ERR_SUCCESS;
}

int aw_close_merge_files(void) {
    free_merge_data();
    return AW_ERR_SUCCESS;
}

// Runs the whole merge: the outer loop refills the sources, the inner one merges and flushes until
// more input is needed. If opening fails there is nothing to close, because aw_open_merge_files()
// has already freed its state.
int aw_merge_userlog(void) {
    int ret = aw_open_merge_files();
    if (ret != AW_ERR_SUCCESS) {
        AW_LOG(AW_LOG_ERR, "aw_open_merge_files() failed(ret:%d).", ret);
        return ret;
    }
    for (;;) {
        int rc = aw_read_mergesrc_files();
        if (rc == AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_DETAIL, "aw_read_mergesrc_files() finish.");
            ret = AW_ERR_SUCCESS;
            break;
        }
        if (rc != AW_ERR_AGAIN) {
            AW_LOG(AW_LOG_ERR, "aw_read_mergesrc_files() failed(ret:%d).", rc);
            ret = rc;
            break;
        }
        AW_LOG(AW_LOG_DETAIL, "aw_read_mergesrc_files() need again.");
        int pass;
        int wr = AW_ERR_SUCCESS;
        for (;;) {
            pass = aw_merge_buffers();
            // AW_ERR_SUCCESS leads back to the refill; any other code is picked up below as a
            // failure.
            if (pass != AW_ERR_AGAIN) break;
            AW_LOG(AW_LOG_DETAIL, "aw_merge_buffers() need again.");
            wr = aw_write_mergedst_file();
            if (wr != AW_ERR_SUCCESS) {
                AW_LOG(AW_LOG_ERR, "aw_write_mergedst_file() failed(ret:%d).", wr);
                break;
            }
        }
        if (wr != AW_ERR_SUCCESS) {
            ret = wr;
            break;
        }
        if (pass != AW_ERR_SUCCESS) {
            AW_LOG(AW_LOG_ERR, "aw_merge_buffers() failed(ret:%d).", pass);
            ret = pass;
            break;
        }
        AW_LOG(AW_LOG_DETAIL, "aw_merge_buffers() finish.");
    }
    // The raw files are deleted only after a complete merge. After an error they stay, next to
    // whatever part of the merged file was written.
    if (ret == AW_ERR_SUCCESS) {
        // The merged file holds every server's log masked; the raw copies
        // must not travel on with the collection.
        for (int i = 0; i < gContext.srvnum; ++i) {
            AW_MERGESRC_DATA &src = gContext.mergesrc_head[i];
            if (src.handle < 0) continue;
            // A file that is already gone counts as deleted. Any other error stops the loop,
            // leaves the remaining files in place and fails the merge.
            if (unlink(src.filepath) != 0 && errno != ENOENT) {
                AW_LOG(AW_LOG_ERR, "unlink(%s) failed (errno=%d).", src.filepath, errno);
                ret = AW_ERR_OTHER;
                break;
            }
        }
    }
    // Runs after failures as well, and must come after the deletion loop, which still reads the
    // paths from mergesrc_head.
    int cr = aw_close_merge_files();
    if (cr != AW_ERR_SUCCESS) {
        AW_LOG(AW_LOG_ERR, "aw_close_merge_files() failed(ret:%d).", cr);
        if (ret == AW_ERR_SUCCESS) ret = cr;
    }
    return ret;
}
