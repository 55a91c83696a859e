// The network-partition and forced-stop gatherers of the cluster map
// against information base servers on three lab servers: the settings and
// detail records of each resource type, the configured forced-stop action,
// the statuses as each server sees them, forced stop switched off, no
// resources at all, and a failing call; every map is released (the leak
// checker of the sanitizer build sees what is not).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "clsmap.h"
#include "lab_ibsv.h"
#include "statdisp.h"
#include "trace.h"
#include "vtqapicl.h"
#include "vtqxml.h"

namespace {

using namespace lab_ibsv;

const char kDesc[] =
    "cluster cf\nserver s1\nserver s2\nserver s3\n"
    "heartbeat lankhb hb1\nset /root/cluster/heartbeat/timeout 5000\n"
    "set /root/networkpartition/types@pingnp\n"
    "set /root/networkpartition/types@majonp\n"
    "set /root/networkpartition/types@httpnp\n"
    "set /root/networkpartition/pingnp@np1/device 10200\n"
    "set /root/networkpartition/pingnp@np1/timeout 3\n"
    "set /root/networkpartition/pingnp@np1/interval 5\n"
    "set /root/networkpartition/pingnp@np1/count 4\n"
    "set /root/networkpartition/pingnp@np1/grp@0/list@0/ip 127.0.0.9\n"
    "set /root/networkpartition/majonp@mj/comment majority\n"
    "set /root/networkpartition/majonp@mj/device 10100\n"
    "set /root/networkpartition/httpnp@hz/device 10800\n"
    "set /root/networkpartition/httpnp@hz/host witness.example\n"
    "shm add np pingnp np1\nshm add np majonp mj\nshm add np httpnp hz\n"
    "shm add fst bmc fs1\n"
    "set /root/forcestop/env bmc\nset /root/forcestop/type fst\nset /root/forcestop/name fs1\n"
    "set /root/forcestop/comment fence\n"
    "set /root/forcestop/bmc/parameters/action BMC Power Off\n"
    "set /root/forcestop/bmc/parameters/actionitem/BMCPowerOff/name poweroff\n"
    "set /root/ibsv/log/level 31\n"
    "set /root/all/version 5.2.1\nset /root/all/edition X\n"
    "set /root/all/product P\nset /root/reg/dir reg\n";

// Server nodes of a map from the tail, the order of the server list.
std::vector<CMD_SRV_INFO *> nodes(CMD_CLS_MAP &m) {
    std::vector<CMD_SRV_INFO *> v;
    for (CMD_SRV_INFO *s = m.srvmap.pitail; s != nullptr; s = s->prev) v.push_back(s);
    return v;
}

std::vector<CMD_NP_STAT *> np_stats(CMD_SRV_INFO *s) {
    std::vector<CMD_NP_STAT *> v;
    for (CMD_NP_STAT *n = s->npmap.pstail; n != nullptr; n = n->prev) v.push_back(n);
    return v;
}

std::vector<uint32_t> cells(const unsigned int *stat, int n) { return std::vector<uint32_t>(stat, stat + n); }

std::string text_at(const void *rec, size_t off) { return std::string(static_cast<const char *>(rec) + off); }

class LabFnc : public LabIbsvBase {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        make_lab("vtqlabfnc", kDesc);
        all_online();
        // Partition states: s1 sees np1 on s3 down, s2 sees it unused there.
        for (const char *c : {"sv 0 1", "sv 1 1", "sv 2 2"}) shm("s1", std::string("set np np1 ") + c);
        for (const char *c : {"sv 0 1", "sv 1 1", "sv 2 15"}) shm("s2", std::string("set np np1 ") + c);
        for (const char *s : {"s1", "s2", "s3"}) shm(s, "set node fststat 1");
        for (const char *s : {"s1", "s2", "s3"}) start(s);

