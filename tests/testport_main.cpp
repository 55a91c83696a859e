// vtqtestport: TCP helpers for the probe-port tests and benchmark, run on a
// lab server. A program run by tests, not a test.
//
//   vtqtestport bind PORT           bind 0.0.0.0:PORT without listening
//   vtqtestport listen PORT         bind and listen on 0.0.0.0:PORT
//       both print "ready" and wait until killed (or 120 s pass)
//   vtqtestport flood HOST PORT MS  connect and close as fast as possible for
//       MS milliseconds; prints "connections <n> failures <n>"
//   vtqtestport accept PORT MS      a bare accept-and-close loop on
//       0.0.0.0:PORT for MS milliseconds; prints "ready", then "accepted <n>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

int bound(int port, bool do_listen) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || (do_listen && listen(fd, 128) != 0)) {
        std::perror("vtqtestport");
        std::exit(1);
    }
    return fd;
}

void say(const std::string &s) {
    std::string line = s + "\n";
    if (write(1, line.data(), line.size()) < 0) std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "bind" || mode == "listen") && argc == 3) {
        int fd = bound(std::atoi(argv[2]), mode == "listen");
        say("ready");
        sleep(120);
        close(fd);
        return 0;
    }
    if (mode == "flood" && argc == 5) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[3])));
        if (inet_pton(AF_INET, argv[2], &a.sin_addr) != 1) return 2;
        auto until = Clock::now() + std::chrono::milliseconds(std::atol(argv[4]));
        long ok = 0, failed = 0;
        while (Clock::now() < until) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return 1;
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                ++ok;
            else
                ++failed;
            close(fd);
        }
        say("connections " + std::to_string(ok) + " failures " + std::to_string(failed));
        return 0;
    }
    if (mode == "accept" && argc == 4) {
        int fd = bound(std::atoi(argv[2]), true);
        say("ready");
        auto until = Clock::now() + std::chrono::milliseconds(std::atol(argv[3]));
        long n = 0;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ++n;
                close(c);
            }
        }
        say("accepted " + std::to_string(n));
        return 0;
    }
    std::fprintf(stderr, "usage: vtqtestport bind|listen PORT | flood HOST PORT MS | accept PORT MS\n");
    return 2;
}
