// Log bridge: the user-log watch thread and the recording.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aw_bridge.h"
#include "aw_merge.h"
#include "aw_thread.h"

#define AW_USERLOG_FILE "userlog.log.cur"
// One byte of the buffer is kept for the terminator, so at most 4095 bytes of a line are held at
// once.
#define AW_LINEBUF_SIZE 4096
// The watch thread adds NAME_MAX + 1 to this, so its buffer holds at least one event with the
// longest possible name.
#define AW_NOTIFY_BUF 1024

namespace {

// Line buffer of the watch thread: carried bytes of a line not yet ended.
char g_line[AW_LINEBUF_SIZE];
// Counts the bytes at the front of g_line that userlog_data.pos does not cover yet: pos is the
// file offset of g_line[0], and the next read starts at pos + g_carry.
size_t g_carry = 0;
// A line longer than the buffer is being skipped up to its newline.
bool g_skipping = false;

int logdir_path(char *out, int size) { return aw_join_path(out, size, gContext.inspath, "log", nullptr); }
int userlog_path(char *out, int size) { return aw_join_path(out, size, gContext.inspath, "log", AW_USERLOG_FILE, nullptr); }

}  // namespace

extern "C" {

// Opens the file at position 0, which suits a file that has just been created; aw_open_userlog()
// moves on to the end afterwards. A missing file gets its own result and no log line, because
// callers may treat it as normal. A descriptor still held in userlog_data is overwritten and not
// closed, so close it first.
int awl_open_userlog(void) {
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    if (d == nullptr) return AW_ERR_OTHER;
    char path[AW_PATH_SIZE];
    if (userlog_path(path, sizeof path) != 0) {
        AW_LOG(AW_LOG_ERR, "snprintf() failed.");
        return AW_ERR_OTHER;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return AW_ERR_NOTFOUND;
        AW_LOG(AW_LOG_ERR, "open(%s) failed (errno=%d)", path, errno);
        return AW_ERR_OTHER;
    }
    d->userlog_data.fd = fd;
    d->userlog_data.pos = 0;
    // Bytes or a skip left over from the previous file must not run into the first line of this
    // one.
    g_carry = 0;
    g_skipping = false;
    AW_LOG(AW_LOG_INFO, "userlog(%s) opened.", path);
    return 0;
}

// Makes reading begin after the lines already in the file. What counts is the stored pos:
// awl_userlog_modified() reads with pread(), which ignores the descriptor's own offset.
int awl_seek_end_userlog(void) {
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    if (d == nullptr || d->userlog_data.fd < 0) {
        AW_LOG(AW_LOG_ERR, "userlog not opened.");
        return AW_ERR_OTHER;
    }
    off_t end = lseek(d->userlog_data.fd, 0, SEEK_END);
    if (end < 0) {
        AW_LOG(AW_LOG_ERR, "lseek() failed (errno=%d)", errno);
        return AW_ERR_OTHER;
    }
    d->userlog_data.pos = end;
    AW_LOG(AW_LOG_DETAIL, "userlog seek to end(pos:%lld).", (long long)end);
    return 0;
}

// The -1 marks the log as closed for the other functions, so a second call does nothing. The
// position is left alone, since the next awl_open_userlog() resets it.
int aw_close_userlog(void) {
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    if (d != nullptr && d->userlog_data.fd >= 0) {
        close(d->userlog_data.fd);
        d->userlog_data.fd = -1;
        AW_LOG(AW_LOG_DETAIL, "userlog closed.");
    }
    return 0;
}

// Opens the log so that only lines written from now on are examined. A missing file counts as
// success and leaves fd untouched; the watch thread then sees a negative fd and waits for the file
// to be created.
int aw_open_userlog(void) {
    int r = awl_open_userlog();
    if (r == AW_ERR_NOTFOUND) {
        AW_LOG(AW_LOG_INFO, "no userlog file.");
        return 0;
    }
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "awl_open_userlog() failed(%d).", r);
        return r;
    }
    if ((r = awl_seek_end_userlog()) != 0) {
        AW_LOG(AW_LOG_ERR, "awl_seek_end_userlog() failed(%d).", r);
        aw_close_userlog();
        return r;
    }
    return 0;
}

