// The API client's getters against the information base server of a
// three-server lab, as the REST back end calls them: every information and
// enumeration record is the server's own answer (compared byte for byte with
// a raw request) and matches the configuration; the status records carry
// the per-server states in server order; a daemon that is gone answers
// AC_ERROR_DOWN; the operation calls and the telemetry readers work on the
// server's install tree.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lab_ibsv.h"
#include "vtq_testconf.h"
#include "vtqapicl.h"
#include "vtqtelem.h"

namespace {

using namespace lab_ibsv;

// Record field offsets (information records of the server, client status records).
constexpr size_t kNameRec = 564;

// What the group, resource, monitor, partition and forced-stop settings
// requests read.
const char *kObjectKeys =
    "set /root/group@g1/type failover\n"
    "set /root/group@g2/type failover\n"
    "set /root/group@g0/type failover\n"
    "set /root/group@g1/start 1\n"
    "set /root/group@g2/start 1\n"
    "set /root/group@g0/start 1\n"
    "set /root/group@g1/failback 0\n"
    "set /root/group@g2/failback 0\n"
    "set /root/group@g0/failback 0\n"
    "set /root/resource/fip@fip1/act/action 1\n"
    "set /root/resource/fip@fip1/act/timeout 10\n"
    "set /root/resource/fip@fip1/act/retry 2\n"
    "set /root/resource/fip@fip1/act/fo 1\n"
    "set /root/resource/fip@fip1/deact/action 4\n"
    "set /root/resource/fip@fip1/deact/timeout 20\n"
    "set /root/resource/fip@fip1/deact/retry 5\n"
    "set /root/resource/fip@fip1/exctrl 3\n"
    "set /root/monitor/psw@m1/target fip1\n"
    "set /root/monitor/psw@m1/polling/timing 1\n"
    "set /root/monitor/psw@m1/polling/interval 60\n"
    "set /root/monitor/psw@m1/polling/timeout 120\n"
    "set /root/monitor/psw@m1/polling/reconfirmation 3\n"
    "set /root/monitor/psw@m1/relation/type grp\n"
    "set /root/monitor/psw@m1/relation/name g1\n"
    "set /root/monitor/psw@m1/emergency/action 2\n"
    "set /root/monitor/psw@m1/emergency/threshold/restart 4\n"
    "set /root/monitor/psw@m1/emergency/threshold/fo 5\n"
    "set /root/monitor/psw@m1/firstmonwait 7\n"
    "set /root/monitor/psw@m1/proctrl/priority 0\n"
    "set /root/networkpartition/pingnp@np1/device 0\n"
    "set /root/networkpartition/pingnp@np1/timeout 5\n"
    "set /root/networkpartition/pingnp@np1/interval 5\n"
    "set /root/networkpartition/pingnp@np1/retry 3\n"
    "set /root/group@g1/failover 0\n"
    "set /root/group@g2/failover 0\n"
    "set /root/group@g0/failover 0\n"
    "set /root/resource/fip@fip1/dependtype\n"
    "set /root/resource/exec@exec1/dependtype\n"
    "set /root/resource/fip@fip2/dependtype\n"
    "set /root/monitor/psw@m1/exctrl 1\n"
    "set /root/networkpartition/pingnp@np1/count 3\n"
    "set /root/forcestop/type aws\n"
    "set /root/forcestop/aws/parameters/action Stop Instance\n"
    "set /root/server@s1/aws/instanceid i-0001\n"
    "set /root/networkpartition/pingnp@np1/grp@0/list@0/ip 127.0.0.9\n";

// Each test gets a fresh lab, with the client library running in the test process against the
// install tree of s1. The fixture starts no daemon: a test first writes the shared memory states
// it wants, then calls start() and connect() itself.
class LabApicl : public LabIbsvBase {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        // The lab declares three servers, so the per-server arrays checked below have three
        // entries. The groups are declared as g1, g2, g0 on purpose: the enumeration test expects
        // them back in name order. The norecovery key reappears in the status test as a field of
        // the m1 record.
        make_lab("vtqlabapicl", std::string("cluster c1\nserver s1\nserver s2\nserver s3\n"
                                           "group g1\ngroup g2\ngroup g0\n"
                                           "resource g1 fip fip1\nresource g1 exec exec1\nresource g2 fip fip2\n"
                                           "monitor psw m1\nmonitor userw m2\n"
                                           // the type word the enumerations carry
                                           "set /root/resource/fip@fip1/type fip\nset /root/resource/exec@exec1/type exec\n"
                                           "set /root/monitor/psw@m1/type psw\nset /root/monitor/userw@m2/type userw\n"
                                           "set /root/rm/errordetect/norecovery 1\n"
                                           "set /root/networkpartition/types@pingnp\n"
                                           "set /root/networkpartition/pingnp@np1/comment resolution\n"
                                           "shm add np pingnp np1\nshm add fst aws fst1\n"
                                           "set /root/forcestop/env aws\nset /root/forcestop/name fst1\n"
                                           "set /root/forcestop/comment forced stop\n"
                                           "heartbeat lankhb hb1\nset /root/cluster/heartbeat/timeout 5000\n"
                                           "set /root/all/version 5.2.1\nset /root/all/edition X\n"
                                           "set /root/all/product P\nset /root/reg/dir reg\n") +
                     vtq::test::cluster_settings().lab_lines() + kObjectKeys);
        // Set before apicl_init so that the library sees the tree of s1 from its first call; the
        // last argument 1 replaces a value inherited from the caller's environment.
        ASSERT_EQ(0, setenv("VTQ_INSTALL_DIR", (lab_ + "/s1").c_str(), 1));
        ASSERT_EQ(0, apicl_init("rstd"));
        inited_ = true;
    }
    // GoogleTest runs this even when SetUp skipped or failed, so the library is terminated only if
    // its init succeeded. The variable is process-wide and would otherwise carry over into later
    // tests. The base class goes last, after the client is finished with the lab.
    void TearDown() override {
        if (inited_) apicl_term("rstd");
        unsetenv("VTQ_INSTALL_DIR");
        LabIbsvBase::TearDown();
    }
    // Needs a running daemon on s1. A function that returns a value cannot use ASSERT, so a failed
    // connection is recorded and the handle may come back null: callers check it before use, and
    // close it with apicl_close.
    APICL_HANDLE connect() {
        APICL_HANDLE h = nullptr;
        EXPECT_EQ(0, apicl_connect_ib("localhost", &h));
        return h;
    }
    // Becomes true only after apicl_init has returned 0, since the ASSERT before it leaves SetUp
    // on failure. It needs no reset because every test has its own fixture object.
    bool inited_ = false;
};

