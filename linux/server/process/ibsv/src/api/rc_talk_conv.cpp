// The one place where talk records change byte order, and the size table.
// Each code's request and reply are described by the offsets of their
// converted fields; everything not listed (text, raw fields, padding)
// travels as it is.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "rc_talk.h"
#include "rc_trace.h"

// Converts talk records in place between host and network byte order, driven by a layout looked up
// from the talk code. The request path skips a field that the record is too short to hold and
// reports nothing. The reply path first checks the size, and the count where a list carries one,
// and answers -1 with the record untouched if they disagree with the layout. This table, indexed
// by code, supplies the expected size for replies that have no converted fields. No state is kept
// between calls.
const rc_talkctl_callback rc_api_talkctl_callbacks[RC_TALKCTL_MAX] = {
    {4, 32},    {4, 16},   {36, 4},   {36, 4},  {36, 4},   {36, 4},    {36, 4},  {36, 128},  // 0-7
    {36, 256},  {292, 0},  {16, 0},   {40, 0},  {40, 0},   {40, 0},    {12, 0},  {4, 4},     // 8-15
    {4, 4},     {36, 4},   {40, 0},   {4, 1568}, {100, 256}, {356, 0}, {40, 0},  {40, 0},    // 16-23
    {796, 0},   {4, 16},   {264, 4},  {4, 4},   {12, 0},   {4, 36},    {36, 4},  {68, 4},    // 24-31
    {4, 64},    {4, 40},   {8, 128},  {44, 4},  {44, 4},   {264, 0},   {8, 0},   {4, 8},     // 32-39
    {8, 4},     {436, 0},  {8, 16},   {4, 260}, {4, 256},  {552, 0},   {36, 0},  {4, 4},     // 40-47
    {260, 4},   {4, 0},    {796, 0},  {260, 0}, {4, 4},    {8, 4},     {264, 4}, {4, 4},     // 48-55
};

