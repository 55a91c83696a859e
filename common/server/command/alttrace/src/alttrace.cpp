// The alert trace command's frame (alttrace.h).
#include "alttrace.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pfcmn.h"
#include "pflinux.h"
#include "vtqalertlog.h"
#include "vtqlog.h"
#include "vtqtime.h"
#include "vtqxml.h"

namespace {

// Runs the alert trace command from its arguments to its exit code. alttrace_main passes one
// shared parameter block through alttrace_init, alttrace_output_alert, alttrace_show_result and
// alttrace_term; a nonzero init result skips the output step, while the last two run either way.
// Init opens the log, checks for root, parses the options, then loads policies, configuration,
// server list and time offsets, recording its progress in g_initstep. Output reads the records,
// has them corrected and sorted, and hands them to the writer of the chosen format. Term walks
// g_initstep back down, so only stages that were reached are undone.
constexpr int kDefaultLogLevel = 4;
constexpr int kDefaultLogSize = 1000000;
const char kUsage[] = "Usage: vtqalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]\n";

// The last start-up stage completed. init_steps raises it, alttrace_output_alert refuses to run
// below INITIALIZED, and alttrace_term counts it down, so the numeric order of the step values
// must stay the order of the calls.
int g_initstep = NOT_INITIALIZED;
// Filled by the option parser first and by the configuration afterwards; alttrace_term releases
// what it owns.
alert_trace_params g_params;
// Clock records read at start-up, freed once the offsets are made.
std::unique_ptr<std::vector<VTQ_SRVTIME_INFO>> g_srvtimes;

// Harmless to call twice, since the handle is cleared after closing. init_log depends on this for
// its first call, when there is no log yet.
void term_log() {
    if (g_loghandle != nullptr) log_term(g_loghandle);
    g_loghandle = nullptr;
}

// Opens the trace log, closing a log already open first, so the same function serves both the
// start with default settings and the reopening with configured ones. After a failure g_loghandle
// is null, not the old handle; nonzero is the log library's own code.
int init_log(int level, int size) {
    term_log();
    void *h = nullptr;
    int rc = log_init("alttrace", &h, level, size, nullptr);
    g_loghandle = rc == 0 ? h : nullptr;
    return rc;
}

// Reads through a local variable, so a failed read leaves *out as the caller set it. The result is
// the XML library's code, which lets set_dst tell a missing key from other errors.
int get_int(const char *key, int *out) {
    int v = 0, size = sizeof v;
    int rc = xmllib_get_value(key, VTQ_XMLTYPE_INT, &v, &size);
    if (rc == VTQ_XMLERR_SUCCESS) *out = v;
    return rc;
}

// Log settings are optional: a value that cannot be read falls back to its default with a warning,
// each one independently of the other. Compare required_int, whose failure ends the start-up.
void get_log_level_size(int *level, int *size) {
    *level = kDefaultLogLevel;
    *size = kDefaultLogSize;
    int rc = get_int("/root/alttrace/log/level", level);
    if (rc != 0) {
        *level = kDefaultLogLevel;
        ALT_TRACE(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed(0x%08x) ignore.", "/root/alttrace/log/level", rc);
    }
    rc = get_int("/root/alttrace/log/size", size);
    if (rc != 0) {
        *size = kDefaultLogSize;
        ALT_TRACE(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed(0x%08x) ignore.", "/root/alttrace/log/size", rc);
    }
}

// A required int key: false (traced) when it cannot be read.
bool required_int(const char *key, int *out) {
    int rc = get_int(key, out);
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(0x%08x)", key, rc);
        return false;
    }
    return true;
}

void usage() { std::fputs(kUsage, stderr); }

// Traces the arguments on one line with a bar after each, so "-m 5" becomes "-m|5|". The program
// name is left out.
void log_args(int argc, char **argv) {
    std::string joined;
    for (int i = 1; i < argc; ++i) joined += std::string(argv[i]) + "|";
    // The extra 1 counts the terminating null: 2047 joined characters still go out as one line,
    // 2048 or more are traced argument by argument instead.
    if (joined.size() + 1 <= 2048) {
        ALT_TRACE(LOG_LEVEL_INFO, "argv: %s", joined.c_str());
        return;
    }
    for (int i = 1; i < argc; ++i) ALT_TRACE(LOG_LEVEL_INFO, "arg[%d]: %s", i, argv[i]);
}

// Runs at the end of alttrace_init whatever the result, so after a rejected option or a failed
// stage much of the block is still unset. That is why each owned or optional member is tested
// before use; a new one needs the same test.
void log_params(const alert_trace_params *p) {
    if (p->server_names)
        for (int i = 0; i < p->server_names->count; ++i)
            ALT_TRACE(LOG_LEVEL_INFO, "server_names[%02d]       : %s", i,
                      p->server_names->names[static_cast<size_t>(i)].c_str());
    ALT_TRACE(LOG_LEVEL_INFO, "api_required           : %s(%d)", p->api_required ? "yes" : "no", p->api_required);
    if (p->input_path) ALT_TRACE(LOG_LEVEL_INFO, "input_path             : %s", p->input_path->c_str());
    ALT_TRACE(LOG_LEVEL_INFO, "alert_retry_count      : %d", p->alert_retry_count);
    ALT_TRACE(LOG_LEVEL_INFO, "alert_retry_interval   : %d ms", p->alert_retry_interval);
    if (p->output_path) ALT_TRACE(LOG_LEVEL_INFO, "output_path            : %s", p->output_path->c_str());
    else ALT_TRACE(LOG_LEVEL_INFO, "output_path(addr)      : %p", static_cast<const void *>(nullptr));
    ALT_TRACE(LOG_LEVEL_INFO, "output_stdout_required : %s(%d)", p->output_stdout_required ? "yes" : "no",
              p->output_stdout_required);
    ALT_TRACE(LOG_LEVEL_INFO, "max_alert_count        : %d", p->max_alert_count);
    const char *fmt = altio_get_output_format_name(p->output_format);
    if (fmt != nullptr) ALT_TRACE(LOG_LEVEL_INFO, "output_format          : %s(%d)", fmt, p->output_format);
    else ALT_TRACE(LOG_LEVEL_INFO, "output_format          : %d", p->output_format);
    // Without a known name the bare number is traced, because a null string must not reach %s. The
    // output format above is handled the same way.
    const char *sm = altio_get_sort_cliopt_name(p->sort_method);
    if (sm != nullptr) ALT_TRACE(LOG_LEVEL_INFO, "sort_method            : %s(%d)", sm, p->sort_method);
    else ALT_TRACE(LOG_LEVEL_INFO, "sort_method            : %d", p->sort_method);
    if (p->sort_method_full_name != nullptr)
        ALT_TRACE(LOG_LEVEL_INFO, "sort_method_full_name  : %s", p->sort_method_full_name);
    ALT_TRACE(LOG_LEVEL_INFO, "time_correct_required  : %s(%d)", p->time_correction_required ? "yes" : "no",
              p->time_correction_required);
    if (p->time_correction_required && p->time_correction_values) {
        const auto &v = *p->time_correction_values;
        for (int i = 0; i < v.count; ++i) {
            // Offsets and zone names are parallel lists indexed by server. An empty text from
            // get_dhms_string leaves just the milliseconds, and a server without a zone of its own
            // shows as "-".
            int ms = v.values[static_cast<size_t>(i)];
            const char *dhms = get_dhms_string(ms);
            if (*dhms != '\0') ALT_TRACE(LOG_LEVEL_INFO, "time_correct_values[%02d]: %d ms (%s)", i, ms, dhms);
            else ALT_TRACE(LOG_LEVEL_INFO, "time_correct_values[%02d]: %d ms", i, ms);
            const auto &tz = v.tz_names[static_cast<size_t>(i)];
            if (tz) ALT_TRACE(LOG_LEVEL_INFO, "timezone_values[%02d]    : %s", i, tz->c_str());
            else ALT_TRACE(LOG_LEVEL_INFO, "timezone_values[%02d]    : -", i);
        }
    }
    ALT_TRACE(LOG_LEVEL_INFO, "message_width          : %s(%d)", p->message_width == -1 ? "auto" : "manual",
              p->message_width);
    ALT_TRACE(LOG_LEVEL_INFO, "meta_count_required    : %s(%d)", p->meta_count_required ? "yes" : "no",
              p->meta_count_required);
}

// The configured servers, indexed by priority; none on any failure.
server_names_ptr get_server_names() {
    int size = 0;
    // First of two calls: with no buffer, the library only reports the size needed. The "not
    // enough size" code is therefore the expected answer here, and plain success is accepted only
    // together with size 0, meaning no servers are configured.
    int rc = xmllib_enum_value("/root/server", nullptr, &size);
    if (rc != VTQ_XMLERR_NOTENOUGH_SIZE && !(rc == VTQ_XMLERR_SUCCESS && size == 0)) {
        ALT_TRACE(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed(%#x)", "/root/server", rc);
        ALT_TRACE(LOG_LEVEL_ERR, "%s", "server_names_create() failed");
        return nullptr;
    }
    // The extra byte keeps the buffer non-empty even for size 0.
    std::vector<char> buf(static_cast<size_t>(size) + 1);
    if (size > 0) {
        rc = xmllib_enum_value("/root/server", buf.data(), &size);
        if (rc != VTQ_XMLERR_SUCCESS) {
            ALT_TRACE(LOG_LEVEL_ERR, "xmllib_enum_value(%s) failed(%#x)", "/root/server", rc);
            return nullptr;
        }
    }
    // The names come back in slots of fixed width, so the byte size divided by the slot width is
    // the number of servers. The second call may have updated size, hence the division comes after
    // it.
    const int count = size / VTQ_XML_ENUM_SLOT;
    auto names = server_names_create();
    // All entries exist before the loop because names are stored by priority, not in the order
    // they are listed.
    names->names.assign(static_cast<size_t>(count), std::string());
    for (int i = 0; i < count; ++i) {
        // The length is bounded by the slot, so a name that fills its slot without a terminator
        // does not run into the next one.
        std::string name(buf.data() + static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT,
                         strnlen(buf.data() + static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT, VTQ_XML_ENUM_SLOT));
        std::string key = "/root/server@" + name + "/priority";
        int prio = -1;
        rc = get_int(key.c_str(), &prio);
        if (rc != 0) {
            ALT_TRACE(LOG_LEVEL_ERR, "xmllib_get_value(%s) failed(%#x)", key.c_str(), rc);
            return nullptr;
        }
        // The priority becomes the server's index, so it must lie in 0 to count - 1. With two
        // servers, priorities 1 and 0 store the first listed name at index 1 and the second at
        // index 0; a priority of 2 fails the whole list.
        if (prio < 0 || prio >= count) {
            ALT_TRACE(LOG_LEVEL_ERR, "%s is invalid(%d)", key.c_str(), prio);
            return nullptr;
        }
        names->names[static_cast<size_t>(prio)] = name;  // a repeated priority is not detected
    }
    // Set only once every server has been placed; the error returns above give up the partly
    // filled list.
    names->count = count;
    return names;
}

// The next argument as an option's value, or none.
const char *value_of(int argc, char **argv, int *i) {
    if (*i + 1 >= argc) return nullptr;
    return argv[++*i];
}

// Compares without regard to case, so "DESC" and "desc" are the same word.
bool is_one_of(const char *v, std::initializer_list<const char *> words) {
    for (const char *w : words)
        if (strcasecmp(v, w) == 0) return true;
    return false;
}

// Writes *out only after both checks pass, so a rejected value leaves the earlier setting in
// place. The parameter what does no more than pick the message: anything other than "-m" is
// reported as --message-width, so a third option would need a branch of its own.
int positive_int(const char *v, const char *what, int *out) {
    int n = 0;
    int rc = str2int(v, &n);
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "str2int(%s) failed(%d)", v, rc);
        return CMD_ERR_OPTION;
    }
    if (n < 1) {
        if (std::strcmp(what, "-m") == 0)
            ALT_TRACE(LOG_LEVEL_ERR, "invalid -m value(%d). must be specified an integer greater than 0", n);
        else
            ALT_TRACE(LOG_LEVEL_ERR, "invalid --message-width value(%d). must be specified an integer greater than 0",
                      n);
        return CMD_ERR_OPTION;
    }
    *out = n;
    return 0;
}

// Optional setting: a missing key returns silently, another read error is traced and ignored. The
// value -1 means the daylight saving flag is left alone, both as the initial value here and when
// it is configured.
void set_dst() {
    int dst = -1;
    int rc = get_int("/root/alttrace/time/dst", &dst);
    if (rc == VTQ_XMLERR_NOTEXIST_PATH) return;
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed(0x%08x) ignore.", "/root/alttrace/time/dst", rc);
        return;
    }
    if (dst != -1) {
        vtqtime_set_dst(dst);
        ALT_TRACE(LOG_LEVEL_INFO, "isdst change to %d", dst);
    }
}

// The configured counterpart of --timezone, stored in the same raw form for
// set_tznames_of_time_correction_values to parse. Every failure leaves timezone_raw_value unset,
// which means no zones are assigned.
void get_tznames_from_conf(alert_trace_params *p, int server_count) {
    // Room grows with the server count, and the lower bound of 1 keeps a usable buffer when there
    // are no servers: two servers give 2 * 257 + 4 = 518 bytes.
    std::vector<char> buf(static_cast<size_t>(std::max(server_count, 1)) * 257 + 4);
    int size = static_cast<int>(buf.size());
    int rc = xmllib_get_value("/root/alttrace/time/timezones", VTQ_XMLTYPE_STRING, buf.data(), &size);
    if (rc == VTQ_XMLERR_NOTEXIST_PATH) return;
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_WARN, "xmllib_get_value(%s) failed(0x%08x) ignore.", "/root/alttrace/time/timezones", rc);
        return;
    }
    // Guarantees a terminated string before the text is used, even if the value fills the buffer.
    buf.back() = '\0';
    // An empty value counts as not configured; storing it would make time_setup try to parse it as
    // a zone list.
    if (buf[0] == '\0') return;
    p->timezone_raw_value = std::string(buf.data());
    ALT_TRACE(LOG_LEVEL_INFO, "TZ load from vtq.conf: \"%s\"", buf.data());
}

