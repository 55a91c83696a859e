/*
 * Both ends of the handshake run here, as straight-line code over one connected descriptor. Each
 * message is sent or received whole through write_full and read_full, and io_result turns a failed
 * transfer into the AuthResult that ends the attempt. Framing is shared through put_header and
 * check_header and both proofs come from peer_mac, so client and server agree on layout and MAC
 * input by construction. The steps strictly alternate, so changing the size or order of a message
 * on one side needs the same change on the other. No state outlives a call, and the descriptor is
 * left open for the caller to close.
 */
#include "peerauth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>


namespace vtq::api {

namespace {

// Each label has 10 characters. peer_mac copies them without the terminating zero, so a changed
// label must stay within the 16 bytes its buffer sets aside.
constexpr char kServerLabel[] = "VQA server";
constexpr char kClientLabel[] = "VQA client";

// Writes the 8 header bytes, magic first in big-endian order: 0x56514148 goes out as 56 51 41 48,
// whatever the host's byte order.
void put_header(uint8_t *out, uint32_t magic, uint8_t mode) {
    out[0] = static_cast<uint8_t>(magic >> 24);
    out[1] = static_cast<uint8_t>(magic >> 16);
    out[2] = static_cast<uint8_t>(magic >> 8);
    out[3] = static_cast<uint8_t>(magic);
    out[4] = 1;  // version
    out[5] = mode;
    out[6] = 0;
    out[7] = 0;
}

// A header of the expected kind; *mode gets its mode.
bool check_header(const uint8_t *in, uint32_t magic, uint8_t *mode) {
    uint32_t m = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
    // The two reserved bytes must be zero. The mode is handed back rather than judged, because the
    // callers differ: a server answers a foreign mode in a hello with WrongMode, while later
    // messages give BadMessage.
    if (m != magic || in[4] != 1 || in[6] != 0 || in[7] != 0) return false;
    *mode = in[5];
    return true;
}

AuthResult io_result(Io io) {
    switch (io) {
    case Io::Ok: return AuthResult::Ok;
    case Io::Timeout: return AuthResult::Timeout;
    case Io::Stopped: return AuthResult::Stopped;
    case Io::Eof:
    case Io::Error: break;
    }
    // An orderly end of stream and a broken connection are reported alike.
    return AuthResult::Closed;
}

// Buffers that held proofs are wiped too: they are worthless once the
// nonces are spent, but there is no reason to leave them about.
struct Wipe {
    // Declared right after the buffer it covers, so its destructor runs on each return path while
    // that buffer still exists. OPENSSL_cleanse is used because a plain memset before the end of a
    // scope may be optimised away.
    void *p;
    size_t n;
    ~Wipe() { OPENSSL_cleanse(p, n); }
};

}  // namespace

bool peer_mac(const ClusterKey &key, Role who_proves, uint8_t mode, const uint8_t *nc, const uint8_t *ns,
              uint8_t *out) {
    if (key.size() == 0) return false;
    const char *label = who_proves == Role::Server ? kServerLabel : kClientLabel;
    const size_t ll = std::strlen(label);
    // Room for 16 + 1 + 64 = 81 bytes; with a 10-byte label 10 + 1 + 64 = 75 are filled, and just
    // those go into the HMAC.
    uint8_t msg[16 + 1 + 2 * kNonceSize];
    Wipe w{msg, sizeof msg};
    std::memcpy(msg, label, ll);
    msg[ll] = mode;
    std::memcpy(msg + ll + 1, nc, kNonceSize);
    std::memcpy(msg + ll + 1 + kNonceSize, ns, kNonceSize);
    unsigned int outlen = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg, ll + 1 + 2 * kNonceSize, out,
             &outlen) == nullptr)
        return false;
    return outlen == kMacSize;
}

const char *auth_text(AuthResult r) {
    switch (r) {
    case AuthResult::Ok: return "authenticated";
    case AuthResult::NoKey: return "no usable cluster key";
    case AuthResult::Timeout: return "handshake not completed in time";
    case AuthResult::Closed: return "the peer ended the handshake";
    case AuthResult::Stopped: return "server stopping";
    case AuthResult::BadMessage: return "not a peer handshake";
    case AuthResult::WrongProof: return "proof of the cluster key does not match";
    case AuthResult::NoRandom: return "no random bytes for a nonce";
    case AuthResult::WrongMode: return "handshake for a service not offered here";
    }
    return "?";
}

