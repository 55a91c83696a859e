// Cluster operations: the arguments of every operation call as the worker
// builds them from a request's data and a small cluster map, the checks of
// the time-out extension, the lookups of current servers, the calls on every
// server, and how failures end an operation.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "rstd_ope.h"
#include "vtqapicl.h"

namespace {

// A cluster map of the test's own and a record of the calls made.
struct Fake {
    // The order counts: calls made on every server and the simulation list follow it, so the
    // fixture puts s3 first to tell map order from name order.
    std::vector<RstdOpeServer> servers;
    std::map<std::string, std::string> grp_current;  // group -> current server or "None"
    struct Rsc {
        std::string current, type, group;
    };
    std::map<std::string, Rsc> rsc;
    int init_result = 0;
    int gather_result = 0;
    // The number refers to the position in calls, so clearing that list starts the count again.
    // The value 0 matches no call, and nothing fails.
    int fail_call = 0;  // the n-th call (1-based) fails with fail_code
    int fail_code = AC_ERROR_OTHER;
    // Each gather, failed or not, must be paired with a release; tests compare the two counters.
    int gathers = 0, releases = 0;
    std::vector<std::string> calls;
};
// The functions in fake_env capture nothing and ignore their context argument, so they reach the
// test's data through this pointer. It is set only while a test of the fixture runs.
Fake *g = nullptr;

// A null argument is written as "NULL", so the expected texts can tell an omitted server from an
// empty name; building a string from a null pointer is not allowed.
std::string s(const char *p) { return p != nullptr ? p : "NULL"; }

int record(const std::string &call) {
    // The call is stored before the comparison, so the list size is already the 1-based number of
    // this call. A failing call is therefore still visible in the record.
    g->calls.push_back(call);
    return static_cast<int>(g->calls.size()) == g->fail_call ? g->fail_code : 0;
}

RSTD_OPE_ENV fake_env() {
    RSTD_OPE_ENV e{};
    e.api_init = [](void *) { return g->init_result; };
    e.gather = [](void *, int) {
        // Counted before the result is returned, so a gather that fails is counted as well.
        ++g->gathers;
        return g->gather_result;
    };
    e.servers = [](void *) { return g->servers; };
    e.current_grpsrv = [](void *, const char *grp, char srv[256]) {
        // An unknown group gives "-" and 29, a group that runs nowhere gives "None" and 0. The
        // worker has to treat the two differently, and the group tests check both.
        auto it = g->grp_current.find(grp);
        std::snprintf(srv, 256, "%s", it == g->grp_current.end() ? "-" : it->second.c_str());
        return it == g->grp_current.end() ? 29 : 0;
    };
    e.current_rscsrv = [](void *, const char *rsc, char srv[256]) {
        auto it = g->rsc.find(rsc);
        std::snprintf(srv, 256, "%s", it == g->rsc.end() ? "-" : it->second.current.c_str());
        return it == g->rsc.end() ? 30 : 0;
    };
    e.rsc_info = [](void *, const char *rsc, char type[32], char grp[32]) {
        auto it = g->rsc.find(rsc);
        if (it == g->rsc.end()) {
            // As in the real lookup tested in map_test.cpp, an unknown resource sets the group to
            // "-" and leaves the type untouched.
            std::snprintf(grp, 32, "-");
            return 30;
        }
        std::snprintf(type, 32, "%s", it->second.type.c_str());
        std::snprintf(grp, 32, "%s", it->second.group.c_str());
        return 0;
    };
    e.release = [](void *) { ++g->releases; };
    e.allsrv_start = [](const char *me, int a) {
        return record("allsrv_start(" + s(me) + "," + std::to_string(a) + ")");
    };
    e.allsrv_stop = [](const char *me, int a) {
        return record("allsrv_stop(" + s(me) + "," + std::to_string(a) + ")");
    };
    e.allto_extend = [](const char *me, uint32_t r, uint32_t t) {
        return record("allto_extend(" + s(me) + "," + std::to_string(r) + "," + std::to_string(t) + ")");
    };
    e.srv_start = [](const char *me, const char *sv, int f) {
        return record("srv_start(" + s(me) + "," + s(sv) + "," + std::to_string(f) + ")");
    };
    e.srv_stop = [](const char *sv, int a) { return record("srv_stop(" + s(sv) + "," + std::to_string(a) + ")"); };
    e.obj_ctrl = [](const char *me, const char *sv, int o, int a) {
        return record("obj_ctrl(" + s(me) + "," + s(sv) + "," + std::to_string(o) + "," + std::to_string(a) + ")");
    };
    e.npsimu_ctrl = [](const char *me, int a, char **names, int n) {
        std::string c = "npsimu_ctrl(" + s(me) + "," + std::to_string(a) + ",[";
        for (int i = 0; i < n; ++i) c += (i ? " " : "") + s(names[i]);
        // A null list is shown as NULL and an empty but allocated one as []. The worker is
        // expected to pass null with a count of 0.
        if (names == nullptr) c += "NULL";
        return record(c + "]," + std::to_string(n) + ")");
    };
    e.grp_start_async = [](const char *sv, const char *gr, int f) {
        return record("grp_start(" + s(sv) + "," + s(gr) + "," + std::to_string(f) + ")");
    };
    e.grp_stop_async = [](const char *sv, const char *gr, int f) {
        return record("grp_stop(" + s(sv) + "," + s(gr) + "," + std::to_string(f) + ")");
    };
    e.grp_move_async = [](const char *from, const char *to, const char *gr, int f) {
        return record("grp_move(" + s(from) + "," + s(to) + "," + s(gr) + "," + std::to_string(f) + ")");
    };
    e.rsc_start_async = [](const char *sv, const char *r, const char *t, const char *gr, int f) {
        return record("rsc_start(" + s(sv) + "," + s(r) + "," + s(t) + "," + s(gr) + "," + std::to_string(f) + ")");
    };
    e.rsc_stop_async = [](const char *sv, const char *r, const char *t, const char *gr, int f) {
        return record("rsc_stop(" + s(sv) + "," + s(r) + "," + s(t) + "," + s(gr) + "," + std::to_string(f) + ")");
    };
    e.mon_ctrl = [](const char *sv, const char *t, const char *m, int a, int f) {
        return record("mon_ctrl(" + s(sv) + "," + s(t) + "," + s(m) + "," + std::to_string(a) + "," +
                      std::to_string(f) + ")");
    };
    return e;
}

class Ope : public ::testing::Test {
protected:
    void SetUp() override {
        g = &fake_;
        // Map order s3, s1, s2; s3 is in network-partition simulation.
        fake_.servers = {{"s3", 1 | 0x100000}, {"s1", 1}, {"s2", 2}};
        // g1 runs on s2 and g2 nowhere; fip1 and exec1 match their groups. Tests use the first
        // pair for calls that succeed and the second for operations that need a current server.
        fake_.grp_current = {{"g1", "s2"}, {"g2", "None"}};
        fake_.rsc = {{"fip1", {"s2", "fip", "g1"}}, {"exec1", {"None", "exec", "g2"}}};
    }
    void TearDown() override { g = nullptr; }