// Settles the offset and zone of each server. It needs the server list, since every count here is
// checked against it, and the API timeout, so it comes last in init_steps. Offsets given with -c
// are tried first, then those worked out from the clock records; zones are attached only once
// offsets exist.
int time_setup(alert_trace_params *p) {
    log_timezone();
    set_dst();
    const int count = p->server_names ? p->server_names->count : 0;
    // The command line wins: the configuration is asked only when --timezone was not given.
    if (!p->timezone_raw_value) get_tznames_from_conf(p, count);
    // Skipped with --no-api and for fewer than two servers; g_srvtimes then stays null and is
    // passed on as such below.
    if (p->api_required && count > 1) {
        g_srvtimes = get_latest_srvtimes(count, p->api_timeout);
        if (g_srvtimes) log_srvtimes(*g_srvtimes);
    }
    if (p->time_correction_required && p->time_correction_raw_value != nullptr) {
        p->time_correction_values = get_time_correction_values(p->time_correction_raw_value, count);
        if (!p->time_correction_values) {
            ALT_TRACE(LOG_LEVEL_ERR, "get_time_correction_values(%s, %d) failed", p->time_correction_raw_value, count);
            return CMD_ERR_OPTION;
        }
        // There must be exactly one offset per server, because offsets are looked up by server
        // index. Two values for three servers are refused as an option error instead of leaving
        // the third without one.
        if (p->time_correction_values->count != count) {
            ALT_TRACE(LOG_LEVEL_ERR, "time correction value insufficient(expected:%d, actual:%d)", count,
                      p->time_correction_values->count);
            return CMD_ERR_OPTION;
        }
    }
    // Reached for "-c now", where the raw value is null. A failure here has its own code,
    // CMD_ERR_GETTMCORR, because the options themselves were valid.
    if (p->time_correction_required && !p->time_correction_values) {
        p->time_correction_values = get_latest_time_correction_values(p->server_names.get(), g_srvtimes.get());
        if (!p->time_correction_values) {
            ALT_TRACE(LOG_LEVEL_ERR, "get_latest_time_correction_values(%d) failed", count);
            return CMD_ERR_GETTMCORR;
        }
    }
    // Without -c there are no offset values, so a zone list from the configuration has no effect
    // and is not even parsed.
    if (p->time_correction_values && p->timezone_raw_value) {
        // This exact lower-case word stands for the machine's own zone: the zone names are left
        // unset.
        if (*p->timezone_raw_value == "local") {
            ALT_TRACE(LOG_LEVEL_INFO, "%s", "run with local(default) timezone");
        } else {
            int rc = set_tznames_of_time_correction_values(p->time_correction_values.get(),
                                                           p->timezone_raw_value->c_str());
            if (rc != 0) {
                ALT_TRACE(LOG_LEVEL_ERR, "set_tznames_of_time_correction_values(%s) failed",
                          p->timezone_raw_value->c_str());
                return CMD_ERR_OPTION;
            }
        }
    }
    return 0;
}