AuthResult client_handshake(int fd, int mode, const ClusterKey &key, Deadline dl) {
    if (key.size() == 0) return AuthResult::NoKey;
    const uint8_t m = static_cast<uint8_t>(mode);

    uint8_t hello[kHelloSize];
    put_header(hello, kHelloMagic, m);
    uint8_t *nc = hello + kAuthHeaderSize;
    if (RAND_bytes(nc, kNonceSize) != 1) return AuthResult::NoRandom;
    AuthResult r = io_result(write_full(fd, hello, sizeof hello, nullptr, 0, dl));
    if (r != AuthResult::Ok) return r;

    uint8_t ch[kChallengeSize];
    r = io_result(read_full(fd, ch, sizeof ch, dl));
    if (r != AuthResult::Ok) return r;
    uint8_t cm = 0;
    // The echoed mode must be the one asked for, since the proofs below are computed with m.
    if (!check_header(ch, kChallengeMagic, &cm) || cm != m) return AuthResult::BadMessage;
    const uint8_t *ns = ch + kAuthHeaderSize;

    // The server proves first; nothing more is sent to one that cannot.
    uint8_t want[kMacSize];
    Wipe ww{want, sizeof want};
    if (!peer_mac(key, Role::Server, m, nc, ns, want)) return AuthResult::NoKey;
    if (CRYPTO_memcmp(want, ch + kAuthHeaderSize + kNonceSize, kMacSize) != 0) return AuthResult::WrongProof;

    uint8_t proof[kProofSize];
    Wipe wp{proof, sizeof proof};
    put_header(proof, kProofMagic, m);
    // The MAC is written straight into the message, behind its header.
    if (!peer_mac(key, Role::Client, m, nc, ns, proof + kAuthHeaderSize)) return AuthResult::NoKey;
    r = io_result(write_full(fd, proof, sizeof proof, nullptr, 0, dl));
    if (r != AuthResult::Ok) return r;

    // The welcome is how the client learns that its proof was accepted; without this read a
    // refusal would surface later, in the first request.
    uint8_t wel[kWelcomeSize];
    r = io_result(read_full(fd, wel, sizeof wel, dl));
    if (r != AuthResult::Ok) return r;  // refused: the server closed
    uint8_t wm = 0;
    if (!check_header(wel, kWelcomeMagic, &wm) || wm != m) return AuthResult::BadMessage;
    return AuthResult::Ok;
}

AuthResult server_handshake(int fd, int mode, const std::string &key_path, Deadline dl, int stopfd, std::string *why) {
    ClusterKey key;
    if (key.load(key_path, why) != KeyState::Ok) return AuthResult::NoKey;
    return server_handshake_key(fd, mode, key, dl, stopfd);
}

AuthResult server_handshake_key(int fd, int mode, const ClusterKey &key, Deadline dl, int stopfd) {
    if (key.size() == 0) return AuthResult::NoKey;
    // The header first: a peer that sends something else (a request, say) is
    // turned away at once instead of being waited for.
    uint8_t hello[kHelloSize];
    AuthResult r = io_result(read_full(fd, hello, kAuthHeaderSize, dl, stopfd));
    if (r != AuthResult::Ok) return r;
    uint8_t m = 0;
    if (!check_header(hello, kHelloMagic, &m)) return AuthResult::BadMessage;
    // The cast alone would let a configured mode of 257 match a hello for mode 1, so the range is
    // tested as well.
    if (m != static_cast<uint8_t>(mode) || mode < 0 || mode > 255) return AuthResult::WrongMode;
    r = io_result(read_full(fd, hello + kAuthHeaderSize, kNonceSize, dl, stopfd));
    if (r != AuthResult::Ok) return r;
    const uint8_t *nc = hello + kAuthHeaderSize;

    uint8_t ch[kChallengeSize];
    put_header(ch, kChallengeMagic, m);
    uint8_t *ns = ch + kAuthHeaderSize;
    if (RAND_bytes(ns, kNonceSize) != 1) return AuthResult::NoRandom;
    uint8_t want[kMacSize];
    Wipe ww{want, sizeof want};
    // Both MACs are made before the challenge leaves, so a key that cannot be used ends the
    // handshake with nothing sent. The client's expected proof waits in want.
    if (!peer_mac(key, Role::Server, m, nc, ns, ch + kAuthHeaderSize + kNonceSize) ||
        !peer_mac(key, Role::Client, m, nc, ns, want))
        return AuthResult::NoKey;
    r = io_result(write_full(fd, ch, sizeof ch, nullptr, 0, dl, stopfd));
    if (r != AuthResult::Ok) return r;

    uint8_t proof[kProofSize];
    Wipe wp{proof, sizeof proof};
    r = io_result(read_full(fd, proof, sizeof proof, dl, stopfd));
    if (r != AuthResult::Ok) return r;
    uint8_t pm = 0;
    if (!check_header(proof, kProofMagic, &pm) || pm != m) return AuthResult::BadMessage;
    if (CRYPTO_memcmp(want, proof + kAuthHeaderSize, kMacSize) != 0) return AuthResult::WrongProof;

    uint8_t wel[kWelcomeSize];
    put_header(wel, kWelcomeMagic, m);
    return io_result(write_full(fd, wel, sizeof wel, nullptr, 0, dl, stopfd));
}

}  // namespace vtq::api