// Puts the IN_MODIFY watch on the file that now bears the log's name. An inotify watch belongs to
// the file and not to its path, so after a rotation the old one would go on following the renamed
// file and has to be replaced.
int awl_add_watch_userlog(void) {
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    if (d == nullptr || d->inotify_fd < 0) {
        AW_LOG(AW_LOG_ERR, "inotify is not initialized.");
        return AW_ERR_OTHER;
    }
    if (d->userlog_wd >= 0) {
        // A failure is only a warning, because the kernel drops the watch by itself when the file
        // is deleted, and the number is then no longer valid.
        if (inotify_rm_watch(d->inotify_fd, d->userlog_wd) != 0)
            AW_LOG(AW_LOG_WARN, "inotify_rm_watch(%d) failed (errno=%d)", d->userlog_wd, errno);
        d->userlog_wd = -1;
    }
    char path[AW_PATH_SIZE];
    if (userlog_path(path, sizeof path) != 0) return AW_ERR_OTHER;
    int wd = inotify_add_watch(d->inotify_fd, path, IN_MODIFY);
    if (wd < 0) {
        AW_LOG(AW_LOG_ERR, "inotify_add_watch(%s) failed (errno=%d)", path, errno);
        return AW_ERR_OTHER;
    }
    d->userlog_wd = wd;
    AW_LOG(AW_LOG_DETAIL, "inotify_add_watch(IN_MODIFY) success. (wd=%d, path=%s)", wd, path);
    return 0;
}

// The path is asked for again with each line and no file is held open here between calls.
int aw_record_message(const char *line) {
    char path[AW_PATH_SIZE];
    int r = aw_create_recfile_path(path, sizeof path);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_create_recfile_path() failed(ret:%d)", r);
        return r;
    }
    if ((r = aw_append_file(path, line)) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_append_file(%s) failed(ret:%d)", path, r);
        return r;
    }
    AW_LOG(AW_LOG_DETAIL, "message recorded: %s", line);
    return 0;
}

// Switches to recording when the line's level is ERROR. The result is 0 both for a line of another
// level and for a completed switch, so the caller has to read the state again to tell them apart.
// The state is only judged once an ERROR line has been found.
int aw_check_error_message(const char *line, int state) {
    // Five characters and a terminator, just enough for "ERROR".
    char level[6] = {};
    int r = aw_parse_userlog_level(line, strlen(line), level);
    if (r != 0) {
        AW_LOG(AW_LOG_DETAIL, "aw_parse_userlog_level() failed(ret:%d): %s", r, line);
        return r;
    }
    if (strncmp(level, "ERROR", 5) != 0) {
        AW_LOG(AW_LOG_DETAIL, "no error message: %s", line);
        return 0;
    }
    AW_LOG(AW_LOG_INFO, "detect error message: %s", line);
    // The collecting half of the state is kept: plain monitoring becomes plain recording, and
    // collecting with monitoring becomes collecting with recording.
    int target;
    if (state == AW_STATE_MONITORING)
        target = AW_STATE_RECORDING;
    else if (state == AW_STATE_COLLECTING_AND_MON)
        target = AW_STATE_COLLECTING_AND_REC;
    else {
        AW_LOG(AW_LOG_ERR, "invalid state(%d).", state);
        return AW_ERR_OTHER;
    }
    if ((r = aw_set_state(target)) != 0) {
        AW_LOG(AW_LOG_WARN, "aw_set_state() failed(ret:%d)", r);
        return r;
    }
    // The state is set before the event is pushed, so the event is never queued ahead of the state
    // it announces. If the push fails, the new state stays in place.
    if ((r = aw_push_event(AW_EVENT_ERRMESSAGE)) != 0) {
        AW_LOG(AW_LOG_WARN, "aw_push_event() failed(ret:%d)", r);
        return r;
    }
    return 0;
}

