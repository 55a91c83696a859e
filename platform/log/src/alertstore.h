// The alert log's record line (vtqlog.h, "the alert log").
#pragma once

#include <string>
#include <string_view>

#include "vtqlog.h"

namespace vtqlog {

// One record line, with its line end.
std::string alert_format_line(const LOG_ALERT_RECORD &r);
// Parses one line (without its line end); false for a line of another form.
bool alert_parse_line(std::string_view line, LOG_ALERT_RECORD &r);
// log_alert_append / log_alert_read on <logdir>/alert.log.
int alert_append(const std::string &logdir, LOG_ALERT_RECORD &rec);
int alert_read(const std::string &logdir, LOG_ALERT_RECORD *out, int room, int skip, int *filled, int *total);

}  // namespace vtqlog
