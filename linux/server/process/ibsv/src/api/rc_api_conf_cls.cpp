// Cluster-wide settings (codes 16, 17, 29, 30, 36, 41, 56, 66) and the
// helpers of the configuration handlers.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ibsv.h"
#include "rc_api.h"
#include "rc_api_conf.h"
#include "rc_trace.h"
#include "vtqipc.h"
#include "vtqxml.h"

namespace {
const char *const kFile = "src/api";
// Stays a macro so that __LINE__ is the line of the call. The label comes first here but reaches
// rc_trace after the source name and the line.
#define CF_TRACE(label, level, ...) rc_trace((level), 0, kFile, __LINE__, (label), __VA_ARGS__)
}  // namespace

// ---- helpers ---------------------------------------------------------------------------
namespace confapi {

// A failed reload is logged and not returned, so each handler goes on to its reads whatever the
// outcome.
void reload(const char *label) {
    int ret = xmllib_reload_config();
    if (ret != 0) CF_TRACE(label, 1, "xmllib_reload_config() failed(%d).", ret);
}

// Takes a fixed-width text field out of a request. The field may be cut short by the end of the
// input or lack a terminator; a null input or one that ends at or before the offset gives an empty
// string.
std::string input_text(const void *idata, int idatasize, int offset, int width) {
    if (idata == nullptr || idatasize <= offset) return std::string();
    // The check above makes this difference positive, so the cast cannot wrap. With idatasize 40,
    // offset 32 and width 32, avail is 8 and at most 8 bytes are looked at.
    size_t avail = static_cast<size_t>(idatasize - offset);
    size_t n = avail < static_cast<size_t>(width) ? avail : static_cast<size_t>(width);
    const char *p = static_cast<const char *>(idata) + offset;
    // strnlen stops at the first zero byte or after n bytes, so padding is dropped and nothing
    // beyond the input is read.
    return std::string(p, strnlen(p, n));
}

namespace {
void set_path(RC_XMLGETVALS &v, const std::string &path) {
    // Together with the strict size comparison below, the zero fill leaves at least one zero byte
    // after the text, so a stored path is terminated.
    std::memset(v.path, 0, sizeof v.path);
    // Paths are built from checked names of bounded length; one that would
    // not fit is left empty, which ends the table early and is caught below.
    if (path.size() < sizeof v.path) std::memcpy(v.path, path.data(), path.size());
}
}  // namespace

// Queues a string row; nothing is read until read() runs. The row keeps the pointers, so the
// buffer, default and label must outlive both read() and trace(). The memo saves and restores all
// size bytes, so size must not exceed the real buffer. A null label keeps the row out of the
// trace.
void Rows::str(const std::string &path, char *buf, int size, const char *defv, const char *label) {
    Row r{};
    set_path(r.v, path);
    r.v.type = VTQ_XMLTYPE_STRING;
    r.v.buff = buf;
    r.v.size = size;
    r.v.defv = defv;
    r.label = label;
    rows_.push_back(r);
}

// The void pointer accepts signed and unsigned fields alike, and the compiler does not check their
// width. The field must be four bytes wide, because the read, the memo and the trace all work on
// four bytes.
void Rows::i32(const std::string &path, void *field, const char *defv, const char *label) {
    Row r{};
    set_path(r.v, path);
    r.v.type = VTQ_XMLTYPE_INT;
    r.v.buff = field;
    r.v.size = 4;
    r.v.defv = defv;
    r.label = label;
    rows_.push_back(r);
}

// Queues an integer row for a two-byte field. The value is read four bytes wide into the row's own
// `local` and narrowed afterwards; reading straight into the field would overwrite whatever
// follows it in the record.
void Rows::u16(const std::string &path, uint16_t *field, const char *defv, const char *label) {
    Row r{};
    set_path(r.v, path);
    r.v.type = VTQ_XMLTYPE_INT;
    // push_back stores a copy of r, so an address of r.local taken here would refer to this
    // function's variable and not to the stored row.
    r.v.buff = nullptr;  // pointed at `local` once the table stops growing
    r.v.size = 4;
    r.v.defv = defv;
    r.label = label;
    r.field16 = field;
    rows_.push_back(r);
}

// Builds the identity of a row for the memo from path, type, size and default. Buffer addresses
// and labels are left out, so values kept for one record can fill another one allocated later.
std::string Rows::key_of(const Row &r) {
    std::string k(r.v.path, strnlen(r.v.path, sizeof r.v.path));
    // The zero byte separates the path from the numbers behind it, as a path cut by strnlen cannot
    // contain one.
    k += '\0';
    k += std::to_string(r.v.type) + ':' + std::to_string(r.v.size);
    // The equals sign tells a null default from an empty one: the numbers end the key for null,
    // while an empty default adds a bare "=". A default of "0" adds "=0", so changing a default
    // also invalidates the kept values.
    if (r.v.defv != nullptr) k.append("=").append(r.v.defv);
    return k;
}

// Copies the kept values into the rows' buffers when they were read under
// `serial` for the same rows.
bool Rows::from_memo(RowsMemo &memo, unsigned long serial) {
    // Held through the comparison and the copying, so a concurrent to_memo() cannot replace the
    // bytes between the two.
    std::lock_guard<std::mutex> g(memo.mu_);
    if (!memo.valid_ || memo.serial_ != serial || memo.keys_.size() != rows_.size()) return false;
    // All keys are compared before the first byte is copied. A mismatch in a late row therefore
    // leaves the buffers untouched for the full read that follows.
    for (size_t i = 0; i < rows_.size(); ++i)
        if (memo.keys_[i] != key_of(rows_[i])) return false;
    for (size_t i = 0; i < rows_.size(); ++i) {
        Row &r = rows_[i];
        const std::string &b = memo.bytes_[i];
        if (r.field16 != nullptr) {
            // The memo holds the wide value for a 16-bit row, so it passes through `local` and is
            // narrowed just as after a real read.
            std::memcpy(&r.local, b.data(), sizeof r.local);
            *r.field16 = static_cast<uint16_t>(static_cast<unsigned>(r.local) & 0xffffu);
        } else {
            // The size is part of the key that has just matched, so the kept string has exactly
            // the length of this row's buffer.
            std::memcpy(r.v.buff, b.data(), b.size());
        }
    }
    return true;
}

// Keeps what the rows read, unless the trees changed since `serial` was
// taken (the values might then mix two configurations).
void Rows::to_memo(RowsMemo &memo, unsigned long serial) const {
    // The serial was taken before the values were read. If it was 7 then and is 8 now, nothing is
    // stored and the memo keeps its earlier content; the caller still uses the values it read.
    if (xmllib_config_serial() != serial) return;
    // The copies are built before the lock is taken, so other threads wait just for the moves
    // below and not for the allocations.
    std::vector<std::string> keys, bytes;
    keys.reserve(rows_.size());
    bytes.reserve(rows_.size());
    for (const auto &r : rows_) {
        keys.push_back(key_of(r));
        // The wide value is kept for a 16-bit row, since from_memo() copies back sizeof r.local
        // bytes. The other rows keep their whole buffer, including the bytes after a string's
        // terminator.
        if (r.field16 != nullptr)
            bytes.emplace_back(reinterpret_cast<const char *>(&r.local), sizeof r.local);
        else
            bytes.emplace_back(static_cast<const char *>(r.v.buff), static_cast<size_t>(r.v.size));
    }
    std::lock_guard<std::mutex> g(memo.mu_);
    memo.keys_ = std::move(keys);
    memo.bytes_ = std::move(bytes);
    // Keys, bytes and serial change under one lock, so from_memo() finds either the complete old
    // set or the complete new one.
    memo.serial_ = serial;
    memo.valid_ = true;
}

// Fills the buffers of the queued rows, from the memo when it matches and otherwise with one table
// call to the library. A null memo forces the library read. The result is 0 or an error code, and
// the buffers count as valid just for 0.
int Rows::read(RowsMemo *memo) {
    // Must come before any value is read: to_memo() compares it with the serial after the read,
    // which is how a change in between is noticed.
    unsigned long serial = xmllib_config_serial();
    // On a hit no table is built and the v.buff of 16-bit rows stays null; trace() is written to
    // cope with that.
    if (memo != nullptr && from_memo(*memo, serial)) return 0;
    std::vector<RC_XMLGETVALS> table;
    table.reserve(rows_.size() + 1);
    for (auto &r : rows_) {
        // The library would take an empty path for the end of the table and leave this row and
        // those behind it unread, so the whole read is refused before it starts.
        if (r.v.path[0] == '\0') {
            CF_TRACE("rc_xmllib_getvalues", 1, "path is too long. (%s)", r.label != nullptr ? r.label : "-");
            return RC_ERROR_XML;
        }
        // No row is added from here on, so the address of `local` stays valid. It has to be set
        // before the push_back below, which copies r.v into the table.
        if (r.field16 != nullptr) r.v.buff = &r.local;
        table.push_back(r.v);
    }
    // A zeroed entry, and with it an empty path, marks the end of the table; the extra place
    // reserved above is for this one.
    table.push_back(RC_XMLGETVALS{});
    int ret = rc_xmllib_getvalues(table.data());
    // 16-bit fields get the low 16 bits of what was read, even on failure
    // (the record is not sent then).
    for (auto &r : rows_)
        if (r.field16 != nullptr) *r.field16 = static_cast<uint16_t>(static_cast<unsigned>(r.local) & 0xffffu);
    // A failed read is not kept, so the next call goes to the library again.
    if (ret == 0 && memo != nullptr) to_memo(*memo, serial);
    return ret;
}

// Writes the values of the labelled rows after a successful read. It looks through the stored
// pointers, so it must run before the record is freed.
void Rows::trace(RcApiTraceBlock &blk) const {
    for (const auto &r : rows_) {
        if (r.label == nullptr) continue;
        // Has to be tested before the type: a 16-bit row is also of integer type, but its v.buff
        // is null after a memo hit. The field itself holds the narrowed value that is sent.
        if (r.field16 != nullptr)
            blk.out("  [o] %s: %d", r.label, static_cast<int>(*r.field16));
        else if (r.v.type == VTQ_XMLTYPE_INT) {
            int v = 0;
            // The field is known here just as an untyped pointer, so its four bytes are copied
            // into an int instead of being read through a cast.
            std::memcpy(&v, r.v.buff, 4);
            blk.out("  [o] %s: %d", r.label, v);
        } else {
            blk.out("  [o] %s: %s", r.label, static_cast<const char *>(r.v.buff));
        }
    }
}

// Returns zeroed memory, so padding and fields that no row fills go out as zeros. `what` merely
// names the call in the trace; calloc does the work even where "malloc" is passed. The block must
// be released with std::free.
void *alloc_reply(const char *label, size_t size, const char *what) {
    void *p = std::calloc(1, size);
    if (p == nullptr) CF_TRACE(label, 1, "%s(%d) failed(%d).", what, static_cast<int>(size), errno);
    return p;
}

// Maps a list result to an API code. Results other than xml and alloc give 0, so a caller that
// treats `none` as an error has to handle it before coming here.
int list_failure(gmint::ListResult r) {
    switch (r) {
        case gmint::ListResult::xml: return RC_ERROR_XML;
        case gmint::ListResult::alloc: return RC_ERROR_ALLOC;
        default: return 0;
    }
}

// Builds a counted list reply. An empty list is a success too and yields a reply with num 0. On
// success the caller owns the block; when the allocation fails, odata and odatasize are left as
// they were.
int name_list_reply(const char *label, const std::vector<VTQ_NAME> &recs, void **odata, int *odatasize) {
    size_t size = rc_dat_list_size(recs.size(), sizeof(VTQ_NAME));
    auto *out = static_cast<RC_DAT_ENUM_SRV_OUT *>(alloc_reply(label, size));
    if (out == nullptr) return RC_ERROR_ALLOC;
    out->num = static_cast<unsigned>(recs.size());
    // data() of an empty vector may be null, and memcpy does not accept a null pointer even for
    // zero bytes.
    if (!recs.empty()) std::memcpy(out->names, recs.data(), recs.size() * sizeof(VTQ_NAME));
    *odata = out;
    *odatasize = static_cast<int>(size);
    return 0;
}

void trace_names(RcApiTraceBlock &blk, const std::vector<VTQ_NAME> &recs) {
    for (size_t i = 0; i < recs.size(); ++i) {
        int n = static_cast<int>(i);
        blk.out("  [o] names[%d].name: %s", n, recs[i].name);
        blk.out("  [o] names[%d].comment: %s", n, recs[i].comment);
        blk.out("  [o] names[%d].type: %s", n, recs[i].type);
        blk.out("  [o] names[%d].priority: %d", n, recs[i].priority);
    }
}

}  // namespace confapi