// Brings up the libraries and completes the parameters after the options have been parsed.
// g_initstep moves only after a call succeeds, so an early return leaves it at the last stage
// alttrace_term has to undo. A later stage may use what an earlier one loaded, which fixes the
// order.
int init_steps(int argc, char **argv, alert_trace_params *p) {
    int rc = xmllib_init("alttrace");
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "xmllib_init(%s) failed(0x%08x)", "alttrace", rc);
        return CMD_ERR_INIT;
    }
    g_initstep = XML_INIT;
    // The order must match the step values that follow XML_INIT, because the loop only increments
    // g_initstep and alttrace_term turns each value back into a policy name. If "webalert" fails
    // to load, the step stands at LOAD_POLICY_ALL, and only "all" and the library itself are
    // undone.
    const char *const policies[] = {"all", "webalert", "alttrace"};
    for (const char *pol : policies) {
        rc = xmllib_load_policy(pol);
        if (rc != 0) {
            ALT_TRACE(LOG_LEVEL_ERR, "xmllib_load_policy(%s) failed(0x%08x)", pol, rc);
            return CMD_ERR_INIT;
        }
        ++g_initstep;
    }
    rc = xmllib_load_config();
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "xmllib_load_config() failed(0x%08x)", rc);
        return CMD_ERR_INIT;
    }
    g_initstep = LOAD_CONFIG;
    int level = 0, size = 0;
    // Possible only now that the configuration is loaded; until here the log runs with the
    // built-in defaults. The next trace line still goes to that first log.
    get_log_level_size(&level, &size);
    ALT_TRACE(LOG_LEVEL_INFO, "logsize: %d, loglevel: %d", size, level);
    rc = init_log(level, size);
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "init_log() failed(%d)", rc);
        return CMD_ERR_INIT;
    }
    g_initstep = LOG_REINIT;
    // Must follow the reopening: init_log closes the earlier handle, so a library given that one
    // would be left with a closed log.
    rc = alert_log_lib_init(g_loghandle);
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "alert_log_lib_init() failed(%d)", rc);
        return CMD_ERR_INIT;
    }
    g_initstep = ALERTLOGLIB_INIT;

    // A nonzero code goes back unchanged and ends up in alttrace_show_result, so it should be one
    // of the codes listed there to get its own message.
    rc = pfspec_is_no_starting();
    if (rc != 0) return rc;

    // These settings have no defaults. The chain stops at the first one that cannot be read, and
    // required_int has traced its key by then.
    if (!required_int("/root/all/num/server", &p->max_server_count) ||
        !required_int("/root/webalert/main/alertlog/maxrecordcount", &p->max_record_count) ||
        !required_int("/root/alttrace/alert/retry", &p->alert_retry_count) ||
        !required_int("/root/alttrace/alert/interval", &p->alert_retry_interval) ||
        !required_int("/root/alttrace/apito", &p->api_timeout))
        return CMD_ERR_INIT;
    // altio_raw_alerts_get returns false for a negative count or interval. Checking here reports
    // the bad setting as an initialization error instead of a failed read; 0 is allowed and means
    // a single attempt.
    if (p->alert_retry_count < 0) {
        ALT_TRACE(LOG_LEVEL_ERR,
                  "invalid alert_retry_count value(%d). must be specified an integer greater than or equal 0",
                  p->alert_retry_count);
        return CMD_ERR_INIT;
    }
    if (p->alert_retry_interval < 0) {
        ALT_TRACE(LOG_LEVEL_ERR,
                  "invalid alert_retry_interval value(%d). must be specified an integer greater than or equal 0",
                  p->alert_retry_interval);
        return CMD_ERR_INIT;
    }
    ALT_TRACE(LOG_LEVEL_INFO, "max_server_count: %d, max_record_count: %d, api_timeout: %d", p->max_server_count,
              p->max_record_count, p->api_timeout);
    // -1 stands for "-m max". The configured limit is not known while options are parsed, so the
    // word is resolved here and the upper bound is checked here too: with a limit of 1000, "-m
    // 1000" passes and "-m 1001" is an option error.
    if (p->max_alert_count == -1) p->max_alert_count = p->max_record_count;
    if (p->max_alert_count > p->max_record_count) {
        ALT_TRACE(LOG_LEVEL_ERR, "invalid -m value(%d). must be specified an integer less than or equal %d",
                  p->max_alert_count, p->max_record_count);
        return CMD_ERR_OPTION;
    }
    // The default name takes its extension from the format, so it is built after all options are
    // known and --format may stand anywhere on the command line.
    if (!p->output_path) {
        const char *ext = altio_get_output_format_ext(p->output_format);
        if (ext == nullptr) {
            ALT_TRACE(LOG_LEVEL_ERR, "%s", "altio_get_output_format_ext() failed");
            return CMD_ERR_OPTION;
        }
        auto path = get_default_output_path(ext);
        if (!path) {
            ALT_TRACE(LOG_LEVEL_ERR, "%s", "get_default_output_path() failed");
            return CMD_ERR_INIT;
        }
        p->output_path = *path;
    }
    // An export brings its own server list in its header, and the message columns of its records
    // follow that list. The configured servers are used only when reading the store.
    if (p->input_path) {
        p->server_names = server_names_create_from_csv(p->input_path->c_str(), p->max_server_count);
        if (!p->server_names) {
            ALT_TRACE(LOG_LEVEL_ERR, "server_names_create_from_csv(%s) failed", p->input_path->c_str());
            return CMD_ERR_INPUTFILE;
        }
    } else {
        p->server_names = get_server_names();
        if (!p->server_names) {
            ALT_TRACE(LOG_LEVEL_ERR, "%s", "get_server_names() failed");
            return CMD_ERR_INIT;
        }
    }
    (void)argc;
    (void)argv;
    return time_setup(p);
}

}  // namespace

