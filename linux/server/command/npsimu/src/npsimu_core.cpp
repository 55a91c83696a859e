/*
 * Turns a choice of server names into flags indexed by priority, writes them as one line of text
 * and names the state behind a flag. A notification call can be repeated until it succeeds. The
 * flags from mark_servers() feed format_value(), so a priority has to lie between 0 and the server
 * count minus one.
 */
#include "npsimu_core.h"

#include <cstdio>
#include <cstring>

#include "trace.h"
#include "vtqlog.h"

#define NPSIMU_TRACE(level, ...) trace((level), __FILE_NAME__, __LINE__, __func__, __VA_ARGS__)

namespace npsimu {

namespace {
constexpr size_t kNameCompare = 256;
}

int mark_servers(const std::vector<Server> &servers, const std::vector<std::string> &given, std::vector<int> *flags) {
    const int count = static_cast<int>(servers.size());
    flags->assign(servers.size(), 0);
    size_t matched = 0;
    for (const auto &s : servers) {
        // A negative priority would index before the flags as surely as a
        // large one after them.
        if (s.priority < 0 || s.priority >= count) {
            NPSIMU_TRACE(LOG_LEVEL_ERR, "server priority is too large.(priority=%d, srvnum=%d)", s.priority, count);
            return NPSIMU_ERR_INTERNAL;
        }
        int flag = 0;
        for (const auto &g : given) {
            if (std::strncmp(s.name.c_str(), g.c_str(), kNameCompare) == 0) {
                flag = 1;
                ++matched;
                break;
            }
        }
        (*flags)[s.priority] = flag;
        NPSIMU_TRACE(LOG_LEVEL_INFO, "%s: priority=%d, flag=%d", s.name.c_str(), s.priority, flag);
    }
    // Matches are counted per server, so the names "a" and "a" give one match for two names and
    // fail just like an unknown name. The flags are already filled by then and must not be used
    // after an error.
    if (matched != given.size()) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "unknown or duplicate server name");
        return NPSIMU_ERR_SERVER;
    }
    return NPSIMU_SUCCESS;
}

// Here used counts the length wanted, without the ending NUL. Mode 1 with flags 0 and 1 gives "1 2
// 0 1", 7 characters, so size must be at least 8.
int format_value(int mode, const std::vector<int> &flags, char *buf, size_t size) {
    int n = std::snprintf(buf, size, "%d %d", mode, static_cast<int>(flags.size()));
    size_t used = n < 0 ? size : static_cast<size_t>(n);
    for (int f : flags) {
        if (used >= size) break;
        n = std::snprintf(buf + used, size - used, " %d", f);
        used = n < 0 ? size : used + static_cast<size_t>(n);
    }
    if (used >= size) {
        NPSIMU_TRACE(LOG_LEVEL_ERR, "snprintf(size:%d) failed.(ret:%d)", static_cast<int>(size), static_cast<int>(used));
        return -1;
    }
    return 0;
}

const char *state_word(int flag, int priority, int count) {
    if (priority < 0 || priority >= count) return "NONE";
    switch (flag) {
    case 0: return "NORMAL";
    case 1: return "NP";
    default: return "UNKNOWN";
    }
}

// The first call is not a retry: retries of 2 allow three calls with two pauses between them, and
// 0 allows one call.
int npsimu_nmnotice(int retries, int (*notice)(void), unsigned (*pause)(unsigned)) {
    for (int attempt = 0;; ++attempt) {
        int ret = notice();
        if (ret == 0) {
            NPSIMU_TRACE(LOG_LEVEL_INFO, "sem_set_nmnotice() success.(ret:%d)", ret);
            return NPSIMU_SUCCESS;
        }
        NPSIMU_TRACE(LOG_LEVEL_ERR, "sem_set_nmnotice() failed.(ret:%d)", ret);
        if (attempt >= retries) return NPSIMU_ERR_INTERNAL;
        NPSIMU_TRACE(LOG_LEVEL_WARN, "retry nmnotice(%d/%d)", attempt + 1, retries);
        pause(1);
    }
}

}  // namespace npsimu
