// Fuzz target of the Azure DNS monitor's answer parser: any bytes as the
// answer to the query for "www.zone.example".
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dnsresolver.h"

// The frame's hooks, empty as in the agent: the frame is never started.
extern "C" int ReadConfig(void) { return 0; }
extern "C" int SetEnv(void) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static DNS_RESOLVER_PACKET_INFO info;
    std::memset(&info, 0, sizeof info);
    if (createDnsQueryPacketInfo(&info, "www.zone.example") != 0 || createDnsPacket(&info) != 0) return 0;
    size_t n = size < sizeof info.recvBuffer - 1 ? size : sizeof info.recvBuffer - 1;
    std::memcpy(info.recvBuffer, data, n);
    info.recvSize = static_cast<unsigned>(n);
    if (checkResponse(&info) == 0 && getReplyCode(&info) == 0) getIPAddressFromResponse(&info);
    getNameFieldLength(reinterpret_cast<const unsigned char *>(info.recvBuffer), n);
    return 0;
}
