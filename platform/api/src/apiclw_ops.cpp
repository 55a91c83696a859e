// Operation calls of the API client library. No request of the information
// base server serves them: each call is recorded as one line of
// <install>/work/apicl/operations.log (docs/api-getters.md) and answers 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "vtq_base.h"
#include "vtqapicl.h"

namespace {

// Turns the arguments of a call into text and appends them to the log. An exported function first
// checks the pointers it cannot do without and returns AC_ERROR_PARAM before anything is logged.
// It then formats its arguments with quoted, hex or std::to_string, combines them with join and
// passes them to record under its own name, taken from __func__. The mutex is the only shared
// state: record holds it from opening the log until its return, and no descriptor stays open
// between calls.
std::mutex g_write_mu;

// A text argument: NULL, or the text in double quotes with \\, \", \t, \n,
// \r and the other control bytes (\xHH) escaped, so that a line holds one
// call whatever the names contain. At most `max` bytes are read.
std::string quoted(const char *s, size_t max = static_cast<size_t>(-1)) {
    if (s == nullptr) return "NULL";
    std::string out = "\"";
    // strnlen stops at max, so a buffer without a terminating NUL can be passed as long as max is
    // its size.
    size_t n = strnlen(s, max);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            // Bytes from 0x80 up are copied unchanged, so UTF-8 names stay readable in the log.
            if (c < 0x20 || c == 0x7f) {
                // Five bytes hold the backslash, the x, two hex digits and the NUL; byte 0x01
                // gives \x01.
                char b[5];
                std::snprintf(b, sizeof b, "\\x%02x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// The value is printed as unsigned: 16 gives 0x10 and -1 gives 0xffffffff with a 32-bit int. Zero
// gives a plain 0, because the # flag adds no prefix to it.
std::string hex(int v) {
    char b[16];
    std::snprintf(b, sizeof b, "%#x", static_cast<unsigned>(v));
    return b;
}

bool make_dir(const std::string &dir) {
    // EEXIST is accepted because an earlier call, or another process at the same moment, may have
    // made the directory. As it is also returned for a plain file of that name, the stat below
    // decides.
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return false;
    struct stat st {};
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends "<UTC time> <call>(<args>)\n" with one write, so that lines of
// several threads or processes never mix.
int record(const char *call, const std::string &args) {
    const std::string inst = vtq::install_dir();
    if (inst.empty()) return AC_ERROR_OTHER;
    const std::string dir = inst + "/work/apicl";
    // mkdir creates one level at a time, so work must exist before work/apicl. The install
    // directory itself is not created here.
    if (!make_dir(inst + "/work") || !make_dir(dir)) return AC_ERROR_OTHER;
    char stamp[32] = "";
    time_t now = time(nullptr);
    struct tm tmv {};
    // If the time cannot be converted, stamp stays empty and the line begins with the space before
    // the call name.
    if (gmtime_r(&now, &tmv) != nullptr) strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tmv);
    const std::string line = std::string(stamp) + " " + call + "(" + args + ")\n";
    std::lock_guard<std::mutex> lk(g_write_mu);
    // O_APPEND makes the kernel place each write at the current end of the file, which covers
    // other processes; the mutex reaches only the threads of this one.
    int fd = open((dir + "/operations.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return AC_ERROR_OTHER;
    ssize_t w = write(fd, line.data(), line.size());
    // A short write counts as a failure and the rest is not retried, since a second write could
    // land after another process's line.
    bool ok = w == static_cast<ssize_t>(line.size());
    // close can report a delayed write error, so its result counts too.
    if (close(fd) != 0) ok = false;
    return ok ? 0 : AC_ERROR_OTHER;
}

// An empty result marks the first part, so the parts must not be empty strings. The callers meet
// this: quoted yields at least NULL or a pair of quotes, and the numbers have at least one digit.
std::string join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto &p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

}  // namespace

extern "C" {

int apiclw_allsrv_start(const char *myname, int action) {
    if (myname == nullptr) return AC_ERROR_PARAM;
    // Bit-style actions go through hex and plain numbers through std::to_string. For example,
    // myname "a" and action 16 are logged as apiclw_allsrv_start("a", 0x10).
    return record(__func__, join({quoted(myname), hex(action)}));
}

int apiclw_allsrv_stop(const char *myname, int action) {
    if (myname == nullptr) return AC_ERROR_PARAM;
    return record(__func__, join({quoted(myname), hex(action)}));
}

int apiclw_allto_extend(const char *myname, unsigned int ratio, unsigned int time) {
    if (myname == nullptr) return AC_ERROR_PARAM;
    return record(__func__, join({quoted(myname), std::to_string(ratio), std::to_string(time)}));
}

int apiclw_srv_start(const char *myname, const char *server, int action) {
    if (myname == nullptr || server == nullptr) return AC_ERROR_PARAM;
    return record(__func__, join({quoted(myname), quoted(server), hex(action)}));
}

int apiclw_srv_stop(const char *server, int action) {
    if (server == nullptr) return AC_ERROR_PARAM;
    return record(__func__, join({quoted(server), hex(action)}));
}

int apiclw_obj_ctrl(const char *myname, const char *server, int objtype, int action) {
    if (myname == nullptr || server == nullptr) return AC_ERROR_PARAM;
    return record(__func__, join({quoted(myname), quoted(server), hex(objtype), std::to_string(action)}));
}

// The names travel in 257-byte buffers: never read beyond one.
int apiclw_npsimu_ctrl(const char *myname, int action, char **names, int count) {
    // A null names is accepted only with count 0.
    if (myname == nullptr || count < 0 || (count > 0 && names == nullptr)) return AC_ERROR_PARAM;
    // Null names are logged as NULL and an empty array as [], so the two stay distinguishable. Two
    // names a and b give ["a", "b"].
    std::string list = names == nullptr ? "NULL" : "[";
    for (int i = 0; i < count; ++i) {
        // One null entry rejects the whole call; nothing has been logged yet, as record runs after
        // the loop.
        if (names[i] == nullptr) return AC_ERROR_PARAM;
        if (i > 0) list += ", ";
        list += quoted(names[i], 257);
    }
    if (names != nullptr) list += "]";
    return record(__func__, join({quoted(myname), std::to_string(action), list, std::to_string(count)}));
}

int apiclw_grp_start_async(const char *server, const char *group, int flag) {
    // Only group is required; a null server is valid and appears in the line as NULL.
    if (group == nullptr) return AC_ERROR_PARAM;
    return record(__func__, join({quoted(server), quoted(group), std::to_string(flag)}));
}

int apiclw_grp_stop_async(const char *server, const char *group, int flag) {
    if (group == nullptr) return AC_ERROR_PARAM;
    return record(__func__, join({quoted(server), quoted(group), std::to_string(flag)}));
}

int apiclw_grp_move_async(const char *server, const char *dest, const char *group, int flag) {
    // Both server and dest may be null here and are then logged as NULL.
    if (group == nullptr) return AC_ERROR_PARAM;
    return record(__func__, join({quoted(server), quoted(dest), quoted(group), std::to_string(flag)}));
}

int apiclw_rsc_start_async(const char *server, const char *rsc, const char *type, const char *group, int flag) {
    // Only rsc is required; server, type and group may be null. The stop call below has the same
    // rule.
    if (rsc == nullptr) return AC_ERROR_PARAM;
    return record(__func__, join({quoted(server), quoted(rsc), quoted(type), quoted(group), std::to_string(flag)}));
}

int apiclw_rsc_stop_async(const char *server, const char *rsc, const char *type, const char *group, int flag) {
    if (rsc == nullptr) return AC_ERROR_PARAM;
    return record(__func__, join({quoted(server), quoted(rsc), quoted(type), quoted(group), std::to_string(flag)}));
}

int apiclw_mon_ctrl(const char *server, const char *type, const char *mon, int action, int flag) {
    // Only mon is required; a null server or type is logged as NULL.
    if (mon == nullptr) return AC_ERROR_PARAM;
    return record(__func__, join({quoted(server), quoted(type), quoted(mon), std::to_string(action),
                                  std::to_string(flag)}));
}

}  // extern "C"
