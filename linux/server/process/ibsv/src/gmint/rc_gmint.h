// Configuration access layer of the information base server.
//
// Every request handler reads the cluster configuration through these calls.
// The layer keeps no state and caches nothing: each call asks the
// configuration library afresh (so it sees the configuration current at that
// moment), runs on the calling thread and takes no lock. Memory it allocates
// for itself is freed before it returns, on every path.
//
// Configuration paths used (an "elem@name" step selects the element whose
// name attribute equals name literally):
//   servers          names under /root/server, /root/server@<s>/priority (int), .../comment
//   groups           names under /root/group, /root/group@<g>/type, /root/group@<g>/resource
//                    (entries "<type>@<name>")
//   resources        type words under /root/resource/types, names under /root/resource/<type>
//   monitors         /root/monitor/types, /root/monitor/<type>
//   heartbeats       /root/heartbeat/types, /root/heartbeat/<type>
//   resolutions      /root/networkpartition/types, /root/networkpartition/<type>
//   server groups    /root/servergroup, /root/servergroup@<x>/policy@<s>/order (int)
//   exclusion rules  /root/xclrule, /root/xclrule@<x>/order (int)
//
// Names: a server name is shorter than 256 bytes, every other object name
// and type word shorter than 32 (RC_GMINT_OBJNAME_MAX). A name matches only
// when it equals a configured one byte for byte.
//
// Names that reach this layer from clients or peers are never put into a
// configuration path unchecked: a name that is empty or holds '/', '@' or a
// control character is refused with RC_ERROR_NAME before any lookup
// (rc_gmint_check_name), so it can neither select another element nor another
// key.
//
// Results: 0 or an RC_ERROR_* code (rc_api_dat.h); a configuration library
// result never leaks out, except from rc_xmllib_enumvalue, which answers the
// library's own VTQ_XMLERR_* codes. Every failure writes one level-1 line of
// the daemon's trace (label = the function's short name, e.g. "gi_chgmontype").
// Output buffers are the caller's; on failure they hold what was copied
// before the failure and callers use none of it.
#pragma once

#include "rc_api_dat.h"

