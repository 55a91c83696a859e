// Helpers of the log library's tests: reading log files back.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace logtest {

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lines without their '\n'; a last piece without '\n' is kept as it is.
inline std::vector<std::string> read_lines(const std::string &path) {
    std::vector<std::string> out;
    std::string all = read_file(path);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        if (nl == std::string::npos) {
            out.push_back(all.substr(pos) + "<no newline>");
            break;
        }
        out.push_back(all.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

inline bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline long long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The text after "<func>: " of a trace record (what the caller wrote).
inline std::string text_of(const std::string &record) {
    auto pos = record.find(": ");
    return pos == std::string::npos ? std::string() : record.substr(pos + 2);
}

// Waits for a forked child; its exit status, or -1.
inline int wait_child(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace logtest
