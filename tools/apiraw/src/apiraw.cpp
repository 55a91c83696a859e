// vtqapiraw: sends one request of the cluster API with raw input bytes and
// prints the result and the reply bytes.
//
//   vtqapiraw [options] CODE [HEX...]
//     -s SERVER     the server by name (default: the local server)
//     -m MODE       ib (default), dbridge or rc (or 1, 2, 0)
//     -u PATH       an explicit Unix socket instead of a server name
//     -t ADDR:PORT  an explicit TCP address instead of a server name
//     -b ADDR       local address to connect from (with -t)
//     -f FILE       input bytes from FILE ("-" = standard input), after the HEX bytes
//     -z N          pad the input with zero bytes up to N bytes
//     -c SEC        connect time-out (default 3)
//     -T SEC        request time-out (default 180)
//     -o FILE       write the reply bytes to FILE as well
//     -q            print the result line only
//     -e            also print "elapsed: N ms", the time the request took
//                   (from sending it to its answer; the connect not counted)
// Options come before CODE ("--" before a negative CODE). CODE is decimal or
// 0x hexadecimal; HEX is pairs of hex digits (blanks and ':' between them are
// ignored).
// Output: "result: 0x%08x (NAME)", "size: N", then a hex dump of the reply;
// NAME is the result's name when it is one of the API libraries' or the
// information base server's codes ("success" for 0).
// Exit: 0 when the request went through (whatever the result), 1 for a
// usage or input error, 2 when the server is down or unreachable, 3 when
// this user may not talk to it (the local socket is root's and the server's
// own user's only). The message on standard error says which.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "vtqapi_direct.h"
#include "rc_api_dat.h"
#include "vtq_base.h"
#include "vtqapicl.h"
#include "vtqapisv.h"
#include "vtqxml.h"

