// vtqwitness: a witness server for tests and the lab.
//
//   vtqwitness [--listen ADDR] [--port N] [--tls CERT KEY] [--answer MODE]
//              [--slow-ms N] [--drop SERVER]... [--control FILE] [--record DIR]
//   vtqwitness --proxy [--listen ADDR] [--port N] [--refuse-connect] [--record DIR]
//
// Witness: every POST carries "cluster=..&name=..&send_time=..&down_notify=
// true|false&available_time=.." (percent-encoded); the witness keeps, per
// cluster, each server's last POST with the time it arrived (its own
// monotonic clock, ms) and answers 200 with the lines
// "server<N>.name", "server<N>.recv_time", "server<N>.down_notify" for
// every server of that cluster (N in order of first contact, 0..31).
// Answer modes: ok; 503 (answer 503, keep nothing); silent (keep nothing,
// never answer); slow (keep, answer after --slow-ms); malformed (keep, answer
// a line the agents refuse); close (close the connection at once).
// --drop SERVER: POSTs of that server are neither kept nor answered.
// --control FILE is read before each request when it exists and overrides
// the switches: lines "answer MODE", "slow-ms N", "drop SERVER".
// --record DIR: every request's bytes as received go to DIR/<n>.req.
//
// Proxy: absolute-form requests are forwarded to the host they name and
// CONNECT opens a tunnel (answer 200), or is refused with 407
// (--refuse-connect); the first request of each connection goes to
// DIR/<n>.req.
//
// The first line on standard output is "ready <port>". Port 0 (the
// default) lets the kernel choose. Ends on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_httpserve.h"

