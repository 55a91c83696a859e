// Group elapsed-time statistics from this server's group performance log,
// and the answer to talk 48.
#include "rc_gmint_elapsed.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rc_api.h"
#include "rc_gmint.h"
#include "rc_gmint_talk.h"
#include "rc_trace.h"
#include "vtqxml.h"

namespace {

// This has to be a macro so that __LINE__ expands where a trace is written; inside a function
// every trace would carry the same line number.
#define EL_TRACE(level, func, ...) rc_trace((level), 0, RC_GMINT_FILE, __LINE__, (func), __VA_ARGS__)

constexpr int kDefaultPerfNum = 100;
// The limit is exclusive: a time text of 31 characters is accepted, one of 32 is refused.
constexpr size_t kTimeMax = 32;

// Field `index` (1-based) of a comma-separated line; false when the line
// has too few commas (field `index` must be followed by a comma when
// `need_comma`).
bool field(const std::string &line, int index, bool need_comma, std::string &out) {
    // Skips index - 1 commas, then takes the text up to the next one. In `a,"G","Start",` index 2
    // gives start 2 and end 5, so out is `"G"` with its quotes. Quotes are not interpreted, so a
    // comma inside a quoted name splits the field as well.
    size_t start = 0;
    for (int i = 1; i < index; ++i) {
        size_t c = line.find(',', start);
        if (c == std::string::npos) return false;
        start = c + 1;
    }
    size_t end = line.find(',', start);
    // The last field of a line has no comma behind it; it is taken to the end of the line unless
    // the caller insists on the comma.
    if (end == std::string::npos) {
        if (need_comma) return false;
        end = line.size();
    }
    out = line.substr(start, end - start);
    return true;
}

// Number of samples kept per kind. Failures are logged and replaced by the default, so the caller
// needs no error path and gets a value of at least 1.
int perf_num() {
    int num = 0;
    int size = sizeof num;
    const char *path = "/root/ibsv/perf/num";
    int ret = xmllib_get_value(path, VTQ_XMLTYPE_INT, &num, &size);
    if (ret != VTQ_XMLERR_SUCCESS) {
        EL_TRACE(1, "rc_gmint_calc_elapsedtime_grp", "xmllib_get_value(%s) failed(%d).", path, ret);
        return kDefaultPerfNum;
    }
    // Zero would give empty sample vectors, and the modulo by their size in
    // rc_gmint_calc_elapsedtime_grp would divide by zero; a negative number would turn into a huge
    // size.
    if (num < 1) {
        EL_TRACE(1, "rc_gmint_calc_elapsedtime_grp", "%s(%d) is below 1; %d is used.", path, num, kDefaultPerfNum);
        return kDefaultPerfNum;
    }
    return num;
}

// Whatever makes stat fail counts as absent, a directory on the way that cannot be searched
// included.
bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// A mismatch is the normal outcome, because the caller tries each log line against Start and then
// Stop; it is therefore answered without a log line of its own, except when the line has no comma
// at all.
int rc_gmint_check_elapsedtime_grp(const char *linebuf, const char *target, const char *type, const char *result) {
    EL_TRACE(32, "rc_gmint_check_elapsedtime_grp", "rc_gmint_check_elapsedtime_grp() ENTRY...");
    if (linebuf == nullptr || target == nullptr || type == nullptr) return RC_ERROR_PARAM;
    const std::string line(linebuf);
    if (line.find(',') == std::string::npos) {
        EL_TRACE(32, "rc_gmint_check_elapsedtime_grp", "not found(,)");
        return RC_ERROR_PARAM;
    }
    std::string f;
    if (!field(line, 2, true, f) || f != target) return RC_ERROR_PARAM;
    if (!field(line, 3, true, f) || f != type) return RC_ERROR_PARAM;
    // Asking for the comma after field 4 is what guarantees a following field for the time:
    // `x,"G","Start","Success"` is refused. Without a result to compare, a comma after field 3 is
    // enough.
    if (result != nullptr && (!field(line, 4, true, f) || f != result)) return RC_ERROR_PARAM;
    return 0;
}

int rc_gmint_get_perfinfo_grp(const char *linebuf, int *grptime) {
    const char *fn = "rc_gmint_get_perfinfo_grp";
    EL_TRACE(32, fn, "rc_gmint_get_perfinfo_grp() ENTRY...");
    if (linebuf == nullptr || grptime == nullptr) return RC_ERROR_OTHER;
    // Works from the end of the line, so the number of fields before the time does not matter. A
    // line without a comma is searched as a whole.
    std::string last(linebuf);
    size_t c = last.rfind(',');
    if (c != std::string::npos) last.erase(0, c + 1);
    while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
    size_t q1 = last.find('"');
    size_t q2 = last.rfind('"');
    // Equal positions mean a single quote character, which encloses nothing. For `"12"` q1 is 0
    // and q2 is 3, and the two characters between them are taken.
    if (q1 == std::string::npos || q2 == q1) {
        EL_TRACE(1, fn, "strchr failed.(err=%d %s)", EINVAL, std::strerror(EINVAL));
        return RC_ERROR_OTHER;
    }
    const std::string t = last.substr(q1 + 1, q2 - q1 - 1);
    if (t.size() >= kTimeMax) {
        EL_TRACE(1, fn, "target_lenght(%d) exceeds max.(%d)", static_cast<int>(t.size()), static_cast<int>(kTimeMax));
        return RC_ERROR_OTHER;
    }
    EL_TRACE(8, fn, "target time: %s.", t.c_str());
    // strtol sets errno on overflow but does not clear it on success; a stale ERANGE from an
    // earlier call would refuse a good number.
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(t.c_str(), &end, 10);
    // Trailing text such as `12ms` leaves end on the `m` and is refused. Empty text leaves end on
    // the terminator and passes as 0. The int limits matter where long is wider than int, since
    // the cast below would otherwise change the value.
    if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        EL_TRACE(1, fn, "strtol() failed(%d:%s).", errno, t.c_str());
        return RC_ERROR_OTHER;
    }
    *grptime = static_cast<int>(v);
    EL_TRACE(8, fn, "montime: %d", *grptime);
    return 0;
}

