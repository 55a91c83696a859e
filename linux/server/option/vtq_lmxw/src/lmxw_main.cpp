// vtq_lmxw: checks a Lumeno application server by logging in with its
// administration tool <installpath>/bin/lmxadmin and reading what it prints.
//   vtq_lmxw --monitor -n <monitor>
// The tool takes the password on its command line (its interface needs it);
// the agent never logs the command line.
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lmx_classify.h"
#include "oneshot_main.h"
#include "vtqcommon.h"
#include "vtqtool.h"
#include "vtqxml.h"

// Settings of one check, in buffers of fixed size; ReadConfig passes each buffer's size along with
// its address.
typedef struct _LMX_MON_CFG {
    int iport;
    int iencrypwd;
    char strservername[256];
    char strusrname[256];
    char strpasswd[256];
    char strinstpath[1024];
} LMX_MON_CFG;

// Shared by the whole program: main clears it, ReadConfig fills it, make_command_line reads it and
// wipe_password blanks the password in it.
LMX_MON_CFG gconfig;

namespace {

constexpr const char *kProduct = "LUMENO";
constexpr size_t kOutputMax = 1 << 20;  // output kept for the classification
vtqcommon::ToolProc *gtool = nullptr;   // the running tool, for the SIGTERM end

// Ends the tool if it still runs. It is called at the end of a check and is also set as the signal
// cleanup, so it has to cope with no tool at all and with one that has already ended.
void EndCheck() {
    VTQ_ENTRY();
    if (gtool != nullptr && gtool->running()) {
        gtool->terminate();
    }
    VTQ_EXIT(0);
}

// Writing through a volatile pointer keeps the compiler from dropping the stores as dead, which it
// may do with a plain memset of data no longer read.
void wipe_password() {
    volatile char *p = gconfig.strpasswd;
    for (size_t i = 0; i < sizeof gconfig.strpasswd; ++i) p[i] = 0;
}

}  // namespace

// Reads the settings in turn and stops at the first failure, whose code is returned. gmonname must
// be set beforehand, as it selects the monitor. The variables stand at the top because C++ does
// not allow a goto to jump over an initialisation.
extern "C" int ReadConfig(void) {
    VTQ_ENTRY();
    int rc = 0, size = 0;
    if (!IsMonExist("lmxw", gmonname)) {
        VTQ_TRACE(1, "monitor not exist: %s", gmonname);
        SetShmbuf(MSG_INVALID_PARAM);
        rc = VTQ_RET_PARAM;
        goto end;
    }
    VTQ_TRACE(8, "monitor exist: %s", gmonname);
    size = sizeof gconfig.strservername;
    if ((rc = GetCfgValue("/root/monitor/lmxw@%s/parameters/servername", VTQ_XMLTYPE_STRING, gconfig.strservername,
                          &size)) != 0) {
        VTQ_TRACE(1, "read servername error(%d)", rc);
        goto end;
    }
    VTQ_TRACE(8, "read servername: %s", gconfig.strservername);
    // size is passed by address and so may come back changed; it is set afresh before each read
    // that uses it.
    size = sizeof(int);
    if ((rc = GetCfgValue("/root/monitor/lmxw@%s/parameters/port", VTQ_XMLTYPE_INT, &gconfig.iport, &size)) != 0) {
        VTQ_TRACE(1, "read port error(%d)", rc);
        goto end;
    }
    VTQ_TRACE(8, "read port: %d", gconfig.iport);
    if ((rc = vtqcommon::ReadUserPassword("lmxw", &gconfig.iencrypwd, gconfig.strusrname, sizeof gconfig.strusrname,
                                          gconfig.strpasswd, sizeof gconfig.strpasswd)) != 0)
        goto end;
    size = sizeof gconfig.strinstpath;
    if ((rc = GetCfgValue("/root/monitor/lmxw@%s/parameters/installpath", VTQ_XMLTYPE_STRING, gconfig.strinstpath,
                          &size)) != 0) {
        VTQ_TRACE(1, "read install path error(%d)", rc);
        goto end;
    }
    VTQ_TRACE(8, "read install path: %s", gconfig.strinstpath);
end:
    VTQ_EXIT(rc);
    return rc;
}

extern "C" int SetEnv(void) { return 0; }

