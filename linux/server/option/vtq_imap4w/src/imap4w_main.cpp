// vtq_imap4w: checks an IMAP4 server with a short dialogue and a login.
//   vtq_imap4w --monitor -n <monitor>
// The exit code is the result (see vtqcommon.h), the status text goes to the
// monitor's description.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imap_answer.h"
#include "oneshot_main.h"
#include "vtqcommon.h"
#include "vtqxml.h"

// Logs in to an IMAP4 server and turns the outcome into a result code, a status text and, for a
// refused step, an alert. ReadConfig fills the global gconfig, which must happen before CheckImap
// connects, runs the dialogue in DoCheck and closes the socket. DoCheck sends each command with
// SendAll and waits in ReadSettled until an answer decides it; the first failure ends the
// dialogue. The connection lives in the global gsock, so only one check can run at a time in a
// process.
typedef struct _IMAP_MON_CFG {
    int iport;
    // In seconds: DoCheck copies it to gwaittime and ReadSettled multiplies it by 1000.
    int iwaittime;
    // Nonzero selects the LOGIN command, zero the AUTHENTICATE LOGIN exchange.
    int icertificate;
    int iencrypwd;
    char stripaddress[81];
    char strusername[256];
    char strpassword[256];
} IMAP_MON_CFG;

IMAP_MON_CFG gconfig;
// -1 means no connection. Zero would not do, as it is a valid descriptor that EndCheck would
// close.
int gsock = -1;

namespace {

constexpr const char *kProto = "IMAP4";
constexpr int kAlertLines = 3;  // lines of an answer that an alert carries

// Wipes the plain password from memory at the end of the run.
void wipe_password() {
    // Through a volatile pointer the writes must be carried out; a plain memset of data that is
    // not read again may be optimised away.
    volatile char *p = gconfig.strpassword;
    for (size_t i = 0; i < sizeof gconfig.strpassword; ++i) p[i] = 0;
}

}  // namespace

extern "C" int ReadConfig(void) {
    VTQ_ENTRY();
    int rc = 0;
    int size = 0;
    // Holds the password as configured. The variables are declared up here because the jumps to
    // end may not cross an initialisation in C++.
    char stored[527] = "";
    if (!IsMonExist("imap4w", gmonname)) {
        VTQ_TRACE(1, "monitor not exist: %s", gmonname);
        SetShmbuf(MSG_INVALID_PARAM);
        rc = VTQ_RET_PARAM;
        goto end;
    }
    size = sizeof gconfig.stripaddress;
    if ((rc = GetCfgValue("/root/monitor/imap4w@%s/parameters/ipaddress", VTQ_XMLTYPE_STRING, gconfig.stripaddress,
                          &size)) != 0) {
        VTQ_TRACE(1, "read ipaddress error(%d)", rc);
        goto end;
    }
    // The size is passed by address and may come back changed, so it is set again before each
    // call.
    size = sizeof(int);
    if ((rc = GetCfgValue("/root/monitor/imap4w@%s/parameters/port", VTQ_XMLTYPE_INT, &gconfig.iport, &size)) != 0) {
        VTQ_TRACE(1, "read imap port error");
        goto end;
    }
    size = sizeof(int);
    if ((rc = GetCfgValue("/root/monitor/imap4w@%s/polling/timeout", VTQ_XMLTYPE_INT, &gconfig.iwaittime, &size)) !=
        0) {
        VTQ_TRACE(1, "read ack wait time error");
        goto end;
    }
    size = sizeof(int);
    if ((rc = GetCfgValue("/root/monitor/imap4w@%s/parameters/certificate", VTQ_XMLTYPE_INT, &gconfig.icertificate,
                          &size)) != 0) {
        VTQ_TRACE(1, "read authority error(%d)", rc);
        goto end;
    }
    size = sizeof(int);
    // This setting is optional: if it cannot be read the value becomes 0 and rc stays 0, whereas a
    // failure of the other reads ends the function.
    if (GetCfgValue("/root/monitor/imap4w@%s/parameters/encrypwd", VTQ_XMLTYPE_INT, &gconfig.iencrypwd, &size) != 0)
        gconfig.iencrypwd = 0;
    if ((rc = GetParamUser("imap4w", gmonname, gconfig.strusername, sizeof gconfig.strusername, stored,
                           sizeof stored)) != 0) {
        VTQ_TRACE(1, "read username/password error(%d)", rc);
        goto end;
    }
    rc = vtqcommon::PlainPassword(gconfig.iencrypwd, stored, gconfig.strpassword, sizeof gconfig.strpassword);
end:
    // Success and every failure pass through this label, so the stored password is cleared on each
    // path.
    std::memset(stored, 0, sizeof stored);
    VTQ_EXIT(rc);
    return rc;
}

extern "C" int SetEnv(void) { return 0; }

