// vtq_wasw: asks a WebSphere application server for its state with
// <installpath>/bin/serverStatus.sh and reads what it prints.
//   vtq_wasw --monitor -n <monitor>
// The script takes the password on its command line (its interface needs
// it); the logged command shows "*****" in its place.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "oneshot_main.h"
#include "vtqcommon.h"
#include "vtqtool.h"
#include "vtqxml.h"
#include "was_classify.h"

// Filled by ReadConfig() and read by the check. An empty user name, password or profile is a valid
// setting: make_command_line() then leaves out the option that belongs to it.
typedef struct _WAS_MON_CFG {
    int itimeout;
    int iencrypwd;
    char strappserver[1024];
    char strprofile[1024];
    char strusrname[256];
    char strpasswd[256];
    char strinstpath[1024];
} WAS_MON_CFG;

WAS_MON_CFG gconfig;
int gstatus = wasw::WAS_UNDECIDED;

namespace {

constexpr const char *kProduct = "WEBSPHERE";
// Points to the tool object of DoCheck() from just before the script is started until CheckWas()
// has closed it, and is null otherwise. EndCheck() and SigCleanup() reach the script only through
// it.
vtqcommon::ToolProc *gtool = nullptr;

// CheckWas() calls this on every path, also when the install path check failed and no tool was
// set. A failing close is only logged; the result of the check stays as it was.
void EndCheck() {
    VTQ_ENTRY();
    if (gtool != nullptr && gtool->running()) {
        // waits for the script to end
        if (gtool->close(nullptr) != 0) VTQ_TRACE(1, "pclose error(%d:%s)", errno, std::strerror(errno));
    }
    VTQ_EXIT(0);
}

// The SIGTERM end: the script is ended, not waited for in vain.
void SigCleanup() {
    // The hook is set in InitWas(), before DoCheck() sets gtool, so a signal in between finds a
    // null pointer here.
    if (gtool != nullptr && gtool->running()) gtool->terminate();
}

// Written through a volatile pointer so that the compiler cannot drop the stores to a buffer that
// is not read afterwards. The whole array is cleared, not only the part up to the first null.
void wipe_password() {
    volatile char *p = gconfig.strpasswd;
    for (size_t i = 0; i < sizeof gconfig.strpasswd; ++i) p[i] = 0;
}

}  // namespace

// Reads the settings one after the other; the first failure skips the rest and its code is
// returned. rc and size are declared at the top because a goto may not jump forward over an
// initialised variable.
extern "C" int ReadConfig(void) {
    VTQ_ENTRY();
    int rc = 0, size = 0;
    if (!IsMonExist("wasw", gmonname)) {
        VTQ_TRACE(1, "monitor not exist: %s", gmonname);
        SetShmbuf(MSG_INVALID_PARAM);
        rc = VTQ_RET_PARAM;
        goto end;
    }
    VTQ_TRACE(8, "monitor exist: %s", gmonname);
    // size is passed by address, so it is set anew before each call to the room in the next
    // target.
    size = sizeof(int);
    if ((rc = GetCfgValue("/root/monitor/wasw@%s/polling/timeout", VTQ_XMLTYPE_INT, &gconfig.itimeout, &size)) != 0) {
        VTQ_TRACE(1, "read timeout error(%d)", rc);
        goto end;
    }
    VTQ_TRACE(8, "read wait time : %d", gconfig.itimeout);
    size = sizeof gconfig.strappserver;
    if ((rc = GetCfgValue("/root/monitor/wasw@%s/parameters/server", VTQ_XMLTYPE_STRING, gconfig.strappserver,
                          &size)) != 0) {
        VTQ_TRACE(1, "read appserver error(%d)", rc);
        goto end;
    }
    VTQ_TRACE(8, "read appserver: %s", gconfig.strappserver);
    size = sizeof gconfig.strprofile;
    if ((rc = GetCfgValue("/root/monitor/wasw@%s/parameters/profile", VTQ_XMLTYPE_STRING, gconfig.strprofile,
                          &size)) != 0) {
        VTQ_TRACE(1, "read profile error(%d)", rc);
        goto end;
    }
    VTQ_TRACE(8, "read profile: %s", gconfig.strprofile);
    size = sizeof gconfig.strinstpath;
    if ((rc = GetCfgValue("/root/monitor/wasw@%s/parameters/installpath", VTQ_XMLTYPE_STRING, gconfig.strinstpath,
                          &size)) != 0) {
        VTQ_TRACE(1, "read install path error(%d)", rc);
        goto end;
    }
    VTQ_TRACE(8, "read install path: %s", gconfig.strinstpath);
    rc = vtqcommon::ReadUserPassword("wasw", &gconfig.iencrypwd, gconfig.strusrname, sizeof gconfig.strusrname,
                                     gconfig.strpasswd, sizeof gconfig.strpasswd);
end:
    VTQ_EXIT(rc);
    return rc;
}

extern "C" int SetEnv(void) { return 0; }

