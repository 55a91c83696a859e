// Operation calls of the API client library.
#include "vtqapicl.h"

int apiclw_allsrv_start(const char *, int) { return AC_ERROR_OTHER; }
int apiclw_allsrv_stop(const char *, int) { return AC_ERROR_OTHER; }
int apiclw_allto_extend(const char *, unsigned int, unsigned int) { return AC_ERROR_OTHER; }
int apiclw_srv_start(const char *, const char *, int) { return AC_ERROR_OTHER; }
int apiclw_srv_stop(const char *, int) { return AC_ERROR_OTHER; }
int apiclw_obj_ctrl(const char *, const char *, int, int) { return AC_ERROR_OTHER; }
int apiclw_npsimu_ctrl(const char *, int, char **, int) { return AC_ERROR_OTHER; }
int apiclw_grp_start_async(const char *, const char *, int) { return AC_ERROR_OTHER; }
int apiclw_grp_stop_async(const char *, const char *, int) { return AC_ERROR_OTHER; }
int apiclw_grp_move_async(const char *, const char *, const char *, int) { return AC_ERROR_OTHER; }
int apiclw_rsc_start_async(const char *, const char *, const char *, const char *, int) { return AC_ERROR_OTHER; }
int apiclw_rsc_stop_async(const char *, const char *, const char *, const char *, int) { return AC_ERROR_OTHER; }
int apiclw_mon_ctrl(const char *, const char *, const char *, int, int) { return AC_ERROR_OTHER; }
