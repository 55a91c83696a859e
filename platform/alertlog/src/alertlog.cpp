// Alert-log library over the log library's alert store (vtqalertlog.h).
#include "vtqalertlog.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <mutex>
#include <vector>

#include "vtq_base.h"
#include "vtqlog.h"

// to_log and read_page copy whole records with memcpy, so both structs must agree in size and in
// where each field starts. Changing a field in one header without the other stops the build here.
static_assert(sizeof(ALERT_RECORD_INFO) == sizeof(LOG_ALERT_RECORD));
static_assert(offsetof(ALERT_RECORD_INFO, szEventID) == offsetof(LOG_ALERT_RECORD, event_id));
static_assert(offsetof(ALERT_RECORD_INFO, szLevel) == offsetof(LOG_ALERT_RECORD, level));
static_assert(offsetof(ALERT_RECORD_INFO, szServer) == offsetof(LOG_ALERT_RECORD, server));
static_assert(offsetof(ALERT_RECORD_INFO, szModType) == offsetof(LOG_ALERT_RECORD, modtype));
static_assert(offsetof(ALERT_RECORD_INFO, szWriteTime) == offsetof(LOG_ALERT_RECORD, write_time));
static_assert(offsetof(ALERT_RECORD_INFO, szServerTime) == offsetof(LOG_ALERT_RECORD, server_time));
static_assert(offsetof(ALERT_RECORD_INFO, szAlertMessage) == offsetof(LOG_ALERT_RECORD, message));

extern "C" {
int alt_rlimit_core = 0;
void *alt_log_handle = nullptr;
int eid = 0;
}

namespace {

// Guards the start state. init and term hold it throughout; write and read hold it just for the
// started check and release it before they touch the store.
std::mutex g_mu;
bool g_started = false;
// Stays null when the caller lent a handle, which is how term knows not to close a borrowed one.
void *g_own_log = nullptr;  // the library's own log, when it opened one

// The text is passed as an argument to "%s", so a percent sign in it is not taken as a format.
void note(int level, const char *text) {
    log_write(alt_log_handle, level, 0, __FILE__, __LINE__, "alertlog", "%s", text);
}

// strnlen returns w when no NUL lies within w bytes, so an 8-byte field passes with at most 7
// characters.
bool terminated(const char *f, size_t w) { return strnlen(f, w) < w; }

LOG_ALERT_RECORD to_log(const ALERT_RECORD_INFO &r) {
    LOG_ALERT_RECORD out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

}  // namespace

extern "C" int alert_log_lib_init(void *loghandle) {
    std::lock_guard<std::mutex> g(g_mu);
    const std::string inst = vtq::install_dir();
    struct stat st;
    // Checked before g_started, so a repeated init also fails once the directory is gone.
    // Otherwise a repeated init returns 0 and keeps the first handle, ignoring the new one.
    if (inst.empty() || ::stat(inst.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ALT_ERR_INSTALL;
    if (g_started) return 0;
    if (loghandle != nullptr) {
        alt_log_handle = loghandle;
    } else {
        void *h = nullptr;
        // A log that cannot be opened does not fail init; the handle stays null and the library
        // still starts.
        if (log_init("alertlog", &h, LOG_LEVEL_INFO, 0, nullptr) == 0) g_own_log = h;
        alt_log_handle = g_own_log;
    }
    g_started = true;
    return 0;
}

extern "C" int alert_log_lib_term(void) {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_started) return ALT_ERR_NOTINIT;
    if (g_own_log != nullptr) log_term(g_own_log);
    g_own_log = nullptr;
    alt_log_handle = nullptr;
    g_started = false;
    return 0;
}

extern "C" int check_alert_record_info(const ALERT_RECORD_INFO *r) {
    if (r == nullptr) return ALT_ERR_PARAM;
    if (!terminated(r->szEventID, sizeof r->szEventID) || !terminated(r->szLevel, sizeof r->szLevel) ||
        !terminated(r->szServer, sizeof r->szServer) || !terminated(r->szModType, sizeof r->szModType) ||
        !terminated(r->szWriteTime, sizeof r->szWriteTime) || !terminated(r->szServerTime, sizeof r->szServerTime) ||
        !terminated(r->szAlertMessage, sizeof r->szAlertMessage))
        return ALT_ERR_PARAM;
    const char *lv = r->szLevel;
    // The second character is tested too, so "1" passes and "12" does not.
    if (!(lv[0] == '\0' || ((lv[0] == '1' || lv[0] == '2' || lv[0] == '3') && lv[1] == '\0'))) return ALT_ERR_PARAM;
    return 0;
}

extern "C" int alert_log_lib_write(ALERT_RECORD_INFO *r) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (!g_started) return ALT_ERR_NOTINIT;
    }
    if (check_alert_record_info(r) != 0) return ALT_ERR_PARAM;
    // The append works on a copy, so a failed write leaves the caller's id and write time as they
    // were.
    LOG_ALERT_RECORD rec = to_log(*r);
    int rc = log_alert_append(&rec);
    if (rc != 0) {
        note(LOG_LEVEL_ERR, rc == LOG_ERR_INSTALL ? "alert store: install directory not known"
                                                  : "alert store: record not written");
        return rc == LOG_ERR_INSTALL ? ALT_ERR_INSTALL : ALT_ERR_STORE;
    }
    r->alert_id = rec.alert_id;
    std::memcpy(r->szWriteTime, rec.write_time, sizeof r->szWriteTime);
    return 0;
}

