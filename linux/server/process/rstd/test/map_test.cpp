// The cluster map's readers on hand-built maps: status words, current
// servers, the operation worker's lookups, the release, and the JSON answers
// (every answer parsed with a strict JSON parser).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "clsmap.h"
#include "vtq_testjson.h"
#include "rstd.h"
#include "rstd_map.h"

namespace {

// ---- a map built the way the gatherers build it (malloc'd, head-inserted) ----------
template <typename T>
T *zeroed(size_t bytes = sizeof(T)) {
    // Blocks come from calloc because they are given back with free. The zero fill is relied on
    // too: list heads, tails and counts must start as null or 0 for push and the release to work.
    // Pass a larger size for a record that carries a per-server array behind its fixed part.
    return static_cast<T *>(std::calloc(1, bytes));
}
template <typename Node>
void push(Node *&head, Node *&tail, Node *n) {
    // Inserting at the head reverses the order: pushing s1, s2, s3 gives a list that reads s3, s2,
    // s1 from the head, with the tail still on s1. Following prev from the tail gives the order of
    // insertion, so both links must be kept.
    n->next = head;
    if (head != nullptr) head->prev = n;
    head = n;
    // The first node pushed stays the tail, since later nodes go in front of it.
    if (tail == nullptr) tail = n;
}

struct Rsc {
    std::string name, type;
    // Holds one status word per server, in the order given to servers(). It needs at least as many
    // entries as there are servers, because groups() indexes it up to the server count.
    std::vector<uint32_t> stat;  // per server
    uint32_t color;
};
struct Grp {
    std::string name;
    std::vector<uint32_t> stat;
    uint32_t color;
    std::vector<Rsc> rscs;
};
struct Mon {
    std::string name, type;
    std::vector<uint32_t> stat;
    uint32_t color;
};

struct MapBuilder {
    // The map is owned by the builder, and tests borrow the pointer, so a map must not be used
    // after its builder goes out of scope.
    CMD_CLS_MAP *m = zeroed<CMD_CLS_MAP>();
    // What a gather of the resources filled: the common records (with a
    // value set) and the status records; the enumeration's names always.
    bool with_common = true, with_status = true;

