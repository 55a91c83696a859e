// vtqmcipack: protects a password for the cluster configuration.
//   vtqmcipack            reads the password (one line) from standard input
//                         and prints its protected form for the
//                         configuration's parameters/password
//   vtqmcipack --genkey   makes the key file when there is none
// The password is never taken from the command line, where every local user
// could read it. Exit codes: 0, 2 usage or empty input, else the library's.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "vtqmci.h"

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--genkey") == 0) {
        int rc = mci_make_key();
        char path[1024] = "";
        mci_key_path(path, sizeof path);
        if (rc != 0) std::fprintf(stderr, "vtqmcipack: cannot make the key file %s (%d)\n", path, rc);
        else std::printf("%s\n", path);
        return rc;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: vtqmcipack [--genkey]  (password on standard input)\n");
        return 2;
    }
    if (isatty(0)) std::fprintf(stderr, "password: ");
    std::string pwd;
    for (int c; (c = std::getchar()) != EOF && c != '\n';) pwd.push_back(static_cast<char>(c));
    if (!pwd.empty() && pwd.back() == '\r') pwd.pop_back();
    if (pwd.empty()) {
        std::fprintf(stderr, "vtqmcipack: no password given\n");
        return 2;
    }
    char stored[MCI_STORED_MAX];
    int rc = mci_pack_pwd(pwd.c_str(), stored, sizeof stored);
    std::fill(pwd.begin(), pwd.end(), '\0');
    if (rc != 0) {
        char path[1024] = "";
        mci_key_path(path, sizeof path);
        std::fprintf(stderr, "vtqmcipack: cannot protect the password (%d): %s%s%s%s\n", rc, mci_strerror(rc),
                     rc == MCI_ERR_KEY || rc == MCI_ERR_KEYFILE ? " (" : "", rc == MCI_ERR_KEY || rc == MCI_ERR_KEYFILE ? path : "",
                     rc == MCI_ERR_KEY ? "), make one with --genkey" : rc == MCI_ERR_KEYFILE ? ")" : "");
        return rc;
    }
    std::printf("%s\n", stored);
    return 0;
}