namespace {

using vtq::httpserve::Conn;
using vtq::httpserve::read_request;
using vtq::httpserve::response;

struct Settings {
    std::string mode = "ok";
    int slow_ms = 0;
    std::set<std::string> drop;
};

struct Server {
    std::string name;
    uint64_t recv_time = 0;
    bool down_notify = false;
};

std::string g_listen = "127.0.0.1";
int g_port = 0;
bool g_proxy = false, g_refuse_connect = false;
std::string g_cert, g_key, g_control, g_record;
Settings g_base;
SSL_CTX *g_ctx = nullptr;
std::mutex g_mtx;
std::map<std::string, std::vector<Server>> g_clusters;
std::atomic<int> g_seq{0};

uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

Settings current_settings() {
    Settings s = g_base;
    if (g_control.empty()) return s;
    std::ifstream in(g_control);
    if (!in) return s;
    s = Settings{};
    for (std::string line; std::getline(in, line);) {
        std::istringstream ls(line);
        std::string k, v;
        ls >> k >> v;
        if (k == "answer") s.mode = v;
        else if (k == "slow-ms") s.slow_ms = atoi(v.c_str());
        else if (k == "drop") s.drop.insert(v);
    }
    return s;
}

void record(const std::string &bytes) {
    if (g_record.empty()) return;
    int n = ++g_seq;
    std::ofstream out(g_record + "/" + std::to_string(n) + ".req", std::ios::binary);
    out << bytes;
}

std::map<std::string, std::string> form(const std::string &body) {
    std::map<std::string, std::string> m;
    std::istringstream in(body);
    for (std::string kv; std::getline(in, kv, '&');) {
        size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        m[vtq::httpserve::pct_decode(kv.substr(0, eq))] = vtq::httpserve::pct_decode(kv.substr(eq + 1));
    }
    return m;
}

void serve_witness(int fd) {
    Conn c;
    c.fd = fd;
    if (!vtq::httpserve::start_tls(c, g_ctx)) return;
    std::string buf;
    vtq::httpserve::Request rq;
    while (read_request(c, buf, rq)) {
        const uint64_t arrived = now_ms();
        record(rq.raw);
        const std::string &body = rq.body;
        Settings s = current_settings();
        auto f = form(body);
        const std::string cluster = f["cluster"], name = f["name"];
        if (s.mode == "close") return;
        if (s.mode == "silent" || s.drop.count(name) != 0) continue;
        if (s.mode == "503") {
            if (!c.write(response(503, "Service Unavailable", ""))) return;
            continue;
        }
        std::string answer;
        {
            std::lock_guard<std::mutex> lk(g_mtx);
            auto &servers = g_clusters[cluster];
            Server *sv = nullptr;
            for (auto &x : servers)
                if (x.name == name) sv = &x;
            if (sv == nullptr && servers.size() < 32) {
                servers.push_back(Server{name, 0, false});
                sv = &servers.back();
            }
            if (sv != nullptr) {
                sv->recv_time = arrived;
                sv->down_notify = f["down_notify"] == "true";
            }
            for (size_t i = 0; i < servers.size(); ++i) {
                std::string p = "server" + std::to_string(i) + ".";
                answer += p + "name " + servers[i].name + "\r\n";
                answer += p + "recv_time " + std::to_string(servers[i].recv_time) + "\r\n";
                answer += p + "down_notify " + (servers[i].down_notify ? "true" : "false") + "\r\n";
            }
        }
        if (s.mode == "malformed") answer = "server0.colour red\r\n";
        if (s.mode == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(s.slow_ms));
        if (!c.write(response(200, "OK", answer))) return;
    }
}

int connect_to(const std::string &host, const std::string &port) {
    addrinfo hints{}, *list = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
    int fd = -1;
    for (addrinfo *a = list; a != nullptr; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        if (fd >= 0) close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    return fd;
}

void relay(int a, int b) {
    char tmp[8192];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t n = recv(p[i].fd, tmp, sizeof tmp, 0);
            if (n <= 0) return;
            if (send(p[1 - i].fd, tmp, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
        }
    }
}

// host and port of "host:port" or "[v6]:port".
bool split_authority(const std::string &a, std::string &host, std::string &port) {
    size_t colon = a.rfind(':');
    if (colon == std::string::npos) return false;
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !host.empty() && !port.empty();
}

void serve_proxy(int fd) {
    Conn c;
    c.fd = fd;
    std::string buf;
    vtq::httpserve::Request rq;
    if (!read_request(c, buf, rq)) return;
    const std::string &req = rq.raw, &head = rq.head;
    record(req);
    std::string line = head.substr(0, head.find("\r\n"));
    std::istringstream ls(line);
    std::string method, target, version;
    ls >> method >> target >> version;
    std::string host, port;
    if (method == "CONNECT") {
        if (g_refuse_connect || !split_authority(target, host, port)) {
            c.write("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        int up = connect_to(host, port);
        if (up < 0) {
            c.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        c.write("HTTP/1.1 200 Connection established\r\n\r\n");
        if (!buf.empty()) send(up, buf.data(), buf.size(), MSG_NOSIGNAL);
        relay(fd, up);
        close(up);
        return;
    }
    if (target.rfind("http://", 0) != 0) {
        c.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    std::string rest = target.substr(7);
    std::string authority = rest.substr(0, rest.find('/'));
    if (!split_authority(authority, host, port)) {
        host = authority;
        port = "80";
    }
    int up = connect_to(host, port);
    if (up < 0) {
        c.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    std::string all = req + buf;
    send(up, all.data(), all.size(), MSG_NOSIGNAL);
    relay(fd, up);
    close(up);
}

int usage() {
    fprintf(stderr,
            "usage: vtqwitness [--listen ADDR] [--port N] [--tls CERT KEY] [--answer ok|503|silent|slow|malformed|close]\n"
            "                  [--slow-ms N] [--drop SERVER]... [--control FILE] [--record DIR]\n"
            "       vtqwitness --proxy [--listen ADDR] [--port N] [--refuse-connect] [--record DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--proxy") g_proxy = true;
        else if (a == "--refuse-connect") g_refuse_connect = true;
        else if (a == "--listen" && (v = next())) g_listen = v;
        else if (a == "--port" && (v = next())) g_port = atoi(v);
        else if (a == "--answer" && (v = next())) g_base.mode = v;
        else if (a == "--slow-ms" && (v = next())) g_base.slow_ms = atoi(v);
        else if (a == "--drop" && (v = next())) g_base.drop.insert(v);
        else if (a == "--control" && (v = next())) g_control = v;
        else if (a == "--record" && (v = next())) g_record = v;
        else if (a == "--tls" && i + 2 < argc) {
            g_cert = argv[++i];
            g_key = argv[++i];
        } else return usage();
    }
    signal(SIGPIPE, SIG_IGN);
    std::string error;
    if (!g_cert.empty()) {
        g_ctx = vtq::httpserve::server_ctx(g_cert, g_key, &error);
        if (g_ctx == nullptr) {
            fprintf(stderr, "vtqwitness: %s\n", error.c_str());
            return 1;
        }
    }
    int port = 0;
    int lfd = vtq::httpserve::listen_on(g_listen, g_port, &port, &error);
    if (lfd < 0) {
        fprintf(stderr, "vtqwitness: %s\n", error.c_str());
        return error.rfind("bad listen", 0) == 0 ? 2 : 1;
    }
    vtq::httpserve::ready_line(port);
    return vtq::httpserve::accept_loop(lfd, g_proxy ? serve_proxy : serve_witness);
}
