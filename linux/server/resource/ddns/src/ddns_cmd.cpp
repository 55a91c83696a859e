// The update runners of vtqddns (ddns_cmd.h).
#include "ddns_cmd.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "tracersc.h"

#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

std::atomic<bool> actthend{false};
char shmbuf[kDdnsShmbufSize];

namespace {

constexpr int kNsupdateFailed = 5;
constexpr int kSystemSignal = 10;
constexpr int kStart = 11;

// Logs the update's output in pieces of at most 1023 characters, each
// without its newline; a lone newline is not logged.
class OutputLog {
public:
    void feed(std::string_view b) { lines_.feed(b, piece); }
    void finish() { lines_.finish(piece); }

private:
    static void piece(std::string p) {
        if (p == "\n") return;
        if (!p.empty() && p.back() == '\n') p.pop_back();
        TR(4, "%s", p.c_str());
    }
    vtq::proc::LinePieces lines_{1023};
};

// Starts the command unless the time limit stopped the update before it
// began: ECANCELED then, else the start's result.
int start_unless_stopped(NSUPDATE_CMD_INFO *cmd) {
    std::lock_guard<std::mutex> l(cmd->m);
    return cmd->stopped ? ECANCELED : vtq::proc::start(cmd->spec, &cmd->child);
}

// Whether the main thread stopped the command at the time limit.
bool was_stopped(NSUPDATE_CMD_INFO *cmd) {
    std::lock_guard<std::mutex> l(cmd->m);
    return cmd->stopped;
}

}  // namespace

// The update worker: runs nsupdate and reads its output to its end.
extern "C" void *ddns_cmd_popen(void *arg) {
    auto *cmd = static_cast<NSUPDATE_CMD_INFO *>(arg);
    OutputLog log;
    cmd->spec.on_output = [&log](vtq::proc::Stream, std::string_view b) { log.feed(b); };
    int r = start_unless_stopped(cmd);
    if (r == ECANCELED) {
        actthend.store(true);
        return nullptr;
    }
    if (r != 0) {
        TR(1, "popen() failed. (cmdpath=%s, errno=%d)", cmd->cmdpath, r);
        ddns_set_text("Internal error.(status=%d)", kStart);
        cmd->ret = kStart;
        actthend.store(true);
        return nullptr;
    }
    cmd->child.wait();
    log.finish();
    int status = cmd->child.status();
    bool stopped = was_stopped(cmd);
    if (stopped) {
        // Killed at the time limit: the main thread reports the time-out.
    } else if (status == -1 || (status & 0x7f) != 0) {
        TR(1, "popen(%s) failed. (ret=%d, errno=%d)", cmd->cmdpath, status, 0);
        ddns_set_text("Internal error.(status=%d)", kStart);
        cmd->ret = kStart;
    } else if (WEXITSTATUS(status) != 0) {
        TR(1, "%s failed. (ret=%d, errno=%d)", cmd->cmdpath, WEXITSTATUS(status), 0);
        ddns_set_text("nsupdate command has failed. (err=%d)", kNsupdateFailed);
        cmd->ret = kNsupdateFailed;
    } else {
        cmd->ret = 0;
    }
    actthend.store(true);
    return nullptr;
}

// The update worker without output capture: the command's exit status
// alone decides.
extern "C" void *ddns_cmd_system(void *arg) {
    auto *cmd = static_cast<NSUPDATE_CMD_INFO *>(arg);
    cmd->spec.on_output = nullptr;
    cmd->spec.out = vtq::proc::Io::inherit;
    cmd->spec.err = vtq::proc::Io::inherit;
    int r = start_unless_stopped(cmd);
    if (r == ECANCELED) {
        actthend.store(true);
        return nullptr;
    }
    int status = -1;
    if (r == 0) {
        cmd->child.wait();
        status = cmd->child.status();
    } else {
        TR(1, "system(%s) failed. (errno=%d)", cmd->cmdpath, r);
    }
    bool stopped = was_stopped(cmd);
    if (stopped) {
        // Killed at the time limit: the main thread reports the time-out.
    } else if (status == -1 || (status & 0x7f) != 0) {
        TR(1, "system(%s) failed. (status=0x%x)", cmd->cmdpath, static_cast<unsigned>(status));
        ddns_set_text("Internal error.(status=%d)", kSystemSignal);
        cmd->ret = kSystemSignal;
    } else if (WEXITSTATUS(status) != 0) {
        TR(1, "%s failed. (ret=%d)", cmd->cmdpath, WEXITSTATUS(status));
        ddns_set_text("Internal error.(status=%d)", kNsupdateFailed);
        cmd->ret = kNsupdateFailed;
    } else {
        cmd->ret = 0;
    }
    actthend.store(true);
    return nullptr;
}
