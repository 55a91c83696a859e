// vtqportchk: tells by its exit code whether a TCP connection to a host and
// port can be opened within a time limit. C library only: no configuration,
// no log, no tables.
//
//   vtqportchk -h <host> -p <port> [-t <seconds>] [-v]
//
// Exit: 0 connected; 1 not resolved, no socket, time-outs not set, or the
// connection failed (refused, unreachable); 2 the connection attempt timed
// out; 3 command-line error.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct VTQ_PORTCHK_OPTIONS {
    char host[257];
    char port[33];
    int timeout;
};

enum CheckResult {
    kConnected = 0,
    kNotResolved = 1,
    kNoSocket = 2,
    kNoTimeouts = 3,
    kConnectFailed = 4,
    kTimedOut = 7,
};

bool g_verbose = false;

void usage() {
    std::fputs("\nUsage: vtqportchk -h <host> -p <port>\n"
               "  -h <host>         host name or ip address\n"
               "  -p <port>         port number or service name\n",
               stderr);
}

// The system's error text without a trailing line feed or carriage return.
void print_syserr(int err) {
    char text[256];
    std::snprintf(text, sizeof text, "%s", std::strerror(err));
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
    std::fprintf(stderr, "Error: %s\n", text);
}

int socket_connect(int fd, const addrinfo *ai, int timeout) {
    timeval tv{};
    tv.tv_sec = timeout;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        int err = errno;
        if (g_verbose) std::fprintf(stderr, "%s(%d): setsockopt() failed. (%d)\n", __func__, __LINE__, err);
        print_syserr(err);
        return kNoTimeouts;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
        if (g_verbose) std::fprintf(stderr, "%s(%d): connection succeeded.\n", __func__, __LINE__);
        return kConnected;
    }
    int err = errno;
    if (g_verbose) {
        std::fprintf(stderr, "%s(%d): connect() error. (%d)\n", __func__, __LINE__, err);
        std::fprintf(stderr, "%s(%d): connection failed.\n", __func__, __LINE__);
    }
    print_syserr(err);
    return (err == EINPROGRESS || err == ETIMEDOUT) ? kTimedOut : kConnectFailed;
}

int check_port(const VTQ_PORTCHK_OPTIONS &opt) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *res = nullptr;
    int ret = getaddrinfo(opt.host, opt.port, &hints, &res);
    if (ret != 0 || res == nullptr) {
        if (g_verbose) std::fprintf(stderr, "%s(%d): getaddrinfo() failed. (%d)\n", __func__, __LINE__, ret);
        std::fprintf(stderr, "Error: %s\n", gai_strerror(ret));
        if (res != nullptr) freeaddrinfo(res);
        return kNotResolved;
    }
    int result;
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (fd < 0) {
        int err = errno;
        if (g_verbose) std::fprintf(stderr, "%s(%d): socket() failed. (%d)\n", __func__, __LINE__, err);
        print_syserr(err);
        result = kNoSocket;
    } else {
        result = socket_connect(fd, res, opt.timeout);
        close(fd);
    }
    freeaddrinfo(res);
    return result;
}

[[noreturn]] void option_error(const char *text, const char *arg = nullptr) {
    if (arg != nullptr)
        std::fprintf(stderr, text, arg);
    else
        std::fputs(text, stderr);
    usage();
    std::exit(3);
}

// Decimal integer from the start of the text; text that is no number is 0.
// Values far outside the range read as out of range, not wrapped.
int read_seconds(const char *s) {
    errno = 0;
    long v = std::strtol(s, nullptr, 10);
    if (errno == ERANGE || v > 1000000 || v < -1000000) return -1;
    return static_cast<int>(v);
}

}  // namespace

int main(int argc, char **argv) {
    VTQ_PORTCHK_OPTIONS opt{};
    opt.timeout = 5;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] != '-') continue;
        switch (a[1]) {
        case 'h':
            if (i + 1 >= argc) option_error("Error: Specify a valid host.\n");
            std::snprintf(opt.host, sizeof opt.host, "%s", argv[++i]);
            break;
        case 'p':
            if (i + 1 >= argc) option_error("Error: Specify a valid port.\n");
            std::snprintf(opt.port, sizeof opt.port, "%s", argv[++i]);
            break;
        case 't': {
            if (i + 1 >= argc) option_error("Error: Specify seconds to time out.\n");
            int t = read_seconds(argv[++i]);
            if (t < 0 || t > 999) option_error("Error: Specify connection timeout(0-999 seconds).\n");
            opt.timeout = t;
            break;
        }
        case 'v':
            g_verbose = true;
            break;
        default:
            option_error("Error: Invalid option. (%s)\n", a);
        }
    }
    if (opt.host[0] == '\0' || opt.port[0] == '\0') option_error("Error: Specify a host and a port.\n");

    if (g_verbose) std::fprintf(stderr, "Target is %s:%s\n", opt.host, opt.port);
    int ret = check_port(opt);
    if (g_verbose) std::fprintf(stderr, "%s(%d): checking port has done. (ret=%d)\n", __func__, __LINE__, ret);
    switch (ret) {
    case kConnected:
        return 0;
    case kTimedOut:
        return 2;
    default:
        return 1;
    }
}
