// The folder-backed object-storage heartbeat calls: objects, listing and
// writing threads, the callback records and the test switches.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vtq_testhelp.h"
#include "vtq_testtree.h"
#include "vtqcloud.h"
#include "vtqxml.h"

namespace fs = std::filesystem;

namespace {

using vtq::test::host_name;

struct Rec {
    int type;
    std::string rsc, host, cmd;
    time_t lastmodify;
    unsigned elapsed;
};

std::mutex g_m;
std::condition_variable g_cv;
std::vector<Rec> g_recs;

int record(VTQCLOUD_OBJHB_INFO *i) {
    std::lock_guard lk(g_m);
    g_recs.push_back({i->type, i->rscname ? i->rscname : "", i->hostname ? i->hostname : "",
                      i->cmdname ? i->cmdname : "", i->lastmodify, i->elapsedtime});
    g_cv.notify_all();
    return 0;
}


class CloudObjhb : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lk(g_m);
            g_recs.clear();
        }
        tree_ = std::make_unique<vtq::test::InstallTree>();
        folder_ = tree_->path("store");
        tree_->write_config("<heartbeat><objhb name=\"o1\"><storage><folder>" + folder_ +
                            "</folder><interval>1000</interval><timeout>1500</timeout></storage></objhb>"
                            "<objhb name=\"nofolder\"/><objhb name=\"rel\"><storage><folder>store</folder>"
                            "</storage></objhb></heartbeat>");
        ASSERT_EQ(xmllib_init("objhb"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
        ASSERT_EQ(vtqcloud_init_ex(VTQCLOUD_INIT_FLAG_OBJHB), 0);
    }
    void TearDown() override {
        if (h_ != nullptr) {
            EXPECT_EQ(vtqcloud_objhb_remove_handle(h_), 0);
        }
        EXPECT_EQ(vtqcloud_term(), 0);
        xmllib_unload_config();
        xmllib_term();
    }
    void open() {
        h_ = vtqcloud_objhb_create_handle("o1", "folder", record, this);
        ASSERT_NE(h_, nullptr);
    }
    // Waits (generously) until a record of the type arrives after index `from`.
    bool wait_for(int type, size_t from, Rec *out = nullptr, int seconds = 30) {
        std::unique_lock lk(g_m);
        bool ok = g_cv.wait_for(lk, std::chrono::seconds(seconds), [&] {
            for (size_t i = from; i < g_recs.size(); ++i)
                if (g_recs[i].type == type) {
                    if (out) *out = g_recs[i];
                    return true;
                }
            return false;
        });
        return ok;
    }
    size_t count() {
        std::lock_guard lk(g_m);
        return g_recs.size();
    }
    void set_switch(const std::string &cmd, const std::string &text) {
        std::ofstream(folder_ + "/switches/" + host_name() + "." + cmd) << text;
    }
    std::string objdir() { return folder_ + "/objects/o1"; }
    std::unique_ptr<vtq::test::InstallTree> tree_;
    std::string folder_;
    VTQCLOUD_OBJHB_HANDLE h_ = nullptr;
};

TEST_F(CloudObjhb, HandlesNeedTheLibraryAFolderAndAPlainName) {
    EXPECT_EQ(vtqcloud_objhb_create_handle("nofolder", "folder", record, nullptr), nullptr);
    EXPECT_EQ(vtqcloud_objhb_create_handle("rel", "folder", record, nullptr), nullptr);
    EXPECT_EQ(vtqcloud_objhb_create_handle("../o1", "folder", record, nullptr), nullptr);
    EXPECT_EQ(vtqcloud_objhb_create_handle("o1", "folder", nullptr, nullptr), nullptr);
    EXPECT_EQ(vtqcloud_term(), 0);
    EXPECT_EQ(vtqcloud_objhb_create_handle("o1", "folder", record, nullptr), nullptr);
    ASSERT_EQ(vtqcloud_init_ex(VTQCLOUD_INIT_FLAG_OBJHB), 0);
    open();
    EXPECT_EQ(vtqcloud_term(), VTQCLOUD_ERR_STATE);  // a handle is open
    EXPECT_TRUE(fs::is_directory(objdir()));
    EXPECT_EQ(vtqcloud_objhb_list_status(nullptr), -1);
    EXPECT_EQ(vtqcloud_objhb_put_start(reinterpret_cast<void *>(&g_m)), VTQCLOUD_ERR_PARAM);
}

