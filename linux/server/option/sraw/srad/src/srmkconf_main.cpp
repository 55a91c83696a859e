// vtqsrmkconf: turns the system-resource monitor's user settings
// <install>/ha/sra/conf/hasrm.conf and two keys of the cluster configuration
// into the outside daemon's files <install>/ha/sra/local/conf/hasrmd.conf and
// <install>/ha/sra/local/conf/hasrm_event.conf. A bad or missing value takes
// its default and is reported. Exit 0 when nothing had to be replaced and both
// files were written, 1 otherwise.
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "sra_lcom.h"
#include "srmkconf_value.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace {

// Both path fields use this size because srm_util_set_path writes up to SRM_CONF_PATH_SIZE bytes
// into the buffer it is given; a smaller field would be overrun.
constexpr size_t kPathSize = SRM_CONF_PATH_SIZE;

// Zero or an empty string means "not set yet": main clears the struct, the reader fills in what
// the file gives, and srm_conf_check_zero replaces what is still zero. The interval checks and
// both file writers then rely on complete values. A new field needs a default in that step, unless
// 0 is a proper value for it, as with debug_flag, diskcapacity_operation and stat_valid.
struct user_configration {
    int monitor_interval;
    int analayze_interval;
    char data_path[kPathSize];
    int monitor_data_size;
    int monitro_data_count;
    int analyze_data_size;
    int analyze_data_count;
    char log_path[kPathSize];
    int local_sylog_size;
    int local_syslog_num;
    int trace_log_size;
    int trace_log_num;
    int debug_flag;
    int heartbeat_timeout;
    int util_cmd_timeout;
    int diskcapacity_operation;
    int diskcap_monitor_interval;
    int diskcap_analayze_interval;
    int diskcap_monitor_data_size;
    int diskcap_monitor_data_count;
    int diskcap_analyze_data_size;
    int diskcap_analyze_data_count;
    int stat_valid;
    int stat_interval;
};

// The single set of settings that the steps called by main read and change in turn; their order
// matters, as each step builds on what the one before left here.
user_configration uconfig;
// Install path, set by main before anything else; the path helpers below build on it, so they must
// not be called earlier.
std::string g_vtq_home;
// Filled in by log_init in main and passed to log_write for each event sent from here.
void *phandle_conf = nullptr;

const char kSraw[] = "sraw";
const char kExecKey[] = "/root/monitor/%s/parameters/textoutput/execute";
const char kIntervalKey[] = "/root/monitor/%s/parameters/textoutput/interval";

// Ends in '/', like the paths srm_util_set_path stores, so a default and a configured path have
// the same form.
std::string default_data_path() { return g_vtq_home + "/ha/sra/data/"; }
std::string default_log_path() { return g_vtq_home + "/log/ha/sra/"; }

// For events whose arguments are strings: types holds one 's' for each argument in use, and the
// unused ones stay null. Events with a number call log_write directly with a 'd'.
void event(int id, const char *types, const char *a, const char *b = nullptr, const char *c = nullptr) {
    log_write(phandle_conf, LOG_LEVEL_EVENT, id, nullptr, 0, nullptr, types, a, b, c);
}

// One integer setting: its keyword in hasrm.conf, the uconfig member it fills, and its range and
// default. The member pointer lets one loop serve the reading and another the defaults, so a new
// integer key needs only a field and a row here.
struct IntKey {
    const char *key;
    int user_configration::*field;
    int min, max, def;
    bool zero_message;  // the defaults step reports it
};