// Works in place, so the caller's array is reordered. The entries may come in any order, which
// lets the caller hand over a ring buffer that has wrapped; unused slots must hold a negative
// value and lie behind the used ones.
void rc_gmint_sort_elapsedtime_grp(int *datainfo, int perf_stat_type, int perfnum, PERF_INFO_GRP *perfinfo_grp) {
    const char *fn = "rc_gmint_sort_elapsedtime_grp";
    EL_TRACE(8, fn, "rc_gmint_sort_elapsedtime_grp() ENTRY...");
    int n = 0;
    while (n < perfnum && datainfo[n] >= 0) ++n;
    int64_t sum = 0;
    // After the inner loop the smallest remaining value stands at i and is not moved again, so it
    // can be added to the sum at once. The cost grows with the square of n.
    for (int i = 0; i < n; ++i) {
        for (int j = i + 1; j < n; ++j)
            if (datainfo[j] < datainfo[i]) std::swap(datainfo[i], datainfo[j]);
        sum += datainfo[i];
    }
    uint32_t mx = 0, md = 0, mn = 0, avg = 0;
    // Without samples the four values stay 0; the guard also keeps the index n - 1 and the
    // division by n from being reached with n = 0.
    if (n > 0) {
        mx = static_cast<uint32_t>(datainfo[n - 1]);
        mn = static_cast<uint32_t>(datainfo[0]);
        // For 5, 7, 9 the median is entry 1, which is 7. For 2, 4, 7, 9 it is (4 + 7) / 2 = 5, and
        // the average is 22 / 4 = 5. The addition is done in 64 bits because two large int values
        // could overflow.
        md = n % 2 == 1 ? static_cast<uint32_t>(datainfo[n / 2])
                        : static_cast<uint32_t>((int64_t{datainfo[n / 2 - 1]} + datainfo[n / 2]) / 2);
        avg = static_cast<uint32_t>(sum / n);
    }
    // Each type writes just its own four members, so two calls, one per kind, fill the same
    // structure.
    switch (perf_stat_type) {
        case RC_PERF_STAT_START:
            perfinfo_grp->startmaxelpsd = mx;
            perfinfo_grp->startmdlelpsd = md;
            perfinfo_grp->startminelpsd = mn;
            perfinfo_grp->startavgelpsd = avg;
            break;
        case RC_PERF_STAT_STOP:
            perfinfo_grp->stopmaxelpsd = mx;
            perfinfo_grp->stopmdlelpsd = md;
            perfinfo_grp->stopminelpsd = mn;
            perfinfo_grp->stopavgelpsd = avg;
            break;
        default: EL_TRACE(1, fn, "invalid type(%d).", perf_stat_type);
    }
}

