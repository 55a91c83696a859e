// Cloud-resource common code (library rsccmn): the start-up and end of the
// cloud and network agents, a table-driven reader of configuration values,
// counted attach and detach of the shared-memory tables, the status text an
// agent leaves in the resource table, a process check by command line and
// a TCP connect probe. It traces through the resource trace module
// (tracersc.h).
//
// Contract:
// - All state is process-wide and unguarded: one thread, never from a
//   signal handler. The caller owns the strings of RSCCMN_OPT; the module
//   keeps the pointers.
// - rsccmn_init: 0 started (a second call returns 0 at once and reads
//   nothing again); 2 the effective user is not root (nothing reaches the
//   log: it is not open yet); 99 NULL opt, the configuration library or the
//   configuration could not be started, or the install path is unknown.
//   The module log is opened with the level and size of the policy `type`
//   (4 and 1000000 when a value cannot be read).
// - rsccmn_term: unloads the configuration, ends the configuration library
//   and closes the log, undoing only what its counters show done. Failures
//   are traced, never reported. It does not clear the started flag.
// - Attaches are counted: the table is attached by the first attach and
//   detached by the detach that undoes the last one.
// - rsccmn_xml_get_config reads rows in order with policy `type` loaded.
//   A row's path is its xmlpath with rscname put in place of its one "%s"
//   (the name is inserted as text, never used as a format). A row with a
//   default takes it after any failed read; a required row that fails stops
//   the reading (earlier rows keep their values) with 99 and the status
//   text "Internal error. (status=99)". String values are never logged.
// - Status text: rsccmn_shmrm_sprintf formats into the 128-byte text (cut
//   at 127 characters) only while the resource table is attached; the last
//   text wins. rsccmn_shmrm_setdescript writes it (an empty text becomes
//   "Success.") under (grpname, opt->type, rscname); nothing when rscname is
//   NULL or empty or the table is not attached. A write failure is traced.
// - rsccmn_exists_process: *status 0 no /proc entry, 1 the pid's command
//   line (arguments joined by single blanks) equals the first len bytes of
//   cmdpath, 2 anything else (another program, or an empty command line: a
//   zombie or kernel thread). 99 only when the entry cannot be read.
// - rsccmn_probe_port: numeric IPv4 host only; *opened 1 when a TCP
//   connection could be made within sec seconds, 0 when refused,
//   unreachable or timed out (result 0 in both cases); 99 for NULL
//   arguments or a host/service that does not resolve, or a socket failure.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RSCCMN_SHMBUF_SIZE 128
#define RSCCMN_INSTALLPATH_SIZE 1024
#define RSCCMN_XMLPATH_SIZE 1024
#define RSCCMN_CMDLINE_SIZE 1024

#define RSCCMN_OK 0
#define RSCCMN_NOTROOT 2
#define RSCCMN_ERR 99

#define RSCCMN_VTQTYPE_STRING 0
#define RSCCMN_VTQTYPE_INT 1

typedef struct _RSCCMN_OPT {
    char *type;              // module word: xmllib type, policy, log module, status-text type
    char *xmlpath_loglevel;  // policy path of the log level, or NULL
    char *xmlpath_logsize;   // policy path of the log size, or NULL
} RSCCMN_OPT;

typedef struct _RSCCMN_GETCONFIG_PARAM {
    void *dest;      // where the value goes
    int destlen;     // size of dest (4 for an integer)
    int vtqtype;     // 0 string, 1 integer
    char *xmlpath;   // path, at most one "%s"
    char *rscname;   // put in for the "%s", or NULL
    void *dflt;      // NULL: required; else a string (type 0) or an int (type 1)
    char *srvname;   // NULL, or the server whose own value is read
} RSCCMN_GETCONFIG_PARAM;

int rsccmn_init(const RSCCMN_OPT *opt);
void rsccmn_term(void);

int rsccmn_xml_get_config(const char *type, RSCCMN_GETCONFIG_PARAM *params, int count);
int rsccmn_xml_get_path(const char *type, const char *path, char *buffer, int *size);

int rsccmn_shmrm_attach(void);
int rsccmn_shmrm_detach(void);
int rsccmn_sem_attach(void);
int rsccmn_sem_detach(void);
int rsccmn_get_semflag(void);
int rsccmn_shmcm_attach(void);
int rsccmn_shmcm_detach(void);
int rsccmn_shmcm_getratio(int *ratio, int *period);

char *rsccmn_get_installpath(void);

int rsccmn_shmrm_sprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int rsccmn_shmrm_setdescript(const char *rscname, const char *grpname);

int rsccmn_exists_process(pid_t pid, const char *cmdpath, size_t len, int *status);
int rsccmn_probe_port(const char *ipaddr, const char *service, int sec, int *opened);

#ifdef __cplusplus
}
#endif