namespace {

int ConnectImap() {
    VTQ_ENTRY();
    int rc = vtqcommon::ConnectServer(gconfig.stripaddress, gconfig.iport, kProto, &gsock);
    VTQ_EXIT(rc);
    return rc;
}

int SendAll(const std::string &data) {
    size_t off = 0;
    while (off < data.size()) {
        // send may accept only part of the data, so the loop continues from off. MSG_NOSIGNAL
        // makes a connection closed by the server an error return here instead of a SIGPIPE that
        // would end the process.
        ssize_t n = send(gsock, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            // An interrupted send wrote nothing, so after the look at a pending termination
            // request the same bytes are tried again.
            CheckSigterm();
            continue;
        }
        if (n <= 0) {
            // errno is saved first, because the trace call may change it before the status text is
            // built.
            int err = errno;
            VTQ_TRACE(1, "failed to write socket(errno:%d)", err);
            SetShmbuf(MSG_FUNC_EXCEPTION, "write", err);
            return VTQ_RET_FUNC;
        }
        off += n;
    }
    return 0;
}

// Reading of the answers to one command, bounded in time (the wait time for
// the whole command) and in bytes.
struct Reader {
    char *buf = nullptr;
    int size = 1024;
    std::string last;     // the answer that settled (or failed) the command
    ~Reader() { std::free(buf); }
};

// Reads answers until one settles the command. 0 with the scan; otherwise
// the check's result with its text set.
int ReadSettled(Reader &rd, const std::string &tag, bool capability, int loop, imap4w::AnswerScan &scan) {
    // Fixed once before the loop, so a server that trickles out answers cannot extend the wait: a
    // gwaittime of 30 gives 30000 ms for all reads of this call.
    long long deadline = NowMs() + 1000LL * gwaittime;
    size_t seen = 0;
    for (;;) {
        int rc = ReceiveDataUntil(gsock, &rd.buf, &rd.size, deadline);
        if (rc != 0) {
            VTQ_TRACE(1, "IMAP4 server receive data error in (loop:%d).(ret=%d)", loop, rc);
            if (rc == VTQ_RET_ANSWER) SetShmbuf(MSG_DETECTED_ERROR, kProto);
            return rc;
        }
        // The length ends at the first NUL byte, so an answer that begins with one counts as no
        // data.
        size_t len = std::strlen(rd.buf);
        if (len == 0) {
            VTQ_TRACE(1, "read no data");
            SetShmbuf(MSG_DETECTED_ERROR, kProto);
            return VTQ_RET_ANSWER;
        }
        VTQ_TRACE(16, "recv: %s", rd.buf);
        seen += len;
        // The sum runs over all reads of this call, which stops a server that keeps sending lines
        // that settle nothing. Exactly VTQ_REPLY_MAX bytes are still accepted.
        if (seen > VTQ_REPLY_MAX) {
            VTQ_TRACE(1, "IMAP4 server answer too long (loop:%d)", loop);
            SetShmbuf(MSG_DETECTED_ERROR, kProto);
            return VTQ_RET_ANSWER;
        }
        scan = imap4w::scan_answer(rd.buf, len, tag, capability);
        if (scan.kind != imap4w::ANSWER_NONE) {
            // Only the part up to the end of the deciding line is kept, so text that follows it
            // does not reach an alert.
            rd.last.assign(rd.buf, scan.end);
            return 0;
        }
    }
}

// The alert of a failed step: the monitor name and the last lines of the
// answer up to the line that decided.
void SendAlert(const std::string &answer) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < answer.size()) {
        size_t nl = answer.find('\n', pos);
        // The newline stays with its line, and a last line without one is still taken. Since pos
        // always moves forward, the loop ends.
        size_t end = nl == std::string::npos ? answer.size() : nl + 1;
        lines.push_back(answer.substr(pos, end - pos));
        pos = end;
    }
    std::string text;
    // With five lines the copy starts at index 2 and takes the last three; with three or fewer it
    // starts at 0, which also avoids an unsigned underflow.
    size_t from = lines.size() > kAlertLines ? lines.size() - kAlertLines : 0;
    for (size_t i = from; i < lines.size(); ++i) text += lines[i];
    char alert[1024];
    std::snprintf(alert, sizeof alert, "%s : %s", gmonname, text.c_str());
    AlertOutX1(__FILE__, __LINE__, __func__, alert, nullptr, nullptr);
}

std::string MakeTag(int index) {
    char tag[64];
    // A random number 1234 with index 0 gives "CLSMAIL12340". The index is a single digit at the
    // end, so the tags of one dialogue always differ.
    std::snprintf(tag, sizeof tag, "CLSMAIL%ld%d", random(), index);
    return tag;
}

