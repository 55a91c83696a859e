// Process-wide values of the daemon.
#include "ibsv.h"

// Holds the daemon's shared state with its start values: the table limits are defaults that
// ibsv_get_allpol() replaces, and init[] records which start-up steps succeeded, so that
// ibsv_term() undoes only those.
std::atomic<int> init[ARRAY_MAX + 1];

char rc_localsrvname[IBSV_SRVNAME_LEN];
ibsv_policy_info gibsvpolinfo;
int maxsrvnum = 32, maxhbnum = 128, maxbmchbnum = 1, maxnpnum = 64, maxfstnum = 1, maxrscnum = 512,
    maxgrpnum = 128, maxmonnum = 512;
int gtckconf = 100;
int gdebug = 0;
int gibsvppid = 0;
std::atomic<int> gibsvtermflag{0};
std::atomic<int> gibsvinvalidreq{0};
std::atomic<int> gsem_isattached{0}, gshmcm_isattached{0}, gshmnm_isattached{0}, gshmrm_isattached{0};
pthread_mutex_t rc_grpint_api_cl_mutex = PTHREAD_MUTEX_INITIALIZER;
int rc_grpint_apiclflg = 0;
int rc_grpint_apiclcnt = 0;
int ibsv_hb_timeout = 0;
char lsbrel[256];