TEST_F(CloudObjhb, WritingAndListingReportObjectsWithTheirModificationTime) {
    open();
    // another server's objects, with times of the test's choosing, and files
    // that are no objects
    std::ofstream(objdir() + "/s9.heartbeat") << "x";
    std::ofstream(objdir() + "/s9.downnotify") << "x";
    std::ofstream(objdir() + "/notes.txt") << "x";
    std::ofstream(objdir() + "/.s8.heartbeat.tmp") << "x";
    struct timeval tv[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimes((objdir() + "/s9.heartbeat").c_str(), tv), 0);
    tv[0].tv_sec = tv[1].tv_sec = 1600000000;
    ASSERT_EQ(utimes((objdir() + "/s9.downnotify").c_str(), tv), 0);

    EXPECT_EQ(vtqcloud_objhb_put_status(h_), 0);
    ASSERT_EQ(vtqcloud_objhb_put_start(h_), 0);
    EXPECT_EQ(vtqcloud_objhb_put_start(h_), 0);  // already writing: nothing changes
    EXPECT_EQ(vtqcloud_objhb_put_status(h_), 1);
    Rec put;
    ASSERT_TRUE(wait_for(VTQCLOUD_OBJHB_INFOTYPE_PUT_SUCCESS, 0, &put));
    EXPECT_EQ(put.cmd, "put");
    EXPECT_EQ(put.rsc, "o1");
    ASSERT_EQ(vtqcloud_objhb_put_stop(h_), 0);
    EXPECT_EQ(vtqcloud_objhb_put_status(h_), 0);
    struct stat st;
    ASSERT_EQ(stat((objdir() + "/" + host_name() + ".heartbeat").c_str(), &st), 0);

    size_t from = count();
    ASSERT_EQ(vtqcloud_objhb_list_start(h_, 1), 0);
    EXPECT_EQ(vtqcloud_objhb_list_start(h_, 1), VTQCLOUD_ERR_STATE);
    EXPECT_EQ(vtqcloud_objhb_list_status(h_), 1);
    Rec done;
    ASSERT_TRUE(wait_for(VTQCLOUD_OBJHB_INFOTYPE_LIST_SUCCESS, from, &done));
    ASSERT_EQ(vtqcloud_objhb_list_stop(h_), 0);
    EXPECT_EQ(vtqcloud_objhb_list_status(h_), 0);
    EXPECT_EQ(done.cmd, "list");
    std::vector<Rec> objs;
    {
        std::lock_guard lk(g_m);
        for (size_t i = from; i < g_recs.size() && g_recs[i].type != VTQCLOUD_OBJHB_INFOTYPE_LIST_SUCCESS; ++i)
            objs.push_back(g_recs[i]);
    }
    ASSERT_EQ(objs.size(), 3u);
    bool own = false, s9hb = false, s9dn = false;
    for (auto &o : objs) {
        EXPECT_EQ(o.rsc, "o1");
        if (o.host == host_name() && o.type == VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT) own = o.lastmodify == st.st_mtim.tv_sec;
        if (o.host == "s9" && o.type == VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT) s9hb = o.lastmodify == 1700000000;
        if (o.host == "s9" && o.type == VTQCLOUD_OBJHB_INFOTYPE_DOWNNOTIFY) s9dn = o.lastmodify == 1600000000;
    }
    EXPECT_TRUE(own && s9hb && s9dn);
    // nothing more once both threads are stopped
    size_t after = count();
    usleep(300000);
    EXPECT_EQ(count(), after);
}