namespace {
int read_page(int count, int *perpage, int *page, ALERT_RECORD_INFO *records);
}

extern "C" int get_alert_by_count(int count, int *perpage, int *page, ALERT_RECORD_INFO *records) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        if (!g_started) return ALT_ERR_NOTINIT;
    }
    // read_page allocates a vector sized by the caller's numbers; an exception must not escape
    // through the C interface.
    try {
        return read_page(count, perpage, page, records);
    } catch (...) {
        return ALT_ERR_STORE;  // out of memory
    }
}

namespace {

int read_page(int count, int *perpage, int *page, ALERT_RECORD_INFO *records) {
    if (perpage == nullptr || page == nullptr || records == nullptr || count < 1 || *perpage < 1 || *page < 0)
        return ALT_ERR_PARAM;
    const int n = *perpage;
    // The page position is counted in n, the copy is limited by room: with count 1, *perpage 3 and
    // page 1, three records are skipped and one is delivered.
    const int room = count < n ? count : n;
    int filled = 0, total = 0;
    // size query first, to clamp the page to the last one that holds records
    if (log_alert_read(nullptr, 0, 0, &filled, &total) != 0) {
        note(LOG_LEVEL_ERR, "alert store cannot be read");
        return ALT_ERR_STORE;
    }
    long long want = *page;
    // With 5 records and n = 2, last is (5 - 1) / 2 = 2, so a request for page 9 becomes page 2
    // and skips 4, leaving one record. In a store that holds records, skip is thus at most total -
    // 1.
    long long last = total == 0 ? 0 : (static_cast<long long>(total) - 1) / n;
    if (want > last) want = last;
    long long skip = want * n;
    std::vector<LOG_ALERT_RECORD> got(static_cast<size_t>(room));
    // This read sets total again, so the result is the count seen here, while the page was clamped
    // with the count of the first read.
    int rc = log_alert_read(got.data(), room, static_cast<int>(skip > 0x7fffffff ? 0x7fffffff : skip), &filled,
                            &total);
    if (rc != 0) {
        note(LOG_LEVEL_ERR, "alert store cannot be read");
        return ALT_ERR_STORE;
    }
    // The caller's records, *perpage and *page are changed from here on, after both reads
    // succeeded; on an error they keep their values.
    for (int i = 0; i < filled; ++i) std::memcpy(&records[i], &got[static_cast<size_t>(i)], sizeof records[i]);
    *perpage = filled;
    *page = static_cast<int>(want);
    return total;
}

}  // namespace
