// vtqlankhb's rules and helpers in this process: settings and their clamps,
// the time-out in ticks, delay warnings, the resource and initial status
// rules, the module file choice and check, the command runner, addresses,
// double-NUL lists and the performance line.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "lankhb.h"
#include "vtq_testtree.h"
#include "vtqkhb_perf.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;

// A missing file reads as empty, so a check that some text is absent also passes when the file was
// never written.
std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The trace log open in a fresh tree for the test's lifetime.
class WithLog : public ::testing::Test {
protected:
    // The configuration has to be written and loaded before lankhb_loginit, which takes the log
    // level from it. TearDown undoes the steps in reverse order.
    void SetUp() override {
        tree_ = std::make_unique<InstallTree>();
        tree_->write_config("<lankhb><log><level>32</level></log></lankhb>");
        ASSERT_EQ(xmllib_init("lankhb"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        lankhb_loginit();
        ASSERT_NE(phlankhblog, nullptr);
        // The program's own start does not run here, so its globals are set by hand: 100 ticks a
        // second, a warning at 80 percent, and the tree as install path for the module file check.
        tckconf = 100;
        warnrate = 80;
        g_lankhb_installpath = tree_->dir();
    }
    void TearDown() override {
        lankhb_logterm();
        xmllib_unload_config();
        xmllib_term();
    }
    std::string log() { return read_all(tree_->path("log/lankhb.log")); }
    std::unique_ptr<InstallTree> tree_;
};

// ------------------------------------------------------------ settings
struct NmCase {
    const char *xml;  // elements below <cluster>
    // The expected values after the clamps, in the order in which the cases list them; the times
    // are in milliseconds.
    int hbto, hbint, rport, sport, rate, dpint, dpretry, perfint;
};

class Settings : public WithLog {};

TEST_F(Settings, HeartbeatDefaultsAndClamps) {
    // Zero and negative values differ: an interval of 0 is raised to the floor of 100, while -1
    // brings back the default of 3000. A time-out of 0 or below gives 90000, ports outside 1 to
    // 65535 give 29006, and a warning rate of 150 is cut to 100. Without a send port the receive
    // port is used, as with 31000 in the fourth case.
    const NmCase cases[] = {
        {"", 90000, 3000, 29006, 29006, 80, 0, 5, 60000},
        {"<heartbeat><timeout>0</timeout><interval>0</interval><khbport><recv>0</recv><send>70000</send></khbport>"
         "</heartbeat><delaywarn><heartbeat>0</heartbeat></delaywarn><perf><log><heartbeat><interval>0</interval>"
         "</heartbeat></log></perf>",
         90000, 100, 29006, 29006, 0, 0, 5, 1000},
        {"<heartbeat><timeout>-5</timeout><interval>-1</interval><khbport><recv>65536</recv><send>0</send></khbport>"
         "</heartbeat><delaywarn><heartbeat>150</heartbeat></delaywarn><downpacket><interval>-1</interval>"
         "<retry>-1</retry></downpacket><perf><log><heartbeat><interval>-1</interval></heartbeat></log></perf>",
         90000, 3000, 29006, 29006, 100, 0, 5, 60000},
        {"<heartbeat><timeout>1500</timeout><interval>500</interval><khbport><recv>31000</recv></khbport>"
         "</heartbeat><downpacket><interval>500</interval><retry>3</retry></downpacket>",
         1500, 500, 31000, 31000, 80, 500, 3, 60000},
        {"<heartbeat><khbport><recv>31000</recv><send>31001</send></khbport></heartbeat>", 90000, 3000, 31000, 31001,
         80, 0, 5, 60000},
    };
    for (const auto &c : cases) {
        tree_->write_config(std::string("<cluster>") + c.xml + "</cluster>");
        // Each case replaces the file, so it has to be loaded again, and the policy "nm" is loaded
        // after it and unloaded once the settings are read.
        ASSERT_EQ(xmllib_reload_config(), 0);
        ASSERT_EQ(xmllib_load_policy("nm"), 0);
        lankhb_nm_settings s{};
        lankhb_read_nm(&s);
        xmllib_unload_policy("nm");
        EXPECT_EQ(s.hbto, c.hbto) << c.xml;
        EXPECT_EQ(s.hbint, c.hbint) << c.xml;
        EXPECT_EQ(s.hbrport, c.rport) << c.xml;
        EXPECT_EQ(s.hbsport, c.sport) << c.xml;
        EXPECT_EQ(s.warnrate, c.rate) << c.xml;
        EXPECT_EQ(s.dpint, c.dpint) << c.xml;
        EXPECT_EQ(s.dpretry, c.dpretry) << c.xml;
        EXPECT_EQ(s.perfint, c.perfint) << c.xml;
    }
    // The messages come from different cases, so the log is searched once after the loop.
    std::string l = log();
    EXPECT_NE(l.find("invalid HBTO(0). set to 90000 msec."), std::string::npos);
    EXPECT_NE(l.find("HBINT(0). set to 100 msec."), std::string::npos);
    EXPECT_NE(l.find("invalid HBINT(-1). set to 3000 msec."), std::string::npos);
    EXPECT_NE(l.find("invalid DPRETRY(-1). set to 5."), std::string::npos);
    EXPECT_NE(l.find("PERFINT(0). set to 1000 msec."), std::string::npos);
}

TEST_F(Settings, ProcessClamps) {
    // Positive sizes below 131072 are raised to it, and the limit itself is kept; 0 stays 0 and a
    // negative size becomes 0.
    EXPECT_EQ(lankhb_clamp_stacksize(4096), 131072);
    EXPECT_EQ(lankhb_clamp_stacksize(-1), 0);
    EXPECT_EQ(lankhb_clamp_stacksize(0), 0);
    EXPECT_EQ(lankhb_clamp_stacksize(131072), 131072);
    EXPECT_EQ(lankhb_clamp_schedpri(0), 1);
    // Above the range 1 to 99 the result is the lowest priority, 1, and not the nearest one.
    EXPECT_EQ(lankhb_clamp_schedpri(100), 1);
    EXPECT_EQ(lankhb_clamp_schedpri(99), 99);
    // Only the word yes counts, in upper or lower case; a 1 does not switch it on.
    EXPECT_EQ(lankhb_mlock_word("YES"), 1);
    EXPECT_EQ(lankhb_mlock_word("yes"), 1);
    EXPECT_EQ(lankhb_mlock_word("1"), 0);
    EXPECT_EQ(lankhb_mlock_word(""), 0);
}

// ------------------------------------------------------------ time-out and warnings
TEST(Timeout, TicksAtTheDefaultsAndWithARatio) {
    // The time-out is rounded up to whole seconds, then multiplied by the ratio and by the ticks
    // per second: 1500 ms becomes 2 s, times 3 is 6 s, times 100 is 600 ticks.
    struct {
        int hbto, ratio;
        long tck;
        unsigned long hbcl;
        int sec;
    } cases[] = {
        {90000, 1, 100, 9000, 90},
        {1500, 3, 100, 600, 6},  // 1500 ms counts as 2 s
        {1500, 1, 100, 200, 2},
        {90000, 0, 100, 9000, 90},  // a ratio of 0 counts as 1
        {2000000000, 1, 100, 200000000, 2000000},
        {2000000000, 1074, 100, 2147483647, 2147483647},  // seconds x ratio clamped
        {2147483647, 20, 100, 2147483647, 42949680},     // ticks clamped
    };
    // The last case passes one limit and not the other: 2147483647 ms rounds up to 2147484 s,
    // times 20 is 42949680 s, which still fits, but times 100 is above 2147483647 and is clamped.
    for (auto &c : cases) {
        int sec = 0;
        EXPECT_EQ(lankhb_hbcl(c.hbto, c.ratio, c.tck, &sec), c.hbcl) << c.hbto << "/" << c.ratio;
        EXPECT_EQ(sec, c.sec) << c.hbto << "/" << c.ratio;
    }
}

TEST(Timeout, DelayWarningBoundaries) {
    // With a time-out of 9000 ticks, 80 percent is 7200. Event 71 is raised from 7200 up to and
    // including 9000; above that the time-out itself has passed. Event 73 has no such upper end,
    // so 9001 still raises it.
    struct {
        unsigned long gap;
        int rate, eid, raised;
    } cases[] = {
        {7200, 80, 71, 71}, {7199, 80, 71, 0},  {9000, 80, 71, 71}, {9001, 80, 71, 0},
        {9001, 80, 73, 73}, {7200, 80, 73, 73}, {8999, 100, 71, 0}, {9000, 100, 71, 71},
        {0, 0, 71, 71},
    };
    for (auto &c : cases)
        EXPECT_EQ(lankhb_delay_event(c.gap, 9000, c.rate, c.eid), c.raised) << c.gap << " " << c.rate << " " << c.eid;
}

// The wait is interval times retries, so 500 ms and 5 give 2500 ms. An interval of 0 still waits
// 1000 ms.
TEST(Timeout, DownPacketWait) {
    EXPECT_EQ(lankhb_dpwait_ms(0, 5), 1000);
    EXPECT_EQ(lankhb_dpwait_ms(500, 5), 2500);
    EXPECT_EQ(lankhb_dpwait_ms(200, 5), 1000);
}

class Delay : public WithLog {};

TEST_F(Delay, EventsReachTheEventLog) {
    // no common table attached: the ratio read fails and counts as 1
    delaywarn("lan1", "s2", 1000, 1000 + 7199, 90000, 71);
    // The time-out of 90000 ms is 9000 ticks, so event 71 is silent for 7199 ticks (below 80
    // percent) and for 9001 (past the time-out).
    delaywarn("lan1", "s2", 1000, 1000 + 9001, 90000, 71);
    // Read before an event is due, because once one has been written its absence could no longer
    // be checked.
    std::string ev = read_all(tree_->path("log/event.log"));
    EXPECT_EQ(ev.find(" 71:"), std::string::npos) << ev;
    delaywarn("lan1", "s2", 1000, 1000 + 7200, 90000, 71);
    // Event 73 is about the agent's own receiving, so it has no server name. 9001 ticks of 10 ms
    // give the 90010 ms in the text.
    delaywarn("lan1", nullptr, 1000, 1000 + 9001, 90000, 73);
    ev = read_all(tree_->path("log/event.log"));
    EXPECT_NE(ev.find("lankhb 71: LAN heartbeat lan1: packets of server s2 are late (time-out 90000 ms, gap 72000 ms, "
                      "warning at 80%)"),
              std::string::npos)
        << ev;
    EXPECT_NE(ev.find("lankhb 73: LAN heartbeat lan1: receiving took long (time-out 90000 ms, elapsed 90010 ms"),
              std::string::npos)
        << ev;
    // The trace log gives the gap in ticks, while the event log gives the same gap in
    // milliseconds.
    EXPECT_NE(log().find("DELAY(rate=80,id=71,time=7200) : rsc=lan1 sv=s2"), std::string::npos);
}

// ------------------------------------------------------------ list and status rules
struct List {
    // The block comes from calloc, so the pointer has to release it with free and not with delete.
    std::unique_ptr<lankhb_list_head, void (*)(void *)> p{nullptr, std::free};
    List(int rsc, int nodes) {
        // One cleared block holds the head and all resources with their servers, so names start
        // empty and statuses start at 0.
        p.reset(static_cast<lankhb_list_head *>(std::calloc(1, lankhb_list_size(rsc, nodes))));
        // The counts have to be in the head before lankhb_rsc and lankhb_node are used: where a
        // resource begins depends on the number of servers in each one before it.
        p->currsc = rsc;
        p->curnode = nodes;
    }
};

// Each resource record is followed directly by its own servers. Server 2 of resource 1 therefore
// lies behind the head, one whole block, one resource record and two servers.
TEST(List, BlockLayout) {
    List l(2, 3);
    auto *base = reinterpret_cast<char *>(l.p.get());
    size_t block = sizeof(lankhb_list_rsc) + 3 * sizeof(lankhb_list_node);
    EXPECT_EQ(reinterpret_cast<char *>(lankhb_rsc(l.p.get(), 1)), base + sizeof(lankhb_list_head) + block);
    EXPECT_EQ(reinterpret_cast<char *>(lankhb_node(l.p.get(), 1, 2)),
              base + sizeof(lankhb_list_head) + block + sizeof(lankhb_list_rsc) + 2 * sizeof(lankhb_list_node));
    EXPECT_EQ(lankhb_list_size(2, 3), sizeof(lankhb_list_head) + 2 * block);
}

TEST(Rules, ResourceStatus) {
    struct {
        // The own server decides first: offline (2) gives ERROR whatever the others are. With the
        // own server online, one other that is offline gives CAUTION, while an unused one (15) is
        // passed over, so 1, 1, 15 is NORMAL.
        int own, s2, s3, expect;
    } cases[] = {
        {2, 1, 1, VTQ_STATUS_ERROR},    {9, 1, 1, VTQ_STATUS_ERROR},     {1, 2, 1, VTQ_STATUS_CAUTION},
        {1, 9, 15, VTQ_STATUS_CAUTION}, {1, 1, 15, VTQ_STATUS_NORMAL},   {15, 15, 15, VTQ_STATUS_UNUSED},
        {0, 0, 0, VTQ_STATUS_UNKNOWN},  {0, 15, 0, VTQ_STATUS_UNUSED},   {2, 2, 2, VTQ_STATUS_ERROR},
    };
    for (auto &c : cases) {
        List l(1, 3);
        // The first server has priority 0 below, so it is the own server in every case.
        l.p->mypri = 0;
        int st[] = {c.own, c.s2, c.s3};
        for (int j = 0; j < 3; ++j) {
            lankhb_node(l.p.get(), 0, j)->priority = j;
            lankhb_node(l.p.get(), 0, j)->stat = st[j];
        }
        EXPECT_EQ(lankhb_rscstat_rule(l.p.get(), 0), c.expect) << c.own << " " << c.s2 << " " << c.s3;
    }
}

TEST(Rules, InitialStatusOnACleanStart) {
    struct {
        // An empty address makes a server unused (15). If it is the own server that lacks one, the
        // whole resource cannot be used here, and the others become 15 too, although they have
        // addresses.
        const char *ip[3];
        int stat[3];
    } cases[] = {
        {{"10.0.0.1", "10.0.0.2", ""}, {2, 2, 15}},          // servers with addresses start offline
        {{"", "10.0.0.2", "10.0.0.3"}, {15, 15, 15}},        // the own server without an address
        {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, {2, 2, 2}},
    };
    for (auto &c : cases) {
        List l(1, 3);
        const char *names[] = {"s1", "s2", "s3"};
        for (int j = 0; j < 3; ++j) {
            auto *n = lankhb_node(l.p.get(), 0, j);
            std::strcpy(n->name, names[j]);
            std::strcpy(n->ip, c.ip[j]);
            n->priority = j;
        }
        EXPECT_FALSE(lankhb_initial_status(l.p.get(), 0, "s1", false));
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(lankhb_node(l.p.get(), 0, j)->stat, c.stat[j]) << j;
            // Both statuses have to begin with the same value, and no server counts as seen yet.
            EXPECT_EQ(lankhb_node(l.p.get(), 0, j)->stat_nw, c.stat[j]) << j;
            EXPECT_EQ(lankhb_node(l.p.get(), 0, j)->lastonline, 0);
        }
    }
}

TEST(Lists, DoubleNul) {
    // Two bytes, the written NUL and the one the compiler adds: an empty list still has size 2.
    const char empty[] = "\0";
    EXPECT_EQ(mszfirst(empty), nullptr);
    EXPECT_EQ(mszsize(empty), 2);
    EXPECT_EQ(mszstrn(empty), 0);
    // Six bytes: "a" and "bc" with a NUL each, and the NUL that ends the list, which mszsize
    // counts as well.
    const char two[] = "a\0bc\0";
    EXPECT_EQ(mszsize(two), 6);
    EXPECT_EQ(mszstrn(two), 2);
    EXPECT_STREQ(mszfirst(two), "a");
    EXPECT_STREQ(msznext(two), "bc");
    // Stepping on from the last string reaches the closing NUL, which gives a null pointer and
    // ends a loop over the list.
    EXPECT_EQ(msznext(two + 2), nullptr);
    // Only two NULs at the very start mean an empty list. Here a single NUL is an empty first
    // string, so the list has two strings and four bytes.
    const char lead[] = "\0x\0";  // an empty first string still counts
    EXPECT_EQ(mszstrn(lead), 2);
    EXPECT_EQ(mszsize(lead), 4);
    EXPECT_STREQ(msznext(mszfirst(lead)), "x");
}

// ------------------------------------------------------------ module file
class ModuleFile : public WithLog {
protected:
    // Only the head is used by these tests, so the smallest list is enough.
    List list_{1, 1};
    // olink_dir lets a test put the links into a folder that does not exist, so that making them
    // fails.
    void paths(const std::string &olink_dir = "drivers/khb") {
        auto *h = list_.p.get();
        // The path is copied as an argument, so the %s in the file name stays in opath and marks
        // the place for the kernel release.
        std::snprintf(h->opath, sizeof h->opath, "%s", tree_->path("drivers/khb/distribution/current/vtqkhb-%s.o").c_str());
        std::snprintf(h->kopath, sizeof h->kopath, "%s",
                      tree_->path("drivers/khb/distribution/current/vtqkhb-%s.ko").c_str());
        std::snprintf(h->olink, sizeof h->olink, "%s", tree_->path(olink_dir + "/vtqkhb.o").c_str());
        std::snprintf(h->kolink, sizeof h->kolink, "%s", tree_->path(olink_dir + "/vtqkhb.ko").c_str());
        std::strcpy(h->kver, "6.1.0-7");
    }
    // readlink does not end its result with a NUL, so the string is built from the returned
    // length. Something that is not a link gives an empty string.
    std::string target(const char *link) {
        char buf[1024] = {0};
        ssize_t n = readlink(link, buf, sizeof buf - 1);
        return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
    }
};

// The steps build on each other: no module file, then only the .o, then both. Each call has to
// replace the choice of the one before.
TEST_F(ModuleFile, KoWinsOLinkedWhenAloneNeitherLinksTheKo) {
    auto *h = list_.p.get();
    // Creates the folder drivers/khb, without which the links could not be made.
    tree_->write_file("drivers/khb/README", "");
    paths();
    std::string ko = tree_->path("drivers/khb/distribution/current/vtqkhb-6.1.0-7.ko");
    std::string o = tree_->path("drivers/khb/distribution/current/vtqkhb-6.1.0-7.o");
    // neither: the .ko link points at the missing file
    khb_choose_module(h);
    EXPECT_EQ(std::string(h->loadpath), tree_->path("drivers/khb/vtqkhb.ko"));
    EXPECT_EQ(target(h->loadpath), ko);
    // The module is unloaded by its name, without folder or extension.
    EXPECT_STREQ(h->unloadpath, "vtqkhb");
    // The link exists but its target does not, so the check has to fail.
    EXPECT_NE(khb_check_module_file(h), 0);
    // only the .o
    tree_->write_file("drivers/khb/distribution/current/vtqkhb-6.1.0-7.o", "o");
    khb_choose_module(h);
    EXPECT_EQ(std::string(h->loadpath), tree_->path("drivers/khb/vtqkhb.o"));
    EXPECT_EQ(target(h->loadpath), o);
    EXPECT_EQ(khb_check_module_file(h), 0);
    // both: the .ko, replacing a stale link
    tree_->write_file("drivers/khb/distribution/current/vtqkhb-6.1.0-7.ko", "ko");
    // Whatever link is at this path, khb_choose_module has to leave it pointing at the .ko of this
    // kernel.
    symlink("/nowhere", h->kolink);
    khb_choose_module(h);
    EXPECT_EQ(std::string(h->loadpath), tree_->path("drivers/khb/vtqkhb.ko"));
    EXPECT_EQ(target(h->loadpath), ko);
    EXPECT_STREQ(h->unloadpath, "vtqkhb");
}

TEST_F(ModuleFile, NoLinkLoadsTheFileItself) {
    auto *h = list_.p.get();
    tree_->write_file("drivers/khb/distribution/current/vtqkhb-6.1.0-7.ko", "ko");
    paths("no/such/folder");
    khb_choose_module(h);
    EXPECT_EQ(std::string(h->loadpath), tree_->path("drivers/khb/distribution/current/vtqkhb-6.1.0-7.ko"));
    // When the file is loaded directly, the name for unloading is taken from the file and keeps
    // the release, unlike the plain vtqkhb used with the link.
    EXPECT_STREQ(h->unloadpath, "vtqkhb-6.1.0-7");
    EXPECT_NE(log().find("symlink("), std::string::npos);
}

TEST_F(ModuleFile, OnlyRootsFilesInsideTheTreeAreLoaded) {
    if (geteuid() != 0) GTEST_SKIP() << "file ownership needs root";
    auto *h = list_.p.get();
    tree_->write_file("drivers/khb/mod.ko", "ko");
    // Set by hand without khb_choose_module, so only the check itself is tested.
    std::snprintf(h->loadpath, sizeof h->loadpath, "%s", tree_->path("drivers/khb/mod.ko").c_str());
    EXPECT_EQ(khb_check_module_file(h), 0);
    ASSERT_EQ(chown(h->loadpath, 65534, 65534), 0);
    EXPECT_NE(khb_check_module_file(h), 0);
    // a link inside the tree to a file outside it
    char outside[] = "/tmp/vtqlankhb-mod.XXXXXX";
    // The file is created by root, so the owner is right and only its place outside the tree can
    // make the check fail.
    int fd = mkstemp(outside);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string link = tree_->path("drivers/khb/out.ko");
    ASSERT_EQ(symlink(outside, link.c_str()), 0);
    std::snprintf(h->loadpath, sizeof h->loadpath, "%s", link.c_str());
    EXPECT_NE(khb_check_module_file(h), 0);
    // Removed only after the check, which must find the target in order to see where it lies.
    unlink(outside);
    EXPECT_NE(log().find("outside the install path"), std::string::npos);
}

// ------------------------------------------------------------ commands and addresses
class Commands : public WithLog {};

TEST_F(Commands, ArgumentVectorsWithBlanksAndPercentOutput) {
    std::string dir = tree_->path("scripts/with blank");
    // The script records each argument in brackets and prints two lines, the second without a line
    // end. Its exit code comes from RC, or is 0 when RC is not set.
    tree_->write_file("scripts/with blank/rec",
                      "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"" + tree_->path("work/rec.out") +
                          "\"\nprintf '50%% done\\nlast%%'\nexit ${RC:-0}\n",
                      0755);
    // The arguments arrive unchanged, with the blank, the $(id) and the semicolon, because no
    // shell reads them on the way.
    EXPECT_EQ(cmdexec_popen({dir + "/rec", "a b", "$(id)", ";x"}), 0);
    EXPECT_EQ(tree_->read_file("work/rec.out"), "[a b][$(id)][;x]");
    std::string l = log();
    EXPECT_NE(l.find("STDOUT<50# done>"), std::string::npos) << l;
    // A last line without a line end must be logged as well.
    EXPECT_NE(l.find("STDOUT<last#>"), std::string::npos) << l;
    setenv("RC", "3", 1);
    // A command that runs and returns non-zero gives KHB_ERR_CMDFAIL. One that cannot be started,
    // by path or by name, gives KHB_ERR_CMDSTART.
    EXPECT_EQ(cmdexec_popen({dir + "/rec"}), KHB_ERR_CMDFAIL);
    unsetenv("RC");
    EXPECT_EQ(cmdexec_popen({tree_->path("scripts/none")}), KHB_ERR_CMDSTART);
    EXPECT_EQ(cmdexec_popen({"vtq-no-such-program-anywhere"}), KHB_ERR_CMDSTART);
    std::string out;
    // The uname setting is split at blanks, and several blanks count as one. Quotes have no
    // meaning and stay in the argument.
    std::strcpy(cmduname, "  sh   -c  'echo'  ");
    auto argv = khb_argv_uname();
    ASSERT_EQ(argv.size(), 3u);
    EXPECT_EQ(argv[2], "'echo'");
    std::strcpy(cmduname, "uname -r");
    EXPECT_EQ(cmdexec_output(khb_argv_uname(), &out), 0);
    EXPECT_FALSE(out.empty());
}

TEST_F(Commands, ModuleCommandVectors) {
    List l(1, 1);
    auto *h = l.p.get();
    // Unlike the uname setting, this one is not split: a path with a blank stays one argument.
    std::strcpy(cmdrmmod, "/opt/my tools/rmmod");
    std::strcpy(cmdmknod, "mknod");
    std::strcpy(cmdinsmod, "insmod");
    std::strcpy(h->unloadpath, "vtqkhb");
    std::strcpy(h->khbdev, "/dev/vtqkhb");
    std::strcpy(h->loadpath, "/opt/x y/vtqkhb.ko");
    h->major = 10;
    h->minor = 253;
    using V = std::vector<std::string>;
    EXPECT_EQ(khb_argv_unload(h), (V{"/opt/my tools/rmmod", "vtqkhb"}));
    EXPECT_EQ(khb_argv_mknod(h), (V{"mknod", "/dev/vtqkhb", "c", "10", "253"}));
    EXPECT_EQ(khb_argv_load(h, false), (V{"insmod", "/opt/x y/vtqkhb.ko", "g_major=10", "g_minor=253"}));
    // The -f has to come directly after the command, before the module path.
    EXPECT_EQ(khb_argv_load(h, true), (V{"insmod", "-f", "/opt/x y/vtqkhb.ko", "g_major=10", "g_minor=253"}));
}

TEST_F(Commands, Addresses) {
    unsigned char b[16];
    // A pattern other than zero shows that an empty address leaves the buffer alone, although the
    // call succeeds.
    std::memset(b, 0xee, sizeof b);
    EXPECT_EQ(addrcast("", b), 0);
    for (unsigned char c : b) EXPECT_EQ(c, 0xee);  // untouched
    // Cleared first, because the comparison covers all 16 bytes and an IPv4 address takes up only
    // the first 4.
    std::memset(b, 0, sizeof b);
    EXPECT_EQ(addrcast("10.0.0.1", b), 0);
    const unsigned char v4[16] = {0x0a, 0, 0, 1};
    EXPECT_EQ(std::memcmp(b, v4, 16), 0);
    EXPECT_EQ(addrcast("fe80::1:2", b), 0);
    const unsigned char v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2};
    EXPECT_EQ(std::memcmp(b, v6, 16), 0);
}

