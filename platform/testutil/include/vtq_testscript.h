// A scripted loopback server for one connection at a time: it sends and
// expects what a test tells it, to show how an agent meets exact
// misbehaviours of a mail server. Port chosen by the kernel.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testhelp.h"

namespace agenttest {

struct Step {
    enum Kind { SEND, LINE, PAUSE, CLOSE, HOLD } kind;
    std::string text;  // SEND: bytes; LINE: nothing (a line is read and recorded)
    int ms = 0;        // PAUSE
};

inline Step send(std::string t) { return {Step::SEND, std::move(t), 0}; }
inline Step line() { return {Step::LINE, "", 0}; }
inline Step pause(int ms) { return {Step::PAUSE, "", ms}; }
inline Step close_conn() { return {Step::CLOSE, "", 0}; }
inline Step hold() { return {Step::HOLD, "", 0}; }

class ScriptServer {
public:
    // Steps may use "{LINE}" ... the text is sent as given; a step function
    // may build an answer from the lines read so far (see reply_with_tag).
    explicit ScriptServer(std::vector<Step> steps) : steps_(std::move(steps)) {
        lfd_ = vtq::test::bound_port(&port_, "127.0.0.1", 4);
        th_ = std::thread([this] { run(); });
    }
    ~ScriptServer() {
        stop_ = true;
        th_.join();
        close(lfd_);
    }
    int port() const { return port_; }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    // The tag of the last tagged line read: its text before the first
    // blank, for the last line that begins with "CLSMAIL" (the IMAP agent's
    // tags; continuation lines carry none).
    std::string last_tag() {
        std::lock_guard<std::mutex> g(m_);
        for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
            if (it->rfind("CLSMAIL", 0) == 0) return it->substr(0, it->find(' '));
        return "";
    }

private:
    bool wait_readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void run() {
        if (!wait_readable(lfd_)) return;
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string pending;
        for (auto &s : steps_) {
            if (stop_) break;
            if (s.kind == Step::SEND) {
                std::string t = s.text;
                // "$TAG" stands for the tag of the last line read
                for (size_t p; (p = t.find("$TAG")) != std::string::npos;) t.replace(p, 4, last_tag());
                ssize_t w = ::send(fd, t.data(), t.size(), MSG_NOSIGNAL);
                (void)w;
            } else if (s.kind == Step::LINE) {
                bool got = false;
                while (!got && !stop_) {
                    size_t nl = pending.find("\r\n");
                    if (nl != std::string::npos) {
                        std::lock_guard<std::mutex> g(m_);
                        lines_.push_back(pending.substr(0, nl));
                        pending.erase(0, nl + 2);
                        got = true;
                        break;
                    }
                    if (!wait_readable(fd)) break;
                    char buf[4096];
                    ssize_t n = recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) {
                        stop_ = true;
                        break;
                    }
                    pending.append(buf, n);
                }
            } else if (s.kind == Step::PAUSE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
            } else if (s.kind == Step::CLOSE) {
                break;
            } else if (s.kind == Step::HOLD) {
                while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        close(fd);
    }

    std::vector<Step> steps_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread th_;
    std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace agenttest
