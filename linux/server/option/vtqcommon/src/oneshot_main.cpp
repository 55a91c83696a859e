// Steps the one-shot agents share (see oneshot_main.h).
#include "oneshot_main.h"

#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vtqcommon.h"
#include "vtqmci.h"
#include "vtqxml.h"

namespace vtqcommon {

// Every path ends in FrameExit, and the code relies on that call not returning: after a failed
// InitFunc the lines below would otherwise still run the check. FrameExit gets the raw result of
// InitFunc or of the check.
void RunOneShot(const OneShot &agent, int argc, char **argv) {
    int rc = InitFunc(agent.word, argc, argv);
    if (rc != 0) {
        VTQ_TRACE(1, "initialize error(%d)", rc);
        if (agent.wipe != nullptr) agent.wipe();
        FrameExit(rc);
    }
    if (agent.trace_start) VTQ_TRACE(8, "initialize func ok");
    SetProgressShmrm(3);
    rc = agent.check();
    SetProgressShmrm(4);
    // Wiped before the result is looked at, so a failed check is cleaned up just like a good one.
    // Only the success branch sets a text here; after a failure gshmbuf keeps what the check left
    // in it.
    if (agent.wipe != nullptr) agent.wipe();
    if (rc != 0) {
        VTQ_TRACE(1, "%s(%d)", agent.failed, rc);
    } else {
        if (agent.checked != nullptr) VTQ_TRACE(8, "%s", agent.checked);
        SetShmbuf(MSG_SUCCESS);
        VTQ_TRACE(4, "%s", gshmbuf);
    }
    FrameExit(rc);
}

// Tries the first address getaddrinfo returns. *sock is not written when the lookup fails, and it
// still holds an open descriptor when the connect fails, so closing it is up to the caller.
int ConnectServer(const char *host, int port, const char *proto, int *sock) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host, service.c_str(), &hints, &res);
    if (rc != 0) {
        VTQ_TRACE(1, "getaddrinfo(hints) error:%d %s", rc, gai_strerror(rc));
        SetShmbuf(MSG_FUNC_EXCEPTION, "getaddrinfo", rc);
        return VTQ_RET_FUNC;
    }
    *sock = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (*sock < 0) {
        // errno is copied first because the trace and SetShmbuf calls may change it before it is
        // used again.
        int err = errno;
        VTQ_TRACE(1, "socket error:%d %s", err, std::strerror(err));
        SetShmbuf(MSG_FUNC_EXCEPTION, "socket", err);
        rc = VTQ_RET_FUNC;
    } else if (ConnectWait(*sock, res->ai_addr, res->ai_addrlen) != 0) {
        int err = errno;
        VTQ_TRACE(1, "connect error:%d %s", err, std::strerror(err));
        SetShmbuf(MSG_CONNECT_FAILED, proto, err);
        rc = VTQ_RET_CONNECT;
    }
    freeaddrinfo(res);
    return rc;
}

// Only encrypwd 1 unpacks the stored text; any other value copies it, cut to plainsize - 1 bytes.
// An unpacking error goes back as the mci code, not as a VTQ_RET value.
int PlainPassword(int encrypwd, const char *stored, char *plain, int plainsize) {
    if (encrypwd != 1) {
        std::snprintf(plain, plainsize, "%s", stored);
        return 0;
    }
    int rc = mci_unpack_pwd(stored, plain, plainsize);
    if (rc != 0) {
        VTQ_TRACE(1, "unpack password error(%d): %s", rc, mci_strerror(rc));
        return rc;
    }
    VTQ_TRACE(8, "unpack password ok.");
    return 0;
}

int ReadUserPassword(const char *word, int *encrypwd, char *user, int usersize, char *plain, int plainsize) {
    // The "%s" is left in the path on purpose: GetCfgValue puts the monitor name there. If the
    // value cannot be read, encrypwd counts as 0 and the password is taken as stored.
    std::string pattern = std::string("/root/monitor/") + word + "@%s/parameters/encrypwd";
    int size = sizeof(int);
    if (GetCfgValue(pattern.c_str(), VTQ_XMLTYPE_INT, encrypwd, &size) != 0)
        *encrypwd = 0;
    else
        VTQ_TRACE(8, "read encrypwd: %d", *encrypwd);
    char stored[527] = "";
    int rc = GetParamUser(word, gmonname, user, usersize, stored, sizeof stored);
    if (rc != 0) {
        VTQ_TRACE(1, "read username/password error(%d)", rc);
    } else {
        VTQ_TRACE(8, "read username: %s", user);
        rc = PlainPassword(*encrypwd, stored, plain, plainsize);
    }
    std::memset(stored, 0, sizeof stored);
    return rc;
}

int CheckInstPath(const char *path) {
    // On a folder X_OK asks for search permission, and access() tests it for the real user id, not
    // the effective one.
    if (access(path, X_OK) != 0) {
        int err = errno;
        VTQ_TRACE(1, "access(%s)(%d:%s)", path, err, std::strerror(err));
        SetShmbuf(MSG_NO_INSTPATH, path);
        return VTQ_RET_INSTPATH;
    }
    VTQ_TRACE(8, "access ok");
    return 0;
}

int StartTool(ToolProc &tool, std::vector<std::string> &argv, const char *product) {
    int started = tool.start(argv);
    // Overwrites the arguments in place whatever start() returned, so the caller cannot use argv
    // again. std::fill does not touch errno, which the branch below still needs.
    for (auto &a : argv) std::fill(a.begin(), a.end(), '\0');
    if (started < 0) {
        int err = errno;
        VTQ_TRACE(1, "popen error(%d:%s)", err, std::strerror(err));
        SetShmbuf(MSG_FUNC_EXCEPTION, "popen", err);
        return VTQ_RET_FUNC;
    }
    // A negative result leaves its reason in this process's errno; a positive one means the exec
    // failed, and the reason comes from tool.exec_errno().
    if (started > 0) {
        VTQ_TRACE(1, "execv error(%d:%s)", tool.exec_errno(), std::strerror(tool.exec_errno()));
        SetShmbuf(MSG_DETECTED_ERROR, product);
        return VTQ_RET_ANSWER;
    }
    return 0;
}

}  // namespace vtqcommon
