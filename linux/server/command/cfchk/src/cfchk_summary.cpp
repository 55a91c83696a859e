// vtqcfchk's summary of the checker's result file (see cfchk.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfchk.h"
#include "trace.h"
#include "vtqcfmgr.h"
#include "vtqlog.h"

// Turns the checker's result file into the short lines shown to the operator. cfchk_totalresult
// reads one line at a time, has split cut it into fields, and prints two of them for rows of kind
// "0". It stops at the first malformed row.
#define CFCHK_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

namespace {

constexpr int kLineSize = 2048;  // a line of at most 2047 characters

// A row "0","a","","c" yields 0, a, c: the empty field vanishes and later ones move down an index.
// The push after the loop keeps a last field that no separator follows.
std::vector<std::string> split(const char *line) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = line; *p != '\0'; ++p) {
        if (*p == ',' || *p == '"') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

int cfchk_totalresult(const char *outdir, FILE *out) {
    char path[1024];
    int n = std::snprintf(path, sizeof path, "%s/%s", outdir, CFMGR_RESULT_FILE);
    // A path that does not fit is handled like a failed open, so a shortened name is never opened.
    FILE *fp = n >= 0 && n < static_cast<int>(sizeof path) ? std::fopen(path, "r") : nullptr;
    if (fp == nullptr) {
        CFCHK_TRACE(LOG_LEVEL_ERR, "File open error [%s]. errno = %d", outdir, errno);
        return 255;
    }
    int ret = 0;
    char line[kLineSize];
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        // Without this cut a blank line would hold one field, its line end, and be skipped instead
        // of ending the reading with 255.
        line[std::strcspn(line, "\r\n")] = '\0';
        std::vector<std::string> f = split(line);
        if (f.empty()) {
            CFCHK_TRACE(LOG_LEVEL_ERR, "get result failed.");
            ret = 255;
            break;
        }
        // Tested before the field count, so short rows of other kinds, such as a two-field header,
        // do no harm.
        if (f[0] != "0") continue;
        if (f.size() < 5) {
            CFCHK_TRACE(LOG_LEVEL_ERR, "get result failed.");
            ret = 255;
            break;
        }
        std::fprintf(out, "%s:%s\n", f[1].c_str(), f[3].c_str());
    }
    std::fclose(fp);
    std::fflush(out);
    return ret;
}
