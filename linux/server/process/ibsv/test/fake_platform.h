// Test doubles of the log and configuration calls the trace module makes:
// log_write records every line, xmllib_get_value answers from a map, the
// other configuration calls find nothing configured.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

struct LogLine {
    void *handle;
    int level;
    int eid;
    std::string file;
    int line;
    std::string func;
    std::string fmt;   // the format handed to log_write / log_vwrite
    std::string text;  // the text it makes with the arguments (plain records)
};

struct Platform {
    std::mutex mu;
    std::vector<LogLine> lines;
    std::map<std::string, int> ints;  // configuration: int keys
    int log_init_result = 0;
    int log_inits = 0;
    int log_terms = 0;
    std::string last_module;
    int last_level = 0;
    int last_size = 0;
};

Platform &platform();
void reset();
// Texts of the recorded lines, in order.
std::vector<std::string> texts();
// True when some recorded line's text equals `text`.
bool has_line(const std::string &text);

}  // namespace fake
