// Command-helper library: ending a command (message, user-log line, exit
// code, trace records), the number and server-name checks, the host name and
// the recursive directory maker.
#include "cmdlib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trace.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Process-wide switches of the ending part (single-threaded commands).
int flag = 0;     // 1: cmdend prints nothing and keeps the result unmapped
int _isSuc = 0;   // 1: the success message is neither printed nor logged
int _space = 0;   // indentation width of continuation lines

// One message line. A null text ends a list: entries that fill fewer than four lines get the rest
// zeroed by aggregate initialization, and the loops stop there.
struct Line {
    int indented;
    const char *text;
};

// Only the code identifies an entry. Names repeat (ERR_CONNECT stands for 10 and 97, ERR_INTERNAL
// for several codes), so a name in the trace does not always lead back to one row.
struct CodeEntry {
    int code;
    const char *name;
    int exit_code;  // what editret_lx gives; the table keeps it for reading
    Line lines[4];
};

// Every command code the library knows: name, exit code and message lines.
const CodeEntry kCodes[] = {
    {0, "SUCCESS", 0, {{0, "Command succeeded."}}},
    {1, "KILL", 1, {{0, "Some process was killed."}}},
    {2, "ERR_ROOT", 2, {{0, "Log in as root."}}},
    {3, "ERR_NOTSTART", 3, {{0, "Performed stop processing to the stopped cluster daemon."}}},
    {4, "ERR_NOTSTOP", 4, {{0, "Performed startup processing to the active cluster daemon."}}},
    {5, "ERR_CONFIG", 5, {{0, "Invalid configuration file."}}},
    {6, "ERR_PARAM", 6, {{0, "Invalid parameter."}}},
    {7, "ERR_PATH", 7, {{0, "Specify an absolute path as the destination of the files to be collected."}}},
    {8, "ERR_TIMEOUT", 8, {{0, "Command timeout."}}},
    {9, "ERR_RESTART", 9, {{0, "This command is already run."}}},
    {10, "ERR_CONNECT", 10, {{0, "Could not connect to the data transfer server."}, {1, "Check if the server has started up."}}},
    {11, "ERR_GETNODE", 11, {{0, "Failed to obtain the list of nodes."}, {1, "Specify a valid server name in the cluster."}}},
    {12, "ERR_CMD", 12, {}},
    {13, "ERR_SERVICENAME", 13, {{0, "Failed to obtain the daemon name."}}},
    {14, "ERR_SERVICE", 14, {{0, "Failed to operate the daemon."}}},
    {15, "ERR_NOTPAUSED", 15, {{0, "Resumed the daemon that is not suspended."}}},
    {16, "ERR_OPTION", 16, {{0, "Invalid option."}}},
    {17, "ERR_OPTMAX", 16, {{0, "Specify a number in a valid range."}}},
    {18, "ERR_OPTNUMERIC", 16, {{0, "Specify a correct number."}}},
    {19, "ERR_RATIOZERO", 16, {{0, "Scale factor must be specified by integer value of 1 or more."}}},
    {20, "ERR_RATIOMAX", 16, {{0, "Specify scale factor in a range less than the maximum scale factor."}}},
    {21, "ERR_TIME", 16, {{0, "Set the correct extension period."}, {0, "Ex) 2m, 3h, 4d"}}},
    {22, "ERR_TIMEOVER", 16, {{0, "Set the extension period in a range less than the maximum extension period."}}},
    {23, "ERR_ROTATENUM", 16, {{0, "Specify correct generation number of syslog."}}},
    {24, "ERR_LOGCCTYPE", 16, {{0, "Collect type must be specified 'type1' or 'type2' or 'type3' or 'type4' or 'type5' or 'type6'."}, {0, "Incorrect collection type is specified."}}},
    {25, "ERR_NODENUM", 16, {{0, "Specifiable number of servers are the max number of servers"}, {0, "that can constitute a cluster."}}},
    {26, "ERR_OPTION_RT", 16, {{0, "The -t option must be specified for the -r option."}}},
    {27, "ERR_RSCTYPE", 16, {{0, "Specify 'disk' to specify a group resource."}}},
    {28, "ERR_GRPSPECIFY", 16, {{0, "Specify a group name when -m option is used."}}},
    {29, "ERR_OUTPATH_NOT_FOUND", 16, {{0, "The specified output-path does not exist."}}},
    {32, "ERR_SV_STAT", 32, {{0, "Invalid server status."}}},
    {33, "ERR_SV_BUSY", 33, {{0, "Server is busy. Check if this command is already run."}}},
    {34, "ERR_SV_OFFLINE", 34, {{0, "Server is not active."}, {1, "Check if the cluster daemon is active."}}},
    {35, "ERR_SV_INVALID", 35, {{0, "Internal error. Check if memory or OS resources are sufficient."}}},
    {36, "ERR_SV_SOME", 36, {{0, "Processing failed on some servers. Check the status of failed servers."}}},
    {37, "ERR_SV_VER", 37, {{0, "Server version is different."}}},
    {38, "ERR_SV_ACT", 38, {{0, "There is one or more servers of which cluster daemon is active."}, {1, "If you want to perform resume, check if there is any server"}, {1, "whose cluster daemon is active in the cluster."}}},
    {39, "ERR_SV_DEACT", 39, {{0, "All servers must be activated."}, {1, "When suspending the server,"}, {1, "the cluster daemon need to be active on all servers in the cluster."}}},
    {40, "ERR_SV_SUS", 40, {{0, "Resume the server because there is one or more suspended servers in the cluster."}}},
    {41, "ERR_SV_ISOLATED", 41, {{0, "Server is isolated."}}},
    {42, "ERR_SV_SHUTDOWN", 42, {{0, "Failed to shutdown the server."}}},
    {48, "ERR_GROUP", 48, {{0, "Internal error. Check if memory or OS resources are sufficient."}}},
    {49, "ERR_GRP_BUSY", 49, {{0, "The group is busy. Try again later."}}},
    {50, "ERR_GRP_SOME", 50, {{0, "An error occurred on one or more groups."}}},
    {51, "ERR_GRP_FAIL", 51, {{0, "Internal error. Check if memory or OS resources are sufficient."}}},
    {52, "ERR_GRP_BOOTWAIT", 48, {{0, "Could not start the group."}, {0, "Try it again after the other server is started,"}, {0, "or after the Server Sync Wait Time is timed out."}}},
    {53, "ERR_GRP_NOTCORRESPONDING", 48, {{0, "No operable group exists in the server."}}},
    {54, "ERR_GRP_ONLINELOCALNOW", 48, {{0, "The group has already been started on the local server."}}},
    {55, "ERR_GRP_ONLINEOTHERNOW", 48, {{0, "The group has already been started on the other server."}, {0, "To start/stop the group on the local server, use -f option."}}},
    {56, "ERR_GRP_OFFLINENOW", 48, {{0, "The group has already been stopped."}}},
    {57, "ERR_GRP_ONLINE", 51, {{0, "Failed to start one or more resources."}}},
    {58, "ERR_GRP_OFFLINE", 51, {{0, "Failed to stop one or more resources."}}},
    {59, "ERR_GRP_DEST", 35, {{0, "Invalid server."}, {0, "Specify a server that can run and stop the group,"}, {0, "or a server that can be a target when you move the group."}}},
    {60, "ERR_GRP_EXECSV", 48, {{0, "The group has been started on the other server."}, {0, "To move the group, use \"-h <hostname>\" option."}}},
    {61, "CMD_ERR_GRP_ONLINEAUTONMDEST", 61, {{0, "Server is not in a condition to start group"}, {0, "or any critical monitor error is detected."}}},
    {62, "CMD_ERR_GRP_MOVEAUTONMDEST", 62, {{0, "There is no appropriate destination for the group."}, {0, "Other servers are not in a condition to start group"}, {0, "or any critical monitor error is detected."}}},
    {63, "ERR_GRP_EXECMIGSV", 48, {{0, "The group has been started on the other server."}, {0, "To migrate the group, use \"-h <hostname>\" option."}}},
    {64, "ERR_SV_EXIST", 64, {{0, "Invalid server name."}, {1, "Specify a valid server name in the cluster."}}},
    {65, "ERR_IC_EXIST", 65, {{0, "Invalid heartbeat resource name."}, {0, "Specify a valid heartbeat resource name in the cluster."}}},
    {66, "ERR_GRP_EXIST", 66, {{0, "Invalid group name."}, {0, "Specify a valid group name in the cluster."}}},
    {67, "ERR_RSC_EXIST", 67, {{0, "Invalid group resource name."}, {0, "Specify a valid group resource name in the cluster."}}},
    {68, "ERR_MON_EXIST", 68, {{0, "Invalid monitor resource name."}, {0, "Specify a valid monitor resource name in the cluster."}}},
    {69, "ERR_NP_EXIST", 69, {{0, "Invalid network partition resource name."}, {0, "Specify a valid network partition resource name in the cluster."}}},
    {70, "ERR_SRVGRP_EXIST", 70, {{0, "Invalid server group name."}, {0, "Specify a valid server group name in the cluster."}}},
    {71, "ERR_INTERNAL", 71, {{0, "Invalid exclusive rule name."}, {0, "Specify a valid exclusive rule name in the cluster."}}},
    {72, "ERR_FNC_EXIST", 72, {{0, "Invalid network partition resource name or forced stop resource name. "}, {0, "Specify a valid network partition resource name or forced stop resource name in the cluster."}}},
    {80, "ERR_DEVICE", 80, {{0, "Invalid device name."}}},
    {81, "ERR_LVM_DEVICE", 81, {{0, "Invalid lvm device."}}},
    {82, "ERR_LVCHANGE", 82, {{0, "Command lvchange was failed."}}},
    {83, "ERR_RSCALL", 83, {}},
    {96, "ERR_DISCON", 10, {{0, "Connection was lost."}, {1, "Check if there is a server where the cluster daemon is stopped in the cluster."}}},
    {97, "ERR_CONNECT", 10, {{0, "Could not connect to the server."}, {1, "Check if the cluster daemon is active."}}},
    {98, "ERR_CONTIMEOUT", 8, {{0, "Internal communication timeout has occurred in the cluster server."}, {1, "If it occurs frequently, set the longer timeout."}}},
    {99, "ERR_DPDRSCONLINENOW", 99, {{0, "Depended resource is not offline. Check the status of resource."}}},
    {100, "ERR_DPRSCOFFLINENOW", 100, {{0, "Depending resource is not online. Check the status of resource."}}},
    {101, "ERR_SOMEERROR", 101, {{0, "Some error occurred. Check the status of cluster."}}},
    {102, "ERR_HALTLIMIT", 102, {{0, "Final action is not executed because of max shutdown count."}}},
    {103, "ERR_RCSTATUS", 103, {{0, "Some invalid status. Check the status of cluster."}}},
    {105, "ERR_DISKPOW_WAITING", 105, {{0, "Could not operate because of waiting for diskpower recovering."}}},
    {112, "ERR_MDSVSTAT", 112, {{0, "The cluster daemon must be stopped."}}},
    {113, "ERR_MDNOTSTART", 113, {{0, "Mirror Agent is already stopped."}}},
    {114, "ERR_INTERNAL", 114, {{0, "Event service is not started."}}},
    {115, "ERR_INTERNAL", 115, {}},
    {116, "ERR_INTERNAL", 116, {{0, "Mirror Agent is not started."}}},
    {117, "ERR_INTERNAL", 117, {{0, "Event service and Mirror Agent are not started."}}},
    // 118 to 121 are not admitted by editret, so printerr never shows them;
    // the texts stay here with the other start-up messages.
    {118, "ERR_INTERNAL", 118, {{0, "Node Manager is not started."}}},
    {119, "ERR_INTERNAL", 119, {{0, "Event service and Node Manager are not started."}}},
    {120, "ERR_INTERNAL", 120, {{0, "Node Manager and Mirror Agent are not started."}}},
    {121, "ERR_INTERNAL", 121, {{0, "Event service, Node Manager and Mirror Agent are not started."}}},
    {128, "ERR_RSC_BUSY", 128, {{0, "The group resource is busy. Try again later."}}},
    {129, "ERR_RSC_SOME", 129, {{0, "An error occurred on one or more group resources. Check the status of group."}}},
    {130, "ERR_RSC_BOOTWAIT", 130, {{0, "Could not start the group resource."}, {0, "Try it again after the other server is started,"}, {0, "or after the Server Sync Wait Time is timed out."}}},
    {131, "ERR_RSC_NOTCORRESPONDING", 131, {{0, "No operable group resource exists in the server."}}},
    {132, "ERR_RSC_ONLINELOCALNOW", 132, {{0, "The group resource has already been started."}}},
    {133, "ERR_RSC_ONLINEOTHERNOW", 133, {{0, "The group resource has already been started."}}},
    {134, "ERR_RSC_OFFLINENOW", 134, {{0, "The group resource has already been stopped."}}},
    {135, "ERR_RSC_ONLINE", 135, {{0, "Failed to start one or more group resources. Check the status of group."}}},
    {136, "ERR_RSC_OFFLINE", 136, {{0, "Failed to stop one or more group resources. Check the status of group."}}},
    {137, "ERR_RSC_DEST", 137, {{0, "Invalid server."}, {0, "Specify a server that can run and stop the group resource,"}, {0, "or a server that can be a target when you move the group resource."}}},
    {138, "CMD_ERR_RSC_ONLINEAUTONMDEST", 138, {{0, "Server is not in a condition to start resource"}, {0, "or any critical monitor error is detected."}}},
    {144, "ERR_DUMMYCONF", 144, {{0, "No information about this server is found in the cluster configuration data."}}},
    {145, "ERR_INTERNAL", 145, {{0, "The cluster is not created."}}},
    {240, "HELP", 240, {}},
    {241, "ERR_INTERNAL", 241, {{0, "Could not connect to the server."}}},
    {242, "ERR_INTERNAL", 242, {{0, "Cluster is stopped."}, {1, "Check if the cluster daemon is active."}}},
    {243, "ERR_INTERNAL", 243, {{0, "Cluster is suspended."}, {1, "To display the cluster status, use --local option."}}},
    {253, "ERR_USERSTOP", 253, {{0, "Command was stopped by user."}}},
    {254, "ERR_COMMAND", 254, {}},
    {255, "ERR_INTERNAL", 255, {{0, "Internal error. Check if memory or OS resources are sufficient."}}},
    {304, "ERR_GRP_CANNOTMIGRATE", 48, {{0, "The specified group cannot be migrated."}}},
    {305, "ERR_GRP_NOTMIGGROUP", 48, {{0, "The specified group is not vm group."}}},
    {306, "ERR_GRP_NOTEXISTMIGRSC", 51, {{0, "Migration resource does not exist."}}},
    {307, "ERR_GRP_NOTONLINEMIGRSC", 51, {{0, "Migration resource is not started."}}},
};

