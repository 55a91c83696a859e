// Information and status getters of the API client library: each getter is
// one request to the information base server (docs/api-getters.md). The
// reply is taken whole, checked against its layout, and copied to the
// caller only when it fits the caller's buffer.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vtqapi_color.h"
#include "vtqapi_direct.h"
#include "vtqapicl.h"

namespace {

using Bytes = std::vector<unsigned char>;
namespace color = vtq::api::color;

// Request codes of the information base server.
enum : int {
    // The numbers are the contract with the server and travel in the request header, so a value
    // here can only change together with the server's. kSrvStatEx serves two getters: the cluster
    // colour and the full server list.
    kEnumSrv = 11, kEnumGrp = 12, kEnumRsc = 13, kEnumMon = 14, kGrpInfo = 19, kGrpStat = 24, kRscStat = 25,
    kSrvInfoEx = 35, kEnumNp = 40, kClsInfoEx = 41, kNpInfo = 42, kNpPingInfo = 43, kSrvStatEx = 44,
    kRscCom = 46, kRscVals = 47, kMonVals = 49, kSrvAddInfo = 51, kMonStatEx = 65, kMonComEx = 68,
    kSrvTime = 76, kNpHttpInfo = 82, kGrpElapsed = 83, kNpStatEx = 87, kFstInfo = 89, kFstStat = 90,
};

// Layouts of the server's replies (linux/server/process/ibsv/include).
constexpr size_t kName = 564;          // VTQ_NAME
// The state is the last word, at offset 564 right behind the name. state_list relies on that
// position.
constexpr size_t kItem = 568;          // VTQ_NAME + state
// srvstat lies at offset 564 of an item and srvstat2 at 568.
constexpr size_t kSrvStatItem = 572;   // VTQ_NAME + srvstat + srvstat2
// num sits at offset 564, directly behind the name block, and the items start at 568.
constexpr size_t kObjStatHead = 568;   // codes 24, 25: VTQ_NAME, num
// num is at 564 and norecovery at 568. In the code 90 head, which has the same length, num is the
// second of the two words instead.
constexpr size_t kMonStatHead = 572;   // code 65: VTQ_NAME, num, norecovery
// Adds up as 4 + 4 + 564 + 4 + 4 = 580: the name block starts at 8, color is at 572 and num at
// 576.
constexpr size_t kNpStatHead = 580;    // code 87: ver, size, VTQ_NAME, color, num
// color is at 564 and num at 568.
constexpr size_t kFstStatHead = 572;   // code 90: VTQ_NAME, color, num
// These sizes are compared with the reply length before anything is passed on, so a server that
// changes a record's size makes the getter fail with AC_ERROR_OTHER until the constant follows.
constexpr size_t kSzClsInfoEx = 2236, kSzSrvInfoEx = 3140, kSzDevInfo = 2100, kSzSrvAddInfo = 1136, kSzGrpInfo = 1600,
                 kSzRscCom = 2096, kSzMonComEx = 1508, kSzNpInfo = 572, kSzNpPingInfo = 12248, kSzNpHttpInfo = 2576,
                 kSzFstInfo = 3138, kSzSrvTime = 528, kSzGrpElapsed = 1568;

// Reads a word in the host's byte order. memcpy is used because the offset need not be aligned.
// There is no bounds check: callers must first have made sure that off + 4 lies within the reply.
uint32_t u32(const Bytes &b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// The text of a field of `width` bytes, never read beyond it.
void copy_field(char *dst, size_t dstsize, const Bytes &b, size_t off, size_t width) {
    size_t n = strnlen(reinterpret_cast<const char *>(b.data() + off), width);
    // Cuts the text to leave room for the NUL. dstsize must not be 0, as dstsize - 1 would then
    // wrap around.
    if (n >= dstsize) n = dstsize - 1;
    std::memcpy(dst, b.data() + off, n);
    dst[n] = '\0';
}

// An input record: text fields of fixed width and ints, zero-filled.
class Input {
public:
    // NULL is the empty text; a text that does not fit its field with its
    // NUL makes the input unusable.
    Input &text(const char *s, size_t width) {
        // The field starts where the previous one ended, so the order of the calls is the layout
        // of the request. Growing with zeros first supplies both the NUL and the padding.
        size_t at = bytes_.size();
        bytes_.resize(at + width, 0);
        if (s != nullptr) {
            size_t n = strnlen(s, width);
            // A text as long as the field leaves no room for the NUL: with width 32, 31 characters
            // fit and 32 do not. The flag is never set back to true, so one bad field spoils the
            // whole record, and fetch then refuses to send it.
            if (n >= width) ok_ = false;
            else std::memcpy(bytes_.data() + at, s, n);
        }
        return *this;
    }
    // Appends the int in host byte order without alignment padding; after a 256-byte name it
    // occupies bytes 256 to 259.
    Input &i32(int v) {
        size_t at = bytes_.size();
        bytes_.resize(at + 4);
        std::memcpy(bytes_.data() + at, &v, 4);
        return *this;
    }
    bool ok() const { return ok_; }
    // An empty record gives a null pointer, which the transport accepts together with size 0.
    const unsigned char *data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
    int size() const { return static_cast<int>(bytes_.size()); }

private:
    Bytes bytes_;
    bool ok_ = true;
};

// A name the server is asked about: present and shorter than its field.
bool name_ok(const char *s) { return s != nullptr && strnlen(s, 256) < 256; }

// Checks the caller's buffer arguments.
int check_buffer(const void *buf, const int *size) {
    // The size is both input (capacity) and output (length), so it is required even when no buffer
    // is given.
    if (size == nullptr || *size < 0) return AC_ERROR_PARAM;
    // A null buffer with size 0 is allowed and works as a size query: deliver then answers
    // AC_ERROR_BUFFER and stores the length needed.
    if (buf == nullptr && *size != 0) return AC_ERROR_PARAM;
    return 0;
}

// One request; 0 with the whole reply, or the transport's or the server's result.
int fetch(APICL_HANDLE h, int code, const Input &in, Bytes &reply) {
    // An input with an overlong text is turned down here, before anything is sent.
    if (!in.ok()) return AC_ERROR_PARAM;
    int result = 0;
    // r tells whether the exchange went through; result is what the server answered. Callers get
    // both through one return value, transport errors first, and may use the reply only when that
    // value is 0.
    int r = vtq::api::request_raw(h, code, in.data(), in.size(), &result, &reply);
    if (r != 0) return r;
    return result;
}

// Copies n bytes when they fit the caller's buffer.
int deliver(const void *src, size_t n, void *buf, int *size) {
    // The length is handed back in an int, so a larger one could not be reported.
    if (n > static_cast<size_t>(INT_MAX)) return AC_ERROR_OTHER;
    // The buffer is left untouched and *size is set to the length needed, so the caller can
    // allocate and ask again. Three names take 3 * 564 = 1692 bytes: with a capacity of 1000 the
    // caller gets AC_ERROR_BUFFER and 1692. check_buffer must have run before, since a negative
    // *size would turn into a huge capacity in this cast.
    if (static_cast<size_t>(*size) < n) {
        *size = static_cast<int>(n);
        return AC_ERROR_BUFFER;
    }
    // With nothing to copy, either pointer may be null, and memcpy must not be given null pointers
    // even for 0 bytes.
    if (n > 0) std::memcpy(buf, src, n);
    *size = static_cast<int>(n);
    return 0;
}

// A getter whose reply goes to the caller as the server wrote it, after a
// check of its size (`fits`).
template <class Fits>
int get_record(APICL_HANDLE h, int code, const Input &in, void *buf, int *size, Fits fits) {
    // Checked before the request, so bad arguments cost no round trip and leave *size as it was.
    int r = check_buffer(buf, size);
    if (r != 0) return r;
    Bytes reply;
    r = fetch(h, code, in, reply);
    // The size is judged only after a successful fetch, so a transport or server error is not
    // replaced by AC_ERROR_OTHER.
    if (r == 0 && !fits(reply.size())) r = AC_ERROR_OTHER;
    // After a failed request *size is 0. That sets it apart from AC_ERROR_BUFFER, where deliver
    // stores the length needed.
    if (r != 0) {
        *size = 0;
        return r;
    }
    return deliver(reply.data(), reply.size(), buf, size);
}

auto exactly(size_t n) {
    return [n](size_t got) { return got == n; };
}
// A fixed part followed by items of `item` bytes.
auto head_and_items(size_t head, size_t item) {
    // The first test also protects the subtraction, which is unsigned and would wrap for a short
    // reply. With head 3140 and item 2100, a reply of 7340 bytes passes with two items, and one of
    // 3140 bytes passes with none.
    return [head, item](size_t got) { return got >= head && (got - head) % item == 0; };
}

// An enumeration: the server answers a counted list (num, names); the caller
// gets the names alone.
int get_names(APICL_HANDLE h, int code, const Input &in, void *buf, int *size) {
    int r = check_buffer(buf, size);
    if (r != 0) return r;
    Bytes reply;
    r = fetch(h, code, in, reply);
    if (r == 0 && !reply.empty()) {
        // Three conditions in this order: room for the count, whole names behind it, and a count
        // that agrees with the bytes. Two names arrive as 4 + 2 * 564 = 1132 bytes, and (1132 - 4)
        // / 564 must equal the leading word.
        if (reply.size() < 4 || (reply.size() - 4) % kName != 0 || (reply.size() - 4) / kName != u32(reply, 0))
            r = AC_ERROR_OTHER;
    }
    if (r != 0) {
        *size = 0;
        return r;
    }
    // An empty reply counts as an empty list. It has to leave here, because size() - 4 below would
    // wrap.
    if (reply.empty()) return deliver(nullptr, 0, buf, size);
    return deliver(reply.data() + 4, reply.size() - 4, buf, size);
}

// A state list of the server: `head` bytes, then `num` items of `item`
// bytes whose state is their last word; num at `numoff`.
bool state_list(const Bytes &reply, size_t head, size_t numoff, size_t item, std::vector<uint32_t> &stats) {
    // Besides guarding the subtraction, this makes the read of num valid, provided numoff + 4 is
    // not beyond head.
    if (reply.size() < head || (reply.size() - head) % item != 0) return false;
    size_t num = (reply.size() - head) / item;
    if (num != u32(reply, numoff)) return false;
    stats.clear();
    // For code 24 with two items the reply has 568 + 2 * 568 = 1704 bytes; the state of item 1 is
    // read at 568 + 568 + 564 = 1700, its last word.
    for (size_t i = 0; i < num; ++i) stats.push_back(u32(reply, head + i * item + item - 4));
    return true;
}

// Request 44 for every server: names and both states, in server order.
struct ServerStates {
    // Kept whole because apicl_srvstat_all_get_ex goes back to it for the names and the second
    // state.
    Bytes reply;
    size_t num = 0;
    // Holds srvstat only, the input of the colour calculation.
    std::vector<uint32_t> stat;
};

// Expects a fresh ServerStates, since the states are appended without clearing the vector first.
int get_server_states(APICL_HANDLE h, ServerStates &st) {
    Input in;
    // The empty name is sent as a full field of 256 zero bytes, not as an empty request.
    in.text("", 256);
    int r = fetch(h, kSrvStatEx, in, st.reply);
    if (r != 0) return r;
    // Unlike an enumeration, an empty reply is an error here: the count word must be present even
    // for 0 servers.
    if (st.reply.size() < 4 || (st.reply.size() - 4) % kSrvStatItem != 0) return AC_ERROR_OTHER;
    st.num = (st.reply.size() - 4) / kSrvStatItem;
    if (st.num != u32(st.reply, 0)) return AC_ERROR_OTHER;
    // Skips the count, then the name block of each item: the first state is at 4 + 564 = 568, the
    // next at 568 + 572 = 1140.
    for (size_t i = 0; i < st.num; ++i) st.stat.push_back(u32(st.reply, 4 + i * kSrvStatItem + kName));
    return 0;
}

// Builds a client record of `head` bytes and one uint32 per state in a
// zeroed block; `fill` writes the fixed part.
template <class Fill>
int deliver_built(size_t head, const std::vector<uint32_t> &stats, void *buf, int *size, Fill fill) {
    // head is the size of the client's struct, and the states follow directly behind it. Three
    // states make head + 12 bytes.
    Bytes rec(head + 4 * stats.size(), 0);
    fill(rec);
    for (size_t i = 0; i < stats.size(); ++i) std::memcpy(rec.data() + head + 4 * i, &stats[i], 4);
    return deliver(rec.data(), rec.size(), buf, size);
}

// The per-object state records of groups and resources (codes 24, 25).
int get_objstat(APICL_HANDLE h, int code, const char *name, void *buf, int *size) {
    int r = check_buffer(buf, size);
    if (r != 0) return r;
    if (!name_ok(name)) return AC_ERROR_PARAM;
    Input in;
    in.text(name, 256);
    Bytes reply;
    std::vector<uint32_t> stats;
    r = fetch(h, code, in, reply);
    // num is at offset 564 of the head, right behind the name block.
    if (r == 0 && !state_list(reply, kObjStatHead, kName, kItem, stats)) r = AC_ERROR_OTHER;
    if (r != 0) {
        *size = 0;
        return r;
    }
    // Groups and resources share this one struct, although apicl_rscstat_srv_get hands out a
    // VTQ_RSCSRV_STAT. The two must keep the same layout.
    return deliver_built(sizeof(VTQ_GRPSRV_STAT), stats, buf, size, [&](Bytes &rec) {
        auto *s = reinterpret_cast<VTQ_GRPSRV_STAT *>(rec.data());
        copy_field(s->name, sizeof s->name, reply, 0, 256);
        copy_field(s->comment, sizeof s->comment, reply, 256, 256);
        // The head of these replies has no colour, so it is worked out here from the states of the
        // items.
        s->color = color::object(stats);
    });
}

}  // namespace

extern "C" {

int apicl_clsinfo_get_ex(APICL_HANDLE handle, void *info, int *size) {
    return get_record(handle, kClsInfoEx, Input(), info, size, exactly(kSzClsInfoEx));
}

int apicl_srv_enum(APICL_HANDLE handle, void *names, int *size) {
    return get_names(handle, kEnumSrv, Input(), names, size);
}

int apicl_srvinfo_get_ex(APICL_HANDLE handle, const char *server, void *info, int *size) {
    if (!name_ok(server)) return AC_ERROR_PARAM;
    Input in;
    in.text(server, 256);
    return get_record(handle, kSrvInfoEx, in, info, size, head_and_items(kSzSrvInfoEx, kSzDevInfo));
}

int apicl_srvaddinfo_get(APICL_HANDLE handle, const char *server, void *info, int *size) {
    if (!name_ok(server)) return AC_ERROR_PARAM;
    Input in;
    in.text(server, 256);
    // Only a minimum is required; whatever follows the fixed part is passed on unchecked, and its
    // length shows in *size.
    return get_record(handle, kSrvAddInfo, in, info, size, [](size_t got) { return got >= kSzSrvAddInfo; });
}

int apicl_grp_enum(APICL_HANDLE handle, const char *type, void *names, int *size) {
    Input in;
    // A null type is sent as an empty field. One of 32 characters or more makes fetch return
    // AC_ERROR_PARAM, and *size becomes 0.
    in.text(type, 32);
    return get_names(handle, kEnumGrp, in, names, size);
}

int apicl_grpinfo_get(APICL_HANDLE handle, const char *group, void *info, int *size) {
    if (!name_ok(group)) return AC_ERROR_PARAM;
    Input in;
    in.text(group, 256);
    // The fixed part is followed by 4-byte items: 1612 bytes would be 1600 plus three of them.
    return get_record(handle, kGrpInfo, in, info, size, head_and_items(kSzGrpInfo, 4));
}

int apicl_rsc_enum(APICL_HANDLE handle, const char *type, const char *group, void *names, int *size) {
    Input in;
    in.text(type, 32).text(group, 256);
    return get_names(handle, kEnumRsc, in, names, size);
}

int apicl_rsccom_get(APICL_HANDLE handle, const char *rsc, const char *type, const char *group, void *info,
                     int *size) {
    if (!name_ok(rsc)) return AC_ERROR_PARAM;
    Input in;
    // Only the resource name is mandatory. The fields lie at 0, 256 and 288, making 544 bytes;
    // null type and group still take up their full width, so the offsets do not move.
    in.text(rsc, 256).text(type, 32).text(group, 256);
    return get_record(handle, kRscCom, in, info, size, head_and_items(kSzRscCom, 4));
}

int apicl_rscvals_get(APICL_HANDLE handle, const char *rsc, const char *type, const char *group,
                      const char *server, void *vals, int *size) {
    if (!name_ok(rsc)) return AC_ERROR_PARAM;
    Input in;
    in.text(rsc, 256).text(type, 32).text(group, 256).text(server, 256);
    // The reply has no fixed layout to check, so every length is accepted, including 0, which
    // succeeds with *size 0.
    return get_record(handle, kRscVals, in, vals, size, [](size_t) { return true; });
}

int apicl_mon_enum(APICL_HANDLE handle, const char *type, void *names, int *size) {
    Input in;
    in.text(type, 32);
    return get_names(handle, kEnumMon, in, names, size);
}

int apicl_moncom_get_ex(APICL_HANDLE handle, const char *mon, const char *type, void *info, int *size) {
    if (!name_ok(mon)) return AC_ERROR_PARAM;
    Input in;
    in.text(mon, 256).text(type, 32);
    return get_record(handle, kMonComEx, in, info, size, head_and_items(kSzMonComEx, 4));
}

int apicl_monvals_get(APICL_HANDLE handle, const char *mon, const char *type, const char *server, void *vals,
                      int *size) {
    if (!name_ok(mon)) return AC_ERROR_PARAM;
    Input in;
    in.text(mon, 256).text(type, 32).text(server, 256);
    return get_record(handle, kMonVals, in, vals, size, [](size_t) { return true; });
}

int apicl_np_enum(APICL_HANDLE handle, const char *type, void *names, int *size) {
    Input in;
    in.text(type, 32);
    return get_names(handle, kEnumNp, in, names, size);
}

int apicl_npinfo_get(APICL_HANDLE handle, const char *np, void *info, int *size) {
    if (!name_ok(np)) return AC_ERROR_PARAM;
    Input in;
    in.text(np, 256);
    return get_record(handle, kNpInfo, in, info, size, exactly(kSzNpInfo));
}

int apicl_nppinginfo_get(APICL_HANDLE handle, const char *np, void *info, int *size, int devid) {
    if (!name_ok(np)) return AC_ERROR_PARAM;
    Input in;
    // devid goes to the server without a range check, at offset 256 of a 260-byte request.
    in.text(np, 256).i32(devid);
    return get_record(handle, kNpPingInfo, in, info, size, exactly(kSzNpPingInfo));
}

int apicl_nphttpinfo_get(APICL_HANDLE handle, const char *np, void *info, int *size, int devid) {
    if (!name_ok(np)) return AC_ERROR_PARAM;
    Input in;
    in.text(np, 256).i32(devid);
    return get_record(handle, kNpHttpInfo, in, info, size, exactly(kSzNpHttpInfo));
}

int apicl_fstinfo_get(APICL_HANDLE handle, const char *server, void *info, int *size) {
    if (!name_ok(server)) return AC_ERROR_PARAM;
    Input in;
    in.text(server, 256);
    return get_record(handle, kFstInfo, in, info, size, exactly(kSzFstInfo));
}

int apicl_grp_elapsedtime_get(APICL_HANDLE handle, const char *server, const char *group, void *info, int *size) {
    int r = check_buffer(info, size);
    if (r != 0) return r;
    Input in;
    // Neither name goes through name_ok, so a null server or group is sent as an empty field; only
    // an overlong one is refused, by fetch.
    in.text(server, 256).text(group, 256);
    Bytes reply;
    r = fetch(handle, kGrpElapsed, in, reply);
    // A counted list of records: the count must agree with the bytes.
    if (r == 0 && (reply.size() < 4 || (reply.size() - 4) % kSzGrpElapsed != 0 ||
                   (reply.size() - 4) / kSzGrpElapsed != u32(reply, 0)))
        r = AC_ERROR_OTHER;
    if (r != 0) {
        *size = 0;
        return r;
    }
    // The check above has established at least 4 bytes, so the subtraction cannot wrap. A count of
    // 0 succeeds with *size 0.
    return deliver(reply.data() + 4, reply.size() - 4, info, size);
}

int apicl_clsstat_get(APICL_HANDLE handle, VTQ_CLS_STAT *stat, int *size) {
    int r = check_buffer(stat, size);
    if (r != 0) return r;
    ServerStates st;
    r = get_server_states(handle, st);
    if (r != 0) {
        *size = 0;
        return r;
    }
    // Value-initialised, so members not set below reach the caller as 0.
    VTQ_CLS_STAT rec{};
    rec.ver = 0;
    rec.size = sizeof rec;
    // The colour is calculated here from the srvstat of all servers; the reply carries none.
    rec.color = color::servers(st.stat);
    return deliver(&rec, sizeof rec, stat, size);
}

int apicl_srvstat_all_get_ex(APICL_HANDLE handle, VTQ_ALLSRV_STAT_EX *stat, int *size) {
    int r = check_buffer(stat, size);
    if (r != 0) return r;
    ServerStates st;
    r = get_server_states(handle, st);
    if (r != 0) {
        *size = 0;
        return r;
    }
    const size_t total = sizeof(VTQ_ALLSRV_STAT_EX) + st.num * sizeof(VTQ_SRV_STAT_EX);
    // Must come before total is stored in the int member below; the same limit in deliver would be
    // applied too late for that.
    if (total > static_cast<size_t>(INT_MAX)) {
        *size = 0;
        return AC_ERROR_OTHER;
    }
    Bytes rec(total, 0);
    auto *all = reinterpret_cast<VTQ_ALLSRV_STAT_EX *>(rec.data());
    all->ver = 0;
    all->size = static_cast<int>(total);
    all->color = color::servers(st.stat);
    for (size_t i = 0; i < st.num; ++i) {
        VTQ_SRV_STAT_EX &s = all->stat[i];
        // For i = 1 the item starts at 4 + 572 = 576: name at 576, comment at 832, stat at 1140
        // and stat2 at 1144.
        const size_t off = 4 + i * kSrvStatItem;
        s.ver = 0;
        s.size = sizeof s;
        copy_field(s.name, sizeof s.name, st.reply, off, 256);
        copy_field(s.comment, sizeof s.comment, st.reply, off + 256, 256);
        s.stat = u32(st.reply, off + kName);
        s.stat2 = u32(st.reply, off + kName + 4);
    }
    return deliver(rec.data(), rec.size(), stat, size);
}

int apicl_grpstat_srv_get(APICL_HANDLE handle, const char *group, VTQ_GRPSRV_STAT *stat, int *size) {
    return get_objstat(handle, kGrpStat, group, stat, size);
}

int apicl_rscstat_srv_get(APICL_HANDLE handle, const char *rsc, VTQ_RSCSRV_STAT *stat, int *size) {
    return get_objstat(handle, kRscStat, rsc, stat, size);
}

int apicl_monstat_srv_get_ex(APICL_HANDLE handle, const char *mon, VTQ_MONSRV_STAT *stat, int *size) {
    int r = check_buffer(stat, size);
    if (r != 0) return r;
    if (!name_ok(mon)) return AC_ERROR_PARAM;
    Input in;
    in.text(mon, 256);
    Bytes reply;
    std::vector<uint32_t> stats;
    r = fetch(handle, kMonStatEx, in, reply);
    if (r == 0 && !state_list(reply, kMonStatHead, kName, kItem, stats)) r = AC_ERROR_OTHER;
    if (r != 0) {
        *size = 0;
        return r;
    }
    return deliver_built(sizeof(VTQ_MONSRV_STAT), stats, stat, size, [&](Bytes &rec) {
        auto *s = reinterpret_cast<VTQ_MONSRV_STAT *>(rec.data());
        copy_field(s->name, sizeof s->name, reply, 0, 256);
        copy_field(s->comment, sizeof s->comment, reply, 256, 256);
        // norecovery is the word behind num, at offset 568 of the head.
        s->norecovery = static_cast<int>(u32(reply, kName + 4));
        s->color = color::monitor(stats);
    });
}

int apicl_npstat_get_ex(APICL_HANDLE handle, const char *np, const char *server, VTQ_NP_STAT *stat, int *size) {
    int r = check_buffer(stat, size);
    if (r != 0) return r;
    // Both names are required, unlike in the getters that send a missing server as an empty field.
    if (!name_ok(np) || !name_ok(server)) return AC_ERROR_PARAM;
    Input in;
    in.text(np, 256).text(server, 256);
    Bytes reply;
    std::vector<uint32_t> stats;
    r = fetch(handle, kNpStatEx, in, reply);
    // num is at 8 + 564 + 4 = 576, the last word of the 580-byte head.
    if (r == 0 && !state_list(reply, kNpStatHead, 8 + kName + 4, kItem, stats)) r = AC_ERROR_OTHER;
    if (r != 0) {
        *size = 0;
        return r;
    }
    return deliver_built(sizeof(VTQ_NP_STAT), stats, stat, size, [&](Bytes &rec) {
        auto *s = reinterpret_cast<VTQ_NP_STAT *>(rec.data());
        s->ver = 0;
        // Counts the states too: the size of the struct plus 4 bytes per state.
        s->size = static_cast<int>(rec.size());
        // The name block starts at 8, behind the server's own ver and size. Those two are not
        // taken over, because the client's record has a different length.
        copy_field(s->name, sizeof s->name, reply, 8, 256);
        copy_field(s->comment, sizeof s->comment, reply, 8 + 256, 256);
        // The server supplies this colour, so it is copied and not derived from the states as for
        // groups and monitors.
        s->color = u32(reply, 8 + kName);
    });
}

int apicl_fststat_get(APICL_HANDLE handle, const char *server, VTQ_FST_STAT *stat, int *size) {
    int r = check_buffer(stat, size);
    if (r != 0) return r;
    if (!name_ok(server)) return AC_ERROR_PARAM;
    Input in;
    in.text(server, 256);
    Bytes reply;
    std::vector<uint32_t> stats;
    r = fetch(handle, kFstStat, in, reply);
    // Here color comes first, at 564, so num is read at 568. Taking the monitor's offset would
    // compare the item count with the colour.
    if (r == 0 && !state_list(reply, kFstStatHead, kName + 4, kItem, stats)) r = AC_ERROR_OTHER;
    if (r != 0) {
        *size = 0;
        return r;
    }
    return deliver_built(sizeof(VTQ_FST_STAT), stats, stat, size, [&](Bytes &rec) {
        auto *s = reinterpret_cast<VTQ_FST_STAT *>(rec.data());
        copy_field(s->name, sizeof s->name, reply, 0, 256);
        copy_field(s->comment, sizeof s->comment, reply, 256, 256);
        s->color = u32(reply, kName);
    });
}

// Request 76 on a connection of its own to the information base server of
// `myname` (the local server for the alert export): every server's clock.
// The reply is a counted list of 528-byte records; the caller gets the
// records alone.
int apiclw_srvtimeinfo_get(const char *myname, int reserve, void *info, int *size) {
    (void)reserve;
    int r = check_buffer(info, size);
    if (r != 0) return r;
    if (!name_ok(myname)) return AC_ERROR_PARAM;
    APICL_HANDLE h = nullptr;
    // Needs a prior apicl_init, otherwise this fails with AC_ERROR_NOTINIT.
    r = apicl_connect_ib(myname, &h);
    if (r != 0) {
        *size = 0;
        return r;
    }
    Input in;
    in.text("", 256);  // every server
    Bytes reply;
    r = fetch(h, kSrvTime, in, reply);
    // Closed before the result is looked at, so success and failure both release the connection.
    // The reply is an own copy and stays valid.
    apicl_close(h);
    if (r == 0 && (reply.size() < 4 || (reply.size() - 4) % kSzSrvTime != 0 ||
                   (reply.size() - 4) / kSzSrvTime != u32(reply, 0)))
        r = AC_ERROR_OTHER;
    if (r != 0) {
        *size = 0;
        return r;
    }
    return deliver(reply.data() + 4, reply.size() - 4, info, size);
}

}  // extern "C"
