// vtqbwctrl's own time-out check and its option reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bwctrl_opt.h"

// A value of -1 in the table means that *pnum must be left alone. No accepted text can yield it,
// since negative numbers are refused.
TEST(BwctrlOpt, TimeoutText) {
    struct Case {
        const char *text;
        int result;
        int value;
    } cases[] = {
        {"0", 0, 0},       {"2", 0, 2},      {"9999", 0, 9999}, {"0x10", 0, 16}, {"010", 0, 8},
        {"0xff", 0, 255},  {"10000", 101, -1}, {"0x100", 101, -1}, {"-1", 101, -1}, {"-12", 101, -1},
        {"10s", 102, -1},  {"0x", 102, -1},   {"09", 102, -1},    {"", 102, -1},   {"abc", 102, -1},
        {"1 ", 102, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Preset for each case, so a write on a refused text would show as a changed value.
        int v = -1;
        // The function takes a writable char pointer, so the literal is copied into a string
        // first.
        std::string t = c.text;
        EXPECT_EQ(cknum_int(t.data(), &v), c.result);
        EXPECT_EQ(v, c.value);
    }
    int v = -1;
    EXPECT_EQ(cknum_int(nullptr, &v), 102);
}

// Expected fields include what was stored before the reading stopped or the mode changed: "--np on
// -c" ends as a cancel but keeps BWCTRL_NP_ON.
TEST(BwctrlOpt, Arguments) {
    struct Case {
        std::vector<std::string> args;
        int mode, npresolve, timeout;
    } cases[] = {
        {{}, BWCTRL_MODE_NONE, 0, 0},
        {{"-c"}, BWCTRL_MODE_CANCEL, 0, 0},
        {{"--CANCEL", "-w", "0x10"}, BWCTRL_MODE_CANCEL, 0, 16},
        {{"-c", "--wait", "0"}, BWCTRL_MODE_CANCEL, 0, 0},
        {{"-w", "30"}, BWCTRL_MODE_NONE, 0, 30},  // the time-out alone chooses nothing
        {{"-c", "-w", "10000"}, BWCTRL_MODE_INVALID, 0, 0},
        {{"-c", "-w", "10s"}, BWCTRL_MODE_INVALID, 0, 0},
        {{"-c", "-w"}, BWCTRL_MODE_INVALID, 0, 0},
        {{"--np"}, BWCTRL_MODE_NP, BWCTRL_NP_SHOW, 0},
        {{"--np", "on"}, BWCTRL_MODE_NP, BWCTRL_NP_ON, 0},
        {{"--NP", "OFF"}, BWCTRL_MODE_NP, BWCTRL_NP_OFF, 0},
        {{"--np", "maybe"}, BWCTRL_MODE_INVALID, 0, 0},
        {{"--np", "-c"}, BWCTRL_MODE_INVALID, 0, 0},  // -c is taken as the value
        {{"-c", "--np"}, BWCTRL_MODE_NP, BWCTRL_NP_SHOW, 0},  // the last mode wins
        {{"--np", "on", "-c"}, BWCTRL_MODE_CANCEL, BWCTRL_NP_ON, 0},
        {{"-c", "-h"}, BWCTRL_MODE_USAGE, 0, 0},
        {{"--help", "-c", "-w", "5"}, BWCTRL_MODE_CANCEL, 0, 5},
        {{"-c", "-x", "-h"}, BWCTRL_MODE_INVALID, 0, 0},  // reading stops at -x
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The first entry takes the place of the program name, which the reader skips by starting
        // at index 1.
        std::vector<std::string> store{"vtqbwctrl"};
        store.insert(store.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        // The pointers refer into store, so they are taken only once it is complete; adding
        // strings later could move them.
        for (auto &s : store) argv.push_back(s.data());
        // Cleared as in main, because the reader does not reset the fields itself.
        BWCTRL_OPT opt{};
        bwctrl_checkopt(static_cast<int>(argv.size()), argv.data(), &opt);
        EXPECT_EQ(opt.mode, c.mode);
        EXPECT_EQ(opt.npresolve, c.npresolve);
        EXPECT_EQ(opt.timeout, c.timeout);
    }
}
