// Configuration requests of the information base server (part one):
// cluster-wide settings, servers, server groups, exclusion rules,
// heartbeats, network partitions and the forced stop. Each handler re-reads
// the configuration first (all but code 40), answers a record of
// rc_api_conf_dat.h allocated with malloc (owned by the caller on success;
// none on failure) and takes no lock of its own. Codes 18, 35 and 51 ask the
// server concerned by peer talk (version, installation, CPU frequency state).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "rc_api_conf_dat.h"
#include "rc_api_trace.h"
#include "rc_gmint.h"

// ---- cluster-wide settings (codes 16, 17, 29, 30, 36, 41, 56, 66) -----------------
int rc_api_get_vtq_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_vtqadd_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mdagent_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mdagentadd_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_mgipinfo(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_vtq_info_ex(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_vtqadd_info_ex(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_vtqjra_info(void *idata, int idatasize, void **odata, int *odatasize);

// ---- servers, server groups, exclusion rules (18, 35, 51, 54, 55, 62, 79, 80) -----
int rc_api_get_srv_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_srv_info_ex(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_srvadd_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_enum_srvgrp(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_enum_srvgrp_srv(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_enum_grp_srvgrp(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_enum_xclrule(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_enum_xclrule_grp(void *idata, int idatasize, void **odata, int *odatasize);

// ---- heartbeats, network partitions, forced stop (22, 40, 42, 43, 82, 89) ----------
int rc_api_get_ic_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_enum_np(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_np_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_np_ping_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_np_http_info(void *idata, int idatasize, void **odata, int *odatasize);
int rc_api_get_fst_info(void *idata, int idatasize, void **odata, int *odatasize);

// ---- helpers shared by the configuration handlers ------------------------------------
namespace confapi {

// Re-reads the configuration; a failure is logged and the request goes on.
void reload(const char *label);

// A text of the input: up to its first NUL, no further than `width` bytes
// from `offset` nor than the input's end.
std::string input_text(const void *idata, int idatasize, int offset, int width);

// A table of rows for rc_xmllib_getvalues. Int rows land in a 32-bit field
// or, for the 16-bit fields, in a local that store16() copies out (low 16
// bits). Each row carries the label of its trace line.
class Rows;

// What one request's rows read last, kept while the configuration library's
// serial holds (xmllib_config_serial): a request that reads the same paths
// with the same defaults again is answered from it without a lookup. Only a
// successful read is kept; a table of other paths simply reads and replaces.
class RowsMemo {
public:
    RowsMemo() = default;
    RowsMemo(const RowsMemo &) = delete;
    RowsMemo &operator=(const RowsMemo &) = delete;

private:
    friend class Rows;
    std::mutex mu_;
    unsigned long serial_ = 0;
    bool valid_ = false;
    std::vector<std::string> keys_;   // path and default of each row
    std::vector<std::string> bytes_;  // what each row's buffer held after the read
};

class Rows {
public:
    void str(const std::string &path, char *buf, int size, const char *defv, const char *label);
    void i32(const std::string &path, void *field, const char *defv, const char *label);
    void u16(const std::string &path, uint16_t *field, const char *defv, const char *label);
    // Reads the rows in order: 0 or the answer of rc_xmllib_getvalues. With
    // a memo, rows read under the current serial are copied from it.
    int read(RowsMemo *memo = nullptr);
    // One output line per row: "  [o] <label>: <value>".
    void trace(RcApiTraceBlock &blk) const;

private:
    struct Row {
        RC_XMLGETVALS v;
        const char *label;
        uint16_t *field16;
        int local;
    };
    static std::string key_of(const Row &r);
    bool from_memo(RowsMemo &memo, unsigned long serial);
    void to_memo(RowsMemo &memo, unsigned long serial) const;
    std::vector<Row> rows_;
};

// Allocates a zeroed reply of `size` bytes; logs "<what>(%d) failed(%d)."
// under `label` when that fails.
void *alloc_reply(const char *label, size_t size, const char *what = "malloc");

// Maps a failed listing to its result (0 for ok and none).
int list_failure(gmint::ListResult r);

// Hands a {num, VTQ_NAME[]} list over as a malloc'd reply.
int name_list_reply(const char *label, const std::vector<VTQ_NAME> &recs, void **odata, int *odatasize);
void trace_names(RcApiTraceBlock &blk, const std::vector<VTQ_NAME> &recs);

}  // namespace confapi