// Each min is at least 1, so srm_util_set_value cannot store 0 through this table. That is why
// srm_conf_check_zero may take 0 as "key absent". A row with min 0 would have a configured 0
// turned into its default.
const IntKey kIntKeys[] = {
    {"MONITOR_INTERVAL", &user_configration::monitor_interval, 2, 60480, 60, true},
    {"ANALYZE_INTERVAL", &user_configration::analayze_interval, 2, 259200, 600, true},
    {"MONITOR_FILE_SIZE", &user_configration::monitor_data_size, 1, 10240, 5, true},
    {"MONITOR_FILE_NUM", &user_configration::monitro_data_count, 1, 10000, 1500, true},
    {"ANALYZE_FILE_SIZE", &user_configration::analyze_data_size, 1, 10240, 20, false},
    {"ANALYZE_FILE_NUM", &user_configration::analyze_data_count, 1, 1000, 3, false},
    {"LOCAL_SYSLOG_FILE_SIZE", &user_configration::local_sylog_size, 1, 10240, 5, false},
    {"LOCAL_SYSLOG_FILE_NUM", &user_configration::local_syslog_num, 1, 1000, 1, false},
    {"TRACE_LOG_FILE_SIZE", &user_configration::trace_log_size, 1, 10240, 30, false},
    {"TRACE_LOG_FILE_NUM", &user_configration::trace_log_num, 1, 1000, 3, false},
    {"HEARTBEAT_TIMEOUT", &user_configration::heartbeat_timeout, 1, 2147483647, 600, false},
    {"UTIL_CMD_TIMEOUT", &user_configration::util_cmd_timeout, 1, 2147483647, 60, false},
    {"DISKCAPACITY_MONITOR_INTERVAL", &user_configration::diskcap_monitor_interval, 60, 86400, 300, true},
    {"DISKCAPACITY_ANALYZE_INTERVAL", &user_configration::diskcap_analayze_interval, 60, 86400, 3600, true},
    {"DISKCAPACITY_MONITOR_FILE_SIZE", &user_configration::diskcap_monitor_data_size, 1, 100, 5, true},
    {"DISKCAPACITY_MONITOR_FILE_NUM", &user_configration::diskcap_monitor_data_count, 1, 60, 10, true},
    {"DISKCAPACITY_ANALYZE_FILE_SIZE", &user_configration::diskcap_analyze_data_size, 1, 100, 1, false},
    {"DISKCAPACITY_ANALYZE_FILE_NUM", &user_configration::diskcap_analyze_data_count, 1, 60, 3, false},
};

// The two configuration keys; they never change the exit code.
void read_stat_keys() {
    // The three calls build on each other: init, policy, configuration. On a failure only the
    // steps already done are undone, in reverse order, and stat_valid becomes 0, which leaves the
    // stat_info entry out of the event file.
    int r = xmllib_init(kSraw);
    if (r != 0) {
        lcom_putlog(2, "xmllib_init() failed(%d).", r);
        uconfig.stat_valid = 0;
        return;
    }
    r = xmllib_load_policy(kSraw);
    if (r != 0) {
        lcom_putlog(2, "xmllib_load_policy() failed(%d).", r);
        uconfig.stat_valid = 0;
        xmllib_term();
        return;
    }
    r = xmllib_load_config();
    if (r != 0) {
        lcom_putlog(2, "xmllib_load_config() failed(%d).", r);
        uconfig.stat_valid = 0;
        xmllib_unload_policy(kSraw);
        xmllib_term();
        return;
    }
    char key[256];
    snprintf(key, sizeof key, kExecKey, kSraw);
    int valid = 0;
    // The size goes in by address and must match the buffer of the call, so it is set again before
    // the interval is read into text.
    int size = sizeof valid;
    r = xmllib_get_value(key, VTQ_XMLTYPE_INT, &valid, &size);
    if (r != 0) {
        lcom_putlog(2, "xmllib_get_value(%s) failed(%d).", key, r);
        // An unreadable execute key switches the entry on, unlike a failed library setup above,
        // which switches it off.
        valid = 1;
    }
    uconfig.stat_valid = valid;
    lcom_putlog(2, "SYS_STAT_VALID = %d", uconfig.stat_valid);
    // The interval matters only when the entry will be written. Otherwise it stays 0 here and
    // srm_conf_check_zero fills in 60.
    if (uconfig.stat_valid != 0) {
        snprintf(key, sizeof key, kIntervalKey, kSraw);
        char text[8] = {0};
        size = sizeof text;
        r = xmllib_get_value(key, VTQ_XMLTYPE_STRING, text, &size);
        // Takes the place of the caller's result flag, so that a replaced interval does not reach
        // the exit code.
        int ignored = 0;
        if (r != 0) {
            lcom_putlog(2, "xmllib_get_value(%s) failed(%d).", key, r);
            uconfig.stat_interval = 60;
        } else {
            // The range is 10 to 60 with default 60: "5" becomes 10, "90" becomes 60 and "abc"
            // becomes 60.
            srm_util_set_value(&uconfig.stat_interval, text, 10, 60, 60, &ignored, "STAT_INTERVAL");
        }
        lcom_putlog(2, "SYS_STAT_INTERVAL = %d", uconfig.stat_interval);
    }
    xmllib_unload_config();
    xmllib_unload_policy(kSraw);
    xmllib_term();
}

