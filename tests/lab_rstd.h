// The REST back end on a lab cluster: vtqrstd started on a lab server as its
// parent would, the information base servers beside it, and requests on the
// loopback protocol, their JSON answers parsed with a strict parser. The
// front end is a stand-in "node" that only sleeps, so that the test owns the
// daemon's one loopback connection (the HTTP road is shown by the demo).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "../linux/server/process/rstd/test/json_value.h"
#include <sstream>

#include "lab_ibsv.h"
#include "vtq_testsignal.h"

namespace lab_rstd {

using namespace lab_ibsv;

// A port the kernel chose that is free on both loopback addresses.
inline int free_port() {
    for (int i = 0; i < 50; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        int port = ntohs(a.sin_port);
        close(fd);
        int f6 = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        b.sin6_port = htons(static_cast<uint16_t>(port));
        bool ok = f6 < 0 || bind(f6, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0 || errno == EADDRNOTAVAIL;
        if (f6 >= 0) close(f6);
        if (ok) return port;
    }
    return 0;
}

// The configuration keys vtqrstd needs, for a lab description.
inline std::string rstd_keys(int http_port, int rstd_port) {
    return "heartbeat lankhb hb1\n"
           // the cluster settings the information base server answers
           "set /root/cluster/heartbeat/timeout 30000\nset /root/cluster/heartbeat/interval 3000\n"
           "set /root/cluster/bootwait 300\nset /root/cluster/heartbeat/port/recv 29002\n"
           "set /root/cluster/api/port 29001\nset /root/cluster/trns/port 29002\n"
           "set /root/cluster/heartbeat/khbport/recv 29106\nset /root/webmgr/http/port 29003\n"
           "set /root/webalert/daemon/udpport 29004\nset /root/cluster/downnotify 1\n"
           "set /root/reg/rc/halt/count 3\nset /root/reg/rc/halt/reset 60\n"
           "set /root/cluster/delaywarn/heartbeat 80\nset /root/cluster/delaywarn/monitor 70\n"
           "set /root/cluster/event/method 2\nset /root/cluster/event/port 29005\n"
           "set /root/haltp/term 1\nset /root/haltp/usehb 0\nset /root/haltp/timeout 90\n"
           "set /root/cluster/exclusion/mount 1\nset /root/cluster/altexec/use 0\n"
           "set /root/rm/errordetect/norecovery 0\n"
           // vtqrstd
           "set /root/rstd/use 1\n"
           "set /root/rstd/log/level 31\n"
           "set /root/rstd/communication/http/retry 1\n"
           "set /root/rstd/communication/http/interval 1\n"
           "set /root/cluster/rstd/http/port " + std::to_string(http_port) + "\n"
           "set /root/cluster/rstd/service/port " + std::to_string(rstd_port) + "\n"
           "set /root/all/edition X\nset /root/all/version 1.0.0\nset /root/all/num/servergroup 9\n"
           "set /root/toratio/max/ratio 100\nset /root/toratio/max/time 86400\n";
}

// The settings the information base server answers for a group, a resource
// and a monitor of the description (the lab names only the objects).
inline std::string keys(const std::string &prefix, std::initializer_list<const char *> rel) {
    std::string out;
    for (const char *r : rel) out += "set " + prefix + "/" + r + " 1\n";
    return out;
}
inline std::string group_keys(const std::string &g) {
    return keys("/root/group@" + g, {"type", "start", "failback", "failover"});
}
inline std::string resource_keys(const std::string &type, const std::string &r) {
    return keys("/root/resource/" + type + "@" + r,
                {"act/action", "act/timeout", "act/retry", "act/fo", "deact/action", "deact/timeout",
                 "deact/retry", "exctrl", "dependtype"});
}
inline std::string monitor_keys(const std::string &type, const std::string &m) {
    return keys("/root/monitor/" + type + "@" + m,
                {"target", "polling/timing", "polling/interval", "polling/timeout", "polling/reconfirmation",
                 "relation/type", "relation/name", "emergency/action", "emergency/threshold/restart",
                 "emergency/threshold/fo", "firstmonwait", "exctrl", "proctrl/priority"});
}

// One answer on the loopback protocol: the JSON text, or "" when the
// connection closed or nothing came in time.
class RstdClient {
public:
    ~RstdClient() { drop(); }
    void drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool connect_to(int port) {
        drop();
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        b.sin6_port = htons(static_cast<uint16_t>(port));
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0) {
            fd_ = fd;
            return true;
        }
        if (fd >= 0) close(fd);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            fd_ = fd;
            return true;
        }
        close(fd);
        return false;
    }
    std::string ask(int code, const std::string &data = "", int wait_ms = 60000) {
        char head[32];
        std::snprintf(head, sizeof head, "RSTAPIID%04d00%010zu", code, data.size());
        std::string req = std::string(head) + data;
        if (fd_ < 0 || send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return "";
        std::string got;
        size_t want = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (want == 0 || got.size() < want) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[65536];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return "";
            got.append(buf, static_cast<size_t>(n));
            if (want == 0 && got.size() >= 11) {
                if (got[10] != '\t') return "";
                want = std::stoul(got.substr(0, 10));
                if (want < 11) return "";
            }
        }
        return got.substr(11, want - 11);
    }

private:
    int fd_ = -1;
};

