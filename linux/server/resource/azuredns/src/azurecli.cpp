// Runner of the Azure command-line tool (azuredns.h): the sub-command
// table, the argument vector and log line of one run, the run itself under
// a time limit, and the retries and login fallback on top.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "azurecli_output.h"
#include "azuredns.h"
#include "tracersc.h"
#include "vtq_proc.h"

// Turns a sub-command number and a settings record into one run of the Azure command-line tool.
// select_azure_cli has to set info->cli_option first, because the line and vector builders refuse
// a record without a table. cli_execute_azure_cli then builds the log line and the argument vector
// from the same format through fill, and cli_execute runs the vector, feeding the child's two
// output streams to two Sinks. The login, logout, delete, query and retry calls all end in
// cli_execute_azure_cli. They share info->azErrCodeStr, which a failed run overwrites unless
// denyUpdateAzErrCode is set.
#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// The sub-commands; "%s" and "%d" stand for the record's values in the
// order cli_values gives them. The two double quotes of the name-server
// query are shell quoting of one word: they are not part of the argument.
const char *const cli_option_az[CLI_CMD_NUM] = {
    "login --service-principal -u %s --tenant %s --certificate %s",
    "login --service-principal -u %s --tenant %s -p %s",
    "network dns record-set ns show -g %s -z %s -n @ --query \"[nsRecords,NSRecords]\"[] --output tsv",
    "network dns record-set a delete -g %s -z %s -n %s -y",
    "network dns record-set a create -g %s -z %s -n %s --ttl %d",
    "network dns record-set a add-record -g %s -z %s -n %s --ipv4-address %s --ttl %d",
    "logout --username %s",
};

// Measured on the filled sub-command without cli_path, in both cli_make_cmdline and cli_make_argv,
// so the logged line and the vector obey the same limit.
constexpr size_t kSubCommandMax = 4095;

// fill pairs values with placeholders by position alone, so each list must follow the order of its
// table entry; a swap here would send a zone as a resource group without any error. Both logins
// share one list, whose third value lands after --certificate or after -p. The default serves
// logout, since callers check valid_type first.
std::vector<std::string> cli_values(unsigned cmdtype, const AZUREDNS_INFO &i) {
    switch (cmdtype) {
    case CLI_CMD_LOGIN_1:
    case CLI_CMD_LOGIN_2:
        return {i.userUri, i.tenantId, i.certFile};
    case CLI_CMD_GET_DNS_SERVER:
        return {i.resourceGroup, i.dnsZone};
    case CLI_CMD_DELETE_RECORD:
        return {i.resourceGroup, i.dnsZone, i.recordSet};
    case CLI_CMD_CREATE_RECORD:
        return {i.resourceGroup, i.dnsZone, i.recordSet, std::to_string(i.ttl)};
    case CLI_CMD_ADD_RECORD:
        return {i.resourceGroup, i.dnsZone, i.recordSet, i.ipAddress, std::to_string(i.ttl)};
    default:
        return {i.userUri};
    }
}

// The format with its placeholders filled in as text (values never act as
// formats); words holds the argument of each blank-separated word.
std::string fill(const char *fmt, const std::vector<std::string> &values, std::vector<std::string> *words) {
    // Words are split at the blanks of the format, not at those inside a value: "logout --username
    // %s" with the value "a b" gives the text "logout --username a b" but the three words logout,
    // --username and "a b".
    std::string text;
    std::string word;
    size_t next = 0;
    bool in_word = false;
    for (const char *p = fmt;; ++p) {
        if (*p == ' ' || *p == '\0') {
            if (in_word && words != nullptr) words->push_back(word);
            word.clear();
            in_word = false;
            if (*p == '\0') break;
            text += ' ';
            continue;
        }
        // Set before the value is known, so a placeholder with an empty value still yields an
        // empty argument and the options after it keep their places. Repeated blanks in the format
        // yield no word.
        in_word = true;
        if (*p == '%' && (p[1] == 's' || p[1] == 'd')) {
            // A placeholder beyond the end of the list is filled with an empty string instead of
            // reading past the vector.
            const std::string &v = next < values.size() ? values[next] : std::string();
            ++next;
            text += v;
            word += v;
            // Steps over the 's' or 'd'; the loop's own increment then moves past it.
            ++p;
            continue;
        }
        text += *p;
        // Quotes of the format stay in the log text but not in the argument, so the query word
        // becomes [nsRecords,NSRecords][]. A quote inside a value was appended above and is kept.
        if (*p != '"') word += *p;
    }
    return text;
}