// Returns 1 when the file could not be read or a value had to be replaced, and main carries on in
// both cases. An early return skips read_stat_keys, so stat_valid keeps the 0 from the memset and
// no stat_info entry is written. A key given twice takes its last value, but a bad earlier one
// still leaves the result at 1.
int srm_conf_read_configuration() {
    std::string path = g_vtq_home + "/ha/sra/conf/hasrm.conf";
    if (path.size() > kPathSize) {
        lcom_putlog(2, "conf file path is too long. len = %d", static_cast<int>(path.size()));
        return 1;
    }
    std::ifstream in(path);
    if (!in) {
        // errno is saved first, because the logging calls that follow may change it.
        int e = errno;
        lcom_putlog(5, "Opening an SG file failed. file name = %s, errno = %d", path.c_str(), e);
        event(101, "ss", path.c_str(), strerror(e));
        return 1;
    }
    // The setters only ever raise this to 1, so one bad value anywhere in the file is remembered
    // to the end.
    int result = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() > 1023) line.resize(1023);
        // Only the very first character marks a comment. An indented "# text" gets past this test,
        // but its key "#" matches no keyword and is ignored.
        if (line.empty() || strchr("/#*:;", line[0]) != nullptr) continue;
        // key and value: the first two words (blanks or TABs)
        std::string words[2];
        // p moves on through the line. "MONITOR_INTERVAL 60 seconds" gives the key
        // MONITOR_INTERVAL and the value 60, and later words are ignored. Counting '\r' as a blank
        // keeps it out of the value in files with CRLF line ends.
        size_t p = 0;
        for (auto &w : words) {
            p = line.find_first_not_of(" \t\r", p);
            if (p == std::string::npos) break;
            size_t e = line.find_first_of(" \t\r", p);
            w = line.substr(p, e == std::string::npos ? std::string::npos : e - p);
            p = e;
            if (p == std::string::npos) break;
        }
        const std::string &key = words[0];
        // A key without a value is passed on as null, which the setters treat as invalid: default
        // stored, result 1.
        const char *val = words[1].empty() ? nullptr : words[1].c_str();
        if (key.empty()) continue;

        bool done = false;
        // Keywords must match exactly, including case. A key found neither here nor in the chain
        // below is skipped without a message.
        for (const auto &k : kIntKeys)
            if (key == k.key) {
                srm_util_set_value(&(uconfig.*k.field), val, k.min, k.max, k.def, &result, k.key);
                done = true;
                break;
            }
        if (done) continue;
        // The default is built and measured first, since srm_util_set_path may fall back on it and
        // would cut it to the field size.
        if (key == "OUTPUT_DATA_FILE_PATH") {
            std::string def = default_data_path();
            if (def.size() >= kPathSize) {
                lcom_putlog(2, "data path is too long. len = %d", static_cast<int>(def.size()));
                return 1;
            }
            srm_util_set_path(val, uconfig.data_path, def.c_str(), &result, "OUTPUT_DATA_FILE_PATH");
        } else if (key == "LOG_FILE_PATH") {
            std::string def = default_log_path();
            if (def.size() >= kPathSize) {
                lcom_putlog(2, "log path is too long. len = %d", static_cast<int>(def.size()));
                return 1;
            }
            srm_util_set_path(val, uconfig.log_path, def.c_str(), &result, "LOG_FILE_PATH");
            // main started this log with the default directory, so it is started again with the
            // chosen one. Messages from earlier lines, and from the path check just done, came
            // before the switch.
            lcom_log_init(uconfig.log_path, "vtqsrmkconf", 0);
        } else if (key == "DISKCAPACITY") {
            if (val != nullptr && strcmp(val, "ENABLE") == 0) {
                uconfig.diskcapacity_operation = 1;
            } else if (val != nullptr && strcmp(val, "DISABLE") == 0) {
                uconfig.diskcapacity_operation = 0;
            } else {
                // A present but wrong value enables the disk capacity entries and sets the result
                // to 1. A file without the key leaves the field at 0, so those entries are not
                // written.
                uconfig.diskcapacity_operation = 1;
                result = 1;
                lcom_putlog(5, "DISKCAPACITY was illegal value(%s), so it was changed to default value(ENABLE).",
                            val != nullptr ? val : "");
                event(147, "sss", "DISKCAPACITY", val != nullptr ? val : "", "value(ENABLE)");
            }
        } else if (key == "DEBUG") {
            // Only ON sets the flag and only a missing value clears it. Any other word leaves it
            // as it was, and none of these cases touches the result.
            if (val == nullptr)
                uconfig.debug_flag = 0;
            else if (strcmp(val, "ON") == 0)
                uconfig.debug_flag = 1;
        }
    }
    in.close();
    read_stat_keys();
    return result;
}