    ~MapBuilder() {
        // freecls releases what hangs from the map but not the map block itself, which is why it
        // also works on a map on the stack. The block therefore needs its own free, and that has
        // to come second.
        freecls(m);
        std::free(m);
    }
    void cluster(const char *name, int stat, uint32_t toratio) {
        std::snprintf(m->info.name, sizeof m->info.name, "%s", name);
        m->info.toratio = toratio;
        m->clsstat = stat;
    }
    void servers(const std::vector<std::pair<std::string, uint32_t>> &srvs) {
        // Call this before groups() and monitors(): both take the server count from srvmap.num to
        // size and fill their per-server arrays.
        int n = static_cast<int>(srvs.size());
        m->srvmap.num = n;
        m->srvmap.pall = zeroed<VTQ_ALLSRV_STAT_EX>(sizeof(VTQ_ALLSRV_STAT_EX) + n * sizeof(VTQ_SRV_STAT_EX));
        // Each server is entered twice, in the status array and in the information list. The array
        // keeps the given order, and its index is the one that the status words of groups,
        // resources and monitors refer to; the list runs the other way round.
        for (int i = 0; i < n; ++i) {
            std::snprintf(m->srvmap.pall->stat[i].name, 256, "%s", srvs[i].first.c_str());
            m->srvmap.pall->stat[i].stat2 = srvs[i].second;
            auto *node = zeroed<CMD_SRV_INFO>();
            node->pinfo = zeroed<VTQ_SRV_INFO_EX>();
            std::snprintf(node->pinfo->name, 256, "%s", srvs[i].first.c_str());
            push(m->srvmap.pihead, m->srvmap.pitail, node);
        }
    }
    static void add_common(CMD_RSC_INFO &info, const Rsc &r, int n) {
        // The 4 * n extra bytes leave room for one 32-bit status word per server behind the fixed
        // part of the record.
        info.pcmn = zeroed<VTQ_RSC_COMMON>(sizeof(VTQ_RSC_COMMON) + 4 * n);
        std::snprintf(info.pcmn->name, 256, "%s", r.name.c_str());
        std::snprintf(info.pcmn->type, 32, "%s", r.type.c_str());
        // one value set, to show the release frees it
        info.sepnum = 1;
        info.pinfo = zeroed<CMD_RSC_VALUE>();
        info.pinfo[0].pval = zeroed<VTQ_VALUE>();
    }
    void groups(const std::vector<Grp> &grps) {
        // With no servers() call before it, n would be 0 and the status arrays would stay empty.
        int n = m->srvmap.num;
        m->grpmap.num = static_cast<int>(grps.size());
        for (const Grp &g : grps) {
            auto *gi = zeroed<CMD_GRP_INFO>();
            gi->pinfo = zeroed<VTQ_GRP_INFO>();
            std::snprintf(gi->pinfo->name, 256, "%s", g.name.c_str());
            push(m->grpmap.pihead, m->grpmap.pitail, gi);
            auto *gs = zeroed<CMD_GRP_STAT>();
            gs->pstat = zeroed<VTQ_GRPSRV_STAT>(sizeof(VTQ_GRPSRV_STAT) + 4 * n);
            std::snprintf(gs->pstat->name, 256, "%s", g.name.c_str());
            gs->pstat->color = g.color;
            for (int i = 0; i < n; ++i) gs->pstat->stat[i] = g.stat[i];
            push(m->grpmap.pshead, m->grpmap.pstail, gs);
            CMD_RSC_MAP &rm = gi->rscmap;
            rm.num = static_cast<int>(g.rscs.size());
            // A group without resources is already linked at this point and still counts in
            // grpmap.num; its resource pointers just stay null. That is how g3 in Cluster appears
            // in answers with an empty list.
            if (rm.num == 0) continue;
            rm.pname = zeroed<VTQ_NAME>(sizeof(VTQ_NAME) * rm.num);
            // Without the common records pinfo stays null while num and pname are filled, so a
            // reader of such a map has to manage with the names and types of the enumeration.
            if (with_common) rm.pinfo = zeroed<CMD_RSC_INFO>(sizeof(CMD_RSC_INFO) * rm.num);
            for (int k = 0; k < rm.num; ++k) {
                const Rsc &r = g.rscs[k];
                std::snprintf(rm.pname[k].name, 256, "%s", r.name.c_str());
                std::snprintf(rm.pname[k].type, 32, "%s", r.type.c_str());
                if (with_common) add_common(rm.pinfo[k], r, n);
                // Skipping here leaves the status list empty but keeps the name entry written just
                // above, and the common record if one was asked for.
                if (!with_status) continue;
                auto *rs = zeroed<CMD_RSC_STAT>();
                rs->pstat = zeroed<VTQ_RSCSRV_STAT>(sizeof(VTQ_RSCSRV_STAT) + 4 * n);
                std::snprintf(rs->pstat->name, 256, "%s", r.name.c_str());
                rs->pstat->color = r.color;
                for (int i = 0; i < n; ++i) rs->pstat->stat[i] = r.stat[i];
                push(rm.pshead, rm.pstail, rs);
            }
        }
        // The current servers are worked out last, when all groups and resources are linked with
        // their status words. A group or resource added after this point would have no current
        // server set.
        getcurrentsv(m);
        getcurrentsv_rsc(m);
    }
    void monitors(const std::vector<Mon> &mons) {
        int n = m->srvmap.num;
        CMD_MON_MAP &mm = m->monmap;
        mm.num = static_cast<int>(mons.size());
        // With no monitors the arrays stay null, the same state as when monitors() is not called
        // at all.
        if (mm.num == 0) return;
        mm.pname = zeroed<VTQ_NAME>(sizeof(VTQ_NAME) * mm.num);
        mm.pinfo = zeroed<CMD_MON_INFO>(sizeof(CMD_MON_INFO) * mm.num);
        for (int k = 0; k < mm.num; ++k) {
            std::snprintf(mm.pname[k].name, 256, "%s", mons[k].name.c_str());
            mm.pinfo[k].pcmn = zeroed<VTQ_MON_COMMON_EX>(sizeof(VTQ_MON_COMMON_EX) + 4 * n);
            std::snprintf(mm.pinfo[k].pcmn->name, 256, "%s", mons[k].name.c_str());
            std::snprintf(mm.pinfo[k].pcmn->type, 32, "%s", mons[k].type.c_str());
            auto *ms = zeroed<CMD_MON_STAT>();
            ms->pstat = zeroed<VTQ_MONSRV_STAT>(sizeof(VTQ_MONSRV_STAT) + 4 * n);
            std::snprintf(ms->pstat->name, 256, "%s", mons[k].name.c_str());
            ms->pstat->color = mons[k].color;
            for (int i = 0; i < n; ++i) ms->pstat->stat[i] = mons[k].stat[i];
            // The names and common records stay in the given order while the status list is
            // reversed, so the two cannot be paired by position; the name is stored in each of
            // them.
            push(mm.pshead, mm.pstail, ms);
        }
    }
};

// The answer of a builder as text; frees it when it was allocated.
std::string answer(char *json) {
    // The text is copied before the block is freed. A null answer becomes an empty string, so
    // parsed() reports it as a failure instead of the test crashing.
    std::string s = json != nullptr ? json : "";
    // The flag belongs to the answer built last, so it has to be read before another answer is
    // made. When it is set the text was not allocated for the caller and must not be freed.
    if (json != nullptr && !rstd_get_err_json_flg()) std::free(json);
    return s;
}
std::string map_answer(int req, int rtn, CMD_CLS_MAP *m, const char *name = nullptr) {
    // The fourth argument tells the builder whether a name selects one object: 1 with a name, 0
    // for the whole list.
    return answer(rstd_mk_json_str(req, rtn, m, name != nullptr ? 1 : 0, name));
}
jsontest::Value parsed(const std::string &s) {
    // A text that does not parse is recorded as a failure with the text itself, and the test goes
    // on with an empty value. ASSERT macros are no choice here, as they need a function that
    // returns void.
    try {
        return jsontest::parse(s);
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what() << " in " << s;
        return {};
    }
}

// A three-server cluster: g1 {r1 on s2, r2 nowhere}, g2 {r3}, g3 without
// resources; two monitors, one in a simulated failure.
struct Cluster : MapBuilder {
    explicit Cluster(bool common = true, bool status = true) {
        // The flags must be set before groups() runs, because it reads them while it builds the
        // resource records.
        with_common = common;
        with_status = status;
        // The status 1 and the ratio 3 come back in the answers to 1001 and 1008 as "Online" and
        // 3.
        cluster("cls1", 1, 3);
        servers({{"s1", 1}, {"s2", 1}, {"s3", 2}});
        groups({{"g1", {2, 1, 2}, 1, {{"r1", "exec", {2, 1, 2}, 1}, {"r2", "fip", {2, 2, 2}, 2}}},
                {"g2", {1, 2, 2}, 1, {{"r3", "exec", {1, 2, 2}, 1}}},
                {"g3", {2, 2, 2}, 2, {}}});
        monitors({{"m1", "userw", {0, 0, 2}, 0}, {"m2", "ipw", {0x100004, 0, 15}, 0x100004}});
    }
};

// ---- status words -------------------------------------------------------------------
TEST(StatusWords, TableFlagsAndSuffixes) {
    // Each row is a status word, the class mkobjstat must return and the text it must write. Words
    // match as a whole: 0x101 is "Online Failure", but 256 alone is "Unknown". The bits 0x1000000
    // and 0x100000 are ignored, so 0x1000001 reads as 1, while 0x2000001 is not reduced and stays
    // "Unknown".
    struct Case {
        int stat;
        int cls;
        const char *word;
    } cases[] = {
        {0, 0, "Normal"}, {1, 1, "Online"}, {2, 2, "Offline"}, {3, 3, "Caution"}, {4, 4, "Error"},
        {0x101, 5, "Online Failure"}, {0x102, 6, "Offline Failure"}, {0x10001, 7, "Online Pending"},
        {0x10002, 8, "Offline Pending"}, {10, 10, "Suspend"},
        {0x10000, 11, "Suspension (Network Partition Unsolved)"}, {15, 15, "Unused"},
        {9, 9, "Unknown"}, {256, 9, "Unknown"}, {5, 9, "Unknown"}, {8, 9, "Unknown"},
        {0x1000001, 1, "Online"}, {0x100004, 4, "Error"}, {0x2000001, 9, "Unknown"},
    };
    for (const Case &c : cases) {
        // A fresh buffer for each row keeps the word of the row before from satisfying the
        // comparison.
        char buf[MKOBJSTAT_BUFSIZE] = {0};
        EXPECT_EQ(mkobjstat(c.stat, buf), c.cls) << c.stat;
        EXPECT_STREQ(buf, c.word) << c.stat;
    }
    char buf[MKOBJSTAT_BUFSIZE];
    // The variants below add a suffix to the same words. The dummy-failure and verification
    // suffixes come after a space, the two recovery ones directly after the word, and clients see
    // these texts unchanged in the JSON answers.
    mkobjstat_sim_dum(0x100004, buf);
    EXPECT_STREQ(buf, "Error (Dummy Failure)");
    mkobjstat_sim(15, buf);
    EXPECT_STREQ(buf, "Unused (Failure Verification)");
    mkobjstat_norec(1, buf);
    EXPECT_STREQ(buf, "Online(Recovery Action Disabled)");
    // A suffix leaves the returned class alone: 0x10000 is still 11. This is the longest word in
    // the table above with the longest suffix, 86 characters, so it also serves for the size check
    // on the buffer that follows.
    EXPECT_EQ(mkobjstat_sim_norec(0x10000, buf), 11);
    EXPECT_STREQ(buf, "Suspension (Network Partition Unsolved)(Failure Verification/Recovery Action Disabled)");
    EXPECT_LT(std::strlen(buf), static_cast<size_t>(MKOBJSTAT_BUFSIZE));
}

// ---- current servers and lookups -----------------------------------------------------
TEST(ClusterMap, CurrentServerRulesForGroupsAndResources) {
    // Each group tests one rule and holds a single resource with status words of its own, so the
    // group rule and the resource rule can give different servers in the same map.
    MapBuilder b;
    b.servers({{"s1", 1}, {"s2", 1}, {"s3", 1}});
    b.groups({{"ga", {2, 4, 1}, 1, {{"ra", "exec", {2, 4, 1}, 1}}},
              {"gb", {1, 1, 2}, 1, {{"rb", "exec", {0x100001, 2, 258}, 1}}},
              {"gc", {0x100001, 2, 0}, 2, {{"rc", "exec", {0x10002, 1, 0}, 1}}}});
    char cur[256];
    // The words of ga are 2, 4, 1. Both 4 and 1 count for a group, and the lower index wins, hence
    // s2 and not s3.
    ASSERT_EQ(rstd_get_current_grpsrv(b.m, "ga", cur), 0);
    EXPECT_STREQ(cur, "s2");  // 4 counts for a group
    ASSERT_EQ(rstd_get_current_rscsrv(b.m, "ra", cur), 0);
    EXPECT_STREQ(cur, "s3");  // ... but not for a resource
    ASSERT_EQ(rstd_get_current_grpsrv(b.m, "gb", cur), 0);
    EXPECT_STREQ(cur, "s1");  // the lower index of two online servers
    // The words of rb are 0x100001, 2, 258. Unlike the status texts, this lookup does not strip
    // the 0x100000 bit, so s1 is passed over; 258 is 0x102, a value that counts, and gives s3.
    ASSERT_EQ(rstd_get_current_rscsrv(b.m, "rb", cur), 0);
    EXPECT_STREQ(cur, "s3");  // the flagged value never matches; 258 does
    // "None" comes with result 0: the group exists but runs nowhere. An unknown name is told apart
    // by its error code and "-", as checked at the end of this test.
    ASSERT_EQ(rstd_get_current_grpsrv(b.m, "gc", cur), 0);
    EXPECT_STREQ(cur, "None");
    // The words of rc are 0x10002, 1, 0. The pending value on s1 counts for a resource and comes
    // before the plain online on s2.
    ASSERT_EQ(rstd_get_current_rscsrv(b.m, "rc", cur), 0);
    EXPECT_STREQ(cur, "s1");
    EXPECT_EQ(rstd_get_current_grpsrv(b.m, "nogroup", cur), RSTD_ERROR_NOT_EXIST_GRP);
    EXPECT_STREQ(cur, "-");
    EXPECT_EQ(rstd_get_current_rscsrv(b.m, "norsc", cur), RSTD_ERROR_NOT_EXIST_RSC);
    EXPECT_STREQ(cur, "-");
}

TEST(ClusterMap, ResourceInGroupsLookups) {
    MapBuilder b;
    b.servers({{"s1", 1}, {"s2", 1}});
    b.groups({{"g1", {1, 2}, 1, {{"dup", "exec", {1, 2}, 1}}}, {"g2", {2, 1}, 1, {{"dup", "fip", {2, 1}, 1}}}});
    // The name is passed in a writable array because a failed lookup overwrites it with "-". The
    // type starts as "keep" to make visible whether a call wrote to it.
    char cur[256], type[32] = "keep", grp[32], rsc[32] = "dup";
    ASSERT_EQ(rstd_get_current_rscsrv(b.m, "dup", cur), 0);
    EXPECT_STREQ(cur, "s2");  // the later group
    ASSERT_EQ(rstd_get_rsc_info(b.m, rsc, type, grp), 0);
    EXPECT_STREQ(type, "exec");  // the earlier group
    EXPECT_STREQ(grp, "g1");
    char missing[32] = "nope";
    // The successful lookup above put "exec" here, so the marker is set again; a failed lookup
    // must leave the type alone while it sets name and group to "-".
    std::strcpy(type, "keep");
    EXPECT_EQ(rstd_get_rsc_info(b.m, missing, type, grp), RSTD_ERROR_NOT_EXIST_RSC);
    EXPECT_STREQ(missing, "-");
    EXPECT_STREQ(grp, "-");
    EXPECT_STREQ(type, "keep");
}

TEST(ClusterMap, ReleaseLeavesNothingAndCanRunOnAnEmptyMap) {
    Cluster c;  // ASan's leak check catches a block the release misses
    // The release has to reset the pointers it frees, since the builder's destructor calls freecls
    // on the same map once more when the test ends.
    freecls(c.m);
    EXPECT_EQ(c.m->srvmap.pall, nullptr);
    EXPECT_EQ(c.m->grpmap.pihead, nullptr);
    EXPECT_EQ(c.m->monmap.pinfo, nullptr);
    freecls(c.m);  // a second release finds nothing to free
    CMD_CLS_MAP empty{};
    freecls(&empty);
    VTQ_NAME *names = zeroed<VTQ_NAME>();
    // It takes the address of the pointer so that it can set the caller's copy to null, which
    // makes the second call below harmless.
    freepname(&names);
    EXPECT_EQ(names, nullptr);
    freepname(&names);
}

// ---- JSON answers ----------------------------------------------------------------------
TEST(JsonAnswers, ClusterServersGroupsResourcesMonitors) {
    Cluster c;
    auto j = parsed(map_answer(1001, 0, c.m));
    EXPECT_EQ(j["result"]["code"].num, 0);
    EXPECT_EQ(j["result"]["message"].str, "");
    EXPECT_EQ(j["cluster"]["name"].str, "cls1");
    EXPECT_EQ(j["cluster"]["status"].str, "Online");
    EXPECT_EQ(parsed(map_answer(1008, 0, c.m))["cluster"]["toratio"].num, 3);

    j = parsed(map_answer(1101, 0, c.m));
    // The sizes are asserted rather than expected, so that a short list ends the test before the
    // elements are looked at.
    ASSERT_EQ(j["servers"].size(), 3u);
    EXPECT_EQ(j["servers"][2]["name"].str, "s3");
    EXPECT_EQ(j["servers"][2]["status"].str, "Offline");
    // Comparing the bytes also pins the order of the members and the absence of spaces, which a
    // parsed comparison would not notice.
    EXPECT_EQ(map_answer(1101, 0, c.m, "s2"),
              "{\"result\":{\"code\":0,\"message\":\"\"},\"servers\":[{\"name\":\"s2\",\"status\":\"Online\"}]}");
    j = parsed(map_answer(1102, 0, c.m));
    ASSERT_EQ(j["servers"].size(), 3u);
    EXPECT_FALSE(j["servers"][0].has("status"));

    // The groups come out in the order they were given to the builder although the lists in the
    // map are head-inserted, so g1 is element 0.
    j = parsed(map_answer(1201, 0, c.m));
    ASSERT_EQ(j["groups"].size(), 3u);
    EXPECT_EQ(j["groups"][0]["current"].str, "s2");
    EXPECT_EQ(j["groups"][1]["current"].str, "s1");
    EXPECT_EQ(j["groups"][2]["current"].str, "None");
    EXPECT_EQ(j["groups"][2]["status"].str, "Offline");
    ASSERT_EQ(j["groups"][0]["resources"].size(), 2u);
    EXPECT_EQ(j["groups"][0]["resources"][1]["name"].str, "r2");
    EXPECT_EQ(j["groups"][2]["resources"].size(), 0u);

    // This request gives a single entry with the resources of all groups joined: r1 and r2 from
    // g1, then r3 from g2 at index 2. Selecting g3 keeps that one entry but leaves its list empty.
    j = parsed(map_answer(1206, 0, c.m));
    ASSERT_EQ(j["groups"].size(), 1u);
    ASSERT_EQ(j["groups"][0]["resources"].size(), 3u);
    EXPECT_EQ(j["groups"][0]["resources"][2]["name"].str, "r3");
    EXPECT_EQ(parsed(map_answer(1206, 0, c.m, "g3"))["groups"][0]["resources"].size(), 0u);

    j = parsed(map_answer(1301, 0, c.m));
    ASSERT_EQ(j["resources"].size(), 3u);
    EXPECT_EQ(j["resources"][0]["current"].str, "s2");
    EXPECT_EQ(j["resources"][1]["current"].str, "None");
    EXPECT_EQ(j["resources"][1]["type"].str, "fip");
    EXPECT_EQ(j["resources"][2]["group"].str, "g2");
    j = parsed(map_answer(1301, 0, c.m, "r3"));
    ASSERT_EQ(j["resources"].size(), 1u);
    EXPECT_EQ(j["resources"][0]["status"].str, "Online");
    EXPECT_EQ(parsed(map_answer(1302, 0, c.m))["resources"].size(), 3u);

    j = parsed(map_answer(1401, 0, c.m));
    ASSERT_EQ(j["monitors"].size(), 2u);
    EXPECT_EQ(j["monitors"][0]["type"].str, "userw");
    // The word 0x100004 is Error with the 0x100000 bit, which the answer shows as the
    // dummy-failure suffix, both for the monitor as a whole and for server s1.
    EXPECT_EQ(j["monitors"][1]["status"].str, "Error (Dummy Failure)");
    ASSERT_EQ(j["monitors"][1]["servers"].size(), 3u);
    EXPECT_EQ(j["monitors"][1]["servers"][0]["status"].str, "Error (Dummy Failure)");
    EXPECT_EQ(j["monitors"][1]["servers"][2]["name"].str, "s3");
    EXPECT_EQ(j["monitors"][1]["servers"][2]["status"].str, "Unused");
    EXPECT_EQ(parsed(map_answer(1402, 0, c.m))["monitors"].size(), 2u);
}

// 1201 and 1206 gather of the resources only each group's enumeration, 1302
// also the status records: their answers are those of a map with every
// resource step, byte for byte.
TEST(JsonAnswers, GroupAndResourceListsFromTheStepsTheyGather) {
    Cluster full;
    // The first map has neither common nor status records, only each group's names and types; the
    // second adds the status records.
    Cluster names_only(false, false), names_and_status(false, true);
    struct Case {
        int req;
        const char *name;
        CMD_CLS_MAP *gathered;
    };
    const Case cases[] = {
        {1201, nullptr, names_only.m}, {1201, "g1", names_only.m}, {1201, "g3", names_only.m},
        {1201, "gx", names_only.m},    {1206, nullptr, names_only.m}, {1206, "g2", names_only.m},
        {1206, "g3", names_only.m},    {1206, "gx", names_only.m},  {1302, nullptr, names_and_status.m},
    };
    // The expected text comes from the full map. The name "gx" belongs to no group, so error
    // answers are compared as well.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.req) + " " + (c.name != nullptr ? c.name : "(all)"));
        const std::string want = map_answer(c.req, 0, full.m, c.name);
        EXPECT_EQ(map_answer(c.req, 0, c.gathered, c.name), want);
    }
    // Equal answers alone would also pass if both maps lost their resources in the same way, so
    // one answer is checked for real content.
    auto j = parsed(map_answer(1201, 0, names_only.m));
    ASSERT_EQ(j["groups"].size(), 3u);
    EXPECT_EQ(j["groups"][0]["resources"][1]["name"].str, "r2");
}

