// Information and status getters of the API client library.
#include "vtqapicl.h"

int apicl_clsinfo_get_ex(APICL_HANDLE, void *, int *) { return AC_ERROR_OTHER; }
int apicl_srv_enum(APICL_HANDLE, void *, int *) { return AC_ERROR_OTHER; }
int apicl_srvinfo_get_ex(APICL_HANDLE, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_srvaddinfo_get(APICL_HANDLE, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_grp_enum(APICL_HANDLE, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_grpinfo_get(APICL_HANDLE, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_rsc_enum(APICL_HANDLE, const char *, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_rsccom_get(APICL_HANDLE, const char *, const char *, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_rscvals_get(APICL_HANDLE, const char *, const char *, const char *, const char *, void *, int *) {
    return AC_ERROR_OTHER;
}
int apicl_mon_enum(APICL_HANDLE, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_moncom_get_ex(APICL_HANDLE, const char *, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_monvals_get(APICL_HANDLE, const char *, const char *, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_np_enum(APICL_HANDLE, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_npinfo_get(APICL_HANDLE, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_nppinginfo_get(APICL_HANDLE, const char *, void *, int *, int) { return AC_ERROR_OTHER; }
int apicl_nphttpinfo_get(APICL_HANDLE, const char *, void *, int *, int) { return AC_ERROR_OTHER; }
int apicl_fstinfo_get(APICL_HANDLE, const char *, void *, int *) { return AC_ERROR_OTHER; }
int apicl_clsstat_get(APICL_HANDLE, VTQ_CLS_STAT *, int *) { return AC_ERROR_OTHER; }
int apicl_srvstat_all_get_ex(APICL_HANDLE, VTQ_ALLSRV_STAT_EX *, int *) { return AC_ERROR_OTHER; }
int apicl_grpstat_srv_get(APICL_HANDLE, const char *, VTQ_GRPSRV_STAT *, int *) { return AC_ERROR_OTHER; }
int apicl_rscstat_srv_get(APICL_HANDLE, const char *, VTQ_RSCSRV_STAT *, int *) { return AC_ERROR_OTHER; }
int apicl_monstat_srv_get_ex(APICL_HANDLE, const char *, VTQ_MONSRV_STAT *, int *) { return AC_ERROR_OTHER; }
int apicl_npstat_get_ex(APICL_HANDLE, const char *, const char *, VTQ_NP_STAT *, int *) { return AC_ERROR_OTHER; }
int apicl_fststat_get(APICL_HANDLE, const char *, VTQ_FST_STAT *, int *) { return AC_ERROR_OTHER; }