// Parses left to right and returns at the first help option or error, so "-h" placed after a bad
// option does not hide the error. A repeated option overrides the earlier one. Only what the
// arguments alone can show is checked here; limits from the configuration follow in init_steps.
int alttrace_getopt(int argc, char **argv, alert_trace_params *p) {
    log_args(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = nullptr;
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) return CMD_HELP;
        if (std::strcmp(a, "--list-sort") == 0) return CMD_HELP_SORT;
        if (std::strcmp(a, "--list-format") == 0) return CMD_HELP_FORMAT;
        // Shorthand for "--sort desc"; both write the same field, so the later of the two counts.
        if (std::strcmp(a, "-r") == 0) {
            p->sort_method = ALTIO_SORT_DESC;
        } else if (std::strcmp(a, "--sort") == 0) {
            if ((v = value_of(argc, argv, &i)) == nullptr) {
                ALT_TRACE(LOG_LEVEL_ERR, "%s", "--sort value not found");
                return CMD_ERR_OPTION;
            }
            // On/off words and numbers set the direction, while a full method name is kept
            // separately and leaves sort_method as it was. The name is not copied: it points into
            // argv, which lasts as long as the program.
            if (is_one_of(v, {"0", "off", "disable", "no"})) p->sort_method = ALTIO_SORT_OFF;
            else if (is_one_of(v, {"1", "asc"})) p->sort_method = ALTIO_SORT_ASC;
            else if (is_one_of(v, {"2", "desc"})) p->sort_method = ALTIO_SORT_DESC;
            else if (altio_is_full_sort_method_name(v)) p->sort_method_full_name = v;
            else {
                ALT_TRACE(LOG_LEVEL_ERR, "invalid --sort value(%s)", v);
                return CMD_ERR_OPTION;
            }
        } else if (std::strcmp(a, "-m") == 0) {
            if ((v = value_of(argc, argv, &i)) == nullptr) {
                ALT_TRACE(LOG_LEVEL_ERR, "%s", "-m value not found. must be specified max alert number.");
                return CMD_ERR_OPTION;
            }
            // "min" is one record and "max" is the marker -1. positive_int rejects numbers below
            // 1, so a typed -1 cannot be mistaken for that marker.
            if (strcasecmp(v, "min") == 0) p->max_alert_count = 1;
            else if (strcasecmp(v, "max") == 0) p->max_alert_count = -1;
            else if (int rc = positive_int(v, "-m", &p->max_alert_count); rc != 0) return rc;
        } else if (std::strcmp(a, "-c") == 0) {
            if ((v = value_of(argc, argv, &i)) == nullptr) {
                ALT_TRACE(LOG_LEVEL_ERR, "%s", "-c value not found. must be specified time correction values.");
                return CMD_ERR_OPTION;
            }
            p->time_correction_required = 1;
            // A null raw value together with time_correction_required means "take the offsets from
            // the server clocks". Setting it explicitly lets a later "-c now" cancel an earlier
            // list of numbers.
            if (strcasecmp(v, "now") == 0) {
                p->time_correction_raw_value = nullptr;
            } else if (is_invalid_time_correction_string(v) != 0) {
                ALT_TRACE(LOG_LEVEL_ERR, "invalid time correction string found(%s)", v);
                return CMD_ERR_OPTION;
            } else {
                p->time_correction_raw_value = v;
            }
            p->time_correction_values.reset();
        } else if (std::strcmp(a, "--timezone") == 0) {
            if ((v = value_of(argc, argv, &i)) == nullptr) {
                ALT_TRACE(LOG_LEVEL_ERR, "%s", "--timezone value not found. must be specified timezone values.");
                return CMD_ERR_OPTION;
            }
            p->timezone_raw_value = std::string(v);
        } else if (std::strcmp(a, "-i") == 0) {
            if ((v = value_of(argc, argv, &i)) == nullptr) {
                ALT_TRACE(LOG_LEVEL_ERR, "%s", "-i value not found. must be specified full-path of input file.");
                return CMD_ERR_OPTION;
            }
            p->input_path = pfcmn_get_verified_path(v, PFCMN_PATTERN_INPUT);
            if (!p->input_path) {
                ALT_TRACE(LOG_LEVEL_ERR, "ipath(%s) denied", v);
                return CMD_ERR_OPTION;
            }
        } else if (std::strcmp(a, "-o") == 0) {
            if ((v = value_of(argc, argv, &i)) == nullptr) {
                ALT_TRACE(LOG_LEVEL_ERR, "%s", "-o value not found. must be specified full-path of output file.");
                return CMD_ERR_OPTION;
            }
            // -o and --print switch the same flag, so the last one given decides the destination.
            // A path given before --print is kept but not opened.
            p->output_stdout_required = 0;
            p->output_path = pfcmn_get_verified_path(v, PFCMN_PATTERN_OUTPUT);
            if (!p->output_path) {
                ALT_TRACE(LOG_LEVEL_ERR, "opath(%s) denied", v);
                return CMD_ERR_OPTION;
            }
        } else if (std::strcmp(a, "--print") == 0) {
            p->output_stdout_required = 1;
        } else if (std::strcmp(a, "--format") == 0) {
            if ((v = value_of(argc, argv, &i)) == nullptr) {
                ALT_TRACE(LOG_LEVEL_ERR, "%s", "--format value not found");
                return CMD_ERR_OPTION;
            }
            int t = altio_get_output_format_type(v);
            if (t == ALTIO_FMT_UNKNOWN) {
                ALT_TRACE(LOG_LEVEL_ERR, "invalid --format value(%s)", v);
                return CMD_ERR_OPTION;
            }
            p->output_format = static_cast<altio_output_format>(t);
        } else if (std::strcmp(a, "--message-width") == 0) {
            if ((v = value_of(argc, argv, &i)) == nullptr) {
                ALT_TRACE(LOG_LEVEL_ERR, "%s",
                          "--message-width value not found. must be specified an integer greater than 0");
                return CMD_ERR_OPTION;
            }
            // "auto" is stored as -1, which positive_int cannot produce, and is passed to the
            // writer in that form.
            if (strcasecmp(v, "auto") == 0) p->message_width = -1;
            else if (int rc = positive_int(v, "--message-width", &p->message_width); rc != 0) return rc;
        } else if (std::strcmp(a, "--with-meta") == 0) {
            if ((v = value_of(argc, argv, &i)) == nullptr) {
                ALT_TRACE(LOG_LEVEL_ERR, "%s", "--with-meta value not specified.");
                return CMD_ERR_OPTION;
            }
            if (strcasecmp(v, "count") == 0) p->meta_count_required = 1;
        } else if (std::strcmp(a, "--no-api") == 0) {
            p->api_required = 0;
        } else {
            ALT_TRACE(LOG_LEVEL_ERR, "unknown option(%s) specified", a);
            return CMD_ERR_OPTION;
        }
    }
    // Combinations are checked after the loop because the options may come in any order. This one
    // is "-c now" with an input file; explicit offsets are accepted with -i.
    if (p->input_path && p->time_correction_required && p->time_correction_raw_value == nullptr) {
        ALT_TRACE(LOG_LEVEL_ERR, "%s", "-i and -c now cannot be combined");
        return CMD_ERR_OPTION;
    }
    // Applies to the command line only: a zone list from the configuration is loaded later, in
    // time_setup, and is ignored without -c.
    if (p->timezone_raw_value && !p->time_correction_required) {
        ALT_TRACE(LOG_LEVEL_ERR, "%s", "--timezone require -c");
        return CMD_ERR_OPTION;
    }
    return 0;
}