TEST(JsonAnswers, EmptyListsAndMissingSelections) {
    MapBuilder b;
    // monitors() is not called, so the monitor part is still all zero, and the group list is
    // empty. An empty list is a success with code 0, unlike a selected name that is not found.
    b.cluster("c", 1, 1);
    b.servers({{"s1", 1}});
    b.groups({});
    for (int req : {1202, 1302, 1402, 1206}) {
        auto j = parsed(map_answer(req, 0, b.m));
        EXPECT_EQ(j["result"]["code"].num, 0) << req;
    }
    EXPECT_EQ(parsed(map_answer(1202, 0, b.m))["groups"].size(), 0u);
    EXPECT_EQ(parsed(map_answer(1302, 0, b.m))["resources"].size(), 0u);
    EXPECT_EQ(parsed(map_answer(1402, 0, b.m))["monitors"].size(), 0u);

    Cluster c;
    struct Case {
        int req;
        const char *member;  // nullptr: bare envelope
        const char *text;
    } cases[] = {
        {1101, "servers", "{\"result\":{\"code\":17,\"message\":\"The requested URL has an error.\"},"
                          "\"servers\":[{\"name\":\"\",\"status\":\"\"}]}"},
        {1201, "groups", nullptr},
        {1301, "resources", "{\"result\":{\"code\":17,\"message\":\"The requested URL has an error.\"},"
                            "\"resources\":[{\"name\":\"\",\"type\":\"\",\"status\":\"\",\"current\":\"\",\"group\":\"\"}]}"},
        {1401, "monitors", nullptr},
        {1206, nullptr, "{\"result\":{\"code\":17,\"message\":\"The requested URL has an error.\"}}"},
    };
    for (const Case &k : cases) {
        // The result passed in is 0, and the builder itself turns the unknown name into code 17.
        // The flag is then set, which tells answer() not to free the text.
        std::string s = map_answer(k.req, 0, c.m, "nosuch");
        EXPECT_EQ(rstd_get_err_json_flg(), 1) << k.req;
        auto j = parsed(s);
        EXPECT_EQ(j["result"]["code"].num, 17) << k.req;
        if (k.text != nullptr) {
            EXPECT_EQ(s, k.text);
        }
        // With a member named, the error answer carries a skeleton: one element whose fields are
        // empty. Without one, the result must be the only member of the answer.
        if (k.member != nullptr) {
            ASSERT_EQ(j[k.member].size(), 1u) << k.req;
            EXPECT_EQ(j[k.member][0]["name"].str, "") << k.req;
        } else {
            EXPECT_EQ(j.size(), 1u) << k.req;
        }
    }
}