// The type is unsigned, so a negative number cast by cli_execute_azure_cli becomes a huge one and
// fails this single comparison.
bool valid_type(unsigned cmdtype) { return cmdtype < CLI_CMD_NUM; }

void pause_100ms() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

}  // namespace

namespace azurecli {

// The newline is taken off the logged copy only; the store and the code search get the piece as it
// was read.
void Sink::piece(const std::string &p) {
    std::string shown = p;
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    TR(level_, "msg:%s", shown.c_str());
    if (store_ != nullptr && store_size_ > 0 && !full_) {
        // One byte stays reserved for the terminator, which is already there because the
        // constructor zeroed the buffer. With a size of 2048 and 2000 bytes used, a piece of 47
        // fits and one of 48 sets full_. The flag stays set, so a later short piece cannot follow
        // a gap.
        if (used_ + p.size() > store_size_ - 1) {
            full_ = true;
        } else {
            std::memcpy(store_ + used_, p.data(), p.size());
            used_ += p.size();
        }
    }
    // Each piece is searched alone, and the first code found wins. A piece whose code is too long
    // leaves found_ false, so the search goes on with the next piece.
    if (find_code_ && !found_ && cli_extractErrorCode(p.c_str(), code_) == 0) found_ = true;
}

}  // namespace azurecli

using azurecli::Sink;

int cli_make_argv(unsigned cmdtype, const AZUREDNS_INFO *info, std::vector<std::string> *argv) {
    if (info == nullptr || argv == nullptr || info->cli_option == nullptr) return AZUREDNS_RET_PARAM;
    if (!valid_type(cmdtype)) return AZUREDNS_RET_PARAM;
    argv->clear();
    argv->push_back(info->cli_path);
    // The words go straight into argv behind cli_path; the text is built only to be measured. When
    // it is too long argv is already filled, so use the vector only after a result of 0.
    std::string sub = fill(info->cli_option[cmdtype], cli_values(cmdtype, *info), argv);
    if (sub.size() > kSubCommandMax) return AZUREDNS_RET_PARAM;
    return 0;
}

