// The alert log: one record a line, tab-separated and escaped (vtqlog.h).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "alertstore.h"
#include "logfile.h"
#include "vtqlog.h"

static_assert(sizeof(LOG_ALERT_RECORD) == LOG_ALERT_RECORD_SIZE, "LOG_ALERT_RECORD layout");
static_assert(offsetof(LOG_ALERT_RECORD, event_id) == 4 && offsetof(LOG_ALERT_RECORD, level) == 12 &&
                  offsetof(LOG_ALERT_RECORD, server) == 20 && offsetof(LOG_ALERT_RECORD, modtype) == 85 &&
                  offsetof(LOG_ALERT_RECORD, write_time) == 117 && offsetof(LOG_ALERT_RECORD, server_time) == 141 &&
                  offsetof(LOG_ALERT_RECORD, message) == 165,
              "LOG_ALERT_RECORD layout");

namespace vtqlog {

namespace {

constexpr int kFields = 8;
// The newest record is found in this many bytes at the end of a generation:
// a record, escaped, is at most about 1400 bytes.
constexpr off_t kTailBytes = 8192;

void escape_into(std::string &out, const char *text, size_t width) {
    size_t n = strnlen(text, width);
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
}

// Unescapes one field into a fixed slot; false when it does not fit or holds
// an unknown escape.
bool unescape_into(std::string_view in, char *slot, size_t width) {
    size_t o = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\\') {
            if (++i >= in.size()) return false;
            switch (in[i]) {
            case '\\': c = '\\'; break;
            case 't': c = '\t'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            default: return false;
            }
        }
        if (c == '\0' || o + 1 >= width) return false;
        slot[o++] = c;
    }
    slot[o] = '\0';
    return true;
}

bool terminated(const char *field, size_t width) { return strnlen(field, width) < width; }

// Reads a whole file; 0 read, ENOENT missing, another errno when it cannot be read.
int read_file(const std::string &path, std::string &out, off_t tail = 0) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = EINVAL;
        ::close(fd);
        return e;
    }
    off_t from = 0;
    if (tail > 0 && st.st_size > tail) from = st.st_size - tail;
    if (from > 0 && ::lseek(fd, from, SEEK_SET) < 0) {
        int e = errno;
        ::close(fd);
        return e;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return e;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return 0;
}

// Parses every complete record line of `text` (lines of another form are
// skipped) and hands them to `take` in file order.
template <typename F>
void parse_records(const std::string &text, F &&take) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // a record is only whole with its line end
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        LOG_ALERT_RECORD rec;
        if (alert_parse_line(line, rec)) take(rec);
    }
}

// Id of the newest record of one generation, 0 when it holds none;
// *open_end tells whether the file ends inside a line (a writer died in the
// middle of one).
unsigned int newest_id(const std::string &path, bool *open_end = nullptr) {
    std::string text;
    if (open_end != nullptr) *open_end = false;
    if (read_file(path, text, kTailBytes) != 0) return 0;
    if (open_end != nullptr) *open_end = !text.empty() && text.back() != '\n';
    unsigned int id = 0;
    // With a cut tail the first piece may be part of a record: skip it.
    size_t start = 0;
    if (text.size() >= static_cast<size_t>(kTailBytes)) {
        size_t nl = text.find('\n');
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    parse_records(text.substr(start), [&id](const LOG_ALERT_RECORD &r) { id = r.alert_id; });
    return id;
}

}  // namespace

std::string alert_format_line(const LOG_ALERT_RECORD &r) {
    std::string line = std::to_string(r.alert_id);
    const struct {
        const char *f;
        size_t w;
    } fields[] = {{r.event_id, sizeof r.event_id},     {r.level, sizeof r.level},
                  {r.server, sizeof r.server},         {r.modtype, sizeof r.modtype},
                  {r.write_time, sizeof r.write_time}, {r.server_time, sizeof r.server_time},
                  {r.message, sizeof r.message}};
    for (const auto &f : fields) {
        line += '\t';
        escape_into(line, f.f, f.w);
    }
    line += '\n';
    return line;
}