// Searches by value, because the codes have gaps (30, 43 to 47 and others) and cannot serve as an
// index. Unknown codes give null, which each caller replaces with a text or name of its own.
const CodeEntry *find_code(int code) {
    for (const CodeEntry &e : kCodes)
        if (e.code == code) return &e;
    return nullptr;
}

const char kInternalMsg[] = "Internal error. Check if memory or OS resources are sufficient.";

// The lines joined by one blank (a line's own trailing blank not doubled),
// cut to the user-log size.
std::string join_lines(const Line *lines) {
    std::string msg;
    // The bound of 4 covers an entry that fills all its lines and so has no null text to stop at.
    // A shorter array must end with a null text, as kInternal in printerr does.
    for (int i = 0; i < 4 && lines[i].text != nullptr; ++i) {
        // The first line of code 72 ends in a blank, so no second one is added there; the two
        // lines of code 10 do get one between them.
        if (!msg.empty() && msg.back() != ' ') msg += ' ';
        msg += lines[i].text;
    }
    // One byte is left for the terminating null, so the result fits a buffer of CMD_MSG_SIZE.
    if (msg.size() > CMD_MSG_SIZE - 1) msg.resize(CMD_MSG_SIZE - 1);
    return msg;
}

// Tells which numbers editret takes as command codes and passes on unchanged. A code added here
// needs a row in kCodes too; without one printerr falls back to the internal error text and
// makeerrstr to ERR_INTERNAL.
bool admitted(int c) {
    return (c >= 0 && c <= 29) || (c >= 32 && c <= 42) || (c >= 48 && c <= 72) || (c >= 80 && c <= 83) ||
           (c >= 96 && c <= 103) || c == 105 || (c >= 112 && c <= 117) || (c >= 128 && c <= 138) ||
           c == 144 || c == 145 || (c >= 240 && c <= 243) || (c >= 253 && c <= 255) || (c >= 304 && c <= 307);
}