// Decides by the state what happens to one finished line. While initializing it is dropped, while
// monitoring it is examined first, and while recording it is stored whatever its level. An ERROR
// line seen in monitoring is itself the first one recorded: the state turns to recording and
// control falls through to the recording case.
int aw_check_userlog_line(const char *line) {
    int st = 0;
    int r = aw_get_state(&st);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_get_state() failed(%d).", r);
        return r;
    }
    switch (st) {
    case AW_STATE_INITIALIZING:
        return 0;
    case AW_STATE_MONITORING:
    case AW_STATE_COLLECTING_AND_MON:
        if ((r = aw_check_error_message(line, st)) != 0) {
            AW_LOG(AW_LOG_ERR, "aw_check_error_message() failed(%d).", r);
            return r;
        }
        // Read again because a 0 from aw_check_error_message() does not say whether the state was
        // switched.
        if ((r = aw_get_state(&st)) != 0) {
            AW_LOG(AW_LOG_ERR, "aw_get_state() failed(%d).", r);
            return r;
        }
        if (st != AW_STATE_RECORDING && st != AW_STATE_COLLECTING_AND_REC) return 0;
        [[fallthrough]];
    case AW_STATE_RECORDING:
    case AW_STATE_COLLECTING_AND_REC:
        // A failure here is logged and then overwritten: the line is still recorded, and only the
        // recording's result is returned.
        if ((r = aw_update_rectime()) != 0) AW_LOG(AW_LOG_ERR, "aw_update_rectime() failed(%d).", r);
        if ((r = aw_record_message(line)) != 0) AW_LOG(AW_LOG_ERR, "aw_record_message() failed(%d).", r);
        return r;
    default:
        AW_LOG(AW_LOG_ERR, "invalid state(%d).", st);
        return AW_ERR_OTHER;
    }
}

// Reads everything from pos to the end of the file and hands each finished line to
// aw_check_userlog_line(). For example, with pos 100 and "ab\ncd" read, "ab" is handled, pos
// becomes 103, "cd" moves to the front with g_carry 2, and the next read starts at 105. If no more
// comes, pos stays 103 and "cd" is read again next time.
int awl_userlog_modified(void) {
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    if (d == nullptr) return AW_ERR_OTHER;
    if (d->userlog_data.fd < 0) {
        AW_LOG(AW_LOG_ERR, "userlog file is not opened.");
        return AW_ERR_OTHER;
    }
    int fd = d->userlog_data.fd;
    off_t len = lseek(fd, 0, SEEK_END);
    if (len < 0) {
        AW_LOG(AW_LOG_ERR, "lseek() failed (errno=%d)", errno);
        return AW_ERR_OTHER;
    }
    off_t &pos = d->userlog_data.pos;
    if (len == pos + static_cast<off_t>(g_carry)) {
        AW_LOG(AW_LOG_TRACE, "no new userlog data.");
        return 0;
    }
    // The file was truncated, so the old position lies beyond its end; reading starts over from
    // the beginning.
    if (len < pos) {
        AW_LOG(AW_LOG_WARN, "userlog file size shrinked(%lld -> %lld).", (long long)pos, (long long)len);
        pos = 0;
        g_carry = 0;
        g_skipping = false;
    }
    for (;;) {
        // Never 0, because a full buffer is emptied below before the loop comes round. With no
        // room, pread() would return 0 and look like the end of the file.
        size_t room = AW_LINEBUF_SIZE - 1 - g_carry;
        ssize_t n;
        do {
            n = pread(fd, g_line + g_carry, room, pos + static_cast<off_t>(g_carry));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            AW_LOG(AW_LOG_ERR, "pread(userlog) failed (errno=%d)", errno);
            return AW_ERR_OTHER;
        }
        if (n == 0) break;
        size_t have = g_carry + static_cast<size_t>(n);
        g_line[have] = '\0';
        size_t start = 0;
        for (size_t i = 0; i < have; ++i) {
            if (g_line[i] != '\n') continue;
            g_line[i] = '\0';
            // The result is not used, so a line that cannot be parsed or recorded does not hold up
            // the lines after it.
            if (!g_skipping) aw_check_userlog_line(g_line + start);
            g_skipping = false;
            // Skipped bytes are counted too, as pos must stay the file offset of g_line[start].
            pos += static_cast<off_t>(i - start + 1);
            start = i + 1;
        }
        g_carry = have - start;
        if (g_carry == AW_LINEBUF_SIZE - 1) {
            // a line longer than the buffer: its first part is handled as a
            // line, the rest up to its newline is dropped
            if (!g_skipping) {
                AW_LOG(AW_LOG_WARN, "userlog line longer than %d bytes cut.", AW_LINEBUF_SIZE - 1);
                aw_check_userlog_line(g_line);
            }
            // The flag outlives this call, so the rest of the line is dropped even if it is only
            // written later.
            g_skipping = true;
            pos += static_cast<off_t>(g_carry);
            g_carry = 0;
            continue;
        }
        // The two ranges may overlap, hence memmove(). With start 0 the bytes are already at the
        // front.
        if (start > 0 && g_carry > 0) memmove(g_line, g_line + start, g_carry);
    }
    // what is carried is read again with the next modification
    g_carry = 0;
    return 0;
}