// Must run after the reading and before the interval checks, which compute limits from the monitor
// intervals. Filling in defaults does not count as a failure: 1 is returned only when a default
// path does not fit its field, and main then stops before writing any file.
int srm_conf_check_zero() {
    for (const auto &k : kIntKeys) {
        int &f = uconfig.*k.field;
        if (f != 0) continue;
        f = k.def;
        // Rows without the flag take their default silently.
        if (k.zero_message) {
            lcom_putlog(5, "%s was 0 or nothing, so it was changed to the default value (%d)\n", k.key, k.def);
            log_write(phandle_conf, LOG_LEVEL_EVENT, 111, nullptr, 0, nullptr, "sd", k.key, k.def);
        }
    }
    if (uconfig.stat_interval == 0) uconfig.stat_interval = 60;
    // srm_util_set_path stores at least a '/', so an empty string here means that the key was
    // absent or the file was not read.
    if (uconfig.data_path[0] == '\0') {
        std::string def = default_data_path();
        if (def.size() >= kPathSize) {
            lcom_putlog(2, "data path is too long. len = %d", static_cast<int>(def.size()));
            return 1;
        }
        snprintf(uconfig.data_path, kPathSize, "%s", def.c_str());
        lcom_putlog(5, "%s was nothing, so it was changed to the default value (%s)\n", "OUTPUT_DATA_FILE_PATH",
                    def.c_str());
        event(112, "ss", "OUTPUT_DATA_FILE_PATH", def.c_str());
    }
    // No new log start is needed, as main already started it with this same default directory.
    if (uconfig.log_path[0] == '\0') {
        std::string def = default_log_path();
        if (def.size() >= kPathSize) {
            lcom_putlog(2, "log path is too long. len = %d", static_cast<int>(def.size()));
            return 1;
        }
        snprintf(uconfig.log_path, kPathSize, "%s", def.c_str());
    }
    return 0;
}

