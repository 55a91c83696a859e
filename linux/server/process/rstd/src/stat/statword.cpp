// Display words of the status display: map symbols, status words and the
// words of configuration values, each kept as a table of value and text.
#include <cstdio>
#include <cstring>

#include "statdisp.h"
#include "trace.h"

namespace {

constexpr uint32_t kFlagSuspendSv = 0x100000;  // rides on a server status
constexpr uint32_t kFlagSimulate = 0x1000000;  // rides on a monitor status

constexpr size_t kSymSize = 8;
// Texts of 128 bytes or more would be cut by put, so new table rows have to stay below that.
constexpr size_t kWordSize = 128;

// One table row. The search stops at the first match, so a value should appear once; the order of
// rows is otherwise free.
struct IntWord {
    int val;
    const char *text;
};

struct TextWord {
    const char *key;
    const char *text;
};

// Returns buf, so callers can fill the buffer and return it in one statement.
char *put(char *buf, size_t size, const char *text) {
    std::snprintf(buf, size, "%s", text);
    return buf;
}

// The word of val in a table; "??" and a level-1 record naming the operation
// when the value has none.
template <size_t N>
char *int_word(const IntWord (&table)[N], int val, const char *op, char *buf) {
    // The table length N is deduced from the argument, so an added row is found without any count
    // to update.
    for (const auto &w : table)
        if (w.val == val) return put(buf, kWordSize, w.text);
    // op is the __func__ of the public caller, so the record names the function that got the bad
    // value and not this helper.
    trace(1, __FILE_NAME__, __LINE__, op, "invalid value(%d).", val);
    return put(buf, kWordSize, "??");
}

template <size_t N>
char *text_word(const TextWord (&table)[N], const char *val, const char *op, char *buf) {
    if (val != nullptr)
        for (const auto &w : table)
            if (std::strcmp(w.key, val) == 0) return put(buf, kWordSize, w.text);
    trace(1, __FILE_NAME__, __LINE__, op, "invalid value(%s).", val != nullptr ? val : "(null)");
    return put(buf, kWordSize, "??");
}

// A server counts as up in these states (0x100000 cleared).
bool server_up(uint32_t svstat) {
    // Clearing the flag lets 0x100001 count as 1, so a flagged server is still up. The suspended
    // state 10 counts as up as well.
    switch (svstat & ~kFlagSuspendSv) {
    case 1: case 3: case 10: case 0x10000: case 0x10001: case 0x10002:
        return true;
    default:
        return false;
    }
}

// Rows hold plain numbers without flag bits; callers mask the status first.
const IntWord kStatWords[] = {
    {0, "Normal"},
    {1, "Online"},
    {2, "Offline"},
    {3, "Caution"},
    {4, "Error"},
    {10, "Suspend"},
    {15, "Unused"},
    {257, "Online Failure"},
    {258, "Offline Failure"},
    {0x10000, "Suspension (Network Partition Unsolved)"},
    {0x10001, "Online Pending"},
    {0x10002, "Offline Pending"},
};

const char *stat_word(uint32_t stat) {
    // The cast makes both sides unsigned, so the comparison does not mix signs.
    for (const auto &w : kStatWords)
        if (static_cast<uint32_t>(w.val) == stat) return w.text;
    return "Unknown";
}

const IntWord kOnOff[] = {{0, "Off"}, {1, "On"}};
// Shared by the group and the resource startup functions, so a changed text shows in both.
const IntWord kStartup[] = {{0, "Manual Startup"}, {1, "Auto Startup"}};
const IntWord kGrpFoe[] = {{0, "No Exclusion"}, {1, "Normal"}, {2, "Absolute"}};
const IntWord kGrpFb[] = {{0, "Manual Failback"}, {1, "Auto Failback"}};
const IntWord kGrpFo[] = {
    {0, "Manual Failover"},
    {1, "Auto (The order of servers that can run the Group)"},
    {100, "Auto (Dynamic)"},
    {200, "Auto (Prioritized in the Server Group / Automatic among the Server Group)"},
    {201, "Auto (Prioritized in the Server Group / Manual among the Server Group)"},
};
// Codes are private to each table: 5 is "Sysrq Panic" here, "Emergency shutdown" in kRscRecovery
// and "Keepalive Reset" in kNpAct. Looking a value up in the wrong table gives a believable but
// false word.
const IntWord kProcRecovery[] = {
    {2, "Shut down the OS"},
    {3, "Reboot the OS"},
    {5, "Sysrq Panic"},
    {6, "Keepalive Reset"},
    {7, "Keepalive Panic"},
    {8, "BMC Reset"},
    {9, "BMC Power Off"},
    {10, "BMC Power Cycle"},
    {11, "BMC NMI"},
    {12, "I/O Fencing(Grand Frame Option)"},
};
const IntWord kHaRecovery[] = {
    {1, "No operation"},
    {3, "Stop the cluster service"},
    {4, "Stop the cluster service and shutdown OS"},
    {5, "Stop the cluster service and reboot OS"},
};
const IntWord kRscRecovery[] = {
    {0, "No Operation (Operates as an activity or deactivity failure)"},
    {2, "Stop the cluster service and shutdown OS"},
    {3, "Stop the cluster service and reboot OS"},
    {5, "Emergency shutdown"},
    {6, "Generate an intentional stop error"},
    {8, "Sysrq Panic"},
    {9, "Keepalive Reset"},
    {10, "Keepalive Panic"},
    {11, "BMC Reset"},
    {12, "BMC Power Off"},
    {13, "BMC Power Cycle"},
    {14, "BMC NMI"},
    {15, "I/O Fencing(Grand Frame Option)"},
};
const IntWord kNpAct[] = {
    {1, "Stop the cluster service"},
    {2, "Stop the cluster service and shutdown OS"},
    {3, "Stop the cluster service and reboot OS"},
    {4, "Sysrq Panic"},
    {5, "Keepalive Reset"},
    {6, "Keepalive Panic"},
    {7, "BMC Reset"},
    {8, "BMC Power Off"},
    {9, "BMC Power Cycle"},
    {10, "BMC NMI"},
    {11, "I/O Fencing(Grand Frame Option)"},
    {12, "Emergency shutdown"},
};

// Final actions 2..15, shared by the three final-action tables.
#define VTQ_FINAL_ACTIONS                                  \
    {2, "Stop Group"},                                     \
    {3, "Stop Cluster Service"},                           \
    {4, "Stop Cluster Service And OS Shutdown"},           \
    {5, "Stop Cluster Service And OS Reboot"},             \
    {6, "Generating Of intentional Stop Error"},           \
    {7, "Hardware Reset"},                                 \
    {8, "Sysrq Panic"},                                    \
    {9, "Keepalive Reset"},                                \
    {10, "Keepalive Panic"},                               \
    {11, "BMC Reset"},                                     \
    {12, "BMC Power Off"},                                 \
    {13, "BMC Power Cycle"},                               \
    {14, "BMC NMI"},                                       \
    {15, "I/O Fencing(Grand Frame Option)"}

// Only codes 0 and 1 have wording of their own; from 2 on the macro keeps the three final-action
// tables the same.
const IntWord kRscActFinal[] = {
    {0, "No Operation(Next Resources Are Activated)"},
    {1, "No Operation(Next Resources Are Not Activated)"},
    VTQ_FINAL_ACTIONS,
};
const IntWord kRscDeactFinal[] = {
    {0, "No Operation(Next Resources Are Deactivated)"},
    {1, "No Operation(Next Resources Are Not Deactivated)"},
    VTQ_FINAL_ACTIONS,
};
const IntWord kMonFinal[] = {
    {0, ""},
    {1, "No Operation"},
    VTQ_FINAL_ACTIONS,
    {16, "Stop Resource"},
};
#undef VTQ_FINAL_ACTIONS

const IntWord kMonTiming[] = {{0, "Always"}, {1, "Activating"}};
const IntWord kMonCtlCmd[] = {{0, "Impossible"}, {1, "Possible"}};
const IntWord kLogMethod[] = {{0, "UNIX Domain"}, {1, "UDP"}, {2, "Message Queue"}};
const IntWord kTimeoutAct[] = {
    {0, "Execute Recovery Action"},
    {1, "Do Not Execute Recovery Action"},
    {2, "Generate a intentional Stop Error"},
    {3, "Execute Keepalive Panic"},
    {4, "Execute Sysrq Panic"},
};
const TextWord kXclType[] = {{"normal", "Normal"}, {"high", "Absolute"}};
const TextWord kMonRelType[] = {{"grp", "Group"}, {"rsc", "Resource"}, {"cls", "Itself"}};

// A resource-like map symbol on a server: only an up server shows one.
char *member_symbol(char *buf, uint32_t svstat, uint32_t stat, bool error_is_down) {
    // The dash stays for a server that is not up, whatever the resource status says, and for
    // statuses without a symbol. On an up server, status 4 gives "x" if error_is_down is set and
    // "-" if not.
    const char *s = "-";
    if (server_up(svstat)) {
        if (stat == 1)
            s = "o";
        else if (stat == 2 || (error_is_down && stat == 4))
            s = "x";
    }
    return put(buf, kSymSize, s);
}

}  // namespace

