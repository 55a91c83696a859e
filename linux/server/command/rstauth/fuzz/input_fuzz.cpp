// Fuzz target: the login command's input as the caller writes it: the three
// reads, the address conversion, the Base64 decoding and the credential
// split; also the address-list entries built from the same bytes. No trace is
// open, so nothing is written anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rstauth.h"
#include "vtq_wm_login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::string bytes(reinterpret_cast<const char *>(data), size);
    FILE *fp = fmemopen(bytes.data(), bytes.size(), "r");
    if (fp == nullptr) return 0;
    RSTAUTH_INPUT in;
    int ret = rstauth_read_input(fp, &in);
    std::fclose(fp);
    if (ret != 0) return 0;
    if (in.b64_data.size() > static_cast<size_t>(in.b64_size)) __builtin_trap();
    rstauth_chomp(in.clientipaddr);
    if (std::strlen(in.clientipaddr) >= RSTAUTH_ADDR_FIELD) __builtin_trap();

    if (std::strchr(in.clientipaddr, ':') != nullptr) {
        uint8_t ip6[16], mask6[16];
        (void)ip6_aton(in.clientipaddr, ip6, mask6);
    } else {
        uint32_t ip, mask;
        if (ip_aton(in.clientipaddr, &ip, &mask) == 0 && ip == 0 && mask != 0) __builtin_trap();
    }
    SECURITY_CLIENT_LIST l4;
    SECURITY6_CLIENT_LIST l6;
    build_security_lists({in.clientipaddr}, &l4, &l6);
    if (l6.entries.size() > 1 || l4.entries.size() > 1) __builtin_trap();

    std::vector<char> decoded(in.b64_data.size() + 1);
    int n = vtq_wm_base64_decode(in.b64_data.c_str(), decoded.data(), static_cast<int>(decoded.size()));
    if (n < 0) return 0;
    if (static_cast<size_t>(n) >= decoded.size() || decoded[static_cast<size_t>(n)] != '\0') __builtin_trap();
    char *user, *password, *domain;
    if (get_loginuser_password(decoded.data(), &user, &password, &domain) == 0) {
        if (user == nullptr || password == nullptr) __builtin_trap();
        if (std::strchr(user, '\\') != nullptr && domain == nullptr) __builtin_trap();
    }
    return 0;
}
