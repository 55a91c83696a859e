// Test program: one transfer from one server, as another server's client
// makes it. Run on a lab server (its tree's configuration and key, its
// interconnect address):
//   vtqtrnprobe <server> <id> <file>
// connects to <server>'s transfer service, fetches the archive prepared for
// <id> into <file> and prints "collected <bytes> bytes in <ms> ms" (the time
// from the connect to the last byte). Exit 0 when the archive came whole;
// otherwise a line on standard error and 1 (not configured), 2 (not
// reached), 3 (refused or broken) or 4 (no end within 60 s).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "vtqtrncl.h"
#include "vtqxml.h"

namespace {

int fetch(const char *server, const char *id, const char *file) {
    int count = 0, size = 0;
    if (trncl_getlocalnodelist(0, nullptr, &count, &size) != 0 || size <= 0) {
        std::fprintf(stderr, "no node list\n");
        return 1;
    }
    std::vector<char> buf(static_cast<size_t>(size));
    if (trncl_getlocalnodelist(0, buf.data(), &count, &size) != 0) {
        std::fprintf(stderr, "no node list\n");
        return 1;
    }
    TRNCL_NODE_INFO *node = reinterpret_cast<TRNCL_NODE_INFO *>(buf.data());
    while (node != nullptr && std::strcmp(node->szhost, server) != 0) node = node->next;
    if (node == nullptr) {
        std::fprintf(stderr, "%s is not configured\n", server);
        return 1;
    }
    node->next = nullptr;  // this server only
    auto t0 = std::chrono::steady_clock::now();
    TRNCL_CONNECTION_INFO *con = nullptr;
    int rc = trncl_connect_nwalive(node, 0, &con);
    if (rc != 0 || con == nullptr) {
        std::fprintf(stderr, "%s not reached (%d, node status %d)\n", server, rc, node->nstatus);
        if (con != nullptr) trncl_disconnect(con, node);
        return 2;
    }
    std::snprintf(con->datainfo.collect.req.id, sizeof con->datainfo.collect.req.id, "%s", id);
    std::snprintf(con->datainfo.collect.fpath, sizeof con->datainfo.collect.fpath, "%s", file);
    if ((rc = trncl_collectfile(con)) != 0) {
        std::fprintf(stderr, "transfer refused (%d, status %d)\n", rc, con->status);
        trncl_disconnect(con, node);
        return 3;
    }
    double progress = -1;
    auto limit = t0 + std::chrono::seconds(60);
    while (progress != 100 && con->status <= TRANS_RES_STAT_SUCCESS_NOTDATA &&
           std::chrono::steady_clock::now() < limit) {
        if (trncl_getprogress(con, &progress) != 0) break;
        if (progress != 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    int status = con->status;
    trncl_disconnect(con, node);
    if (progress != 100) {
        std::fprintf(stderr, "transfer did not end (status %d, %.1f %%)\n", status, progress);
        return status > TRANS_RES_STAT_SUCCESS_NOTDATA ? 3 : 4;
    }
    FILE *f = std::fopen(file, "rb");
    long bytes = -1;
    if (f != nullptr && std::fseek(f, 0, SEEK_END) == 0) bytes = std::ftell(f);
    if (f != nullptr) std::fclose(f);
    std::printf("collected %ld bytes in %.1f ms\n", bytes, ms);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vtqtrnprobe <server> <id> <file>\n");
        return 1;
    }
    if (xmllib_init("trnprobe") != 0 || xmllib_load_config() != 0) {
        std::fprintf(stderr, "configuration not loaded\n");
        return 1;
    }
    int rc = trncl_initialize() == 0 ? fetch(argv[1], argv[2], argv[3]) : 1;
    trncl_terminate();
    xmllib_unload_config();
    xmllib_term();
    return rc;
}