// Changes over to a newly created log file. Unlike aw_open_userlog() it stays at position 0, since
// every line of the new file is still unread. A nonzero result passes through
// awl_check_file_notify() and ends the watch thread.
int awl_userlog_added(void) {
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    if (d == nullptr) return AW_ERR_OTHER;
    // lines written to the old file just before it was rotated are still read
    if (d->userlog_data.fd >= 0) awl_userlog_modified();
    aw_close_userlog();
    int r = awl_open_userlog();
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "awl_open_userlog() failed (ret=%d)", r);
        return r;
    }
    // The watch comes before the read: lines written between the opening and the watch raise no
    // event, and the read below picks them up.
    if ((r = awl_add_watch_userlog()) != 0) {
        AW_LOG(AW_LOG_ERR, "awl_add_watch_userlog() failed (ret=%d)", r);
        return r;
    }
    if ((r = awl_userlog_modified()) != 0) {
        AW_LOG(AW_LOG_ERR, "awl_userlog_modified() failed (ret=%d)", r);
        return r;
    }
    return 0;
}

// Copies a new elog file into the recording folder, but only while recording; in other states it
// is ignored with result 0. The name is a plain file name inside the log folder.
int awl_elog_added(const char *name) {
    int st = 0;
    int r = aw_get_state(&st);
    if (r != 0) {
        AW_LOG(AW_LOG_ERR, "aw_get_state() failed(%d).", r);
        return r;
    }
    if (st != AW_STATE_RECORDING && st != AW_STATE_COLLECTING_AND_REC) {
        AW_LOG(AW_LOG_DETAIL, "not recording state(%d), ignore elog file.", st);
        return 0;
    }
    char src[AW_PATH_SIZE], dst[AW_PATH_SIZE];
    if (aw_join_path(src, sizeof src, gContext.inspath, "log", name, nullptr) != 0 ||
        aw_join_path(dst, sizeof dst, gContext.inspath, "work/dbridge/rec", name, nullptr) != 0) {
        AW_LOG(AW_LOG_ERR, "snprintf() failed.");
        return AW_ERR_OTHER;
    }
    if ((r = aw_cpfile_wrap(src, dst)) != 0) {
        AW_LOG(AW_LOG_ERR, "aw_cpfile_wrap(%s,%s) failed(%d).", src, dst, r);
        return r;
    }
    AW_LOG(AW_LOG_INFO, "elog file copied to recording dir (%s).", name);
    return 0;
}