        // This process is a client on s1, as a status view there would be.
        setenv("VTQ_INSTALL_DIR", (lab_ + "/s1").c_str(), 1);
        traceopen("rstdfnc", 8, 0, nullptr);
        ASSERT_EQ(xmllib_init("rstd"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(apicl_init("rstd"), 0);
        ASSERT_EQ(apicl_connect_ib("localhost", &_apihandle), 0);
        srvmaxnum = 8;
    }
    void TearDown() override {
        freecls(&map_);
        if (_apihandle != nullptr) apicl_close(_apihandle);
        _apihandle = nullptr;
        apicl_term("rstd");
        while (xmllib_term() == 0) {
        }
        traceclose();
        unsetenv("VTQ_INSTALL_DIR");
        LabIbsvBase::TearDown();
    }
    // The server part of a map, as the map's own gatherers build it.
    void gather_servers() {
        VTQ_NAME *names = nullptr;
        ASSERT_EQ(getsrvname(&names, &map_.srvmap, _apihandle), 0);
        ASSERT_EQ(map_.srvmap.num, 3);
        int ret = getsrvinfo(names, &map_.srvmap, _apihandle);
        freepname(&names);
        ASSERT_EQ(ret, 0);
    }
    // The network-partition names, as the information base server lists them.
    std::vector<VTQ_NAME> np_names() {
        std::vector<VTQ_NAME> v(16);
        int size = static_cast<int>(v.size() * sizeof(VTQ_NAME));
        EXPECT_EQ(apicl_np_enum(_apihandle, nullptr, v.data(), &size), 0);
        v.resize(static_cast<size_t>(size) / sizeof(VTQ_NAME));
        return v;
    }
    void edit_config(const std::vector<std::pair<std::string, std::string>> &edits) {
        const std::string path = lab_ + "/s1/etc/vtq.conf";
        std::string t = file_text(path);
        for (const auto &[from, to] : edits) {
            auto at = t.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            t.replace(at, from.size(), to);
        }
        std::ofstream(path, std::ios::trunc) << t;
        ASSERT_EQ(xmllib_reload_config(), 0);
    }
    // The end of s1's daemon log, for a failure message.
    std::string log_tail() {
        std::string t = log("s1");
        return t.substr(t.size() > 6000 ? t.size() - 6000 : 0);
    }
    CMD_CLS_MAP map_{};
};

TEST_F(LabFnc, EveryServerNodeGetsPartitionAndForcedStop) {
    gather_servers();
    auto names = np_names();
    ASSERT_EQ(names.size(), 3u);
    ASSERT_EQ(getfncinfo(names.data(), &map_, static_cast<int>(names.size())), 0) << log_tail();

    const auto srv = nodes(map_);
    ASSERT_EQ(srv.size(), 3u);
    for (CMD_SRV_INFO *s : srv) {
        const std::string sname = s->pinfo->name;
        CMD_NP_MAP &np = s->npmap;
        ASSERT_EQ(np.num, 3) << sname;
        for (int i = 0; i < 3; ++i) {
            // VTQ_NP_INFO: name at 8, type at 264.
            const std::string type = text_at(&np.pinfo[i], 264);
            EXPECT_EQ(text_at(&np.pinfo[i], 8), names[static_cast<size_t>(i)].name) << sname;
            if (type == "pingnp") {
                ASSERT_NE(np.pdinfo[i].ppinginfo, nullptr) << sname;
                // Ping record: six int32, then address group 0 (three int32, addresses).
                EXPECT_EQ(text_at(np.pdinfo[i].ppinginfo, 36), "127.0.0.9") << sname;
            } else if (type == "httpnp") {
                ASSERT_NE(np.pdinfo[i].phttpinfo, nullptr) << sname;
                EXPECT_EQ(text_at(np.pdinfo[i].phttpinfo, 0), "witness.example") << sname;
            } else {
                EXPECT_EQ(type, "majonp");
                EXPECT_EQ(np.pdinfo[i].ppinginfo, nullptr) << "a majority resource has no detail";
            }
        }
        ASSERT_NE(s->fstmap.pinfo, nullptr);
        EXPECT_EQ(text_at(s->fstmap.pinfo, 544), "bmc");            // env
        EXPECT_EQ(text_at(s->fstmap.pinfo, 578), "BMC Power Off");  // action
        EXPECT_STREQ(s->fstmap.fstactname, "poweroff") << "looked up without the blanks";
        EXPECT_EQ(s->fstmap.pstat, nullptr) << "no status before getfncstat";
    }

    ASSERT_EQ(getfncstat(&map_), 0) << log_tail();
    // Seen for s1 (its own table) and for s2 (s2's table); np1 is one of the three.
    const std::vector<uint32_t> want[2] = {{1, 1, 2}, {1, 1, 15}};
    for (int k = 0; k < 2; ++k) {
        auto stats = np_stats(srv[static_cast<size_t>(k)]);
        ASSERT_EQ(stats.size(), 3u);
        EXPECT_EQ(srv[static_cast<size_t>(k)]->npmap.pstail->next, nullptr);
        EXPECT_EQ(srv[static_cast<size_t>(k)]->npmap.pshead->prev, nullptr);
        bool seen = false;
        for (size_t i = 0; i < stats.size(); ++i) {
            EXPECT_EQ(std::string(stats[i]->pstat->name), names[i].name) << "the list runs in name order from its tail";
            if (std::string(stats[i]->pstat->name) != "np1") continue;
            seen = true;
            EXPECT_EQ(cells(stats[i]->pstat->stat, 3), want[k]) << srv[static_cast<size_t>(k)]->pinfo->name;
        }
        EXPECT_TRUE(seen);
    }
    for (CMD_SRV_INFO *s : srv) {
        ASSERT_NE(s->fstmap.pstat, nullptr) << s->pinfo->name;
        EXPECT_STREQ(s->fstmap.pstat->name, "fs1");
    }
}

TEST_F(LabFnc, ForcedStopOffAndNoPartitionResources) {
    edit_config({{"<env>bmc</env>", ""}});
    gather_servers();
    ASSERT_EQ(getfncinfo(nullptr, &map_, 0), 0);
    for (CMD_SRV_INFO *s : nodes(map_)) {
        EXPECT_EQ(s->npmap.num, 0);
        EXPECT_EQ(s->npmap.pinfo, nullptr);
        EXPECT_EQ(s->npmap.pdinfo, nullptr);
        ASSERT_NE(s->fstmap.pinfo, nullptr) << "the forced-stop part is still gathered";
        EXPECT_EQ(text_at(s->fstmap.pinfo, 544), "disabled");
        EXPECT_STREQ(s->fstmap.fstactname, "");
    }
    ASSERT_EQ(getfncstat(&map_), 0);
    for (CMD_SRV_INFO *s : nodes(map_)) {
        EXPECT_EQ(s->npmap.pshead, nullptr);
        EXPECT_EQ(s->fstmap.pstat, nullptr) << "no forced-stop status while it is off";
    }
}

TEST_F(LabFnc, FailuresEndTheGatherAndTheMapIsStillReleased) {
    gather_servers();
    // An action without a configured item: the configuration's result.
    edit_config({{"<BMCPowerOff>", "<Other>"}, {"</BMCPowerOff>", "</Other>"}});
    auto names = np_names();
    EXPECT_EQ(getfncinfo(names.data(), &map_, static_cast<int>(names.size())), 0x3000000 | VTQ_XMLERR_NOTEXIST_PATH);
    freecls(&map_);

    map_ = CMD_CLS_MAP{};
    gather_servers();
    VTQ_NAME bad[2] = {};
    std::snprintf(bad[0].name, sizeof bad[0].name, "np1");
    std::snprintf(bad[1].name, sizeof bad[1].name, "nosuch");
    const int ret = getfncinfo(bad, &map_, 2);
    EXPECT_NE(ret, 0) << "an unknown resource fails the gather";
    EXPECT_NE(ret, 255);
    CMD_SRV_INFO *first = map_.srvmap.pitail;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->npmap.num, 2);
    EXPECT_NE(first->npmap.pdinfo[0].ppinginfo, nullptr) << "what was linked stays for the release";
}

}  // namespace
