// The information-base connection of the daemon, the gather of the cluster
// map per request code, the lookups the operation worker uses, and the query
// worker of the read-only requests (cluster map and metrics).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clsmap.h"
#include "rstd.h"
#include "rstd_map.h"
#include "trace.h"
#include "vtqapicl.h"
#include "vtqtelem.h"

namespace {

// Turns a request code into a filled cluster map and, for read-only requests, into a JSON reply.
// The query worker calls the gather, which makes sure the client library is initialised and a
// connection exists, picks a plan from the request code and runs its steps until one fails.
// Connection state lives in three file-level variables: one connection is shared between requests,
// while a caller may instead ask for its own, closed when the gather ends. A lost connection comes
// back as its own error code, and the worker then drops the shared handle so that the next request
// reconnects. The lookups read only a map gathered earlier.
int api_init_flg = 0;
// Usable only while api_infconn_flg is 1; connect and close change the two together.
APICL_HANDLE _handle_inf = nullptr;
int api_infconn_flg = 0;

// For trace lines only: on a 64-bit machine the upper half of the pointer is dropped, so
// 0x7f1200345678 is printed as 0x00345678.
unsigned int hval(APICL_HANDLE h) { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(h)); }

// Results of a client call that mean the connection is gone; the shared
// connection is then replaced at the next request.
bool lost_connection(int ret) {
    // AC_ERROR_PARAM counts with the socket errors, so a call refused for its parameters also gets
    // the shared connection replaced.
    return ret == AC_ERROR_SOCK || ret == AC_ERROR_NOTCONN || ret == AC_ERROR_DISCON || ret == AC_ERROR_DOWN ||
           ret == AC_ERROR_PARAM;
}

// What a request gathers. The group requests take the servers and the
// groups. 1201 and 1206 print of the resources only their names (1201 per
// group, 1206 for the groups taken): these are in each group's resource
// enumeration, so they take it and no per-resource request. 1302 prints each
// resource's name from its status record: the enumeration and the status
// records. 1301 prints the type of the common record, the status and the
// current server, and the operations on resources look up type, group and
// current server: they gather every resource step.
enum Plan { PLAN_NONE, PLAN_CLS, PLAN_SRV, PLAN_GRP, PLAN_RSC_NAMES, PLAN_RSC_STAT, PLAN_RSC, PLAN_MON };

// A code listed here decides how much rstd_get_cls_all_info fetches. A new request code must be
// added, or it falls to PLAN_NONE and its caller gets an empty map together with a success result.
Plan plan_of(int reqcode) {
    switch (reqcode) {
    case REQ_RSTAPI_CLS_GET_STS: case REQ_RSTAPI_CLS_GET_RATIO: return PLAN_CLS;
    case REQ_RSTAPI_SVR_GET_STS: case REQ_RSTAPI_SVR_GET_ENUM: case REQ_RSTAPI_SVR_ACT_DFSTART:
    case REQ_RSTAPI_MON_ACT_DFSTART: case REQ_RSTAPI_MON_ACT_DFSTOP: return PLAN_SRV;
    case REQ_RSTAPI_GRP_GET_ENUM: case REQ_RSTAPI_GRP_ACT_STOP: case REQ_RSTAPI_GRP_ACT_MOVE: return PLAN_GRP;
    case REQ_RSTAPI_GRP_GET_STS: case REQ_RSTAPI_GRP_GET_RSCENUM: return PLAN_RSC_NAMES;
    case REQ_RSTAPI_RES_GET_ENUM: return PLAN_RSC_STAT;
    case REQ_RSTAPI_RES_GET_STS: case REQ_RSTAPI_RES_ACT_START: case REQ_RSTAPI_RES_ACT_STOP: return PLAN_RSC;
    case REQ_RSTAPI_MON_GET_STS: case REQ_RSTAPI_MON_GET_ENUM: return PLAN_MON;
    // The metrics requests end here too: their data comes from the telemetry calls and not from
    // the cluster map.
    default: return PLAN_NONE;
    }
}

// The "servers" steps: names, information, release of the names, status.
int gather_servers(CMD_CLS_MAP *map, APICL_HANDLE h) {
    VTQ_NAME *pname = nullptr;
    int ret = getsrvname(&pname, &map->srvmap, h);
    if (ret != 0) {
        RSTD_TRACE2(1, "getsrvname() failed(%d).", ret);
    } else if ((ret = getsrvinfo(pname, &map->srvmap, h)) != 0) {
        RSTD_TRACE2(1, "getsrvinfo() failed(%d).", ret);
    }
    // Reached after success and after either failure, so the name list is released on every path.
    // ret still holds the first error, because the else-if chain skips the steps after it.
    freepname(&pname);
    if (ret != 0) return ret;
    if ((ret = getsrvstat(&map->srvmap, h)) != 0) RSTD_TRACE2(1, "getsrvstat() failed(%d).", ret);
    return ret;
}