// Walks the events of one read() and passes each to its handler. Events vary in length: a fixed
// header, then ev.len bytes of name, so a 16-byte header with ev.len 16 moves off by 32. The first
// handler that fails ends the walk, and the events after it are dropped.
int awl_check_file_notify(const char *buffer, int length) {
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    // the user log may not exist yet: only the folder's watch is required
    if (d == nullptr || d->logdir_wd < 0) {
        AW_LOG(AW_LOG_ERR, "inotify watch descriptors are not initialized.");
        return AW_ERR_OTHER;
    }
    int off = 0;
    while (off + static_cast<int>(sizeof(struct inotify_event)) <= length) {
        struct inotify_event ev;
        // Copied out because a plain char pointer promises no alignment for the struct.
        memcpy(&ev, buffer + off, sizeof ev);
        const char *name = ev.len > 0 ? buffer + off + sizeof ev : nullptr;
        // The name pointer is not read before this check has shown that the whole event lies
        // inside the buffer.
        if (off + static_cast<int>(sizeof ev + ev.len) > length) break;
        off += static_cast<int>(sizeof ev + ev.len);
        // Zeroed, and filled with at most NAME_MAX bytes, so that nm is terminated even when the
        // name is cut.
        char nm[NAME_MAX + 1] = {};
        if (name != nullptr) memcpy(nm, name, ev.len < sizeof nm ? ev.len : sizeof nm - 1);
        AW_LOG(AW_LOG_TRACE, "inotify event: wd=%d, mask=0x%08x, cookie=%u, len=%u, name=%s", ev.wd, ev.mask, ev.cookie,
               ev.len, name && nm[0] ? nm : "(null)");
        int r = 0;
        // The test for >= 0 matters: a queue overflow event carries wd -1 and would otherwise
        // match a user-log watch that is not set.
        if (d->userlog_wd >= 0 && ev.wd == d->userlog_wd) {
            if (ev.mask & IN_MODIFY) {
                AW_LOG(AW_LOG_DETAIL, "userlog file modified.");
                if ((r = awl_userlog_modified()) != 0) {
                    AW_LOG(AW_LOG_ERR, "awl_userlog_modified() failed (ret=%d)", r);
                    return r;
                }
            } else if (ev.mask & IN_IGNORED) {
                // the file went away (a rotation): its watch ended with it
                AW_LOG(AW_LOG_DETAIL, "watch descriptor ignored (wd=%d).", ev.wd);
                // The descriptor stays open, so awl_userlog_added() can still read the last lines
                // of the old file.
                d->userlog_wd = -1;
            } else {
                AW_LOG(AW_LOG_WARN, "unknown userlog file event (mask=0x%08x).", ev.mask);
            }
        } else if (ev.wd == d->logdir_wd) {
            if (!(ev.mask & IN_CREATE)) {
                AW_LOG(AW_LOG_TRACE, "unknown log directory event (mask=0x%08x).", ev.mask);
            } else if (nm[0] == '\0') {
                AW_LOG(AW_LOG_WARN, "created file has no name.");
            } else if (strcmp(nm, AW_USERLOG_FILE) == 0) {
                AW_LOG(AW_LOG_INFO, "userlog file created.");
                if ((r = awl_userlog_added()) != 0) {
                    AW_LOG(AW_LOG_ERR, "awl_userlog_added() failed (ret=%d)", r);
                    return r;
                }
            } else if (strncmp(nm, "elog_", 5) == 0) {
                AW_LOG(AW_LOG_INFO, "elog file created (%s).", nm);
                if ((r = awl_elog_added(nm)) != 0) {
                    AW_LOG(AW_LOG_ERR, "awl_elog_added(%s) failed (ret=%d)", nm, r);
                    return r;
                }
            } else {
                AW_LOG(AW_LOG_TRACE, "ignore file created (%s).", nm);
            }
        } else if (ev.mask & IN_IGNORED) {
            // Seen after awl_add_watch_userlog() has replaced a watch: removing the old one queues
            // this event, and userlog_wd no longer holds its number.
            AW_LOG(AW_LOG_DETAIL, "watch descriptor ignored (wd=%d).", ev.wd);
        } else {
            AW_LOG(AW_LOG_WARN, "unknown watch descriptor (wd=%d, mask=0x%08x).", ev.wd, ev.mask);
        }
    }
    return 0;
}

