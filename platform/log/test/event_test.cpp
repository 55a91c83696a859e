// Event messages: catalogue texts with type lists and with NULL formats, the
// event log, and the time of the last event.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

using logtest::read_lines;

namespace {

// Writes events through log_write and checks the two records an event leaves: one in the module's
// own trace log and one in the event log that the modules share. The table in cases() holds the
// calls with the text expected of them, and a single loop runs them through a fresh handle each.
// The module given to log_init selects the catalogue text, so the handle must be opened under the
// right name before the call. The remaining tests look at the record layout and at
// log_get_lastevttime, which keeps its answer per handle.
struct EventTest : ::testing::Test {
    vtq::test::InstallTree tree;

    std::vector<std::string> trace(const std::string &module) { return read_lines(tree.path("log/" + module + ".log")); }
    std::vector<std::string> events() { return read_lines(tree.path("log/event.log")); }
};

// What follows "[<eid>] " in an event's trace record.
std::string event_text(const std::string &record, int eid) {
    // For event 3 the mark is ": [3] ", with the colon that ends the function name. If it is
    // missing, a placeholder comes back that matches no expected text, so the comparison fails and
    // shows why.
    std::string mark = ": [" + std::to_string(eid) + "] ";
    auto pos = record.find(mark);
    return pos == std::string::npos ? std::string("<no event mark>") : record.substr(pos + mark.size());
}

// The call is kept as a function and not as data, because the arguments of log_write are variadic:
// their number and types are fixed where the call is compiled.
struct Case {
    const char *module;
    int eid;
    std::function<int(void *)> write;  // the caller's log_write
    const char *expect;                // the whole event text
};

// Each call is written the way its program writes it: a type list, an empty
// list, or no format at all with the parameters read by the catalogue.
const std::vector<Case> &cases() {
    // Built once, at the first call, and handed out by reference, so the loop and the final count
    // look at the same table.
    static const std::vector<Case> c = {
        {"witnesshb", 3, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 3, "witnesshb", 10, "f", "%s%d", "wh1", 503); },
         "Witness heartbeat wh1: the witness server answered with HTTP status 503."},
        {"witnesshb", 5, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 5, "witnesshb", 10, "f", ""); },
         "Witness heartbeat: the TLS library could not be started."},
        {"witnesshb", 71,
         [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 71, "witnesshb", 10, "f", nullptr, "wh1", "srv2", 30000, 25000, 80); },
         "Witness heartbeat wh1: heartbeat of server srv2 is late (time-out 30000 ms, elapsed 25000 ms, warning at 80%)."},
        {"objhb", 2,
         [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 2, "objhb", 10, "f", nullptr, "ob1", "put", 4000000000u); },
         "Object storage heartbeat ob1: command put timed out after 4000000000 ms."},
        {"lankhb", 71,
         [](void *h) {
             // Without a format, the catalogue alone decides how wide each argument is. 5000000000
             // needs more than 32 bits; read as a 32-bit number it would come out as 705032704.
             // The UL suffix must match the type the catalogue expects at this place.
             return log_write(h, LOG_LEVEL_EVENT, 71, "lankhb", 10, "f", nullptr, "lan1", "srv3", 90000, 5000000000UL, 75);
         },
         "LAN heartbeat lan1: packets of server srv3 are late (time-out 90000 ms, gap 5000000000 ms, warning at 75%)."},
        {"lankhb", 73,
         [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 73, "lankhb", 10, "f", nullptr, "lan1", 90000, 70000UL, 75); },
         "LAN heartbeat lan1: receiving took long (time-out 90000 ms, elapsed 70000 ms, warning at 75%)."},
        {"psw", 1, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 1, "psw", 10, "f", nullptr, "psw1", 60000UL, 50000UL, 80); },
         "Monitor psw1 is slow (time-out 60000 ms, check took 50000 ms, warning at 80%)."},
        {"sqlserverw", 171,
         [](void *h) {
             // The source argument is "f" here, and the text is still found, since the lookup goes
             // by the handle's module, sqlserverw. 9000000000 again does not fit into 32 bits.
             return log_write(h, LOG_LEVEL_EVENT, 171, "f", 1, "f", nullptr, "sql1", 120000ULL, 9000000000ULL, 80);
         },
         "Monitor sql1 is slow (time-out 120000 ms, check took 9000000000 ms, warning at 80%)."},
        {"imap4w", 1,
         [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 1, nullptr, 0, nullptr, nullptr, "* NO", "denied", "imap1", ""); },
         "Monitor alert: * NO denied imap1"},
        {"monpm", 1, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 1, "monpm", 1, "f", nullptr, "ibsv", -1); },
         "Process watchdog: ibsv is gone (last restart status -1)."},
        {"dbridge", 1, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 1, "dbridge", 1, "f", nullptr); },
         "Log collection bridge registered."},
        {"sra", 113,
         [](void *h) {
             // The handle is opened as "sra" while the source argument says "srm"; the handle's
             // name decides which catalogue entry is used.
             return log_write(h, LOG_LEVEL_EVENT, 113, "srm", 1, "f", nullptr, "ANALYZE_INTERVAL", "MONITOR_INTERVAL", 60);
         },
         "System resource monitor: ANALYZE_INTERVAL was smaller than MONITOR_INTERVAL and is now 60."},
        {"forcestop", 3,
         [](void *h) {
             // The marks inside "srv%n1" and "%s" belong to parameter values. They must come out
             // unchanged, so a finished text may not be run through a formatter a second time.
             return log_write(h, LOG_LEVEL_EVENT, 3, "forcestop", 1, "f", "%s%s%s%d", "srv%n1", "bmc", "%s", 4321);
         },
         "Forced stop of server srv%n1 refused: an earlier one still runs (method bmc, action %s, pid 4321)."},
        {"mail", 5,
         [](void *h) {
             // A type list that is given describes the parameters only. The wording still comes
             // from the catalogue, which puts the server address into its brackets.
             return log_write(h, LOG_LEVEL_EVENT, 5, "smtp", 1, "f", "%s%s", "failed to connect to smtp server", "127.0.0.1");
         },
         "Mail could not be sent: failed to connect to smtp server (server 127.0.0.1)."},
        {"lamp", 6, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 6, "lamp", 1, "f", "%d", 3); },
         "Warning light command failed (status 3)."},
        {"pubsub", 1,
         [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 1, "pubsub", 1, "f", "%s", "arn:aws:sns:x:1:t"); },
         "Message could not be published to topic arn:aws:sns:x:1:t."},
        {"ibsv", 514, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 514, "src/rc", 1, "f", nullptr); },
         "Cluster operation is disabled."},
        // ids and modules the catalogue does not know
        {"witnesshb", 999, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 999, "f", 1, "f", nullptr); }, "event 999"},
        {"nosuchmod", 1, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 1, "f", 1, "f", nullptr); }, "event 1"},
        {"nosuchmod", 42, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 42, "f", 1, "f", "%s%d", "x%d", 7); },
         "event 42: x%d, 7"},
        // more parameters than the text has marks: kept in brackets
        {"lamp", 5, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 5, "lamp", 1, "f", "%s%lu", "extra", 12UL); },
         "Warning light command succeeded. [extra, 12]"},
        // fewer: the marks stay empty
        {"mail", 6, [](void *h) { return log_write(h, LOG_LEVEL_EVENT, 6, "smtp", 1, "f", ""); },
         "Mail was accepted by server ."},
        // "%n" ends a type list: nothing is written through a parameter
        {"pubsub", 2, [](void *h) {
             // The address of n sits where "%n" would store a count. If it were written to, n
             // would no longer be 5 and the call would report -1, which fails the check in the
             // loop. The "x" after it is not read, as the expected text ends with the 9.
             int n = 5;
             int r = log_write(h, LOG_LEVEL_EVENT, 2, "f", 1, "f", "%d%n%s", 9, &n, "x");
             return n == 5 ? r : -1;
         },
         "Message publishing failed (exit code 9)."},
    };
    return c;
}