extern "C" {

char *mksvmapstat(uint32_t stat) {
    static char buf[kSymSize];
    const char *s = "-";
    // With the flag cleared, 0x100001 is handled as 1 and shows "o".
    switch (stat & ~kFlagSuspendSv) {
    case 1: case 3: s = "o"; break;
    // 0x10000 shows "x" here, yet server_up counts it as up, so the resources of such a server can
    // still show "o".
    case 2: case 0x10000: s = "x"; break;
    case 10: s = "s"; break;
    case 0x10001: case 0x10002: s = "p"; break;
    // States without a symbol, such as 0, 4 and 15, keep the dash.
    default: break;
    }
    return put(buf, sizeof buf, s);
}

char *mkicmapstat(uint32_t svstat, uint32_t icstat) {
    static char buf[kSymSize];
    // With false, an interconnect status of 4 shows as "-", not "x".
    return member_symbol(buf, svstat, icstat, false);
}

char *mknpmapstat(uint32_t svstat, uint32_t stat) {
    static char buf[kSymSize];
    return member_symbol(buf, svstat, stat, false);
}

char *mkfstmapstat(uint32_t svstat, uint32_t stat) {
    static char buf[kSymSize];
    // The one caller that passes true: status 4 shows "x", the same as 2.
    return member_symbol(buf, svstat, stat, true);
}

char *mkgrpmapstat(uint32_t stat) {
    static char buf[kSymSize];
    const char *s = "-";
    // Groups have their own symbols: 4 gives "e", and 2 has no case and stays "-". No server
    // status is consulted.
    switch (stat) {
    case 1: s = "o"; break;
    case 4: s = "e"; break;
    case 0x10001: case 0x10002: s = "p"; break;
    default: break;
    }
    return put(buf, sizeof buf, s);
}

char *mkstat(uint32_t stat) {
    static char buf[kWordSize];
    // Clears the simulate flag before the lookup: 0x1000004 becomes 4 and gives "Error".
    return put(buf, sizeof buf, stat_word(stat & ~kFlagSimulate));
}

char *mksimulatestat(uint32_t stat) {
    static char buf[kWordSize];
    // Clears both flags and adds the suffix to the plain word: 0x1000004 gives "Error(Dummy
    // Failure)".
    std::snprintf(buf, sizeof buf, "%s(Dummy Failure)", stat_word(stat & ~(kFlagSimulate | kFlagSuspendSv)));
    return buf;
}

char *mkstr_onoff(int val) {
    static char buf[kWordSize];
    return int_word(kOnOff, val, __func__, buf);
}

char *mkcts_onoff(unsigned char val) {
    static char buf[kWordSize];
    return int_word(kOnOff, val, __func__, buf);
}

char *mkstr_xcltype(const char *pval) {
    static char buf[kWordSize];
    return text_word(kXclType, pval, __func__, buf);
}

char *mkstr_grpstartup(int val) {
    static char buf[kWordSize];
    return int_word(kStartup, val, __func__, buf);
}

char *mkstr_rscstartup(int val) {
    static char buf[kWordSize];
    // Same table as for groups but a separate buffer, so both startup words can be used in one
    // printf.
    return int_word(kStartup, val, __func__, buf);
}

char *mkstr_grpfoe(int val) {
    static char buf[kWordSize];
    return int_word(kGrpFoe, val, __func__, buf);
}

char *mkstr_grpfb(int val) {
    static char buf[kWordSize];
    return int_word(kGrpFb, val, __func__, buf);
}

char *mkstr_grpfo(int val) {
    static char buf[kWordSize];
    return int_word(kGrpFo, val, __func__, buf);
}

char *mkstr_procrecoveryact(int val) {
    static char buf[kWordSize];
    return int_word(kProcRecovery, val, __func__, buf);
}

char *mkstr_harecoveryact(int val) {
    static char buf[kWordSize];
    return int_word(kHaRecovery, val, __func__, buf);
}

char *mkstr_rscrecoveryact(int val) {
    static char buf[kWordSize];
    return int_word(kRscRecovery, val, __func__, buf);
}

char *mkstr_npact(int val) {
    static char buf[kWordSize];
    return int_word(kNpAct, val, __func__, buf);
}

char *mkstr_rscactfinal(int val) {
    static char buf[kWordSize];
    return int_word(kRscActFinal, val, __func__, buf);
}

char *mkstr_rscdeactfinal(int val) {
    static char buf[kWordSize];
    return int_word(kRscDeactFinal, val, __func__, buf);
}

char *mkstr_monfinal(int val) {
    static char buf[kWordSize];
    return int_word(kMonFinal, val, __func__, buf);
}

char *mkstr_monreltype(const char *pval) {
    static char buf[kWordSize];
    return text_word(kMonRelType, pval, __func__, buf);
}

char *mkstr_montiming(int val) {
    static char buf[kWordSize];
    return int_word(kMonTiming, val, __func__, buf);
}

char *mkstr_monctlcmd(int val) {
    static char buf[kWordSize];
    return int_word(kMonCtlCmd, val, __func__, buf);
}

char *mkstr_fothreshold(int val) {
    static char buf[kWordSize];
    if (val == -1) return put(buf, sizeof buf, "Number Of Servers");
    std::snprintf(buf, sizeof buf, "%d", val);
    return buf;
}

char *mkstr_logmethod(int val) {
    static char buf[kWordSize];
    return int_word(kLogMethod, val, __func__, buf);
}

char *mkstr_timeoutoccurrenceact(int action) {
    static char buf[kWordSize];
    return int_word(kTimeoutAct, action, __func__, buf);
}

}  // extern "C"