namespace {

using Bytes = std::vector<unsigned char>;

void usage() {
    std::fprintf(stderr,
                 "usage: vtqapiraw [-s SERVER | -u PATH | -t ADDR:PORT [-b ADDR]] [-m ib|dbridge|rc]\n"
                 "                 [-f FILE] [-z N] [-c SEC] [-T SEC] [-o FILE] [-q] [-e] CODE [HEX...]\n");
}

// Names of the results a request can bring back: the client library's, the
// server library's and the information base server's (their ranges differ).
#define NAMED(x) {x, #x}
const struct {
    int code;
    const char *name;
} kResults[] = {
    {0, "success"},
    NAMED(AC_ERROR_OTHER), NAMED(AC_ERROR_PARAM), NAMED(AC_ERROR_ALLOC), NAMED(AC_ERROR_LOCK),
    NAMED(AC_ERROR_HANDLE), NAMED(AC_ERROR_BUFFER), NAMED(AC_ERROR_NOTFOUND), NAMED(AC_ERROR_NOTINIT),
    NAMED(AC_ERROR_NOTCONN), NAMED(AC_ERROR_SELECT), NAMED(AC_ERROR_RANGE), NAMED(AC_ERROR_SOCK),
    NAMED(AC_ERROR_TIMEOUT), NAMED(AC_ERROR_BUSY), NAMED(AC_ERROR_DISCON), NAMED(AC_ERROR_XML),
    NAMED(AC_ERROR_DOWN), NAMED(AC_ERROR_NOTEVT), NAMED(AC_ERROR_QUEUE), NAMED(AC_ERROR_EVTWATCH),
    NAMED(AC_ERROR_PROC), NAMED(AC_ERROR_GETEXITCODE), NAMED(AC_ERROR_EXECCMD), NAMED(AC_ERROR_TRNCL),
    NAMED(AC_ERROR_SEMINIT), NAMED(AC_ERROR_WAITPID), NAMED(AC_ERROR_PTHATTRINIT), NAMED(AC_ERROR_PTHCREATE),
    NAMED(AC_ERROR_PTHCANCEL),
    NAMED(AS_ERROR_OTHER), NAMED(AS_ERROR_PARAM), NAMED(AS_ERROR_ALLOC), NAMED(AS_ERROR_LOCK),
    NAMED(AS_ERROR_HANDLE), NAMED(AS_ERROR_BUFFER), NAMED(AS_ERROR_NOTFOUND), NAMED(AS_ERROR_NOTINIT),
    NAMED(AS_ERROR_NOTCONN), NAMED(AS_ERROR_SELECT), NAMED(AS_ERROR_RANGE), NAMED(AS_ERROR_SOCK),
    NAMED(AS_ERROR_TIMEOUT), NAMED(AS_ERROR_BUSY), NAMED(AS_ERROR_DISCON), NAMED(AS_ERROR_XML),
    NAMED(AS_ERROR_DOWN),
    NAMED(RC_ERROR_OTHER), NAMED(RC_ERROR_PARAM), NAMED(RC_ERROR_BUSY), NAMED(RC_ERROR_CANCEL),
    NAMED(RC_ERROR_SOMEERROR), NAMED(RC_ERROR_BOOTWAIT), NAMED(RC_ERROR_NOTCORRESPONDING), NAMED(RC_ERROR_ALLOC),
    NAMED(RC_ERROR_PTHREAD), NAMED(RC_ERROR_XML), NAMED(RC_ERROR_SHM), NAMED(RC_ERROR_API), NAMED(RC_ERROR_SEM),
    NAMED(RC_ERROR_REGTIME), NAMED(RC_ERROR_NAME), NAMED(RC_ERROR_ONLINELOCALNOW), NAMED(RC_ERROR_ONLINEOTHERNOW),
    NAMED(RC_ERROR_OFFLINENOW), NAMED(RC_ERROR_DEST), NAMED(RC_ERROR_ONLINE), NAMED(RC_ERROR_OFFLINE),
    NAMED(RC_ERROR_HALTLIMIT), NAMED(RC_ERROR_ISOLATED), NAMED(RC_ERROR_STATUS), NAMED(RC_ERROR_DPDRSCONLINENOW),
    NAMED(RC_ERROR_DPRSCOFFLINENOW), NAMED(RC_ERROR_TERM), NAMED(RC_ERROR_DISKPOW_WAITING),
};
#undef NAMED

// " (NAME)" for a known result, "" otherwise.
std::string named(int r) {
    for (const auto &e : kResults)
        if (e.code == r) return std::string(" (") + e.name + ")";
    return {};
}

enum Exit { kOk = 0, kUsage = 1, kDown = 2, kDenied = 3 };

// Why a Unix socket cannot be reached, found by trying it ourselves: the
// client library answers AC_ERROR_DOWN alike for a missing server and for a
// socket this user may not open.
Exit explain_unix(const std::string &path, std::string *why) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == EACCES) {
            *why = "permission denied: this user may not reach " + path + " (run as root)";
            return kDenied;
        }
        *why = "server down: no socket " + path;
        return kDown;
    }
    if (!S_ISSOCK(st.st_mode)) {
        *why = path + " is not a socket";
        return kDown;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
        *why = "socket path too long: " + path;
        return kDown;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = 0;
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) err = errno;
    if (fd >= 0) close(fd);
    if (err == EACCES || err == EPERM) {
        *why = "permission denied: " + path + " is root's and the server's own user's only (run as root)";
        return kDenied;
    }
    if (err == ECONNREFUSED) {
        *why = "server down: nobody answers on " + path + " (a socket left by a stopped server)";
        return kDown;
    }
    *why = "server down or busy: " + path + (err != 0 ? std::string(" (") + std::strerror(err) + ")" : "");
    return kDown;
}

// A local server that closed a connection before answering: it admits only
// root and its own user (the socket's owner).
bool refused_local_user(const std::string &path) {
    struct stat st{};
    uid_t me = geteuid();
    return me != 0 && stat(path.c_str(), &st) == 0 && st.st_uid != me;
}

// The local socket of a service in this install tree (docs/api.md).
std::string local_socket(int mode) {
    const char *name = mode == CONN_MODE_DBRIDGE ? "work/dbridge.sock" : mode == CONN_MODE_RC ? "work/rcsv.sock" : "work/ibsv.sock";
    return vtq::install_path(name);
}