// A size-queried fetch as the REST back end makes it: NULL/0 first, then a
// buffer of exactly the size answered.
struct Got {
    int result = -1;
    Bytes data;
};
// Callers must check result before reading data: an error in the first call leaves data empty,
// while an error in the second leaves a buffer whose content means nothing.
Got size_query(const std::function<int(void *, int *)> &call) {
    Got g;
    int size = 0;
    g.result = call(nullptr, &size);
    // Two answers let the fetch go on: AC_ERROR_BUFFER, when there is something to fetch, and 0,
    // when the record is empty. In the empty case size stays 0 and the second call is made with an
    // empty buffer.
    if (g.result != AC_ERROR_BUFFER && g.result != 0) return g;
    g.data.assign(static_cast<size_t>(size), 0);
    g.result = call(g.data.data(), &size);
    // The second call may report fewer bytes than the first, so data is cut to what it reported;
    // the byte comparisons below check the length too.
    g.data.resize(static_cast<size_t>(size));
    return g;
}

// Splits an enumeration into pairs of name and type word. The name is at offset 0 and the word at
// 532, where its 32 bytes end the 564-byte record. A partial record at the end is reported as a
// failure but not read, because the loop stops at the last whole one.
std::vector<std::pair<std::string, std::string>> names_of(const Bytes &b) {
    std::vector<std::pair<std::string, std::string>> v;
    EXPECT_EQ(b.size() % kNameRec, 0u);
    for (size_t i = 0; i + kNameRec <= b.size(); i += kNameRec) v.emplace_back(cstr(b, i, 256), cstr(b, i + 532, 32));
    return v;
}