// Keeps the analysis interval between 1 and 360 times the monitor interval. With a monitor
// interval of 60, 30 is raised to 60 and 30000 is cut to 21600. Even the default can be moved: a
// monitor interval of 3600 raises 600 to 3600. Any change returns 1 and so makes the exit code 1.
int srm_conf_check_analyze_interval() {
    long mon = uconfig.monitor_interval;
    if (uconfig.analayze_interval < mon) {
        uconfig.analayze_interval = static_cast<int>(mon);
        lcom_putlog(5, "%s was smaller than %s, so it was changed to the appropriate value(%d).", "ANALYZE_INTERVAL",
                    "MONITOR_INTERVAL", uconfig.analayze_interval);
        log_write(phandle_conf, LOG_LEVEL_EVENT, 113, nullptr, 0, nullptr, "ssd", "ANALYZE_INTERVAL",
                  "MONITOR_INTERVAL", uconfig.analayze_interval);
        return 1;
    }
    // The upper limit can be exceeded only when the monitor interval is below 720, because the
    // table already caps the analysis interval at 259200 = 360 * 720.
    if (uconfig.analayze_interval > 360 * mon) {
        uconfig.analayze_interval = static_cast<int>(360 * mon);
        lcom_putlog(5, "%s was too long compared to %s, so it was changed to the upper limit (%d).",
                    "ANALYZE_INTERVAL", "MONITOR_INTERVAL", uconfig.analayze_interval);
        log_write(phandle_conf, LOG_LEVEL_EVENT, 114, nullptr, 0, nullptr, "ssd", "ANALYZE_INTERVAL",
                  "MONITOR_INTERVAL", uconfig.analayze_interval);
        return 1;
    }
    return 0;
}

// The same idea for disk capacity, with a factor of 288: a monitor interval of 60 allows at most
// 17280, and one of 7200 raises the default 3600 to 7200. main does not use the return value, so a
// change here is reported but does not alter the exit code.
int srm_conf_check_diskcap_interval() {
    if (uconfig.diskcapacity_operation != 1) return 0;
    long mon = uconfig.diskcap_monitor_interval;
    // Can apply only for monitor intervals below 300, since 288 * 300 is 86400, the table's
    // maximum for the analysis interval.
    if (uconfig.diskcap_analayze_interval > 288 * mon) {
        uconfig.diskcap_analayze_interval = static_cast<int>(288 * mon);
        lcom_putlog(5, "DISKCAPACITY_ANALYZE_INTERVAL is too large. it changed to maximum value(interval=%d).",
                    uconfig.diskcap_analayze_interval);
        log_write(phandle_conf, LOG_LEVEL_EVENT, 153, nullptr, 0, nullptr, "d", uconfig.diskcap_analayze_interval);
        return 1;
    }
    if (uconfig.diskcap_analayze_interval < mon) {
        uconfig.diskcap_analayze_interval = static_cast<int>(mon);
        lcom_putlog(5,
                    "DISKCAPACITY_ANALYZE_INTERVAL was smaller than DISKCAPACITY_MONITOR_INTERVAL, it changed to "
                    "minimum value(%d).\n",
                    uconfig.diskcap_analayze_interval);
        log_write(phandle_conf, LOG_LEVEL_EVENT, 154, nullptr, 0, nullptr, "d", uconfig.diskcap_analayze_interval);
        return 1;
    }
    return 0;
}

// Writes text to path (created or truncated); 1 on failure.
int write_file(const std::string &path, const std::string &text) {
    // "w" empties an existing file at once, so a later failure leaves it empty or incomplete. The
    // 'e' is the glibc flag for close-on-exec.
    FILE *f = fopen(path.c_str(), "we");
    if (f == nullptr) {
        int e = errno;
        lcom_putlog(5, "Opening an SG file failed. file name = %s, errno = %d.", path.c_str(), e);
        event(101, "ss", path.c_str(), strerror(e));
        return 1;
    }
    bool ok = fputs(text.c_str(), f) >= 0;
    // fclose stands first so that the file is closed even after a failed fputs. Its result counts
    // too, because buffered text may reach the disk only now and a full disk would show up here.
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        int e = errno;
        lcom_putlog(5, "Opening an SG file failed. file name = %s, errno = %d.", path.c_str(), e);
        event(101, "ss", path.c_str(), strerror(e));
        return 1;
    }
    return 0;
}

