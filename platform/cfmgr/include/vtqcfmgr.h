// Configuration checker library (libvtqcfmgr): checks a cluster
// configuration for what the programs refuse at start-up and writes the
// findings as <outdir>/cfchk_result.csv. The configuration check command
// vtqcfchk prints the file's summary rows.
//
// Calls (results below; 0 is success):
//   cfmgr_init(type)       starts the checker: its trace log
//                          <install>/log/cfmgr.log is opened (module
//                          "cfmgr", level 4, size 1000000), the
//                          configuration library is started under `type`
//                          (counted, so a caller that started it already
//                          keeps its own start) and the policy "all" loaded
//                          for the table limits. Any of them failing fails
//                          the start (CFMGR_ERR_INIT).
//   cfmgr_check_validation(input, outdir)
//                          checks the file `input`, or the current
//                          configuration when it is NULL, and writes the
//                          result file. 0 means the check ran and the file
//                          was written, whatever it found.
//   cfmgr_term(type)       ends the checker (policy "all" unloaded, the
//                          configuration library's start undone, the trace
//                          log closed). `type` must be the one given to
//                          cfmgr_init.
// The trace log holds what was checked (the counts, each finding at level 2,
// the result file); outside names reach it as data.
// One checker per process, used from one thread.
//
// How the configuration is read: with input NULL the current configuration
// is loaded (xmllib_load_config, counted) and unloaded again after the
// check. With a file, it is parsed with xmllib_load_pathconfig and made the
// process's current configuration with xmllib_change_config; it stays the
// current configuration after the call (the library offers no way back). A
// file that cannot be read or parsed fails the call (CFMGR_ERR_LOAD).
//
// Checks (each finding is one row):
//   101 a server has no priority (/root/server@<s>/priority)
//   102 a priority is not a number from 0 to the number of servers - 1
//   103 two servers have the same priority
//   104 no server is configured
//   201 /root/all/path is not set or empty
//   301 no heartbeat resource (/root/heartbeat/types, /root/heartbeat/<type>)
//   302 /root/cluster/heartbeat/timeout is not set or not a number
//   401 a group's resource entry (/root/group@<g>/resource) is not "type@name"
//   402 a group's resource entry names a resource that is not configured
//       (/root/resource/<type>@<name>)
//   501 more servers, groups, resources, monitors, heartbeat resources or
//       network-partition resources than the table limits of policy "all"
//       (/root/all/num/server, group, resource, monitor, hbr, npr)
//   502 a table limit cannot be read as a number
//   901 a list of the configuration cannot be read (for example a name of
//       256 bytes or more)
//
// Result file "cfchk_result.csv" (replaced whole: written to a temporary file
// in the same folder and renamed):
//   - every field is written in double quotes; a ',', '"', CR or LF inside a
//     value becomes '_', and an empty value is written as "-", so that a
//     reader that splits at every ',' and '"' sees exactly five fields;
//   - first a header row:  "#kind","target","code","message","detail"
//   - one row per finding: "0",<target>,<code>,<message>,<detail>
//       target  what the finding is about: "server@s1", "group@g1",
//               "/root/all/path", "heartbeat", "server" (a count), ...
//       code    the check's number above
//       message one line for the operator ("priority is not set")
//       detail  the values behind it ("priority=7 servers=2"), or "-"
//   - last one row of totals: "1","total",<findings>,"findings",
//     "servers=<n> groups=<n> resources=<n> monitors=<n> heartbeats=<n>"
//   Rows whose field 0 is "0" are the summary lines vtqcfchk prints as
//   "<target>:<message>"; a configuration without findings has none.
//
// Results:
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define CFMGR_RESULT_FILE "cfchk_result.csv"

enum {
    CFMGR_SUCCESS = 0,
    CFMGR_ERR_PARAM = 2,    // type or outdir NULL or empty
    CFMGR_ERR_INIT = 3,     // the trace log, the configuration library or policy "all" could not be started
    CFMGR_ERR_STATE = 4,    // init twice, or a call without (or with another type than) init
    CFMGR_ERR_LOAD = 5,     // the configuration (file or current) could not be loaded
    CFMGR_ERR_WRITE = 6,    // the result file could not be written (outdir missing, not writable)
    CFMGR_ERR_MEMORY = 7,   // out of memory
};

// Check numbers (the "code" column).
enum {
    CFMGR_CHK_PRIORITY_MISSING = 101,
    CFMGR_CHK_PRIORITY_RANGE = 102,
    CFMGR_CHK_PRIORITY_TWICE = 103,
    CFMGR_CHK_NO_SERVER = 104,
    CFMGR_CHK_INSTALL_PATH = 201,
    CFMGR_CHK_NO_HEARTBEAT = 301,
    CFMGR_CHK_HB_TIMEOUT = 302,
    CFMGR_CHK_ENTRY_FORM = 401,
    CFMGR_CHK_ENTRY_MISSING = 402,
    CFMGR_CHK_OVER_LIMIT = 501,
    CFMGR_CHK_LIMIT_UNREADABLE = 502,
    CFMGR_CHK_UNREADABLE = 901,
};

int cfmgr_init(const char *type);
int cfmgr_check_validation(const char *input, const char *outdir);
int cfmgr_term(const char *type);

#ifdef __cplusplus
}
#endif