// Every getter's record is the server's own answer; names, counts and
// per-server arrays match the configuration.
TEST_F(LabApicl, InformationAndEnumerationsAreTheServersRecords) {
    // A fatal assertion inside start() only leaves start(); this wrapper makes it end the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(start("s1"));
    APICL_HANDLE h = connect();
    ASSERT_NE(h, nullptr);
    using Names = std::vector<std::pair<std::string, std::string>>;

    // enumerations into a limit-sized buffer, as the REST back end makes them
    Bytes buf(10 * kNameRec);
    // size goes in as the capacity and comes out as the bytes used, so it is set again before
    // every call. Here 5640 goes in and 3 * 564 = 1692 comes out, and only that part of buf is
    // compared.
    int size = static_cast<int>(buf.size());
    ASSERT_EQ(0, apicl_srv_enum(h, buf.data(), &size));
    EXPECT_EQ(names_of(Bytes(buf.begin(), buf.begin() + size)), (Names{{"s1", ""}, {"s2", ""}, {"s3", ""}}));
    size = 2 * kNameRec;  // too small: the size needed, nothing written
    // The call before left a server name at the start of buf. The fill makes a write visible:
    // buf[0] is still 0xee only if the short call, with 1128 bytes offered for 1692, did not touch
    // it.
    std::fill(buf.begin(), buf.end(), 0xee);
    EXPECT_EQ(AC_ERROR_BUFFER, apicl_srv_enum(h, buf.data(), &size));
    EXPECT_EQ(size, static_cast<int>(3 * kNameRec));
    EXPECT_EQ(buf[0], 0xee);
    size = static_cast<int>(buf.size());
    ASSERT_EQ(0, apicl_grp_enum(h, nullptr, buf.data(), &size));
    EXPECT_EQ(names_of(Bytes(buf.begin(), buf.begin() + size)), (Names{{"g0", "failover"}, {"g1", "failover"}, {"g2", "failover"}}));
    size = static_cast<int>(buf.size());
    ASSERT_EQ(0, apicl_rsc_enum(h, nullptr, "g1", buf.data(), &size));
    // Unlike the other enumerations, the resources may come in any order: a count of two with both
    // pairs found rules out extras and duplicates.
    Names rsc = names_of(Bytes(buf.begin(), buf.begin() + size));
    EXPECT_EQ(rsc.size(), 2u);
    EXPECT_NE(std::find(rsc.begin(), rsc.end(), std::make_pair(std::string("fip1"), std::string("fip"))), rsc.end());
    EXPECT_NE(std::find(rsc.begin(), rsc.end(), std::make_pair(std::string("exec1"), std::string("exec"))), rsc.end());
    // a group without resources
    size = static_cast<int>(buf.size());
    EXPECT_EQ(0, apicl_rsc_enum(h, nullptr, "g0", buf.data(), &size));
    EXPECT_EQ(size, 0);
    size = static_cast<int>(buf.size());
    ASSERT_EQ(0, apicl_mon_enum(h, nullptr, buf.data(), &size));
    EXPECT_EQ(names_of(Bytes(buf.begin(), buf.begin() + size)), (Names{{"m1", "psw"}, {"m2", "userw"}}));
    size = static_cast<int>(buf.size());
    ASSERT_EQ(0, apicl_np_enum(h, nullptr, buf.data(), &size));
    Names nps = names_of(Bytes(buf.begin(), buf.begin() + size));
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(nps.size(), 1u);
    EXPECT_EQ(nps[0].first, "np1");

    // fixed and size-queried records, byte for byte the server's answer
    struct Case {
        // One row pairs a client getter with the raw request that must give the same bytes: code
        // and in form the request. Where insize is not 0 it is at least the summed field widths of
        // in. The rscvals row with s2 fills 256 + 32 + 256 + 256 = 800; the one without a server
        // gives 544 and still passes 800.
        const char *what;
        std::function<int(void *, int *)> call;
        int code;
        Bytes in;
        size_t insize;
    };
    // The checks after the loop pick rows by index (cases[4] is rsccom, cases[9] is npinfo), so
    // new rows belong at the end. The lambdas hold h by reference and work only while it is open.
    const std::vector<Case> cases = {
        {"clsinfo", [&](void *b, int *s) { return apicl_clsinfo_get_ex(h, b, s); }, 41, {}, 0},
        {"srvinfo s2", [&](void *b, int *s) { return apicl_srvinfo_get_ex(h, "s2", b, s); }, 35, text("s2", 256), 0},
        {"srvadd s1", [&](void *b, int *s) { return apicl_srvaddinfo_get(h, "s1", b, s); }, 51, text("s1", 256), 0},
        {"grpinfo g1", [&](void *b, int *s) { return apicl_grpinfo_get(h, "g1", b, s); }, 19, text("g1", 256), 0},
        {"rsccom fip1", [&](void *b, int *s) { return apicl_rsccom_get(h, "fip1", "fip", "g1", b, s); }, 46,
         text("fip1", 256), 544},
        {"rscvals fip1", [&](void *b, int *s) { return apicl_rscvals_get(h, "fip1", "fip", "g1", nullptr, b, s); },
         47, cat({text("fip1", 256), text("fip", 32), text("g1", 256)}), 800},
        {"rscvals fip1/s2", [&](void *b, int *s) { return apicl_rscvals_get(h, "fip1", "fip", "g1", "s2", b, s); },
         47, cat({text("fip1", 256), text("fip", 32), text("g1", 256), text("s2", 256)}), 800},
        {"moncom m1", [&](void *b, int *s) { return apicl_moncom_get_ex(h, "m1", "psw", b, s); }, 68,
         text("m1", 256), 288},
        {"monvals m2", [&](void *b, int *s) { return apicl_monvals_get(h, "m2", "userw", nullptr, b, s); }, 49,
         cat({text("m2", 256), text("userw", 32)}), 544},
        {"npinfo", [&](void *b, int *s) { return apicl_npinfo_get(h, "np1", b, s); }, 42, text("np1", 256), 0},
        {"npping", [&](void *b, int *s) { return apicl_nppinginfo_get(h, "np1", b, s, 0); }, 43, text("np1", 256),
         260},
        {"fstinfo", [&](void *b, int *s) { return apicl_fstinfo_get(h, "s1", b, s); }, 89, text("s1", 256), 0},
    };
    for (const auto &c : cases) {
        Got g = size_query(c.call);
        ASSERT_EQ(g.result, 0) << c.what;
        Reply raw = request("s1", c.code, c.in, c.insize);
        // Checked before the comparison, because two empty buffers would compare equal even if the
        // raw request had failed.
        ASSERT_EQ(raw.result, 0u) << c.what << ": " << raw.out;
        EXPECT_EQ(g.data, raw.data) << c.what;
    }

    // the fields the REST back end reads, from their offsets
    Got cls = size_query(cases[0].call);
    ASSERT_EQ(cls.data.size(), 2236u) << cls.result;
    EXPECT_EQ(cstr(cls.data, 8, 256), "c1");
    Got srv = size_query(cases[1].call);
    // The record is a fixed part of 3140 bytes followed by 2100 bytes per interconnect, so s2 with
    // one gives 5240. The sizes are unsigned: without this check a shorter record would wrap
    // around in the subtraction below.
    ASSERT_GE(srv.data.size(), 3140u);
    EXPECT_EQ((srv.data.size() - 3140) % 2100, 0u);
    EXPECT_EQ((srv.data.size() - 3140) / 2100, 1u);  // its interconnect
    EXPECT_EQ(cstr(srv.data, 8, 256), "s2");
    Got grp = size_query(cases[3].call);
    ASSERT_GE(grp.data.size(), 1600u);
    EXPECT_EQ(cstr(grp.data, 0, 256), "g1");
    // The policy is a list of 4-byte entries after the fixed 1600 bytes: (1612 - 1600) / 4 = 3.
    EXPECT_EQ((grp.data.size() - 1600) / 4, 3u);  // failover policy: every server
    Got com = size_query(cases[4].call);
    ASSERT_EQ(com.data.size(), 2096u + 3 * 4);
    EXPECT_EQ(cstr(com.data, 8, 256), "fip1");
    EXPECT_EQ(cstr(com.data, 264, 32), "fip");
    Got mon = size_query(cases[7].call);
    ASSERT_EQ(mon.data.size(), 1508u + 3 * 4);
    EXPECT_EQ(cstr(mon.data, 8, 256), "m1");
    EXPECT_EQ(cstr(mon.data, 264, 32), "psw");
    Got np = size_query(cases[9].call);
    ASSERT_EQ(np.data.size(), 572u);
    EXPECT_EQ(cstr(np.data, 8, 256), "np1");
    EXPECT_EQ(cstr(np.data, 264, 32), "pingnp");
    Got fst = size_query(cases[11].call);
    ASSERT_EQ(fst.data.size(), 3138u);
    EXPECT_EQ(cstr(fst.data, 544, 32), "aws");
    EXPECT_EQ(cstr(fst.data, 578, 256), "Stop Instance");
    Got ping = size_query(cases[10].call);
    ASSERT_EQ(ping.data.size(), 12248u);
    // The group count is at offset 20 and the first group starts at 24, with its address 12 bytes
    // in, at offset 36. The address expected is the one kObjectKeys sets for np1.
    EXPECT_EQ(host32(ping.data, 20), 1u);  // one address group
    EXPECT_EQ(cstr(ping.data, 24 + 12, 46), "127.0.0.9");
    // a resource without parameter values: an empty answer, which the
    // caller's size query sees as size 0
    Got vals = size_query(cases[5].call);
    EXPECT_EQ(vals.result, 0);
    EXPECT_TRUE(vals.data.empty());

    // names the server does not know: its result, nothing copied
    buf.assign(4096, 0xee);
    size = static_cast<int>(buf.size());
    // The result is the server's own code, not one of the client's AC_ERROR values. size drops
    // from 4096 to 0, so a caller cannot take the old capacity for a record length.
    EXPECT_EQ(0x08000040, apicl_grpinfo_get(h, "gx", buf.data(), &size));
    EXPECT_EQ(size, 0);
    EXPECT_EQ(buf[0], 0xee);
    EXPECT_EQ(0, apicl_close(h));
}