int rc_gmint_calc_elapsedtime_grp(const char *grpname, PERF_INFO_GRP *perfinfo_grp) {
    const char *fn = "rc_gmint_calc_elapsedtime_grp";
    const int num = perf_num();
    std::vector<int> start, stop;
    try {
        // The -1 marks a slot without a sample; the statistics stop counting at the first one.
        start.assign(static_cast<size_t>(num), -1);
        stop.assign(static_cast<size_t>(num), -1);
    } catch (const std::bad_alloc &) {
        EL_TRACE(1, fn, "malloc(%d) failed(%d).", static_cast<int>(num * sizeof(int)), ENOMEM);
        return RC_ERROR_ALLOC;
    }
    char inst[1024] = {};
    int ret = xmllib_get_installpath(inst, sizeof inst);
    if (ret != 0) {
        EL_TRACE(1, fn, "xmllib_get_installpath() failed(%d).", ret);
        return RC_ERROR_XML;
    }
    // The log keeps the quotes around its fields and the check compares whole fields, so the name
    // has to carry them too.
    const std::string target = std::string("\"") + grpname + "\"";
    EL_TRACE(32, fn, "target group: %s", target.c_str());
    const std::string dir = std::string(inst) + "/perf/cluster/group";
    // The order matters: the earlier file is read first, so that the newer samples of the current
    // one replace the oldest in the ring.
    const std::string files[2] = {dir + "/group.pre", dir + "/group.cur"};
    bool any = false;
    bool present[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        present[i] = exists(files[i]);
        if (!present[i]) EL_TRACE(32, fn, "file(%s) does not exist.", files[i].c_str());
        any = any || present[i];
    }
    *perfinfo_grp = PERF_INFO_GRP{};
    if (!any) return 0;
    size_t spos = 0, tpos = 0;
    for (int i = 0; i < 2; ++i) {
        if (!present[i]) continue;
        EL_TRACE(8, fn, "file(%s) exists.", files[i].c_str());
        // A file that was there a moment ago but cannot be opened fails the whole call, unlike one
        // that was absent from the start.
        std::ifstream in(files[i]);
        if (!in) {
            EL_TRACE(1, fn, "open failed(%s).", files[i].c_str());
            return RC_ERROR_OTHER;
        }
        std::string line;
        while (std::getline(in, line)) {
            int v = 0;
            if (rc_gmint_check_elapsedtime_grp(line.c_str(), target.c_str(), "\"Start\"", "\"Success\"") == 0) {
                ret = rc_gmint_get_perfinfo_grp(line.c_str(), &v);
                if (ret != 0) {
                    EL_TRACE(1, fn, "rc_gmint_get_perfinfo_grp() failed(ret=%d)", ret);
                    // The position is not advanced, so a line that does not parse takes no slot
                    // and displaces no good sample.
                    continue;
                }
                start[spos] = v;
                // With 3 slots the samples 10, 20, 30, 40 leave 40, 20, 30: the fourth overwrites
                // the oldest. Start and stop have positions of their own, so many starts do not
                // push out stops.
                spos = (spos + 1) % start.size();
            } else if (rc_gmint_check_elapsedtime_grp(line.c_str(), target.c_str(), "\"Stop\"", "\"Success\"") == 0) {
                ret = rc_gmint_get_perfinfo_grp(line.c_str(), &v);
                if (ret != 0) {
                    EL_TRACE(1, fn, "perfc_get_time failed(ret=%d)", ret);
                    continue;
                }
                stop[tpos] = v;
                tpos = (tpos + 1) % stop.size();
            }
        }
    }
    rc_gmint_sort_elapsedtime_grp(start.data(), RC_PERF_STAT_START, num, perfinfo_grp);
    rc_gmint_sort_elapsedtime_grp(stop.data(), RC_PERF_STAT_STOP, num, perfinfo_grp);
    return 0;
}

