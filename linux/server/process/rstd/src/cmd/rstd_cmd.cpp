// Command runners of vtqrstd: user scripts through vtqrexec (1501), the
// wait status of a mirror or hybrid disk (1601, 1701), backup and restore
// (3001, 3002). Every command is started from an argument vector, never a
// shell; every child is reaped, also after a time-out.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "rstd.h"
#include "trace.h"
#include "vtq_proc.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds (rounded down) since `start`.
int seconds_since(Clock::time_point start) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

namespace proc = vtq::proc;

// A command of the runners: its argument vector, found along PATH as execvp
// would, with default signal handling, an empty signal mask and none of the
// daemon's other descriptors (the front end's connection, the listening
// socket, API connections).
proc::Spec command_spec(const char *file, char *const argv[], int exec_fail_code) {
    proc::Spec spec;
    for (char *const *a = argv; *a != nullptr; ++a) spec.argv.emplace_back(*a);
    spec.program = file;
    spec.search_path = true;
    spec.exec_fail_code = exec_fail_code;
    return spec;
}

// SIGKILL at once to a child that ran past its limit; reaped.
void kill_now(proc::Child &child) {
    proc::Stop stop;
    stop.first_signal = SIGKILL;
    proc::Stopped s = child.terminate(stop);
    if (s.step == 2 && !s.kill_sent) RSTD_TRACE2(1, "kill(%s) failed. (ret=%d, errno=%d)", "SIGKILL", -1, s.kill_errno);
}

// SIGTERM, up to grace seconds to end, then SIGKILL; reaped.
void end_child(proc::Child &child, int grace) {
    proc::Stop stop;
    stop.first_signal = SIGTERM;
    stop.grace = std::chrono::seconds(grace);
    stop.group = false;
    proc::Stopped s = child.terminate(stop);
    if (s.step >= 1 && !s.first_sent)
        RSTD_TRACE2(1, "kill(%s) failed. (ret=%d, errno=%d)", "SIGTERM", -1, s.first_errno);
    if (s.step == 2) {
        if (s.first_sent)
            RSTD_TRACE2(1, "command still running %d seconds after SIGTERM; killed. (pid=%d)", grace, child.pid());
        if (!s.kill_sent) RSTD_TRACE2(1, "kill(SIGKILL) failed. (ret=%d, errno=%d)", -1, s.kill_errno);
    }
}

// Output of a backup or restore, taken in pieces of at most 1023 bytes (a
// longer line comes in several pieces, each counted as a line). Only the
// first and the last cleaned line are kept.
class OutputLines {
public:
    void feed(const char *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            piece_ += p[i];
            if (p[i] == '\n' || piece_.size() == kPiece) emit();
        }
    }
    void finish() {
        if (!piece_.empty()) emit();
    }
    // The last line, or the first when the last is empty; "" for no output.
    std::string text() const { return last_.empty() ? first_ : last_; }

private:
    static constexpr size_t kPiece = 1023;
    void emit() {
        std::string line;
        for (char ch : piece_) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (c == '\r' || c == '\n') break;
            if (c < 0x20 || c >= 0x80 || c == '%' || c == '\'' || c == '"') c = '_';
            line += static_cast<char>(c);
        }
        piece_.clear();
        RSTD_TRACE2(4, "stdout: %s", line.c_str());
        if (!have_first_) {
            first_ = line;
            have_first_ = true;
        }
        last_ = line;
    }
    std::string piece_;
    std::string first_, last_;
    bool have_first_ = false;
};