int alttrace_init(int argc, char **argv, alert_trace_params *p) {
    ALT_TRACE(LOG_LEVEL_TRACE, "%s", "start-()");
    // Comes before the first file is created, so the log and the output file get no permissions
    // for group or others.
    umask(077);
    // A non-root user cannot open root's trace log: the root check decides
    // before a failed open does, so such a user is always told to log in as
    // root.
    const bool log_open = init_log(kDefaultLogLevel, kDefaultLogSize) == 0;
    int ret = pfspec_is_admin();
    // A failed log open counts only for a user who passed the root check.
    if (ret == 0 && !log_open) ret = CMD_ERR_INIT;
    if (ret == 0) {
        ret = alttrace_getopt(argc, argv, p);
        if (ret != 0 && ret != CMD_HELP) ALT_TRACE(LOG_LEVEL_ERR, "alttrace_getopt() failed(%d)", ret);
    }
    if (ret == 0) ret = init_steps(argc, argv, p);
    // Deliberately outside the success path, so the settings of a failed start are traced too.
    log_params(p);
    // The offsets have been worked out by now, and nothing after init reads the clock records.
    g_srvtimes.reset();
    ALT_TRACE(LOG_LEVEL_TRACE, "end-(ret=0x%08x)", ret);
    return ret;
}

