// Test helpers: the records of a module's trace log in an install tree,
// "YYYY/MM/DD hh:mm:ss.mmm [pid:tid] LEVEL file:line func: text", older
// generation first.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace vtq::test {

struct LogRecord {
    std::string level;  // ERROR, WARN, INFO, DETAIL, TRACE, FINE
    std::string func;
    std::string text;   // after "<func>: "
};

// Records of <install>/log/<module>.log (.log.1 first; the generation
// names ".pre"/".cur" are read as well).
inline std::vector<LogRecord> log_records(const std::string &install_dir, const std::string &module) {
    std::vector<LogRecord> out;
    for (const char *suffix : {".log.1", ".log", ".log.pre", ".log.cur"}) {
        std::ifstream in(install_dir + "/log/" + module + suffix);
        for (std::string l; std::getline(in, l);) {
            size_t p = l.find("] ");
            if (p == std::string::npos) continue;
            size_t lv_end = l.find(' ', p + 2);
            if (lv_end == std::string::npos) continue;
            size_t file_end = l.find(' ', lv_end + 1);
            if (file_end == std::string::npos) continue;
            size_t colon = l.find(": ", file_end + 1);
            if (colon == std::string::npos) continue;
            LogRecord r;
            r.level = l.substr(p + 2, lv_end - p - 2);
            r.func = l.substr(file_end + 1, colon - file_end - 1);
            r.text = l.substr(colon + 2);
            out.push_back(r);
        }
    }
    return out;
}

inline std::vector<std::string> log_texts(const std::string &install_dir, const std::string &module) {
    std::vector<std::string> out;
    for (auto &r : log_records(install_dir, module)) out.push_back(r.text);
    return out;
}

inline std::vector<LogRecord> log_records(const InstallTree &tree, const std::string &module) {
    return log_records(tree.dir(), module);
}

inline std::vector<std::string> log_texts(const InstallTree &tree, const std::string &module) {
    return log_texts(tree.dir(), module);
}

// Lines of every log of the tree (all files in <install>/log) that hold
// `text`.
inline size_t log_lines_naming(const InstallTree &tree, const std::string &text) {
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(tree.path("log"))) {
        std::ifstream in(e.path());
        for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
    }
    return n;
}

// A log callback of the form (level, line, function, text) that collects the
// texts, for modules that hand their log lines to a function the caller sets.
namespace detail {
inline std::mutex &collected_mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<std::string> &collected_lines() {
    static std::vector<std::string> v;
    return v;
}
}  // namespace detail

inline void collect_log_line(int /*level*/, int /*line*/, const char * /*func*/, const char *text) {
    std::lock_guard<std::mutex> lk(detail::collected_mutex());
    detail::collected_lines().push_back(text != nullptr ? text : "");
}

// The texts collected so far, left in place.
inline std::vector<std::string> collected_log() {
    std::lock_guard<std::mutex> lk(detail::collected_mutex());
    return detail::collected_lines();
}

// The texts collected since the last take, oldest first.
inline std::vector<std::string> take_collected_log() {
    std::lock_guard<std::mutex> lk(detail::collected_mutex());
    std::vector<std::string> v;
    v.swap(detail::collected_lines());
    return v;
}

}  // namespace vtq::test