// Sets up the watches, then waits for file events or the stop event until one of the handlers
// fails or a stop arrives. It refuses to run if inotify_fd is already set, so only one can be
// active on the context. The result code is returned inside the pointer value itself.
void *aw_watch_thread(void *arg) {
    (void)arg;
    AW_LOG(AW_LOG_INFO, "thread enter.");
    AWL_CONTEXT_DATA *d = gContext.internal_data;
    if (d == nullptr) {
        AW_LOG(AW_LOG_ERR, "internal_data is NULL.");
        return reinterpret_cast<void *>(static_cast<intptr_t>(AW_ERR_OTHER));
    }
    if (d->inotify_fd >= 0) {
        AW_LOG(AW_LOG_ERR, "inotify already initialized.");
        return reinterpret_cast<void *>(static_cast<intptr_t>(AW_ERR_OTHER));
    }
    intptr_t result = 0;
    char dir[AW_PATH_SIZE];
    // Non-blocking, so that a read with nothing to deliver returns EAGAIN and the thread does not
    // hang where it could not see the stop event.
    d->inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (d->inotify_fd < 0) {
        AW_LOG(AW_LOG_ERR, "inotify_init1() failed (errno=%d)", errno);
        result = AW_ERR_OTHER;
    } else if (logdir_path(dir, sizeof dir) != 0 || (d->logdir_wd = inotify_add_watch(d->inotify_fd, dir, IN_CREATE)) < 0) {
        AW_LOG(AW_LOG_ERR, "inotify_add_watch(%s) failed (errno=%d)", dir, errno);
        result = AW_ERR_OTHER;
    } else {
        AW_LOG(AW_LOG_DETAIL, "inotify_add_watch(IN_CREATE) success. (wd=%d, path=%s)", d->logdir_wd, dir);
        if (d->userlog_data.fd < 0) {
            // no user log yet: its creation in the folder is waited for
            AW_LOG(AW_LOG_INFO, "userlog not there yet, waiting for it.");
            // (it may have come between the start-up and the folder's watch)
            if (awl_open_userlog() == 0) {
                // A file found here is read from its beginning, after the watch is set, so that no
                // line falls between the two.
                int r = awl_add_watch_userlog();
                if (r == 0) r = awl_userlog_modified();
                if (r != 0) {
                    AW_LOG(AW_LOG_ERR, "awl_add_watch_userlog() failed (ret=%d)", r);
                    result = r;
                }
            }
        } else {
            // The file is already open with its position set, so only the watch is missing.
            int r = awl_add_watch_userlog();
            if (r != 0) {
                AW_LOG(AW_LOG_ERR, "awl_add_watch_userlog() failed (ret=%d)", r);
                result = r;
            }
        }
    }
    // A failure in the set-up skips the loop and goes straight to the clean-up below.
    while (result == 0) {
        fd_set rfds;
        // select() overwrites the set with its answer, so it is filled anew on each turn.
        FD_ZERO(&rfds);
        FD_SET(d->stop_efd, &rfds);
        FD_SET(d->inotify_fd, &rfds);
        int maxfd = d->stop_efd > d->inotify_fd ? d->stop_efd : d->inotify_fd;
        int n = select(maxfd + 1, &rfds, nullptr, nullptr, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            AW_LOG(AW_LOG_ERR, "select() failed (errno=%d)", errno);
            result = AW_ERR_OTHER;
            break;
        }
        // Looked at before the file events: when both are ready, the stop wins and the waiting
        // file events are not read.
        if (FD_ISSET(d->stop_efd, &rfds)) {
            uint64_t v;
            ssize_t rn = read(d->stop_efd, &v, sizeof v);
            if (rn == sizeof v) {
                AW_LOG(AW_LOG_INFO, "detect stop event");
                break;
            }
            if (rn < 0 && errno != EINTR && errno != EAGAIN) {
                AW_LOG(AW_LOG_ERR, "read(eventfd) failed (errno=%d)", errno);
                result = AW_ERR_OTHER;
                break;
            }
        }
        if (FD_ISSET(d->inotify_fd, &rfds)) {
            // read() fails if the next event does not fit, so the size leaves room for the longest
            // name. The alignment is the one the kernel's event struct needs.
            alignas(struct inotify_event) char buf[AW_NOTIFY_BUF + NAME_MAX + 1];
            ssize_t rn = read(d->inotify_fd, buf, sizeof buf);
            if (rn < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                AW_LOG(AW_LOG_ERR, "read(inotify) failed (errno=%d)", errno);
                result = AW_ERR_OTHER;
                break;
            }
            int r = awl_check_file_notify(buf, static_cast<int>(rn));
            if (r != 0) {
                AW_LOG(AW_LOG_ERR, "awl_check_file_notify() failed (ret=%d)", r);
                result = r;
                break;
            }
        }
    }
    // Closing the inotify descriptor removes its watches as well, so their numbers only need
    // resetting. With inotify_fd back at -1 the thread can be started again.
    if (d->inotify_fd >= 0) close(d->inotify_fd);
    d->inotify_fd = -1;
    d->logdir_wd = -1;
    d->userlog_wd = -1;
    AW_LOG(AW_LOG_INFO, "thread leave(%d).", static_cast<int>(result));
    return reinterpret_cast<void *>(result);
}

}  // extern "C"