// ---- the handlers -------------------------------------------------------------------
namespace {

// The common course of a record answered from a row table: reload, allocate,
// read the rows, complete, trace, hand over or free.
template <typename Rec, typename Build, typename Complete>
int fixed_record(const char *func, const char *label, bool show_input, const char *allocname, void **odata,
                 int *odatasize, Build build, Complete complete) {
    // Created before any work so that one trace block covers the call, failures included. `build`
    // queues rows pointing into the record, and `complete` derives the fields that do not come
    // straight from a row.
    RcApiTraceBlock blk(kFile, func, label);
    if (show_input) blk.no_input();
    // Comes before rows.read(), so the serial taken there belongs to the state after the reload
    // and decides whether the memo still applies.
    confapi::reload(label);
    *odatasize = static_cast<int>(sizeof(Rec));
    auto *rec = static_cast<Rec *>(confapi::alloc_reply(label, sizeof(Rec), allocname));
    // Stands as the result if the allocation failed, so that case shares the trace and clean-up
    // path below.
    int ret = RC_ERROR_ALLOC;
    confapi::Rows rows;
    // one per handler (each instance of this template has its own lambdas)
    static confapi::RowsMemo memo;
    if (rec != nullptr) {
        build(*rec, rows);
        // The memo covers the table rows alone. `complete` runs after a hit as well, so values
        // such as the timeout ratio are fetched on each call.
        ret = rows.read(&memo);
        // Runs after the rows because it may depend on what they read, as with the action words
        // below. An error from here discards the record even though the rows were read.
        if (ret == 0) ret = complete(*rec, blk);
    }
    // Comes after `complete`, so the lines that `complete` writes stand before the row values in
    // the block.
    if (ret == 0) rows.trace(blk);
    blk.write(ret, __LINE__);
    if (ret != 0) {
        // rec is null after a failed allocation, which free accepts. Clearing both outputs keeps
        // the caller from seeing a size without a record.
        std::free(rec);
        *odata = nullptr;
        *odatasize = 0;
        return ret;
    }
    *odata = rec;
    // From here the caller owns the record.
    return 0;
}

}  // namespace

