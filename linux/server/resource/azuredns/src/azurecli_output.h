// One output stream of the Azure command-line tool, as cli_execute reads it
// (inner to azurednscfg; the fuzz target az_output_fuzz feeds it any
// bytes): cut into the pieces a 512-byte line read gives (a line, or 511
// bytes of a longer one), each logged as it comes; standard output kept in
// the caller's buffer while whole pieces fit (NUL-terminated, the rest
// dropped once one does not), standard error searched for the Azure error
// code ("ERROR: (<code>)", shorter than AZUREDNS_ERRCODE_SIZE).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "azuredns.h"
#include "vtq_proc.h"

namespace azurecli {

constexpr size_t kPieceMax = 511;  // a longer line is read in pieces

class Sink {
public:
    Sink(int level, char *store, size_t store_size, bool find_code)
        : level_(level), store_(store), store_size_(store_size), find_code_(find_code) {
        if (store_ != nullptr && store_size_ > 0) std::memset(store_, 0, store_size_);
    }
    void feed(std::string_view bytes) {
        lines_.feed(bytes, [this](const std::string &p) { piece(p); });
    }
    void finish() {
        lines_.finish([this](const std::string &p) { piece(p); });
    }
    bool code_found() const { return found_; }
    const char *code() const { return code_; }
    // Bytes kept in the caller's buffer.
    size_t kept() const { return used_; }

private:
    void piece(const std::string &p);

    int level_;
    char *store_;
    size_t store_size_;
    bool find_code_;
    vtq::proc::LinePieces lines_{kPieceMax};
    size_t used_ = 0;
    bool full_ = false;
    bool found_ = false;
    char code_[AZUREDNS_ERRCODE_SIZE] = "";
};

}  // namespace azurecli