TEST_F(EventTest, CatalogueTextsWithTypeListsAndWithoutFormat) {
    for (const auto &c : cases()) {
        SCOPED_TRACE(std::string(c.module) + " " + std::to_string(c.eid));
        void *h = nullptr;
        ASSERT_EQ(log_init(c.module, &h, 0, 0, nullptr), 0);  // level 0: events are written all the same
        // A fatal check, because without a record from this call the lines below would look at the
        // record of an earlier case.
        ASSERT_EQ(c.write(h), 0);
        log_term(h);
        // Several cases share a module and so a trace file, which grows from case to case. That is
        // why the last line is the one to look at.
        auto l = trace(c.module);
        ASSERT_FALSE(l.empty());
        EXPECT_NE(l.back().find(" EVENT "), std::string::npos) << l.back();
        EXPECT_EQ(event_text(l.back(), c.eid), c.expect);
        auto e = events();
        ASSERT_FALSE(e.empty());
        std::string tail = std::string(c.module) + " " + std::to_string(c.eid) + ": " + c.expect;
        // The record must end in module, id and text, for example "nosuchmod 42: event 42: x%d,
        // 7". The min keeps the start position from wrapping below zero when a record is shorter
        // than that, so the check then fails instead of throwing.
        EXPECT_EQ(e.back().substr(e.back().size() - std::min(e.back().size(), tail.size())), tail) << e.back();
    }
    // one event log for all modules, one record per event
    EXPECT_EQ(events().size(), cases().size());
}

