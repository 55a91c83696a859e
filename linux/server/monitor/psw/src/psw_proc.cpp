// The process table of vtqpsw: /proc reader, name matching, the snapshot of
// one check run, binding the watched entry, and count mode.
//
// Runs on the check thread, which may be cancelled at any cancellation point
// (the file calls among them): every buffer and descriptor is held by an
// object whose destructor the cancellation runs, so nothing leaks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "psw.h"

namespace {

std::string g_procroot = "/proc";
// Cached after the first successful read of btime. psw_set_procfs_root puts it back to -1, so a
// new root gets its own boot time.
long g_boottime = -1;  // seconds; -1 until read

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // A copy would have a second destructor close the same descriptor number, which another thread
    // could have been given by then, so copying is ruled out.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// Reads at most size bytes from fd; -1 when nothing could be read for an error.
// A /proc file hands out what it has in one read when the buffer holds it
// (cmdline a page at a time), so a short read ends the file: this spares a
// second call that would only find the end.
ssize_t read_fd(int fd, char *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        if (n < 0) {
            // A signal that interrupts the call moves no data, so the same read is repeated with
            // got unchanged.
            if (errno == EINTR) continue;
            // Bytes that arrived before an error still count as a result; -1 is kept for the case
            // where nothing was read.
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        // With an 8192-byte buffer, a first read of 4096 bytes goes round again because more may
        // follow, while a read of 300 bytes ends the loop. A full page that happens to be the last
        // one costs one extra read, which returns 0.
        if (got < size && static_cast<size_t>(n) % 4096 != 0) break;
    }
    return static_cast<ssize_t>(got);
}

// Reads at most size bytes of a file below dfd; -1 when it cannot be opened.
ssize_t read_at(int dfd, const char *name, char *buf, size_t size) {
    Fd f(openat(dfd, name, O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return -1;
    return read_fd(f.fd, buf, size);
}

bool read_boottime() {
    if (g_boottime >= 0) return true;
    std::unique_ptr<FILE, FileCloser> f(fopen((g_procroot + "/stat").c_str(), "re"));
    if (!f) return false;
    // A line longer than the buffer, as the intr line can be, arrives in several pieces. Those
    // pieces hold digits and blanks, so the prefix test below skips them.
    char line[4100];
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        if (strncmp(line, "btime", 5) != 0) continue;
        char word[64];
        long v = 0;
        // The prefix test alone would also accept a longer word that starts with btime, so the
        // whole first word is compared before the number is used.
        if (sscanf(line, "%63s %ld", word, &v) == 2 && strcmp(word, "btime") == 0) {
            g_boottime = v;
            return true;
        }
    }
    return false;
}

// States not listed here, such as D (disk sleep) and T (stopped), become PSW_PST_OTHER. The
// binding and count code excludes just PSW_PST_ZOMBIE, so processes in those states still count as
// present.
unsigned int map_state(char c) {
    switch (c) {
    case 'S': return PSW_PST_SLEEP;
    case 'R':
    case 'O': return PSW_PST_RUN;
    case 'Z': return PSW_PST_ZOMBIE;
    case 'I': return PSW_PST_IDLE;
    default: return PSW_PST_OTHER;
    }
}

// idx is the position in the directory walk for paged reads and 0 for a single pid. Paging callers
// derive their next index from it, so it has to survive in pst_idx.
void fill_record(pst_status *r, const psinfo &ps, unsigned long idx) {
    r->pst_idx = idx;
    r->pst_uid = static_cast<uid_t>(ps.pr_uid);
    r->pst_gid = static_cast<unsigned int>(ps.pr_gid);
    r->pst_pid = ps.pr_pid;
    r->pst_ppid = ps.pr_ppid;
    r->pst_start = static_cast<time_t>(ps.pr_start.tv_sec + ps.pr_start.tv_nsec / 1000000);
    r->pst_stat = map_state(ps.pr_lwp.pr_sname);
    // strnlen bounds the copy even if the source has no terminator. The terminator goes at index
    // n, so pst_cmd needs room for PSW_CMDLINE_MAX + 1 bytes.
    size_t n = strnlen(ps.pr_psargs, PSW_CMDLINE_MAX);
    memcpy(r->pst_cmd, ps.pr_psargs, n);
    r->pst_cmd[n] = '\0';
    size_t u = strnlen(ps.pr_ucomm, PSW_UCOMM_MAX);
    memcpy(r->pst_ucomm, ps.pr_ucomm, u);
    r->pst_ucomm[u] = '\0';
    r->lx_swapout = ps.lx_swapout;
}

// Copies at most max characters of src into dst and terminates it.
void copy_text(char *dst, const char *src, size_t max) {
    // dst must hold max + 1 bytes, because the terminator comes after up to max characters.
    // Callers therefore pass their array size less one.
    size_t n = strnlen(src, max);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

const char *pattern() { return g_pinfo != nullptr ? g_pinfo->pname_str[0].name : ""; }

bool held_elsewhere(ICD_pent *pent, pid_t pid) { return psw_check_pent_pid(pent, pid) != 0; }

}  // namespace

// Dropping the cached boot time makes the next record read btime below the new root. An open
// directory walk notices the change by itself, since pstat_getproc compares the root it was opened
// with.
void psw_set_procfs_root(const char *root) {
    g_procroot = root != nullptr ? root : "/proc";
    g_boottime = -1;
}

// Returns 0 for digits and -1 otherwise. An empty string also gives 0, because the loop finds
// nothing to object to, so a caller that cares has to test for it, as pstat_getproc does.
int check_digit(const char *text) {
    if (text == nullptr) return -1;
    for (const char *p = text; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return -1;
    return 0;
}

// Changes buf, because strtok_r writes terminators into it, and needs it terminated. For "12 (a
// (b)) S 1 ..." the name becomes "a (b)", field[3] is "S" and field[4] is "1".
int procfs_parse_stat(char *buf, psinfo *ps, unsigned long long *start_ticks) {
    // "<pid> (<name>) <state> <ppid> ... <starttime> ...": the name may hold
    // blanks and parentheses, so the fields after it are taken behind the
    // last ')' and the name between the first '(' and that ')'.
    char *open_paren = strchr(buf, '(');
    char *close_paren = strrchr(buf, ')');
    if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return -1;
    ps->pr_pid = atoi(buf);
    size_t namelen = static_cast<size_t>(close_paren - open_paren - 1);
    // Clamping the length keeps both the copy and the terminator at pr_ucomm[namelen] inside
    // PSW_UCOMM_MAX + 1 bytes.
    if (namelen > PSW_UCOMM_MAX) namelen = PSW_UCOMM_MAX;
    memcpy(ps->pr_ucomm, open_paren + 1, namelen);
    ps->pr_ucomm[namelen] = '\0';
    // fields 3 .. 22 behind the name
    const char *field[23] = {nullptr};
    // Counting from 2 makes the first token behind the name land in field[3], so the indexes equal
    // the field numbers of the stat line. The loop stops once field[22] is filled, the last slot
    // of the array.
    int count = 2;
    char *save = nullptr;
    for (char *tok = strtok_r(close_paren + 1, " \n", &save); tok != nullptr && count < 22;
         tok = strtok_r(nullptr, " \n", &save))
        field[++count] = tok;
    // A line cut short before the start time is refused as a whole; the null pointers left in
    // field would otherwise reach atoi and strtoull.
    if (count < 22) return -1;
    ps->pr_lwp.pr_sname = field[3][0];
    ps->pr_ppid = atoi(field[4]);
    *start_ticks = strtoull(field[22], nullptr, 10);
    return 0;
}

// Fills ps from stat first and cmdline second, and returns -1 as soon as one of them cannot be
// read. A process that exits between the two reads thus gives no half-filled record to the
// callers, which use ps just on 0.
int procfs_readstat_wrap(const char *path, psinfo *ps) {
    memset(ps, 0, sizeof *ps);
    if (!read_boottime()) return -1;
    // The files of /proc/<pid> carry the owner and group of the directory,
    // so the stat file's own descriptor gives them without a further lookup.
    char file[PATH_MAX];
    snprintf(file, sizeof file, "%s/stat", path);
    Fd statfd(open(file, O_RDONLY | O_CLOEXEC));
    if (statfd.fd < 0) return -1;
    struct stat st {};
    if (fstat(statfd.fd, &st) != 0) return -1;
    ps->pr_uid = static_cast<int>(st.st_uid);
    ps->pr_gid = static_cast<int>(st.st_gid);

    char buf[PSW_CMD_SIZE + 1];
    // One byte less than the array is read, so the terminator at buf[n] fits even when the buffer
    // is full.
    ssize_t n = read_fd(statfd.fd, buf, PSW_CMD_SIZE);
    if (n <= 0) return -1;
    buf[n] = '\0';
    unsigned long long ticks = 0;
    if (procfs_parse_stat(buf, ps, &ticks) != 0) return -1;
    ps->pr_start.tv_sec = g_boottime + static_cast<long>(ticks);
    ps->pr_start.tv_nsec = 0;

    snprintf(file, sizeof file, "%s/cmdline", path);
    // buf can be reused here because procfs_parse_stat has already copied or converted what it
    // needed from the stat text.
    n = read_at(AT_FDCWD, file, buf, PSW_CMD_SIZE);
    if (n < 0) return -1;
    if (n > 0) {
        // The arguments in cmdline are separated and ended by NUL bytes. The six bytes of "ls",
        // NUL, "-l", NUL become "ls -l " and, with the trailing blank dropped, "ls -l" with n = 5.
        for (ssize_t i = 0; i < n; ++i)
            if (buf[i] == '\0') buf[i] = ' ';
        while (n > 0 && buf[n - 1] == ' ') --n;
        if (n > PSW_CMDLINE_MAX) n = PSW_CMDLINE_MAX;
        memcpy(ps->pr_psargs, buf, static_cast<size_t>(n));
        ps->pr_psargs[n] = '\0';
        ps->lx_swapout = 0;
    } else {
        // Kernel threads and zombies have an empty cmdline. The name from stat then stands in as
        // the command text, so name matching still has something to compare, and lx_swapout
        // records the substitution.
        copy_text(ps->pr_psargs, ps->pr_ucomm, PSW_UCOMM_MAX);
        ps->lx_swapout = 1;
    }
    return 0;
}

// Reads one process straight from its directory, without touching the walk of the paging calls.
// Returns 1 with buf filled, or -1 with errno set to ESRCH for a pid that is not positive, cannot
// be read, or whose stat line names another pid.
int pstat_getproc_single_specified(pst_status *buf, size_t elemsize, size_t elemcount, int pid) {
    (void)elemsize;
    (void)elemcount;
    psinfo ps;
    std::string path = g_procroot + "/" + std::to_string(pid);
    if (pid <= 0 || procfs_readstat_wrap(path.c_str(), &ps) != 0 || ps.pr_pid != pid) {
        errno = ESRCH;
        return -1;
    }
    fill_record(buf, ps, 0);
    return 1;
}

namespace {

// The directory walk of the paging calls of one thread: a call that asks for
// the position right after the last one handed out goes on reading the same
// walk instead of reading /proc again from the start. Positions and records
// are the same either way.
struct PageWalk {
    DIR *dir = nullptr;
    unsigned long position = 0;  // last position counted
    // Root the walk was opened with; a mismatch with g_procroot forces a new walk.
    std::string root;
    ~PageWalk() { reset(); }
    void reset() {
        if (dir != nullptr) closedir(dir);
        dir = nullptr;
        position = 0;
    }
};
// One walk per thread, so threads paging at the same time do not advance each other's position.
// The destructor closes the directory when the thread ends.
thread_local PageWalk t_walk;

}  // namespace

// Has two modes: with elemcount 0, index is a pid and one record is read; otherwise index is a
// walk position starting at 1 and up to elemcount records are returned. Paging returns the number
// filled, 0 at the end, or -1 if the directory cannot be opened.
int pstat_getproc(pst_status *buf, size_t elemsize, size_t elemcount, int index) {
    if (elemcount == 0) return pstat_getproc_single_specified(buf, elemsize, elemcount, index);
    PageWalk &w = t_walk;
    // The open walk is kept just when index is exactly the next position under the same root. Any
    // other index starts over, and the loop below counts forward to it.
    if (w.dir == nullptr || w.root != g_procroot || index < 1 ||
        static_cast<unsigned long>(index) != w.position + 1) {
        w.reset();
        w.dir = opendir(g_procroot.c_str());
        if (w.dir == nullptr) return -1;
        w.root = g_procroot;
    }
    size_t filled = 0;
    psinfo ps;
    std::string path;
    bool ended = false;
    while (filled < elemcount) {
        struct dirent *e = readdir(w.dir);
        if (e == nullptr) {
            ended = true;
            break;
        }
        // Entries that are not process directories get no position, so positions number the
        // numeric names alone.
        if (e->d_name[0] == '\0' || check_digit(e->d_name) != 0) continue;
        ++w.position;
        // Positions below the index were handed out by an earlier page: they
        // are counted, not read again.
        if (w.position < static_cast<unsigned long>(index)) continue;
        path = g_procroot + "/" + e->d_name;
        // A process that vanished since readdir keeps its position but yields no record. With
        // positions 1 to 3 and the second gone, the page holds records with pst_idx 1 and 3.
        if (procfs_readstat_wrap(path.c_str(), &ps) != 0) continue;
        fill_record(&buf[filled], ps, w.position);
        ++filled;
    }
    // After a page that met the end, the caller's next index finds no open walk. That call reopens
    // the directory, counts past the earlier positions and returns 0 unless more entries have
    // appeared.
    if (ended || filled == 0) w.reset();
    return static_cast<int>(filled);
}

// Returns 0 for a match and -1 for none. A star is special just at the ends: "abc*" compares the
// first 3 characters, "*abc" the last 3, "*abc*" looks anywhere, and text without such a star must
// equal cmd completely.
int psw_get_pname(const char *cmd, const char *pat) {
    if (cmd == nullptr || pat == nullptr) return -1;
    char text[PSW_PNAME_SIZE];
    copy_text(text, pat, PSW_PNAME_SIZE - 1);
    // Patterns made of nothing but one or two stars match nothing. Past this point they would
    // leave an empty text to compare, which fits every command.
    if (text[0] == '\0' || strcmp(text, "*") == 0 || strcmp(text, "**") == 0) return -1;
    bool prefix = false, suffix = false;
    size_t len = strlen(text);
    const char *t = text;
    if (text[len - 1] == '*') {
        // The trailing star is cut off first, then the leading one is skipped. For "*abc*" len
        // goes from 5 to 4 to 3 and t points at "abc", so t and len always describe the bare text.
        text[--len] = '\0';
        prefix = true;
        if (text[0] == '*') {
            suffix = true;
            ++t;
            --len;
        }
    } else if (text[0] == '*') {
        suffix = true;
        ++t;
        --len;
    }
    size_t clen = strlen(cmd);
    if (prefix && suffix) return strstr(cmd, t) != nullptr ? 0 : -1;
    if (prefix) return strncmp(cmd, t, len) == 0 ? 0 : -1;
    // The length test has to come first, since cmd + clen - len would point before the start of a
    // command shorter than the text.
    if (suffix) return clen >= len && strcmp(cmd + clen - len, t) == 0 ? 0 : -1;
    return strcmp(cmd, text) == 0 ? 0 : -1;
}

// Returns a per-thread buffer with at most 128 characters of text, meant for trace lines. The next
// call on the same thread overwrites it, so one expression must not use two results.
char *psw_get_pname_base(const char *text) {
    static thread_local char base[129];
    copy_text(base, text != nullptr ? text : "", 128);
    return base;
}

// Counts the characters up to the first blank or the end: "abc def" gives 3, and a null pointer
// gives 0.
int psw_get_word_size(const char *text) {
    int n = 0;
    while (text != nullptr && text[n] != '\0' && text[n] != ' ') ++n;
    return n;
}

// ---------------------------------------------------------------- snapshot
int psw_try_create_proc_list(PSW_THRDRSC *rsc) {
    PSW_ENTER();
    if (rsc->proc_list_head_ptr != nullptr) return static_cast<int>(PSW_EXIT(0));
    size_t bytes = sizeof(pst_status) * PSW_PAGE_RECORDS;
    std::unique_ptr<pst_status, FreeDeleter> own(static_cast<pst_status *>(malloc(bytes)));
    if (!own) {
        PSW_TRACE(1, "malloc(value:%d) failed(err:%d).", static_cast<int>(bytes), errno);
        return static_cast<int>(PSW_EXIT(PSW_ERR_NOMEM));
    }
    pst_status *page = own.get();
    size_t per_page = PSW_PAGE_RECORDS;
    // With a configured count above PSW_PAGE_RECORDS, the shared buffer g_pst_p serves as the page
    // and must hold getproccnt records. It is not owned here, so own keeps releasing just the
    // local block.
    if (g_pinfo != nullptr && g_pinfo->getproccnt > PSW_PAGE_RECORDS && g_pst_p != nullptr) {
        page = g_pst_p;
        per_page = static_cast<size_t>(g_pinfo->getproccnt);
    }
    ICD_proc *tail = nullptr;
    int index = 1;
    for (;;) {
        int n = pstat_getproc(page, sizeof(pst_status), per_page, index);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            const pst_status &r = page[i];
            const size_t cmdlen = strnlen(r.pst_cmd, PSW_CMD_SIZE - 1);
            const size_t optlen = cmdlen < PSW_CMDLINE_MAX - 1 ? cmdlen : PSW_CMDLINE_MAX - 1;
            // One block holds the fixed members, the command and its copy, each text with its
            // terminator: a 10-character command needs the offset of pst_cmd plus 11 plus 11
            // bytes. The block can be smaller than sizeof(ICD_proc), so a node must not be copied
            // as a whole struct.
            const size_t bytes = offsetof(ICD_proc, pst_cmd) + cmdlen + 1 + optlen + 1;
            ICD_proc *node = static_cast<ICD_proc *>(malloc(bytes));
            if (node == nullptr) {
                PSW_TRACE(1, "malloc(value:%d) failed(err:%d).", static_cast<int>(bytes), errno);
                // The nodes built so far stay linked from the head, where psw_free_proc_list can
                // release them.
                rsc->proc_list_cur_ptr = rsc->proc_list_head_ptr;
                return static_cast<int>(PSW_EXIT(PSW_ERR_NOMEM));
            }
            node->next_ptr = nullptr;
            node->pst_pid = r.pst_pid;
            node->pst_ppid = r.pst_ppid;
            node->pst_uid = static_cast<long>(r.pst_uid);
            node->pst_start_time = static_cast<long>(r.pst_start);
            node->pst_stat = static_cast<long>(r.pst_stat);
            memcpy(node->pst_cmd, r.pst_cmd, cmdlen);
            node->pst_cmd[cmdlen] = '\0';
            // The copy follows the text in the node's own block.
            char *option = reinterpret_cast<char *>(node) + offsetof(ICD_proc, pst_cmd) + cmdlen + 1;
            memcpy(option, r.pst_cmd, optlen);
            option[optlen] = '\0';
            // Points into the node itself, so the one free of the node releases it too and it must
            // not be freed separately.
            node->pst_cmd_option = option;
            node->lx_swapout = 0;
            node->target = 0;
            node->oldestYN = 0;
            if (tail == nullptr)
                rsc->proc_list_head_ptr = node;
            else
                tail->next_ptr = node;
            tail = node;
        }
        // The next index comes from the last record's position, not from the number of records. If
        // positions 1 and 3 were delivered and 2 had vanished, index becomes 4; adding n would
        // give 3 and deliver that process twice.
        index = static_cast<int>(page[n - 1].pst_idx) + 1;
    }
    rsc->proc_list_cur_ptr = rsc->proc_list_head_ptr;
    return static_cast<int>(PSW_EXIT(0));
}

void psw_free_proc_list(PSW_THRDRSC *rsc) {
    ICD_proc *p = rsc->proc_list_head_ptr;
    while (p != nullptr) {
        // The link is saved first because the node cannot be read after free.
        ICD_proc *next = p->next_ptr;
        free(p);
        p = next;
    }
    rsc->proc_list_head_ptr = nullptr;
    rsc->proc_list_cur_ptr = nullptr;
}

// Hands out the node at the cursor and moves on. At the end it returns nullptr once and rewinds
// the cursor, so the call after that starts again at the head.
ICD_proc *psw_get_next_proc_ptr(PSW_THRDRSC *rsc) {
    if (rsc->proc_list_head_ptr == nullptr) return nullptr;
    ICD_proc *p = rsc->proc_list_cur_ptr;
    if (p == nullptr) {
        rsc->proc_list_cur_ptr = rsc->proc_list_head_ptr;
        return nullptr;
    }
    rsc->proc_list_cur_ptr = p->next_ptr;
    return p;
}

// ---------------------------------------------------------------- binding
int psw_check_pent_pid(ICD_pent *pent, pid_t pid) {
    if (g_pinfo == nullptr) return 0;
    for (ICD_pent *e = g_pinfo->p_pent_str_top; e != nullptr; e = e->next_ptr)
        if (e != pent && e->proc_sts == PSW_PROC_STS_BOUND && e->pid == pid) return -1;
    return 0;
}

namespace {

// The start time is stored together with the pid because psw_check_pid needs both to tell the
// bound process from a later one that received the same pid.
void bind_entry(ICD_pent *pent, const ICD_proc *p) {
    pent->pid = p->pst_pid;
    copy_text(pent->pname, p->pst_cmd, PSW_PENT_NAME_SIZE - 1);
    pent->proc_sts = PSW_PROC_STS_BOUND;
    pent->pstart_time = p->pst_start_time;
}

}  // namespace

// Binds pent to one matching process and returns 0, or -1 when none is suitable. It also relinks
// the snapshot and rewinds the cursor, so earlier positions in the list no longer hold afterwards.
int psw_set_pid(ICD_pent *pent, PSW_THRDRSC *rsc) {
    PSW_ENTER();
    char pat[PSW_PNAME_SIZE + 2];
    copy_text(pat, pattern(), PSW_PNAME_SIZE + 1);  // at most 1027 characters

    // 1. gather: matching non-zombies from the cursor on, in snapshot order;
    //    the snapshot keeps every node, the candidates behind the others.
    std::vector<ICD_proc *> before, others, cand;
    for (ICD_proc *p = rsc->proc_list_head_ptr; p != nullptr && p != rsc->proc_list_cur_ptr; p = p->next_ptr)
        before.push_back(p);
    for (ICD_proc *p = rsc->proc_list_cur_ptr; p != nullptr; p = p->next_ptr) {
        if (psw_get_pname(p->pst_cmd, pat) != 0) {
            others.push_back(p);
        } else if (p->pst_stat == PSW_PST_ZOMBIE) {
            PSW_TRACE(8, "Zombie Process isn't set. (%s ,pid=%d) Up.", psw_get_pname_base(p->pst_cmd), p->pst_pid);
            others.push_back(p);
        } else {
            cand.push_back(p);
        }
    }
    ICD_proc *head = nullptr, *tail = nullptr;
    for (auto *list : {&before, &others, &cand})
        for (ICD_proc *p : *list) {
            // Old links are cleared while relinking, so the last node ends the list instead of
            // pointing back into it. The three vectors together hold each node once, so none is
            // lost.
            p->next_ptr = nullptr;
            if (tail == nullptr)
                head = p;
            else
                tail->next_ptr = p;
            tail = p;
        }
    rsc->proc_list_head_ptr = head;
    rsc->proc_list_cur_ptr = head;

    // 2./3. mark and rank: a child of another candidate is never bound; the
    //    oldest (start key, then pid) of the others is. Candidates another
    //    entry holds are left out of the comparison.
    std::unordered_set<pid_t> pids;
    bool have_min = false;
    long min_start = 0;
    pid_t min_pid = 0;
    for (ICD_proc *p : cand) {
        p->target = 1;
        p->oldestYN = 0;
        // A skipped candidate also stays out of pids. A child whose parent is held by another
        // entry therefore keeps target 1 and can be bound.
        if (held_elsewhere(pent, p->pst_pid)) continue;
        pids.insert(p->pst_pid);
        if (!have_min || p->pst_start_time < min_start ||
            (p->pst_start_time == min_start && p->pst_pid < min_pid)) {
            have_min = true;
            min_start = p->pst_start_time;
            min_pid = p->pst_pid;
        }
    }
    // Needs its own pass, since a parent or the oldest process may come later in cand. Here
    // oldestYN 0 marks the oldest and 1 the rest. With pid 100 (start 50), its child 101 (start
    // 60) and pid 90 (start 70), 101 loses target and 100 alone keeps oldestYN 0.
    for (ICD_proc *p : cand) {
        if (pids.count(p->pst_ppid) != 0) p->target = 0;
        if (have_min && (p->pst_start_time != min_start || p->pst_pid != min_pid)) p->oldestYN = 1;
    }
    for (ICD_proc *p : cand) {
        // The holder test is repeated because candidates skipped above still have target 1, and if
        // all of them were skipped, oldestYN stays 0 as well.
        if (p->target == 1 && p->oldestYN == 0 && !held_elsewhere(pent, p->pst_pid)) {
            bind_entry(pent, p);
            PSW_TRACE(8, "(%s ,pid=%d) Up.", psw_get_pname_base(pent->pname), pent->pid);
            PSW_TRACE(8, "PS_AVAIL (%s)", psw_get_pname_base(pent->pname));
            return static_cast<int>(PSW_EXIT(0));
        }
    }
    // 4. fallback: the first candidate that is no child of another one
    for (ICD_proc *p : cand) {
        // Reached when the oldest is itself a child. If pids 300 and 400 share a start key and 300
        // is a child of 400, the lower pid makes 300 the oldest but its target is 0; 400 is then
        // bound here.
        if (p->target == 1 && !held_elsewhere(pent, p->pst_pid)) {
            bind_entry(pent, p);
            PSW_TRACE(8, "(%s ,pid=%d) Up", psw_get_pname_base(pent->pname), pent->pid);
            PSW_TRACE(8, "PS_AVAIL (%s)", psw_get_pname_base(pent->pname));
            return static_cast<int>(PSW_EXIT(0));
        }
    }
    PSW_TRACE(1, "process not exist(%s)", psw_get_pname_base(pat));
    return static_cast<int>(PSW_EXIT(-1));
}

// Returns 0 while the bound process is still there and -1 when it is gone, a zombie or replaced.
// The entry is not changed; unbinding or rebinding is left to the caller.
int psw_check_pid(ICD_pent *pent) {
    PSW_ENTER();
    pst_status *rec = static_cast<pst_status *>(malloc(sizeof(pst_status)));
    std::unique_ptr<pst_status, FreeDeleter> own(rec);
    if (rec == nullptr) {
        PSW_TRACE(1, "malloc(value:%d) failed(err:%d).", static_cast<int>(sizeof(pst_status)), errno);
        return static_cast<int>(PSW_EXIT(-1));
    }
    int got = -1;
    for (int i = 0; i < PSW_RETRY && got != 1; ++i) got = pstat_getproc(rec, sizeof(pst_status), 0, pent->pid);
    if (got != 1) {
        PSW_TRACE(8, "pstat_getproc error retry over.");
        return static_cast<int>(PSW_EXIT(-1));
    }
    if (rec->pst_stat == PSW_PST_ZOMBIE) {
        PSW_TRACE(8, "Zombie exist. (%s)", psw_get_pname_base(pent->pname));
        return static_cast<int>(PSW_EXIT(-1));
    }
    // A pid can be reused after its process ends. A start value different from the one bind_entry
    // stored means another process now has the number.
    if (static_cast<long>(rec->pst_start) != pent->pstart_time) {
        PSW_TRACE(1, "Not target process. start proc time = %ld, get proc time = %ld", pent->pstart_time,
                  static_cast<long>(rec->pst_start));
        return static_cast<int>(PSW_EXIT(-1));
    }
    return static_cast<int>(PSW_EXIT(0));
}

// ---------------------------------------------------------------- count mode
int psw_create_proc_count_list(int *list, int size) {
    PSW_ENTER();
    size_t bytes = sizeof(pst_status) * PSW_PAGE_RECORDS;
    std::unique_ptr<pst_status, FreeDeleter> page(static_cast<pst_status *>(malloc(bytes)));
    if (!page) {
        PSW_TRACE(1, "malloc(value:%d) failed(err:%d).", static_cast<int>(bytes), errno);
        return static_cast<int>(PSW_EXIT(PSW_ERR_NOMEM));
    }
    if (list == nullptr) {
        PSW_TRACE(8, "PID list not exist.");
        return static_cast<int>(PSW_EXIT(0));
    }
    for (int i = 0; i < size; ++i) list[i] = -1;
    const char *pat = pattern();
    int count = 0, stored = 0, index = 1, n = 0;
    for (;;) {
        n = pstat_getproc(page.get(), sizeof(pst_status), PSW_PAGE_RECORDS, index);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) {
            const pst_status &r = page.get()[i];
            if (psw_get_pname(r.pst_cmd, pat) != 0) continue;
            if (r.pst_stat == PSW_PST_ZOMBIE) {
                PSW_TRACE(8, "Zombie Process isn't set. (%s ,pid=%d)", psw_get_pname_base(r.pst_cmd), r.pst_pid);
                continue;
            }
            ++count;
            // Matches beyond size are still counted for the trace but not stored, so a later check
            // of the list can count at most size processes.
            if (stored < size) list[stored++] = r.pst_pid;
        }
        index = static_cast<int>(page.get()[n - 1].pst_idx) + 1;
    }
    if (n < 0) PSW_TRACE(8, "pstat_getproc error.");
    PSW_TRACE(8, "Process count is %d", count);
    return static_cast<int>(PSW_EXIT(0));
}

// Returns how many listed pids are still alive and still match the pattern. A slot holds a pid, 0
// for a process found gone, or -1 for the end; the slots are not moved together, so zeros may lie
// between pids.
int psw_check_proc_count(int *list, int size) {
    PSW_ENTER();
    std::unique_ptr<pst_status, FreeDeleter> rec(static_cast<pst_status *>(malloc(sizeof(pst_status))));
    if (!rec) {
        PSW_TRACE(1, "malloc(value:%d) failed(err:%d).", static_cast<int>(sizeof(pst_status)), errno);
        return static_cast<int>(PSW_EXIT(0));
    }
    const char *pat = pattern();
    int count = 0;
    for (int i = 0;; ++i) {
        // The bound is tested before list[i] is read, since a completely filled list has no -1 to
        // stop at.
        if (i >= size) {
            PSW_TRACE(8, "process number list size over.");
            break;
        }
        if (list[i] < 0) break;
        if (list[i] == 0) continue;
        bool found = false;
        // The name is compared as well as the pid, so a reused pid running another command is not
        // counted.
        for (int t = 0; t < PSW_RETRY && !found; ++t)
            found = pstat_getproc(rec.get(), sizeof(pst_status), 0, list[i]) == 1 &&
                    psw_get_pname(rec->pst_cmd, pat) == 0;
        if (!found) {
            PSW_TRACE(8, "Process doesn't exist. (%s   ,pid=%d). check next list pid.", psw_get_pname_base(pat),
                      list[i]);
            list[i] = 0;
            continue;
        }
        if (rec->pst_stat == PSW_PST_ZOMBIE) {
            PSW_TRACE(8, "Zombie Process isn't counted. (%s  ,pid=%d)", psw_get_pname_base(rec->pst_cmd), list[i]);
            // A zombie keeps its slot, unlike a vanished process, and is looked at again by the
            // next check.
            continue;
        }
        ++count;
        PSW_TRACE(8, "processnum list pid (count=%d, pid=%d).", count, list[i]);
    }
    PSW_TRACE(8, "processnum list process count is %d", count);
    return static_cast<int>(PSW_EXIT(count));
}

// Counts the list first and rescans the process table just when the count is below processnum, for
// at most PSW_RETRY rounds. Returns 0 once enough are alive, -1 when the rounds are used up, or
// PSW_ERR_NOMEM; found receives the last count in each case.
int psw_check_pid_list(int *list, int size, int processnum, int *found) {
    PSW_ENTER();
    int count = 0;
    bool reached = false;
    for (int t = 0; t < PSW_RETRY; ++t) {
        count = psw_check_proc_count(list, size);
        if (count >= processnum) {
            reached = true;
            break;
        }
        PSW_TRACE(8, "Process count is smaller than processnum [%s].", psw_get_pname_base(pattern()));
        int ret = psw_create_proc_count_list(list, size);
        if (ret == PSW_ERR_NOMEM) {
            *found = count;
            return static_cast<int>(PSW_EXIT(PSW_ERR_NOMEM));
        }
    }
    *found = count;
    if (reached) return static_cast<int>(PSW_EXIT(0));
    PSW_TRACE(8, "processnum retry count over.");
    return static_cast<int>(PSW_EXIT(-1));
}

int psw_set_pid_list(int *list, int size, int processnum, int *found) {
    PSW_ENTER();
    int ret = psw_create_proc_count_list(list, size);
    // This return comes before the first count, so found is not written here.
    if (ret == PSW_ERR_NOMEM) return static_cast<int>(PSW_EXIT(PSW_ERR_NOMEM));
    ret = psw_check_pid_list(list, size, processnum, found);
    return static_cast<int>(PSW_EXIT(ret));
}
