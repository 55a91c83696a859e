// Fuzz target: the CSV import (header, record lines and field reader).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "altio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char path[] = "/tmp/alttrace_csv_fuzz_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        unlink(path);
        return 0;
    }
    fwrite(data, 1, size, fp);
    fclose(fp);
    auto names = server_names_create_from_csv(path, 4);
    if (names) {
        std::vector<ALERT_RECORD_INFO> raw;
        if (altio_raw_alerts_get_from_csv(50, raw, path, names.get()) && raw.size() > 50) __builtin_trap();
    }
    // the field reader on the raw bytes as one record
    std::string rec(reinterpret_cast<const char *>(data), size);
    char out[16];
    const char *p = rec.c_str();
    for (int i = 0; i < 8; ++i) {
        int n = altio_get_field_value_of_csv_record(out, sizeof out, p);
        if (n <= 0) break;
        p += n;
    }
    unlink(path);
    return 0;
}