// Must run after gather_servers: the server count n is handed to the information and status calls,
// and would still be 0 in a fresh map.
int gather_groups(CMD_CLS_MAP *map, APICL_HANDLE h) {
    int n = map->srvmap.num;
    VTQ_NAME *pname = nullptr;
    int ret = getgrpname(&pname, &map->grpmap, h);
    if (ret != 0) {
        RSTD_TRACE2(1, "getgrpname() failed(%d).", ret);
    } else if ((ret = getgrpinfo(pname, &map->grpmap, n, h)) != 0) {
        RSTD_TRACE2(1, "getgrpinfo() failed(%d).", ret);
    } else if ((ret = getgrpstat(pname, &map->grpmap, n, h)) != 0) {
        RSTD_TRACE2(1, "getgrpstat() failed(%d).", ret);
    }
    // Released only now because getgrpstat, unlike getsrvstat, still takes the name list.
    freepname(&pname);
    if (ret != 0) return ret;
    // Comes last, once the group status has been fetched; its result becomes the result of the
    // whole step.
    return getcurrentsv(map);
}

// The resource steps up to `plan`: the enumeration always, the common
// records (with their value sets) only for the whole plan, the status records
// from PLAN_RSC_STAT on, the current servers with the whole plan.
int gather_resources(Plan plan, CMD_CLS_MAP *map, APICL_HANDLE h) {
    int ret = getrscname(map, h);
    if (ret != 0) {
        RSTD_TRACE2(1, "getrscname() failed(%d).", ret);
        return ret;
    }
    // For this plan the names in each group's enumeration are enough, so the status lists stay
    // unfilled and rstd_get_current_rscsrv would find nothing in them.
    if (plan == PLAN_RSC_NAMES) return 0;
    // The call sits behind the plan test, so PLAN_RSC_STAT skips the common records and goes
    // straight to the status records.
    if (plan == PLAN_RSC && (ret = getrscinfo(map, h)) != 0) {
        RSTD_TRACE2(1, "getrscinfo() failed(%d).", ret);
        return ret;
    }
    if ((ret = getrscstat(map, h)) != 0) {
        RSTD_TRACE2(1, "getrscstat() failed(%d).", ret);
        return ret;
    }
    return plan == PLAN_RSC ? getcurrentsv_rsc(map) : 0;
}

// Needs the servers gathered first, since getmonstat takes their count. No groups are fetched for
// monitors.
int gather_monitors(CMD_CLS_MAP *map, APICL_HANDLE h) {
    int ret = getmonname(&map->monmap, h);
    if (ret != 0) {
        RSTD_TRACE2(1, "getmonname() failed(%d).", ret);
        return ret;
    }
    if ((ret = getmoninfo(map, h)) != 0) {
        RSTD_TRACE2(1, "getmoninfo() failed(%d).", ret);
        return ret;
    }
    if ((ret = getmonstat(&map->monmap, map->srvmap.num, h)) != 0) RSTD_TRACE2(1, "getmonstat() failed(%d).", ret);
    return ret;
}

// Stops at the first failing step and returns that client code unchanged, so the caller can tell a
// lost connection from other errors. The map may then be partly filled; releasing it is left to
// whoever allocated it.
int run_plan(Plan plan, CMD_CLS_MAP *map, APICL_HANDLE h) {
    int ret = 0;
    switch (plan) {
    case PLAN_NONE:
        return 0;
    case PLAN_CLS:
        if ((ret = getclsinfo(map, h)) != 0) {
            RSTD_TRACE2(1, "getclsinfo() failed(%d).", ret);
            return ret;
        }
        if ((ret = getclsstat(map, h)) != 0) RSTD_TRACE2(1, "getclsstat() failed(%d).", ret);
        return ret;
    case PLAN_SRV:
        return gather_servers(map, h);
    case PLAN_GRP:
    case PLAN_RSC_NAMES:
    case PLAN_RSC_STAT:
    case PLAN_RSC:
        // The order is fixed: groups need the server count, and resources are stored inside the
        // group entries. PLAN_GRP ends after the groups.
        if ((ret = gather_servers(map, h)) != 0) return ret;
        if ((ret = gather_groups(map, h)) != 0) return ret;
        if (plan != PLAN_GRP) ret = gather_resources(plan, map, h);
        return ret;
    case PLAN_MON:
        if ((ret = gather_servers(map, h)) != 0) return ret;
        return gather_monitors(map, h);
    }
    return ret;
}