TEST(JsonAnswers, NamesWithQuotesBackslashesAndControlsStayValid) {
    MapBuilder b;
    // A quote, a backslash, a tab, a control byte, the byte 0xff that can occur nowhere in UTF-8,
    // and a valid two-byte character. The same name goes to cluster, server, group, resource and
    // monitor, so each kind of answer has to escape it.
    const std::string odd = "a\"b\\c\td\x01\xff\xc3\xa9";
    b.cluster(odd.c_str(), 1, 1);
    b.servers({{odd, 1}});
    b.groups({{odd, {1}, 1, {{odd, "ex\"ec", {1}, 1}}}});
    b.monitors({{odd, "m\\w", {0}, 0}});
    for (int req : {1001, 1101, 1102, 1201, 1202, 1206, 1301, 1302, 1401, 1402}) {
        auto j = parsed(map_answer(req, 0, b.m));
        EXPECT_EQ(j["result"]["code"].num, 0) << req;
    }
    // Every text comes back as it was, the stray byte as U+FFFD.
    const std::string back = "a\"b\\c\td\x01\xef\xbf\xbd\xc3\xa9";
    EXPECT_EQ(parsed(map_answer(1001, 0, b.m))["cluster"]["name"].str, back);
    // The selection uses the raw name, not its escaped or repaired form, so the object is found
    // before any conversion of the text.
    auto j = parsed(map_answer(1301, 0, b.m, odd.c_str()));
    EXPECT_EQ(j["resources"][0]["name"].str, back);
    EXPECT_EQ(j["resources"][0]["type"].str, "ex\"ec");
    EXPECT_EQ(j["resources"][0]["current"].str, back);
    EXPECT_EQ(parsed(map_answer(1401, 0, b.m))["monitors"][0]["type"].str, "m\\w");
}

