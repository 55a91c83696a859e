// LAN heartbeat agent vtqlankhb: the heartbeat list, the process-wide values
// and the calls between its modules (frame and settings in lankhb.cpp, the
// heartbeat module's loading and requests in lankhb_khb.cpp, the worker
// threads and status rules in lankhb_thread.cpp, the performance log in
// vtqkhb_perf.cpp). docs/lankhb.md tells the whole of it.
//
// Every function answers an int result, 0 for success, unless said otherwise.
// Trace lines go through lankhblog(), which hands its (literal) format and
// the arguments to the log library's log_vwrite: outside values are only
// ever arguments, and the text is cut at 4095 bytes.
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <string>
#include <vector>

#include "vtqhbdev.h"

// Cluster status values.
enum {
    VTQ_STATUS_NORMAL = 0,
    VTQ_STATUS_ONLINE = 1,
    VTQ_STATUS_OFFLINE = 2,
    VTQ_STATUS_CAUTION = 3,
    VTQ_STATUS_ERROR = 4,
    VTQ_STATUS_UNKNOWN = 9,
    VTQ_STATUS_UNUSED = 15,
};

// Results of loadinfo and friends.
enum {
    LANKHB_ERR_ATTACH_SEM = 1,
    LANKHB_ERR_ATTACH_CM = 2,
    LANKHB_ERR_ATTACH_NM = 3,
    LANKHB_ERR_NOMEM = 5,
    LANKHB_ERR_POLICY = 6,
    LANKHB_ERR_ENUMRSC = 7,
    LANKHB_ERR_ENUMNODE = 8,
    LANKHB_ERR_RELOAD = 9,
    LANKHB_ERR_MYPRI = 11,
    LANKHB_ERR_HOSTNAME = 12,
    LANKHB_ERR_INSTALLPATH = 13,  // /root/all/path not configured (no default)
};

// Exit codes of the program.
enum {
    LANKHB_EXIT_OK = 0,
    LANKHB_EXIT_IPC = 1,
    LANKHB_EXIT_XMLINIT = 4,
    LANKHB_EXIT_CONFIG = 9,
    LANKHB_EXIT_LOADINFO = 10,
};

// Results of khb_init, cmdexec_popen and addrcast.
enum {
    KHB_ERR_INIT = 51,
    KHB_ERR_OPEN = 52,
    KHB_ERR_CMDSTART = 13,
    KHB_ERR_CMDFAIL = 14,
    KHB_ERR_RESOLVE = 15,
    KHB_ERR_FAMILY = 16,
};

#define LANKHB_PATHLEN 1024

struct lankhb_list_head {
    char edi[16];
    char ver[16];
    uint16_t hbrport;
    uint16_t hbsport;
    int mismatch;
    int hbto;
    int hbint;
    int dpint;
    int dpretry;
    int perfint;
    int mypri;
    int maxnode;
    int maxrsc;
    int curnode;
    int currsc;
    int khbfd;
    int brecvhb;
    int bsendhb;
    int major, minor;
    int bkhbterm;
    char khbdev[LANKHB_PATHLEN];
    char opath[LANKHB_PATHLEN], kopath[LANKHB_PATHLEN];
    char olink[LANKHB_PATHLEN], kolink[LANKHB_PATHLEN];
    char kver[LANKHB_PATHLEN];
    char loadpath[LANKHB_PATHLEN];
    char unloadpath[LANKHB_PATHLEN];
};

struct lankhb_list_rsc {
    char name[32];
    int priority;
    int devid;
    char myname[256];
    char myip[46];
    int stat;
    int reserved;
};

struct lankhb_list_node {
    char name[256];
    char ip[46];
    int priority;
    int stat;
    int stat_nw;
    clock_t lastrecv;
    clock_t lastonline;
    clock_t sclock, maxclock, reserved;
};

// Resource i of the list, and server j of resource i (the block layout:
// head, then per resource its record followed by curnode server records).
lankhb_list_rsc *lankhb_rsc(lankhb_list_head *plist, int i);
lankhb_list_node *lankhb_node(lankhb_list_head *plist, int i, int j);
size_t lankhb_list_size(int currsc, int curnode);

// ------------------------------------------------------------ globals
extern long tckconf;
extern unsigned long kernel_hz;
extern int bmlock;
extern int brestart;
extern int bwatchth;
extern int thstacksz;
extern int warnrate;
extern std::atomic<int> clstat;
extern int oldratio;
extern std::atomic<int> bhbsend;
extern std::atomic<int> bsigrecv;
extern pthread_t recvpth, sendpth, watchpth, perfpth;
extern bool recvpth_made, sendpth_made, watchpth_made, perfpth_made;
extern pthread_mutex_t rmutex;
extern pthread_cond_t rcond;
extern char cmduname[LANKHB_PATHLEN], cmdrmmod[LANKHB_PATHLEN], cmdmknod[LANKHB_PATHLEN],
    cmdinsmod[LANKHB_PATHLEN];
extern void *phlankhblog;
// The install directory (/root/all/path).
extern std::string g_lankhb_installpath;
// Serialises the receive thread's hbdata with the watch thread's hbcheck.
extern pthread_mutex_t g_statmutex;
// Serialises the configuration reloads of the main and the receive thread
// with their reads that follow.
extern pthread_mutex_t g_confmutex;