// Used both for writing the event file and for the SERVICE_FILE line of hasrmd.conf, so the daemon
// is pointed at the file that is really written.
std::string event_file() { return g_vtq_home + "/ha/sra/local/conf/hasrm_event.conf"; }

// Writes one keyword and value per line, separated by a TAB. log_path must be filled in by now, so
// this comes after srm_conf_check_zero.
int srm_conf_create_daemon_conf() {
    std::string path = g_vtq_home + "/ha/sra/local/conf/hasrmd.conf";
    if (path.size() >= kPathSize) {
        lcom_putlog(2, "deamon file path is too long. len = %d", static_cast<int>(path.size()));
        return 1;
    }
    char buf[4096];
    snprintf(buf, sizeof buf,
             "SERVICE_FILE\t%s\nTRACELOG_PATH\t%s\nTRACELOG_SIZE\t%d\nHEARTBEAT_TIMEOUT\t%d\nUTIL_CMD_TIMEOUT\t%d\n",
             event_file().c_str(), uconfig.log_path, uconfig.trace_log_size, uconfig.heartbeat_timeout,
             uconfig.util_cmd_timeout);
    return write_file(path, buf);
}

// Builds the whole text in memory and writes it in one go. Each entry is first printed into buf
// and then added by the line helper, so the two calls belong together and in that order.
int srm_conf_create_event_conf() {
    std::string path = event_file();
    if (path.size() >= kPathSize) {
        lcom_putlog(2, "event file path is too long. len = %d", static_cast<int>(path.size()));
        return 1;
    }
    const char *h = g_vtq_home.c_str();
    const user_configration &u = uconfig;
    std::string out = "_bi_srmonitor {\n";
    char buf[8192];
    // Captures buf by reference and takes whatever it holds at the time of the call. A monitor
    // interval of 60 gives a TAB, SERVICE_EXEC, two TABs and an entry ending in
    // ":monitor:DIRECT:-:60:-:0".
    auto line = [&](const char *keyword) { out += std::string("\t") + keyword + "\t\t" + buf + "\n"; };
    // The 6 equals the number of fields after it, two paths and four integers; keep it in step
    // when adding one.
    snprintf(buf, sizeof buf, "DLL:%s/ha/sra/lib/lib_bi_srmonitor.so:init:DIRECT:-:-:-:6:%s:%s:%d:%d:%d:%d", h,
             u.log_path, u.data_path, u.monitor_interval, u.debug_flag, u.util_cmd_timeout,
             u.diskcap_monitor_interval);
    line("SERVICE_INIT");
    if (u.stat_valid != 0) {
        snprintf(buf, sizeof buf, "DLL:%s/ha/sra/lib/lib_bi_srmonitor.so:stat_info:DIRECT:-:%d:-:0", h,
                 u.stat_interval);
        line("SERVICE_EXEC");
    }
    snprintf(buf, sizeof buf, "DLL:%s/ha/sra/lib/lib_bi_srmonitor.so:monitor:DIRECT:-:%d:-:0", h, u.monitor_interval);
    line("SERVICE_EXEC");
    snprintf(buf, sizeof buf, "DLL:%s/ha/sra/lib/lib_bi_srmonitor.so:analyze:DIRECT:-:%d:-:0", h, u.analayze_interval);
    line("SERVICE_EXEC");
    // Without disk capacity monitoring both entries are left out, but its interval and file limits
    // still appear in the init and logctl entries, where they hold the configured or default
    // values.
    if (u.diskcapacity_operation == 1) {
        snprintf(buf, sizeof buf, "DLL:%s/ha/sra/lib/lib_bi_srmonitor.so:disk_monitor:DIRECT:-:%d:-:0", h,
                 u.diskcap_monitor_interval);
        line("SERVICE_EXEC");
        snprintf(buf, sizeof buf, "DLL:%s/ha/sra/lib/lib_bi_srmonitor.so:disk_analyze:DIRECT:-:%d:-:0", h,
                 u.diskcap_analayze_interval);
        line("SERVICE_EXEC");
    }
    // These entries have "-" in the place where the monitor and analyze entries carry their
    // interval.
    for (const char *fn : {"background_off", "background_on", "get_bgoff_monnum"}) {
        snprintf(buf, sizeof buf, "DLL:%s/ha/sra/lib/lib_bi_srmonitor.so:%s:DIRECT:-:-:-:0", h, fn);
        line("SERVICE_EXEC");
    }
    // The 17 again equals the number of fields after it: thirteen settings and four fixed zeros,
    // one after each of the first four size and count pairs. The order of the arguments must
    // follow the format exactly, since they are all plain integers and a swap would go unnoticed.
    snprintf(buf, sizeof buf,
             "DLL:%s/ha/sra/lib/lib_bi_srmonitor.so:logctl:DIRECT:-:%d:-:17:%d:%d:0:%d:%d:0:%d:%d:0:%d:%d:0:%d:%d:%d:%d:%d",
             h, u.analayze_interval, u.local_sylog_size, u.local_syslog_num, u.trace_log_size, u.trace_log_num,
             u.monitor_data_size, u.monitro_data_count, u.analyze_data_size, u.analyze_data_count,
             u.diskcap_monitor_data_size, u.diskcap_monitor_data_count, u.diskcap_analyze_data_size,
             u.diskcap_analyze_data_count, u.diskcapacity_operation);
    line("SERVICE_EXEC");
    snprintf(buf, sizeof buf, "DLL:%s/ha/sra/lib/lib_bi_srmonitor.so:action:DIRECT:300:-:0:0", h);
    line("SERVICE_ACTION");
    snprintf(buf, sizeof buf, "DLL:%s/ha/sra/lib/lib_bi_srmonitor.so:quit:DIRECT:300:-:0:0", h);
    line("SERVICE_QUIT");
    out += "}\n";
    return write_file(path, out);
}

}  // namespace

