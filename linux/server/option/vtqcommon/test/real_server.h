// Real servers for the agents' tests, on loopback: a server program run in a
// session of its own (its stop signal reaches its own group only) until it
// accepts connections. A port for it: vtq::test::free_port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testsignal.h"

namespace agenttest {

// A server program; ended with SIGTERM and reaped at the end.
class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    ~ServerProcess() {
        if (pid_ > 0) {
            vtq::test::signal_child(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Starts argv (the program looked up on PATH) and waits, 10 s at the
    // most, until 127.0.0.1:port accepts a connection. Whether it does.
    bool start(const std::vector<std::string> &argv, int port) {
        std::vector<char *> args;
        for (auto &s : argv) args.push_back(const_cast<char *>(s.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            execvp(args[0], args.data());
            _exit(127);
        }
        for (int i = 0; i < 200 && !ready_; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            ready_ = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
            close(fd);
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ready_;
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace agenttest