TEST(JsonAnswers, FailuresResultOnlyAndSkeletons) {
    // Any result other than 0 gives the error answer with its skeleton.
    auto j = parsed(answer(rstd_mk_json_str(1001, 23, nullptr, 0, nullptr)));
    EXPECT_EQ(j["result"]["code"].num, 23);
    EXPECT_EQ(j["cluster"]["name"].str, "");
    j = parsed(answer(rstd_mk_json_str(1008, 24, nullptr, 0, nullptr)));
    EXPECT_EQ(j["cluster"]["toratio"].num, 0);
    j = parsed(answer(rstd_mk_json_str(1201, 22, nullptr, 0, nullptr)));
    EXPECT_EQ(j["groups"][0]["resources"].size(), 0u);
    j = parsed(answer(rstd_mk_json_str(1401, 23, nullptr, 0, nullptr)));
    EXPECT_EQ(j["monitors"][0]["servers"].size(), 0u);

    // Result only: a newly allocated text, whatever the code.
    char *t = rstd_mk_json_str(1002, 28, nullptr, 0, nullptr);
    EXPECT_EQ(rstd_get_err_json_flg(), 0);
    EXPECT_STREQ(t, "{\"result\":{\"code\":28,\"message\":\"API is busy. Cannot be accepted.\"}}");
    std::free(t);
    t = rstd_mk_json_str(1000, 17, nullptr, 0, nullptr);
    EXPECT_EQ(rstd_get_err_json_flg(), 1);
    EXPECT_STREQ(t, "{\"result\":{\"code\":17,\"message\":\"The requested URL has an error.\"}}");
    // A success that comes without a map cannot be answered as a success.
    j = parsed(answer(rstd_mk_json_str(1101, 0, nullptr, 0, nullptr)));
    EXPECT_EQ(j["result"]["code"].num, RSTD_ERROR_MK_JSON);
}