int DoCheck() {
    VTQ_ENTRY();
    Reader rd;
    // The buffer comes from calloc because Reader releases it with free, on every return from this
    // function.
    rd.buf = static_cast<char *>(std::calloc(rd.size, 1));
    if (rd.buf == nullptr) {
        int err = errno;
        VTQ_TRACE(1, "Memory Allocate error(error:%d)", err);
        SetShmbuf(MSG_FUNC_EXCEPTION, "malloc", err);
        VTQ_EXIT(VTQ_RET_FUNC);
        return VTQ_RET_FUNC;
    }
    gwaittime = gconfig.iwaittime;
    const bool plain = gconfig.icertificate != 0;
    std::string authtag;  // the AUTHENTICATE command's tag, for the continuation lines
    int rc = 0;
    // The steps are CAPABILITY, login, user name, password, NOOP and LOGOUT. LOGIN carries both
    // credentials itself, so with it the steps run 0, 1, 4, 5.
    for (int index = 0; index <= 5 && rc == 0; ++index) {
        if (plain && (index == 2 || index == 3)) continue;
        std::string tag = authtag;
        std::vector<std::string> segments;
        const char *shown = "";
        switch (index) {
        case 0: segments = {"CAPABILITY\r\n"}; shown = "CAPABILITY"; break;
        case 1:
            if (plain) {
                segments = imap4w::login_segments(gconfig.strusername, gconfig.strpassword);
                shown = "LOGIN";
            } else {
                segments = {"AUTHENTICATE LOGIN\r\n"};
                shown = "AUTHENTICATE LOGIN";
            }
            break;
        case 2:
        case 3: {
            const char *value = index == 2 ? gconfig.strusername : gconfig.strpassword;
            // Names and passwords hold at most 255 characters, whose Base64 form takes 340
            // characters plus the NUL.
            char b64[344];
            base64en(value, b64, 0);
            segments = {std::string(b64) + "\r\n"};
            std::memset(b64, 0, sizeof b64);
            shown = index == 2 ? "(user name)" : "(password)";
            break;
        }
        case 4: segments = {"NOOP\r\n"}; shown = "NOOP"; break;
        case 5: segments = {"LOGOUT\r\n"}; shown = "LOGOUT"; break;
        }
        if (index != 2 && index != 3) {
            tag = MakeTag(index);
            // Only the first segment gets the tag. Steps 2 and 3 are bare continuation lines, and
            // their answers are matched against the tag kept from step 1.
            segments.front() = tag + " " + segments.front();
            if (index == 1) authtag = tag;
        }
        VTQ_TRACE(32, "send (%s) command", shown);
        imap4w::AnswerScan scan;
        for (size_t s = 0; s < segments.size() && rc == 0; ++s) {
            rc = SendAll(segments[s]);
            // Segments can contain the password, so each is overwritten right after sending, even
            // when the send failed.
            std::fill(segments[s].begin(), segments[s].end(), '\0');
            if (rc != 0) break;
            rc = ReadSettled(rd, tag, index == 0, index, scan);
            if (rc != 0) break;
            // a literal of LOGIN goes out only after the server's "+"
            if (s + 1 < segments.size() && scan.kind != imap4w::ANSWER_CONTINUE) break;
        }
        if (rc != 0) break;
        // Tested before the login steps are singled out, so this kind of answer gives
        // VTQ_RET_ANSWER at any step, not VTQ_RET_AUTH.
        if (scan.kind == imap4w::ANSWER_NO) {
            VTQ_TRACE(1, "imap server CAPABILITY command not succeed (%s)", rd.last.c_str());
            SetShmbuf(MSG_DETECTED_ERROR, kProto);
            SendAlert(rd.last);
            rc = VTQ_RET_ANSWER;
            break;
        }
        // The AUTHENTICATE command and the user-name line go on with a "+";
        // a tagged answer there is the server's verdict and is tested.
        bool untested = !plain && (index == 1 || index == 2) && scan.kind == imap4w::ANSWER_CONTINUE;
        if (!untested && (scan.kind != imap4w::ANSWER_TAGGED || !imap4w::status_ok(scan.status))) {
            VTQ_TRACE(1, "IMAP4 server returned wrong response.(loop:%d)", index);
            SendAlert(rd.last);
            // Steps 1 to 3 carry the credentials, so their failure is reported as an
            // authentication error and that of the others as a server error.
            if (index >= 1 && index <= 3) {
                VTQ_TRACE(1, "imap server AUTHORITY error");
                SetShmbuf(MSG_AUTH_ERROR);
                rc = VTQ_RET_AUTH;
            } else {
                VTQ_TRACE(1, "imap server %s command not succeed", shown);
                SetShmbuf(MSG_DETECTED_ERROR, kProto);
                rc = VTQ_RET_ANSWER;
            }
            break;
        }
        // AUTHENTICATE refused outright (tagged OK before the lines were
        // sent cannot happen; a tagged answer ends the exchange)
        if (!plain && (index == 1 || index == 2) && scan.kind == imap4w::ANSWER_TAGGED) index = 3;
    }
    VTQ_EXIT(rc);
    return rc;
}

void EndCheck() {
    if (gsock != -1) close(gsock);
    gsock = -1;
}

int CheckImap() {
    VTQ_ENTRY();
    gendmark = "\r\n";
    int rc = ConnectImap();
    if (rc == 0) rc = DoCheck();
    // Runs after a failed connect or dialogue too; EndCheck skips the close when the socket is
    // still -1.
    EndCheck();
    VTQ_EXIT(rc);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    gsock = -1;
    std::memset(&gconfig, 0, sizeof gconfig);
    vtqcommon::RunOneShot({"imap4w", CheckImap, wipe_password, "check imap server error", nullptr, false}, argc, argv);
}
