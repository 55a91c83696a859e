// vtqrstd: the information-base connection, the gather of the cluster map
// per request code, the lookups of the operation worker, and the query
// worker of the read-only requests.
//
// Connection: the API client is set up once per process (rstd_api_init;
// later calls pass at once). The shared connection to the information base
// server of this server ("localhost") is opened by the first gather that
// needs it and kept between requests; a request that ends with 23
// (RSTD_ERROR_API_CONNECT) closes it and the next request opens a new one.
// An own connection (mode RSTD_CONN_OWN, the operation worker) is opened and
// closed by each gather. Only the query worker uses the shared connection,
// and query workers never overlap (the dispatcher joins each at once).
#pragma once

#include "clsmap.h"
#include "rstd.h"
#include "vtqapicl.h"
#include "vtqtelem.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { RSTD_CONN_SHARED = 0, RSTD_CONN_OWN = 1 };

// The time the configuration was last applied: at most 25 characters + NUL.
#define RSTD_APPLYTIME_SIZE 26

// 0, or 23 when the connection cannot be opened. Mode RSTD_CONN_OWN opens a
// new connection into *handle_tmp every time; mode RSTD_CONN_SHARED opens or
// reuses the shared one (handle_tmp unused).
int rstd_api_connect(int rstd_conn_mode, APICL_HANDLE *handle_tmp);
// Closes the shared connection when it is open and forgets its handle.
void rstd_api_close_shared(void);

// Sets up the client, connects, and gathers into the zeroed map what the
// request code needs: 1001/1008 the cluster; 1101, 1102, 1107, 1405, 1406 the
// servers; 1202, 1204, 1205 servers and groups; 1201, 1206, 1301 to 1304
// also the resources; 1401, 1402 servers and monitors; any other code
// nothing. 0, 22 (set-up), 23 (no connection, or a client result that means
// it is lost) or 24 (any other failure). The map is released by the caller
// (freecls) whatever the result.
int rstd_get_cls_all_info(CMD_CLS_MAP *pclsmap, int reqcode, int rstd_conn_mode);

// The current server (a name or "None") of a group / resource of a gathered
// map, copied into c_srvname (256 bytes); "-" and 29 / 30 when there is no
// such object. A resource name found in several groups gives the last one.
int rstd_get_current_grpsrv(CMD_CLS_MAP *pclsmap, const char *grpname, char *c_srvname);
int rstd_get_current_rscsrv(CMD_CLS_MAP *pclsmap, const char *rscname, char *c_srvname);
// A resource's type and group (32 bytes each) from the first group holding
// it: 0; else rscname and grp_name become "-" (type_name untouched) and 30.
int rstd_get_rsc_info(CMD_CLS_MAP *pclsmap, char *rscname, char *type_name, char *grp_name);

// Group up-times into the zeroed records: one record for a named group, else
// `*size` bytes of records for all groups (on return: the bytes filled). 0
// or 24.
int rstd_mtrc_get_grp(int reqcode, TELEM_MTRC_UPTIME_INFO *pmtrc_uptime_info, const char *name, int *size);
// The time the configuration was last applied into a zeroed 26-byte text.
// 0 or 24.
int rstd_mtrc_get_config(int reqcode, char *pmtrc_config);

// The query worker: takes a malloc'd VTQRSTD_API_IN (and frees it) and ends
// with the JSON answer (free it unless rstd_get_err_json_flg() is 1).
void *rstd_get_clsinfo_thread(void *pdata);

#ifdef __cplusplus
}
#endif
