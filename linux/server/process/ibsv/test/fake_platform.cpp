/*
 * Answers log, configuration, shared-memory, semaphore, API client and registry calls inside a
 * test program, with no real service behind them. The log calls and xmllib_get_value share one
 * process-wide Platform and take its mutex, so code under test may call them from several threads.
 * A test can preset the integer map or the log_init result, run the code, then read back the
 * recorded lines and counters; reset() returns that state to its start between tests. The
 * remaining calls keep no state there and answer with fixed codes, apart from a running
 * configuration serial.
 */
#include "fake_platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "vtqapicl.h"
#include "vtqipc.h"
#include "vtqreg.h"
#include "vtqlog.h"
#include "vtqxml.h"

namespace fake {

// Built on first use, so a call made during another file's static initialisation still finds a
// constructed object.
Platform &platform() {
    static Platform p;
    return p;
}

// Also puts log_init_result back to 0, so a failure preset by one test does not reach the next.
// The serial counter in xmllib_config_serial() lies outside Platform and keeps rising across
// resets.
void reset() {
    auto &p = platform();
    std::lock_guard<std::mutex> lk(p.mu);
    p.lines.clear();
    p.ints.clear();
    p.log_init_result = 0;
    p.log_inits = p.log_terms = 0;
    p.last_module.clear();
    p.last_level = p.last_size = 0;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<std::string> texts() {
    auto &p = platform();
    std::lock_guard<std::mutex> lk(p.mu);
    std::vector<std::string> out;
    for (auto &l : p.lines) out.push_back(l.text);
    return out;
}

// Compares whole texts, not substrings. It must not lock p.mu itself: texts() takes that mutex,
// which is not recursive.
bool has_line(const std::string &text) {
    for (auto &t : texts())
        if (t == text) return true;
    return false;
}

}  // namespace fake

// Only its address matters: it gives log_init() a non-null handle to hand out.
static int g_handle_token;

// The attempt is counted and its arguments are kept even when a failure is preset, so a test can
// check what a failed open asked for.
extern "C" int log_init(const char *module, void **handle, int level, int size, const char *path) {
    auto &p = fake::platform();
    std::lock_guard<std::mutex> lk(p.mu);
    ++p.log_inits;
    p.last_module = module ? module : "";
    p.last_level = level;
    p.last_size = size;
    // Returns before the handle is written, so on failure the caller's variable keeps its old
    // value.
    if (p.log_init_result != 0) return p.log_init_result;
    *handle = &g_handle_token;
    return 0;
}

// Records the format as given and the whole text it makes (no cut: cutting
// is the real library's business).
extern "C" int log_vwrite(void *handle, int level, int eid, const char *file, int line, const char *func,
                          const char *fmt, va_list ap) {
    errno = 9999;  // a log library may touch errno; the trace must hide it
    std::string text;
    // For an event-level record or a null format the arguments are never read; the line is still
    // recorded, with an empty text.
    if (fmt != nullptr && level != LOG_LEVEL_EVENT) {
        va_list cp;
        // The measuring pass uses up its argument list, so it works on a copy and leaves ap fresh
        // for the real formatting.
        va_copy(cp, ap);
        int n = vsnprintf(nullptr, 0, fmt, cp);
        va_end(cp);
        if (n > 0) {
            // One byte more for the terminating NUL: for "ab", n is 2, the buffer grows to 3, and
            // the last resize drops the NUL so that comparisons with "ab" hold.
            text.resize(static_cast<size_t>(n) + 1);
            vsnprintf(text.data(), text.size(), fmt, ap);
            text.resize(static_cast<size_t>(n));
        }
    }
    auto &p = fake::platform();
    std::lock_guard<std::mutex> lk(p.mu);
    // Null pointers are replaced because a std::string cannot be built from one. The values follow
    // the field order of LogLine.
    p.lines.push_back({handle, level, eid, file ? file : "", line, func ? func : "", fmt ? fmt : "(null)", text});
    return 0;
}

extern "C" int log_write(void *handle, int level, int eid, const char *file, int line, const char *func,
                         const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = log_vwrite(handle, level, eid, file, line, func, fmt, ap);
    va_end(ap);
    return rc;
}

// Every level is recorded.
extern "C" int log_level_on(void *, int) { return 1; }

extern "C" int log_term(void *handle) {
    auto &p = fake::platform();
    std::lock_guard<std::mutex> lk(p.mu);
    ++p.log_terms;
    return 0;
}

// The path is looked up before the type and size are checked, so an absent key reports "not
// existing" whatever the caller asked for.
extern "C" int xmllib_get_value(const char *path, int type, void *buf, int *size) {
    auto &p = fake::platform();
    std::lock_guard<std::mutex> lk(p.mu);
    auto it = p.ints.find(path);
    if (it == p.ints.end()) return VTQ_XMLERR_NOTEXIST_PATH;
    // The size must be exactly 4 on entry; with 8, for instance, the call fails and buf is left
    // untouched.
    if (type != VTQ_XMLTYPE_INT || *size != 4) return VTQ_XMLERR_OTHER;
    std::memcpy(buf, &it->second, 4);
    return 0;
}

// The configuration access layer's other calls: nothing is configured.
extern "C" int xmllib_enum_value(const char *path, void *buf, int *size) { return VTQ_XMLERR_NOTEXIST_PATH; }
extern "C" int xmllib_find_name(const char *path, const char *name) { return VTQ_XMLERR_NOTEXIST_PATH; }
extern "C" int xmllib_load_policy(const char *name) { return VTQ_XMLERR_NOT_LOAD; }
// A new serial at every look: nothing worked out from the configuration is kept.
extern "C" unsigned long xmllib_config_serial(void) {
    // Atomic, so concurrent callers each get a different number; the first is 1.
    static std::atomic<unsigned long> serial{0};
    return ++serial;
}
extern "C" int xmllib_unload_policy(const char *name) { return VTQ_XMLERR_NOT_LOAD; }

// ---- shared-memory, API client and further configuration calls ----------------
// The talk server, the talk client and the server requests reach these: no
// table is attached, no peer can be reached, no configuration can be loaded.
extern "C" {
// These getters leave their output arguments unwritten, so a caller has to look at the return code
// before using them.
int shmcm_getaction(int *, char *, char *) { return SHMCM_ERR_NOTINIT; }
int shmcm_getratio(int *, int *) { return SHMCM_ERR_NOTINIT; }
int shmnm_getnodestat(const char *, int *) { return SHMNM_ERR_NOTINIT; }
int shmnm_getfstrscstat(int *) { return SHMNM_ERR_NOTINIT; }
int shmnm_getnprscsvstat(const char *, const char *, int, int *) { return SHMNM_ERR_NOTINIT; }
int shmnm_getnpsimu(int *, int *, int) { return SHMNM_ERR_NOTINIT; }
int shmnm_getrscsvstat(const char *, const char *, int, int *) { return SHMNM_ERR_NOTINIT; }
int shmnm_getwaitstat(int *) { return SHMNM_ERR_NOTINIT; }
int shmrm_getgrpflag(const char *, int *) { return SHMRM_ERR_NOTINIT; }
int shmrm_getgrpstat(const char *, int *) { return SHMRM_ERR_NOTINIT; }
int shmrm_getgrpsv(const char *, char *) { return SHMRM_ERR_NOTINIT; }
int shmrm_getmonfo(const char *, const char *, int *) { return SHMRM_ERR_NOTINIT; }
int shmrm_getmonret(const char *, const char *, int *) { return SHMRM_ERR_NOTINIT; }
int shmrm_getmonsimuflag(const char *, const char *, int *) { return SHMRM_ERR_NOTINIT; }
int shmrm_getmonstat(const char *, const char *, int *) { return SHMRM_ERR_NOTINIT; }
int shmrm_getrscfocnt(const char *, const char *, const char *, int *) { return SHMRM_ERR_NOTINIT; }
int shmrm_getrscfree(const char *, const char *, const char *, void *, int *) { return SHMRM_ERR_NOTINIT; }
int shmrm_getrscstat(const char *, const char *, const char *, int *) { return SHMRM_ERR_NOTINIT; }
int shmrm_getrscsv(const char *, const char *, const char *, int *) { return SHMRM_ERR_NOTINIT; }
int sem_set_tinfochange(int) { return SEM_ERR_NOTINIT; }
// No handle is written here, and the close and talk calls below answer "not connected" to match.
int apicl_connect_ib(const char *, APICL_HANDLE *) { return AC_ERROR_DOWN; }
int apicl_close(APICL_HANDLE) { return AC_ERROR_NOTCONN; }
int apicl_rc_talk(APICL_HANDLE, const void *, int, void *, int *) { return AC_ERROR_NOTCONN; }
int xmllib_load_config(void) { return VTQ_XMLERR_NOT_LOAD; }
int xmllib_reload_config(void) { return VTQ_XMLERR_NOT_LOAD; }
int xmllib_unload_config(void) { return VTQ_XMLERR_NOT_LOAD; }
}

// The group, heartbeat and elapsed-time requests also reach these.
extern "C" {
int shmnm_getrscstat(const char *, const char *, int *) { return SHMNM_ERR_NOTINIT; }
int xmllib_get_installpath(char *, int) { return VTQ_XMLERR_OTHER; }
}

// ---- maintenance: attaches, time-outs and the registry's recorded times ----------
extern "C" {
int shmnm_attach(void) { return SHMNM_ERR_SHMGET; }
int shmrm_attach(void) { return SHMRM_ERR_SHMGET; }
int shmcm_attach(void) { return SHMCM_ERR_SHMGET; }
int sem_attach(void) { return SEM_ERR_SEMGET; }
// The two time-out setters accept the value and drop it, unlike the failing calls around them.
int apicl_settout(int) { return 0; }
int apicl_set_ibconnto(int) { return 0; }
int reg_get_localtime(const char *, const char *, const char *, char *) { return REG_ERR_NOT_INIT; }
}