// Runs the steps in a fixed order: install path, logs, reading, defaults, interval checks, output.
// An unreadable hasrm.conf does not stop it; both files are then written from defaults and the
// exit code is 1.
int main() {
    char home[512];
    int ir = xmllib_get_installpath(home, sizeof home);
    if (ir != 0) {
        // Until the logs are started, errors can only go to stderr.
        fprintf(stderr, "install path get error. ret = %d\n", ir);
        return 1;
    }
    g_vtq_home = home;
    std::string logdir = default_log_path();
    if (logdir.size() >= kPathSize) {
        fprintf(stderr, "log path is too long. len = %d\n", static_cast<int>(logdir.size()));
        return 1;
    }
    int lr = log_init("sra", &phandle_conf, 0, 0, nullptr);
    if (lr != 0) {
        fprintf(stderr, "log_init failed. iret = %d\n", lr);
        return 1;
    }
    lcom_log_init(logdir.c_str(), "vtqsrmkconf", 0);

    // Gives the zeros and empty strings that the defaults step takes as "not set".
    memset(&uconfig, 0, sizeof uconfig);
    int ret = srm_conf_read_configuration();
    if (srm_conf_check_zero() != 0) {
        log_term(phandle_conf);
        return 1;
    }
    // Results are gathered with |=, so each step still runs after an earlier one reported 1; a
    // failed hasrmd.conf does not keep the event file from being written.
    ret |= srm_conf_check_analyze_interval();
    srm_conf_check_diskcap_interval();
    ret |= srm_conf_create_daemon_conf();
    ret |= srm_conf_create_event_conf();
    log_term(phandle_conf);
    return ret != 0 ? 1 : 0;
}