// ------------------------------------------------------------ log
void lankhblog(int level, const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define LKLOG(level, ...) lankhblog((level), __FILE__, __LINE__, __func__, __VA_ARGS__)
int lankhb_loginit(void);
int lankhb_logterm(void);

// ------------------------------------------------------------ frame (lankhb.cpp)
int lankhb_main(void);
int attachipc(void);
int detachipc(void);
int setsched(void);
int loadinfo(lankhb_list_head **pplist);
int loadexit(lankhb_list_head *plist);
int setstacksz(pthread_attr_t *attr);
int set_signal_mask(void);
int check_signal(lankhb_list_head *plist);
int wait_signal(lankhb_list_head *plist);
int usr1_recv(void);
int usr2_recv(lankhb_list_head *plist);
// Settings readers: one xmllib_get_value each, the default on any failure
// (logged "xmllib_get_value(%s) failed(ret:%d)").
int lankhb_get_int(const char *path, int def);
std::string lankhb_get_str(const char *path, int size, const char *def);
// The heartbeat settings of policy nm with their checks (loadinfo, loadexit).
struct lankhb_nm_settings {
    int hbto, hbint, hbrport, hbsport, warnrate, dpint, dpretry, perfuse, perfsize, perfrotate, perfint;
};
void lankhb_read_nm(lankhb_nm_settings *s);
void lankhb_read_downpacket(int *dpint, int *dpretry);
// Clamps of the process settings: stack size (below 0: 0; 1 to 131071:
// 131072), scheduling priority (outside 1 to 99: 1), the mlock word ("yes"
// in any case: 1).
int lankhb_clamp_stacksize(int stack);
int lankhb_clamp_schedpri(int prio);
int lankhb_mlock_word(const char *word);
// Initial status of the servers of one resource (loadinfo steps 14-15 rules;
// no node-table writes). resume: take the table's values. Answers whether a
// server's status changed in resume mode.
bool lankhb_initial_status(lankhb_list_head *plist, int i, const char *ownname, bool resume);

// ------------------------------------------------------------ module (lankhb_khb.cpp)
int khb_init(lankhb_list_head *plist);
int khb_term(lankhb_list_head *plist);
// Runs argv[0] (through PATH when it has no '/') with the rest as its
// arguments, standard output and error merged and logged line by line
// ("STDOUT<%s>", every '%' shown as '#'). 0 exit status 0; 13 it could not
// be started; 14 it failed (non-zero status, a signal, 60 s passed).
int cmdexec_popen(const std::vector<std::string> &argv);
// As cmdexec_popen, the output kept in *out instead of logged.
int cmdexec_output(const std::vector<std::string> &argv, std::string *out);
int addrcast(const char *ip, unsigned char bip[16]);
// Chooses the module file for kver and makes the load link (fills loadpath
// and unloadpath).
int khb_choose_module(lankhb_list_head *plist);
// The module commands' argument vectors.
std::vector<std::string> khb_argv_unload(const lankhb_list_head *plist);
std::vector<std::string> khb_argv_mknod(const lankhb_list_head *plist);
std::vector<std::string> khb_argv_load(const lankhb_list_head *plist, bool force);
// The uname command's words (the setting split at blanks).
std::vector<std::string> khb_argv_uname(void);
// 0 when the module file behind loadpath lies inside the install tree and is
// a regular file owned by root; else -1 (logged).
int khb_check_module_file(const lankhb_list_head *plist);
// Module requests (hbdev_ioctl on khbfd): 0 or -1 with errno.
int khb_ioctl(lankhb_list_head *plist, int request, void *arg);

// ------------------------------------------------------------ threads (lankhb_thread.cpp)
// The long-lived workers, for lankhb_cancel.
enum { LANKHB_TH_RECV, LANKHB_TH_SEND, LANKHB_TH_WATCH, LANKHB_TH_PERF, LANKHB_TH_COUNT };
// Cancels a worker: it ends at its next cancel point (or at once when it
// sleeps there) after its exit handler, with PTHREAD_CANCELED.
int lankhb_cancel(int which);
void *hbrecv(void *arg);
void *hbsend(void *arg);
void *hbwatch(void *arg);
void *hbperf(void *arg);
void *dpsend(void *arg);
int hbdata(lankhb_list_head *plist, lankhb_list_rsc *prsc, lankhb_list_node *pnode, KHB_SVSTAT *psv);
int setrscstat(lankhb_list_head *plist, lankhb_list_rsc *prsc);
// The resource rule alone: the status setrscstat writes.
int lankhb_rscstat_rule(lankhb_list_head *plist, int i);
int hbcheck(lankhb_list_head *plist);
int delaywarn(const char *rsc, const char *sv, clock_t start, clock_t end, int hbto, int eid);
// The time-out in clock ticks for hbto ms and the ratio (below 1: 1); *sec
// gets the seconds after the ratio.
unsigned long lankhb_hbcl(int hbto, int ratio, long tck, int *sec);
// What delaywarn raises for a gap: 0 nothing, else eid.
int lankhb_delay_event(unsigned long gap, unsigned long hbcl, int rate, int eid);
// The wait of the down-packet thread after SEND_DOWNHB, ms.
long lankhb_dpwait_ms(int dpint, int dpretry);

const char *mszfirst(const char *msz);
const char *msznext(const char *sz);
int mszsize(const char *msz);
int mszstrn(const char *msz);
