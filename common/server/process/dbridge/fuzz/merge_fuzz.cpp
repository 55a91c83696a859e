// Fuzz target: the user-log line parser, masking, and the merge of up to
// three servers' files cut from the input.
// Input: first byte chooses the path; for the merge the rest is split into
// the three files at each 0xFF byte.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "aw_mask.h"
#include "aw_merge.h"

namespace {

std::string g_dir;

// The merge folder goes with the process: removed at its normal end (a
// crash leaves it, beside the crash's input).
struct RemoveAtExit {
    ~RemoveAtExit() {
        std::error_code ec;
        if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
    }
};

void setup() {
    char tmpl[] = "/tmp/dbridge-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    g_dir = tmpl;
    static RemoveAtExit remove_at_exit;
    snprintf(gContext.mergedir, sizeof gContext.mergedir, "%s", g_dir.c_str());
    static const char *names[] = {"s1", "s2", "s3"};
    gContext.srvnames = static_cast<char(*)[AW_NAME_SIZE]>(calloc(3, AW_NAME_SIZE));
    for (int i = 0; i < 3; ++i) {
        snprintf(gContext.srvnames[i], AW_NAME_SIZE, "%s", names[i]);
        mkdir((g_dir + "/" + names[i]).c_str(), 0700);
    }
    gContext.srvnum = 3;
    auto *types = static_cast<AW_MASK_DATA *>(calloc(3, sizeof(AW_MASK_DATA)));
    snprintf(types[0].prefix, sizeof types[0].prefix, "SRV");
    snprintf(types[1].prefix, sizeof types[1].prefix, "A_VERY_LONG_PREFIX_OF_31_CHARS_");
    snprintf(types[2].prefix, sizeof types[2].prefix, "V");
    for (const char *n : names) aw_mask_addentry(&types[0], n);
    for (const char *v : {"a", "10.0.0.1", "/var/db", "srv", "srv-1", "x"}) aw_mask_addentry(&types[1], v);
    for (const char *v : {"db", "s1", "]", " "}) aw_mask_addentry(&types[2], v);
    gContext.maskdata = types;
    gContext.masknum = 3;
    gContext.srvmasktype = 0;
}

void write_file(const std::string &path, const uint8_t *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) abort();
        data += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

void check_merged() {
    int fd = open((g_dir + "/" AW_MERGED_NAME).c_str(), O_RDONLY);
    if (fd < 0) abort();
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fd);
    // Every output line has the normalised time, ends with a newline and
    // fits the 4096-byte output buffer.
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) __builtin_trap();
        if (nl - start + 1 > AW_MERGE_BUFSIZE) __builtin_trap();
        if (nl - start < 24 || text[start + 4] != '/' || text[start + 19] != '.' || text[start + 23] != ' ')
            __builtin_trap();
        start = nl + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_dir.empty()) setup();
    if (size == 0) return 0;
    uint8_t mode = data[0];
    ++data;
    --size;
    if (mode & 1) {
        AW_MERGEMSG_DATA m{};
        if (size > 0 && aw_parse_userlog(reinterpret_cast<const char *>(data), size, &m) == 0) {
            if (strlen(m.timestr) != 23 || m.pmsg < reinterpret_cast<const char *>(data) ||
                m.pmsg + m.msgsize != reinterpret_cast<const char *>(data) + size)
                __builtin_trap();
        }
        char level[6];
        if (size > 0 && aw_parse_userlog_level(reinterpret_cast<const char *>(data), size, level) == 0 &&
            strlen(level) > 5)
            __builtin_trap();
        std::vector<char> out(static_cast<size_t>(mode >> 1) * 8 + 1);
        size_t written = 0;
        if (size > 0 && aw_mask_message(&written, out.data(), out.size(), reinterpret_cast<const char *>(data), size) == 0) {
            if (written >= out.size() || out[written] != '\0') __builtin_trap();
        }
        return 0;
    }
    std::vector<std::pair<const uint8_t *, size_t>> parts;
    const uint8_t *p = data;
    const uint8_t *end = data + size;
    while (parts.size() < 3) {
        const uint8_t *cut = static_cast<const uint8_t *>(memchr(p, 0xFF, static_cast<size_t>(end - p)));
        if (cut == nullptr || parts.size() == 2) cut = end;
        parts.emplace_back(p, static_cast<size_t>(cut - p));
        if (cut == end) break;
        p = cut + 1;
    }
    for (size_t i = 0; i < 3; ++i) {
        std::string path = g_dir + "/" + gContext.srvnames[i] + "/" AW_USERLOG_NAME;
        if (i < parts.size())
            write_file(path, parts[i].first, parts[i].second);
        else
            unlink(path.c_str());
    }
    if (aw_merge_userlog() != AW_ERR_SUCCESS) __builtin_trap();
    check_merged();
    return 0;
}