// A lab with vtqrstd on s1.
class LabRstdBase : public LabIbsvBase {
protected:
    void make_rstd_lab(const std::string &prefix, const std::string &desc) {
        http_port_ = free_port();
        rstd_port_ = free_port();
        while (rstd_port_ == http_port_) rstd_port_ = free_port();
        make_lab(prefix, desc + rstd_keys(http_port_, rstd_port_));
        fs::create_directories(base_ + "/fakenode");
        std::ofstream(base_ + "/fakenode/node") << "#!/bin/sh\nexec sleep 600\n";
        fs::permissions(base_ + "/fakenode/node", fs::perms::owner_all);
    }
    void TearDown() override {
        client_.drop();
        if (rstd_run_ > 0) {
            vtq::test::signal_child(rstd_run_, SIGUSR1);
            waitpid(rstd_run_, nullptr, 0);
        }
        LabIbsvBase::TearDown();
    }
    // Starts vtqrstd on s1 (readiness SIGUSR1) with the stand-in front end,
    // or with the real one (node on the search path), which then holds the
    // loopback connection.
    void start_rstd(const std::string &s = "s1", bool real_front_end = false) {
        std::string out = base_ + "/rstd.out";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            freopen(out.c_str(), "w", stdout);
            std::string path = "PATH=" + (real_front_end ? std::string() : base_ + "/fakenode:") +
                               (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
            putenv(path.data());
            execl((kBin + "/vtqlab").c_str(), "vtqlab", "run", lab_.c_str(), s.c_str(), "--ready", "USR1",
                  "--ready-timeout", "60", "--", "vtqrstd", static_cast<char *>(nullptr));
            _exit(127);
        }
        rstd_run_ = pid;
        ASSERT_TRUE(eventually([&] { return file_text(out).find("READY ") != std::string::npos; }))
            << "vtqrstd did not start: " << file_text(lab_ + "/" + s + "/log/rstd.log");
        if (!real_front_end) {
            ASSERT_TRUE(client_.connect_to(rstd_port_));
        }
    }
    // A request's answer, parsed; the raw text in last_.
    jsontest::Value ask(int code, const std::string &data = "") {
        last_ = client_.ask(code, data);
        try {
            return jsontest::parse(last_);
        } catch (const std::exception &e) {
            ADD_FAILURE() << code << " " << data << ": " << e.what() << ": [" << last_ << "]\n" << rstd_errors();
            return {};
        }
    }
    static int code_of(const jsontest::Value &v) {
        if (v.kind != jsontest::Value::Object || !v.has("result")) return -1;
        return static_cast<int>(v["result"]["code"].num);
    }
    std::string rstd_log(const std::string &s = "s1") { return file_text(lab_ + "/" + s + "/log/rstd.log"); }
    // The ERROR lines of the daemon's trace (shown with a failed answer).
    std::string rstd_errors() {
        std::istringstream in(rstd_log());
        std::string out;
        for (std::string l; std::getline(in, l);)
            if (l.find(" ERROR ") != std::string::npos) out += l + "\n";
        return out;
    }

    int http_port_ = 0, rstd_port_ = 0;
    pid_t rstd_run_ = -1;
    RstdClient client_;
    std::string last_;
};

}  // namespace lab_rstd
