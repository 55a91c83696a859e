// Helpers of the configuration service handlers: value tables built row by
// row, the request name of a text input, replies on the heap.
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rc_api_dat.h"
#include "rc_gmint.h"
#include "vtqxml.h"

namespace conf2 {

// A value table for rc_xmllib_getvalues, rows added in reading order.
class Rows {
public:
    void str(const std::string &path, char *buf, int size, const char *defv = nullptr) {
        add(path, VTQ_XMLTYPE_STRING, buf, size, defv);
    }
    void i32(const std::string &path, void *buf, const char *defv = nullptr) {
        add(path, VTQ_XMLTYPE_INT, buf, 4, defv);
    }
    // 0 or RC_ERROR_XML (also for a path that does not fit a row).
    int read() {
        if (too_long_) return RC_ERROR_XML;
        rows_.push_back(RC_XMLGETVALS{});
        int ret = rc_xmllib_getvalues(rows_.data());
        rows_.pop_back();
        return ret;
    }

private:
    void add(const std::string &path, int type, void *buf, int size, const char *defv) {
        RC_XMLGETVALS row{};
        if (path.size() >= sizeof row.path) too_long_ = true;
        std::strncpy(row.path, path.c_str(), sizeof row.path - 1);
        row.type = type;
        row.buff = buf;
        row.size = size;
        row.defv = defv;
        rows_.push_back(row);
    }
    std::vector<RC_XMLGETVALS> rows_;
    bool too_long_ = false;
};

// The object name of a text input: up to its NUL or the end of the input.
inline std::string input_name(const void *idata, int idatasize) {
    if (idata == nullptr || idatasize <= 0) return {};
    const char *p = static_cast<const char *>(idata);
    return std::string(p, strnlen(p, static_cast<size_t>(idatasize)));
}

// A text field of `size` bytes up to its NUL (never beyond the field).
inline std::string field(const char *p, size_t size) { return std::string(p, strnlen(p, size)); }

// Copies `s` into a field of `size` bytes, cut to size - 1 and NUL-ended.
inline void put(char *dst, size_t size, const std::string &s) {
    size_t n = s.size() < size ? s.size() : size - 1;
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

// A double-NUL list joined with commas, at most `max` characters.
inline std::string join_list(const char *blk, size_t max) {
    std::string out;
    if (blk == nullptr) return out;
    for (const char *p = blk; *p != '\0'; p += std::strlen(p) + 1) {
        if (!out.empty()) out += ',';
        out += p;
    }
    if (out.size() > max) out.resize(max);
    return out;
}

// Values of configuration keys that hold secrets are masked in trace lines:
// a key whose last step names a password.
inline bool secret_key(const std::string &path) {
    std::string last = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    for (auto &c : last) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return last.find("passw") != std::string::npos || last.find("pwd") != std::string::npos;
}
inline const char *kMask = "********";

}  // namespace conf2
