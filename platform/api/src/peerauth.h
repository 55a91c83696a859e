// Peer authentication of the cluster API: before any request travels on a
// TCP connection, both ends prove that they hold the cluster key, a secret
// shared by every server of the cluster (docs/api.md, "Peer authentication").
//
// The key (vtqapi_key.h) is read for every connection, kept only for the
// handshake and wiped afterwards.
//
// Handshake (every message of fixed size, no integers but the one-byte mode):
//
//   client -> server  hello      40 bytes: "VQAH", version 1, mode, 0, 0,
//                                          client nonce Nc (32 random bytes)
//   server -> client  challenge  72 bytes: "VQAC", version 1, mode, 0, 0,
//                                          server nonce Ns (32), server proof (32)
//   client -> server  proof      40 bytes: "VQAP", version 1, mode, 0, 0,
//                                          client proof (32)
//   server -> client  welcome     8 bytes: "VQAW", version 1, mode, 0, 0
//
//   server proof = HMAC-SHA256(key, "VQA server" | mode | Nc | Ns)
//   client proof = HMAC-SHA256(key, "VQA client" | mode | Nc | Ns)
//
// Each side checks the other's proof (constant-time compare) before it sends
// anything further; the labels keep a proof of one direction from being
// replayed in the other, the fresh nonces (RAND_bytes) from being replayed at
// all. A failed step closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "netio.h"
#include "vtqapi_key.h"

namespace vtq::api {

constexpr size_t kNonceSize = 32;
constexpr size_t kMacSize = 32;

constexpr uint32_t kHelloMagic = 0x56514148u;      // "VQAH"
constexpr uint32_t kChallengeMagic = 0x56514143u;  // "VQAC"
constexpr uint32_t kProofMagic = 0x56514150u;      // "VQAP"
constexpr uint32_t kWelcomeMagic = 0x56514157u;    // "VQAW"
constexpr size_t kAuthHeaderSize = 8;
constexpr size_t kHelloSize = kAuthHeaderSize + kNonceSize;
constexpr size_t kChallengeSize = kAuthHeaderSize + kNonceSize + kMacSize;
constexpr size_t kProofSize = kAuthHeaderSize + kMacSize;
constexpr size_t kWelcomeSize = kAuthHeaderSize;

// HMAC-SHA256(key, label | mode | nc | ns) into out (kMacSize bytes).
enum class Role { Server, Client };
bool peer_mac(const ClusterKey &key, Role who_proves, uint8_t mode, const uint8_t *nc, const uint8_t *ns,
              uint8_t *out);

enum class AuthResult {
    Ok,
    NoKey,        // own key missing or unusable
    Timeout,      // not completed within the deadline
    Closed,       // the other side closed or the connection broke
    Stopped,      // the server is stopping
    BadMessage,   // not a handshake message of this protocol
    WrongProof,   // the other side does not hold the key
    NoRandom,     // the random source failed
    WrongMode,    // a hello for a service this server does not offer
};
const char *auth_text(AuthResult r);

// Client side, on a connected socket, with the key loaded.
AuthResult client_handshake(int fd, int mode, const ClusterKey &key, Deadline dl);
// Server side, on an accepted socket, for the service `mode`; the key file is
// read before a byte of the peer is; *why tells why the key cannot be used
// (NoKey). A hello whose mode is not `mode` is refused (WrongMode) before any
// nonce or proof is sent, so a proof is never made for a service this server
// does not offer.
AuthResult server_handshake(int fd, int mode, const std::string &key_path, Deadline dl, int stopfd, std::string *why);
// The same with a key already loaded.
AuthResult server_handshake_key(int fd, int mode, const ClusterKey &key, Deadline dl, int stopfd);

}  // namespace vtq::api
