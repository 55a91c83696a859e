// vtqalertinsert: puts one alert record, built from its options, into the
// alert log through the alert-log library, so that operators and scripts
// can raise alerts of their own (vtqalttrace reads them back).
//
// Exit codes: 0 written; 1 options refused or a record the library's check
// rejects; 2 the alert-log library did not start; 3 the record was not
// written. Only option errors and the help print anything (on standard
// output); the rest goes to the library's log.
#include <getopt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/times.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vtqalertlog.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

constexpr int kWritten = 0;
constexpr int kRefused = 1;
constexpr int kNoLibrary = 2;
constexpr int kNotWritten = 3;
// The options must take up at least this many arguments.
constexpr int kMinArgs = 7;

#define CMDLOG(level, ...) log_write(alt_log_handle, (level), eid, __FILE__, __LINE__, __func__, __VA_ARGS__)

std::string g_name;  // how the command was called, last path element

void usage() {
    std::printf("\nUsage:\n%s --event -t type -s servername -i eventid -l loglevel -d server_date -m message\n",
                g_name.c_str());
    std::printf("\nTry '--help' for more information.\n\n");
}

[[noreturn]] void refuse(const char *text) {
    std::printf("%s\n", text);
    usage();
    std::fflush(stdout);
    std::exit(kRefused);
}

[[noreturn]] void show_help() {
    std::printf("\nVantorique alert insert command, version 1.0.\n");
    std::printf("Usage:\n%s --event -t type -s servername -i eventid -l loglevel -d server_date -m message\n\n",
                g_name.c_str());
    std::printf("  -t : alert module type.\n"
                "  -s : server on which alert happened.\n"
                "  -i : alert event id.\n"
                "  -l : alert log level.\n"
                "  -d : alert time when it happened.\n"
                "  -m : alert message content.\n"
                "  -h : help for this command.\n\n");
    std::fflush(stdout);
    std::exit(kWritten);
}

// Copies text into a field, cut to the field's width.
template <size_t N>
void put(char (&field)[N], const char *text) {
    std::snprintf(field, N, "%s", text);
}

void parse(int argc, char **argv, ALERT_RECORD_INFO &rec) {
    static const struct option longopts[] = {
        {"event", no_argument, nullptr, 'e'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    int seen[128] = {};
    opterr = 0;  // the command prints its own texts
    int c;
    while ((c = getopt_long(argc, argv, "t:s:l:i:d:m:h", longopts, nullptr)) != -1) {
        if (c == 'h') show_help();
        if (c < 0 || c >= 128 || std::strchr("tsidlme", c) == nullptr) refuse("Unrecognized option!");
        if (seen[c]++ > 0) {
            char text[64];
            if (c == 'e')
                std::snprintf(text, sizeof text, "Too many --event options.");
            else
                std::snprintf(text, sizeof text, "Too many -%c options.", c);
            refuse(text);
        }
        switch (c) {
        case 't': put(rec.szModType, optarg); break;
        case 's': put(rec.szServer, optarg); break;
        case 'i': put(rec.szEventID, optarg); break;
        case 'd': put(rec.szServerTime, optarg); break;
        case 'm': put(rec.szAlertMessage, optarg); break;
        case 'l': {
            int n = std::atoi(optarg);
            put(rec.szLevel, n == 1 ? "1" : n == 2 ? "2" : "3");
            break;
        }
        default: break;  // --event
        }
    }
    if (optind <= kMinArgs) refuse("Too few arguments.");
}

}  // namespace

// The configuration library's clock ticks; kept for callers of the command's
// module, none in this program.
extern "C" clock_t VTQ_TIMES(struct tms *buf) { return xmllib_times(buf); }

int main(int argc, char **argv) {
    umask(077);
    const char *called = argc > 0 && argv[0] != nullptr ? argv[0] : "vtqalertinsert";
    const char *slash = std::strrchr(called, '/');
    g_name = slash != nullptr ? slash + 1 : called;

    ALERT_RECORD_INFO rec;
    std::memset(&rec, 0, sizeof rec);
    parse(argc, argv, rec);

    if (alert_log_lib_init(nullptr) < 0) {
        CMDLOG(LOG_LEVEL_ERR, "%s", "failed to initialize the API library.");
        return kNoLibrary;
    }
    if (alt_rlimit_core == 1) {
        struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &rl) != 0) CMDLOG(LOG_LEVEL_WARN, "setrlimit failed. (errno=%d)", errno);
    }
    int result = kWritten;
    if (check_alert_record_info(&rec) < 0) {
        result = kRefused;
    } else if (alert_log_lib_write(&rec) < 0) {
        CMDLOG(LOG_LEVEL_ERR, "%s", "save alert message to local temporary file failed.");
        result = kNotWritten;
    }
    alert_log_lib_term();
    return result;
}
