// DNS client of the Azure DNS monitor: one A query over UDP to one name
// server and the parsing of its answer.
//
// Contract:
// - The query: id 0, flags 0 (no recursion desired), one question (name in
//   label form, type A, class IN), every 16-bit word big-endian.
// - An answer is used only when it is a response (QR set) to that query:
//   id 0 and the one question echoed (the name compared without regard to
//   case, type A, class IN). Everything is read within the bytes received
//   (recvSize): a truncated answer or a length past its end is "Receive
//   data error.". A compression pointer ends a name two bytes on; none is
//   followed.
// - checkDNSARecord: 0 the first A answer equals targetIp as text; 1 NULL
//   arguments or a name that does not encode; 11 no usable answer (lookup,
//   send, wait, response code, parsing); 12 another address. It waits
//   through ResWait (vtqcommon.h) with gwaittime = dnsTimeout.
// The parsing functions take no socket and no log handle beyond the trace,
// so the fuzz target can feed them any bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TYPE_A 1
#define CLASS_IN 1
#define DNS_RESOLVER_BUF_SIZE 1024
#define DNS_RESOLVER_ZNAME_SIZE 255

#define DNS_RESOLVER_RET_EQUAL 0
#define DNS_RESOLVER_RET_PARAM 1
#define DNS_RESOLVER_RET_QUERY 11
#define DNS_RESOLVER_RET_DIFFER 12

typedef struct _DNS_RESOLVER_PACKET_HEADER {
    unsigned short id;
    unsigned short flag;
    unsigned short zocount;
    unsigned short prcount;
    unsigned short upcount;
    unsigned short adcount;
} DNS_RESOLVER_PACKET_HEADER;

typedef struct _DNS_RESOLVER_PACKET_INFO {
    DNS_RESOLVER_PACKET_HEADER packetHeader;
    char zname[DNS_RESOLVER_ZNAME_SIZE];
    unsigned short ztype;
    unsigned short zclass;
    char sendBuffer[DNS_RESOLVER_BUF_SIZE];
    unsigned int sendSize;
    char recvBuffer[DNS_RESOLVER_BUF_SIZE];
    unsigned int recvSize;  // bytes of recvBuffer received
    char ipaddress[16];
} DNS_RESOLVER_PACKET_INFO;

// The fixed part of an answer record after its name (then the data length).
typedef struct _DNS_RSC_META_DATA {
    uint16_t rType;
    uint16_t rClass;
    uint32_t rTtl;
} DNS_RSC_META_DATA;

int checkDNSARecord(const char *hostName, const char *nameServer, int port, int retry, const char *targetIp,
                    int dnsTimeout);
// The name in label form into zname (with its final zero byte); *len the
// length without that byte. 0, or 1 for a name out of bounds.
int makeZname(const char *hostName, char *zname, size_t size, int *len);
int createDnsQueryPacketInfo(DNS_RESOLVER_PACKET_INFO *info, const char *hostName);
int createDnsPacket(DNS_RESOLVER_PACKET_INFO *info);
int queryUdpPacket(DNS_RESOLVER_PACKET_INFO *info, const char *nameServer, int port, int dnsTimeout);
// 0 when recvBuffer holds a response (QR) with id 0; else 1.
int checkResponse(const DNS_RESOLVER_PACKET_INFO *info);
// The response code: the low four bits of the flags word (-1 when fewer
// than 4 bytes were received).
int getReplyCode(const DNS_RESOLVER_PACKET_INFO *info);
// The first A answer's address into ipaddress: 0, or 1 (logged "Receive
// data error.").
int getIPAddressFromResponse(DNS_RESOLVER_PACKET_INFO *info);
// Length of the name at p within `remain` bytes; 0 when it does not end
// there.
int getNameFieldLength(const unsigned char *p, size_t remain);

#ifdef __cplusplus
}
#endif
