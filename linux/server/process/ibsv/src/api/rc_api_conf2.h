// Configuration service, groups and resources: group information with its
// failover policy (code 19), resource information by type (code 20), the
// configured dependency lists of a resource (code 75), properties of
// resources and monitors (codes 31, 32) and single parameter values (codes
// 33, 34).
//
// Every handler re-reads the configuration file first (19, 20, 31 to 34; a
// failed re-read is traced and the configuration already loaded is used),
// keeps no state, takes no lock and follows the handler contract of the
// entry: on success the reply is malloc'd, zero-filled where nothing is set
// and belongs to the caller; on failure there is none and the size is 0.
// Results are 0 or RC_ERROR_* codes; a configuration library code never
// reaches a client (see docs/ibsv-config-service-2.md).
#pragma once

#include <cstddef>

#include "rc_api_conf2_dat.h"
#include "rc_api_dat.h"

// ---- handlers (records: rc_api_conf2_dat.h) --------------------------------------
int rc_api_get_grp_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_rsc_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_rsc_depend_list(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_rsc_prop(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mon_prop(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_rsc_params(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mon_params(void *idata, int idatasize, void **odata, int *odatasize);

// Type readers of code 20 (called by rc_api_get_rsc_info only; no dispatch row).
int rc_api_get_disk_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_exec_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_fip_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_nas_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_raw_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_md_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_vxdg_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_vxvol_info(void *idata, int idatasize, void **odata, int *odatasize);

// Both dependency lists of resource `rscname` in group `grpname`, walked in
// the group's dependency order. *depend: the double-NUL list of what
// rscname depends on (its configured "depend" names, else the group's
// resources of the types named in its "dependtype"), NULL when rscname is
// not in the group; *depended: the group's resources whose own list holds
// rscname (possibly empty). Both malloc'd, the caller frees them. 0,
// RC_ERROR_ALLOC, RC_ERROR_XML, or the result of the group listing; on
// failure both are NULL.
int rc_api_get_rsc_dependency(const char *grpname, const char *rscname, char **depend, char **depended);
// *depend of rc_api_get_rsc_dependency alone, without working out every
// other resource's list: the same list, results and failures for the
// group's listing and rscname's own settings.
int rc_api_get_rsc_depend(const char *grpname, const char *rscname, char **depend);

// Monitor information (code 21).
int rc_api_get_mon_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_diskw_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_ipw_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_pidw_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_userw_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mdw_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mdnw_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_raww_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_vxdw_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_vxvolw_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_miiw_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mtw_info(void *idata, int idatasize, void **odata, int *odatasize);

// Common settings (codes 46, 48, 68).
int rc_api_get_rsccom(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_moncom(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_moncom_ex(void *idata, int idatasize, void **odata, int *odatasize);
// The servers of group grpname's failover policy (all servers when it has
// none): a malloc'd array of *policylistnum 256-byte name slots. 0,
// RC_ERROR_PARAM, RC_ERROR_XML or RC_ERROR_ALLOC.
int rc_gmint_get_grp_fopolicy(const char *grpname, int *policylistnum, char **policylist);

// Per-server parameter values (codes 47, 49).
int rc_api_get_rscvals(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_monvals(void *idata, int idatasize, void **odata, int *odatasize);
// The chain of the object at xmlpath as seen from srvname ("" = none). On
// success *buff is the malloc'd chain (NULL when the type declares no
// parameter) and *buffsize its size. 0, RC_ERROR_XML or RC_ERROR_ALLOC.
int rc_gmint_getvtqvals(const char *xmlpath, const char *srvname, VTQ_VALUE **buff, int *buffsize);
