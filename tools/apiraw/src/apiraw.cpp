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
// Options come before CODE ("--" before a negative CODE). CODE is decimal or
// 0x hexadecimal; HEX is pairs of hex digits (blanks and ':' between them are
// ignored).
// Output: "result: 0x%08x", "size: N", then a hex dump of the reply.
// Exit: 0 when the request went through (whatever the result), 1 for a
// usage or input error, 2 when the server could not be reached or the
// connection failed.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "vtqapi_direct.h"
#include "vtqapicl.h"
#include "vtqxml.h"

namespace {

using Bytes = std::vector<unsigned char>;

void usage() {
    std::fprintf(stderr,
                 "usage: vtqapiraw [-s SERVER | -u PATH | -t ADDR:PORT [-b ADDR]] [-m ib|dbridge|rc]\n"
                 "                 [-f FILE] [-z N] [-c SEC] [-T SEC] [-o FILE] [-q] CODE [HEX...]\n");
}

const char *ac_name(int r) {
    switch (r) {
    case AC_ERROR_PARAM: return "AC_ERROR_PARAM";
    case AC_ERROR_NOTFOUND: return "AC_ERROR_NOTFOUND";
    case AC_ERROR_NOTINIT: return "AC_ERROR_NOTINIT";
    case AC_ERROR_NOTCONN: return "AC_ERROR_NOTCONN";
    case AC_ERROR_RANGE: return "AC_ERROR_RANGE";
    case AC_ERROR_SOCK: return "AC_ERROR_SOCK";
    case AC_ERROR_XML: return "AC_ERROR_XML";
    case AC_ERROR_DOWN: return "AC_ERROR_DOWN";
    default: return "";
    }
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
    int opt;
    while ((opt = getopt(argc, argv, "+s:m:u:t:b:f:z:c:T:o:qh")) != -1) {
        switch (opt) {
        case 's': server = optarg; break;
        case 'u': upath = optarg; break;
        case 't': taddr = optarg; break;
        case 'b': bind_addr = optarg; break;
        case 'f': infile = optarg; break;
        case 'o': outfile = optarg; break;
        case 'q': quiet = true; break;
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
    std::string target;
    if (!upath.empty()) {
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
        // Another server's address is in the configuration.
        bool conf = xmllib_init("apiraw") == 0 && xmllib_load_config() == 0;
        if (conf) xmllib_load_policy("cluster");
        r = apicl_connect_server(target.c_str(), mode, &h);
    }
    if (r != 0) {
        std::fprintf(stderr, "vtqapiraw: cannot connect to %s (%#x %s)\n", target.c_str(), r, ac_name(r));
        return 2;
    }
    int result = 0;
    Bytes reply;
    r = vtq::api::request_raw(h, static_cast<int>(code), in.data(), static_cast<int>(in.size()), &result, &reply);
    apicl_close(h);
    apicl_term("apiraw");
    if (r != 0) {
        std::fprintf(stderr, "vtqapiraw: request failed (%#x %s)\n", r, ac_name(r));
        return 2;
    }
    std::printf("result: 0x%08x\n", static_cast<unsigned>(result));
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