int rc_api_get_vtq_info(void *, int, void **odata, int *odatasize) {
    static const char *const label = "api_get_vtq_info";
    // The lambdas need no captures: the rows write straight into the record, and the label is
    // static.
    return fixed_record<VTQ_CLS_INFO>(
        __func__, label, true, "malloc", odata, odatasize,
        [](VTQ_CLS_INFO &r, confapi::Rows &t) {
            t.str("/root/cluster/name", r.name, sizeof r.name, nullptr, "name");
            t.str("/root/cluster/comment", r.comment, sizeof r.comment, "", "comment");
            t.i32("/root/cluster/bootwait", &r.bootto, nullptr, "bootto");
            t.i32("/root/cluster/heartbeat/timeout", &r.hbto, nullptr, "hbto");
            t.i32("/root/cluster/heartbeat/interval", &r.hbitv, nullptr, "hbitv");
            t.u16("/root/cluster/heartbeat/port/recv", &r.hbport, nullptr, "hbport");
            t.u16("/root/cluster/api/port", &r.apiport, nullptr, "apiport");
            t.u16("/root/cluster/trns/port", &r.trnport, nullptr, "trnport");
            // No default is given for this key here, while the _ex variant passes "0" for the same
            // one.
            t.i32("/root/cluster/haltp", &r.stall, nullptr, "stall");
        },
        [](VTQ_CLS_INFO &r, RcApiTraceBlock &blk) {
            // The ratio comes from shared memory, not from the configuration. Failing to get it
            // fails the whole request, unlike in the _ex variant, which falls back to 1.
            int ratio = 0, period = 0;
            int ret = shmcm_getratio(&ratio, &period);
            if (ret != 0) {
                CF_TRACE(label, 1, "shmcm_getratio() failed(%#x).", ret);
                return RC_ERROR_SHM;
            }
            r.toratio = static_cast<uint32_t>(ratio);
            // toratio has no row, so rows.trace() would not show it.
            blk.out("  [o] toratio: %u", r.toratio);
            return 0;
        });
}