bool alert_parse_line(std::string_view line, LOG_ALERT_RECORD &r) {
    std::memset(&r, 0, sizeof r);
    std::string_view part[kFields];
    int n = 0;
    size_t pos = 0;
    for (;;) {
        size_t tab = line.find('\t', pos);
        if (n == kFields) return false;
        part[n++] = line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
        if (tab == std::string_view::npos) break;
        pos = tab + 1;
    }
    if (n != kFields || part[0].empty() || part[0].size() > 10) return false;
    unsigned long long id = 0;
    for (char c : part[0]) {
        if (c < '0' || c > '9') return false;
        id = id * 10 + static_cast<unsigned>(c - '0');
    }
    if (id > 0xffffffffULL) return false;
    r.alert_id = static_cast<unsigned int>(id);
    return unescape_into(part[1], r.event_id, sizeof r.event_id) && unescape_into(part[2], r.level, sizeof r.level) &&
           unescape_into(part[3], r.server, sizeof r.server) && unescape_into(part[4], r.modtype, sizeof r.modtype) &&
           unescape_into(part[5], r.write_time, sizeof r.write_time) &&
           unescape_into(part[6], r.server_time, sizeof r.server_time) &&
           unescape_into(part[7], r.message, sizeof r.message);
}

int alert_append(const std::string &logdir, LOG_ALERT_RECORD &rec) {
    if (!terminated(rec.event_id, sizeof rec.event_id) || !terminated(rec.level, sizeof rec.level) ||
        !terminated(rec.server, sizeof rec.server) || !terminated(rec.modtype, sizeof rec.modtype) ||
        !terminated(rec.server_time, sizeof rec.server_time) || !terminated(rec.message, sizeof rec.message))
        return LOG_ERR_PARAM;
    if (!make_dirs(logdir)) return LOG_ERR_IO;
    const std::string path = logdir + "/alert.log";
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return LOG_ERR_IO;
    RotatingFile file(path, LOG_DEFAULT_SIZE, 1);
    file.builder_closes_cut_records();
    LOG_ALERT_RECORD out = rec;
    bool ok = file.append_built([&]() {
        bool open_end = false;
        unsigned int last = newest_id(path, &open_end);
        if (last == 0) last = newest_id(path + ".1");
        out.alert_id = last + 1;
        std::string ts = timestamp_now();
        std::memset(out.write_time, 0, sizeof out.write_time);
        std::memcpy(out.write_time, ts.data(), std::min(ts.size(), sizeof out.write_time - 1));
        // A writer that died left a line open: close it with an escape the
        // reader refuses (twice, in case the line ends inside an escape
        // pair), so that the cut record is never read as whole and the new
        // record starts a line of its own.
        return (open_end ? "\\!\\!\n" : "") + alert_format_line(out);
    });
    if (!ok) return LOG_ERR_IO;
    rec = out;
    return LOG_SUCCESS;
}

int alert_read(const std::string &logdir, LOG_ALERT_RECORD *out, int room, int skip, int *filled, int *total) {
    const std::string path = logdir + "/alert.log";
    std::vector<LOG_ALERT_RECORD> all;
    int err = 0;
    RotatingFile file(path, LOG_DEFAULT_SIZE, 1);
    auto load = [&]() {
        for (const std::string &p : {path + ".1", path}) {
            std::string text;
            int e = read_file(p, text);
            if (e == ENOENT) continue;
            if (e != 0) {
                err = e;
                return;
            }
            parse_records(text, [&all](const LOG_ALERT_RECORD &r) { all.push_back(r); });
        }
    };
    struct stat st;
    if (::stat(logdir.c_str(), &st) != 0) {
        if (errno != ENOENT) return LOG_ERR_IO;
        // no log folder: an empty store
    } else if (!file.with_lock(load)) {
        load();  // no lock file (a read-only folder): read as it is
    }
    if (err != 0) return LOG_ERR_IO;
    *total = static_cast<int>(std::min<size_t>(all.size(), 0x7fffffff));
    int n = 0;
    for (long long i = static_cast<long long>(all.size()) - 1 - skip; i >= 0 && n < room; --i) out[n++] = all[i];
    *filled = n;
    return LOG_SUCCESS;
}

}  // namespace vtqlog