extern "C" {

int select_azure_cli(AZUREDNS_INFO *info) {
    if (info == nullptr) return AZUREDNS_RET_PARAM;
    struct stat st {};
    // Only existence is checked here. A file that cannot be executed shows up later, as exit
    // status 127 in cli_execute.
    if (stat(info->cli_path, &st) != 0) {
        TR(1, "stat failed. (path=%s errno=%d)", info->cli_path, errno);
        return AZUREDNS_RET_NOCLI;
    }
    // "/usr/bin/az" is compared as "az", and a path without a slash is compared whole. A path
    // ending in a slash leaves an empty last part and is refused.
    const char *slash = std::strrchr(info->cli_path, '/');
    const char *last = slash != nullptr ? slash + 1 : info->cli_path;
    if (std::strcmp(last, "az") != 0) {
        TR(1, "Azure CLI is not az. (path=%s)", info->cli_path);
        info->cli_option = nullptr;
        return AZUREDNS_RET_NOCLI;
    }
    info->cli_option = cli_option_az;
    return 0;
}

int cli_make_cmdline(unsigned cmdtype, AZUREDNS_INFO *info, char *cmdline, int size) {
    // A size below 2 must be refused here, or the subtraction size - 2 further down would wrap to
    // a huge limit.
    if (info == nullptr || cmdline == nullptr || info->cli_option == nullptr || size < 2) {
        TR(1, "Invalid arguments.");
        return AZUREDNS_RET_PARAM;
    }
    if (!valid_type(cmdtype)) {
        TR(1, "type %d is invalid.", static_cast<int>(cmdtype));
        return AZUREDNS_RET_PARAM;
    }
    std::string sub = fill(info->cli_option[cmdtype], cli_values(cmdtype, *info), nullptr);
    std::string line = std::string(info->cli_path) + " " + sub;
    // A line that does not fit is refused, never cut: a cut value would
    // name another record or principal.
    if (sub.size() > kSubCommandMax || line.size() > static_cast<size_t>(size) - 2) {
        TR(1, "command line is too long. (length=%zu)", line.size());
        return AZUREDNS_RET_PARAM;
    }
    std::memcpy(cmdline, line.c_str(), line.size() + 1);
    TR(4, "command number:%d", static_cast<int>(cmdtype));
    return 0;
}

// Copies what stands between the marker and the next ')': "ERROR: (NotFound) x" gives the 8
// characters NotFound. The destination needs AZUREDNS_ERRCODE_SIZE bytes and is left untouched
// when 1 is returned. Only the first marker in the text is tried.
int cli_extractErrorCode(const char *stderrStr, char *azErrCodeStr) {
    if (stderrStr == nullptr || azErrCodeStr == nullptr) return 1;
    const char *start = std::strstr(stderrStr, "ERROR: (");
    if (start == nullptr) return 1;
    start += std::strlen("ERROR: (");
    const char *end = std::strchr(start, ')');
    if (end == nullptr) return 1;
    size_t n = static_cast<size_t>(end - start);
    if (n >= AZUREDNS_ERRCODE_SIZE) {
        TR(1, "azErrCodeStr max length over. (length=%d)", static_cast<int>(n));
        return 1;
    }
    std::memcpy(azErrCodeStr, start, n);
    azErrCodeStr[n] = '\0';
    return 0;
}

int cli_execute(const char *const *argv, const char *home, int timeout, int *exitcode, char *stdoutStr,
                size_t stdoutStrSize, char *azErrCodeStr) {
    if (argv == nullptr || argv[0] == nullptr || exitcode == nullptr) {
        TR(1, "Invalid arguments.");
        return AZUREDNS_RET_PARAM;
    }
    Sink out(4, stdoutStr, stdoutStr != nullptr ? stdoutStrSize : 0, false);
    Sink err(2, nullptr, 0, azErrCodeStr != nullptr);

    vtq::proc::Spec spec;
    // The vector has no length, so the closing null pointer is what ends this loop.
    for (const char *const *a = argv; *a != nullptr; ++a) spec.argv.emplace_back(*a);
    if (home != nullptr) spec.env.push_back(std::string("HOME=") + home);
    // Together with limits.stop.group below, this lets the kill reach processes the tool itself
    // has started, not just the tool.
    spec.group = vtq::proc::Group::own;
    spec.in = vtq::proc::Io::null;
    spec.out = vtq::proc::Io::capture;
    spec.err = vtq::proc::Io::capture;
    spec.capture_limit = 0;
    spec.output_grace = std::chrono::milliseconds(1000);
    spec.on_output = [&](vtq::proc::Stream s, std::string_view bytes) {
        (s == vtq::proc::Stream::out ? out : err).feed(bytes);
    };
    vtq::proc::Limits limits;
    limits.timeout = std::chrono::seconds(timeout > 0 ? timeout : 0);
    limits.stop.first_signal = SIGKILL;
    limits.stop.group = true;
    vtq::proc::Result r = vtq::proc::run(spec, limits);
    // Hands over a last line that had no newline. This must come before err.code_found() is asked,
    // and it runs ahead of every return below so that the output of a killed tool is logged too.
    out.finish();
    err.finish();

    int ret = 0;
    if (r.start_error != 0 &&
        (r.failed_step == vtq::proc::Step::prepare || r.failed_step == vtq::proc::Step::fork)) {
        if (r.failed_step == vtq::proc::Step::fork)
            TR(1, "fork() failed. (%d:%s)", r.start_error, std::strerror(r.start_error));
        else
            TR(1, "pipe() failed. (%d:%s)", r.start_error, std::strerror(r.start_error));
        return AZUREDNS_RET_INTERNAL;
    }
    // This case does not return: it goes on to the error-code block, so cli_execute gives 0 with
    // status 127 and cli_execute_azure_cli turns that into 42.
    if (r.start_error != 0) {
        // The program could not be executed: counted as a shell that could
        // not run it.
        TR(1, "execv() failed. (%d:%s)", r.start_error, std::strerror(r.start_error));
        *exitcode = 127;
    } else if (r.timed_out) {
        TR(1, "timeout occurred.");
        if (r.stop.kill_sent && r.stop.kill_errno != 0)
            TR(1, "kill() failed. (%d:%s)", r.stop.kill_errno, std::strerror(r.stop.kill_errno));
        // Leaves before the error-code block, so azErrCodeStr keeps its earlier content and
        // *exitcode is not written.
        return AZUREDNS_RET_TIMEOUT;
    } else if (r.signaled) {
        TR(1, "child process aborted. (ret=%d)", r.signal);
        return AZUREDNS_RET_INTERNAL;
    } else {
        TR(8, "child process normally terminated.");
        *exitcode = r.code;
    }
    if (azErrCodeStr != nullptr && *exitcode != 0) {
        if (err.code_found())
            std::snprintf(azErrCodeStr, AZUREDNS_ERRCODE_SIZE, "%s", err.code());
        else
            std::snprintf(azErrCodeStr, AZUREDNS_ERRCODE_SIZE, "%s", AZUREDNS_INTERNAL_ERROR);
        TR(8, "azErrCodeStr:%s", azErrCodeStr);
    }
    return ret;
}

int cli_execute_azure_cli(int cmdtype, AZUREDNS_INFO *info, char *stdoutStr, size_t stdoutStrSize) {
    if (info == nullptr) {
        TR(1, "Invalid arguments.");
        return AZUREDNS_RET_PARAM;
    }
    // Takes lines of up to 5118 characters. The longest path (1023), a blank and the longest
    // sub-command (4095) make 5119, so that extreme is refused.
    char cmdline[5120];
    int r = cli_make_cmdline(static_cast<unsigned>(cmdtype), info, cmdline, sizeof cmdline);
    if (r != 0) {
        TR(1, "cli_make_cmdline() failed. (ret=%d)", r);
        return r;
    }
    std::vector<std::string> words;
    r = cli_make_argv(static_cast<unsigned>(cmdtype), info, &words);
    if (r != 0) {
        TR(1, "cli_make_cmdline() failed. (ret=%d)", r);
        return r;
    }
    // These pointers refer to the strings in words, which must stay unchanged until cli_execute
    // returns.
    std::vector<const char *> argv;
    for (const auto &w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    // A null buffer turns off both the search and the "Internal error" text, which keeps the code
    // of an earlier failure during clean-up runs.
    char *errbuf = info->denyUpdateAzErrCode == 0 ? info->azErrCodeStr : nullptr;
    int exitcode = 0;
    r = cli_execute(argv.data(), info->azureHomePath, static_cast<int>(info->cliTimeOut), &exitcode, stdoutStr,
                    stdoutStrSize, errbuf);
    if (r != 0) {
        TR(1, "cli_execute(%s) failed. (ret=%d)", cmdline, r);
        return r;
    }
    if (exitcode != 0) {
        TR(1, "AZURE CLI does not succeed. (exitcode=%d)", exitcode);
        return AZUREDNS_RET_CLIFAIL;
    }
    return 0;
}

int cli_login(AZUREDNS_INFO *info) {
    if (info == nullptr) return AZUREDNS_RET_PARAM;
    // Any failure leads to the second form, a timeout included, so a login can last two full time
    // limits. The result is that of the second run.
    int r = cli_execute_azure_cli(CLI_CMD_LOGIN_1, info, nullptr, 0);
    if (r == 0) return 0;
    TR(2, "The az login --certificate command failed. Retrying with the az login -p command.(ret=%d)", r);
    r = cli_execute_azure_cli(CLI_CMD_LOGIN_2, info, nullptr, 0);
    if (r != 0) TR(1, "The az login -p command also failed.(ret=%d)", r);
    return r;
}

int cli_logout(AZUREDNS_INFO *info) {
    if (info == nullptr) return AZUREDNS_RET_PARAM;
    return cli_execute_azure_cli(CLI_CMD_LOGOUT, info, nullptr, 0);
}

int cli_deleteRecord(AZUREDNS_INFO *info) {
    if (info == nullptr) return AZUREDNS_RET_PARAM;
    return cli_execute_azure_cli(CLI_CMD_DELETE_RECORD, info, nullptr, 0);
}

int cli_getDNSServer(AZUREDNS_INFO *info, char *dnsServers, int dnsServersSize) {
    if (info == nullptr) return AZUREDNS_RET_PARAM;
    int r = 0;
    // The counter is wider than retry: with retry at the largest unsigned int, a counter of that
    // type would wrap and never end the loop. A retry of 3 gives up to 4 runs and 3 pauses. Each
    // run that gets as far as cli_execute zeroes dnsServers again, so output of a failed try does
    // not mix with the next.
    for (unsigned long long i = 0; i <= info->retry; ++i) {
        if (i > 0) pause_100ms();
        r = cli_execute_azure_cli(CLI_CMD_GET_DNS_SERVER, info, dnsServers,
                                  dnsServersSize > 0 ? static_cast<size_t>(dnsServersSize) : 0);
        if (r == 0) break;
    }
    return r;
}

int cli_retry_execute(AZUREDNS_INFO *info, int cmdtype) {
    if (info == nullptr) return AZUREDNS_RET_PARAM;
    int r = 0;
    // Every non-zero result is tried again, whatever its cause, so the call can last up to retry +
    // 1 time limits plus the pauses.
    for (unsigned long long i = 0; i <= info->retry; ++i) {
        if (i > 0) pause_100ms();
        r = cli_execute_azure_cli(cmdtype, info, nullptr, 0);
        if (r == 0) return 0;
    }
    TR(1, "execute azure cli, but retry(%u) over.", info->retry);
    return r;
}

}  // extern "C"