int rc_api_get_vtq_info_ex(void *, int, void **odata, int *odatasize) {
    static const char *const label = "rc_api_get_vtq_info_ex";
    // Both action words are read into locals because just one of them ends up in the record. They
    // are captured by reference, which holds since fixed_record() runs both lambdas before it
    // returns. A memo hit fills them too, as the kept bytes are copied into the buffers of the
    // current call.
    char actword[32] = "";
    char fenceword[32] = "";
    return fixed_record<VTQ_CLS_INFO_EX>(
        __func__, label, true, "malloc", odata, odatasize,
        [&](VTQ_CLS_INFO_EX &r, confapi::Rows &t) {
            t.str("/root/cluster/name", r.name, sizeof r.name, nullptr, "name");
            t.str("/root/cluster/comment", r.comment, sizeof r.comment, "", "comment");
            t.i32("/root/cluster/bootwait", &r.bootto, nullptr, "bootto");
            t.i32("/root/cluster/heartbeat/timeout", &r.hbto, nullptr, "hbto");
            t.i32("/root/cluster/heartbeat/interval", &r.hbitv, nullptr, "hbitv");
            t.u16("/root/cluster/heartbeat/port/recv", &r.hbport, nullptr, "hbport");
            t.u16("/root/cluster/api/port", &r.apiport, nullptr, "apiport");
            t.u16("/root/cluster/trns/port", &r.trnport, nullptr, "trnport");
            t.i32("/root/cluster/haltp", &r.stall, "0", "stall");
            t.i32("/root/cluster/api/timeout", &r.apito, nullptr, "apito");
            t.u16("/root/cluster/heartbeat/khbport/recv", &r.lankhbport, nullptr, "lankhbport");
            t.u16("/root/webmgr/http/port", &r.wmport, nullptr, "wmport");
            t.u16("/root/webalert/daemon/udpport", &r.alertport, nullptr, "alertport");
            t.str("/root/haltp/method", r.method, sizeof r.method, "", "method");
            // The null label keeps this intermediate word out of the trace; the chosen one is
            // written by the completion step.
            t.str("/root/haltp/action", actword, sizeof actword, "RESET", nullptr);
            t.i32("/root/cluster/downnotify", &r.notify, nullptr, "notify");
            t.i32("/root/reg/rc/halt/count", &r.maxreboot, nullptr, "maxreboot");
            t.i32("/root/reg/rc/halt/reset", &r.resettime, nullptr, "resettime");
            t.str("/root/cluster/mail/address", r.mail, sizeof r.mail, "", "mail");
            t.i32("/root/cluster/delaywarn/heartbeat", &r.hbdelay, nullptr, "hbdelay");
            t.i32("/root/cluster/delaywarn/monitor", &r.mondelay, nullptr, "mondelay");
            t.i32("/root/cluster/event/method", &r.logmethod, nullptr, "logmethod");
            t.u16("/root/cluster/event/port", &r.logport, nullptr, "logport");
            t.i32("/root/haltp/term", &r.sigtermflag, nullptr, "sigtermflag");
            t.i32("/root/haltp/usehb", &r.usehbflag, nullptr, "usehbflag");
            t.i32("/root/haltp/timeout", &r.monto, nullptr, "monto");
            t.i32("/root/cluster/dn1000s/use", &r.usewnflag, "0", "usewnflag");
            t.i32("/root/cluster/exclusion/mount", &r.exclusion, nullptr, "exclusion");
            t.i32("/root/cluster/altexec/use", &r.altexecflag, nullptr, "altexecflag");
            t.i32("/root/cluster/sysinfo/collect", &r.sysinfoflag, "1", "sysinfoflag");
            t.str("/root/haltp/iofencingaction", fenceword, sizeof fenceword, "IOFENCING", nullptr);
            t.i32("/root/cluster/startupdelay", &r.svcstartupdelay, "0", "svcstartupdelay");
        },
        [&](VTQ_CLS_INFO_EX &r, RcApiTraceBlock &blk) {
            int ratio = 1, period = 0;
            // ratio is set again because the failed call may have changed it. The record is still
            // sent, with a neutral ratio of 1.
            if (ibsv_shmcm_getratio(&ratio, &period) != 0) ratio = 1;  // logged by the reader
            r.toratio = static_cast<uint32_t>(ratio);
            // The comparison is exact, case and spaces included. With this method the record gets
            // the iofencingaction word, by default "IOFENCING"; with another or an empty method it
            // gets the action word, by default "RESET".
            const char *chosen = std::strcmp(r.method, "ipmi(Grand Frame Option)") == 0 ? fenceword : actword;
            // Copies the full width of the field, so r.action must not grow beyond the 32 bytes of
            // the source buffers. The next line ends a word that fills the field.
            std::memcpy(r.action, chosen, sizeof r.action);
            r.action[sizeof r.action - 1] = '\0';
            blk.out("  [o] toratio: %u", r.toratio);
            blk.out("  [o] action: %s", r.action);
            return 0;
        });
}