// ------------------------------------------------------------ performance log
class Perf : public WithLog {};

TEST_F(Perf, LineFieldsAndTheFile) {
    // The values are count, errors, total, minimum and maximum. The receive side has count 0, so
    // its minimum of 9 must become 0; the send side gives 10 / 3 = 3 as its average.
    vtqhbperf_data recv{0, 2, 77, 9, 0}, send{3, 0, 10, 1, 5};
    EXPECT_EQ(vtqhbperf_line("lankhb", "lan1", "", "s2", &recv, &send),
              "\"lan1\",\"lankhb\",\"\",\"s2\",\"0\",\"2\",\"0\",\"0\",\"0\",\"3\",\"0\",\"1\",\"5\",\"3\"");
    EXPECT_EQ(recv.min_value, 0u);
    vtqhbperf_data z{};
    EXPECT_EQ(vtqhbperf_line(nullptr, nullptr, nullptr, nullptr, &z, &z),
              "\"unknown\",\"unknown\",\"unknown\",\"unknown\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\","
              "\"0\"");
    // written through the performance log; a second open changes nothing
    vtqhbperf_term();  // not open: only logged
    ASSERT_EQ(vtqhbperf_init("lankhb"), 0);
    // Kept to show that the second vtqhbperf_init leaves the open handle in place.
    void *h = g_vtqhbperf_loghandle;
    vtqhbperf_init("lankhb");
    EXPECT_EQ(g_vtqhbperf_loghandle, h);
    vtqhbperf_data r2{4, 0, 100, 20, 30}, s2{4, 1, 8, 2, 2};
    // The %n in the name would be a conversion if the name ever served as the format; it has to
    // reach the file as plain text.
    vtqhbperf_write("lankhb", "lan%n1", "s1", "s2", &r2, &s2);
    vtqhbperf_term();
    EXPECT_EQ(g_vtqhbperf_loghandle, nullptr);
    // Read after the log is closed. The averages are 100 / 4 = 25 for receiving and 8 / 4 = 2 for
    // sending.
    std::string f = read_all(tree_->path("perf/cluster/heartbeat/lankhb.cur"));
    EXPECT_NE(f.find(",\"lan%n1\",\"lankhb\",\"s1\",\"s2\",\"4\",\"0\",\"20\",\"30\",\"25\",\"4\",\"1\",\"2\",\"2\",\"2\"\n"),
              std::string::npos)
        << f;
    std::string l = log();
    EXPECT_NE(l.find("hbperf do not initialized."), std::string::npos);
    EXPECT_NE(l.find("hbperf already initialized."), std::string::npos);
    EXPECT_NE(l.find("hbperf terminated."), std::string::npos);
}

}  // namespace
