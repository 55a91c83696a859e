// vtqping: the ping command of the IP agent.
//
//   vtqping -c <seconds> <address> [<address> ...]
//
// Sends echo requests to every address at once with the system's ping
// (/usr/bin/ping or /bin/ping, one process per address, run with an argument
// vector) and waits for them. Each address is tried for half of <seconds>
// (at least one second) so that the answer is in before the agent's limit.
//
// Exit code: 0 when any address answered, 1 when none did (the system ping
// gave no answer, or found no way to the address), 2 on failure (bad command
// line, an argument that is not an IPv4 or IPv6 address, the system ping not
// found or not startable).
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vtq_proc.h"

namespace {

const char *const kPing[] = {"/usr/bin/ping", "/bin/ping"};

bool is_address(const char *s) {
    unsigned char buf[16];
    return inet_pton(AF_INET, s, buf) == 1 || inet_pton(AF_INET6, s, buf) == 1;
}

int usage(const char *why) {
    fprintf(stderr, "vtqping: %s\nUsage: vtqping -c <seconds> <address> [<address> ...]\n", why);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || strcmp(argv[1], "-c") != 0) return usage("wrong command line");
    char *end = nullptr;
    errno = 0;
    long seconds = strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0') return usage("the count is not a number");
    long deadline = seconds / 2;
    if (deadline < 1) deadline = 1;
    if (deadline > 3600) deadline = 3600;
    for (int i = 3; i < argc; ++i)
        if (!is_address(argv[i])) {
            fprintf(stderr, "vtqping: not an IPv4 or IPv6 address: %s\n", argv[i]);
            return 2;
        }
    const char *ping = nullptr;
    for (const char *p : kPing)
        if (access(p, X_OK) == 0) {
            ping = p;
            break;
        }
    if (ping == nullptr) {
        fprintf(stderr, "vtqping: the system's ping was not found\n");
        return 2;
    }
    const std::string wait = std::to_string(deadline);
    std::vector<vtq::proc::Child> pings(static_cast<size_t>(argc - 3));
    bool failed = false;
    for (int i = 3; i < argc; ++i) {
        vtq::proc::Spec spec;
        spec.argv = {"ping", "-n", "-q", "-c", "1", "-w", wait, "--", argv[i]};
        spec.program = ping;
        spec.out = vtq::proc::Io::null;
        spec.err = vtq::proc::Io::null;
        vtq::proc::Child &child = pings[static_cast<size_t>(i - 3)];
        int e = vtq::proc::start(spec, &child);
        if (e == 0) continue;
        failed = true;
        if (child.failed_step() != vtq::proc::Step::exec) {
            fprintf(stderr, "vtqping: fork failed: %s\n", strerror(e));
            break;
        }
    }
    bool answered = false;
    for (auto &child : pings) {
        if (child.pid() <= 0 || child.failed_step() != vtq::proc::Step::none) continue;
        child.wait();
        int status = child.status();
        if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == 127)
            failed = true;
        else if (WEXITSTATUS(status) == 0)
            answered = true;
    }
    if (answered) return 0;
    return failed ? 2 : 1;
}
