// Rotating plain logs and performance logs.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "log_test_util.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

using logtest::exists;
using logtest::file_size;
using logtest::read_lines;

namespace {

// The text of a plain record (after the 23-character time and a blank).
std::string util_text(const std::string &record) { return record.size() > 24 ? record.substr(24) : std::string(); }

struct UtilTest : ::testing::Test {
    vtq::test::InstallTree tree;
    void *h = nullptr;
    void TearDown() override {
        if (h != nullptr) log_util_term(h);
    }
};

TEST_F(UtilTest, EachWriteStoresAtMost481BytesOfItsText) {
    ASSERT_EQ(log_util_init("user.log", &h, 7, 4, 100000, 2, 0, nullptr, ""), 0);
    std::string a(300, 'a'), b(300, 'b'), x481(481, 'x'), y600(600, 'y');
    log_util_write(h, "%s", y600.c_str());
    log_util_write(h, "%s%s", a.c_str(), b.c_str());
    log_util_write(h, "%s", x481.c_str());
    log_util_write(h, "%s", "");
    log_util_write(h, "%s", "%d%s%n");
    auto l = read_lines(tree.path("log/user.log"));
    ASSERT_EQ(l.size(), 5u);
    std::regex head(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    for (const auto &line : l) EXPECT_TRUE(std::regex_search(line, head)) << line;
    EXPECT_EQ(util_text(l[0]), std::string(481, 'y'));
    EXPECT_EQ(util_text(l[1]), a + std::string(181, 'b'));
    EXPECT_EQ(util_text(l[2]), x481);
    EXPECT_EQ(l[3].size(), 24u);
    EXPECT_EQ(util_text(l[4]), "%d%s%n");
}

// Numbered records until several rotations: at most gennum generations, each
// file within the limit, and the generations, oldest first, hold an unbroken
// run of the newest records.
TEST_F(UtilTest, RotationKeepsGennumGenerationsInOrder) {
    const int limit = 2048, gens = 3;
    ASSERT_EQ(log_util_init("app.log", &h, 7, 4, limit, gens, 0, nullptr, nullptr), 0);
    const std::string base = tree.path("log/app.log");
    int n = 0;
    for (; n < 400; ++n) ASSERT_EQ(log_util_write(h, "n=%d %s", n, std::string(n % 29, '.').c_str()), 0);
    std::vector<std::string> all;
    for (int g = gens; g >= 0; --g) {
        std::string f = g ? base + "." + std::to_string(g) : base;
        ASSERT_TRUE(exists(f)) << f;
        EXPECT_LE(file_size(f), limit) << f;
        EXPECT_GT(file_size(f), g ? limit - 100 : 0) << f;  // rotated only when full
        auto l = read_lines(f);
        all.insert(all.end(), l.begin(), l.end());
    }
    EXPECT_FALSE(exists(base + "." + std::to_string(gens + 1)));
    int expect = n - static_cast<int>(all.size());
    for (const auto &line : all) {
        std::string t = util_text(line);
        ASSERT_EQ(t.rfind("n=", 0), 0u) << line;
        EXPECT_EQ(std::stoi(t.substr(2)), expect++);
    }
}

TEST_F(UtilTest, PathIsTheFileOrItsFolder) {
    struct Case {
        std::string name, path, file;
    };
    const std::vector<Case> cases = {
        {"a.log", "", "log/a.log"},
        {"b.log", tree.path("userdir/b.log"), "userdir/b.log"},      // the whole file path
        {"c.log", tree.path("userdir2"), "userdir2/c.log"},          // a folder
        {"d.log", tree.path("userdir3/"), "userdir3/d.log"},         // a folder with a slash
        {"e.log", "rel/e.log", "rel/e.log"},                         // below the install directory
        {"f.log", tree.path("dir/f.log"), "dir/f.log/f.log"},        // an existing folder of that name
    };
    ASSERT_EQ(mkdir(tree.path("dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tree.path("dir/f.log").c_str(), 0755), 0);
    for (const auto &c : cases) {
        void *u = nullptr;
        ASSERT_EQ(log_util_init(c.name.c_str(), &u, 7, 4, 0, 1, 0, nullptr, c.path.c_str()), 0) << c.path;
        ASSERT_EQ(log_util_write(u, "%s", "x"), 0);
        log_util_term(u);
        EXPECT_EQ(read_lines(tree.path(c.file)).size(), 1u) << c.file;
    }
    void *u = reinterpret_cast<void *>(1);
    for (const char *bad : {"", "a/b", "..", "."}) {
        EXPECT_NE(log_util_init(bad, &u, 7, 4, 0, 1, 0, nullptr, ""), 0) << bad;
        EXPECT_EQ(u, nullptr);
    }
    EXPECT_NE(log_util_init(nullptr, &u, 7, 4, 0, 1, 0, nullptr, ""), 0);
}

// A user log pointing at something that is not a regular file (here a FIFO,
// as /dev/null would be) is written to and never renamed.
TEST_F(UtilTest, NonRegularTargetIsNeverRotated) {
    std::string fifo = tree.path("pipe.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    ASSERT_EQ(log_util_init("pipe.log", &h, 7, 4, LOG_MIN_SIZE, 2, 0, nullptr, fifo.c_str()), 0);
    std::string text(400, 'f');
    for (int i = 0; i < 10; ++i) ASSERT_EQ(log_util_write(h, "%s", text.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_FALSE(exists(fifo + ".1"));
    EXPECT_FALSE(exists(tree.path(".pipe.log.lock")));
    char buf[8192];
    ssize_t got = 0, n;
    while ((n = read(rd, buf, sizeof buf)) > 0) got += n;
    EXPECT_EQ(got, 10 * (24 + 400 + 1));
    close(rd);
}

// Three processes (sharing the handle made before fork) with two threads
// each write through one rotating log with many generations: no record is
// lost or broken, and no file passes the limit.
TEST_F(UtilTest, ProcessesAndThreadsRotatingTogetherLoseNothing) {
    const int limit = 4096, procs = 3, threads = 2, per = 250;
    ASSERT_EQ(log_util_init("shared.log", &h, 7, 4, limit, 99, 0, nullptr, ""), 0);
    // written before fork, so that the children inherit open descriptors
    ASSERT_EQ(log_util_write(h, "p=0 t=9 i=0 %s|", std::string(20, 'z').c_str()), 0);
    auto work = [&](int p) {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&, p, t] {
                for (int i = 0; i < per; ++i) log_util_write(h, "p=%d t=%d i=%d %s|", p, t, i, std::string(20 + i % 13, 'z').c_str());
            });
        for (auto &t : ts) t.join();
    };
    std::vector<pid_t> kids;
    for (int p = 1; p < procs; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            work(p);
            _exit(0);
        }
        kids.push_back(pid);
    }
    work(0);
    for (pid_t k : kids) EXPECT_EQ(logtest::wait_child(k), 0);

    std::regex re(R"(^p=(\d) t=(\d) i=(\d+) (z+)\|$)");
    std::set<std::tuple<int, int, int>> seen;
    std::map<std::pair<int, int>, int> last;  // per writer, oldest file first
    const std::string base = tree.path("log/shared.log");
    int files = 0;
    while (exists(base + "." + std::to_string(files + 1))) ++files;
    std::string newer_first;  // first record of the next newer file
    for (int g = 0; g <= files; ++g) {
        std::string f = g ? base + "." + std::to_string(g) : base;
        auto l = read_lines(f);
        ASSERT_FALSE(l.empty()) << f;
        EXPECT_LE(file_size(f), limit) << f;
        // a generation was rotated only because the next record did not fit
        if (g > 0) {
            EXPECT_GT(file_size(f) + static_cast<long long>(newer_first.size() + 1), limit) << f;
        }
        newer_first = l.front();
    }
    for (int g = files; g >= 0; --g) {
        std::string f = g ? base + "." + std::to_string(g) : base;
        for (const auto &line : read_lines(f)) {
            std::smatch m;
            std::string t = util_text(line);
            ASSERT_TRUE(std::regex_match(t, m, re)) << f << ": " << line;
            int i = std::stoi(m[3]);
            EXPECT_EQ(m[4].length(), static_cast<size_t>(20 + i % 13));
            std::pair<int, int> w{std::stoi(m[1]), std::stoi(m[2])};
            EXPECT_TRUE(seen.insert({w.first, w.second, i}).second) << line;
            if (last.count(w)) {
                EXPECT_GT(i, last[w]) << f << ": " << line;
            }
            last[w] = i;
        }
    }
    EXPECT_GT(files, 5);
    EXPECT_EQ(seen.size(), static_cast<size_t>(procs * threads * per + 1));
}

TEST_F(UtilTest, NullHandleIsHarmlessAndErrnoIsKept) {
    errno = EXDEV;
    EXPECT_NE(log_util_write(nullptr, "%s", "x"), 0);
    EXPECT_NE(log_util_term(nullptr), 0);
    EXPECT_NE(log_util_perf_end(nullptr, nullptr, "a", "b", "c", 0, 0, nullptr), 0);
    EXPECT_NE(log_util_perf_term(nullptr), 0);
    EXPECT_NE(log_util_perf_start(nullptr, 0, nullptr), 0);
    EXPECT_EQ(errno, EXDEV);
    ASSERT_EQ(log_util_init("e.log", &h, 7, 4, 0, 1, 0, nullptr, ""), 0);
    errno = EXDEV;
    EXPECT_EQ(log_util_write(h, "%s", "x"), 0);
    EXPECT_EQ(errno, EXDEV);
    // a trace handle is not a plain log handle
    void *t = nullptr;
    ASSERT_EQ(log_init("rc", &t, 4, 0, nullptr), 0);
    EXPECT_NE(log_util_write(t, "%s", "x"), 0);
    EXPECT_NE(log_write(h, LOG_LEVEL_ERR, 0, "f", 1, "f", "%s", "x"), 0);
    log_term(t);
}

}  // namespace