// The states are written before the daemons start. Each server's state of g1, fip1 and m1 is set
// in that server's own tables, and the client asks only s1, so the daemon on s2 has to run too for
// its entries to be filled in.
TEST_F(LabApicl, StatusRecordsFollowTheServersStates) {
    all_online();
    // Each server keeps its own view of the others, so s3 has to be marked in both tables.
    for (const char *s : {"s1", "s2"}) shm(s, "set server s3 state 2");
    shm("s1", "set group g1 state 2");
    shm("s2", "set group g1 state 1");
    shm("s1", "set rsc fip1 state 2");
    shm("s2", "set rsc fip1 state 1");
    shm("s1", "set mon m1 state 0");
    shm("s2", "set mon m1 state 4");
    ASSERT_NO_FATAL_FAILURE(start("s1"));
    ASSERT_NO_FATAL_FAILURE(start("s2"));
    APICL_HANDLE h = connect();
    ASSERT_NE(h, nullptr);

    Got all = size_query([&](void *b, int *s) { return apicl_srvstat_all_get_ex(h, static_cast<VTQ_ALLSRV_STAT_EX *>(b), s); });
    ASSERT_EQ(all.result, 0);
    // A 28-byte head and 1552 bytes per server make 4684. The record repeats this length at offset
    // 4.
    ASSERT_EQ(all.data.size(), 28u + 3 * 1552);
    EXPECT_EQ(host32(all.data, 4), 28u + 3 * 1552);
    EXPECT_EQ(host32(all.data, 24), 3u);  // s3 offline: caution
    const char *names[] = {"s1", "s2", "s3"};
    const uint32_t stat[] = {1, 1, 2};
    Reply raw = request("s1", 44, {}, 256);
    ASSERT_EQ(raw.data.size(), 4u + 3 * 572);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cstr(all.data, 28 + 1552 * i + 8, 256), names[i]);
        EXPECT_EQ(host32(all.data, 28 + 1552 * i + 1544), stat[i]) << names[i];
        // The client lays the server's answer out anew: raw entries are 572 bytes wide after a
        // 4-byte head. For s2 this compares client offset 28 + 1552 + 1548 = 3128 with raw offset
        // 4 + 572 + 568 = 1144.
        EXPECT_EQ(host32(all.data, 28 + 1552 * i + 1548), host32(raw.data, 4 + 572 * i + 568)) << names[i];
    }
    VTQ_CLS_STAT cls{};
    int size = sizeof cls;
    ASSERT_EQ(0, apicl_clsstat_get(h, &cls, &size));
    EXPECT_EQ(size, 12);
    // The same cluster-wide value as at offset 24 of the record for all servers.
    EXPECT_EQ(cls.color, 3u);

    // per-server arrays in that order; the size needed comes with a short buffer
    auto grp = [&](const char *g) {
        return size_query([&](void *b, int *s) { return apicl_grpstat_srv_get(h, g, static_cast<VTQ_GRPSRV_STAT *>(b), s); });
    };
    Got g1 = grp("g1");
    ASSERT_EQ(g1.result, 0);
    // 532 fixed bytes and three 4-byte states, s1 at 532, s2 at 536 and s3 at 540. The polling
    // below tests for the same total, 544.
    ASSERT_EQ(g1.data.size(), 532u + 12);
    EXPECT_EQ(cstr(g1.data, 0, 256), "g1");
    EXPECT_EQ(host32(g1.data, 532), 2u);
    EXPECT_EQ(host32(g1.data, 536), 1u);
    EXPECT_EQ(host32(g1.data, 528), 1u);  // online on s2
    Got r1 = size_query([&](void *b, int *s) { return apicl_rscstat_srv_get(h, "fip1", static_cast<VTQ_RSCSRV_STAT *>(b), s); });
    ASSERT_EQ(r1.result, 0);
    ASSERT_EQ(r1.data.size(), 532u + 12);
    EXPECT_EQ(cstr(r1.data, 0, 256), "fip1");
    EXPECT_EQ(host32(r1.data, 532), 2u);
    EXPECT_EQ(host32(r1.data, 536), 1u);
    Got m1 = size_query([&](void *b, int *s) { return apicl_monstat_srv_get_ex(h, "m1", static_cast<VTQ_MONSRV_STAT *>(b), s); });
    ASSERT_EQ(m1.result, 0);
    // The fixed part of a monitor record is 536 bytes, four more than for groups and resources, so
    // the state of s1 is at 536 here.
    ASSERT_EQ(m1.data.size(), 536u + 12);
    EXPECT_EQ(cstr(m1.data, 0, 256), "m1");
    EXPECT_EQ(host32(m1.data, 512), 1u);  // recovery disabled cluster-wide
    EXPECT_EQ(host32(m1.data, 536), 0u);
    EXPECT_EQ(host32(m1.data, 540), 4u);
    EXPECT_EQ(host32(m1.data, 532), 3u);  // normal on s1, error on s2: caution

    // a status change: the group moves to s1
    shm("s2", "set group g1 state 2");
    // s2 was taken down first, so the tables at no moment show g1 online on both servers.
    shm("s1", "set group g1 state 1");
    EXPECT_TRUE(signal_daemon("s1", SIGUSR2));  // the cache forgets what it stored
    // The signal is handled in the daemon's own time, so one query straight after it could still
    // see the old states. The size is tested before the offsets, which keeps a failed fetch from
    // being read past its end.
    EXPECT_TRUE(eventually([&] {
        Got g = grp("g1");
        return g.result == 0 && g.data.size() == 544 && host32(g.data, 532) == 1 && host32(g.data, 536) == 2;
    }));

    // network partition and forced stop as s1 observes them
    Got np = size_query([&](void *b, int *s) { return apicl_npstat_get_ex(h, "np1", "s1", static_cast<VTQ_NP_STAT *>(b), s); });
    Reply rawnp = request("s1", 87, cat({text("np1", 256), text("s1", 256)}));
    ASSERT_EQ(np.result, 0);
    ASSERT_EQ(rawnp.result, 0u) << rawnp.out;
    ASSERT_EQ(np.data.size(), 540u + 12);
    EXPECT_EQ(cstr(np.data, 8, 256), "np1");
    EXPECT_EQ(host32(np.data, 536), host32(rawnp.data, 572));
    // The states depend on what the daemon observes, so the raw answer serves as the expected
    // value. The client packs them into 4-byte entries from 540, while the raw records are 568
    // bytes wide from 580: for s2, offset 544 against 580 + 568 + 564 = 1712.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(host32(np.data, 540 + 4 * i), host32(rawnp.data, 580 + 568 * i + 564));
    Got fs = size_query([&](void *b, int *s) { return apicl_fststat_get(h, "s1", static_cast<VTQ_FST_STAT *>(b), s); });
    Reply rawfs = request("s1", 90, text("s1", 256));
    ASSERT_EQ(fs.result, 0);
    ASSERT_EQ(rawfs.result, 0u) << rawfs.out;
    ASSERT_EQ(fs.data.size(), 1540u + 12);
    EXPECT_EQ(cstr(fs.data, 0, 256), "fst1");
    EXPECT_EQ(host32(fs.data, 1536), host32(rawfs.data, 564));
    // The same packing with other bases: for s3, offset 1540 + 8 = 1548 against 572 + 2 * 568 +
    // 564 = 2272.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(host32(fs.data, 1540 + 4 * i), host32(rawfs.data, 572 + 568 * i + 564));
    EXPECT_EQ(0, apicl_close(h));
}

