// The alert trace command's frame: options, start-up, the flow from reading
// to writing, results and shutdown.
#pragma once

#include <optional>
#include <string>

#include "altio.h"

enum alttrace_result {
    CMD_SUCCESS = 0,
    CMD_ERR_ROOT = 2,
    CMD_ERR_OPTION = 16,
    CMD_ERR_INIT = 80,
    CMD_ERR_GETALERT = 82,
    CMD_ERR_GETTMCORR = 83,
    CMD_ERR_INPUTFILE = 84,
    CMD_ERR_OUTPUTFILE = 85,
    CMD_ERR_RESTART = 251,
    CMD_HELP = 252,
    CMD_ERR_INTERNAL = 255,
    // The two extra help codes keep 252 in their low byte: 508 and 764 both become 252 when cut to
    // an eight-bit exit status, so a shell sees the same value as for CMD_HELP while code inside
    // the program can tell them apart.
    CMD_HELP_SORT = 252 + 256,
    CMD_HELP_FORMAT = 252 + 512,
};

enum alttrace_initstep {
    NOT_INITIALIZED = 0,
    XML_INIT = 1,
    LOAD_POLICY_ALL = 2,
    LOAD_POLICY_WEBALERT = 3,
    LOAD_POLICY_ALTTRACE = 4,
    LOAD_CONFIG = 5,
    LOG_REINIT = 6,
    ALERTLOGLIB_INIT = 7,
    // Shares the value 7 with ALERTLOGLIB_INIT, so finishing that last step is the same state as
    // being initialized; a switch cannot have a case for both names.
    INITIALIZED = 7,
};

struct alert_trace_params {
    server_names_ptr server_names;
    int api_required = 1;
    std::optional<std::string> input_path;
    int alert_retry_count = 0;
    int alert_retry_interval = 0;
    std::optional<std::string> output_path;
    int output_stdout_required = 0;
    int max_alert_count = 1000;
    altio_output_format output_format = ALTIO_FMT_CSV;
    altio_sort_method sort_method = ALTIO_SORT_ASC;
    const char *sort_method_full_name = nullptr;
    int time_correction_required = 0;
    // A plain pointer that owns nothing: the text it points to must outlive this struct, unlike
    // the std::optional strings, which hold their own copies.
    const char *time_correction_raw_value = nullptr;
    time_correction_values_ptr time_correction_values;
    std::optional<std::string> timezone_raw_value;
    int message_width = -1;
    int meta_count_required = 0;
    // not options
    int max_server_count = 0;
    int max_record_count = 0;
    int api_timeout = 0;
};

int alttrace_getopt(int argc, char **argv, alert_trace_params *params);
int alttrace_init(int argc, char **argv, alert_trace_params *params);
int alttrace_output_alert(alert_trace_params *params);
int alttrace_show_result(int code);
int alttrace_term(alert_trace_params *params);
int alttrace_main(int argc, char **argv);