namespace {

int InitLmx() {
    VTQ_ENTRY();
    // Set before a tool exists; until DoCheck stores a pointer in gtool, the cleanup finds null
    // and does nothing.
    gsigcleanup = EndCheck;
    int rc = vtqcommon::CheckInstPath(gconfig.strinstpath);
    VTQ_EXIT(rc);
    return rc;
}

int make_command_line(std::vector<std::string> &argv) {
    VTQ_ENTRY();
    std::string port = std::to_string(gconfig.iport);
    size_t sum = std::strlen(gconfig.strinstpath) + std::strlen(gconfig.strusrname) +
                 std::strlen(gconfig.strpasswd) + std::strlen(gconfig.strservername) + port.size();
    // Values totalling 959 characters still pass, since 959 + 64 = 1023; 960 are refused before
    // the tool is started.
    if (sum + 64 > 1023) {
        VTQ_TRACE(1, "login command too long(%d)", static_cast<int>(sum + 59));
        VTQ_EXIT(-1);
        return -1;
    }
    argv = {std::string(gconfig.strinstpath) + "/bin/lmxadmin", "login", "--user", gconfig.strusrname, "--password",
            gconfig.strpasswd, "--host", gconfig.strservername, "--port", port};
    VTQ_EXIT(0);
    return 0;
}

// Starts the login, collects what the tool prints and turns its end into a result. The branches go
// from failures of the pipe to the tool's own verdict, and the output is classified only when the
// tool ended normally with a nonzero status and printed something.
int DoCheck() {
    VTQ_ENTRY();
    std::vector<std::string> argv;
    if (make_command_line(argv) != 0) {
        VTQ_TRACE(1, "make lumeno login command error(%d)", VTQ_RET_INTERNAL);
        SetShmbuf(MSG_INTERNAL_ERROR, VTQ_RET_INTERNAL);
        VTQ_EXIT(VTQ_RET_INTERNAL);
        return VTQ_RET_INTERNAL;
    }
    vtqcommon::ToolProc tool;
    // Lets the signal cleanup reach this local object while the tool runs.
    gtool = &tool;
    int rc = vtqcommon::StartTool(tool, argv, kProduct);
    if (rc == 0) {
        std::string output, line;
        int r;
        // Reading goes on after the output limit is reached, so the tool does not block on a full
        // pipe. The limit is tested before a line is added, so the last one kept may run past it.
        while ((r = tool.read_line(line)) > 0)
            if (output.size() < kOutputMax) output += line;
        int status = 0;
        if (r < 0) {
            // errno is saved first because the trace call may change it before the message is set.
            int err = errno;
            VTQ_TRACE(1, "fgets error(%d:%s)", err, std::strerror(err));
            SetShmbuf(MSG_FUNC_EXCEPTION, "fgets", err);
            rc = VTQ_RET_FUNC;
        } else if (tool.close(&status) != 0) {
            int err = errno;
            VTQ_TRACE(1, "pclose error(%d:%s)", err, std::strerror(err));
            SetShmbuf(MSG_FUNC_EXCEPTION, "pclose", err);
            rc = VTQ_RET_FUNC;
        } else if (WIFSIGNALED(status)) {
            VTQ_TRACE(1, "command aborted");
            SetShmbuf(MSG_FUNC_EXCEPTION, "command aborted", 0);
            rc = VTQ_RET_FUNC;
        } else if (WEXITSTATUS(status) == 0) {
            VTQ_TRACE(8, "status 0K");
        } else if (output.empty()) {
            VTQ_TRACE(1, "pipe reads null data");
            rc = VTQ_RET_INTERNAL;
        } else {
            lmxw::Verdict v = lmxw::CheckLmxErr(output);
            rc = v.result;
            if (v.result == VTQ_RET_CONNECT) SetShmbuf(MSG_CONNECT_FAILED, kProduct, -1);
            else if (v.result == VTQ_RET_PARAM) SetShmbuf(MSG_INVALID_PARAM);
            else if (v.result == VTQ_RET_AUTH) SetShmbuf(MSG_AUTH_ERROR);
            else SetShmbuf(MSG_DETECTED_ERROR, kProduct);
            if (v.result != VTQ_RET_ANSWER) {
                LogTrace_2(output.c_str(), 40, 0, 1);
                VTQ_TRACE(1, "lumeno status: %d", v.kind);
            }
        }
    }
    EndCheck();
    // tool is destroyed on return, so the pointer must be cleared or a later EndCheck would use a
    // dead object.
    gtool = nullptr;
    VTQ_EXIT(rc);
    return rc;
}

int CheckLmx() {
    VTQ_ENTRY();
    int rc = InitLmx();
    if (rc != 0) {
        VTQ_TRACE(1, "lumeno init error(%d)", rc);
    } else {
        VTQ_TRACE(8, "lumeno init ok");
        rc = DoCheck();
        if (rc != 0) VTQ_TRACE(1, "check lumeno error(%d)", rc);
        else VTQ_TRACE(8, "check lumeno ok");
    }
    // Also reached when InitLmx failed. gtool is null by now on either path, so the call ends
    // nothing a second time.
    EndCheck();
    VTQ_EXIT(rc);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    // Clears the settings first, so fields that ReadConfig does not reach hold zero or an empty
    // string.
    std::memset(&gconfig, 0, sizeof gconfig);
    vtqcommon::RunOneShot({"lmxw", CheckLmx, wipe_password, "error occured in lumeno", "check lumeno ok", true}, argc,
                          argv);
}