#ifdef __cplusplus
extern "C" {
#endif

// Module word of the layer's trace lines.
#define RC_GMINT_FILE "src/gmint"

#define RC_GMINT_SRVNAME_MAX 256  // a server name is shorter than this
#define RC_GMINT_OBJNAME_MAX 32   // any other object name or type word is shorter
#define RC_XMLGETVALS_PATH_LEN 1024

// ---- name checks --------------------------------------------------------------
// 0 when `name` may be put into a configuration path as a selector: not NULL,
// not empty, no '/', '@' or control character. Else RC_ERROR_NAME (no trace:
// the caller writes its own line).
int rc_gmint_check_name(const char *name);

// Each checks that an object of its kind named `name` is configured and tells
// its type. RC_ERROR_NAME: absent, unsafe (see above), too long, not
// configured, or no object of the kind configured at all. RC_ERROR_XML: other
// configuration failures, a type word (or group name) of 32 bytes or more.
// RC_ERROR_ALLOC: memory.
//   srvtype, when given, receives "" (servers have no type).
int rc_gmint_chgsrvtype(const char *srvname, char *srvtype);
//   grptype (32 bytes), when given, receives /root/group@<name>/type; a group
//   without a configured type gets "".
int rc_gmint_chggrptype(const char *grpname, char *grptype);
//   rsctype (32 bytes, required) receives the type word under which the
//   resource is listed (the first listed type wins); grpname (32 bytes), when
//   given, the group that holds it. A resource in no group: RC_ERROR_XML.
int rc_gmint_chgrsctype(const char *rscname, char *rsctype, char *grpname);
// Re-reads the configuration and answers in *rscstartable whether the
// resource `rsctype`@`rscname` may start on `srvname`: 1 when
// /root/resource/<type>@<name>/policy lists no server ("policy is all
// servers startable by the group.", level 8) or lists `srvname`, else 0.
// 0, RC_ERROR_PARAM (a name that cannot be a selector, see
// rc_gmint_check_name, or no answer place), RC_ERROR_XML (the re-read or the
// listing failed), RC_ERROR_ALLOC. Nothing in the daemon calls it.
int rc_gmint_checkrsc_policy(const char *rscname, const char *rsctype, const char *srvname, int *rscstartable);
int rc_gmint_chgmontype(const char *monname, char *montype);  // montype 32 bytes, may be NULL
int rc_gmint_chgictype(const char *icname, char *ictype);     // heartbeat type, 32 bytes, may be NULL
int rc_gmint_chgnptype(const char *npname, char *nptype);     // resolution type, 32 bytes, may be NULL

// ---- server ids ------------------------------------------------------------------
// The priority id of a server: 0 to servers - 1. A server that is not
// configured, or an id out of range: RC_ERROR_XML (*id holds the value read).
int rc_gmint_chgsrvid(const char *name, int *id);
// The name (256 bytes) of the server whose priority id is `id`; none or out of
// range: RC_ERROR_XML.
int rc_gmint_chgsrvname(int id, char *name);
// The order (0 = first) of server `name` in the failover policy of server
// group `srvgrpname`: 0 to members - 1, else RC_ERROR_XML.
int rc_gmint_chgsrvgrp_srvid(const char *name, const char *srvgrpname, int *id);

// ---- configuration utilities ---------------------------------------------------------
// The names listed under `path` as a double-NUL list. Answers VTQ_XMLERR_*:
// buffp NULL: *sizep = bytes needed (sum of name lengths + 1 each, + 1), 0.
// buffp given and *sizep too small: *sizep = needed, VTQ_XMLERR_OTHER.
// Otherwise the list is written and *sizep left as it was, 0. Nothing
// configured: VTQ_XMLERR_NOTEXIST_PATH.
int rc_xmllib_enumvalue(const char *path, char *buffp, int *sizep);

// One row of a value table; a row with an empty path ends the table.
typedef struct _RC_XMLGETVALS {
    char path[RC_XMLGETVALS_PATH_LEN];  // configuration path
    int type;                           // 0 string (VTQ_XMLTYPE_STRING), 1 int32 (VTQ_XMLTYPE_INT)
    void *buff;                         // destination: char[size] or int32; NULL: a size query
    int size;                           // bytes of the destination (passed to the library by address)
    const char *defv;                   // default text used when the path is not configured, or NULL
} RC_XMLGETVALS;

// Reads every row from the first to the one with an empty path: 0, or
// RC_ERROR_XML at the first failing row (rows before keep what they read,
// rows after are untouched). A path that is not configured takes its default:
// a string copied whole (one that does not fit its buffer fails), an int
// converted in base 10 (text after the number or a value outside int64
// fails). A configured value that does not fit fails without a trace line;
// a value is never cut short.
int rc_xmllib_getvalues(RC_XMLGETVALS *prop);

// Fills `vtqname` (zeroed first) for object `name` listed under `path`:
// name, comment (<path>@<name>/comment, "" by default), type
// (<path>@<name>/type, "" by default; not for /root/server and
// /root/servergroup), priority (/root/xclrule only: <path>@<name>/order,
// required). Paths: /root/server (names < 256 bytes), /root/group,
// /root/resource/..., /root/monitor/..., /root/heartbeat/...,
// /root/networkpartition/..., /root/servergroup..., /root/xclrule...
// (names < 32 bytes). Another path: RC_ERROR_OTHER; a name too long:
// RC_ERROR_XML; an unsafe name: RC_ERROR_NAME; a failed read: RC_ERROR_XML.
int rc_xmllib_getvtqname(const char *path, const char *name, VTQ_NAME *vtqname);

// qsort comparators: VTQ_NAME records by name (byte order, ascending);
// records whose first field is an int32, by that int (ascending).
int rc_xmllib_sortvtqname(const void *pcomp1, const void *pcomp2);
int rc_xmllib_sortmdwork(const void *pcomp1, const void *pcomp2);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace gmint {

// Outcome of listing the names under a path.
enum class ListResult {
    ok,    // names read (possibly none)
    none,  // nothing configured (VTQ_XMLERR_NOTEXIST_PATH)
    xml,   // another configuration failure (traced)
    alloc  // memory (traced)
};

// The names listed under `path`, in list order. Failures write their line
// under `label` ("xmllib_enum_value(%s) failed(%#x)." or "malloc(%d) failed(%d).").
ListResult list_names(const char *label, const std::string &path, std::vector<std::string> &names,
                      int *xmlret = nullptr);

}  // namespace gmint
#endif