// Reads, corrects, sorts and writes in one pass. Any failure before the output is opened returns
// early, so an existing output file stays untouched when the alerts cannot be read.
int alttrace_output_alert(alert_trace_params *p) {
    // The last value init_steps sets is ALERTLOGLIB_INIT, so this passes only while INITIALIZED
    // equals that step. A new stage at the end must move both.
    if (g_initstep != INITIALIZED) return CMD_ERR_INTERNAL;
    // The working records refer to raw records by pointer, so this vector must stay alive and
    // unchanged until the writer has finished.
    std::vector<ALERT_RECORD_INFO> raw;
    const bool from_store = !p->input_path;
    bool ok = from_store ? altio_raw_alerts_get(p->max_alert_count, raw, p->alert_retry_count, p->alert_retry_interval)
                         : altio_raw_alerts_get_from_csv(p->max_alert_count, raw, p->input_path->c_str(),
                                                         p->server_names.get());
    if (!ok) return CMD_ERR_GETALERT;
    altio_data_type type = altio_get_data_type(raw, from_store ? 1 : 0);
    // A null correction argument means times are left as recorded; the values are passed only when
    // -c was given.
    auto work = altio_sorted_alerts_get(raw, p->server_names.get(),
                                        p->time_correction_required ? p->time_correction_values.get() : nullptr, type,
                                        p->sort_method, p->sort_method_full_name);
    if (!work) return CMD_ERR_GETALERT;
    FILE *fp = stdout;
    if (!p->output_stdout_required) {
        fp = pfspec_open_output_file(p->output_path->c_str());
        if (fp == nullptr) {
            ALT_TRACE(LOG_LEVEL_ERR, "fopen(%s) failed(%d)", p->output_path->c_str(), errno);
            return CMD_ERR_OUTPUTFILE;
        }
    }
    int ret = CMD_SUCCESS;
    // The count goes ahead of the formatted records. Its result need not be checked here, because
    // a write error stays set on the stream and is picked up by ferror below.
    if (p->meta_count_required) altio_output_meta_number(fp, "count", static_cast<int>(raw.size()));
    altio_output_func_t out = altio_get_output_format_func(p->output_format);
    // A format without a writer is treated as a failed write, with rc 1.
    int rc = out != nullptr ? out(fp, *work, static_cast<int>(work->size()), p->server_names.get(), p->message_width) : 1;
    // Buffered output can fail as late as the flush, for instance on a full disk, so success is
    // judged only after it. A code the writer has already returned is kept for the trace.
    if (std::fflush(fp) != 0 || std::ferror(fp)) rc = rc == 0 ? 1 : rc;
    if (fp != stdout) {
        // The close is called first in the condition, so the file is closed even when rc already
        // holds an error. stdout is left open.
        if (std::fclose(fp) != 0 && rc == 0) rc = 1;
    }
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "output_func() failed(%d)", rc);
        ret = CMD_ERR_OUTPUTFILE;
    } else if (p->time_correction_required) {
        // Goes to stderr so that records printed with --print can be piped or redirected without
        // these lines mixed in.
        alttrace_print_time_correction_values(stderr, p->server_names.get(), p->time_correction_values.get());
    }
    return ret;
}