namespace {

int InitWas() {
    VTQ_ENTRY();
    // Set before any script can be started, so that a running script always has a cleanup hook.
    gsigcleanup = SigCleanup;
    int rc = vtqcommon::CheckInstPath(gconfig.strinstpath);
    VTQ_EXIT(rc);
    return rc;
}

// The argument vector, and the same for the log with the password masked.
int make_command_line(std::vector<std::string> &argv, std::string &shown) {
    // Returns 0, or -1 when the estimated length is above 1023; in that case neither output has
    // been touched. Only `shown` may go to the log, since argv holds the real password.
    VTQ_ENTRY();
    bool user = gconfig.strusrname[0] != '\0', pwd = gconfig.strpasswd[0] != '\0';
    bool profile = gconfig.strprofile[0] != '\0' && std::strcmp(gconfig.strprofile, "default") != 0;
    // Estimated length of the whole command. For install path "/opt/was", server "server1", user
    // "admin", password "pw" and the default profile: 8+21+7+5 = 41, plus 5+12 and 2+12, makes 72.
    // The fields can hold up to 1023 characters each, so the limit can be reached.
    size_t sum = std::strlen(gconfig.strinstpath) + 21 + std::strlen(gconfig.strappserver) + 5;
    if (user) sum += std::strlen(gconfig.strusrname) + 12;
    if (pwd) sum += std::strlen(gconfig.strpasswd) + 12;
    if (profile) sum += std::strlen(gconfig.strprofile) + 15;
    if (sum > 1023) {
        VTQ_TRACE(1, "make command line error(%d)", static_cast<int>(sum));
        VTQ_EXIT(-1);
        return -1;
    }
    argv = {std::string(gconfig.strinstpath) + "/bin/serverStatus.sh", gconfig.strappserver};
    // Copied while argv holds no password yet. From here both lists must be extended in step, so
    // that the log shows the command as it is run.
    std::vector<std::string> masked = argv;
    if (user) {
        argv.insert(argv.end(), {"-username", gconfig.strusrname});
        masked.insert(masked.end(), {"-username", gconfig.strusrname});
    }
    if (pwd) {
        // The password is an element of its own, so blanks or quotes in it need no quoting here.
        argv.insert(argv.end(), {"-password", gconfig.strpasswd});
        masked.insert(masked.end(), {"-password", "*****"});
    }
    if (profile) {
        argv.insert(argv.end(), {"-profileName", gconfig.strprofile});
        masked.insert(masked.end(), {"-profileName", gconfig.strprofile});
    }
    shown.clear();
    for (auto &a : masked) shown += (shown.empty() ? "" : " ") + a;
    VTQ_EXIT(0);
    return 0;
}

// Starts the script and reads its output up to the first decisive line. The script is not closed
// here: CheckWas() does that through EndCheck() after this has returned.
int DoCheck() {
    VTQ_ENTRY();
    std::vector<std::string> argv;
    std::string shown;
    if (make_command_line(argv, shown) != 0) {
        SetShmbuf(MSG_INTERNAL_ERROR, VTQ_RET_INTERNAL);
        VTQ_EXIT(VTQ_RET_INTERNAL);
        return VTQ_RET_INTERNAL;
    }
    VTQ_TRACE(8, "command: %s", shown.c_str());
    static vtqcommon::ToolProc tool;  // lives until EndCheck has closed it
    gtool = &tool;
    int rc = vtqcommon::StartTool(tool, argv, kProduct);
    if (rc == 0) {
        rc = VTQ_RET_ANSWER;
        std::string line;
        int r, number = 0;
        bool decided = false;
        // Once a line has decided, nothing more is read, so a later line cannot change the
        // verdict: ADMU0509I followed by ADMU0508I stays 9. r needs no start value because
        // `decided` is false at first and the read therefore happens at least once.
        while (!decided && (r = tool.read_line(line)) > 0) {
            LogTrace_2(line.c_str(), 40, number++, 16);
            wasw::Verdict v = wasw::CheckWasErr(line);
            gstatus = v.state;
            // The result in v is ignored for such a line; rc keeps the value set before the loop
            // and reading goes on.
            if (v.state == wasw::WAS_UNDECIDED) continue;
            decided = true;
            rc = v.result;
            if (v.state == wasw::WAS_AUTH) {
                LogTrace_2(line.c_str(), 40, 0, 1);
                SetShmbuf(MSG_AUTH_ERROR);
            } else if (v.state == wasw::WAS_STOPPED) {
                LogTrace_2(line.c_str(), 40, 0, 1);
                SetShmbuf(MSG_DETECTED_ERROR, kProduct);
            }
        }
        if (!decided && r < 0) {
            // errno is saved first, because the trace call may change it before it is used for the
            // message.
            int err = errno;
            VTQ_TRACE(1, "fgets error(%d:%s)", err, std::strerror(err));
            SetShmbuf(MSG_FUNC_EXCEPTION, "fgets", err);
            rc = VTQ_RET_FUNC;
        } else if (!decided) {
            // The output ended without a decisive line, which includes a script that printed
            // nothing. That counts as a detected error, the same as a stopped server.
            SetShmbuf(MSG_DETECTED_ERROR, kProduct);
            rc = VTQ_RET_ANSWER;
        }
    }
    VTQ_EXIT(rc);
    return rc;
}

// Checks the install path first, and starts the script only if that succeeded. EndCheck() comes
// last in both cases and does not alter rc.
int CheckWas() {
    VTQ_ENTRY();
    int rc = InitWas();
    if (rc != 0) {
        VTQ_TRACE(1, "websphere init error(%d)", rc);
    } else {
        VTQ_TRACE(8, "websphere init ok");
        rc = DoCheck();
        if (rc != 0) VTQ_TRACE(1, "check websphere error(%d)", rc);
        else VTQ_TRACE(8, "check websphere ok");
    }
    EndCheck();
    // Cleared only after EndCheck(): while that waits for a lingering script, SigCleanup() still
    // needs the pointer to end it.
    gtool = nullptr;
    VTQ_EXIT(rc);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    std::memset(&gconfig, 0, sizeof gconfig);
    vtqcommon::RunOneShot({"wasw", CheckWas, wipe_password, "error occured in websphere", "check websphere ok", true},
                          argc, argv);
}
