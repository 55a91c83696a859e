// Alert records of the alert trace command: reading (the store or an
// earlier CSV export), time correction, sorting and the nine writers.
#pragma once

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "altio_names.h"
#include "alttrace_time.h"
#include "vtqalertlog.h"

enum altio_data_type { ALTIO_DATA_TYPE_ANY = 0, ALTIO_DATA_TYPE_ASC = 1, ALTIO_DATA_TYPE_DESC = 2, ALTIO_DATA_TYPE_UNKNOWN = 3 };
enum altio_sort_method { ALTIO_SORT_OFF = 0, ALTIO_SORT_ASC = 1, ALTIO_SORT_DESC = 2 };
enum altio_output_format {
    ALTIO_FMT_UNKNOWN = -1,
    ALTIO_FMT_CSV = 0,
    ALTIO_FMT_CSV2 = 1,
    ALTIO_FMT_TSV = 2,
    ALTIO_FMT_TSV2 = 3,
    ALTIO_FMT_TXT = 4,
    ALTIO_FMT_TXT2 = 5,
    ALTIO_FMT_TXT3 = 6,
    ALTIO_FMT_MD = 7,
    ALTIO_FMT_JSON = 8,
};

// The working record of one raw record.
struct alert_record {
    int index = 0;
    int is_invalid = 0;
    std::string corrected_time;
    const ALERT_RECORD_INFO *palert = nullptr;
};

using altio_output_func_t = int (*)(FILE *, const std::vector<alert_record> &, int, const server_names *, int);
using altio_compare_func_t = int (*)(const alert_record &, const alert_record &);

// The CSV header prefix and its five fixed columns.
extern const char ALTIO_CSV_HEADER_PREFIX[];  // 56 characters
constexpr size_t ALTIO_CSV_FIXED_LEN = 46;

// ---- reading ----
// The newest `required` records of the store, newest first; false after
// retry count + 1 failed attempts (or a negative count or interval).
bool altio_raw_alerts_get(int required, std::vector<ALERT_RECORD_INFO> &out, int retry_count, int retry_interval);
// The last `required` records of a CSV export, with the servers of its header.
bool altio_raw_alerts_get_from_csv(int required, std::vector<ALERT_RECORD_INFO> &out, const char *path,
                                   const server_names *names);
server_names_ptr server_names_create_from_csv(const char *path, int max_servers);
const char *altio_get_alert_level_string(const char *level);
const char *altio_get_alert_level_number(const char *word);
// Copies the value of the CSV field starting at `record`; the characters
// consumed, or -1 for a missing output, size 0 or missing text.
int altio_get_field_value_of_csv_record(char *out, size_t size, const char *record);
void altio_rtrim_lf(std::string &line);

// ---- correction, order, sorting ----
int altio_time_correct_alerts(const std::vector<ALERT_RECORD_INFO> &raw, std::vector<alert_record> &work,
                              const server_names *names, const time_correction_values *values);
altio_data_type altio_get_data_type(const std::vector<ALERT_RECORD_INFO> &raw, int from_store);
altio_compare_func_t altio_get_compare_func(const char *full_name, altio_data_type type, altio_sort_method method);
std::unique_ptr<std::vector<alert_record>> altio_sorted_alerts_get(const std::vector<ALERT_RECORD_INFO> &raw,
                                                                   const server_names *names,
                                                                   const time_correction_values *values,
                                                                   altio_data_type type, altio_sort_method method,
                                                                   const char *full_name);
void altio_print_sort_method_name(FILE *fp);
const char *altio_get_sort_cliopt_name(int method);
int altio_is_valid_sort_method_name(const char *name);
int altio_is_full_sort_method_name(const char *name);
const char *altio_get_data_type_string(int type);

// ---- formats ----
void altio_print_output_format_name(FILE *fp);
int altio_get_output_format_type(const char *name);
const char *altio_get_output_format_name(int type);
const char *altio_get_output_format_ext(int type);
altio_output_func_t altio_get_output_format_func(int type);
int altio_output_meta_number(FILE *fp, const char *key, int n);
// "# [META] key: text" and a line end; 0, or 1 on a write error. A missing
// key or text is written empty.
int altio_output_meta_string(FILE *fp, const char *key, const char *text);
// The longest message (szAlertMessage, up to its 512 bytes) over the first
// `count` working records (at most as many as there are); 0 for none.
int altio_get_max_msg_width_of_alerts(const std::vector<alert_record> &recs, int count);
// Escaping into a buffer of `size` bytes (cut at size - 1, an escape that
// does not fit left out with everything after it).
void altio_get_escaped_string_for_csv(char *out, size_t size, const char *text);
void altio_get_escaped_string_for_json(char *out, size_t size, const char *text);
// "%%-%ds"-style format bases with the width printed in; none for a width
// below 0 or above 9999 or a result of 128 characters or more.
const char *altio_get_free_width_format(const char *base, int width);
// <install>/log/alttrace<ext>, or none.
std::unique_ptr<std::string> get_default_output_path(const char *ext);