// Turns a result code into a message on stderr and an exit code. The three help results exit with
// 0; every other code is returned as it is, including unknown ones, which get the internal error
// text. Must run before alttrace_term, which closes the log its last line goes to.
int alttrace_show_result(int code) {
    const char *name = "unknown_code";
    int exit_code = code;
    switch (code) {
    case CMD_SUCCESS:
        name = "CMD_SUCCESS";
        std::fputs("Command succeeded.\n", stderr);
        break;
    case CMD_ERR_ROOT:
        name = "CMD_ERR_ROOT";
        std::fprintf(stderr, "%s%s%c\n", "Log in as ", "root", '.');
        break;
    case CMD_ERR_OPTION:
        name = "CMD_ERR_OPTION";
        std::fputs("Invalid option.\n", stderr);
        usage();
        break;
    case CMD_ERR_INIT:
        name = "CMD_ERR_INIT";
        std::fputs("Initialization error.\nCheck if memory or OS resources are sufficient.\n", stderr);
        break;
    case CMD_ERR_GETALERT:
        name = "CMD_ERR_GETALERT";
        std::fputs("Failed to get alert logs.\n", stderr);
        break;
    case CMD_ERR_GETTMCORR:
        name = "CMD_ERR_GETTMCORR";
        std::fputs("Failed to get data for time correction.\n", stderr);
        break;
    case CMD_ERR_INPUTFILE:
        name = "CMD_ERR_INPUTFILE";
        std::fputs("Failed to import the file.\n", stderr);
        break;
    case CMD_ERR_OUTPUTFILE:
        name = "CMD_ERR_OUTPUTFILE";
        std::fputs("Failed to export the file.\n", stderr);
        break;
    case CMD_ERR_RESTART:
        name = "CMD_ERR_RESTART";
        std::fputs("This command is already run.\n", stderr);
        break;
    case CMD_HELP:
        name = "CMD_HELP";
        usage();
        exit_code = 0;
        break;
    case CMD_ERR_INTERNAL:
        name = "CMD_ERR_INTERNAL";
        std::fputs("Internal error. Check if memory or OS resources are sufficient.\n", stderr);
        break;
    case CMD_HELP_SORT:
        name = "CMD_HELP_SORT";
        altio_print_sort_method_name(stderr);
        exit_code = 0;
        break;
    case CMD_HELP_FORMAT:
        name = "CMD_HELP_FORMAT";
        altio_print_output_format_name(stderr);
        exit_code = 0;
        break;
    default:
        std::fputs("Internal error. Check if memory or OS resources are sufficient.\n", stderr);
        break;
    }
    ALT_TRACE(LOG_LEVEL_INFO, "exit code: %d (%s)", exit_code, name);
    return exit_code;
}