TEST(JsonAnswers, GroupUptimesAndAppliedTime) {
    TELEM_MTRC_UPTIME_INFO recs[3] = {};
    std::strcpy(recs[0].grpname, "g1");
    std::strcpy(recs[0].srvname, "s1");
    // 90061 seconds, made of exactly one of each unit, so a wrong divisor or remainder shows up in
    // at least one field.
    recs[0].uptime = 86400 + 3600 + 60 + 1;
    std::strcpy(recs[1].grpname, "g\"2");
    std::strcpy(recs[1].srvname, "None");
    // 863999999 seconds, the last second with a four-digit day count.
    recs[1].uptime = 9999 * 86400 + 86399;
    auto j = parsed(answer(rstd_mk_json_str_grp(5001, 0, recs, 2)));
    ASSERT_EQ(j["groups"].size(), 2u);
    const auto &u = j["groups"][0]["uptime"];
    EXPECT_EQ(u["days"].num, 1);
    EXPECT_EQ(u["hours"].num, 1);
    EXPECT_EQ(u["minutes"].num, 1);
    EXPECT_EQ(u["seconds"].num, 1);
    EXPECT_EQ(j["groups"][1]["name"].str, "g\"2");
    EXPECT_EQ(j["groups"][1]["uptime"]["days"].num, 9999);

    // One second more than the record before, 10000 days. A single record out of range turns the
    // whole answer into error 24, without a list of the valid groups. The first call passed a
    // count of 2 and so did not see this record.
    recs[2].uptime = 10000 * 86400;
    std::string s = answer(rstd_mk_json_str_grp(5001, 0, recs, 3));
    EXPECT_EQ(s, "{\"result\":{\"code\":24,\"message\":\"Failed to api functions.\"}}");
    EXPECT_EQ(parsed(answer(rstd_mk_json_str_grp(5001, 0, nullptr, 0)))["groups"].size(), 0u);

    j = parsed(answer(rstd_mk_json_str_config(5101, 0, "2026/12/17 09:00:00")));
    EXPECT_EQ(j["config"]["last-applied-date"].str, "2026/12/17 09:00:00");
    // Unlike the cluster and group answers, a failed configuration answer has no skeleton; the
    // result is its only member.
    j = parsed(answer(rstd_mk_json_str_config(5101, 23, nullptr)));
    EXPECT_EQ(j["result"]["code"].num, 23);
    EXPECT_EQ(j.size(), 1u);
}

}  // namespace