// Copies at most 31 characters of src and the NUL into a 32-byte field.
void copy32(char *dst, const char *src) { std::snprintf(dst, 32, "%s", src); }

}  // namespace

extern "C" {

// May be called before every request: the flag is set only on success, so a failed initialisation
// is tried again at the next call and a successful one is not repeated.
int rstd_api_init(void) {
    if (api_init_flg) {
        RSTD_TRACE2(16, "apicl_init() skiped(already executed).");
        return 0;
    }
    int ret = apicl_init("rstd");
    if (ret != 0) {
        RSTD_TRACE2(1, "apicl_init() failed(%d).", ret);
        return RSTD_ERROR_API_INIT;
    }
    api_init_flg = 1;
    RSTD_TRACE2(16, "apicl_init() executed.");
    return 0;
}

// In RSTD_CONN_OWN mode the new handle goes to *handle_tmp and the caller must close it. In the
// shared mode *handle_tmp is not touched and the handle is kept in _handle_inf.
int rstd_api_connect(int rstd_conn_mode, APICL_HANDLE *handle_tmp) {
    int ret = 0;
    if (rstd_conn_mode == RSTD_CONN_OWN) {
        ret = apicl_connect_ib("localhost", handle_tmp);
        if (ret != 0) {
            *handle_tmp = nullptr;
            RSTD_TRACE2(1, "apicl_connect_ib() failed(%d).", ret);
            return RSTD_ERROR_API_CONNECT;
        }
        RSTD_TRACE2(16, "apicl_connect_ib() success(0x%08x).", hval(*handle_tmp));
        return 0;
    }
    // The flag is trusted without probing the connection; a dead one shows up only when a later
    // gather call fails.
    if (api_infconn_flg) {
        RSTD_TRACE2(16, "apicl_connect_ib() skiped(already executed(0x%08x)).", hval(_handle_inf));
        return 0;
    }
    ret = apicl_connect_ib("localhost", &_handle_inf);
    if (ret != 0) {
        _handle_inf = nullptr;
        RSTD_TRACE2(1, "apicl_connect_ib() failed(%d).", ret);
        return RSTD_ERROR_API_CONNECT;
    }
    api_infconn_flg = 1;
    RSTD_TRACE2(16, "apicl_connect_ib() success(0x%08x).", hval(_handle_inf));
    return 0;
}

// Can be called repeatedly, also when nothing is open. Clearing the flag is what makes the next
// shared connect open a new connection.
void rstd_api_close_shared(void) {
    if (_handle_inf != nullptr) apicl_close(_handle_inf);
    _handle_inf = nullptr;
    api_infconn_flg = 0;
}

// Closes the connection before ending the library, and skips the latter if initialisation never
// succeeded. Afterwards rstd_api_init starts afresh.
void rstd_api_term(void) {
    rstd_api_close_shared();
    if (!api_init_flg) return;
    apicl_term("rstd");
    api_init_flg = 0;
}

// Fills a map that the caller supplies and later releases. Client codes are reduced to RSTD errors
// here, and the detailed code survives only in the trace.
int rstd_get_cls_all_info(CMD_CLS_MAP *pclsmap, int reqcode, int rstd_conn_mode) {
    int result = 0;
    APICL_HANDLE own = nullptr;
    APICL_HANDLE h = nullptr;
    int ret = rstd_api_init();
    if (ret != 0) {
        RSTD_TRACE2(1, "rstd_api_init() failed(%d).", ret);
        return RSTD_ERROR_API_INIT;
    }
    ret = rstd_api_connect(rstd_conn_mode, &own);
    if (ret != 0) {
        RSTD_TRACE2(1, "rstd_api_connect() failed(%d).", ret);
        return RSTD_ERROR_API_CONNECT;
    }
    // The shared connect leaves own null, so the handle has to be taken from the global in that
    // mode.
    h = rstd_conn_mode == RSTD_CONN_OWN ? own : _handle_inf;
    // Initialisation and connection come first even for PLAN_NONE, so a metrics request also fails
    // when the information base cannot be reached.
    ret = run_plan(plan_of(reqcode), pclsmap, h);
    // AC_ERROR_SOCK, for example, becomes RSTD_ERROR_API_CONNECT, on which the query worker closes
    // the shared connection; a code outside lost_connection becomes RSTD_ERROR_API_EXEC and the
    // connection is kept.
    if (ret != 0) result = lost_connection(ret) ? RSTD_ERROR_API_CONNECT : RSTD_ERROR_API_EXEC;
    // Runs after a failed plan as well, so a private connection does not outlive the call.
    if (rstd_conn_mode == RSTD_CONN_OWN && own != nullptr) {
        apicl_close(own);
        RSTD_TRACE2(16, "apicl_close() success(handle_inf_tmp).");
    }
    return result;
}

// c_srvname must have room for 256 bytes. It is written in either case: with the current server,
// or with "-" when no status record has the name.
int rstd_get_current_grpsrv(CMD_CLS_MAP *pclsmap, const char *grpname, char *c_srvname) {
    int k = 0;
    // Walks backwards from the tail, so the k in the trace counts from the end of the list. The
    // walk stops at num records even if the links go on.
    for (CMD_GRP_STAT *n = pclsmap->grpmap.pstail; n != nullptr && k < pclsmap->grpmap.num; n = n->prev, ++k) {
        if (n->pstat != nullptr && std::strcmp(n->pstat->name, grpname) == 0) {
            std::snprintf(c_srvname, 256, "%s", n->srvname);
            RSTD_TRACE2(8, "grp%d(%s) current=%s", k, grpname, c_srvname);
            return 0;
        }
    }
    std::strcpy(c_srvname, "-");
    return RSTD_ERROR_NOT_EXIST_GRP;
}

// Needs a map gathered with PLAN_RSC, the plan that runs getcurrentsv_rsc. c_srvname must hold 256
// bytes and gets "-" if no group has the resource.
int rstd_get_current_rscsrv(CMD_CLS_MAP *pclsmap, const char *rscname, char *c_srvname) {
    bool found = false;
    for (CMD_GRP_INFO *g = pclsmap->grpmap.pitail; g != nullptr; g = g->prev) {
        int k = 0;
        for (CMD_RSC_STAT *n = g->rscmap.pstail; n != nullptr; n = n->prev, ++k) {
            if (n->pstat != nullptr && std::strcmp(n->pstat->name, rscname) == 0) {
                std::snprintf(c_srvname, 256, "%s", n->srvname);
                RSTD_TRACE2(8, "rsc%d(%s) current=%s", k, rscname, c_srvname);
                found = true;
                // If several groups list the name, the one visited last wins: with groups A, B, C
                // linked in that order and matches in B and C, C is read first and B's server is
                // returned.
                break;  // the search goes on with the next group
            }
        }
    }
    if (found) return 0;
    std::strcpy(c_srvname, "-");
    return RSTD_ERROR_NOT_EXIST_RSC;
}

// Uses only the enumeration, so any plan that gathers resources will do. Both output fields must
// be 32 bytes, and a longer name is cut to 31 characters. rscname must be writable, as it is
// overwritten when nothing matches.
int rstd_get_rsc_info(CMD_CLS_MAP *pclsmap, char *rscname, char *type_name, char *grp_name) {
    for (CMD_GRP_INFO *g = pclsmap->grpmap.pitail; g != nullptr; g = g->prev) {
        // A group without an enumeration is skipped by the null test.
        for (int k = 0; k < g->rscmap.num && g->rscmap.pname != nullptr; ++k) {
            if (std::strcmp(g->rscmap.pname[k].name, rscname) != 0) continue;
            copy32(type_name, g->rscmap.pname[k].type);
            RSTD_TRACE2(16, "set select resource type(%s %s).", rscname, type_name);
            copy32(grp_name, g->pinfo != nullptr ? g->pinfo->name : "");
            RSTD_TRACE2(16, "set select resource group(%s %s).", rscname, grp_name);
            return 0;
        }
    }
    RSTD_TRACE2(16, "is not select resource(%s).", rscname);
    std::strcpy(rscname, "-");
    std::strcpy(grp_name, "-");
    return RSTD_ERROR_NOT_EXIST_RSC;
}

// On entry *size is the capacity of the buffer in bytes; on success it becomes the size reported
// by the reader, and on failure it keeps its value.
int rstd_mtrc_get_grp(int reqcode, TELEM_MTRC_UPTIME_INFO *pmtrc_uptime_info, const char *name, int *size) {
    RSTD_TRACE2(16, "metrics info of group get for req : %d.", reqcode);
    // A named group asks for one record and an empty or null name for the whole buffer; the next
    // line caps the request at the capacity.
    int sz = (name != nullptr && *name != '\0') ? static_cast<int>(sizeof(TELEM_MTRC_UPTIME_INFO)) : *size;
    if (sz > *size) sz = *size;
    int ret = telem_mtrc_get_grp_uptime(name != nullptr ? name : "", pmtrc_uptime_info, &sz);
    if (ret != 0) {
        RSTD_TRACE2(1, "telem_mtrc_get_grp_uptime() failed(%d).", ret);
        return RSTD_ERROR_API_EXEC;
    }
    *size = sz;
    RSTD_TRACE2(16, "telem_mtrc_get_grp_uptime() success.");
    return 0;
}

// pmtrc_config must be at least RSTD_APPLYTIME_SIZE bytes, because the last of them is written
// after a successful read.
int rstd_mtrc_get_config(int reqcode, char *pmtrc_config) {
    RSTD_TRACE2(16, "metrics info of config get for req : %d.", reqcode);
    int ret = telem_mtrc_get_applytime(pmtrc_config);
    if (ret != 0) {
        RSTD_TRACE2(1, "telem_mtrc_get_applytime() failed(%d).", ret);
        return RSTD_ERROR_API_EXEC;
    }
    // Guarantees an end to the string before it is traced and put into the reply.
    pmtrc_config[RSTD_APPLYTIME_SIZE - 1] = '\0';
    RSTD_TRACE2(16, "telem_mtrc_get_applytime() success. applytime = %s", pmtrc_config);
    return 0;
}

// Takes over pdata, which must come from malloc or calloc as it is freed here. The return value is
// the JSON text, built for failures too, so the caller gets an error reply instead of nothing.
void *rstd_get_clsinfo_thread(void *pdata) {
    auto *in = static_cast<VTQRSTD_API_IN *>(pdata);
    const int reqcode = in->reqcode;
    const char *name = in->name;
    RSTD_TRACE2(16, "reqcode : %d", reqcode);
    RSTD_TRACE2(16, "name : %s", name);

    // The zeroed map gives the gather steps null lists and zero counts to start from.
    CMD_CLS_MAP *map = static_cast<CMD_CLS_MAP *>(std::calloc(1, sizeof(CMD_CLS_MAP)));
    char applytime[RSTD_APPLYTIME_SIZE] = {0};
    TELEM_MTRC_UPTIME_INFO *uptimes = nullptr;
    int count = 0;
    int s_flg = 0;
    int result = 0;
    char *json = nullptr;

    if (map == nullptr) {
        RSTD_TRACE2(1, "calloc() failed(%d).", errno);
        result = RSTD_ERROR_ALLOC;
    } else if ((result = rstd_get_cls_all_info(map, reqcode, RSTD_CONN_SHARED)) != 0) {
        RSTD_TRACE2(1, "rstd_get_cls_all_info() failed(%d).", result);
    } else {
        switch (reqcode) {
        case REQ_RSTAPI_CLS_GET_STS:
        case REQ_RSTAPI_CLS_GET_RATIO:
            s_flg = 0;
            break;
        case REQ_RSTAPI_SVR_GET_STS: case REQ_RSTAPI_SVR_GET_ENUM:
        case REQ_RSTAPI_GRP_GET_STS: case REQ_RSTAPI_GRP_GET_ENUM: case REQ_RSTAPI_GRP_GET_RSCENUM:
        case REQ_RSTAPI_RES_GET_STS: case REQ_RSTAPI_RES_GET_ENUM:
        case REQ_RSTAPI_MON_GET_STS: case REQ_RSTAPI_MON_GET_ENUM:
            // An empty name and the literal "name" both select every object; "grp1" would set
            // s_flg to 1. An object really called "name" therefore cannot be selected alone.
            if (name[0] == '\0' || std::strcmp(name, "name") == 0) {
                s_flg = 0;
                RSTD_TRACE2(16, "get all object sts.");
            } else {
                s_flg = 1;
                RSTD_TRACE2(16, "get specified object sts(%s).", name);
            }
            break;
        case REQ_RSTAPI_MTRC_GET_GRP_UPTIME: {
            int size = 0;
            if (name[0] != '\0') {
                count = 1;
                RSTD_TRACE2(16, "get specified group info(%s).", name);
            } else {
                RSTD_TRACE2(16, "get all groups metrics info.");
                // A null buffer with size 0 asks only for the number of bytes needed.
                int r = telem_mtrc_get_grp_uptime("", nullptr, &size);
                if (r != 0) {
                    RSTD_TRACE2(1, "telem_mtrc_get_grp_uptime() failed(%d). Error getting size.", r);
                    result = RSTD_ERROR_API_EXEC;
                    break;
                }
                RSTD_TRACE2(16, "telem_mtrc_get_grp_uptime() success. size = %d.", size);
                // Integer division drops a partial record: a size worth three and a half records
                // gives a count of 3.
                count = size > 0 ? size / static_cast<int>(sizeof(TELEM_MTRC_UPTIME_INFO)) : 0;
                RSTD_TRACE2(16, "number of groups is %d.", count);
            }
            if (count == 0) break;  // no records: an empty list
            // The buffer holds whole records only, and the size handed to the
            // reader is the buffer's own, so a size that is no multiple of a
            // record (or records added since the size query) cannot overrun it.
            size = count * static_cast<int>(sizeof(TELEM_MTRC_UPTIME_INFO));
            uptimes = static_cast<TELEM_MTRC_UPTIME_INFO *>(std::calloc(static_cast<size_t>(count),
                                                                        sizeof(TELEM_MTRC_UPTIME_INFO)));
            if (uptimes == nullptr) {
                RSTD_TRACE2(1, "malloc() failed(%d).", errno);
                result = RSTD_ERROR_ALLOC;
                break;
            }
            RSTD_TRACE2(16, "malloc(%d:pmtrc_uptime_info) success.", size);
            // size goes in as capacity and comes back as the bytes filled. With room for 5 records
            // and 3 returned, count drops to 3 below.
            int r = rstd_mtrc_get_grp(reqcode, uptimes, name, &size);
            if (r != 0) {
                RSTD_TRACE2(1, "rstd_mtrc_get_grp() failed(%d).", r);
                result = RSTD_ERROR_API_EXEC;
            } else {
                // Groups gone since the size query leave no empty records.
                count = std::min(count, size / static_cast<int>(sizeof(TELEM_MTRC_UPTIME_INFO)));
            }
            break;
        }
        case REQ_RSTAPI_MTRC_GET_CF_LASTAPPLIED: {
            int r = rstd_mtrc_get_config(reqcode, applytime);
            if (r != 0) {
                RSTD_TRACE2(1, "rstd_mtrc_get_config() failed(%d).", r);
                result = RSTD_ERROR_API_EXEC;
            }
            break;
        }
        // Action codes such as REQ_RSTAPI_GRP_ACT_STOP land here as well: they have a plan and are
        // gathered, but this worker refuses them.
        default:
            result = RSTD_ERROR_BAD_REQUEST;
            break;
        }
    }

    // Must precede the releases below, since the builders read map, uptimes and name. After a
    // failure they get null data and only the result code counts.
    if (reqcode == REQ_RSTAPI_MTRC_GET_GRP_UPTIME)
        json = rstd_mk_json_str_grp(reqcode, result, result == 0 ? uptimes : nullptr, result == 0 ? count : 0);
    else if (reqcode == REQ_RSTAPI_MTRC_GET_CF_LASTAPPLIED)
        json = rstd_mk_json_str_config(reqcode, result, result == 0 ? applytime : nullptr);
    else
        json = rstd_mk_json_str(reqcode, result, result == 0 ? map : nullptr, result == 0 ? s_flg : 0,
                                result == 0 ? name : nullptr);
    RSTD_TRACE2(16, "json_str(%s).", json != nullptr ? json : "");

    // If the connect itself failed, the flag is already 0 and there is nothing to close.
    if (result == RSTD_ERROR_API_CONNECT && api_infconn_flg) {
        rstd_api_close_shared();
        RSTD_TRACE2(16, "api ret(%d) is inf connection closed.", result);
    }
    if (map != nullptr) {
        freecls(map);
        std::free(map);
        RSTD_TRACE2(16, "freecls(&clsmap) success.");
    }
    if (uptimes != nullptr) {
        std::free(uptimes);
        RSTD_TRACE2(16, "free(pmtrc_uptime_info) success.");
    }
    // Released last because name is read from it until the reply has been built.
    std::free(in);
    RSTD_TRACE2(16, "free(pindata) success.");
    return json;
}

}  // extern "C"
