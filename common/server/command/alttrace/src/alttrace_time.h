// Server clocks and time correction of the alert trace command: the -c
// offsets (milliseconds or the days-hours form), the per-server time zones,
// offsets from the servers' clocks, and the offset table.
#pragma once

#include <stdio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "altio_names.h"
#include "rc_api_dat.h"

// Per-server offsets (local clock minus the server's) and time zones,
// indexed like the server list.
struct time_correction_values {
    int count = 0;
    std::vector<int> values;
    std::vector<std::optional<std::string>> tz_names;
};
using time_correction_values_ptr = std::unique_ptr<time_correction_values>;

// Integer text rule: strtoll base 10. 0 stored; 2 no digits; 3 characters
// after the number; 4 errno set; 5 above INT_MAX; 6 below INT_MIN.
int str2int(const char *text, int *out);
// One offset in the days-hours form ("1d2h", "-30m", "1m30s", "1500ms").
// 0 stored; 1 no text or output; 2 empty; 3 copy failure; 4 a character
// error; 5 no sign or digit; 6 no unit; 7 a part that does not convert;
// 8 out of the 32-bit range.
int get_total_ms_of_dhms(const char *text, int *out);
// 1 no text; 2 a character outside the -c alphabet; else 0.
int is_invalid_time_correction_string(const char *text);

time_correction_values_ptr time_correction_values_create(int count);
void time_correction_values_free(time_correction_values_ptr &values);
// 1 every zone none; 2 all set and equal; 0 otherwise; -1 no record or count
// below 1.
int time_correction_values_has_same_tznames(const time_correction_values *values, int count);
// Offsets from a -c text (one piece per server index), or none.
time_correction_values_ptr get_time_correction_values(const char *text, int server_count);
// Per-server zones from a zone text; 0, 16 or 255.
int set_tznames_of_time_correction_values(time_correction_values *values, const char *text);

// Every server's clock through the API client (server_count records), or none.
std::unique_ptr<std::vector<VTQ_SRVTIME_INFO>> get_latest_srvtimes(int server_count, int api_timeout);
int get_srvtimes_idx(const std::vector<VTQ_SRVTIME_INFO> &records, int count, const char *name);
// Offsets from the clocks, or none.
time_correction_values_ptr get_latest_time_correction_values(const server_names *names,
                                                             const std::vector<VTQ_SRVTIME_INFO> *records);
// The same, reading the clocks itself (get_latest_srvtimes with the API
// time-out); one server gives a single 0 offset without any API call.
time_correction_values_ptr get_latest_time_correction_values_force(const server_names *names, int api_timeout);
void log_srvtimes(const std::vector<VTQ_SRVTIME_INFO> &records);
void log_timezone();

// The offset table on a stream.
void alttrace_print_time_correction_values(FILE *fp, const server_names *names, const time_correction_values *values);
// "+1 d 1 h 1 m 1 s 1 ms"; "" below one second.
const char *get_dhms_string(int ms);
int get_digit(unsigned long long n);