// One pair of library result and command code. The result is unsigned because editret compares it
// with the int it was given after a cast to unsigned.
struct Translation {
    unsigned result;
    int code;
};

// Library results and the command codes they stand for.
const Translation kTranslations[] = {
    {0x1000002, 6},   {0x100000b, 6},   {0x2000002, 6},   {0x200000b, 6},   {0x8000011, 6},  {0x8000040, 6},
    {0x1000009, 97},  {0x2000009, 97},  {0x100000d, 98},  {0x200000d, 98},  {0x100000f, 96}, {0x200000f, 96},
    {0x1000010, 5},   {0x2000010, 5},   {0x8000030, 5},   {0x3000006, 5},   {0x1000011, 34}, {0x2000011, 34},
    {0x3000000, 0},   {0x4000000, 0},   {0x4000007, 32},  {0x8000012, 49},  {0x8000014, 101},
    {0x8000015, 52},  {0x8000016, 53},  {0x8000041, 54},  {0x8000042, 55},  {0x8000043, 56},
    {0x8000044, 59},  {0x8000046, 304}, {0x8000047, 305}, {0x8000048, 306}, {0x8000049, 307},
    {0x8000051, 57},  {0x8000052, 58},  {0x8000060, 102}, {0x8000061, 41},  {0x8000062, 103},
    {0x8000063, 99},  {0x8000064, 100}, {0x8000065, 3},   {0x8000067, 105},
};

