// vtqhbdev_notice: plays one server's heartbeat module for a moment to send
// down or dying notices to its peers (tests and the lab; never installed).
//   vtqhbdev_notice --port P --rsc NAME --me NAME:ID:IP [--peer NAME:ID:IP]...
//                   --kind down|dying [--count N] [--interval MS]
// With --forge unsigned|replay it sends, without a module, datagrams that a
// module holding the cluster key must drop: `count` unsigned ones, or one
// signed datagram (a heartbeat with cluster state 1 or a notice) sent
// `count` times over, the copies after the first being replays. With
// --forge sequence it sends `count` signed ones with rising sequence numbers
// from 1, as a live module would; sent again with the same --session (16 hex
// digits; random without it) they are a recording played back.
// Exit 0 after the notices are out, 2 on bad arguments, 1 when the module
// refuses a request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hbwire.h"
#include "vtqapi_key.h"
#include "vtqhbdev.h"

namespace {
struct Sv {
    std::string name, ip;
    int id = -1;
};

bool parse_sv(const std::string &s, Sv *out) {
    size_t a = s.find(':'), b = s.find(':', a == std::string::npos ? a : a + 1);
    if (a == std::string::npos || b == std::string::npos) return false;
    out->name = s.substr(0, a);
    out->id = std::atoi(s.substr(a + 1, b - a - 1).c_str());
    out->ip = s.substr(b + 1);
    return !out->name.empty() && out->name.size() < 256 && out->ip.size() < 46;
}

// Sends the forged datagrams from svs[0]'s address to the others' port.
int forge(const std::string &how, const std::string &kind, const std::string &rsc, const std::vector<Sv> &svs,
          int port, int count, int interval, const std::string &session) {
    using namespace vtq::hbwire;
    Datagram d;
    d.kind = kind == "down" ? kKindDown : kind == "dying" ? kKindDying : kKindHeartbeat;
    d.priority = svs[0].id;
    d.clstat = 1;
    d.seq = 1;
    d.rsc = rsc;
    d.name = svs[0].name;
    unsigned char wire[kSignedSize];
    size_t size = kWireSize;
    vtq::api::ClusterKey key;
    if (how == "unsigned") {
        encode(d, wire);
    } else {
        std::string why;
        if (key.load(vtq::api::cluster_key_path(), &why) != vtq::api::KeyState::Ok) {
            std::fprintf(stderr, "vtqhbdev_notice: %s\n", why.c_str());
            return 1;
        }
        if (!session.empty()) {
            char *end = nullptr;
            d.session = std::strtoull(session.c_str(), &end, 16);
            if (session.size() != 16 || *end != '\0') return 2;
        } else if (RAND_bytes(reinterpret_cast<unsigned char *>(&d.session), sizeof d.session) != 1) {
            return 1;
        }
        if (!encode_signed(d, key.data(), key.size(), wire)) return 1;
        size = kSignedSize;
    }
    sockaddr_in src{};
    src.sin_family = AF_INET;
    if (inet_pton(AF_INET, svs[0].ip.c_str(), &src.sin_addr) != 1) return 2;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) {
        std::perror("vtqhbdev_notice");
        if (s >= 0) close(s);
        return 1;
    }
    for (int n = 0; n < count; ++n) {
        if (how == "sequence" && n > 0) {
            d.seq = static_cast<uint32_t>(n + 1);
            if (!encode_signed(d, key.data(), key.size(), wire)) return 1;
        }
        for (size_t i = 1; i < svs.size(); ++i) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            if (inet_pton(AF_INET, svs[i].ip.c_str(), &to.sin_addr) != 1) continue;
            if (sendto(s, wire, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
                std::perror("vtqhbdev_notice");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
    close(s);
    return 0;
}
}  // namespace

int main(int argc, char **argv) {
    int port = 0, count = 1, interval = 0;
    std::string rsc, kind, forged, session;
    std::vector<Sv> svs;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        Sv s;
        if (k == "--port") port = std::atoi(v.c_str());
        else if (k == "--rsc") rsc = v;
        else if (k == "--kind") kind = v;
        else if (k == "--count") count = std::atoi(v.c_str());
        else if (k == "--interval") interval = std::atoi(v.c_str());
        else if (k == "--forge" && (v == "unsigned" || v == "replay" || v == "sequence")) forged = v;
        else if (k == "--session") session = v;
        else if ((k == "--me" || k == "--peer") && parse_sv(v, &s)) {
            if (k == "--me") svs.insert(svs.begin(), s);
            else svs.push_back(s);
        } else {
            std::fprintf(stderr, "vtqhbdev_notice: bad argument %s\n", k.c_str());
            return 2;
        }
    }
    if (port < 1 || port > 65535 || rsc.empty() || rsc.size() > 31 || svs.empty() ||
        (kind != "down" && kind != "dying" && (forged.empty() || kind != "heartbeat")))
        return 2;
    if (!forged.empty()) return forge(forged, kind, rsc, svs, port, count, interval, session);
    char node[] = "/tmp/vtqhbdev_notice.XXXXXX";
    int tmp = mkstemp(node);
    if (tmp < 0) return 1;
    close(tmp);
    int fd = hbdev_open(node);
    unlink(node);
    if (fd < 0) return 1;
    KHB_INIT init{};
    std::strcpy(init.type, "lankhb");
    init.maxsv = init.maxhbr = 64;
    KHB_HBINFO hb{};
    hb.hbto = 90000;
    hb.hbint = 1000;
    hb.hbrport = static_cast<uint16_t>(port);
    KHB_SVINFO me{};
    std::snprintf(me.name, sizeof me.name, "%s", svs[0].name.c_str());
    me.priority = svs[0].id;
    std::vector<KHB_IPINFO> ips(svs.size());
    for (size_t i = 0; i < svs.size(); ++i) {
        std::snprintf(ips[i].name, sizeof ips[i].name, "%s", svs[i].name.c_str());
        ips[i].priority = svs[i].id;
        std::snprintf(ips[i].ip, sizeof ips[i].ip, "%s", svs[i].ip.c_str());
    }
    KHB_RSCINFO ri{};
    std::snprintf(ri.name, sizeof ri.name, "%s", rsc.c_str());
    ri.cursv = static_cast<int32_t>(svs.size());
    ri.ipinfo = ips.data();
    KHB_SEND_DOWNHB dp{};
    dp.count = count;
    dp.interval = interval;
    if (hbdev_ioctl(fd, KHB_REQ_INIT, &init) != 0 || hbdev_ioctl(fd, KHB_REQ_SET_HBINFO, &hb) != 0 ||
        hbdev_ioctl(fd, KHB_REQ_SET_SVINFO, &me) != 0 || hbdev_ioctl(fd, KHB_REQ_SET_RSCINFO, &ri) != 0 ||
        hbdev_ioctl(fd, kind == "down" ? KHB_REQ_SEND_DOWNHB : VTQHBDEV_SEND_DYINGHB, &dp) != 0) {
        std::perror("vtqhbdev_notice");
        hbdev_close(fd);
        return 1;
    }
    // the notices go out on the module's own thread
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(count) * interval + 300));
    hbdev_close(fd);
    return 0;
}