    // Runs one operation with limits ratio 5 and time 86400 s: its result.
    int run(int code, const char *data) { return rstd_ope_run(code, data, "s1", 5, 86400, fake_env()); }
    std::string calls() const {
        std::string all;
        // Calls are joined with ";" in the order made, and no call gives an empty string, which
        // the tables use as the expectation for a refused request.
        for (const auto &c : fake_.calls) all += (all.empty() ? "" : ";") + c;
        return all;
    }

    Fake fake_;
};

TEST_F(Ope, TimeOutExtensionChecksRatioAndTimeInOrder) {
    // Empty fields are skipped, so ",,2,,3H," is 2 and 3H. The number's prefix sets its base:
    // 0x10m is 16 minutes or 960 s, 010M is 8 minutes or 480 s. Both limits are inclusive: 5 and
    // 86400 s pass, 6 and 1441m (86460 s) do not. "none" gives a time of 0, yet 0h is refused.
    struct Case {
        const char *data;
        int result;
        const char *call;  // "" = no call
    } cases[] = {
        {"2,3h", 0, "allto_extend(s1,2,10800)"},
        {"2,none", 0, "allto_extend(s1,2,0)"},
        {"2,0x10m", 0, "allto_extend(s1,2,960)"},
        {"2,010M", 0, "allto_extend(s1,2,480)"},
        {",,2,,3H,", 0, "allto_extend(s1,2,10800)"},
        {"5,1d", 0, "allto_extend(s1,5,86400)"},
        {"2,1440m", 0, "allto_extend(s1,2,86400)"},
        {"2,24h,ignored", 0, "allto_extend(s1,2,86400)"},
        {"0,3h", 17, ""},
        {"6,3h", 17, ""},
        {"2a,3h", 17, ""},
        {"none,3h", 17, ""},
        {"2,3", 17, ""},
        {"2,3hh", 17, ""},
        {"2,3x", 17, ""},
        {"2,0h", 17, ""},
        {"2,2d", 17, ""},
        {"2,1441m", 17, ""},
        {"2", 17, ""},
        {"", 17, ""},
        {",,,", 17, ""},
        // 4294967297 hours would read as 1 hour when cut to 32 bits.
        {"2,4294967297h", 17, ""},
        {"2,-1h", 17, ""},
    };
    for (const auto &c : cases) {
        // Clearing the record for each row lets the comparison see just the calls of that row.
        fake_.calls.clear();
        EXPECT_EQ(run(REQ_RSTAPI_CLS_ACT_RATIO_SET, c.data), c.result) << c.data;
        EXPECT_EQ(calls(), c.call) << c.data;
    }
    EXPECT_EQ(fake_.gathers, 0) << "the extension needs no cluster map";
}

TEST_F(Ope, OperationsWithoutAnObjectPassTheirFixedArguments) {
    struct Case {
        int code;
        const char *data;
        const char *call;
    } cases[] = {
        {1002, "", "allsrv_start(s1,4097)"},         {1003, "", "allsrv_stop(s1,16777217)"},
        {1004, "x", "allsrv_stop(s1,16777219)"},     {1005, "", "allsrv_stop(s1,16777218)"},
        {1006, "", "allsrv_stop(s1,16777220)"},      {1007, "", "allsrv_start(s1,2)"},
        {1010, "", "allto_extend(s1,1,0)"},          {1010, "3,2h", "allto_extend(s1,1,0)"},
        {1108, "", "npsimu_ctrl(s1,0,[NULL],0)"},    {1103, "s2", "srv_start(s1,s2,1)"},
        {1104, "s2,s3", "srv_stop(s2,16777217)"},    {1105, "s3", "obj_ctrl(s1,s3,16,5)"},
        {1106, ",s3,", "obj_ctrl(s1,s3,16,3)"},      {1203, "g1", "grp_start(NULL,g1,0)"},
        {1203, "g1,none", "grp_start(NULL,g1,0)"},   {1203, "g1,s2", "grp_start(s2,g1,0)"},
        {1403, "m1", "mon_ctrl(NULL,NULL,m1,1,0)"},  {1404, "m1,s2", "mon_ctrl(s2,NULL,m1,2,0)"},
        {1405, "m1,s2", "mon_ctrl(s2,NULL,m1,3,0)"}, {1406, "m1,s1", "mon_ctrl(s1,NULL,m1,4,0)"},
    };
    // Several rows carry data the operation must not use: 1010 ignores a ratio and time, 1104
    // takes the first server only. For 1203, "none" in second place counts as no server and
    // becomes NULL.
    for (const auto &c : cases) {
        fake_.calls.clear();
        EXPECT_EQ(run(c.code, c.data), 0) << c.code << " " << c.data;
        EXPECT_EQ(calls(), c.call) << c.code << " " << c.data;
    }
}

TEST_F(Ope, AnOperationOnAnObjectNeedsItsName) {
    for (int code : {1103, 1107, 1203, 1204, 1303, 1304, 1405}) {
        // "none" in first place is a missing name, and the s1 after it does not move up to replace
        // it. All these are refused before a map is gathered, as the count at the end shows.
        for (const char *data : {"", ",,,", "none", "none,s1"}) {
            fake_.calls.clear();
            EXPECT_EQ(run(code, data), 17) << code << " '" << data << "'";
            EXPECT_EQ(calls(), "") << code << " '" << data << "'";
        }
    }
    EXPECT_EQ(fake_.gathers, 0);
}

TEST_F(Ope, SimulationStartKeepsTheServersAlreadyInSimulationInMapOrder) {
    // s3 already carries the simulation bit 0x100000 and must stay in the list, since the call
    // passes the complete set. The result is s3 then s2: map order, not the requested server
    // first.
    EXPECT_EQ(run(1107, "s2"), 0);
    EXPECT_EQ(calls(), "npsimu_ctrl(s1,1,[s3 s2],2)");
    fake_.calls.clear();
    EXPECT_EQ(run(1107, "s3"), 0) << "a server both named and in simulation is listed once";
    EXPECT_EQ(calls(), "npsimu_ctrl(s1,1,[s3],1)");
    fake_.calls.clear();
    // Removing the bit from s3 leaves no server in simulation, so an unknown name produces a null
    // list with count 0, and the call is still made.
    fake_.servers[0].stat2 = 1;
    EXPECT_EQ(run(1107, "sx"), 0) << "a name that is no server adds nothing";
    EXPECT_EQ(calls(), "npsimu_ctrl(s1,1,[NULL],0)");
    EXPECT_EQ(fake_.gathers, 3);
    EXPECT_EQ(fake_.releases, 3);
}

TEST_F(Ope, GroupStopAndMoveActOnTheCurrentServer) {
    struct Case {
        int code;
        const char *data;
        int result;
        const char *call;
    } cases[] = {
        {1204, "g1", 0, "grp_stop(s2,g1,0)"},
        {1204, "g1,s3", 0, "grp_stop(s3,g1,0)"},
        {1204, "gx", 29, ""},
        // A group that runs nowhere has no server to stop it on.
        {1204, "g2", 17, ""},
        {1205, "g1,s3", 0, "grp_move(s2,s3,g1,0)"},
        {1205, "g1", 0, "grp_move(s2,NULL,g1,0)"},
        {1205, "gx,s3", 29, ""},
        {1205, "g2,s3", 17, ""},
    };
    // A stop goes to the server named in the request, or to the current one if none is named. A
    // move takes its source from the map in each case, and a missing target becomes NULL. The
    // lookup's 29 is passed on unchanged.
    for (const auto &c : cases) {
        fake_.calls.clear();
        EXPECT_EQ(run(c.code, c.data), c.result) << c.code << " " << c.data;
        EXPECT_EQ(calls(), c.call) << c.code << " " << c.data;
    }
}

TEST_F(Ope, ResourceOperationsNameTypeAndGroupFromTheMap) {
    struct Case {
        int code;
        const char *data;
        int result;
        const char *call;
    } cases[] = {
        {1303, "fip1", 0, "rsc_start(NULL,fip1,fip,g1,1)"},
        {1303, "fip1,s3", 0, "rsc_start(s3,fip1,fip,g1,1)"},
        {1303, "exec1", 0, "rsc_start(NULL,exec1,exec,g2,1)"},
        {1303, "rx", 30, ""},
        {1304, "fip1", 0, "rsc_stop(s2,fip1,fip,g1,1)"},
        {1304, "fip1,s3", 0, "rsc_stop(s2,fip1,fip,g1,1)"},
        {1304, "rx", 30, ""},
        {1304, "exec1", 17, ""},
        {1303, "-fip1", 17, ""},
        {1304, "--help", 17, ""},
    };
    // A start passes the requested server or NULL, so exec1, which runs nowhere, can be started. A
    // stop uses the current server even when the request names s3, and gives 17 if there is none.
    // A name with a leading dash is refused as 17, not looked up and reported as 30.
    for (const auto &c : cases) {
        fake_.calls.clear();
        EXPECT_EQ(run(c.code, c.data), c.result) << c.code << " " << c.data;
        EXPECT_EQ(calls(), c.call) << c.code << " " << c.data;
    }
}

TEST_F(Ope, MonitorDummyFailureWithoutServerGoesToEveryServerUntilOneFails) {
    EXPECT_EQ(run(1405, "m1"), 0);
    EXPECT_EQ(calls(), "mon_ctrl(s3,NULL,m1,3,0);mon_ctrl(s1,NULL,m1,3,0);mon_ctrl(s2,NULL,m1,3,0)");
    fake_.calls.clear();
    // The record was just cleared, so the second call is the one for s1. Its failure ends the
    // loop, and s2 is not called.
    fake_.fail_call = 2;
    EXPECT_EQ(run(1406, "m1"), 24);
    EXPECT_EQ(calls(), "mon_ctrl(s3,NULL,m1,4,0);mon_ctrl(s1,NULL,m1,4,0)");
}

TEST_F(Ope, FailedCallsMapToConnectionOrExecutionErrors) {
    struct Case {
        int code;
        int result;
    } cases[] = {
        {AC_ERROR_SOCK, 23},  {AC_ERROR_NOTCONN, 23}, {AC_ERROR_DISCON, 23},  {AC_ERROR_DOWN, 23},
        {AC_ERROR_PARAM, 24}, {AC_ERROR_OTHER, 24},   {AC_ERROR_TIMEOUT, 24}, {255, 24},
    };
    // Connection errors become 23 and other failures 24, including 255.
    fake_.fail_call = 1;
    for (const auto &c : cases) {
        // Clearing makes the group stop call number 1, which fails. The record is not cleared
        // before the next operation, so that one is call number 2 and succeeds.
        fake_.calls.clear();
        fake_.fail_code = c.code;
        EXPECT_EQ(run(1204, "g1"), c.result) << std::hex << c.code;
        EXPECT_EQ(run(1010, ""), 0) << "only the first call of the fake fails";
    }
}

TEST_F(Ope, SetUpAndGatherFailuresEndBeforeAnyCall) {
    fake_.init_result = 22;
    EXPECT_EQ(run(1002, ""), 22);
    EXPECT_EQ(run(1403, "m1"), 22);
    fake_.init_result = 0;
    fake_.gather_result = 23;
    // Without a server the monitor operation needs the map to know which servers to call, so a
    // failed gather stops it and its code becomes the result.
    EXPECT_EQ(run(1405, "m1"), 23);
    EXPECT_EQ(run(1204, "g1,s2"), 23) << "a group stop gathers also with a server given";
    EXPECT_EQ(calls(), "");
    EXPECT_EQ(fake_.releases, fake_.gathers) << "a map is released after a failed gather too";
}

TEST_F(Ope, AcceptCheckRefusesWhatCannotBeDone) {
    struct Case {
        int code;
        const char *data;
        int result;
        // The number of maps the check must gather: 0 where the data alone decides. A group stop
        // with a server needs none, but a move does, because its source comes from the map.
        int gathers;
    } cases[] = {
        {1204, "g1", 0, 1},     {1204, "g2", 17, 1},  {1204, "gx", 29, 1},    {1204, "g2,s1", 0, 0},
        {1205, "g2,s1", 17, 1}, {1205, "g1", 0, 1},   {1304, "exec1", 17, 1}, {1304, "rx", 30, 1},
        {1304, "fip1", 0, 1},   {1304, "-x", 17, 0},  {1303, "-x", 17, 0},    {1303, "exec1", 0, 0},
        {1203, "g2", 0, 0},     {1009, "0,1h", 0, 0}, {1204, "", 0, 0},       {1002, "", 0, 0},
    };
    // A pass is not a promise that the operation will succeed. The check accepts 1204 with empty
    // data, for example, while running it gives 17.
    for (const auto &c : cases) {
        fake_.gathers = fake_.releases = 0;
        EXPECT_EQ(rstd_ope_check(c.code, c.data, fake_env()), c.result) << c.code << " " << c.data;
        EXPECT_EQ(fake_.gathers, c.gathers) << c.code << " " << c.data;
        // Each gathered map must be released also when the check refuses the request.
        EXPECT_EQ(fake_.releases, c.gathers) << c.code << " " << c.data;
    }
    // A failed gather ends the check with the gather's own code instead of letting the request
    // through.
    fake_.gather_result = 23;
    EXPECT_EQ(rstd_ope_check(1205, "g1,s1", fake_env()), 23);
    EXPECT_EQ(calls(), "") << "the check makes no operation call";
}

}  // namespace