namespace {

constexpr const char *kFile = "src/api";

// BE32 goes through htonl and ntohl, BE64 is reversed byte by byte. A further kind needs a branch
// in both convert_field and width, which treat everything except BE32 as eight bytes.
enum Kind : uint8_t { BE32, BE64 };

// The offset counts from the base given to convert_fields: the start of the record for fix, the
// start of one item for items.
struct Field {
    uint16_t off;
    Kind kind;
};

// The elapsed time reply fills this exactly, with eight offsets from 256 to 284. The builders
// below append without checking the bound, so a layout with a ninth field needs a larger value
// here first.
constexpr int kMaxFields = 8;

// Fixed fields, and for a list reply: where the count is (-1: none), the
// head's size, the item's size and the item's fields.
struct Layout {
    int size = 0;  // fixed record size (list: head); 0 = nothing to convert
    int nfix = 0;
    Field fix[kMaxFields] = {};
    int count_off = -1;
    // Selects the check in rc_api_convert_rctalk_odata: an exact size for a fixed record, or a
    // head followed by whole items for a list.
    bool list = false;
    int item = 0;
    int nitem = 0;
    // May stay empty for items made of text or raw bytes; the item size is still needed to check
    // the length of the reply.
    Field items[kMaxFields] = {};
};

// Takes complete fields, for records that mix 32 and 64 bit values; be32s is the shorter form when
// all are 32 bit.
Layout fixed(int size, std::initializer_list<Field> f) {
    Layout l;
    l.size = size;
    for (auto x : f) l.fix[l.nfix++] = x;
    return l;
}

// The count must not be repeated in fix, because the reply path converts it separately and a
// second swap would undo the first. The item size must not be zero, since the reply path divides
// by it.
Layout list(int head, int count_off, int item, std::initializer_list<uint16_t> item_be32) {
    Layout l;
    l.size = head;
    l.list = true;
    l.count_off = count_off;
    l.item = item;
    for (auto o : item_be32) l.items[l.nitem++] = Field{o, BE32};
    return l;
}

Layout be32s(int size, std::initializer_list<uint16_t> offs) {
    Layout l;
    l.size = size;
    for (auto o : offs) l.fix[l.nfix++] = Field{o, BE32};
    return l;
}

// Converted request fields, offsets from the start of the record.
Layout request_layout(int code) {
    switch (code) {
        case RC_TALKCTL_SRV_STOP: return be32s(16, {4, 8});
        case RC_TALKCTL_GRP_START:
        case RC_TALKCTL_GRP_STOP:
        case RC_TALKCTL_GRP_MOVE:
        case RC_TALKCTL_RSC_START:
        case RC_TALKCTL_RSC_STOP:
        case RC_TALKCTL_SET_GRP_FLG: return be32s(40, {36});
        case RC_TALKCTL_TO_EXTEND:
        case RC_TALKCTL_SET_FSTOP_FLG:
        case RC_TALKCTL_GET_TIMEINFO_GRP:
        // The four codes share the offsets 4 and 8 and differ only in record size.
        case RC_TALKCTL_GET_TIMEINFO_MON: return be32s(code == RC_TALKCTL_GET_TIMEINFO_GRP ||
                                                               code == RC_TALKCTL_GET_TIMEINFO_MON
                                                           ? 44
                                                           : 12,
                                                       {4, 8});
        case RC_TALKCTL_SETEVT_ONE:
        case RC_TALKCTL_IBSV_EVENT_NOTICE: return be32s(796, {4, 8, 12, 16});
        case RC_TALKCTL_GET_NPRSCSVSTAT:
        case RC_TALKCTL_GET_ICRSCSVSTAT: return be32s(264, {260});
        case RC_TALKCTL_GET_TIMEINFO_SRV:
        case RC_TALKCTL_DELIVER_TIMEINFO:
        case RC_TALKCTL_GET_SHMOSM:
        case RC_TALKCTL_CHK_RSCSTAT:
        case RC_TALKCTL_GET_FSTRSCSTAT: return be32s(8, {4});
        case RC_TALKCTL_CLEAR_TIMEINFO: return be32s(264, {4});
        case RC_TALKCTL_SET_OCWMINFO: return be32s(436, {36, 40, 44, 320});
        case RC_TALKCTL_START_FODELAY: return be32s(552, {548});
        default: return Layout{};
    }
}

Layout reply_layout(int code) {
    switch (code) {
        case RC_TALKCTL_GET_GRP_STAT:
        case RC_TALKCTL_GET_RSC_STAT:
        case RC_TALKCTL_GET_MON_STAT:
        case RC_TALKCTL_GET_RSC_FOCNT:
        case RC_TALKCTL_GET_MON_FOCNT:
        case RC_TALKCTL_GET_GRP_END:
        case RC_TALKCTL_GET_GRP_FLG:
        case RC_TALKCTL_GET_NPRSCSVSTAT:
        case RC_TALKCTL_GET_MON_RET:
        case RC_TALKCTL_GET_MON_STAT_EX:
        case RC_TALKCTL_GET_SRV_STAT:
        case RC_TALKCTL_GET_FSTRSCSTAT: return be32s(4, {0});
        case RC_TALKCTL_GET_SHM: {
            // list() fills only the item fields, so the other head fields are added by hand.
            // Offset 12 is left out because it is the count.
            Layout l = list(16, 12, 288, {});
            for (uint16_t o : {0, 4, 8}) l.fix[l.nfix++] = Field{o, BE32};
            return l;
        }
        case RC_TALKCTL_GET_SHM2: return list(4, 0, 36, {32});
        case RC_TALKCTL_GET_SRV_FLG: return be32s(16, {4, 8, 12});
        case RC_TALKCTL_GET_SHM3: return list(4, 0, 352, {});
        // Bytes 4 to 7 are not listed and stay as they are; they put the first 64 bit value on an
        // 8 byte boundary.
        case RC_TALKCTL_GET_RSC_DATA: return fixed(40, {{0, BE32}, {8, BE64}, {16, BE64}, {24, BE64}, {32, BE64}});
        case RC_TALKCTL_GET_TIMEINFO_GRP: return list(4, 0, 104, {0, 4});
        case RC_TALKCTL_GET_TIMEINFO_MON: return list(4, 0, 100, {0});
        case RC_TALKCTL_GET_BW_FLG: return be32s(8, {4});
        case RC_TALKCTL_GET_SHMOSM: return list(4, 0, 432, {32, 36, 40, 316});
        case RC_TALKCTL_CHK_RSCSTAT: return be32s(16, {0, 4});
        // The count sits at the start of the head and the other 256 head bytes pass unchanged. Two
        // groups make 260 + 2 * 532 = 1324 bytes.
        case RC_TALKCTL_GET_ALLGRP_STAT: return list(260, 0, 532, {528});
        // With no count in the head, the number of items follows from the size alone: 1120 bytes
        // are 256 + 3 * 288, so three items.
        case RC_TALKCTL_GET_ALLGRP_SRV: return list(256, -1, 288, {});
        case RC_TALKCTL_GET_FODELAY: return list(4, 0, 552, {544});
        case RC_TALKCTL_GET_ELAPSEDTIME_GRP: return list(4, 0, 288, {256, 260, 264, 268, 272, 276, 280, 284});
        case RC_TALKCTL_GET_ICRSCSVSTAT: return list(4, 0, 260, {256});
        default: {
            // Records without converted fields: only their size matters.
            Layout l;
            // The index is in range only because the caller has already passed the code through
            // valid_code.
            l.size = rc_api_talkctl_callbacks[code].odatasize;
            return l;
        }
    }
}

uint32_t load32(const unsigned char *p) {
    uint32_t v;
    // Copied rather than read through a cast pointer, so the record needs no particular alignment.
    std::memcpy(&v, p, 4);
    return v;
}

void store32(unsigned char *p, uint32_t v) { std::memcpy(p, &v, 4); }

void convert_field(unsigned char *base, Field f, int hton) {
    if (f.kind == BE32) {
        uint32_t v = load32(base + f.off);
        store32(base + f.off, hton ? htonl(v) : ntohl(v));
    } else {
        // The bytes are copied aside first, since writing in place would overwrite some still to
        // be read. Reversal is its own inverse, so the direction does not matter here.
        unsigned char b[8];
        std::memcpy(b, base + f.off, 8);
        for (int i = 0; i < 8; ++i) base[f.off + i] = b[7 - i];
    }
}

int width(Field f) { return f.kind == BE32 ? 4 : 8; }

void convert_fields(unsigned char *base, int size, const Field *f, int n, int hton) {
    // A field that would cross the end is left alone: one at offset 36 is converted in a 40 byte
    // record but skipped in a 39 byte one.
    for (int i = 0; i < n; ++i)
        if (f[i].off + width(f[i]) <= size) convert_field(base, f[i], hton);
}

bool valid_code(int code, const char *func) {
    if (code < 0 || code >= RC_TALKCTL_MAX) {
        rc_trace(1, 0, kFile, __LINE__, func, "code failed(%d).", code);
        return false;
    }
    return true;
}

}  // namespace