int rc_api_get_vtqadd_info(void *, int, void **odata, int *odatasize) {
    return fixed_record<VTQ_CLSADD_INFO>(
        __func__, "api_get_vtqadd_info", true, "malloc", odata, odatasize,
        [](VTQ_CLSADD_INFO &r, confapi::Rows &t) {
            t.i32("/root/cluster/api/timeout", &r.apito, nullptr, "apito");
            // The port fields of this record are four bytes wide and read with i32, so the value
            // arrives whole. The _ex cluster record keeps the same ports in 16-bit fields and
            // needs u16.
            t.i32("/root/cluster/heartbeat/khbport/recv", &r.lankhbport, nullptr, "lankhbport");
            t.i32("/root/webmgr/http/port", &r.wmport, nullptr, "wmport");
            t.i32("/root/webalert/daemon/udpport", &r.alertport, nullptr, "alertport");
            t.str("/root/haltp/method", r.method, sizeof r.method, nullptr, "method");
            t.i32("/root/cluster/downnotify", &r.notify, nullptr, "notify");
            t.i32("/root/reg/rc/halt/count", &r.maxreboot, nullptr, "maxreboot");
            t.i32("/root/reg/rc/halt/reset", &r.resettime, nullptr, "resettime");
            t.i32("/root/cluster/delaywarn/heartbeat", &r.hbdelay, nullptr, "hbdelay");
            t.i32("/root/cluster/delaywarn/monitor", &r.mondelay, nullptr, "mondelay");
            t.str("/root/cluster/mail/address", r.mail, sizeof r.mail, "", "mail");
        },
        [](VTQ_CLSADD_INFO &, RcApiTraceBlock &) { return 0; });
}

int rc_api_get_vtqadd_info_ex(void *, int, void **odata, int *odatasize) {
    static const char *const label = "api_get_vtqadd_info_ex";
    // Holds the configured action word, which is not sent itself: the completion step uses it to
    // look up the name that goes into fstopact.
    char actword[32] = "";
    return fixed_record<VTQ_CLSADD_INFO_EX>(
        __func__, label, true, "malloc", odata, odatasize,
        [&](VTQ_CLSADD_INFO_EX &r, confapi::Rows &t) {
            t.i32("/root/cluster/cialert/use", &r.cialertflag, "0", "cialertflag");
            t.i32("/root/cluster/cialert/objitem/group/use", &r.cialertgrp, "0", "cialertgrp");
            t.i32("/root/cluster/cialert/objitem/monitor/use", &r.cialertmon, "0", "cialertmon");
            t.i32("/root/cluster/cialert/objitem/server/use", &r.cialertsrv, "1", "cialertsrv");
            t.i32("/root/cluster/forcestop/use", &r.fstopflag, "0", "fstopflag");
            t.str("/root/cluster/forcestop/action", actword, sizeof actword, "reset", nullptr);
            t.i32("/root/cluster/forcestop/timeout", &r.fstopto, "3", "fstopto");
            t.i32("/root/cluster/messages/use", &r.enalertflag, "0", "enalertflag");
            t.i32("/root/cluster/cpufreq/use", &r.cpufreqflag, "0", "cpufreqflag");
            t.i32("/root/cluster/isolate", &r.autoactflag, "1", "autoactflag");
            t.i32("/root/cluster/survive/rscact", &r.rscactctrl, "0", "rscactctrl");
            t.i32("/root/cluster/survive/rscdeact", &r.rscdeactctrl, "0", "rscdeactctrl");
            t.i32("/root/cluster/survive/monitor", &r.monactctrl, "0", "monactctrl");
            t.i32("/root/cluster/networkpartition/npaction", &r.nprecoveryact, "12", "nprecoveryact");
            t.i32("/root/pm/exec0/recover", &r.procrecoveryact, "2", "procrecoveryact");
            t.i32("/root/rm/agent/retrynum", &r.harecoveryretry, "3", "harecoveryretry");
            t.i32("/root/rm/agent/action", &r.harecoveryact, "1", "harecoveryact");
            t.i32("/root/rm/errordetect/norecovery", &r.notrecoveryact, "0", "notrecoveryact");
            t.i32("/root/cluster/rsctimeout/rsctoaction", &r.rscrecoveryact, "2", "rscrecoveryact");
            t.i32("/root/cluster/npscript/use", &r.fstopscriptflag, "0", "fstopscriptflag");
            t.i32("/root/cluster/heartbeat/fodelay", &r.fodelay, "0", "fodelay");
            t.i32("/root/cluster/perf/log/group/use", &r.grprepouse, "1", "grprepouse");
            t.i32("/root/cluster/perf/log/resource/use", &r.rscrepouse, "1", "rscrepouse");
            t.i32("/root/cluster/perf/log/monitor/use", &r.monrepouse, "1", "monrepouse");
            t.u16("/root/cluster/api/ibport", &r.ibport, nullptr, "ibport");
            t.u16("/root/cluster/rstd/http/port", &r.rsthttpport, nullptr, "rsthttpport");
            t.u16("/root/cluster/rstd/service/port", &r.rstdport, nullptr, "rstdport");
            // u16 is used here for flags because their fields are two bytes wide. i32 would
            // compile just as well through its void pointer, but would write over the neighbouring
            // field.
            t.u16("/root/rc/autostart/group/disable", &r.notautostartgrpflg, "0", "notautostartgrpflg");
            t.u16("/root/rc/errordetect/rscact/norecovery", &r.rscrecoveryactflg, "0", "rscrecoveryactflg");
            t.u16("/root/rc/errordetect/rscdeact/norecovery", &r.rscrecoverydeactflg, "0", "rscrecoverydeactflg");
            t.i32("/root/cluster/cloud/aws/sns/use", &r.awssnsuse, "0", "awssnsuse");
            t.i32("/root/cluster/cloud/metrics/aws/cloudwatch/use", &r.awscwuse, "0", "awscwuse");
            t.i32("/root/cluster/cloud/metrics/interval", &r.metricsitv, "60", "metricsitv");
            t.i32("/root/cluster/dyingnotify/use", &r.dynotify, "0", "dynotify");
            t.i32("/root/cluster/dyingnotify/precheck/use", &r.dychksv, "0", "dychksv");
            t.i32("/root/cluster/dyingnotify/precheck/ping/timeout", &r.dychksvto, "1", "dychksvto");
            t.u16("/root/rc/svdowndetect/nofailover", &r.nofailoverflg, "0", "nofailoverflg");
            t.u16("/root/cluster/perf/log/heartbeat/use", &r.hbrepouse, "1", "hbrepouse");
            t.u16("/root/cluster/override/finalaction", &r.overridefinalact, "0", "overridefinalact");
            t.u16("/root/cluster/logarc/use", &r.logsave, "0", "logsave");
            t.u16("/root/nm/npdetect/norecovery", &r.npdisableflg, "0", "npdisableflg");
            t.u16("/root/rc/forcestop/disable", &r.fstdisableflg, "0", "fstdisableflg");
        },
        [&](VTQ_CLSADD_INFO_EX &r, RcApiTraceBlock &blk) {
            // With an empty word there is nothing to look up, and fstopact stays the empty string
            // the zeroed record started with.
            if (actword[0] != '\0') {
                // The action word comes from the configuration; it selects one
                // element only when it is a plain name.
                std::string path = std::string("/root/cluster/forcestop/actionitem/") + actword + "/name";
                char name[32] = "";
                int size = sizeof name;
                // For "reset" the path ends in actionitem/reset/name. A word such as "a/b" would
                // lead to a different depth of the tree, so it gets the invalid-path code without
                // a lookup. This read is outside the memo and is repeated on each call.
                int xr = std::strpbrk(actword, "/@") != nullptr
                             ? VTQ_XMLERR_INVALID_PATH
                             : xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, name, &size);
                // A failed lookup is logged and the request still succeeds, with fstopact left
                // empty. On success the copy takes the full width of fstopact, which therefore
                // must not exceed the 32 bytes of `name`.
                if (xr != VTQ_XMLERR_SUCCESS)
                    CF_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), xr);
                else
                    std::memcpy(r.fstopact, name, sizeof r.fstopact);
                r.fstopact[sizeof r.fstopact - 1] = '\0';
            }
            blk.out("  [o] fstopact: %s", r.fstopact);
            return 0;
        });
}