TEST_F(EventTest, EventRecordLayoutInBothFiles) {
    void *h = nullptr;
    ASSERT_EQ(log_init("forcestop", &h, 4, 0, nullptr), 0);
    // 321 and "main" are the line and function the caller reports. The trace record shows them,
    // while the event record leaves them out, as the two patterns below require.
    ASSERT_EQ(log_write(h, LOG_LEVEL_EVENT, 1, "forcestop", 321, "main", "%s%s%s", "s2", "bmc", "off"), 0);
    log_term(h);
    // Group 1 is the process id and group 2 the event text, in both patterns, so the checks below
    // can use the same numbers.
    std::regex tr(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(\d+):\d+\] EVENT forcestop:321 main: \[1\] (.*)$)");
    std::regex ev(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(\d+):\d+\] forcestop 1: (.*)$)");
    auto t = trace("forcestop");
    auto e = events();
    ASSERT_EQ(t.size(), 1u);
    ASSERT_EQ(e.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t[0], m, tr)) << t[0];
    // Must be checked before the next regex_match, which fills m anew from the event record.
    EXPECT_EQ(m[2], "Forced stop of server s2 requested (method bmc, action off).");
    ASSERT_TRUE(std::regex_match(e[0], m, ev)) << e[0];
    // The first number in the brackets is the id of the process that wrote the event.
    EXPECT_EQ(std::stoi(m[1]), getpid());
}

TEST_F(EventTest, LastEventTimeIsTheTimeOfTheLastEventRecordOfTheHandle) {
    void *h = nullptr, *other = nullptr;
    ASSERT_EQ(log_init("forcestop", &h, 4, 0, nullptr), 0);
    ASSERT_EQ(log_init("mail", &other, 4, 0, nullptr), 0);
    char buf[24];
    // The filler makes sure that the empty string seen below was put there by the call and was not
    // in the buffer already.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_NE(log_get_lastevttime(h, buf), 0);
    EXPECT_STREQ(buf, "");
    log_write(h, LOG_LEVEL_INFO, 0, "f", 1, "f", "%s", "a plain record is no event");
    // Still an error after a record at info level: writing to the log is not enough to set the
    // time.
    EXPECT_NE(log_get_lastevttime(h, buf), 0);

    log_write(h, LOG_LEVEL_EVENT, 4, "f", 1, "f", "%s%s%s", "s1", "bmc", "off");
    // Stamps have a resolution of one millisecond. Without the pause both events could carry the
    // same one, and a time wrongly taken from the other handle would go unnoticed.
    usleep(5000);
    log_write(other, LOG_LEVEL_EVENT, 6, "f", 1, "f", "%s", "smtp1");  // another handle's event
    ASSERT_EQ(log_get_lastevttime(h, buf), 0);
    // 23 characters and the closing null fill the 24 bytes of buf exactly, so a caller may not
    // pass less.
    EXPECT_EQ(std::strlen(buf), 23u);
    EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3})"))) << buf;
    auto t = trace("forcestop");
    // The info record and the event; the other handle writes to its own trace file, so it adds no
    // line here.
    ASSERT_EQ(t.size(), 2u);
    // The time must equal the stamp that opens the event's trace record, to the millisecond. A
    // second reading of the clock could differ from it.
    EXPECT_EQ(t[1].substr(0, 23), buf);
    // A null buffer is refused even though the handle does have an event to report.
    EXPECT_EQ(log_get_lastevttime(h, nullptr), 1);
    log_term(h);
    log_term(other);
}

}  // namespace
