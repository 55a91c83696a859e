// vtqarpw's routines in the test process, in an install tree of the test's
// own: the configuration loader's controls (the two it carries out, the
// five it refuses, its limit of 256 items) and the check points, which are
// kept in the process and never reach the resource table.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arpw.h"
#include "vtq_testagent.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

using namespace montest;

class ArpwUnit : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.write_policy("arpw", "<arpw><type>arpw</type></arpw>");
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>");
        ASSERT_EQ(log_init("arpw", &arpw_state()->ploghandle, 63, 0, nullptr), 0);
        ASSERT_EQ(xmllib_init("arpw"), 0);
    }
    void TearDown() override {
        arpw_ctrl_xml(ARPW_LISTCTRL_REMOVEALL, nullptr);
        xmllib_term();
        log_term(arpw_state()->ploghandle);
        arpw_state()->ploghandle = nullptr;
    }
    // Whether the policy "arpw" is loaded: its type key can be read.
    static bool policy_loaded() {
        char type[32] = "";
        int sz = sizeof type;
        return xmllib_get_value("/root/arpw/type", VTQ_XMLTYPE_STRING, type, &sz) == 0;
    }
    bool logged(const std::string &text) {
        for (auto &l : log_texts(tree_, "arpw"))
            if (l == text) return true;
        return false;
    }
    InstallTree tree_;
};

TEST_F(ArpwUnit, TheLoaderRefusesEveryOtherControl) {
    ASSERT_EQ(arpw_ctrl_xml(ARPW_LISTCTRL_ADDTAIL, "arpw"), 0);
    ASSERT_TRUE(policy_loaded());
    struct Case {
        int ctrl;
        const char *logged;
    } refused[] = {
        {ARPW_LISTCTRL_GETAT, "unknown control. (ctrl=0x2)"},
        {ARPW_LISTCTRL_GETHEAD, "unknown control. (ctrl=0x3)"},
        {ARPW_LISTCTRL_GETNEXT, "unknown control. (ctrl=0x4)"},
        {ARPW_LISTCTRL_REMOVEAT, "unknown control. (ctrl=0x5)"},
        {ARPW_LISTCTRL_REFRESH, "unknown control. (ctrl=0x7)"},
    };
    for (const Case &c : refused) {
        EXPECT_EQ(arpw_ctrl_xml(c.ctrl, "arpw"), ARPW_RET_FAIL_UNKNOWN) << c.ctrl;
        EXPECT_TRUE(logged(c.logged)) << c.logged;
        EXPECT_TRUE(policy_loaded()) << "control " << c.ctrl << " unloaded the policy";
    }
    // the refused ones left the list as it was: one item, unloaded once
    ASSERT_EQ(arpw_ctrl_xml(ARPW_LISTCTRL_REMOVEALL, nullptr), 0);
    EXPECT_FALSE(policy_loaded());
}

TEST_F(ArpwUnit, TheLoaderRemembers256Items) {
    for (int i = 0; i < ARPW_LIST_MAX; ++i) ASSERT_EQ(arpw_ctrl_xml(ARPW_LISTCTRL_ADDTAIL, "arpw"), 0) << i;
    EXPECT_EQ(arpw_ctrl_xml(ARPW_LISTCTRL_ADDTAIL, "arpw"), ARPW_RET_FAIL_UNKNOWN);
    EXPECT_TRUE(logged("reached max. (num=256)"));
    // each remembered load is undone: the policy is gone afterwards
    ASSERT_EQ(arpw_ctrl_xml(ARPW_LISTCTRL_REMOVEALL, nullptr), 0);
    EXPECT_FALSE(policy_loaded());
    // the list is empty again
    EXPECT_EQ(arpw_ctrl_xml(ARPW_LISTCTRL_ADDTAIL, "arpw"), 0);
    EXPECT_EQ(arpw_ctrl_xml(ARPW_LISTCTRL_ADDTAIL, nullptr), 0);
    EXPECT_TRUE(policy_loaded());
}

TEST_F(ArpwUnit, CheckPointsStayInTheProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the shared tables";
    tree_.install_program("vtqshm");
    shm_ok(tree_, {"create"});
    shm_ok(tree_, {"add", "mon", "arpw", "m1"});
    ASSERT_EQ(shmrm_attach(), 0);
    int before = -1;
    ASSERT_EQ(vtqipc_rm_get_monprogress("arpw", "m1", &before), 0);
    snprintf(garpwopt.name, sizeof garpwopt.name, "%s", "m1");

    EXPECT_EQ(arpw_get_checkpoint(), 0) << "none set yet";
    for (int cp : {ARPW_CP_PREPARING, ARPW_CP_INTERVAL, ARPW_CP_PROCESSING1, ARPW_CP_PROCESSING2, ARPW_CP_COMPLETE}) {
        EXPECT_EQ(arpw_set_checkpoint(cp), 0);
        EXPECT_EQ(arpw_get_checkpoint(), cp);
        int progress = -1;
        ASSERT_EQ(vtqipc_rm_get_monprogress("arpw", "m1", &progress), 0);
        EXPECT_EQ(progress, before) << "check point " << cp << " reached the table";
    }
    shmrm_detach();
    shm(tree_, {"remove"});
}

}  // namespace
