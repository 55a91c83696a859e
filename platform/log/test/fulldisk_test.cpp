// A full disk and records cut by it: the file size limit of a forked child
// (RLIMIT_FSIZE) stands for a full file system, so no mount is needed. A
// write that the limit cuts short is taken back; once the limit is raised
// again the next record is whole and on a line of its own. A file that
// already ends inside a record is closed off before the next one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

using logtest::file_size;
using logtest::read_lines;

namespace {

// The texts of a file's records (after the "<func>: " of a trace record or
// the time of a plain one).
std::vector<std::string> texts(const std::string &path, bool trace) {
    std::vector<std::string> out;
    for (const auto &line : read_lines(path)) out.push_back(trace ? logtest::text_of(line) : line.substr(24));
    return out;
}

struct Kind {
    const char *name;
    const char *file;  // below the tree
    bool trace;
    std::function<int(void **)> open;
    std::function<int(void *, const std::string &)> write;
};

std::vector<Kind> kinds() {
    return {
        {"trace log", "log/fd.log", true, [](void **h) { return log_init("fd", h, 4, 0, nullptr); },
         [](void *h, const std::string &t) { return log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "%s", t.c_str()); }},
        {"plain log", "log/plain.log", false,
         [](void **h) { return log_util_init("plain.log", h, 7, 4, 100000, 2, 0, nullptr, ""); },
         [](void *h, const std::string &t) { return log_util_write(h, "%s", t.c_str()); }},
    };
}

// Exit codes of the child, one per step that went wrong.
enum { kOk = 0, kInit = 2, kFirst, kLimit, kCutWrote, kNotTakenBack, kRaise, kAfter };

TEST(LogFullDisk, CutRecordIsTakenBackAndTheNextIsWholeOnItsOwnLine) {
    for (const Kind &k : kinds()) {
        SCOPED_TRACE(k.name);
        vtq::test::InstallTree tree;
        const std::string path = tree.path(k.file);
        const std::string cut(300, 'c');
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            void *h = nullptr;
            if (k.open(&h) != 0) _exit(kInit);
            if (k.write(h, "first record") != 0) _exit(kFirst);
            const long long size = file_size(path);
            // room for 100 more bytes: the next record is cut inside its text
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit old {};
            getrlimit(RLIMIT_FSIZE, &old);
            struct rlimit full = old;
            full.rlim_cur = static_cast<rlim_t>(size + 100);
            if (setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(kLimit);
            if (k.write(h, cut) != LOG_ERR_IO) _exit(kCutWrote);
            if (file_size(path) != size) _exit(kNotTakenBack);
            // space returns
            if (setrlimit(RLIMIT_FSIZE, &old) != 0) _exit(kRaise);
            if (k.write(h, "after the disk was freed") != 0) _exit(kAfter);
            _exit(kOk);
        }
        EXPECT_EQ(logtest::wait_child(pid), kOk);
        EXPECT_EQ(texts(path, k.trace), (std::vector<std::string>{"first record", "after the disk was freed"}));
    }
}

TEST(LogFullDisk, FileEndingInsideARecordIsClosedOffFirst) {
    for (const Kind &k : kinds()) {
        SCOPED_TRACE(k.name);
        vtq::test::InstallTree tree;
        const std::string path = tree.path(k.file);
        void *h = nullptr;
        ASSERT_EQ(k.open(&h), 0);
        ASSERT_EQ(k.write(h, "whole"), 0);
        // what a writer killed in its write (or one that had no lock to take
        // its piece back) leaves
        const std::string piece = "2024/05/06 12:34:56.789 [1:1] INFO f:1 fn: half a rec";
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        close(fd);
        ASSERT_EQ(k.write(h, "next"), 0);
        ASSERT_EQ(k.write(h, "and the one after"), 0);
        auto lines = read_lines(path);
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[1], piece);
        auto t = texts(path, k.trace);
        EXPECT_EQ(t[0], "whole");
        EXPECT_EQ(t[2], "next");
        EXPECT_EQ(t[3], "and the one after");
        if (k.trace)
            log_term(h);
        else
            log_util_term(h);
    }
}

}  // namespace
