// The resident database agents vtq_sqlserverw and vtq_odbcw: one program
// with a few variant points (module word, target label, settings, the
// connection string, the monitor levels it supports). Each agent's main
// only calls DbAgentMain with its variant.
//
// <agent> --monitor -n <mon>: the first process forks the monitor process
// and ends with 0 as soon as the resource table holds the pid of that very
// child (190 after 25 s). The monitor process runs the checks on a check
// thread; its control loop (main thread) times each check, counts failed
// checks (reconfirmation), writes result, alive tick and status text into
// the resource table and ends on SIGTERM or SIGUSR1. A reported failure
// leaves the process waiting for the stop signal; it then ends with the
// failure code.
// <agent> --createtable|--deletetable -n <mon>: the table commands.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _DBAGENT_VARIANT {
    const char *module;  // "sqlserverw", "odbcw"
    const char *target;  // "SQL Server", "ODBC DataSource"
    int sqlserver;       // 1: the SQL Server agent (level 2, driver string)
    const char *program; // executable name ("vtq_sqlserverw")
} DBAGENT_VARIANT;

int DbAgentMain(const DBAGENT_VARIANT *variant, int argc, char **argv);

#ifdef __cplusplus
}
#endif
