// The cloud mode word and the Redfish reset type as the method settings
// derive them from the mode, the action and the force flag.
#include <gtest/gtest.h>

#include <cstring>

#include "forcestop.h"

namespace {

TEST(ForceStopWords, CloudModeWord) {
    struct Case {
        int mode;
        const char *action;
        int force;
        int word;
    } cases[] = {
        {0, "stop", 0, 0x10001},
        {0, "reboot", 0, 0x10002},
        {0, "stop and deallocate", 1, 0x10001},  // monitor mode wins over the force flag
        {1, "stop", 0, 0x20001},
        {1, "stop", 1, 0x20004},
        {1, "reboot", 1, 0x20002},  // reboot wins over the force flag
        {1, "stop and deallocate", 0, 0x20008},
        {1, "stop and deallocate", 1, 0x20004},
        {1, "stop only", 0, 0x20010},
        {1, "poweroff", 0, 0x20000},
        {2, "stop", 0, 0x40001},
        {2, "reboot", 0, 0x40002},
        {2, "stop only", 0, 0x40010},
    };
    for (const auto &c : cases) {
        int word = -1;
        EXPECT_EQ(forcestop_get_cloud_mode(c.mode, c.action, c.force, &word), 0);
        EXPECT_EQ(word, c.word) << c.mode << " " << c.action << " " << c.force;
    }
    int word = 7;
    EXPECT_EQ(forcestop_get_cloud_mode(3, "stop", 0, &word), 1);
    EXPECT_EQ(word, 7);
}

TEST(ForceStopWords, RedfishResetType) {
    struct Case {
        const char *action;
        int ret;
        const char *reset;
    } cases[] = {
        {"poweroff", 0, "ForceOff"}, {"reset", 0, "ForceRestart"}, {"powercycle", 0, "PowerCycle"},
        {"nmi", 0, "Nmi"},           {"reboot", 1, ""},             {"", 1, ""},
    };
    for (const auto &c : cases) {
        char buf[32] = {0};
        EXPECT_EQ(convert_redfish_request(c.action, buf, sizeof buf), c.ret) << c.action;
        EXPECT_STREQ(buf, c.reset) << c.action;
    }
    char small[4] = {0};
    EXPECT_EQ(convert_redfish_request("poweroff", small, sizeof small), 0);
    EXPECT_STREQ(small, "For") << "cut to the buffer";
}

}  // namespace
