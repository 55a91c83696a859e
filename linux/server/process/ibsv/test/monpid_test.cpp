// The process-id monitor's information (request 21, type "pidw"): the pid is
// asked by peer talk from the server where the watched resource is online.
// The peers are a scripted API server on loopback that answers per talk
// code; the node states come from a real node table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ibsv.h"
#include "ibsv_cachectrl.h"
#include "log_records.h"
#include "rc_api_conf2.h"
#include "rc_talk.h"
#include "rc_trace.h"
#include "vtq_testtree.h"
#include "vtqapi_direct.h"
#include "vtqapicl.h"
#include "vtqipc.h"
#include "vtqxml.h"

namespace {

using vtq::test::InstallTree;
using Bytes = std::vector<unsigned char>;

uint32_t get_be32(const unsigned char *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
Bytes be32(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// What the scripted peers answer: the resource state, the free data, and
// whether each talk is refused.
struct Peers {
    std::mutex mu;
    int rscstat = 1;
    Bytes freedata;
    int refuse = 0;  // an RC_ERROR_* answer for every talk, 0 none
    std::vector<std::pair<uint32_t, std::string>> asked;  // talk code and name
} g_peers;

int peer_entry(int code, void *idata, int idatasize, void **odata, int *odatasize) {
    std::lock_guard<std::mutex> lk(g_peers.mu);
    if (code != 0 || idatasize < 36) return RC_ERROR_OTHER;
    auto *p = static_cast<const unsigned char *>(idata);
    uint32_t talk = get_be32(p);
    g_peers.asked.emplace_back(talk, std::string(reinterpret_cast<const char *>(p + 4), strnlen(reinterpret_cast<const char *>(p + 4), 32)));
    if (g_peers.refuse != 0) return g_peers.refuse;
    Bytes reply = talk == RC_TALKCTL_GET_RSC_STAT ? be32(static_cast<uint32_t>(g_peers.rscstat)) : g_peers.freedata;
    *odata = std::calloc(1, reply.size() + 1);
    if (!reply.empty()) std::memcpy(*odata, reply.data(), reply.size());
    *odatasize = static_cast<int>(reply.size());
    return 0;
}

class IbsvMonPid : public ::testing::Test {
protected:
    void SetUp() override {
        maxsrvnum = 4;
        maxhbnum = maxbmchbnum = maxnpnum = maxfstnum = 2;
        maxgrpnum = maxrscnum = maxmonnum = 2;
        std::snprintf(gibsvpolinfo.instpath, sizeof gibsvpolinfo.instpath, "%s", tree_.dir().c_str());
        std::snprintf(rc_localsrvname, sizeof rc_localsrvname, "s1");
        tree_.write_file("etc/cluster.key", std::string(32, 'k'), 0600);
        vtq::api::ServerOptions opt;
        opt.tcp_addr = "127.0.0.1";
        opt.key_file = tree_.path("etc/cluster.key");
        ASSERT_EQ(vtq::api::apisv_init_ex(peer_entry, CONN_MODE_IB, opt), 0);
        const std::string port = std::to_string(vtq::api::apisv_tcp_port());
        const std::string dev = "<device name=\"0\"><type>lan</type><info>127.0.0.1</info></device>";
        tree_.write_config("<ibsv><log><level>63</level><size>4000000</size></log></ibsv>"
                           "<cluster><name>c</name><heartbeat><timeout>5000</timeout></heartbeat>"
                           "<api><ibport>" + port + "</ibport></api></cluster>" +
                           "<server name=\"s1\"><priority>0</priority>" + dev + "</server>"
                           "<server name=\"s2\"><priority>1</priority>" + dev + "</server>"
                           "<heartbeat><types name=\"lankhb\"/><lankhb name=\"hb1\"/></heartbeat>"
                           "<monitor><types name=\"pidw\"/><pidw name=\"pw\"><target>" + target_ +
                           "</target><polling><timing>1</timing><interval>5</interval><timeout>60</timeout>"
                           "<reconfirmation>0</reconfirmation></polling><relation><type>rsc</type><name>exec1</name>"
                           "</relation><emergency><action>1</action><threshold><restart>0</restart><fo>1</fo>"
                           "</threshold></emergency><firstmonwait>0</firstmonwait><proctrl><priority>0</priority>"
                           "</proctrl><param1><name>pid</name><type>1</type><size>4</size><path>parameters/pid</path>"
                           "<display>0</display></param1><parameters><pid>77</pid></parameters></pidw></monitor>");
        ASSERT_EQ(xmllib_init("VTQ_TYPE_IBSV"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(rc_trace_open_forib(), 0);
        vtqipc_limits lim;
        vtqipc_default_limits(&lim);
        lim.server = 4;
        ASSERT_EQ(vtqipc_create_all(&lim), 0);
        ASSERT_EQ(vtqipc_attach_all(), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s1", 0), 0);
        ASSERT_EQ(vtqipc_nm_add_server("s2", 1), 0);
        gshmnm_isattached = gshmrm_isattached = gshmcm_isattached = gsem_isattached = 1;
        ASSERT_EQ(ibsv_cache_allocate(), 0);
        ASSERT_EQ(ibsv_cache_create(), 0) << testing::PrintToString(ibsvtest::log_texts(tree_));
        ASSERT_EQ(apicl_init("ibsvmonpid"), 0);
        rc_grpint_apiclflg = 1;
        pthread_mutex_lock(&ibsv_cachectl_mutex);
        ibsv_connect_allsrv();
        pthread_mutex_unlock(&ibsv_cachectl_mutex);
        std::lock_guard<std::mutex> lk(g_peers.mu);
        g_peers.rscstat = 1;
        g_peers.freedata = Bytes(128, 0);
        g_peers.refuse = 0;
        g_peers.asked.clear();
    }
    void TearDown() override {
        rc_grpint_apiclflg = 0;
        ibsv_disconnect_allsrv();
        apicl_term("ibsvmonpid");
        apisv_term();
        gshmnm_isattached = gshmrm_isattached = gshmcm_isattached = gsem_isattached = 0;
        vtqipc_detach_all();
        vtqipc_remove_all();
        rc_trace_close_forib();
        xmllib_unload_config();
        xmllib_term();
        ibsv_cache_free();
    }
    // Request 21 for "pw": the result and the pid at offset 1144.
    int pid(int *ret) {
        char name[] = "pw";
        void *out = nullptr;
        int size = 0;
        *ret = rc_api_get_mon_info(name, sizeof name, &out, &size);
        unsigned v = 0xdeadbeef;
        if (*ret == 0) {
            EXPECT_EQ(size, 1164);
            std::memcpy(&v, static_cast<char *>(out) + 1144, 4);
            std::free(out);
        }
        return static_cast<int>(v);
    }
    size_t asked() {
        std::lock_guard<std::mutex> lk(g_peers.mu);
        return g_peers.asked.size();
    }
    std::string target_ = "exec1";
    InstallTree tree_;
};

TEST_F(IbsvMonPid, PidFromTheServerWhereTheResourceIsOnline) {
    // s1 offline in the node table: not asked; s2 answers state online and
    // free data beginning 00 00 01 00.
    ASSERT_EQ(vtqipc_nm_set_nodestat("s1", 2), 0);
    ASSERT_EQ(vtqipc_nm_set_nodestat("s2", 1), 0);
    g_peers.freedata[2] = 1;
    g_peers.freedata[4] = 0x7f;  // beyond the four bytes of the pid
    int ret = -1;
    EXPECT_EQ(pid(&ret), 256) << testing::PrintToString(ibsvtest::log_texts(tree_));
    EXPECT_EQ(ret, 0);
    ASSERT_EQ(asked(), 2u);  // the state and the free data, from s2 alone
    EXPECT_EQ(g_peers.asked[0], (std::pair<uint32_t, std::string>{RC_TALKCTL_GET_RSC_STAT, "exec1"}));
    EXPECT_EQ(g_peers.asked[1], (std::pair<uint32_t, std::string>{RC_TALKCTL_GET_RSC_FREE, "exec1"}));

    // both up: s1 is this server and answers from its own resource table
    // (resource online, free data 00 00 30 39); the walk ends there
    ASSERT_EQ(vtqipc_nm_set_nodestat("s1", 1), 0);
    ASSERT_EQ(vtqipc_rm_add_group("g1"), 0);
    ASSERT_EQ(vtqipc_rm_add_rsc("g1", "exec", "exec1"), 0);
    ASSERT_EQ(vtqipc_rm_set_rscstat("g1", "exec", "exec1", 1), 0);
    const unsigned char local_free[8] = {0, 0, 0x30, 0x39, 1, 2, 3, 4};
    ASSERT_EQ(shmrm_setrscfree(nullptr, nullptr, "exec1", local_free, sizeof local_free), 0);
    g_peers.asked.clear();
    EXPECT_EQ(pid(&ret), 12345);
    EXPECT_EQ(asked(), 0u);
    // offline here: the walk goes on to s2
    ASSERT_EQ(vtqipc_rm_set_rscstat("g1", "exec", "exec1", 2), 0);
    g_peers.freedata[0] = 0x01;
    EXPECT_EQ(pid(&ret), 0x01000100);
    EXPECT_EQ(asked(), 2u);
}

TEST_F(IbsvMonPid, NoOnlineServerOrFailedTalksGivePidZero) {
    ASSERT_EQ(vtqipc_nm_set_nodestat("s1", 1), 0);
    ASSERT_EQ(vtqipc_nm_set_nodestat("s2", 1), 0);
    g_peers.freedata[3] = 9;
    g_peers.rscstat = 2;  // offline everywhere
    int ret = -1;
    EXPECT_EQ(pid(&ret), 0);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(asked(), 1u);  // one state talk to s2 (s1, this server, does not hold the resource)
    g_peers.rscstat = 1;
    g_peers.refuse = RC_ERROR_SHM;
    EXPECT_EQ(pid(&ret), 0);
    EXPECT_EQ(ret, 0);
    // free data shorter than a pid: no pid taken from it
    g_peers.refuse = 0;
    g_peers.freedata = Bytes(2, 1);
    EXPECT_EQ(pid(&ret), 0);
    EXPECT_EQ(ret, 0);
}

TEST_F(IbsvMonPid, NodeTableThatCannotBeReadFailsTheRequest) {
    vtqipc_detach_all();
    vtqipc_remove_all();
    int ret = 0;
    pid(&ret);
    EXPECT_EQ(ret, RC_ERROR_SHM);
    EXPECT_EQ(asked(), 0u);
}

// Request 49 for a process-id monitor: the first value is the live pid, not
// the configured one.
TEST_F(IbsvMonPid, ParameterValuesCarryTheLivePid) {
    ASSERT_EQ(vtqipc_nm_set_nodestat("s1", 2), 0);
    ASSERT_EQ(vtqipc_nm_set_nodestat("s2", 1), 0);
    g_peers.freedata[2] = 2;
    std::vector<char> in(544, 0);
    std::memcpy(in.data(), "pw", 2);
    void *out = nullptr;
    int size = 0;
    ASSERT_EQ(rc_api_get_monvals(in.data(), static_cast<int>(in.size()), &out, &size), 0);
    ASSERT_EQ(size, 312);
    int v = 0;
    std::memcpy(&v, static_cast<char *>(out) + 304, 4);
    EXPECT_EQ(v, 512);
    std::free(out);
    EXPECT_TRUE([&] {
        for (auto &l : ibsvtest::log_texts(tree_))
            if (l == "get pid(512).") return true;
        return false;
    }());
}

class IbsvMonPidLongTarget : public IbsvMonPid {
protected:
    void SetUp() override {
        target_ = std::string(32, 'r');
        IbsvMonPid::SetUp();
    }
};

TEST_F(IbsvMonPidLongTarget, TargetOf32CharactersFails) {
    ASSERT_EQ(vtqipc_nm_set_nodestat("s2", 1), 0);
    int ret = 0;
    pid(&ret);
    EXPECT_EQ(ret, RC_ERROR_XML);
    EXPECT_EQ(asked(), 0u);
}

}  // namespace