// A daemon that is gone: the open handle answers AC_ERROR_DOWN and is dead
// afterwards; a new connection is refused with AC_ERROR_DOWN.
TEST_F(LabApicl, AGoneDaemonAnswersDown) {
    ASSERT_NO_FATAL_FAILURE(start("s1"));
    APICL_HANDLE h = connect();
    ASSERT_NE(h, nullptr);
    VTQ_CLS_STAT cls{};
    int size = sizeof cls;
    // Shows that the handle works before the daemon is killed, so the error that follows comes
    // from the kill.
    ASSERT_EQ(0, apicl_clsstat_get(h, &cls, &size));
    kill_daemon("s1");
    size = sizeof cls;
    EXPECT_EQ(AC_ERROR_DOWN, apicl_clsstat_get(h, &cls, &size));
    EXPECT_EQ(size, 0);
    size = 0;
    // The order of the two calls matters: the first one after the kill finds the connection lost
    // and answers AC_ERROR_DOWN, and later ones on the same handle answer AC_ERROR_NOTCONN.
    EXPECT_EQ(AC_ERROR_NOTCONN, apicl_srv_enum(h, nullptr, &size));
    apicl_close(h);
    APICL_HANDLE h2 = nullptr;
    EXPECT_EQ(AC_ERROR_DOWN, apicl_connect_ib("localhost", &h2));
    EXPECT_EQ(h2, nullptr);
}

