// DNS client of the Azure DNS monitor (dnsresolver.h).
#include "dnsresolver.h"

#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tracersc.h"
#include "vtqcommon.h"

// Builds one DNS query, exchanges it with a name server over UDP and compares the first A address
// in the answer with an expected one. checkDNSARecord drives the rest: the name is encoded and the
// packet built once, queryUdpPacket may send it several times, and the answer then passes
// checkResponse, getReplyCode and getIPAddressFromResponse in that order. All of them share one
// DNS_RESOLVER_PACKET_INFO, which holds both buffers, their sizes and the resulting address text.
#define TR(level, ...) trace(level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Six 16-bit words of header; the question starts right after them.
constexpr size_t kHeader = 12;

void put16(char *p, unsigned v) {
    p[0] = static_cast<char>((v >> 8) & 0xff);
    p[1] = static_cast<char>(v & 0xff);
}

// Joins two bytes, so it works at odd offsets, where records often start after a name.
unsigned get16(const unsigned char *p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

const unsigned char *recv_bytes(const DNS_RESOLVER_PACKET_INFO *info) {
    return reinterpret_cast<const unsigned char *>(info->recvBuffer);
}

// Limits the size to the buffer, so that a recvSize set by a caller cannot lead the parsers past
// its end.
size_t recv_size(const DNS_RESOLVER_PACKET_INFO *info) {
    return info->recvSize > sizeof info->recvBuffer ? sizeof info->recvBuffer : info->recvSize;
}

// The question at q (remain bytes) is ours: the same labels without regard
// to case (no compression), type A, class IN.
bool question_is_ours(const DNS_RESOLVER_PACKET_INFO *info, const unsigned char *q, size_t remain) {
    size_t zlen = 0;
    const unsigned char *z = reinterpret_cast<const unsigned char *>(info->zname);
    while (zlen < sizeof info->zname && z[zlen] != 0) zlen += 1 + z[zlen];
    ++zlen;  // the root label
    // The four extra bytes are the type and class read below.
    if (zlen > sizeof info->zname || remain < zlen + 4) return false;
    // Ignoring case cannot confuse the length bytes: they are at most 63, below the letters. A
    // match also means that the received name is exactly zlen bytes long.
    if (strncasecmp(reinterpret_cast<const char *>(q), info->zname, zlen) != 0) return false;
    return get16(q + zlen) == info->ztype && get16(q + zlen + 2) == info->zclass;
}

// Frees the address list on each return path of queryUdpPacket.
struct AddrList {
    addrinfo *p = nullptr;
    ~AddrList() {
        if (p != nullptr) freeaddrinfo(p);
    }
};

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

extern "C" {

// Turns each dotted part into a length byte and its characters. It writes zname and *len only on
// success, so a refused name leaves both untouched.
int makeZname(const char *hostName, char *zname, size_t size, int *len) {
    if (hostName == nullptr || zname == nullptr || len == nullptr) return 1;
    std::string name(hostName);
    // 253 characters without a final dot encode to 254 bytes plus the zero, which just fills the
    // 255 bytes of zname.
    if (name.empty() || name.size() > 253) {
        TR(1, "Invalid option.");
        return 1;
    }
    // With a final dot in place, find in the loop cannot fail, and "zone" and "zone." encode
    // alike.
    if (name.back() != '.') name += '.';
    std::string out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        size_t n = dot - start;
        // An empty part, as in "a..b" or ".", or one above 63 characters is refused.
        if (n == 0 || n > 63) {
            TR(1, "Invalid option.");
            return 1;
        }
        out += static_cast<char>(n);
        out.append(name, start, n);
        start = dot + 1;
    }
    if (out.size() + 1 > size) {
        TR(1, "Invalid option.");
        return 1;
    }
    std::memcpy(zname, out.data(), out.size());
    zname[out.size()] = '\0';
    *len = static_cast<int>(out.size());
    return 0;
}

// Sets the fields that createDnsPacket writes out, so it has to run first. The zeroed header
// leaves id and flags at 0.
int createDnsQueryPacketInfo(DNS_RESOLVER_PACKET_INFO *info, const char *hostName) {
    if (info == nullptr) return 1;
    std::memset(&info->packetHeader, 0, sizeof info->packetHeader);
    info->packetHeader.zocount = 1;
    info->ztype = TYPE_A;
    info->zclass = CLASS_IN;
    int len = 0;
    std::memset(info->zname, 0, sizeof info->zname);
    return makeZname(hostName, info->zname, sizeof info->zname, &len) == 0 ? 0 : 1;
}

int createDnsPacket(DNS_RESOLVER_PACKET_INFO *info) {
    if (info == nullptr) return 1;
    char *b = info->sendBuffer;
    std::memset(b, 0, sizeof info->sendBuffer);
    const DNS_RESOLVER_PACKET_HEADER &h = info->packetHeader;
    put16(b + 0, h.id);
    put16(b + 2, h.flag);
    put16(b + 4, h.zocount);
    put16(b + 6, h.prcount);
    put16(b + 8, h.upcount);
    put16(b + 10, h.adcount);
    size_t n = 0;
    const unsigned char *z = reinterpret_cast<const unsigned char *>(info->zname);
    while (n < sizeof info->zname && z[n] != 0) n += 1 + z[n];
    // No root label was found inside zname, so the copy below would run past it.
    if (n >= sizeof info->zname) return 1;
    std::memcpy(b + kHeader, info->zname, n + 1);
    put16(b + kHeader + n + 1, info->ztype);
    put16(b + kHeader + n + 3, info->zclass);
    info->sendSize = static_cast<unsigned>(n + 17);
    return 0;
}

int queryUdpPacket(DNS_RESOLVER_PACKET_INFO *info, const char *nameServer, int port, int dnsTimeout) {
    // Cleared on each try, so a retry cannot pick up bytes of an earlier answer.
    std::memset(info->recvBuffer, 0, sizeof info->recvBuffer);
    info->recvSize = 0;
    addrinfo hints{};
    // The server may be given as an IPv4 or an IPv6 address.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    AddrList list;
    std::string service = std::to_string(port);
    int r = getaddrinfo(nameServer, service.c_str(), &hints, &list.p);
    if (r != 0 || list.p == nullptr) {
        TR(1, "getaddrinfo failed.(%d)", r);
        return DNS_RESOLVER_RET_QUERY;
    }
    Socket s;
    // Non-blocking, so that the receive loop below ends when nothing more is waiting.
    s.fd = socket(list.p->ai_family, list.p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, list.p->ai_protocol);
    if (s.fd < 0) {
        TR(1, "socket failed.(%d)", errno);
        return DNS_RESOLVER_RET_QUERY;
    }
    // Connecting a UDP socket fixes its peer: send needs no address, and datagrams from other
    // senders are not delivered.
    if (connect(s.fd, list.p->ai_addr, list.p->ai_addrlen) != 0) {
        TR(1, "connect failed.(%d)", errno);
        return DNS_RESOLVER_RET_QUERY;
    }
    size_t sent = 0;
    while (sent < info->sendSize) {
        ssize_t n = send(s.fd, info->sendBuffer + sent, info->sendSize - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            TR(1, "write failed.(%d)", errno);
            return DNS_RESOLVER_RET_QUERY;
        }
        sent += static_cast<size_t>(n);
    }
    // ResWait takes its time limit from this global, so it must be set just before the call.
    gwaittime = dnsTimeout;
    r = ResWait(s.fd);
    if (r != 0) {
        TR(1, "ResWait failed.(%d)", r);
        return DNS_RESOLVER_RET_QUERY;
    }
    size_t got = 0;
    // One byte is held back, so the cleared buffer still ends in zero.
    const size_t room = sizeof info->recvBuffer - 1;
    while (got < room) {
        ssize_t n = recv(s.fd, info->recvBuffer + got, room - got, 0);
        if (n < 0 && errno == EINTR) continue;
        // Ends on an empty queue as well as on an error. With nothing read recvSize is 0, which
        // checkResponse refuses.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    info->recvSize = static_cast<unsigned>(got);
    return 0;
}

int checkResponse(const DNS_RESOLVER_PACKET_INFO *info) {
    if (recv_size(info) < kHeader) return 1;
    const unsigned char *b = recv_bytes(info);
    if ((b[2] & 0x80) == 0) return 1;           // QR clear: not a response
    if (get16(b) != info->packetHeader.id) return 1;
    return 0;
}

int getReplyCode(const DNS_RESOLVER_PACKET_INFO *info) {
    if (recv_size(info) < 4) return -1;
    return static_cast<int>(get16(recv_bytes(info) + 2) & 0x0f);
}

// Adds up labels without following pointers: "www" and then the pointer c0 0c give 4 + 2 = 6. A
// label that jumps beyond remain ends the loop and gives 0.
int getNameFieldLength(const unsigned char *p, size_t remain) {
    size_t i = 0;
    while (i < remain) {
        unsigned c = p[i];
        if (c >= 192) return i + 2 <= remain ? static_cast<int>(i + 2) : 0;
        if (c == 0) return static_cast<int>(i + 1);
        i += 1 + c;
    }
    return 0;
}

// Keeps pos at or below size at every step, so size - pos cannot wrap. Records of other types,
// such as a CNAME before the address, are stepped over by their data length.
int getIPAddressFromResponse(DNS_RESOLVER_PACKET_INFO *info) {
    const unsigned char *b = recv_bytes(info);
    const size_t size = recv_size(info);
    if (size < kHeader) {
        TR(1, "Receive data error.");
        return 1;
    }
    unsigned qd = get16(b + 4);
    unsigned an = get16(b + 6);
    size_t pos = kHeader;
    if (qd != 1) {
        TR(1, "Receive data error.");
        return 1;
    }
    for (unsigned i = 0; i < qd; ++i) {
        int n = getNameFieldLength(b + pos, size - pos);
        if (n == 0 || pos + n + 4 > size || !question_is_ours(info, b + pos, size - pos)) {
            TR(1, "Receive data error.");
            return 1;
        }
        pos += n + 4;
    }
    for (unsigned i = 0; i < an; ++i) {
        int n = getNameFieldLength(b + pos, size - pos);
        // Ten bytes follow the name: type 2, class 2, time to live 4 and data length 2, hence the
        // length at offset 8.
        if (n == 0 || pos + n + 10 > size) {
            TR(1, "Receive data error.");
            return 1;
        }
        pos += n;
        unsigned type = get16(b + pos);
        unsigned dlen = get16(b + pos + 8);
        pos += 10;
        if (pos + dlen > size) {
            TR(1, "Receive data error.");
            return 1;
        }
        if (type == TYPE_A) {
            if (dlen < 4) {
                TR(1, "Receive data error.");
                return 1;
            }
            std::snprintf(info->ipaddress, sizeof info->ipaddress, "%d.%d.%d.%d", b[pos], b[pos + 1], b[pos + 2],
                          b[pos + 3]);
            return 0;
        }
        pos += dlen;
    }
    TR(1, "Receive data error.");
    return 1;
}

int checkDNSARecord(const char *hostName, const char *nameServer, int port, int retry, const char *targetIp,
                    int dnsTimeout) {
    if (hostName == nullptr || nameServer == nullptr || targetIp == nullptr) {
        TR(1, "Invalid option.");
        return DNS_RESOLVER_RET_PARAM;
    }
    DNS_RESOLVER_PACKET_INFO info;
    std::memset(&info, 0, sizeof info);
    if (createDnsQueryPacketInfo(&info, hostName) != 0 || createDnsPacket(&info) != 0) {
        TR(1, "createDnsQueryPacketInfo failed. hostName:%s, nameServer:%s", hostName, nameServer);
        return DNS_RESOLVER_RET_PARAM;
    }
    int r = DNS_RESOLVER_RET_QUERY;
    // retry counts the extra tries: 2 means up to three, and a negative value still means one. The
    // wide counter cannot overflow at the largest int. Only a failed exchange is repeated; an
    // answer that is refused below is not asked for again.
    for (long long i = 0; i <= static_cast<long long>(retry < 0 ? 0 : retry); ++i) {
        r = queryUdpPacket(&info, nameServer, port, dnsTimeout);
        if (r == 0) break;
    }
    if (r != 0) {
        TR(1, "queryUdpPacket failed. hostName:%s, nameServer:%s", hostName, nameServer);
        return DNS_RESOLVER_RET_QUERY;
    }
    if (checkResponse(&info) != 0) {
        TR(1, "Receive data error.");
        TR(1, "getIPAddressFromResponse failed. hostName:%s, nameServer:%s", hostName, nameServer);
        return DNS_RESOLVER_RET_QUERY;
    }
    int rcode = getReplyCode(&info);
    if (rcode != 0) {
        TR(1, "getReplyCode failed.(%d)  hostName:%s, nameServer:%s", rcode, hostName, nameServer);
        return DNS_RESOLVER_RET_QUERY;
    }
    if (getIPAddressFromResponse(&info) != 0) {
        TR(1, "getIPAddressFromResponse failed. hostName:%s, nameServer:%s", hostName, nameServer);
        return DNS_RESOLVER_RET_QUERY;
    }
    // Compared as text, so targetIp must be written in plain dotted form without leading zeros.
    if (std::strcmp(info.ipaddress, targetIp) == 0) return DNS_RESOLVER_RET_EQUAL;
    TR(1, "hostName:%s , nameServer:%s, ip by config:%s, ip by dns query:%s", hostName, nameServer, targetIp,
       info.ipaddress);
    return DNS_RESOLVER_RET_DIFFER;
}

}  // extern "C"
