// Explicit end points of the cluster API, for tools, tests and benchmarks:
// connect to a given socket path or TCP address instead of a server name, run
// a server on given end points, and send a request keeping the server's
// result apart from the transport's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "vtqapicl.h"
#include "vtqapisv.h"

// Client side (libvtqapicl). Results as apicl_connect_ib. These do not need
// apicl_init.
// The service `mode` of a server given by name, as apicl_connect_ib does for
// CONN_MODE_IB.
extern "C" int apicl_connect_server(const char *server, int mode, APICL_HANDLE *handle);
extern "C" int apicl_connect_unix(const char *path, int mode, APICL_HANDLE *handle);
// srcaddr: local address to connect from (NULL or "" = the system's choice).
extern "C" int apicl_connect_tcp(const char *addr, int port, const char *srcaddr, int mode,
                                 APICL_HANDLE *handle);

namespace vtq::api {

// One request whose reply is taken whole (up to VTQ_API_MAX_PAYLOAD).
// Returns 0 when the request went through, the server's result then being in
// *result and its reply in *reply; otherwise an AC_ERROR_* transport result.
int request_raw(APICL_HANDLE handle, int code, const void *in, int isize, int *result,
                std::vector<unsigned char> *reply);

// Server end points (libvtqapisv).
struct ServerOptions {
    std::string unix_path;  // empty: no local socket
    std::string tcp_addr;   // empty: no TCP listener
    int tcp_port = 0;       // 0 with tcp_addr: any free port (see apisv_tcp_port)
    // Whether a TCP peer may talk; empty function: every peer may.
    std::function<bool(const sockaddr_storage &)> peer_allowed;
    // How many peer addresses are configured, asked at every TCP accept: the
    // cap of pending handshakes in all is at least the per-address cap for
    // each (empty function: the cap as set).
    std::function<int()> peer_addresses;
    // Time in which a begun request must arrive whole and its reply be taken
    // (0: the library's 60 s).
    int frame_seconds = 0;
    // Cluster key file of TCP peers (empty: <install>/etc/cluster.key).
    std::string key_file;
    // Connection slots and the handshake time (0: the settings
    // /root/apisv/limit/{local,pending,pendingsource,peer,handshake,peerport},
    // else 512, 64, 16, 128, 5 s and 4).
    int max_local = 0;
    int max_pending = 0;
    int max_pending_per_source = 0;
    int max_peers = 0;
    int handshake_seconds = 0;
    // Handshake slots of one configured address's connections from
    // privileged ports, outside the others.
    int max_pending_peer_port = 0;
};

// apisv_init with explicit end points; apisv_term ends it.
int apisv_init_ex(APISV_CALLBACK callback, int mode, const ServerOptions &opt);
// The TCP port the running server listens on (0 when none).
int apisv_tcp_port();

}  // namespace vtq::api