// Calling it twice gives back the original bytes, so the same function serves both directions.
// Between the two calls the result is only a carrier of bytes, not a number to calculate with.
double rc_api_convert_double(double value) {
    unsigned char b[8], r[8];
    std::memcpy(b, &value, 8);
    for (int i = 0; i < 8; ++i) r[i] = b[7 - i];
    double out;
    std::memcpy(&out, r, 8);
    return out;
}

void rc_api_convert_rctalk_idata(int code, void *data, int size, int hton) {
    if (!valid_code(code, "api_convert_rctalk_idata") || data == nullptr) return;
    Layout l = request_layout(code);
    convert_fields(static_cast<unsigned char *>(data), size, l.fix, l.nfix, hton);
}

int rc_api_convert_rctalk_odata(int code, void *data, int size, int hton) {
    if (!valid_code(code, "api_convert_rctalk_odata")) return -1;
    Layout l = reply_layout(code);
    auto *base = static_cast<unsigned char *>(data);
    // A null pointer is accepted only with size 0, which suits codes whose reply is empty.
    if (size < 0 || (size > 0 && data == nullptr)) return -1;
    if (!l.list) {
        // A mismatch is traced only when converting from the network; towards the network the
        // caller just gets -1.
        if (size != l.size) {
            if (!hton)
                rc_trace(1, 0, kFile, __LINE__, "api_convert_rctalk_odata", "reply size(%d) is not %d (c:%d).", size,
                         l.size, code);
            return -1;
        }
        convert_fields(base, size, l.fix, l.nfix, hton);
        return 0;
    }
    // This has to come before the count is read, because it guarantees that the head, and the
    // count inside it, is present.
    if (size < l.size) {
        rc_trace(1, 0, kFile, __LINE__, "api_convert_rctalk_odata", "reply size(%d) below its head %d (c:%d).", size,
                 l.size, code);
        return -1;
    }
    // The number of items the bytes hold; a count must match it exactly.
    const long long room = (size - l.size) / l.item;
    // For the layout with a 16 byte head and 288 byte items, 592 bytes give room 2 and a whole
    // tail, while 600 bytes also give room 2 but leave 8 bytes over and are refused.
    const bool whole = (size - l.size) % l.item == 0;
    if (l.count_off < 0) {
        if (!whole) {
            rc_trace(1, 0, kFile, __LINE__, "api_convert_rctalk_odata", "reply size(%d) is not a list (c:%d).", size,
                     code);
            return -1;
        }
        convert_fields(base, size, l.fix, l.nfix, hton);
        for (long long i = 0; i < room; ++i) convert_fields(base + l.size + i * l.item, l.item, l.items, l.nitem, hton);
        return 0;
    }
    // Towards the network the count is still in host order and is used as read; from the network
    // it is swapped in the local copy only, so a refused record keeps its bytes.
    uint32_t count = load32(base + l.count_off);
    if (!hton) count = ntohl(count);
    // Compared as 64 bit values, so a very large count cannot turn negative and the loop below
    // cannot run past the record.
    if (!whole || static_cast<long long>(count) != room) {
        rc_trace(1, 0, kFile, __LINE__, "api_convert_rctalk_odata", "reply count(%u) does not match size(%d) (c:%d).",
                 count, size, code);
        return -1;
    }
    for (uint32_t i = 0; i < count; ++i)
        convert_fields(base + l.size + static_cast<long long>(i) * l.item, l.item, l.items, l.nitem, hton);
    // The count is a field of the head like the others: last towards the
    // network, and (having been read above) converted from it here too.
    Field c{static_cast<uint16_t>(l.count_off), BE32};
    convert_fields(base, size, l.fix, l.nfix, hton);
    convert_field(base, c, hton);
    return 0;
}