// The operation calls and the telemetry readers work on the server's tree.
TEST_F(LabApicl, OperationsAndMetricsUseTheInstallTree) {
    // Neither a daemon nor a handle is needed: the calls leave a line in operations.log under the
    // tree that VTQ_INSTALL_DIR names.
    EXPECT_EQ(0, apiclw_grp_move_async("s1", "s2", "g1", 0));
    EXPECT_EQ(0, apiclw_mon_ctrl("s3", nullptr, "m1", 3, 0));
    std::string log = file_text(lab_ + "/s1/work/apicl/operations.log");
    EXPECT_NE(log.find(" apiclw_grp_move_async(\"s1\", \"s2\", \"g1\", 0)\n"), std::string::npos) << log;
    // A null server argument is logged as the bare word NULL, without the quotes that strings get.
    EXPECT_NE(log.find(" apiclw_mon_ctrl(\"s3\", NULL, \"m1\", 3, 0)\n"), std::string::npos) << log;

    // An ofstream does not create missing directories, so the directory has to exist first. The
    // streams below are temporaries, closed at the end of their statements, so the data is in the
    // files before the readers open them.
    fs::create_directories(lab_ + "/s1/work/telem");
    std::ofstream(lab_ + "/s1/work/telem/grp_uptime") << "g1\ts2\t86400\ng2\ts1\t5\n";
    std::ofstream(lab_ + "/s1/work/telem/applytime") << "2026/12/17 09:00:00\n";
    int size = 0;
    ASSERT_EQ(TELEM_SUCCESS, telem_mtrc_get_grp_uptime("", nullptr, &size));
    // One record per line of the file, 2 * 516 = 1032 bytes. Here the size query itself answers
    // success, and size goes into the next call unchanged as the capacity.
    ASSERT_EQ(size, 2 * 516);
    std::vector<TELEM_MTRC_UPTIME_INFO> recs(2);
    ASSERT_EQ(TELEM_SUCCESS, telem_mtrc_get_grp_uptime("", recs.data(), &size));
    EXPECT_STREQ(recs[0].srvname, "s2");
    EXPECT_EQ(recs[0].uptime, 86400);
    // The reader takes no size, so the array must be large enough: the text needs 19 characters
    // and the terminator. The comparison also shows that the newline in the file is dropped.
    char applied[26];
    ASSERT_EQ(TELEM_SUCCESS, telem_mtrc_get_applytime(applied));
    EXPECT_STREQ(applied, "2026/12/17 09:00:00");
}

}  // namespace
