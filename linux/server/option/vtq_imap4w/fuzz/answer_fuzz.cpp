// IMAP4 answer scanning on arbitrary server bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "imap_answer.h"

// Feeds arbitrary bytes to the answer scanner, with and without its capability flag, and to the
// login builder. It traps if the scan ends past the input or no segment results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    for (bool cap : {false, true}) {
        auto scan = imap4w::scan_answer(text.c_str(), text.size(), "CLSMAIL12340", cap);
        if (scan.end > text.size()) __builtin_trap();
        imap4w::status_ok(scan.status);
    }
    auto seg = imap4w::login_segments(text, text);
    if (seg.empty()) __builtin_trap();
    return 0;
}