TEST_F(CloudObjhb, SwitchesMakeListingFailTimeOutOrSlow) {
    open();
    struct {
        const char *text;
        int type;
        unsigned min_elapsed;
    } cases[] = {
        {"fail\n", VTQCLOUD_OBJHB_INFOTYPE_LIST_FAILURE, 0},
        {"timeout\n", VTQCLOUD_OBJHB_INFOTYPE_LIST_TIMEOUT, 1500},
        {"slow 300\n", VTQCLOUD_OBJHB_INFOTYPE_LIST_SUCCESS, 300},
        {"slow 2000\n", VTQCLOUD_OBJHB_INFOTYPE_LIST_TIMEOUT, 1500},
        {"nonsense\n", VTQCLOUD_OBJHB_INFOTYPE_LIST_SUCCESS, 0},
    };
    std::ofstream(objdir() + "/s9.heartbeat") << "x";
    for (auto &c : cases) {
        set_switch("list", c.text);
        size_t from = count();
        ASSERT_EQ(vtqcloud_objhb_list_start(h_, 1), 0);
        Rec r;
        bool got = false;
        {
            std::unique_lock lk(g_m);
            got = g_cv.wait_for(lk, std::chrono::seconds(30), [&] {
                for (size_t i = from; i < g_recs.size(); ++i)
                    if (g_recs[i].type >= VTQCLOUD_OBJHB_INFOTYPE_LIST_SUCCESS) {
                        r = g_recs[i];
                        return true;
                    }
                return false;
            });
        }
        ASSERT_EQ(vtqcloud_objhb_list_stop(h_), 0);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(r.type, c.type) << c.text;
        EXPECT_GE(r.elapsed, c.min_elapsed) << c.text;
        EXPECT_EQ(r.cmd, "list");
        // objects are reported only with a successful listing
        std::lock_guard lk(g_m);
        bool objects = g_recs[from].type == VTQCLOUD_OBJHB_INFOTYPE_HEARTBEAT;
        EXPECT_EQ(objects, c.type == VTQCLOUD_OBJHB_INFOTYPE_LIST_SUCCESS) << c.text;
    }
}

TEST_F(CloudObjhb, DownNotificationObjectWrittenAndDeleted) {
    open();
    std::string dn = objdir() + "/" + host_name() + ".downnotify";
    ASSERT_EQ(vtqcloud_objhb_put_downnotify(h_), 0);
    EXPECT_TRUE(fs::exists(dn));
    ASSERT_EQ(vtqcloud_objhb_delete_downnotify(h_), 0);
    EXPECT_FALSE(fs::exists(dn));
    EXPECT_EQ(vtqcloud_objhb_delete_downnotify(h_), 0);  // none there: still done
    set_switch("put", "fail");
    EXPECT_EQ(vtqcloud_objhb_put_downnotify(h_), VTQCLOUD_ERR_STORAGE);
    EXPECT_FALSE(fs::exists(dn));
    set_switch("delete", "timeout");
    EXPECT_EQ(vtqcloud_objhb_delete_downnotify(h_), VTQCLOUD_ERR_TIMEOUT);
    std::lock_guard lk(g_m);
    std::vector<int> types;
    for (auto &r : g_recs) types.push_back(r.type);
    EXPECT_EQ(types, (std::vector<int>{VTQCLOUD_OBJHB_INFOTYPE_PUT_SUCCESS, VTQCLOUD_OBJHB_INFOTYPE_DELETE_SUCCESS,
                                       VTQCLOUD_OBJHB_INFOTYPE_DELETE_SUCCESS, VTQCLOUD_OBJHB_INFOTYPE_PUT_FAILURE,
                                       VTQCLOUD_OBJHB_INFOTYPE_DELETE_TIMEOUT}));
}

}  // namespace
