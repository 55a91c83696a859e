// The gatherers of the cluster map against a scripted API client (the
// getters are defined here, so the client library's own are not linked):
// buffer sizes handed to every call, counts taken from what was received,
// value sets per server, size-query failures, and the release of a map left
// half-gathered. ASan checks that no call writes past its block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clsmap.h"

namespace {

// The scripted cluster.
struct Fake {
    // Scripts may change this list, but the status getters below mark index 1 and index 2 as the
    // current servers, so tests that check those need at least three servers, and no more than the
    // fixture's limit of 8.
    std::vector<std::string> servers{"s1", "s2", "s3", "s4"};
    std::vector<std::string> groups{"g1", "g2"};
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> rscs{
        {"g1", {{"r1", "exec"}, {"r2", "fip"}}}, {"g2", {}}};
    // An entry must hold no more values than there are servers: apicl_rsccom_get copies all of it
    // into a block it has checked for one 4-byte value per server only.
    std::map<std::string, std::vector<uint32_t>> srvsep;  // resource -> srvsep[]
    int devices = 2;
    int srvinfo_size = -1;          // the size a size query answers (-1: the real one)
    int grpstat_size_back = -1;     // the size a group status call hands back
    int enum_result = 0;            // result of the enumerations
    std::vector<int> grpstat_sizes;  // capacity handed to each group status call
    std::vector<int> enum_sizes;     // capacity handed to each enumeration
    int enum_dirty = 0;              // enumerations handed a buffer that was not all zero
    int enum_scribble = 0;           // bytes a failing enumeration writes first
    std::vector<std::string> rscvals_calls;
};
// Not owned. The getters ignore their handle and find the script through this pointer, so it must
// be set before a gatherer runs. The fixture points it at its own fake, and a test may swap in
// another.
Fake *g_fake = nullptr;

// Copies the terminating zero too and checks no bounds, so callers compare the capacity with their
// need first.
void put(void *buf, size_t off, const std::string &s) { std::memcpy(static_cast<char *>(buf) + off, s.c_str(), s.size() + 1); }

// Shared body of the enumerations. The capacity and the state of the buffer are recorded before
// any failure is played out, so failing calls are counted as well. The whole capacity is read, so
// a size larger than the real block shows up under ASan even when the names would fit.
int names(const std::vector<std::pair<std::string, std::string>> &v, void *buf, int *size) {
    g_fake->enum_sizes.push_back(*size);
    const auto *b = static_cast<const unsigned char *>(buf);
    for (int i = 0; i < *size; ++i)
        if (b[i] != 0) {
            // One count per call, however many bytes are dirty.
            ++g_fake->enum_dirty;
            break;
        }
    if (g_fake->enum_result != 0) {
        // The cap keeps the scripted damage inside the caller's block, so an ASan report points at
        // the gatherers and not at the fake.
        std::memset(buf, 'x', static_cast<size_t>(std::min(*size, g_fake->enum_scribble)));
        return g_fake->enum_result;
    }
    // An exact fit passes. An empty list needs 0 bytes and succeeds with *size set to 0.
    int need = static_cast<int>(v.size()) * CMD_NAME_SIZE;
    if (*size < need) return AC_ERROR_BUFFER;
    std::memset(buf, 0, static_cast<size_t>(need));
    for (size_t i = 0; i < v.size(); ++i) {
        put(buf, i * CMD_NAME_SIZE, v[i].first);
        // The second string is the resource type. Lists built by plain() leave it empty.
        put(buf, i * CMD_NAME_SIZE + 532, v[i].second);
    }
    *size = need;
    return 0;
}
std::vector<std::pair<std::string, std::string>> plain(const std::vector<std::string> &v) {
    std::vector<std::pair<std::string, std::string>> o;
    for (auto &s : v) o.push_back({s, ""});
    return o;
}
// A size-query answer of `need` bytes.
int sized(void *buf, int *size, int need) {
    // Serves both steps of a size query: a null or too small buffer gets the needed size back with
    // AC_ERROR_BUFFER, and the repeated call with a large enough block gets zeroed bytes and 0.
    if (buf == nullptr || *size < need) {
        *size = need;
        return AC_ERROR_BUFFER;
    }
    std::memset(buf, 0, static_cast<size_t>(need));
    *size = need;
    return 0;
}
int nsrv() { return static_cast<int>(g_fake->servers.size()); }

}  // namespace

