// vtq_smtpw: checks an SMTP server with a short dialogue (greeting, NOOP,
// QUIT) without a login.
//   vtq_smtpw --monitor -n <monitor>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "oneshot_main.h"
#include "smtp_reply.h"
#include "vtqcommon.h"
#include "vtqxml.h"

// Checks the server in one pass: ReadConfig fills gconfig, then CheckSmtp connects, lets DoCheck
// hold the dialogue and closes the socket. ReadConfig must succeed before CheckSmtp runs, because
// address, port and wait time come from gconfig alone. The steps share gsock and pass on the first
// non-zero code, which skips the steps after it.
typedef struct _SMTP_MON_CFG {
    int iport;
    int iwaittime;
    char stripaddress[81];
} SMTP_MON_CFG;

SMTP_MON_CFG gconfig;
// -1 means that no socket is open; CheckSmtp relies on this to decide whether to close.
int gsock = -1;

namespace {
constexpr const char *kProto = "SMTP";
}

extern "C" int ReadConfig(void) {
    VTQ_ENTRY();
    int rc = 0;
    int size = 0;
    if (!IsMonExist("smtpw", gmonname)) {
        VTQ_TRACE(1, "monitor not exist: %s", gmonname);
        SetShmbuf(MSG_INVALID_PARAM);
        rc = VTQ_RET_PARAM;
    }
    if (rc == 0) {
        // The size goes in by address, so it is set again before each read to the room in that
        // target.
        size = sizeof gconfig.stripaddress;
        rc = GetCfgValue("/root/monitor/smtpw@%s/parameters/ipaddress", VTQ_XMLTYPE_STRING, gconfig.stripaddress,
                         &size);
        if (rc != 0) VTQ_TRACE(1, "read ipaddress error(%d)", rc);
    }
    if (rc == 0) {
        size = sizeof(int);
        rc = GetCfgValue("/root/monitor/smtpw@%s/parameters/port", VTQ_XMLTYPE_INT, &gconfig.iport, &size);
        if (rc != 0) VTQ_TRACE(1, "read smtp port error");
    }
    if (rc == 0) {
        size = sizeof(int);
        rc = GetCfgValue("/root/monitor/smtpw@%s/polling/timeout", VTQ_XMLTYPE_INT, &gconfig.iwaittime, &size);
        if (rc != 0) VTQ_TRACE(1, "read ack wait time error");
    }
    VTQ_EXIT(rc);
    return rc;
}

extern "C" int SetEnv(void) { return 0; }

namespace {

int ConnectSmtp() {
    VTQ_ENTRY();
    int rc = vtqcommon::ConnectServer(gconfig.stripaddress, gconfig.iport, kProto, &gsock);
    VTQ_EXIT(rc);
    return rc;
}

// Reads one whole reply (all its lines), within the wait time and
// VTQ_REPLY_MAX bytes, and tests its code.
int ReadReply(int want) {
    std::string reply;
    // One deadline covers the whole reply, so a server that sends a few bytes at a time cannot
    // stretch the wait. Each reply gets a new one: with a timeout of 5 the three replies may take
    // up to about 15 s together.
    long long deadline = NowMs() + 1000LL * gwaittime;
    while (!smtpreply::reply_complete(reply.data(), reply.size())) {
        int rc = ResWaitUntil(gsock, deadline);
        if (rc != 0) {
            VTQ_TRACE(1, "wait response error(ret=%d)", rc);
            return rc;
        }
        char buf[1024];
        ssize_t n = read(gsock, buf, sizeof buf - 1);
        // Goes back to the wait with the same deadline, so an interruption gains no extra time.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // At end of stream read() sets no errno, so 0 is reported instead of a stale value.
            int err = n == 0 ? 0 : errno;
            VTQ_TRACE(1, "failed to read from socket(errno:%d)", err);
            SetShmbuf(MSG_FUNC_EXCEPTION, "read", err);
            return VTQ_RET_FUNC;
        }
        reply.append(buf, n);
        // Tested after the append, so the text can pass the limit by at most 1023 bytes, one read.
        if (reply.size() > VTQ_REPLY_MAX) {
            VTQ_TRACE(1, "smtp server reply too long(limit=%d)", VTQ_REPLY_MAX);
            SetShmbuf(MSG_DETECTED_ERROR, kProto);
            return VTQ_RET_ANSWER;
        }
    }
    VTQ_TRACE(16, "recv: %s", reply.c_str());
    // The zeroed fourth byte ends the string even after three copied characters. For "220-a", "220
    // b" the first line supplies the code, "220".
    char code[4] = {0};
    std::memcpy(code, reply.data(), reply.size() < 3 ? reply.size() : 3);
    if (std::to_string(want) != code) {
        VTQ_TRACE(1, "smtp server returned code not %d(%d)", want, smtpreply::reply_code(reply.c_str()));
        SetShmbuf(MSG_DETECTED_ERROR, kProto);
        return VTQ_RET_ANSWER;
    }
    return 0;
}

// An interrupted write() has sent nothing, so the retry starts from the first byte of the command.
int WriteCommand(const char *cmd) {
    size_t len = std::strlen(cmd);
    ssize_t n;
    while ((n = write(gsock, cmd, len)) < 0 && errno == EINTR) CheckSigterm();
    if (n <= 0) {
        int err = n == 0 ? 0 : errno;
        VTQ_TRACE(1, "failed to write socket(errno:%d)", err);
        SetShmbuf(MSG_FUNC_EXCEPTION, "write", err);
        return VTQ_RET_FUNC;
    }
    return 0;
}

int DoCheck() {
    VTQ_ENTRY();
    // ReadReply takes its wait time from gwaittime, so this comes before the first reply.
    gwaittime = gconfig.iwaittime;
    // The server speaks first in SMTP, so the greeting is read before any command is sent.
    int rc = ReadReply(220);
    if (rc == 0) rc = WriteCommand("NOOP\r\n");
    if (rc == 0) rc = ReadReply(250);
    if (rc == 0) rc = WriteCommand("QUIT\r\n");
    if (rc == 0) rc = ReadReply(221);
    VTQ_EXIT(rc);
    return rc;
}

int CheckSmtp() {
    VTQ_ENTRY();
    int rc = ConnectSmtp();
    if (rc == 0) rc = DoCheck();
    // Reached after a failed dialogue too, so the socket does not stay open.
    if (gsock != -1) close(gsock);
    gsock = -1;
    VTQ_EXIT(rc);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    gsock = -1;
    std::memset(&gconfig, 0, sizeof gconfig);
    vtqcommon::RunOneShot({"smtpw", CheckSmtp, nullptr, "check smtp server error", nullptr, false}, argc, argv);
}