bool is_local_name(const std::string &server) {
    if (server == "localhost") return true;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) return false;
    std::string h(host);
    return server == h.substr(0, h.find('.'));
}

bool parse_int(const char *s, long lo, long hi, long *out) {
    if (!s || !*s) return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(s, &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_hex(const std::string &s, Bytes *out) {
    std::string digits;
    for (char c : s) {
        if (c == ' ' || c == ':' || c == '\t' || c == '\n') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(static_cast<unsigned char>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

bool read_file(const std::string &f, Bytes *out) {
    if (f == "-") {
        std::istreambuf_iterator<char> it(std::cin), end;
        for (; it != end; ++it) out->push_back(static_cast<unsigned char>(*it));
        return !std::cin.bad();
    }
    std::ifstream in(f, std::ios::binary);
    if (!in) return false;
    out->insert(out->end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void dump(const Bytes &b) {
    for (size_t off = 0; off < b.size(); off += 16) {
        std::printf("%08zx ", off);
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) std::printf(" ");
            if (off + i < b.size())
                std::printf(" %02x", b[off + i]);
            else
                std::printf("   ");
        }
        std::printf("  |");
        for (size_t i = 0; i < 16 && off + i < b.size(); ++i) {
            unsigned char c = b[off + i];
            std::putchar(c >= 0x20 && c < 0x7f ? c : '.');
        }
        std::printf("|\n");
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string server, upath, taddr, bind_addr, infile, outfile;
    int mode = CONN_MODE_IB;
    long pad = -1, connto = -1, tout = -1;
    bool quiet = false;
    bool elapsed = false;
    int opt;
    while ((opt = getopt(argc, argv, "+s:m:u:t:b:f:z:c:T:o:qhe")) != -1) {
        switch (opt) {
        case 's': server = optarg; break;
        case 'u': upath = optarg; break;
        case 't': taddr = optarg; break;
        case 'b': bind_addr = optarg; break;
        case 'f': infile = optarg; break;
        case 'o': outfile = optarg; break;
        case 'q': quiet = true; break;
        case 'e': elapsed = true; break;
        case 'm': {
            std::string m = optarg;
            if (m == "ib" || m == "1") mode = CONN_MODE_IB;
            else if (m == "dbridge" || m == "2") mode = CONN_MODE_DBRIDGE;
            else if (m == "rc" || m == "0") mode = CONN_MODE_RC;
            else {
                usage();
                return 1;
            }
            break;
        }
        case 'z':
            if (!parse_int(optarg, 0, VTQ_API_MAX_PAYLOAD, &pad)) {
                usage();
                return 1;
            }
            break;
        case 'c':
            if (!parse_int(optarg, 1, 86400, &connto)) {
                usage();
                return 1;
            }
            break;
        case 'T':
            if (!parse_int(optarg, 1, 86400, &tout)) {
                usage();
                return 1;
            }
            break;
        default:
            usage();
            return 1;
        }
    }
    if ((!server.empty()) + (!upath.empty()) + (!taddr.empty()) > 1 || optind >= argc) {
        usage();
        return 1;
    }
    long code = 0;
    if (!parse_int(argv[optind], -2147483648L, 2147483647L, &code)) {
        std::fprintf(stderr, "vtqapiraw: bad request code: %s\n", argv[optind]);
        return 1;
    }
    Bytes in;
    for (int i = optind + 1; i < argc; ++i) {
        if (!parse_hex(argv[i], &in)) {
            std::fprintf(stderr, "vtqapiraw: not hex bytes: %s\n", argv[i]);
            return 1;
        }
    }
    if (!infile.empty() && !read_file(infile, &in)) {
        std::fprintf(stderr, "vtqapiraw: cannot read %s\n", infile.c_str());
        return 1;
    }
    if (pad >= 0 && in.size() < static_cast<size_t>(pad)) in.resize(static_cast<size_t>(pad), 0);
    if (in.size() > static_cast<size_t>(VTQ_API_MAX_PAYLOAD)) {
        std::fprintf(stderr, "vtqapiraw: input of %zu bytes is larger than a frame\n", in.size());
        return 1;
    }

    apicl_init("apiraw");
    if (connto > 0) apicl_set_ibconnto(static_cast<int>(connto));
    if (tout > 0) apicl_settout(static_cast<int>(tout));
    APICL_HANDLE h = nullptr;
    int r;
    std::string target, unix_path;  // unix_path: the socket, when the server is reached through one
    if (!upath.empty()) {
        unix_path = upath;
        target = upath;
        r = apicl_connect_unix(upath.c_str(), mode, &h);
    } else if (!taddr.empty()) {
        target = taddr;
        auto c = taddr.rfind(':');
        long port = 0;
        if (c == std::string::npos || !parse_int(taddr.c_str() + c + 1, 1, 65535, &port)) {
            std::fprintf(stderr, "vtqapiraw: bad address: %s\n", taddr.c_str());
            return 1;
        }
        std::string a = taddr.substr(0, c);
        if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
        r = apicl_connect_tcp(a.c_str(), static_cast<int>(port), bind_addr.c_str(), mode, &h);
    } else {
        target = server.empty() ? "localhost" : server;
        if (is_local_name(target)) unix_path = local_socket(mode);
        // Another server's address is in the configuration.
        bool conf = xmllib_init("apiraw") == 0 && xmllib_load_config() == 0;
        if (conf) xmllib_load_policy("cluster");
        r = apicl_connect_server(target.c_str(), mode, &h);
    }
    if (r != 0) {
        std::string why;
        Exit e = kDown;
        if (r == AC_ERROR_DOWN && !unix_path.empty()) e = explain_unix(unix_path, &why);
        else if (r == AC_ERROR_DOWN) why = "server down or unreachable";
        else if (r == AC_ERROR_NOTFOUND) why = "no such server, or no \"lan\" device of it, in the configuration";
        else if (r == AC_ERROR_XML) why = "the configuration cannot be read";
        else why = "connection failed";
        std::fprintf(stderr, "vtqapiraw: cannot connect to %s: %s (%#x%s)\n", target.c_str(), why.c_str(),
                     static_cast<unsigned>(r), named(r).c_str());
        return e;
    }
    int result = 0;
    Bytes reply;
    const auto sent = std::chrono::steady_clock::now();
    r = vtq::api::request_raw(h, static_cast<int>(code), in.data(), static_cast<int>(in.size()), &result, &reply);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    apicl_close(h);
    apicl_term("apiraw");
    if (r != 0) {
        std::string why = "the connection broke";
        Exit e = kDown;
        if (r == AC_ERROR_DOWN && !unix_path.empty() && refused_local_user(unix_path)) {
            why = "permission denied: the server admits only root and its own user (run as root)";
            e = kDenied;
        } else if (r == AC_ERROR_DOWN && unix_path.empty()) {
            why = "the server closed the connection without an answer (it admits only the cluster's servers, "
                  "from their configured addresses, as peers) or went down";
        } else if (r == AC_ERROR_DOWN) {
            why = "the server closed the connection without an answer or went down";
        }
        std::fprintf(stderr, "vtqapiraw: request to %s failed: %s (%#x%s)\n", target.c_str(), why.c_str(),
                     static_cast<unsigned>(r), named(r).c_str());
        return e;
    }
    std::printf("result: 0x%08x%s\n", static_cast<unsigned>(result), named(result).c_str());
    if (elapsed) std::printf("elapsed: %lld ms\n", static_cast<long long>(took.count()));
    if (!quiet) {
        std::printf("size: %zu\n", reply.size());
        dump(reply);
    }
    if (!outfile.empty()) {
        std::ofstream out(outfile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(reply.data()), static_cast<std::streamsize>(reply.size()));
        if (!out) {
            std::fprintf(stderr, "vtqapiraw: cannot write %s\n", outfile.c_str());
            return 1;
        }
    }
    return 0;
}