// The reply in *odata must come from malloc or realloc and hold at least 4 bytes, because with no
// groups the count is written into it as it stands.
int rc_gmint_get_grp_elapsedtime(const char *grpname, void **odata, int *odatasize) {
    const char *fn = "get_grp_elapsedtime";
    void *list = nullptr;
    int lsize = 0;
    RC_DAT_ENUM_GRP_IN gin{};
    int ret = rc_api_enum_grp(&gin, sizeof gin, &list, &lsize);
    if (ret != 0) {
        EL_TRACE(1, fn, "rc_api_enum_grp() failed(%#x).", ret);
        return ret;
    }
    auto *groups = static_cast<RC_DAT_ENUM_GRP_OUT *>(list);
    const bool one = grpname != nullptr && grpname[0] != '\0';
    const unsigned n = one ? 1u : groups->num;
    if (n == 0) {
        std::free(list);
        EL_TRACE(8, fn, "group not entry.");
        std::memset(*odata, 0, 4);
        *odatasize = 4;
        return 0;
    }
    // The size is the 4-byte count plus 288 bytes per group, so two groups need 580 bytes.
    const size_t size = sizeof(RC_TALKDAT_GET_ELAPSEDTIME_OUT) + n * sizeof(RC_TALKDAT_ELAPSEDTIME_GRP);
    // *odata is replaced only after success: a failed realloc leaves the old block valid for the
    // caller to free, while a successful one may have released it.
    void *grown = std::realloc(*odata, size);
    if (grown == nullptr) {
        std::free(list);
        EL_TRACE(1, fn, "realloc(%d) failed(%d).", static_cast<int>(size), errno);
        return RC_ERROR_ALLOC;
    }
    *odata = grown;
    *odatasize = static_cast<int>(size);
    // realloc leaves the added bytes undefined. The zeros also terminate the names, as the strncpy
    // below stops one byte short of the field.
    std::memset(grown, 0, size);
    auto *out = static_cast<RC_TALKDAT_GET_ELAPSEDTIME_OUT *>(grown);
    out->grpnum = n;
    unsigned k = 0;
    for (unsigned i = 0; i < groups->num && k < n; ++i) {
        const char *g = groups->names[i].name;
        if (one && std::strcmp(g, grpname) != 0) continue;
        PERF_INFO_GRP perf{};
        // Both log files are read again for each group. One failing group fails the whole answer,
        // and the already grown reply stays with the caller.
        ret = rc_gmint_calc_elapsedtime_grp(g, &perf);
        if (ret != 0) {
            EL_TRACE(1, fn, "rc_gmint_calc_elapsedtime_grp(%s) failed(%d).", g, ret);
            std::free(list);
            return RC_ERROR_OTHER;
        }
        std::strncpy(out->items[k].grpname, g, sizeof out->items[k].grpname - 1);
        out->items[k].perf = perf;
        ++k;
    }
    std::free(list);
    return 0;
}
