/*
 * Turns the transfer service's requests and replies into bytes and back, and finds the service's
 * port. put32 and get32 do the byte-order conversion, so the record functions deal only in
 * offsets. A request is decoded in two steps: the header gives the id's length, and the reader
 * then fetches the id and checks it with valid_id itself. No state is kept between calls.
 */
#include "trnproto.h"

#include <arpa/inet.h>

#include <cstring>

#include "apiconf.h"
#include "vtqxml.h"

namespace vtq::trn {

namespace {
void put32(unsigned char *p, uint32_t v) {
    v = htonl(v);
    // Copied bytewise, as p need not be aligned.
    std::memcpy(p, &v, 4);
}
uint32_t get32(const unsigned char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}
}  // namespace

bool valid_id(const std::string &id) {
    if (id.empty() || id.size() > kMaxId) return false;
    for (unsigned char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-'))
            return false;
    return true;
}

bool encode_request(const Request &r, std::string *out) {
    if (!valid_id(r.id) || (r.op != kOpSize && r.op != kOpCollect)) return false;
    unsigned char h[kReqHeader];
    put32(h, kReqMagic);
    put32(h + 4, r.op);
    put32(h + 8, static_cast<uint32_t>(r.id.size()));
    out->assign(reinterpret_cast<char *>(h), kReqHeader);
    out->append(r.id);
    return true;
}

// op and idlen are written even when their values make the result false.
bool decode_request_header(const unsigned char *p, size_t n, uint32_t *op, uint32_t *idlen) {
    if (n < kReqHeader || get32(p) != kReqMagic) return false;
    *op = get32(p + 4);
    *idlen = get32(p + 8);
    return (*op == kOpSize || *op == kOpCollect) && *idlen >= 1 && *idlen <= kMaxId;
}

void encode_reply(const Reply &r, unsigned char out[kRepSize]) {
    put32(out, kRepMagic);
    put32(out + 4, r.status);
    // High word first: 5 GiB is sent as 1, then 0x40000000.
    put32(out + 8, static_cast<uint32_t>(r.size >> 32));
    put32(out + 12, static_cast<uint32_t>(r.size & 0xffffffffu));
}

bool decode_reply(const unsigned char *p, size_t n, Reply *r) {
    if (n < kRepSize || get32(p) != kRepMagic) return false;
    r->status = get32(p + 4);
    r->size = (static_cast<uint64_t>(get32(p + 8)) << 32) | get32(p + 12);
    return true;
}

int service_port() {
    int port = 0, size = sizeof port;
    // A configured port out of range gives -1; ibport + 2 is used only when the value cannot be
    // read.
    if (xmllib_get_value("/root/trncl/port", VTQ_XMLTYPE_INT, &port, &size) == 0)
        return port > 0 && port < 65536 ? port : -1;
    int ib = 0;
    if (vtq::api::mode_port(1, &ib) != vtq::api::Conf::Ok) return -1;
    return ib + 2 < 65536 ? ib + 2 : -1;
}

}  // namespace vtq::trn
