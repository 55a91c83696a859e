// log_vwrite: the va_list form of log_write writes the very record that
// log_write writes, plain and event records alike, with the same result.
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

using logtest::read_lines;

namespace {

using Writer = int (*)(void *, int, int, const char *, int, const char *, const char *, ...);

// A program's own trace call as it now reads: its arguments handed on as they came.
int through_vwrite(void *h, int level, int eid, const char *file, int line, const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = log_vwrite(h, level, eid, file, line, func, fmt, ap);
    va_end(ap);
    return rc;
}

struct Case {
    const char *name;
    const char *module;
    int level;                              // the handle's level
    std::function<int(Writer, void *)> call;  // one record, written through the writer given
};

const std::vector<Case> &cases() {
    static const std::vector<Case> c = {
        {"plain, mixed conversions", "rc", 4,
         [](Writer w, void *h) {
             return w(h, LOG_LEVEL_ERR, 0, "src/api", 7, "rc_api", "failed(%#x) for %s: %d %u %ld %llu %c %.2f %5.3s|%-4d|%%",
                      0x8000032, "g1", -5, 4000000000u, -9000000000L, 18000000000000000000ULL, 'q', 2.5, "abcdef", 7);
         }},
        {"plain, text as data", "rc", 4,
         [](Writer w, void *h) { return w(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "name %s end", "g%s%n%d\r\nx\n"); }},
        {"plain, no source", "rc", 4, [](Writer w, void *h) { return w(h, LOG_LEVEL_WARN, 0, nullptr, 0, nullptr, "x"); }},
        {"plain, other level word", "rc", 0x7fff,
         [](Writer w, void *h) { return w(h, 0x0400, 0, "f", 1, "fn", "%s", "l400"); }},
        {"plain, long text cut", "rc", 4,
         [](Writer w, void *h) { return w(h, LOG_LEVEL_INFO, 0, "f", 1, "fn", "<%s>", std::string(5000, 'n').c_str()); }},
        {"plain, filtered out", "rc", 4, [](Writer w, void *h) { return w(h, LOG_LEVEL_DETAIL, 0, "f", 1, "fn", "%d", 1); }},
        {"plain, NULL format", "rc", 4, [](Writer w, void *h) { return w(h, LOG_LEVEL_ERR, 0, "f", 1, "fn", nullptr); }},
        {"NULL handle", "rc", 4, [](Writer w, void *) { return w(nullptr, LOG_LEVEL_ERR, 0, "f", 1, "fn", "%s", "x"); }},
        // events: the format is the type list of the parameters that follow
        {"event, type list", "forcestop", 0,
         [](Writer w, void *h) {
             return w(h, LOG_LEVEL_EVENT, 3, "forcestop", 1, "f", "%s%s%s%d", "srv%n1", "bmc", "%s", 4321);
         }},
        {"event, empty type list", "lamp", 4, [](Writer w, void *h) { return w(h, LOG_LEVEL_EVENT, 5, "lamp", 1, "f", ""); }},
        {"event, NULL format: catalogue types", "lankhb", 4,
         [](Writer w, void *h) {
             return w(h, LOG_LEVEL_EVENT, 71, "lankhb", 10, "f", nullptr, "lan1", "srv3", 90000, 5000000000UL, 75);
         }},
        {"event, NULL format, 64-bit", "sqlserverw", 4,
         [](Writer w, void *h) {
             return w(h, LOG_LEVEL_EVENT, 171, "f", 1, "f", nullptr, "sql1", 120000ULL, 9000000000ULL, 80);
         }},
        {"event, unknown id", "nosuchmod", 4,
         [](Writer w, void *h) { return w(h, LOG_LEVEL_EVENT, 42, "f", 1, "f", "%s%d", "x%d", 7); }},
        {"event, %n ends the list", "pubsub", 4,
         [](Writer w, void *h) {
             int n = 5;
             int r = w(h, LOG_LEVEL_EVENT, 2, "f", 1, "f", "%d%n%s", 9, &n, "x");
             return n == 5 ? r : -1;
         }},
        {"event, NULL handle", "mail", 4,
         [](Writer w, void *) { return w(nullptr, LOG_LEVEL_EVENT, 6, "f", 1, "f", "%s", "smtp1"); }},
    };
    return c;
}

// A record without its time (the first 23 characters): the rest, pid and
// thread included, is the same for two writes from one thread.
std::vector<std::string> untimed(std::vector<std::string> lines, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < lines.size(); ++i) out.push_back(lines[i].size() > 23 ? lines[i].substr(23) : lines[i]);
    return out;
}

struct VwriteTest : ::testing::Test {
    vtq::test::InstallTree tree;
    std::vector<std::string> trace(const char *module) { return read_lines(tree.path(std::string("log/") + module + ".log")); }
    std::vector<std::string> events() { return read_lines(tree.path("log/event.log")); }
};

TEST_F(VwriteTest, WritesTheRecordsAndResultsOfLogWrite) {
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.name);
        void *h = nullptr;
        ASSERT_EQ(log_init(c.module, &h, c.level, 0, nullptr), 0);
        size_t t0 = trace(c.module).size(), e0 = events().size();
        errno = EXDEV;
        int by_write = c.call(log_write, h);
        EXPECT_EQ(errno, EXDEV);
        size_t t1 = trace(c.module).size(), e1 = events().size();
        errno = EXDEV;
        int by_vwrite = c.call(through_vwrite, h);
        EXPECT_EQ(errno, EXDEV);
        log_term(h);
        EXPECT_EQ(by_vwrite, by_write);
        auto t = trace(c.module);
        auto e = events();
        // the second write added what the first one added, byte for byte
        auto first_t = untimed({t.begin(), t.begin() + static_cast<long>(t1)}, t0);
        auto second_t = untimed(t, t1);
        EXPECT_EQ(second_t, first_t);
        auto first_e = untimed({e.begin(), e.begin() + static_cast<long>(e1)}, e0);
        auto second_e = untimed(e, e1);
        EXPECT_EQ(second_e, first_e);
    }
}

// The table above writes something in each case that should write: a check
// that the comparison is not of two empty sets.
TEST_F(VwriteTest, WrittenRecordsAreTheExpectedOnes) {
    void *h = nullptr;
    ASSERT_EQ(log_init("forcestop", &h, 4, 0, nullptr), 0);
    ASSERT_EQ(through_vwrite(h, LOG_LEVEL_EVENT, 1, "forcestop", 321, "main", "%s%s%s", "s2", "bmc", "off"), 0);
    ASSERT_EQ(through_vwrite(h, LOG_LEVEL_INFO, 0, "src/x", 5, "fn", "a %s b %d", "%s", 3), 0);
    log_term(h);
    auto t = trace("forcestop");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].substr(t[0].find("] ") + 2),
              "EVENT forcestop:321 main: [1] Forced stop of server s2 requested (method bmc, action off).");
    EXPECT_EQ(t[1].substr(t[1].find("] ") + 2), "INFO src/x:5 fn: a %s b 3");
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].substr(e[0].find("] ") + 2),
              "forcestop 1: Forced stop of server s2 requested (method bmc, action off).");
}

}  // namespace