extern "C" {
int apicl_clsinfo_get_ex(APICL_HANDLE, void *, int *) { return 0; }
int apicl_clsstat_get(APICL_HANDLE, VTQ_CLS_STAT *, int *) { return 0; }
int apicl_srv_enum(APICL_HANDLE, void *buf, int *size) { return names(plain(g_fake->servers), buf, size); }
int apicl_srvinfo_get_ex(APICL_HANDLE, const char *server, void *buf, int *size) {
    // Nothing in the record states a device count, so the devnum of 2 expected by the first test
    // can only come from the size: the fixed part plus two device records.
    int need = g_fake->srvinfo_size >= 0 ? g_fake->srvinfo_size : CMD_SRV_INFO_SIZE + CMD_DEV_INFO_SIZE * g_fake->devices;
    int r = sized(buf, size, need);
    // A record scripted shorter than its fixed part stays all zero, without a name.
    if (r == 0 && need >= CMD_SRV_INFO_SIZE) put(buf, 8, server);
    return r;
}
int apicl_srvaddinfo_get(APICL_HANDLE, const char *, void *buf, int *size) { return sized(buf, size, 1136 + 40); }
int apicl_srvstat_all_get_ex(APICL_HANDLE, VTQ_ALLSRV_STAT_EX *st, int *size) {
    // One call answers for all servers, so the need grows with the list. *size is left as the
    // caller set it.
    int need = static_cast<int>(sizeof(VTQ_ALLSRV_STAT_EX) + sizeof(VTQ_SRV_STAT_EX) * g_fake->servers.size());
    if (*size < need) return AC_ERROR_BUFFER;
    for (int i = 0; i < nsrv(); ++i) {
        std::snprintf(st->stat[i].name, 256, "%s", g_fake->servers[i].c_str());
        st->stat[i].stat2 = 1;
    }
    return 0;
}
int apicl_grp_enum(APICL_HANDLE, const char *, void *buf, int *size) { return names(plain(g_fake->groups), buf, size); }
int apicl_grpinfo_get(APICL_HANDLE, const char *group, void *buf, int *size) {
    // Only the name is written below. The 8 bytes past the fixed part are what tells the gatherer
    // that there are two entries, which the first test reads back as fopnum.
    int need = CMD_GRP_INFO_SIZE + 4 * 2;  // two policy servers
    if (*size < need) return AC_ERROR_BUFFER;
    put(buf, 0, group);
    *size = need;
    return 0;
}
int apicl_grpstat_srv_get(APICL_HANDLE, const char *group, VTQ_GRPSRV_STAT *st, int *size) {
    // Recorded before the check, so a call with too little room still appears in the list.
    g_fake->grpstat_sizes.push_back(*size);
    int need = static_cast<int>(sizeof(VTQ_GRPSRV_STAT)) + 4 * nsrv();
    if (*size < need) return AC_ERROR_BUFFER;
    std::snprintf(st->name, 256, "%s", group);
    // Index 1 is the odd one out, which makes s2 the current server of every group.
    for (int i = 0; i < nsrv(); ++i) st->stat[i] = i == 1 ? 1 : 2;
    *size = g_fake->grpstat_size_back >= 0 ? g_fake->grpstat_size_back : need;
    return 0;
}
int apicl_rsc_enum(APICL_HANDLE, const char *, const char *group, void *buf, int *size) {
    // The lookup adds an empty list for a group that has no entry, so such a group simply has no
    // resources.
    return names(g_fake->rscs[group], buf, size);
}
int apicl_rsccom_get(APICL_HANDLE, const char *rsc, const char *type, const char *, void *buf, int *size) {
    int need = CMD_RSC_COMMON_SIZE + 4 * nsrv();
    if (*size < need) return AC_ERROR_BUFFER;
    put(buf, 8, rsc);
    put(buf, 264, type);
    auto it = g_fake->srvsep.find(rsc);
    if (it != g_fake->srvsep.end()) {
        // Set only for resources with a srvsep entry. Without it the resource counts as having no
        // parameters and no value sets are expected.
        static_cast<VTQ_RSC_COMMON *>(buf)->paramnum = 1;
        std::memcpy(static_cast<char *>(buf) + CMD_RSC_COMMON_SIZE, it->second.data(), 4 * it->second.size());
    }
    *size = need;
    return 0;
}
int apicl_rscvals_get(APICL_HANDLE, const char *rsc, const char *, const char *, const char *server, void *buf,
                      int *size) {
    // Size queries pass a null buffer and are not recorded, so each value set leaves one entry. A
    // null server is noted as "-", which keeps it apart from an empty name.
    if (buf != nullptr) g_fake->rscvals_calls.push_back(std::string(rsc) + "/" + (server ? server : "-"));
    return sized(buf, size, 304 + 64);
}
int apicl_rscstat_srv_get(APICL_HANDLE, const char *rsc, VTQ_RSCSRV_STAT *st, int *size) {
    int need = static_cast<int>(sizeof(VTQ_RSCSRV_STAT)) + 4 * nsrv();
    if (*size < need) return AC_ERROR_BUFFER;
    std::snprintf(st->name, 256, "%s", rsc);
    // Resources run on index 2 (s3) while groups run on index 1 (s2), so a current server taken
    // from the wrong status would be noticed.
    for (int i = 0; i < nsrv(); ++i) st->stat[i] = i == 2 ? 1 : 2;
    return 0;
}
int apicl_mon_enum(APICL_HANDLE, const char *, void *buf, int *size) { return names({}, buf, size); }
int apicl_moncom_get_ex(APICL_HANDLE, const char *, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_monvals_get(APICL_HANDLE, const char *, const char *, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_monstat_srv_get_ex(APICL_HANDLE, const char *, VTQ_MONSRV_STAT *, int *) { return AC_ERROR_OTHER; }
}  // extern "C"

namespace {

class Gather : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &fake;
        // These limits size the enumeration buffers: 8 gives 8 * CMD_NAME_SIZE bytes, and a script
        // with more than 8 names would end in AC_ERROR_BUFFER.
        srvmaxnum = 8;
        grpmaxnum = 8;
        rscmaxnum = 8;
        monmaxnum = 8;
    }
    void TearDown() override {
        // Also runs after a test has already released the map itself, so freecls has to accept a
        // map it has emptied before.
        freecls(&map);
        g_fake = nullptr;
    }
    // servers, groups and resources, as the group and resource requests do
    int gather_all() {
        VTQ_NAME *pname = nullptr;
        int r = getsrvname(&pname, &map.srvmap, h);
        if (r == 0) r = getsrvinfo(pname, &map.srvmap, h);
        // Released on success and failure alike, before the early return below, and then reused
        // for the group names.
        freepname(&pname);
        if (r == 0) r = getsrvstat(&map.srvmap, h);
        // The group steps take the number of servers from the map, so they must not start on a
        // failed server gather.
        if (r != 0) return r;
        r = getgrpname(&pname, &map.grpmap, h);
        if (r == 0) r = getgrpinfo(pname, &map.grpmap, map.srvmap.num, h);
        if (r == 0) r = getgrpstat(pname, &map.grpmap, map.srvmap.num, h);
        freepname(&pname);
        if (r == 0) r = getcurrentsv(&map);
        if (r == 0) r = getrscname(&map, h);
        if (r == 0) r = getrscinfo(&map, h);
        if (r == 0) r = getrscstat(&map, h);
        if (r == 0) r = getcurrentsv_rsc(&map);
        return r;
    }
    Fake fake;
    // Zeroed so that freecls in TearDown sees null lists when a test stops before gathering
    // anything.
    CMD_CLS_MAP map{};
    // A non-null dummy; no getter here looks at it.
    APICL_HANDLE h = reinterpret_cast<APICL_HANDLE>(1);
};

TEST_F(Gather, ListsRunInEnumerationOrderWithCountsFromWhatWasReceived) {
    ASSERT_EQ(gather_all(), 0);
    ASSERT_EQ(map.srvmap.num, 4);
    std::vector<std::string> order;
    // The tail holds the first enumerated entry and prev leads to the later ones, so this walk
    // gives enumeration order.
    for (CMD_SRV_INFO *s = map.srvmap.pitail; s != nullptr; s = s->prev) {
        order.push_back(s->pinfo->name);
        EXPECT_EQ(s->devnum, 2);
        EXPECT_NE(s->padd, nullptr);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
    EXPECT_EQ(map.srvmap.pihead->prev, nullptr);
    EXPECT_EQ(map.srvmap.pitail->next, nullptr);
    ASSERT_EQ(map.grpmap.num, 2);
    EXPECT_STREQ(map.grpmap.pitail->pinfo->name, "g1");
    EXPECT_EQ(map.grpmap.pitail->fopnum, 2);
    EXPECT_STREQ(map.grpmap.pstail->srvname, "s2");
    const CMD_RSC_MAP &rm = map.grpmap.pitail->rscmap;
    ASSERT_EQ(rm.num, 2);
    EXPECT_STREQ(rm.pinfo[1].pcmn->type, "fip");
    EXPECT_STREQ(rm.pstail->srvname, "s3");
    EXPECT_STREQ(rm.pstail->prev->pstat->name, "r2");
    // A group without resources has no arrays and no status nodes.
    const CMD_RSC_MAP &empty = map.grpmap.pihead->rscmap;
    EXPECT_EQ(empty.num, 0);
    EXPECT_EQ(empty.pinfo, nullptr);
    EXPECT_EQ(empty.pstail, nullptr);
}

// Every enumeration is handed a zeroed buffer of its limit, also after an
// answer or a failure wrote into the one before; the map keeps each list's
// names only.
TEST_F(Gather, EnumerationsGetAZeroedBufferOfTheLimitAndKeepTheirNames) {
    fake.groups = {"g1", "g2", "g3"};
    // The lists shrink from three names to one to none, so bytes left over from a longer answer
    // would show in the next buffer.
    fake.rscs = {{"g1", {{"r1", "exec"}, {"r2", "fip"}, {"r3", "exec"}}}, {"g2", {{"r4", "fip"}}}, {"g3", {}}};
    ASSERT_EQ(gather_all(), 0);
    EXPECT_EQ(fake.enum_dirty, 0);
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(fake.enum_sizes.empty());
    for (int size : fake.enum_sizes) EXPECT_EQ(size, 8 * CMD_NAME_SIZE);
    const CMD_GRP_INFO *g2 = map.grpmap.pitail->prev;
    ASSERT_EQ(g2->rscmap.num, 1);
    EXPECT_STREQ(g2->rscmap.pname[0].name, "r4");
    EXPECT_STREQ(g2->rscmap.pname[0].type, "fip");
    EXPECT_STREQ(map.grpmap.pitail->rscmap.pname[2].name, "r3");

    // A failing enumeration that wrote into its buffer leaves the next one a
    // zeroed buffer again.
    CMD_MON_MAP mons{};
    fake.enum_result = AC_ERROR_OTHER;
    fake.enum_scribble = 3 * CMD_NAME_SIZE;
    EXPECT_EQ(getmonname(&mons, h), AC_ERROR_OTHER);
    EXPECT_EQ(mons.pname, nullptr);
    fake.enum_result = 0;
    fake.enum_dirty = 0;
    VTQ_NAME *pname = nullptr;
    // Separate from the fixture's map, whose group list is still held and is released in TearDown.
    CMD_GRP_MAP grps{};
    ASSERT_EQ(getgrpname(&pname, &grps, h), 0);
    EXPECT_EQ(fake.enum_dirty, 0);
    EXPECT_EQ(grps.num, 3);
    freepname(&pname);
}

TEST_F(Gather, EveryGroupStatusBufferHoldsEveryServerWhateverTheLastCallHandedBack) {
    fake.groups = {"g1", "g2", "g3"};
    fake.rscs["g3"] = {};
    fake.grpstat_size_back = 100;  // a client that reports less than it needs
    ASSERT_EQ(gather_all(), 0);
    const int full = static_cast<int>(sizeof(VTQ_GRPSRV_STAT)) + 4 * 4;
    // Had the 100 been carried into the second call, it would be below the need and the gather
    // would fail with AC_ERROR_BUFFER.
    EXPECT_EQ(fake.grpstat_sizes, (std::vector<int>{full, full, full}));
    EXPECT_STREQ(map.grpmap.pshead->srvname, "s2");
}

TEST_F(Gather, ValueSetsFollowTheServersWithValuesOfTheirOwn) {
    // The flags follow server order, so s2 and s4 have values of their own. With the common set,
    // which has an empty server name and comes first, that makes 1 + 2 = 3 sets.
    fake.srvsep["r1"] = {0, 1, 0, 1};
    ASSERT_EQ(gather_all(), 0);
    const CMD_RSC_INFO &r1 = map.grpmap.pitail->rscmap.pinfo[0];
    ASSERT_EQ(r1.sepnum, 3);
    EXPECT_STREQ(r1.pinfo[0].srvname, "");
    EXPECT_STREQ(r1.pinfo[1].srvname, "s2");
    EXPECT_STREQ(r1.pinfo[2].srvname, "s4");
    for (int k = 0; k < 3; ++k) EXPECT_NE(r1.pinfo[k].pval, nullptr);
    EXPECT_EQ(fake.rscvals_calls, (std::vector<std::string>{"r1/-", "r1/s2", "r1/s4"}));
    EXPECT_EQ(map.grpmap.pitail->rscmap.pinfo[1].sepnum, 0);  // r2 has no parameters
}

TEST_F(Gather, FailuresEndTheGatherAndLeaveAReleasableMap) {
    struct Case {
        const char *name;
        void (*arrange)(Fake &);
        int result;
    } cases[] = {
        {"a size query answering 0 bytes", [](Fake &f) { f.srvinfo_size = 0; }, GATHER_ERR_INTERNAL},
        {"an enumeration too small for its names", [](Fake &f) { f.enum_result = AC_ERROR_BUFFER; }, AC_ERROR_BUFFER},
        {"a lost connection", [](Fake &f) { f.enum_result = AC_ERROR_DISCON; }, AC_ERROR_DISCON},
        // a record shorter than its fixed part still gives a whole block
        {"a server record shorter than its fixed part", [](Fake &f) { f.srvinfo_size = 100; }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script for each case, so one case's settings do not reach the next.
        Fake f;
        c.arrange(f);
        g_fake = &f;
        EXPECT_EQ(gather_all(), c.result);
        // Empties the map for the next case, which gathers into the same one.
        freecls(&map);
        EXPECT_EQ(map.srvmap.pihead, nullptr);
    }
}

}  // namespace