// These are macros so that file, line and function are taken at the place of use.
#define CMD_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
#define CMD_TRACE2(level, ...) trace2((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

void enter() { CMD_TRACE(8, "<<< ENTER >>>"); }
// Hands its argument back so that a return statement can trace and return in one step. The cast to
// unsigned comes before the widening, so -1 shows as 0xffffffff and not with sixteen digits.
int leave(int ret) {
    CMD_TRACE(8, "<<< EXIT >>> : 0x%08lx", static_cast<unsigned long>(static_cast<unsigned>(ret)));
    return ret;
}

// The number checks: the limit on the text's length and the type's maximum.
int cknum(const char *parg, size_t maxlen, unsigned long maxval, unsigned long *out) {
    if (parg == nullptr) return CMD_ERR_OPTNUMERIC;
    // The length is checked before the content, so with a limit of 5 the text 123456x is answered
    // with CMD_ERR_OPTMAX, while 12x gets CMD_ERR_OPTNUMERIC. A prefix such as 0x counts towards
    // the length.
    if (std::strlen(parg) > maxlen) return CMD_ERR_OPTMAX;
    char *end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number below.
    errno = 0;
    unsigned long v = std::strtoul(parg, &end, 0);
    if (end != nullptr && *end != '\0') return CMD_ERR_OPTNUMERIC;
    // strtoul accepts a minus sign and negates within unsigned long, so -5 comes back as a huge
    // value; seen as long it is negative again and is refused as out of range.
    if (static_cast<long>(v) < 0 || errno == ERANGE) return CMD_ERR_OPTMAX;
    if (v > maxval) return CMD_ERR_OPTMAX;
    *out = v;
    return 0;
}

}  // namespace