// Splits at commas, a run of commas being one separator (leading and
// trailing ones give no empty field).
std::vector<std::string> split_commas(const char *s) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = s; *p; ++p) {
        if (*p == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Characters allowed in the data of a backup or restore.
bool backup_char(char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || is_blank(ch) || c == '-' ||
           c == '=';
}

// The command line as one text for the trace.
std::string joined(const std::vector<char *> &argv) {
    std::string out;
    for (char *a : argv) {
        if (a == nullptr) break;
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// The names of a script request that reach vtqrexec: the script, and the
// target and log folder unless "none". 0, or 17 with the field traced.
int script_names_check(const std::vector<std::string> &f) {
    static const char *const kField[] = {"script", "target", "timeout", "logdir"};
    for (size_t i : {0u, 1u, 3u}) {
        if (i != 0 && f[i] == "none") continue;
        if (rstd_chk_cmd_name(f[i].c_str()) != 0) {
            RSTD_TRACE2(1, "parameter %s refused (\"/\", \"..\", a control character or a leading \"-\").",
                        kField[i]);
            return RSTD_ERROR_BAD_REQUEST;
        }
    }
    return 0;
}

char *answer_md(int req, int result, int exit_code, const char *rsc) {
    if (result != 0) return rstd_mk_json_str_md(req, result, rsc, 1);
    return rstd_mk_json_str_md(req, exit_code, rsc, 0);
}

}  // namespace

int rstd_script_fields(const char *data, std::vector<std::string> *fields, int *timeout) {
    std::vector<std::string> f = split_commas(data);
    int result = 0;
    if (f.size() < 4) {
        RSTD_TRACE2(1, "not set parameter error(%d).", RSTD_ERROR_BAD_REQUEST);
        return RSTD_ERROR_BAD_REQUEST;
    }
    if ((result = rstd_chk_digit(f[2].c_str(), timeout)) != 0) {
        RSTD_TRACE2(1, "rstd_chk_digit() failed %d.", result);
        return result;
    }
    if ((result = script_names_check(f)) != 0) return result;
    *fields = std::move(f);
    return 0;
}

extern "C" {

void rstd_make_mirror_rwtsts(int sts, char *stsstr) {
    const char *word = sts == 0 ? "Normal" : sts == 253 ? "Recovering" : sts == 254 ? "Abnormal" : "Error";
    std::snprintf(stsstr, 16, "%s", word);
}

int rstd_exec_cmd(const char *cmdpath, char *const cmdopt[], int wait, int timeout, int *exitcode) {
    (void)wait;  // every caller waits
    proc::Spec spec = command_spec(cmdpath, cmdopt, RSTD_ERROR_PROC);
    spec.in = spec.out = spec.err = proc::Io::null;
    proc::Child child;
    int rc = proc::start(spec, &child);
    if (rc != 0 && child.pid() < 0) {
        RSTD_TRACE2(1, "fork failed(errno=%d).", rc);
        return RSTD_ERROR_PROC;
    }
    RSTD_TRACE2(8, "fork success.");
    // The child ended with RSTD_ERROR_PROC; that exit code is read below.
    if (rc != 0) RSTD_TRACE2(1, "execvp failed. (ret=%d errno=%d)", -1, rc);

    long long limit = static_cast<long long>(timeout) + 10;
    auto start = Clock::now();
    proc::Wait w = child.wait(proc::deadline_after(std::chrono::seconds(limit < 0 ? 0 : limit)));
    RSTD_TRACE2(8, "cmd end.(endtime=%d)", seconds_since(start));
    if (w != proc::Wait::ended) {
        RSTD_TRACE2(8, "cmd timeout.(to=%d)", timeout);
        kill_now(child);
        return RSTD_ERROR_TIMEOUT;
    }
    int st = child.status();
    if (st < 0) {
        RSTD_TRACE2(1, "waitpid() failed. (errno=%d)", ECHILD);
        return RSTD_ERROR_PROC;
    }
    if (WIFSIGNALED(st)) {
        RSTD_TRACE2(1, "command abnormal exited.(err=%d)", WTERMSIG(st));
        return RSTD_ERROR_PROC;
    }
    int code = WEXITSTATUS(st);
    if (exitcode != nullptr) *exitcode = code;
    if (code != 0)
        RSTD_TRACE2(1, "cmd error exit.(ret=%d)", code);
    else
        RSTD_TRACE2(8, "cmd success.");
    return 0;
}

void rstd_exe_cmd_with_info(char *const cmd_argv[], int timeout, int reqcode) {
    // The output is read while the command runs, so a command that writes
    // more than the pipe holds is not stalled into its time limit. Once the
    // command has timed out its output no longer counts.
    OutputLines lines;
    bool feeding = true;
    proc::Spec spec = command_spec(cmd_argv[0], cmd_argv, 255);
    spec.out = proc::Io::capture;
    spec.err = proc::Io::merge;
    spec.capture_limit = 0;  // the lines are taken as they come
    // A process the command left running in the background may keep the
    // pipe open: after this grace (never past the time limit) the lines
    // read so far are kept, so the busy flag does not stay up for it.
    spec.output_grace = std::chrono::seconds(RSTD_CMD_DRAIN_SEC);
    spec.on_output = [&](proc::Stream, std::string_view chunk) {
        if (feeding) lines.feed(chunk.data(), chunk.size());
    };
    RSTD_TRACE2(4, "child starting.");
    proc::Child child;
    int rc = proc::start(spec, &child);
    if (rc != 0 && child.pid() < 0) {
        if (child.failed_step() == proc::Step::fork)
            RSTD_TRACE2(1, "fork() failed. (errno=%d)", rc);
        else
            RSTD_TRACE2(1, "pipe() failed. (errno=%d)", rc);
        rstd_set_cmdinfo_status(reqcode, CMDINFO_STS_ERROR, 0, nullptr);
        return;
    }
    RSTD_TRACE2(8, "fork() success.");
    // The child ended with 255: an exited command without output.
    if (rc != 0) RSTD_TRACE2(1, "execvp() failed. (ret=%d, errno=%d)", -1, rc);
    rstd_set_cmdinfo_status(reqcode, CMDINFO_STS_RUNNING, 0, nullptr);
    RSTD_TRACE2(4, "running");

    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(timeout > 0 ? timeout : 0);
    // Ticks of at most a second until the command ends.
    while ((child.poll(std::min(deadline, Clock::now() + std::chrono::seconds(1))) & proc::kEvExited) == 0) {
        if (!rstd_cmdinfo_ready()) {
            // Shutdown: the record is gone; stop waiting and leave the
            // command to end on its own, as the daemon does.
            child.release();
            rstd_set_cmdinfo_status(reqcode, CMDINFO_STS_ERROR, 0, nullptr);
            return;
        }
        if (Clock::now() >= deadline) {
            RSTD_TRACE2(1, "command timeout. (counted=%d/%d, timeout=%d, pid=%d)", seconds_since(start), timeout,
                        timeout, child.pid());
            feeding = false;
            end_child(child, RSTD_CMD_TERM_GRACE_SEC);
            rstd_set_cmdinfo_status(reqcode, CMDINFO_STS_TIMEOUT, 0, nullptr);
            return;
        }
    }
    // What is still in the pipe, then the wait status.
    child.wait(deadline);
    int st = child.status();
    int exit_code = 0;
    if (st < 0) {
        RSTD_TRACE2(1, "waitpid() failed. (errno=%d)", ECHILD);
        rstd_set_cmdinfo_status(reqcode, CMDINFO_STS_ERROR, 0, nullptr);
        return;
    }
    if (WIFEXITED(st)) {
        exit_code = WEXITSTATUS(st);
        RSTD_TRACE2(4, "command exited. (exit code=%d)", exit_code);
    } else if (WIFSIGNALED(st)) {
        exit_code = 128 + WTERMSIG(st);
        RSTD_TRACE2(1, "command killed. (signal=%d)", WTERMSIG(st));
    } else {
        RSTD_TRACE2(1, "command unknown status. (status=%#08x)", st);
        rstd_set_cmdinfo_status(reqcode, CMDINFO_STS_ERROR, 0, nullptr);
        return;
    }
    RSTD_TRACE2(4, "Command finished. (counted=%d/%d, timeout=%d)", seconds_since(start), timeout, timeout);
    if (child.output_left_open())
        RSTD_TRACE2(2, "output still open after the command ended; the lines read so far are kept.");
    lines.finish();
    std::string text = lines.text();
    rstd_set_cmdinfo_status(reqcode, CMDINFO_STS_EXITED, exit_code, text.c_str());
}

void *rstd_ope_cls_exec_thread(void *pdata) {
    VTQRSTD_API_IN *in = static_cast<VTQRSTD_API_IN *>(pdata);
    const int req = in->reqcode;
    if (req == REQ_RSTAPI_SC_ACT_EXEC) {
        api_ope_run_flg = 1;
        RSTD_TRACE2(16, "act mode(%d:req) busy flg On(%d:api_ope_run_flg).", req, api_ope_run_flg.load());
    }
    RSTD_TRACE2(16, "reqcode : %d", req);
    RSTD_TRACE2(16, "name : %s", in->name);

    VTQRSTD_INFO *info = rstd_getinfo();
    int result = 0;
    int exit_code = 0;
    std::string rsc = in->name;
    std::vector<std::string> words;  // storage of the argument vector
    std::vector<char *> argv;
    int limit = 0;
    char str_to[16] = "";

    if (in->name[0] == '\0') {
        RSTD_TRACE2(1, "not set parameter error(%d).", RSTD_ERROR_BAD_REQUEST);
        result = RSTD_ERROR_BAD_REQUEST;
    } else if (req == REQ_RSTAPI_SC_ACT_EXEC) {
        RSTD_TRACE2(16, "calloc(%d:param) success.", static_cast<int>(std::strlen(in->name) + 1));
        std::vector<std::string> f;
        int to = 0;
        if ((result = rstd_script_fields(in->name, &f, &to)) != 0) {
            // traced by the check
        } else {
            bool target = f[1] != "none", logdir = f[3] != "none";
            if (target && logdir)
                RSTD_TRACE2(16, "get param success(script:%s target:%s timeout:%d logdir:%s).", f[0].c_str(),
                            f[1].c_str(), to, f[3].c_str());
            else if (target)
                RSTD_TRACE2(16, "get param success(script:%s target:%s timeout:%d).", f[0].c_str(), f[1].c_str(), to);
            else if (logdir)
                RSTD_TRACE2(16, "get param success(script:%s timeout:%d logdir:%s).", f[0].c_str(), to, f[3].c_str());
            else
                RSTD_TRACE2(16, "get param success(script:%s timeout:%d).", f[0].c_str(), to);
            words = {"vtqrexec", "--script", f[0]};
            if (target) words.insert(words.end(), {"-h", f[1]});
            words.insert(words.end(), {"-w", f[2]});
            if (logdir) words.insert(words.end(), {"-o", f[3]});
            limit = to;
        }
    } else {
        RSTD_TRACE2(16, "get param success(rscname:%s).", in->name);
        if (rstd_chk_cmd_name(in->name) != 0) {
            // It would reach the status command as an option or a path.
            RSTD_TRACE2(1, "resource name refused (\"/\", \"..\", a control character or a leading \"-\").");
            result = RSTD_ERROR_BAD_REQUEST;
        } else if (info == nullptr) {
            RSTD_TRACE2(1, "pinfo is NULL");
            result = RSTD_ERROR_PROC;
        } else {
            std::snprintf(str_to, sizeof str_to, "%d", info->rwtststo);
            RSTD_TRACE2(16, "pinfo->rwtststo:%d str_to:%s", info->rwtststo, str_to);
            words = {req == REQ_RSTAPI_MD_GET_RWTSTS ? "vtqmdctrl" : "vtqhdctrl", "--rwait", "-timeout", str_to,
                     in->name};
            limit = info->rwtststo;
        }
    }

    if (result == 0) {
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        RSTD_TRACE(8, "cmdline:%s", joined(argv).c_str());
        int r = rstd_exec_cmd(argv[0], argv.data(), 1, limit, &exit_code);
        if (r != 0) {
            RSTD_TRACE(1, "exec_cmd(%s %s) failed(%#x).", argv[0], argv[1], r);
            result = r;
        } else if (req == REQ_RSTAPI_SC_ACT_EXEC && exit_code != 0) {
            RSTD_TRACE(1, "cmd(%s) failed(%d).", argv[0], exit_code);
            result = RSTD_ERROR_PROC;
        }
    }

    char *json = req == REQ_RSTAPI_SC_ACT_EXEC ? rstd_mk_json_str(req, result, nullptr, 0, nullptr)
                                               : answer_md(req, result, exit_code, rsc.c_str());
    RSTD_TRACE2(16, "json_str(%s).", json != nullptr ? json : "");
    RSTD_TRACE2(16, "free(param) success.");
    std::free(in);
    RSTD_TRACE2(16, "free(pindata) success.");
    if (req == REQ_RSTAPI_SC_ACT_EXEC) api_ope_run_flg = 0;
    return json;
}

void *rstd_ope_cmd_thread(void *pdata) {
    VTQRSTD_API_IN *in = static_cast<VTQRSTD_API_IN *>(pdata);
    api_ope_run_flg = 1;
    rstd_cmdinfo_hold_busy();
    const int req = in->reqcode;
    rstd_set_cmdinfo_status(req, CMDINFO_STS_STARTED, 0, nullptr);
    RSTD_TRACE2(16, "reqcode : %d", req);
    RSTD_TRACE2(16, "name    : %s", in->name);

    VTQRSTD_INFO *info = rstd_getinfo();
    int result = 0;
    int timeout = info != nullptr ? info->backupto : 0;
    std::string path;
    std::vector<std::string> words;

    if (info == nullptr) {
        RSTD_TRACE2(1, "pinfo is NULL");
        result = RSTD_ERROR_PROC;
    }
    for (int i = 0; result == 0 && in->name[i] != '\0'; ++i) {
        if (!backup_char(in->name[i])) {
            RSTD_TRACE2(1, "Parameter error. (column:%d)", i + 1);
            result = RSTD_ERROR_PARAM;
        }
    }
    if (result == 0 && req != REQ_RSTAPI_MD_ACT_BACKUP && req != REQ_RSTAPI_MD_ACT_RESTORE) {
        RSTD_TRACE2(1, "Request code error. (%d)", req);
        result = RSTD_ERROR_PARAM;
    }
    if (result == 0) {
        path = std::string(info->instpath) + "/bin/" +
               (req == REQ_RSTAPI_MD_ACT_BACKUP ? "vtqbackup.sh" : "vtqrestore.sh");
        RSTD_TRACE2(4, "command path: %s", path.c_str());
        static const char kTimeout[] = "--timeout=";
        const size_t kl = sizeof kTimeout - 1;
        std::string data = in->name;
        size_t i = 0;
        while (result == 0 && i < data.size()) {
            while (i < data.size() && is_blank(data[i])) ++i;
            size_t b = i;
            while (i < data.size() && !is_blank(data[i])) ++i;
            if (b == i) break;
            std::string w = data.substr(b, i - b);
            if (w.compare(0, kl, kTimeout) != 0) {
                words.push_back(w);
                continue;
            }
            // The time limit word: leading digits after '=', at least 1.
            long long v = 0;
            size_t d = kl;
            while (d < w.size() && w[d] >= '0' && w[d] <= '9') {
                if (v <= INT_MAX) v = v * 10 + (w[d] - '0');
                ++d;
            }
            if (d == kl || v < 1) {
                RSTD_TRACE2(1, "Parameter error. (%s)", w.c_str());
                result = RSTD_ERROR_PARAM;
            } else {
                timeout = static_cast<int>(v > INT_MAX ? INT_MAX : v);
            }
        }
    }
    if (result == 0) {
        std::vector<char *> argv;
        argv.push_back(path.data());
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        RSTD_TRACE2(4, "cmdline:%s (timeout=%d)", joined(argv).c_str(), timeout);
        rstd_exe_cmd_with_info(argv.data(), timeout, req);
    } else {
        rstd_set_cmdinfo_status(req, result == RSTD_ERROR_PARAM ? CMDINFO_STS_INVALID : CMDINFO_STS_ERROR, 0,
                                nullptr);
    }
    std::free(in);
    RSTD_TRACE2(16, "free(pindata) success.");
    rstd_cmdinfo_release_busy();
    return nullptr;
}

}  // extern "C"
