// Wire records of the transfer service (client libvtqtrncl, server
// vtqtrnsv). All integers big-endian; this file is the one place that turns
// them. After the peer handshake of the cluster API (mode kTrnAuthMode) the
// client sends requests, one at a time:
//   request  12 bytes + id: "VQTQ", op (1 size, 2 collect), id length (1..31), id
//   reply    16 bytes: "VQTA", status (TRANS_RES_STAT_*), archive size (64 bits)
//   for op 2 with status 0 the archive's bytes follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vtq::trn {

constexpr int kTrnAuthMode = 3;
constexpr uint32_t kReqMagic = 0x56515451u;  // "VQTQ"
constexpr uint32_t kRepMagic = 0x56515441u;  // "VQTA"
constexpr uint32_t kOpSize = 1;
constexpr uint32_t kOpCollect = 2;
constexpr size_t kReqHeader = 12;
constexpr size_t kRepSize = 16;
constexpr size_t kMaxId = 31;

// 1 to 31 of [A-Za-z0-9_-].
bool valid_id(const std::string &id);

struct Request {
    uint32_t op = 0;
    std::string id;
};
// The header and id; false for an invalid id or op.
bool encode_request(const Request &r, std::string *out);
// From the 12 header bytes: the op and the id length to read next; false when
// the magic, op or length is wrong.
bool decode_request_header(const unsigned char *p, size_t n, uint32_t *op, uint32_t *idlen);

struct Reply {
    uint32_t status = 0;
    uint64_t size = 0;
};
void encode_reply(const Reply &r, unsigned char out[kRepSize]);
bool decode_reply(const unsigned char *p, size_t n, Reply *r);

// Port of the service: /root/trncl/port, else ibport + 2. -1 when unusable.
int service_port();

}  // namespace vtq::trn
