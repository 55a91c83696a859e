// CPU frequency control: switches the frequency governor of every CPU of
// the server between a "high" and a "low" setting through the kernel's
// cpufreq files (<ctrlpath with the CPU number>/<governor file>), loading a
// cpufreq driver first when configured, under /root/cluster/cpufreq/use.
//
// Settings (/root/cluster/cpufreq/..., policy "cluster"; defaults in
// cpuctrl.cpp): use, interval, high, low, driver/use, driver/name (a
// per-server /root/server@<host>/cpufreq/driver/name wins), driver
// load|unload/command|option, file/path (the per-CPU directory: exactly one
// "%d", which takes the CPU number; "%%" is a '%'; any other '%' makes the
// setting invalid), file/governor, cpuinfo/path, cpuinfo/string (lines of the
// cpuinfo file that begin with it count the CPUs).
//
// The driver command runs with an argument vector, never through a shell:
// the command, the words of the option (split at blanks), the driver name.
//
// Levels: "high" and "low" stand for the configured governors; any other
// text is a governor name written as it is. Level texts are at most 31
// characters; plevel buffers are 32 bytes.
//
// Log lines go to the handle given to cpuctrl_init (module "src/cpuctrl");
// none before. Not thread-safe: one caller at a time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CPUCTRL_SUCCESS = 0,
    CPUCTRL_ERR_COUNTCPU = 1,
    CPUCTRL_ERR_CHKSYSFS = 2,
    CPUCTRL_ERR_INIT = 3,
    CPUCTRL_ERR_CANNOTCTRL = 4,
    CPUCTRL_ERR_NOTUSE = 5,
    CPUCTRL_ERR_ALREADY = 6,
    CPUCTRL_ERR_INVALIDARG = 7,
    CPUCTRL_ERR_GETCONF = 8,
    CPUCTRL_ERR_LOADCONF = 9,
    CPUCTRL_ERR_LOADPOL = 10,
    CPUCTRL_ERR_LOADDRV = 11,
    CPUCTRL_ERR_UNLOADDRV = 12,
    CPUCTRL_ERR_POPEN = 13,
    CPUCTRL_ERR_FOPEN = 14,
    CPUCTRL_ERR_CMDEXEC = 15,
    CPUCTRL_ERR_CHKGOVERNOR = 16,
};

// phandle: a log handle of the log library (required). ptype: the caller's
// name for the log (may be NULL). Needs the configuration library started.
int cpuctrl_init(void *phandle, const char *ptype);
int cpuctrl_term(const char *ptype);
int cpuctrl_getuseflag(int *puse);
int cpuctrl_getint(int *pint);
int cpuctrl_changelevel(const char *plevel);
int cpuctrl_getlevel(char *plevel);
int cpuctrl_changelevel_force(const char *plevel);
int cpuctrl_getlevel_force(char *plevel);
// Unloads the driver this module loaded (CPUCTRL_ERR_UNLOADDRV on failure).
int cpuctrl_unloaddrv(void);

// Whether `pattern` is a valid per-CPU directory pattern (exactly one %d).
int cpuctrl_check_ctrlpath(const char *pattern);

#ifdef __cplusplus
}
#endif