int rc_api_get_mdagent_info(void *, int, void **odata, int *odatasize) {
    // Passing false leaves out the no_input() call on the trace block, and "calloc" is the name an
    // allocation failure is logged under. Neither changes the reply.
    return fixed_record<VTQ_MDAGENT_INFO>(
        __func__, "api_get_mdagent_info", false, "calloc", odata, odatasize,
        [](VTQ_MDAGENT_INFO &r, confapi::Rows &t) {
            t.u16("/root/mdagent/port", &r.agentport, nullptr, "agentport");
            t.i32("/root/mdagent/autorecovery", &r.autorecovery, nullptr, "autorecovery");
            t.i32("/root/mddriver/reqlimit/value", &r.reqlimit, nullptr, "reqlimit");
        },
        [](VTQ_MDAGENT_INFO &, RcApiTraceBlock &) { return 0; });
}

int rc_api_get_mdagentadd_info(void *, int, void **odata, int *odatasize) {
    return fixed_record<VTQ_MDAGENTADD_INFO>(
        __func__, "api_get_mdagentadd_info", false, "calloc", odata, odatasize,
        [](VTQ_MDAGENTADD_INFO &r, confapi::Rows &t) {
            t.i32("/root/mdagent/servertimeout", &r.srvto, nullptr, "srvto");
            t.i32("/root/mdagent/timeout", &r.sendto, nullptr, "sendto");
            t.i32("/root/mddriver/maxtransize", &r.recoversize, nullptr, "recoversize");
            t.i32("/root/mdagent/iteration_times", &r.recoverretry, nullptr, "recoverretry");
            t.i32("/root/mdagent/mode", &r.optmode, nullptr, "optmode");
            t.i32("/root/mdagent/starttimeout", &r.mdstartwait, nullptr, "mdstartwait");
            t.i32("/root/mdagent/diskhb/timeout", &r.cpioto, nullptr, "cpioto");
            t.i32("/root/mdagent/perf/enable", &r.statistics, nullptr, "statistics");
            // The two error actions have separate keys and fields, and each has its own "RESET"
            // default, so one can be configured without the other.
            t.str("/root/mddriver/ioerror/cp/action", r.errcpact, sizeof r.errcpact, "RESET", "errcpact");
            t.str("/root/mddriver/ioerror/dp/action", r.errdpact, sizeof r.errdpact, "RESET", "errdpact");
            t.i32("/root/mddriver/bmpsize", &r.bmpsize, nullptr, "bmpsize");
            // The one integer row of this record with a default. Defaults are given as text for
            // integer rows too.
            t.i32("/root/mddriver/mirroriosize/iosize", &r.mirroriosize, "64", "mirroriosize");
        },
        [](VTQ_MDAGENTADD_INFO &, RcApiTraceBlock &) { return 0; });
}