// Runs after every start, complete or not. The parameters are released first, then the stages in
// reverse order of init_steps. A failing step is only traced, so the remaining ones still run, and
// the result is always 0.
int alttrace_term(alert_trace_params *p) {
    ALT_TRACE(LOG_LEVEL_TRACE, "%s", "start-()");
    ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "time_correction_values_free() starting...");
    time_correction_values_free(p->time_correction_values);
    ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "server_names_free() starting...");
    server_names_free(p->server_names);
    ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "free(input_path) starting...");
    p->input_path.reset();
    ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "free(output_path) starting...");
    p->output_path.reset();
    ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "free(timezone_raw_value) starting...");
    p->timezone_raw_value.reset();
    if (g_initstep == NOT_INITIALIZED) ALT_TRACE(LOG_LEVEL_WARN, "%s", "not initialized. ignore.");
    // Starts at the last stage reached: after a failed xmllib_load_config, that is
    // LOAD_POLICY_ALTTRACE, so the three policies are unloaded from last to first and the library
    // is ended after them.
    for (int step = g_initstep; step >= 1; --step) {
        int rc = 0;
        switch (step) {
        case ALERTLOGLIB_INIT:
            ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "alert_log_lib_term() starting...");
            alert_log_lib_term();
            break;
        // Nothing to undo here: the log is needed for the traces of the remaining steps and is
        // closed at the very end.
        case LOG_REINIT: break;
        case LOAD_CONFIG:
            ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "xmllib_unload_config() starting...");
            if ((rc = xmllib_unload_config()) != 0)
                ALT_TRACE(LOG_LEVEL_WARN, "xmllib_unload_config() failed(0x%08x) ignore.", rc);
            break;
        case LOAD_POLICY_ALTTRACE:
        case LOAD_POLICY_WEBALERT:
        case LOAD_POLICY_ALL: {
            const char *pol = step == LOAD_POLICY_ALTTRACE ? "alttrace" : step == LOAD_POLICY_WEBALERT ? "webalert" : "all";
            const char *tag = step == LOAD_POLICY_ALTTRACE   ? "VTQ_TYPE_ALTTRACE"
                              : step == LOAD_POLICY_WEBALERT ? "VTQ_TYPE_WEBALERT"
                                                             : "VTQ_TYPE_ALL";
            ALT_TRACE(LOG_LEVEL_DETAIL, "xmllib_unload_policy(%s) starting...", tag);
            if ((rc = xmllib_unload_policy(pol)) != 0)
                ALT_TRACE(LOG_LEVEL_WARN, "xmllib_unload_policy(%s) failed(0x%08x) ignore.", pol, rc);
            break;
        }
        case XML_INIT:
            ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "xmllib_term() starting...");
            if ((rc = xmllib_term()) != 0) ALT_TRACE(LOG_LEVEL_WARN, "xmllib_term() failed(0x%08x) ignore.", rc);
            break;
        default: break;
        }
    }
    // Makes a second call skip the unwinding and alttrace_output_alert refuse to run.
    g_initstep = NOT_INITIALIZED;
    ALT_TRACE(LOG_LEVEL_TRACE, "end-(ret=0x%08x)", 0);
    // Last on purpose, since everything above still traces.
    term_log();
    return 0;
}

// The help codes come back from init as nonzero, so they skip the output step without being traced
// as failures. The exit code is taken before alttrace_term, whose own result is not used.
int alttrace_main(int argc, char **argv) {
    int ret = alttrace_init(argc, argv, &g_params);
    if (ret != 0) {
        if (ret != CMD_HELP && ret != CMD_HELP_SORT && ret != CMD_HELP_FORMAT)
            ALT_TRACE(LOG_LEVEL_ERR, "alttrace_init() failed(%d)", ret);
    } else {
        ret = alttrace_output_alert(&g_params);
        if (ret != 0) ALT_TRACE(LOG_LEVEL_ERR, "alttrace_output_alert() failed(%d)", ret);
    }
    int code = alttrace_show_result(ret);
    alttrace_term(&g_params);
    return code;
}
