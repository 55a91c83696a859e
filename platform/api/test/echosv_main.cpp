// Test echo server on the API server library (see echo_handler.h).
//   vtqapi_echosv [--mode N] --unix PATH [--tcp ADDR:PORT] [--allow ADDR]...
//   vtqapi_echosv [--mode N] --config     (apisv_init from the install tree's
//                                          configuration, VTQ_INSTALL_DIR)
// Prints "ready <tcp port>" when serving; SIGTERM or SIGINT ends it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "echo_handler.h"
#include "netio.h"
#include "vtqapi_direct.h"
#include "vtqxml.h"

// Exit status: 2 for bad arguments, 3 when the configuration cannot be loaded, 1 when the server
// does not start, 0 after a signal.
int main(int argc, char **argv) {
    int mode = CONN_MODE_IB;
    bool config = false;
    vtq::api::ServerOptions opt;
    std::vector<std::string> allow;
    bool restrict_peers = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Captures i by reference, so taking a value also moves the loop past it.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--mode") {
            mode = std::atoi(next().c_str());
        } else if (a == "--unix") {
            opt.unix_path = next();
        } else if (a == "--tcp") {
            std::string v = next();
            auto c = v.rfind(':');
            opt.tcp_addr = v.substr(0, c);
            opt.tcp_port = c == std::string::npos ? 0 : std::atoi(v.c_str() + c + 1);
        } else if (a == "--allow") {
            allow.push_back(next());
            restrict_peers = true;
        } else if (a == "--config") {
            config = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (restrict_peers) {
        // The list is captured by value, so the check does not depend on main's variable. An entry
        // that does not parse matches no peer.
        opt.peer_allowed = [allow](const sockaddr_storage &ss) {
            for (const auto &s : allow) {
                sockaddr_storage c;
                if (vtq::api::parse_addr(s, 0, &c, nullptr) && vtq::api::same_address(c, ss)) return true;
            }
            return false;
        };
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before the server starts, because threads inherit the mask of their creator. A
    // signal then stays pending for sigwait instead of ending the process by its default action.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    int r;
    if (config) {
        // The || stops at the first failing step, so r holds that step's code for the message.
        if ((r = xmllib_init("echosv")) != 0 || (r = xmllib_load_config()) != 0) {
            std::fprintf(stderr, "configuration cannot be loaded (%d)\n", r);
            return 3;
        }
        xmllib_load_policy("cluster");
        r = apisv_init(echo::handler, mode);
    } else {
        // opt is used on this path only; with --config just the mode is passed on.
        r = vtq::api::apisv_init_ex(echo::handler, mode, opt);
    }
    if (r != 0) {
        std::fprintf(stderr, "apisv_init failed(%#x)\n", r);
        return 1;
    }
    std::printf("ready %d\n", vtq::api::apisv_tcp_port());
    // stdout is fully buffered when it is a pipe, so without the flush a waiting parent would not
    // see the ready line.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    apisv_term();
    if (config) xmllib_term();
    return 0;
}