extern "C" {

// Both switches stay set until cmdlib_reset. This one is read by cmdend alone, so cmdend_noeditret
// still prints; the success switch below is read in printerr and therefore acts on both ways of
// ending.
void notprint_all(void) { flag = 1; }
void notprint_suc(void) { _isSuc = 1; }

// Puts all three switches back to their start values, so that a further command ending in the same
// process does not inherit silence or an indentation.
void cmdlib_reset(void) {
    flag = 0;
    _isSuc = 0;
    _space = 0;
}

// Sets the width that printspace uses for indented lines: both lengths plus 4. An action of 5
// characters and a server name of 4 give 13; a null argument counts as length 0.
void setspclen(char *action, char *svname) {
    size_t n = (action != nullptr ? std::strlen(action) : 0) + (svname != nullptr ? std::strlen(svname) : 0) + 4;
    // The limit keeps the cast from producing a negative width.
    _space = static_cast<int>(n > INT_MAX ? INT_MAX : n);
}

// Writes no line break, since the text of the line follows directly. Until setspclen is called the
// width is 0 and nothing is written.
void printspace(void) {
    if (_space <= 0) return;
    std::string blanks(static_cast<size_t>(_space), ' ');
    std::fputs(blanks.c_str(), stdout);
}

// Turns a command code or a library result into a command code: 97 stays 97, 0x1000009 becomes 97,
// and a number in neither list, such as 118, becomes CMD_ERR_INTERNAL. Every code in kTranslations
// is itself admitted, so mapping a translated result again changes nothing.
int editret(int ret) {
    if (admitted(ret)) return ret;
    for (const Translation &t : kTranslations)
        if (static_cast<unsigned>(ret) == t.result) return t.code;
    return CMD_ERR_INTERNAL;
}

// Merges detailed codes into the coarser exit code. An exit status keeps only its low 8 bits, so
// 305 handed on as it is would appear as 49, the busy group; here it becomes 48. The exit_code
// column of kCodes repeats these values and must be kept in step by hand.
int editret_lx(int ret) {
    if (ret >= 17 && ret <= 29) return 16;
    if ((ret >= 52 && ret <= 56) || ret == 60 || ret == 63 || ret == 304 || ret == 305) return 48;
    if (ret == 57 || ret == 58 || ret == 306 || ret == 307) return 51;
    if (ret == 59) return 35;
    if (ret == 96 || ret == 97) return 10;
    if (ret == 98) return 8;
    return ret;
}

// errstr must have room for CMD_ERRSTR_SIZE bytes; a longer name is cut. The code is looked up as
// given, without editret, so a raw library result yields ERR_INTERNAL.
void makeerrstr(int ret, char *errstr) {
    if (errstr == nullptr) return;
    const CodeEntry *e = find_code(ret);
    std::snprintf(errstr, CMD_ERRSTR_SIZE, "%s", e != nullptr ? e->name : "ERR_INTERNAL");
}

// Gives the message without printing or logging it, and regardless of the success switch. The code
// is not translated first. An unknown code empties msg and answers -1; with msg null the call only
// tells whether the code is known.
int cmd_message(int code, char *msg) {
    const CodeEntry *e = find_code(code);
    // The joined string is a temporary that lives until the end of this statement, so its c_str()
    // stays valid while snprintf copies it.
    if (msg != nullptr) std::snprintf(msg, CMD_MSG_SIZE, "%s", e != nullptr ? join_lines(e->lines).c_str() : "");
    return e != nullptr ? 0 : -1;
}

// Maps the result, prints its lines and writes them as one line to the user log. The answer is the
// command code before editret_lx merges it, which is what lets cmdend_noeditret return the finer
// code.
int printerr(int ret) {
    // These two checks look at the value before editret. Help counts as success, and the two codes
    // after it go back without output or a user-log line.
    if (ret == CMD_HELP) return 0;
    if (ret == CMD_ERR_CMD || ret == CMD_ERR_COMMAND) return ret;
    int code = editret(ret);

    // The second element has two uses: it ends the internal error text, and its address serves as
    // an empty list for a suppressed success.
    static const Line kInternal[] = {{0, kInternalMsg}, {0, nullptr}};
    const CodeEntry *e = find_code(code);
    const Line *lines = e != nullptr ? e->lines : kInternal;
    if (code == CMD_SUCCESS && _isSuc) lines = kInternal + 1;  // nothing

    for (int i = 0; i < 4 && lines[i].text != nullptr; ++i) {
        // Only standard output is indented; join_lines ignores the mark, so the user log gets the
        // plain text.
        if (lines[i].indented) printspace();
        std::fputs(lines[i].text, stdout);
        std::fputc('\n', stdout);
    }
    std::fflush(stdout);
    std::string msg = join_lines(lines);

    // Empty for codes without text, such as 83, and for a suppressed success; these leave no line
    // in the user log.
    if (!msg.empty()) {
        char dest[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN];
        // Zeroing makes every unused destination an empty string, as only the first slot is
        // filled.
        std::memset(dest, 0, sizeof dest);
        std::snprintf(dest[0], LOG_CMD_DESTLEN, "%s", "userlog");
        char userlog[CMD_MSG_SIZE];
        // The code and the separator share the buffer with the message, as in "2 : Log in as
        // root.", so a message that already fills CMD_MSG_SIZE loses a few more characters at its
        // end.
        std::snprintf(userlog, sizeof userlog, "%d : %s", code, msg.c_str());
        void *h = nullptr;
        // Without a trace handle the line is still sent, with a null handle. The result of the
        // write is dropped, so a failing user log does not alter the command's code.
        if (tracehandle(&h) != 0) h = nullptr;
        (void)log_cmdwrite(h, dest, "INFO", 0, userlog);
    }
    return code;
}

// Ends a command and gives its exit code. For 0x1000009 printerr maps to 97 and prints the
// connection message, editret_lx turns 97 into 10, and the trace reads errcode = 0xa
// (ERR_CONNECT). The place passed in is the caller's, so the trace points at the command and not
// at this library.
int cmdend(char *filename, int line, char *func, int ret) {
    // With flag set printerr is skipped as a whole: no output, no user-log line and no
    // translation. A library result then goes on as it is, apart from what editret_lx merges.
    int code = flag ? ret : printerr(ret);
    int exit_code = editret_lx(code);
    char name[CMD_ERRSTR_SIZE];
    // The name belongs to the merged code: a result of 17 is traced as 16, ERR_OPTION, and not as
    // ERR_OPTMAX.
    makeerrstr(exit_code, name);
    // Code 1, some process was killed, counts as a success too, so it is traced at level 4 instead
    // of 1.
    bool ok = exit_code == 0 || exit_code == 1;
    int level = ok ? 4 : 1;
    trace(level, filename, line, func, "errcode = %#x (%s)", static_cast<unsigned>(exit_code), name);
    trace(level, filename, line, func, "%s", ok ? "command success." : "command failed.");
    return exit_code;
}

// Differs from cmdend in leaving out editret_lx: 97 stays 97 and 17 stays 17. Library results are
// still translated, because printerr does that. A success is traced without its errcode record.
int cmdend_noeditret(char *filename, int line, char *func, int ret) {
    int code = printerr(ret);
    if (code == 0 || code == 1) {
        trace(4, filename, line, func, "command success.");
        return code;
    }
    char name[CMD_ERRSTR_SIZE];
    makeerrstr(code, name);
    trace(1, filename, line, func, "errcode = %#x (%s)", static_cast<unsigned>(code), name);
    trace(1, filename, line, func, "command failed.");
    return code;
}

// Five characters are the length of 65535, the largest value. *pnum keeps its old value on
// failure, as in the two checks that follow.
int cknum_ushort(char *parg, u_short *pnum) {
    enter();
    unsigned long v = 0;
    int r = cknum(parg, 5, 65535UL, &v);
    if (r == 0) *pnum = static_cast<u_short>(v);
    return leave(r);
}

// Ten characters hold 2147483647 as well as 0x7fffffff. 2147483648 has the right length but
// exceeds the maximum, so it gives CMD_ERR_OPTMAX.
int cmd_cknum_int(char *parg, int *pnum) {
    enter();
    unsigned long v = 0;
    int r = cknum(parg, 10, 2147483647UL, &v);
    if (r == 0) *pnum = static_cast<int>(v);
    return leave(r);
}

// The upper half of the range relies on a 64-bit long: there 4294967295 is still positive in the
// sign test of cknum.
int cknum_uint(char *parg, u_int *pnum) {
    enter();
    unsigned long v = 0;
    int r = cknum(parg, 10, 4294967295UL, &v);
    if (r != 0) return leave(r);
    *pnum = static_cast<u_int>(v);
    // The success record carries no value here, which is why leave() is not used.
    CMD_TRACE(8, "<<< EXIT >>>");
    return 0;
}

// Looks for a server name in the configuration, which the caller must have loaded. The first
// enumeration call only asks for the size, the second fills a buffer of that size. The answer is
// 0, CMD_ERR_SV_EXIST, CMD_ERR_INTERNAL or a library result moved into the range that editret
// translates.
int cksv(char *pdesthost) {
    enter();
    static const char kPath[] = "/root/server";
    int size = 0;
    int r = xmllib_enum_value(kPath, nullptr, &size);
    // Without a buffer the library may answer that the size is not enough; that is the expected
    // reply to the size question and no failure.
    if (r != VTQ_XMLERR_SUCCESS && r != VTQ_XMLERR_NOTENOUGH_SIZE) {
        tracexml(r, __FILE_NAME__, __LINE__, __func__, "xmllib_enum_value(%s)", kPath);
        // The offset marks the result as one of the configuration library: a 6 becomes 0x3000006,
        // which editret turns into 5, the invalid configuration file.
        return leave(r + 0x3000000);
    }
    // The size is in bytes, and each name takes one slot of fixed width.
    int srvnum = size / VTQ_XML_ENUM_SLOT;
    CMD_TRACE(8, "srvnum=%d", srvnum);
    const char *want = pdesthost != nullptr ? pdesthost : "";
    // An empty list ends here, so malloc is not asked for zero bytes.
    if (srvnum <= 0) {
        CMD_TRACE(4, "sv=%s not exist in config.", want);
        return leave(CMD_ERR_SV_EXIST);
    }
    char *value = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    if (value == nullptr) {
        CMD_TRACE2(1, "malloc(%d) (*value) failed. (errno=%d)", size, errno);
        return leave(CMD_ERR_INTERNAL);
    }
    CMD_TRACE2(8, "malloc(%d) (*value) success.", size);
    r = xmllib_enum_value(kPath, value, &size);
    tracexml(r, __FILE_NAME__, __LINE__, __func__, "xmllib_enum_value(%s)", kPath);
    // This time only success will do, since the buffer is searched next. The buffer is freed on
    // this path as well.
    if (r != VTQ_XMLERR_SUCCESS) {
        std::free(value);
        CMD_TRACE2(8, "free(value) success.");
        return leave(r + 0x3000000);
    }
    // The list may have shrunk between the two calls (a reload).
    srvnum = size / VTQ_XML_ENUM_SLOT;
    size_t wantlen = std::strlen(want);
    bool found = false;
    for (int i = 0; i < srvnum && !found; ++i) {
        const char *slot = value + static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT;
        // A name that fills its slot may have no terminating null, so strnlen stops at the slot's
        // end. Comparing the lengths first makes the match exact: srv1 does not match srv10, and
        // case counts.
        found = strnlen(slot, VTQ_XML_ENUM_SLOT) == wantlen && std::memcmp(slot, want, wantlen) == 0;
    }
    std::free(value);
    CMD_TRACE2(8, "free(value) success.");
    if (!found) {
        CMD_TRACE(4, "sv=%s not exist in config.", want);
        return leave(CMD_ERR_SV_EXIST);
    }
    CMD_TRACE(8, "sv=%s exist in config.", want);
    return leave(0);
}

// Gives the host name up to its first dot, so node1.cluster becomes node1. phostname must have
// room for CMD_HOSTNAME_SIZE bytes and is left alone on failure.
int vtqgethostname(char *phostname) {
    enter();
    char buf[CMD_HOSTNAME_SIZE + 1] = {0};
    int r = gethostname(buf, CMD_HOSTNAME_SIZE);
    tracesys(r, errno, __FILE_NAME__, __LINE__, __func__, "gethostname()");
    if (r != 0) return leave(CMD_ERR_INTERNAL);
    // gethostname need not terminate a name it had to cut. Ending the text here also keeps the
    // copy below within CMD_HOSTNAME_SIZE bytes.
    buf[CMD_HOSTNAME_SIZE - 1] = '\0';
    char *dot = std::strchr(buf, '.');
    if (dot != nullptr) *dot = '\0';
    std::memcpy(phostname, buf, std::strlen(buf) + 1);
    CMD_TRACE(8, "localhost=%s", phostname);
    return leave(0);
}

// Makes the missing parents first by calling itself: for /a/b/c it descends to /a and creates the
// directories on the way back. The path must be writable, because trailing slashes are cut off in
// place and stay cut for the caller.
int vtqmkdir(char *path) {
    enter();
    if (path == nullptr) return leave(-1);
    // The length test in the loop keeps the root path / from being cut to nothing.
    size_t len = std::strlen(path);
    while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
    CMD_TRACE(4, "path check -> %s", path);
    struct stat st {};
    if (stat(path, &st) == 0) {
        CMD_TRACE(4, "path:%s already exist.", path);
        return leave(0);
    }
    const char *slash = std::strrchr(path, '/');
    // The parent is a copy, so the trimming done in the nested call does not touch the caller's
    // path. It is empty for /a and for a relative name without a slash, and the recursion ends
    // there.
    std::string parent = slash != nullptr ? std::string(path, static_cast<size_t>(slash - path)) : std::string();
    if (!parent.empty()) {
        int r = vtqmkdir(parent.data());
        // A failure further up stops the whole chain; directories made before it are left in
        // place.
        if (r != 0) return leave(r);
    }
    // The umask still applies: after cmd_check_start has set 077 the directory gets mode 0700. The
    // trace below shows the requested mode in decimal, 511.
    if (mkdir(path, 0777) != 0) {
        // Saved at once, because the stat call below may overwrite errno before it is traced.
        int e = errno;
        // Made by another process meanwhile: it exists afterwards.
        if (e == EEXIST && stat(path, &st) == 0) {
            CMD_TRACE(4, "path:%s already exist.", path);
            return leave(0);
        }
        CMD_TRACE2(4, "mkdir(%s, %d) failed. (ret=%d,errno=%d)", path, 511, -1, e);
        return leave(-1);
    }
    CMD_TRACE(4, "mkdir -> %s", path);
    return leave(0);
}

}  // extern "C"
