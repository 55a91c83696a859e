// Skeleton of the system monitor agents: the module state, the module
// wrappers around the configuration library, the log library and the two
// shared-memory tables, the option scan and the time limit.
//
// An agent keeps one MON_STATE (its module state: log handle, step counters,
// status text, install path) and one MON_SPEC (its module word and the codes
// its wrappers answer). Its own wrappers (ipw_xml_init, mtw_shmrm_setdescript,
// ...) are one-line calls of the mon_* functions below with that state.
//
// Step counters: every successful start step (library start, configuration
// load, log open, resource-table attach, common-table attach) increments its
// counter; every undo step runs only while its counter is above 0 and
// decrements it on success. So the common end of an agent undoes exactly what
// was done, and calling an undo wrapper twice only logs.
//
// Status text: `shmbuf` (128 bytes) holds the last text set by a failure
// point; mon_shmrm_setdescript writes it once at the end, "Success." when it
// is empty. Texts are cut to 127 characters.
//
// Logging: mon_log hands its (own, literal) format and the arguments to the
// log library's log_vwrite (the text is cut at 4095 bytes); outside values
// are only ever arguments. Before the log is open (and after it is closed) a
// record goes nowhere.
//
// Nothing here exits or throws; every wrapper returns an int as described.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MON_SHMBUF_SIZE 128
#define MON_INSPATH_SIZE 1024
#define MON_RSCNAME_SIZE 32  // a monitor name has at most 31 characters

// Defaults of the log settings when /root/<m>/log/{level,size} cannot be read.
#define MON_LOG_LEVEL_DEFAULT 4
#define MON_LOG_SIZE_DEFAULT 1000000

// How an agent's wrappers differ.
typedef struct _MON_SPEC {
    const char *word;     // module word and monitor type: "ipw", "mtw", "mrw", ...
    int code_xml_init;    // answered (and put in the status text) when xmllib_init fails
    int code_xml_load;    // ... when xmllib_load_config fails (0: the configuration is not loaded there)
    int code_log_policy;  // ... when the log policy cannot be loaded
    int fail_level;       // level of the failure lines of the table and library calls (2; 1 in vtqmrw)
    int resident_style;   // 1: the message-receive agent's variants ("already executed ...",
                          //    "Not executed ..." at level 2, attach clears the status text,
                          //    the text is written with an empty monitor name too)
} MON_SPEC;

// Module state of an agent (all zero at start).
typedef struct _MON_STATE {
    const MON_SPEC *spec;
    void *ploghandle;
    int xmliniflag;
    int xmlconflag;
    int loginiflag;
    int shmrmflag;
    int shmcmflag;
    char shmbuf[MON_SHMBUF_SIZE];
    char inspath[MON_INSPATH_SIZE];
} MON_STATE;

// One trace record through the state's log handle (no-op without one).
void mon_log(MON_STATE *st, int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
#define MON_LOG(st, level, ...) mon_log((st), (level), __FILE__, __LINE__, __func__, __VA_ARGS__)

// Sets the status text (printf format, cut to 127 characters).
void mon_set_text(MON_STATE *st, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sets the status text "Internal error. (status=<code>)".
void mon_set_internal(MON_STATE *st, int code);

// xmllib_init(word), then (when code_xml_load is not 0) xmllib_load_config().
// 0, or the agent's own failure code with the status text "Internal error. (status=%d)".
// Logs nothing (the log is not open yet).
int mon_xml_init(MON_STATE *st);
// Unloads the configuration and ends the library as far as the counters
// show them done. Always 0.
int mon_xml_term(MON_STATE *st);
// Loads the policy <word>, reads /root/<word>/log/level and size (4-byte
// integers; 4 and 1000000 when unreadable), unloads it and opens the log
// <word> in <install>/log. 0, or code_log_policy (status text set) when the
// policy cannot be loaded. The result of log_init itself is not examined: a
// log that cannot be opened leaves the agent without a log.
int mon_log_init(MON_STATE *st);
// Closes the log when it is open. Always 0.
int mon_log_term(MON_STATE *st);

// Attach/detach of the resource and the common table; failures are logged
// only. Always 0.
int mon_shmrm_attach(MON_STATE *st);
int mon_shmrm_detach(MON_STATE *st);
int mon_shmcm_attach(MON_STATE *st);
int mon_shmcm_detach(MON_STATE *st);

// Writes shmbuf ("Success." when empty) as the status text of monitor `name`
// under the module word when the resource table is attached. Always 0.
int mon_shmrm_setdescript(MON_STATE *st, const char *name);
// Progress and result of monitor `name` under the module word, when attached.
int mon_shmrm_setmonprogress(MON_STATE *st, const char *name, int progress);
int mon_shmrm_setmonret(MON_STATE *st, const char *name, int result);
// Ratio and period of the common table when attached; a ratio below 1 becomes
// 1. The caller sets both to 0 first. Always 0.
int mon_shmcm_getratio(MON_STATE *st, int *ratio, int *period);

// Option scan: "--monitor" first (any case), then "-n <name>" (any case; a
// later -n replaces an earlier name); other words are logged as warnings and
// skipped. The name goes to rscname (MON_RSCNAME_SIZE bytes).
// A name of more than 31 characters, or one that cannot stand in a key path
// (xmllib_check_name: '/', '*', control characters, "." or ".."), is refused.
// 0 or -1 (everything logged).
enum {
    MON_OPT_SPACED = 1,         // "argv[1]: %s" / "argv[i]: %s" instead of "argv[1]:%s"
    MON_OPT_NAME_OPTIONAL = 2,  // no failure on an empty name after the scan
};
int mon_scan_options(MON_STATE *st, int argc, char **argv, char *rscname, int flags);

// Time limit: (timeout - margin) * ratio, ratio below 1 taken as 1; kept
// within the range of an int.
int mon_time_limit(int timeout, int margin, int ratio);

// The local host name cut at the first dot into buf (256 bytes is enough).
// 0, or -1 when gethostname fails.
int mon_short_hostname(char *buf, size_t size);

#ifdef __cplusplus
}
#endif
