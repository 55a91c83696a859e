// Fuzz target for the peer handshake as both ends read it, before any
// authentication: the bytes of a peer are fed over a socket pair to the
// server side (hello, then proof) or to the client side (challenge, then
// welcome), under a fixed key. Nonces are fresh, so no input can hold a
// right proof: neither side may ever report success; a server sends nothing
// to a hello for another service and never a welcome; a client never sends
// its proof.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "peerauth.h"

using namespace vtq::api;

namespace {

// What the side under test wrote, read without waiting.
std::vector<uint8_t> drain(int fd) {
    std::vector<uint8_t> out;
    uint8_t b[512];
    for (;;) {
        ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), b, b + n);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    const bool client = (data[0] & 0x80) != 0;
    const int mode = data[0] & 3;
    ++data;
    --size;
    static const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    ClusterKey key;
    if (!key.assign(kKey, sizeof kKey)) std::abort();

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    // The peer's bytes are all there before the side under test reads, then
    // the peer stops sending: nothing can block.
    if (size > 0 && send(sv[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
    shutdown(sv[1], SHUT_WR);

    const Deadline dl = after_seconds(2);
    AuthResult r = client ? client_handshake(sv[0], mode, key, dl) : server_handshake_key(sv[0], mode, key, dl, -1);
    close(sv[0]);
    std::vector<uint8_t> sent = drain(sv[1]);
    close(sv[1]);

    if (r == AuthResult::Ok) std::abort();
    if (client) {
        // its hello only: no proof to a server that did not prove the key
        if (sent.size() != kHelloSize) std::abort();
    } else {
        // a challenge or nothing; a hello for another mode gets nothing
        if (sent.size() != 0 && sent.size() != kChallengeSize) std::abort();
        if (r == AuthResult::WrongMode && !sent.empty()) std::abort();
        if (size >= kAuthHeaderSize && data[5] != mode && !sent.empty()) std::abort();
    }
    return 0;
}