int rc_api_get_vtqjra_info(void *, int, void **odata, int *odatasize) {
    return fixed_record<VTQ_CLSJRA_INFO>(
        __func__, "rc_api_get_vtqjra_info", true, "malloc", odata, odatasize,
        [](VTQ_CLSJRA_INFO &r, confapi::Rows &t) {
            // Each row of this record carries a default, an empty string or a number in text form.
            // A new row should state its default just as deliberately, since it is also part of
            // the memo key.
            t.str("/root/jra/path/java", r.instpath, sizeof r.instpath, "", "instpath");
            t.i32("/root/jra/javaopt/xmx", &r.heapsize, "16", "heapsize");
            t.str("/root/jra/log/level", r.loglevel, sizeof r.loglevel, "INFO", "loglevel");
            t.i32("/root/jra/log/count", &r.loggennum, "10", "loggennum");
            t.i32("/root/jra/log/rotation/common", &r.logrotatemethod, "1", "logrotatemethod");
            t.i32("/root/jra/log/maxsize", &r.logsize, "3072", "logsize");
            t.str("/root/jra/log/timerotation/point", r.logstarttime, sizeof r.logstarttime, "00:00", "logstarttime");
            t.i32("/root/jra/log/timerotation/interval", &r.logrotateint, "24", "logrotateint");
            t.i32("/root/jra/measure/retry", &r.mearetry, "10", "mearetry");
            t.i32("/root/jra/change/count", &r.changecnt, "5", "changecnt");
            t.i32("/root/jra/measure/interval/value", &r.meaint, "60", "meaint");
            t.i32("/root/jra/measure/interval/gc", &r.gcmeaint, "120", "gcmeaint");
            t.i32("/root/jra/wl/queue/retry", &r.wlmearetry, "3", "wlmearetry");
            t.i32("/root/jra/wl/queue/change/count", &r.wlchangecnt, "5", "wlchangecnt");
            t.i32("/root/jra/wl/queue/measure/interval", &r.wlmeaint, "60", "wlmeaint");
            t.i32("/root/jra/wl/queue/average/interval", &r.wlavemeaint, "300", "wlavemeaint");
            // The ports of this record are read with i32 because their fields are four bytes wide,
            // so no narrowing takes place.
            t.i32("/root/jra/admin/port", &r.adminport, "25500", "adminport");
            t.i32("/root/jra/connect/retry", &r.conretry, "3", "conretry");
            t.i32("/root/jra/connect/wait", &r.conwait, "60", "conwait");
            t.i32("/root/jra/lb/admin/port", &r.lbadminport, "0", "lbadminport");
            t.i32("/root/jra/lb/healthcheck/html/check", &r.healthchk, "0", "healthchk");
            t.str("/root/jra/lb/healthcheck/html/dir", r.htmldir, sizeof r.htmldir, "", "htmldir");
            t.str("/root/jra/lb/healthcheck/html/up", r.htmlfile, sizeof r.htmlfile, "", "htmlfile");
            t.str("/root/jra/lb/healthcheck/html/down", r.htmlrefile, sizeof r.htmlrefile, "", "htmlrefile");
            t.i32("/root/jra/lb/healthcheck/html/retry", &r.htmlretry, "0", "htmlretry");
            t.i32("/root/jra/lb/healthcheck/html/interval", &r.htmlwait, "0", "htmlwait");
            t.i32("/root/jra/lb/lbtype", &r.lbtype, "0", "lbtype");
            t.i32("/root/jra/lb/bigip/port", &r.port, "0", "port");
            t.str("/root/jra/lb/bigip/mgmtip", r.mgmtip, sizeof r.mgmtip, "", "mgmtip");
        },
        [](VTQ_CLSJRA_INFO &, RcApiTraceBlock &) { return 0; });
}

// ---- code 36: the management IP address ------------------------------------------------
namespace {

// Reads a string key; the buffer stays as it was when the read fails.
int get_text(const std::string &path, char *buf, int size) {
    // Reading into a zeroed copy keeps a failed call from leaving partial text in buf. size must
    // be at least 1, as the last byte is addressed below.
    std::vector<char> tmp(static_cast<size_t>(size), '\0');
    int n = size;
    int xr = xmllib_get_value(path.c_str(), VTQ_XMLTYPE_STRING, tmp.data(), &n);
    if (xr == VTQ_XMLERR_SUCCESS) {
        // Guarantees a terminator even if the value fills the buffer; such a value loses its last
        // character.
        tmp[static_cast<size_t>(size) - 1] = '\0';
        // The whole width is copied, so nothing of an earlier, longer text remains in buf.
        std::memcpy(buf, tmp.data(), static_cast<size_t>(size));
    }
    // Callers may ignore this code when the text they preset in buf is an acceptable answer.
    return xr;
}

// Lists with the size query first; any first answer but "buffer needed"
// (3), not configured included, is `none`.
gmint::ListResult enum_strict(const char *label, const std::string &path, std::vector<std::string> &names) {
    int xr = 0;
    auto r = gmint::list_names(label, path, names, &xr);
    // Turning `none` into xml lets the caller treat everything but ok as an error, and
    // list_failure() then returns a nonzero code for it.
    if (r == gmint::ListResult::none) {
        CF_TRACE(label, 1, "xmllib_enum_value(%s) failed(%#x).", path.c_str(), xr);
        return gmint::ListResult::xml;
    }
    return r;
}

// Finds the address in one of two places: the first resource of the first group of type "cluster",
// or else the first public device of the local server. r must arrive zeroed, because the mask
// stays unset when no public device exists.
int mgip_fill(const char *label, VTQ_MGIP_INFO &r) {
    std::vector<std::string> groups;
    // A group list that cannot be read means no groups: the address then
    // comes from the local server's public device.
    auto lr = gmint::list_names(label, "/root/group", groups);
    // Running out of memory is the one list failure that ends the request here, as it says nothing
    // about whether groups exist.
    if (lr == gmint::ListResult::alloc) return RC_ERROR_ALLOC;
    if (lr != gmint::ListResult::ok) groups.clear();
    std::string mgrp;
    for (const auto &g : groups) {
        // The name becomes part of a path, so a group whose name does not pass the check is
        // skipped and the search goes on.
        if (rc_gmint_check_name(g.c_str()) != 0) continue;
        char type[32] = "";
        // The result can be ignored: after a failed read type is still empty and does not match.
        get_text("/root/group@" + g + "/type", type, sizeof type);
        if (std::strcmp(type, "cluster") == 0) {
            // At most 31 characters are kept, and this shortened form is what the resource path
            // below is built from.
            mgrp = g.substr(0, 31);
            break;
        }
    }
    // Starts empty, so a server without a public device gives a successful reply with an empty
    // address.
    char addr[46] = "";
    if (!mgrp.empty()) {
        // A management group without resource entries has no address.
        std::vector<std::string> rscs;
        lr = gmint::list_names(label, "/root/group@" + mgrp + "/resource", rscs);
        // `none` is let through to the empty check below, which reports it as not corresponding
        // instead of as a configuration error.
        if (lr != gmint::ListResult::ok && lr != gmint::ListResult::none) return confapi::list_failure(lr);
        if (rscs.empty()) {
            CF_TRACE(label, 1, "no corresponding resource.");
            return RC_ERROR_NOTCORRESPONDING;
        }
        // The first entry alone decides. If it is of another type the request fails, even when a
        // later entry would have an address.
        const std::string &e = rscs.front();
        std::string type;
        // rfind with position 0 tests for a prefix. The entry "fip@a1" gives type "fip", name "a1"
        // and the path /root/resource/fip@a1/parameters/ip.
        if (e.rfind("fip@", 0) == 0)
            type = "fip";
        else if (e.rfind("vip@", 0) == 0)
            type = "vip";
        if (type.empty()) {
            CF_TRACE(label, 1, "invalid resource type.");
            return RC_ERROR_NOTCORRESPONDING;
        }
        // Both accepted prefixes are four characters long, including the at sign; a type with a
        // longer name would need its own length here.
        std::string name = e.substr(4);
        std::string path = "/root/resource/" + type + "@" + name + "/parameters/ip";
        // A name that fails the check is not looked up but takes the same error path as a failed
        // read.
        int xr = rc_gmint_check_name(name.c_str()) == 0 ? get_text(path, addr, sizeof addr) : VTQ_XMLERR_INVALID_PATH;
        if (xr != VTQ_XMLERR_SUCCESS) {
            CF_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), xr);
            return RC_ERROR_XML;
        }
        // The mask is a fixed host mask and is not read from the configuration. The field must
        // hold 16 bytes with the terminator.
        std::strcpy(r.subnetmask, "255.255.255.255");
    } else {
        std::string srv = std::string("/root/server@") + rc_localsrvname;
        std::vector<std::string> devs;
        // The strict form is used because a local server without a device list is an error here,
        // whereas a group without resources has its own code.
        lr = enum_strict(label, srv + "/device", devs);
        if (lr != gmint::ListResult::ok) return confapi::list_failure(lr);
        for (const auto &d : devs) {
            char type[256] = "";
            std::string path = srv + "/device@" + d + "/type";
            int xr = get_text(path, type, sizeof type);
            // An unreadable type ends the search with an error even if a later device is public.
            // Devices behind the first public one are not looked at.
            if (xr != VTQ_XMLERR_SUCCESS) {
                CF_TRACE(label, 1, "xmllib_get_value(%s) failed(%#x).", path.c_str(), xr);
                return RC_ERROR_XML;
            }
            // Case is ignored here, unlike in the comparison of the group type above.
            if (strcasecmp(type, "public") == 0) {
                // A failed read leaves addr empty; the mask is set and the search ends all the
                // same.
                get_text(srv + "/device@" + d + "/info", addr, sizeof addr);
                std::strcpy(r.subnetmask, "255.255.255.255");
                break;
            }
        }
    }
    // The address without prefix length or zone.
    addr[strcspn(addr, "/%")] = '\0';
    // addr now ends before the first slash or percent sign, so "A/24" has become "A"; without
    // either it is unchanged. mgipaddr has to be as large as addr, 46 bytes, for this copy to fit.
    std::strcpy(r.mgipaddr, addr);
    return 0;
}

}  // namespace

int rc_api_get_mgipinfo(void *, int, void **odata, int *odatasize) {
    static const char *const label = "rc_api_get_mgipinfo";
    RcApiTraceBlock blk(kFile, __func__, label);
    // This handler uses neither rows nor a memo, so the lists and values are read from the
    // configuration on each call.
    confapi::reload(label);
    *odatasize = static_cast<int>(sizeof(VTQ_MGIP_INFO));
    auto *rec = static_cast<VTQ_MGIP_INFO *>(confapi::alloc_reply(label, sizeof(VTQ_MGIP_INFO)));
    int ret = RC_ERROR_ALLOC;
    if (rec != nullptr) {
        // Gives the receiver the length of the record inside the record itself, in addition to
        // odatasize.
        rec->size = static_cast<int32_t>(sizeof(VTQ_MGIP_INFO));
        ret = mgip_fill(label, *rec);
    }
    // ret can be 0 just when mgip_fill() ran, so rec is not null here.
    if (ret == 0) {
        blk.out("  [o] mgipaddr: %s", rec->mgipaddr);
        blk.out("  [o] subnetmask: %s", rec->subnetmask);
    }
    blk.write(ret, __LINE__);
    // Keeps the contract of fixed_record(): a failure leaves a null pointer and size 0, a success
    // hands the record to the caller.
    if (ret != 0) {
        std::free(rec);
        *odata = nullptr;
        *odatasize = 0;
        return ret;
    }
    *odata = rec;
    return 0;
}
