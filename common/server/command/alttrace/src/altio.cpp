// Alert records of the alert trace command (altio.h).
#include "altio.h"

#include <errno.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "pflinux.h"
#include "vtqlog.h"
#include "vtqtime.h"

// Reads alert records from the alert store or an exported CSV, corrects their times by server,
// sorts them and writes them as CSV, TSV, text table, Markdown or JSON lines. Raw records go into
// a vector. altio_sorted_alerts_get then builds work records that point into that vector, so it
// must outlive them and must not be resized. Records with an unknown server or a malformed time
// stay in the work list marked invalid, and the writers skip them. A writer is chosen by format
// through a table, and the server list passed to it must be the one used for the correction,
// because a record's column is its server's index there. The CSV writer's header is also what the
// import looks for.
const char ALTIO_CSV_HEADER_PREFIX[] = "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:";
static_assert(sizeof(ALTIO_CSV_HEADER_PREFIX) - 1 == 56);

namespace {

// The array's size counts the ending NUL, hence the minus one. The prefix runs up to and including
// the colon of the first message column, so a file matches only if it has at least one server
// column.
constexpr size_t kHeaderPrefixLen = sizeof(ALTIO_CSV_HEADER_PREFIX) - 1;
constexpr int kHeaderMaxLine = 11;
constexpr size_t kFieldBuf = 2048;

// ---- server names ----

bool starts_with(const char *s, const char *prefix, size_t n) { return std::strncmp(s, prefix, n) == 0; }

// A line read with fgets into a buffer of the given size (a longer line
// comes in pieces, as the command always read it).
bool read_line(FILE *fp, std::vector<char> &buf, std::string &line) {
    // False means end of file or a read error; a caller that must tell them apart asks ferror
    // afterwards. The line keeps its newline. A NUL byte in the input ends the string early, so
    // the line can come out empty.
    if (std::fgets(buf.data(), static_cast<int>(buf.size()), fp) == nullptr) return false;
    line.assign(buf.data());
    return true;
}

}  // namespace

server_names_ptr server_names_create() { return std::make_unique<server_names>(); }

// Takes the owner by reference and leaves it null, so a second call returns at once. The traces go
// first because they read the count from the object that reset destroys.
void server_names_free(server_names_ptr &names) {
    if (!names) return;
    for (int i = 0; i < names->count; ++i) ALT_TRACE(LOG_LEVEL_DETAIL, "free(names[%d]) starting...", i);
    ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "free(names) starting...");
    ALT_TRACE(LOG_LEVEL_DETAIL, "%s", "free(target) starting...");
    names.reset();
}

// The index returned is also the server's column in the tables and its place in the correction
// values. Case is ignored, and of two equal names the first wins. The search stops at the smaller
// of count and the vector's size, so a count that is too large reads nothing past the end.
int server_names_get_idx(const std::vector<std::string> &names, int count, const char *name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < count && i < static_cast<int>(names.size()); ++i)
        if (strcasecmp(names[static_cast<size_t>(i)].c_str(), name) == 0) return i;
    return -1;
}

// Gets the server names from the header's message columns. Null means failure: bad arguments, a
// file that cannot be opened, no header where one was due, a malformed column or too many servers.
// A short file without a header is no failure and gives an empty list, so callers must tell null
// from a count of 0.
server_names_ptr server_names_create_from_csv(const char *path, int max_servers) {
    if (path == nullptr || max_servers < 1) return nullptr;
    FILE *fp = std::fopen(path, "re");
    if (fp == nullptr) {
        ALT_TRACE(LOG_LEVEL_ERR, "fopen(%s) failed(%d)", path, errno);
        return nullptr;
    }
    // The line buffer grows with the number of servers because the header holds one column for
    // each. With max_servers 4 it is 4 * 269 + 82 = 1158 bytes.
    std::vector<char> buf(static_cast<size_t>(max_servers) * 269 + 82);
    std::string line, header;
    int lineno = 0;
    bool found = false;
    while (read_line(fp, buf, line)) {
        if (++lineno > kHeaderMaxLine) break;
        if (starts_with(line.c_str(), ALTIO_CSV_HEADER_PREFIX, kHeaderPrefixLen)) {
            header = line;
            found = true;
            break;
        }
    }
    std::fclose(fp);
    auto names = server_names_create();
    if (!found) {
        if (lineno > kHeaderMaxLine) {
            ALT_TRACE(LOG_LEVEL_ERR, "header not found in the first %d lines: %s", kHeaderMaxLine, path);
            return nullptr;
        }
        return names;  // no header at all: no servers
    }
    // the pieces after the five fixed columns, split at every comma
    std::string rest = header.substr(ALTIO_CSV_FIXED_LEN);
    int count = 0;
    size_t pos = 0;
    while (pos <= rest.size()) {
        // Each piece looks like "Message:s1" with its quotes. The opening quote and the word with
        // its colon take 9 characters, so the name starts at index 9 and ends before the last
        // quote. Here that quote is at index 11, and substr(9, 2) gives s1.
        size_t comma = rest.find(',', pos);
        std::string piece = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // After the last piece pos is set one past the size, which ends the loop; a pos equal to
        // the size still gets a pass, for the empty piece after a trailing comma.
        pos = comma == std::string::npos ? rest.size() + 1 : comma + 1;
        if (piece.empty()) continue;
        // Searching from the end leaves the line's newline or carriage return, which follows the
        // last closing quote, out of the name.
        size_t cut = piece.rfind('"');
        if (cut == std::string::npos) {
            ALT_TRACE(LOG_LEVEL_ERR, "last double quotation not found. token: %s", piece.c_str());
            return nullptr;
        }
        // A last quote at index 9 would mean an empty name, and one before that means that the
        // piece is not a message column at all.
        if (cut <= 9) {
            ALT_TRACE(LOG_LEVEL_ERR, "unexpected token found. token: %s", piece.c_str());
            return nullptr;
        }
        ++count;
        if (count > max_servers) {
            ALT_TRACE(LOG_LEVEL_ERR, "too much token. token_count: %d, max_server_count: %d, line: %s", count,
                      max_servers, header.c_str());
            return nullptr;
        }
        names->names.push_back(piece.substr(9, cut - 9));
    }
    names->count = count;
    return names;
}

// Looks at the first character only. An unknown level is returned as the caller's own pointer, not
// a copy, so the argument must live as long as the result is used; level_of depends on this.
const char *altio_get_alert_level_string(const char *level) {
    if (level == nullptr) return "Unknown";
    switch (level[0]) {
    case '1': return "Error";
    case '2': return "Warning";
    case '3': return "Information";
    default: return level;
    }
}

// Turns the exported word back into the stored digit for the CSV import. An unknown word becomes
// "-1", which altio_get_alert_level_string then passes through unchanged.
const char *altio_get_alert_level_number(const char *word) {
    if (word == nullptr) return "-1";
    if (strcasecmp(word, "Error") == 0) return "1";
    if (strcasecmp(word, "Warning") == 0) return "2";
    if (strcasecmp(word, "Information") == 0) return "3";
    return "-1";
}

// Copies one field into out and returns the number of characters consumed, including the comma, so
// the caller adds it to its pointer to reach the next field. At the end of the record it gives an
// empty field and 0, and -1 is for bad arguments only. For "a""b",x the result is a"b and the
// return value 7. A field too long for out is cut at size - 1 characters, but still consumed to
// its end.
int altio_get_field_value_of_csv_record(char *out, size_t size, const char *record) {
    if (out == nullptr || size == 0 || record == nullptr) return -1;
    size_t o = 0;
    // The two flags are separate on purpose: inq says whether a comma is data, closed whether more
    // characters are stored. A full buffer sets closed while inq stays true, so commas in the rest
    // of a quoted field still do not end it.
    bool inq = false;
    bool closed = size == 1;  // no room for any character
    auto store = [&](char c) {
        if (closed) return;
        out[o++] = c;
        if (o >= size - 1) closed = true;
    };
    for (int i = 0;; ++i) {
        const char c = record[i];
        if (c == '\0') {
            out[o] = '\0';
            return i;
        }
        // Blanks outside quotes are dropped, also those inside an unquoted text: an unquoted a b
        // is read as ab.
        if (c == ' ' || c == '\t') {
            if (inq && !closed) store(c);
            continue;
        }
        if (c == '"') {
            if (!inq) {
                inq = true;
            } else if (closed) {
                // Once the buffer is full, a quote just flips inq. A doubled quote flips it off
                // and on again, so the reader is back inside the field after the pair, as it
                // should be.
                inq = false;
            } else if (record[i + 1] == '"') {
                // A doubled quote stands for one quote character; the extra step keeps its second
                // half from being taken as the closing quote.
                store('"');
                ++i;
            } else {
                closed = true;
                inq = false;
            }
            continue;
        }
        if (c == ',') {
            if (inq) {
                store(c);
                continue;
            }
            out[o] = '\0';
            return i + 1;
        }
        store(c);
    }
}

void altio_rtrim_lf(std::string &line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // The newline has to go first, since the carriage return of a CRLF ending stands before it. A
    // text that is just a carriage return is kept.
    if (line.size() > 1 && line.back() == '\r') line.pop_back();
}

// Fetches up to required records, the first page of the store, and tries again when the call
// fails. A retry_count of 0 still makes one attempt. On failure out is left empty. required must
// be at least 1, as it is the page size and the divisor below.
bool altio_raw_alerts_get(int required, std::vector<ALERT_RECORD_INFO> &out, int retry_count, int retry_interval) {
    out.clear();
    if (retry_count < 0 || retry_interval < 0 || required < 1) return false;
    std::vector<ALERT_RECORD_INFO> recs(static_cast<size_t>(required));
    const int attempts = retry_count + 1;
    int per = 0, page = 0, rc = -1;
    for (int a = 0; a < attempts; ++a) {
        // Buffer, page size and page number are set afresh for each attempt, because the call gets
        // pointers to them and a failed one may have changed them.
        std::memset(recs.data(), 0, recs.size() * sizeof(ALERT_RECORD_INFO));
        per = required;
        page = 0;
        rc = get_alert_by_count(required, &per, &page, recs.data());
        if (rc >= 0) break;
        ALT_TRACE(LOG_LEVEL_WARN, "get_alert_by_count() failed(%d) retrying...(%d/%d)", rc, a, attempts);
        pfspec_ms_sleep(retry_interval);
    }
    if (rc < 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "get_alert_by_count() failed(%d) retry over", rc);
        return false;
    }
    // rc is the number of alerts, and the division rounds up: 120 alerts at 50 a page give (120 +
    // 49) / 50 = 3 pages. The result goes into the trace only; no further page is fetched.
    int pages = (rc + required - 1) / required;
    ALT_TRACE(LOG_LEVEL_INFO, "altnum_eachpage: %d(actual:%d), curpage: %d(actual: %d), altnum: %d, pagenum: %d",
              required, per, 0, page, rc, pages);
    // The count of records on the page comes back through per. It is held between 0 and required,
    // so that resize can only shorten the vector and adds no blank records.
    if (per < 0) per = 0;
    recs.resize(static_cast<size_t>(std::min(per, required)));
    out.swap(recs);
    return true;
}

// Reads the file twice: the first pass counts the records and looks for the header, the second
// skips the older part and parses the last required ones. names must come from the same file's
// header, since its count says how many message columns to expect. Records are collected in a
// local vector and swapped in at the end, so out stays empty on any failure.
bool altio_raw_alerts_get_from_csv(int required, std::vector<ALERT_RECORD_INFO> &out, const char *path,
                                   const server_names *names) {
    out.clear();
    if (path == nullptr || names == nullptr || required < 0) return false;
    FILE *fp = std::fopen(path, "re");
    if (fp == nullptr) {
        ALT_TRACE(LOG_LEVEL_ERR, "fopen(%s) failed(%d)", path, errno);
        return false;
    }
    std::vector<char> buf(std::max<size_t>(static_cast<size_t>(names->count) * 269 + 82, 2048));
    std::string line;
    auto is_record = [](const std::string &l) { return l.find("\",\"") != std::string::npos; };
    int records = 0;
    bool supported = false;
    while (read_line(fp, buf, line)) {
        // Comment lines, such as those of altio_output_meta_number and altio_output_meta_string,
        // are no records. Reading line[0] of an empty string is defined and gives a NUL.
        if (line[0] == '#') continue;
        if (starts_with(line.c_str(), ALTIO_CSV_HEADER_PREFIX, kHeaderPrefixLen)) {
            supported = true;
            continue;
        }
        if (is_record(line)) ++records;
    }
    bool ok = true;
    if (std::ferror(fp)) {
        ALT_TRACE(LOG_LEVEL_ERR, "ferror() found(%d) after record count", errno);
        ok = false;
    } else if (!supported) {
        ALT_TRACE(LOG_LEVEL_ERR, "%s", "unsupported file specified");
        ok = false;
    }
    std::vector<ALERT_RECORD_INFO> recs;
    if (ok) {
        // Keeps the records at the end of the file: with 120 in the file and 50 required, actual
        // is 50 and skip 70. With 30 in the file all are kept and skip is 0.
        const int actual = std::min(records, required);
        const int skip = records - actual;
        ALT_TRACE(LOG_LEVEL_INFO, "csv_record_num: %d, required_alert_num: %d, actual_alert_num: %d, skip_num: %d",
                  records, required, actual, skip);
        recs.assign(static_cast<size_t>(actual), ALERT_RECORD_INFO{});
        // The first pass ran to the end of the file; a successful fseek also clears the
        // end-of-file state, so that the second pass can read again.
        if (std::fseek(fp, 0, SEEK_SET) != 0) {
            ALT_TRACE(LOG_LEVEL_ERR, "fseek() failed(%d)", errno);
            ok = false;
        }
        int seen = 0, r = 0, lineno = 0;
        std::vector<char> field(kFieldBuf);
        while (ok && read_line(fp, buf, line)) {
            ++lineno;
            // This filter must accept the same lines as the counting pass. If the two differ, skip
            // no longer matches and the wrong records are kept, or the check on r below fails the
            // import.
            if (line[0] == '#' || starts_with(line.c_str(), ALTIO_CSV_HEADER_PREFIX, kHeaderPrefixLen) ||
                !is_record(line))
                continue;
            if (seen++ < skip) continue;
            // The counts can disagree if the file grows between the two passes. The check keeps r
            // inside recs, which was sized by the first count.
            if (r >= actual) {
                ALT_TRACE(LOG_LEVEL_ERR, "unexpected record found. line_no: %d, record_no: %d, record: %s", lineno, r,
                          line.c_str());
                ok = false;
                break;
            }
            altio_rtrim_lf(line);
            ALERT_RECORD_INFO &rec = recs[static_cast<size_t>(r)];
            rec.alert_id = static_cast<unsigned>(r);
            const char *p = line.c_str();
            // Reads the next field and moves p past it. A row with too few fields is no error: p
            // stays at the end of the line and the remaining fields come out empty.
            auto next = [&](char *dst, size_t size, const char *what) -> bool {
                int n = altio_get_field_value_of_csv_record(dst, size, p);
                if (n < 0) {
                    ALT_TRACE(LOG_LEVEL_ERR, "[%d] altio_get_field_value_of_csv_record(%s) failed", lineno, what);
                    return false;
                }
                p += n;
                return true;
            };
            char type[16];
            if (!next(type, sizeof type, "Type")) {
                ok = false;
                break;
            }
            std::snprintf(rec.szLevel, sizeof rec.szLevel, "%s", altio_get_alert_level_number(type));
            // Time is the corrected time of the earlier export and is read just to get past it.
            // RawTime is kept, so a correction now starts from the original time and is not added
            // to the old one.
            if (!next(field.data(), field.size(), "Time") ||
                !next(rec.szServerTime, sizeof rec.szServerTime, "RawTime") ||
                !next(rec.szModType, sizeof rec.szModType, "ModuleName") ||
                !next(rec.szEventID, sizeof rec.szEventID, "EventID")) {
                ok = false;
                break;
            }
            // A record has its message in the column of its own server, so the first column that
            // is not empty gives both the message and the server name. If all are empty, both stay
            // zeroed and the record is still counted.
            for (int s = 0; s < names->count; ++s) {
                std::fill(field.begin(), field.end(), 0);
                if (!next(field.data(), field.size(), "Message")) {
                    ok = false;
                    break;
                }
                if (field[0] != '\0') {
                    std::snprintf(rec.szAlertMessage, sizeof rec.szAlertMessage, "%s", field.data());
                    std::snprintf(rec.szServer, sizeof rec.szServer, "%s",
                                  names->names[static_cast<size_t>(s)].c_str());
                    break;
                }
            }
            if (!ok) break;
            ++r;
        }
        if (ok && std::ferror(fp)) {
            ALT_TRACE(LOG_LEVEL_ERR, "ferror() found(%d) after record trace", errno);
            ok = false;
        }
        // Drops the unused tail in case the second pass found fewer records than the first.
        if (ok) recs.resize(static_cast<size_t>(r));
    }
    std::fclose(fp);
    if (!ok) return false;
    out.swap(recs);
    return true;
}

// ---- correction ----

namespace {

// tzset comes first because tzname, timezone and daylight get their values from it; without it the
// trace could show the zone in force before TZ was changed.
void log_tz_keyword(const char *keyword) {
    tzset();
    const char *tz = std::getenv("TZ");
    ALT_TRACE(LOG_LEVEL_INFO, "[%s] TZ: %s, tzname(0): %s, tzname(1): %s, timezone: %ld, daylight: %d", keyword,
              tz != nullptr ? tz : "-", tzname[0], tzname[1], static_cast<long>(timezone), daylight);
}

// Marks invalid records; traces in the per-server style when `indexed`.
void mark_invalid(const std::vector<ALERT_RECORD_INFO> &raw, std::vector<alert_record> &work,
                  const server_names *names, bool indexed) {
    // work must already have as many elements as raw. index keeps the position in the input, which
    // the comparators use to break ties, and palert points into raw without owning it.
    for (size_t i = 0; i < raw.size(); ++i) {
        alert_record &w = work[i];
        w.index = static_cast<int>(i);
        w.palert = &raw[i];
        w.is_invalid = 0;
        if (server_names_get_idx(names->names, names->count, raw[i].szServer) < 0) {
            if (indexed) ALT_TRACE(LOG_LEVEL_DETAIL, "[%d] unknown server[%s]", static_cast<int>(i), raw[i].szServer);
            else ALT_TRACE(LOG_LEVEL_DETAIL, "unknown server[%s]", raw[i].szServer);
            w.is_invalid = 1;
        } else {
            int rc = vtqtime_is_invalid_timeformat(raw[i].szServerTime);
            if (rc != 0) {
                if (indexed)
                    ALT_TRACE(LOG_LEVEL_ERR, "[%d] invalid timeformat[%s](%d)", static_cast<int>(i),
                              raw[i].szServerTime, rc);
                else ALT_TRACE(LOG_LEVEL_ERR, "invalid timeformat[%s](%d)", raw[i].szServerTime, rc);
                w.is_invalid = 1;
            }
        }
        // The mark gives invalid records a defined sort key, since they remain in the vector and
        // take part in the sort.
        if (w.is_invalid) w.corrected_time = VTQTIME_INVALID_MARK;
    }
}

// Returns 1 on failure and leaves corrected_time as it was. Callers pass only records that
// mark_invalid accepted. The buffer holds 23 characters and the NUL, the width the writers print.
int correct_one(alert_record &w, int offset) {
    char out[24];
    int rc = vtqtime_correct(out, sizeof out, w.palert->szServerTime, offset, nullptr);
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "vtqtime_correct(%s, %d) failed(%d)", w.palert->szServerTime, offset, rc);
        return 1;
    }
    w.corrected_time = out;
    return 0;
}

}  // namespace

// Fills work with one record for each raw one and returns 0, or nonzero when a zone cannot be set
// or a correction fails. There are three ways: without values the raw time is copied; with one
// common zone the records are corrected in input order; with differing zones they are taken server
// by server. A single failed correction ends the whole run, whereas a malformed time only marks
// its record.
int altio_time_correct_alerts(const std::vector<ALERT_RECORD_INFO> &raw, std::vector<alert_record> &work,
                              const server_names *names, const time_correction_values *values) {
    if (names == nullptr) return 1;
    work.assign(raw.size(), alert_record{});
    if (values == nullptr) {
        mark_invalid(raw, work, names, true);
        // The length limit means that the copy does not depend on a NUL within the first 24
        // characters.
        for (auto &w : work)
            if (!w.is_invalid) w.corrected_time.assign(w.palert->szServerTime, strnlen(w.palert->szServerTime, 24));
        ALT_TRACE(LOG_LEVEL_INFO, "no time correct(%d)", 0);
        return 0;
    }
    const int count = std::min(names->count, values->count);
    // A server for which no value was given gets offset 0, so its time goes through the same
    // conversion unshifted.
    auto offset_of = [&](const alert_record &w) {
        int idx = server_names_get_idx(names->names, names->count, w.palert->szServer);
        return idx >= 0 && idx < count ? values->values[static_cast<size_t>(idx)] : 0;
    };
    if (time_correction_values_has_same_tznames(values, count) != 0) {
        int rc = 0;
        mark_invalid(raw, work, names, false);
        // The conditional yields a temporary optional, not a reference to the element, because
        // nullopt has to be converted. Binding it to a const reference keeps it alive to the end
        // of the block.
        const auto &zone = values->tz_names.empty() ? std::nullopt : values->tz_names[0];
        if (zone) {
            int z = vtqtime_set_tzname(zone->c_str());
            if (z != 0) {
                ALT_TRACE(LOG_LEVEL_ERR, "vtqtime_set_tzname(%s) failed(%d)", zone->c_str(), z);
                rc = 1;
            } else {
                log_tz_keyword("ALL SERVER");
            }
        }
        for (auto &w : work)
            if (rc == 0 && !w.is_invalid) rc = correct_one(w, offset_of(w));
        ALT_TRACE(LOG_LEVEL_INFO, "system wide time correct(%d)", rc);
        return rc;
    }
    int rc = 0;
    mark_invalid(raw, work, names, true);
    // The outer loop goes over the servers because the zone is set for one server at a time and
    // must be in place before that server's records are converted. Each pass scans all records and
    // picks its own.
    for (int s = 0; s < count && rc == 0; ++s) {
        const auto &zone = values->tz_names[static_cast<size_t>(s)];
        if (zone) {
            int z = vtqtime_set_tzname(zone->c_str());
            if (z != 0) {
                ALT_TRACE(LOG_LEVEL_ERR, "vtqtime_set_tzname(%s) failed(%d)", zone->c_str(), z);
                rc = 1;
                break;
            }
        }
        log_tz_keyword(names->names[static_cast<size_t>(s)].c_str());
        for (auto &w : work) {
            if (w.is_invalid) continue;
            if (server_names_get_idx(names->names, names->count, w.palert->szServer) != s) continue;
            rc = correct_one(w, values->values[static_cast<size_t>(s)]);
            if (rc != 0) break;
        }
    }
    ALT_TRACE(LOG_LEVEL_INFO, "server specific time correct(%d)", rc);
    return rc;
}

// ---- order and sorting ----

namespace {

// Times are compared as text, which gives the order in time only as long as all have the same
// fixed-width layout with the largest unit first.
int cmp_asc(const alert_record &l, const alert_record &r) { return std::strcmp(l.corrected_time.c_str(), r.corrected_time.c_str()); }
int cmp_desc(const alert_record &l, const alert_record &r) { return std::strcmp(r.corrected_time.c_str(), l.corrected_time.c_str()); }

// In descending data the newer record comes first, so of two equal times the one with the higher
// index is the older. Ascending order must put it first: for indexes 0 and 1 the result is 1 - 0 =
// 1, and record 1 goes before record 0.
int compare_time_asc_for_desc_data(const alert_record &l, const alert_record &r) {
    int c = cmp_asc(l, r);
    return c != 0 ? c : r.index - l.index;
}
// Equal times keep their input order, as descending data already has the newer one first.
int compare_time_desc_for_desc_data(const alert_record &l, const alert_record &r) {
    int c = cmp_desc(l, r);
    return c != 0 ? c : l.index - r.index;
}
// In ascending data the lower index is the older record, so equal times keep their input order.
int compare_time_asc_for_asc_data(const alert_record &l, const alert_record &r) {
    int c = cmp_asc(l, r);
    return c != 0 ? c : l.index - r.index;
}
// The reverse of the ascending case: the later position is the newer record and goes first.
int compare_time_desc_for_asc_data(const alert_record &l, const alert_record &r) {
    int c = cmp_desc(l, r);
    return c != 0 ? c : r.index - l.index;
}
// Without a known input order there is nothing to break ties by. Records with equal times then
// come out in an unspecified order, since std::sort is not stable.
int compare_time_asc(const alert_record &l, const alert_record &r) { return cmp_asc(l, r); }
int compare_time_desc(const alert_record &l, const alert_record &r) { return cmp_desc(l, r); }

struct sort_method_spec {
    const char *name;
    altio_data_type data_type;
    altio_sort_method sort_method;
    altio_compare_func_t compare_func;
};

// Each name and each pair of data type and method occurs once, so altio_get_compare_func finds at
// most one row. A new row must keep this, because there the last match would win.
const sort_method_spec SORT_METHODS[] = {
    {"desc-data-asc-sort", ALTIO_DATA_TYPE_DESC, ALTIO_SORT_ASC, compare_time_asc_for_desc_data},
    {"desc-data-desc-sort", ALTIO_DATA_TYPE_DESC, ALTIO_SORT_DESC, compare_time_desc_for_desc_data},
    {"asc-data-asc-sort", ALTIO_DATA_TYPE_ASC, ALTIO_SORT_ASC, compare_time_asc_for_asc_data},
    {"asc-data-desc-sort", ALTIO_DATA_TYPE_ASC, ALTIO_SORT_DESC, compare_time_desc_for_asc_data},
    {"asc-usort", ALTIO_DATA_TYPE_ANY, ALTIO_SORT_ASC, compare_time_asc},
    {"desc-usort", ALTIO_DATA_TYPE_ANY, ALTIO_SORT_DESC, compare_time_desc},
};
// Indexed by the sort method's number, and DATA_TYPES by the data type's; the order of the texts
// must follow the enumerations.
const char *const SORT_CLIOPTS[] = {"off", "asc", "desc"};
const char *const DATA_TYPES[] = {"any", "asc", "desc", "unknown"};

}  // namespace

// Finds out which way the input is ordered, so that ties can be broken correctly. Records from the
// store are taken as descending without a look. For a file, neighbouring valid times among the
// first 100 records are compared and counted; an invalid time is left out and the next valid one
// is compared with the one before it.
altio_data_type altio_get_data_type(const std::vector<ALERT_RECORD_INFO> &raw, int from_store) {
    if (from_store) {
        ALT_TRACE(LOG_LEVEL_INFO, "data type: %s(%d) [alertlog]", DATA_TYPES[ALTIO_DATA_TYPE_DESC], ALTIO_DATA_TYPE_DESC);
        return ALTIO_DATA_TYPE_DESC;
    }
    if (raw.size() < 2) return ALTIO_DATA_TYPE_UNKNOWN;
    int asc = 0, eq = 0, desc = 0;
    const char *prev = nullptr;
    for (size_t i = 0; i < raw.size() && i < 100; ++i) {
        const char *t = raw[i].szServerTime;
        int rc = vtqtime_is_invalid_timeformat(t);
        if (rc != 0) {
            ALT_TRACE(LOG_LEVEL_WARN, "invalid timeformat[%s](%d) ignore.", t, rc);
            continue;
        }
        if (prev != nullptr) {
            int c = std::strncmp(prev, t, VTQTIME_TEXT_LEN);
            if (c < 0) ++asc;
            else if (c == 0) ++eq;
            else ++desc;
        }
        prev = t;
    }
    altio_data_type type;
    // Ties do not spoil a direction: asc 5, eq 2, desc 0 is ascending. With asc 3 and desc 1, or
    // with eq alone, the type is unknown, and altio_get_compare_func then uses the comparators
    // without a tie-break.
    if (eq == 0 && desc == 0) type = ALTIO_DATA_TYPE_ASC;  // all asc, or none compared
    else if (asc == 0 && eq == 0) type = ALTIO_DATA_TYPE_DESC;
    else if (asc > 0 && desc == 0) type = ALTIO_DATA_TYPE_ASC;
    else if (asc == 0 && desc > 0) type = ALTIO_DATA_TYPE_DESC;
    else type = ALTIO_DATA_TYPE_UNKNOWN;  // all equal, or both ways
    ALT_TRACE(LOG_LEVEL_INFO, "data type: %s(%d) [fromfile asc: %d, eq: %d, desc: %d]", DATA_TYPES[type], type, asc,
              eq, desc);
    return type;
}

// A full name decides alone and overrides both type and method, including the direction. Null is
// returned for an unknown name or for a pair without a row.
altio_compare_func_t altio_get_compare_func(const char *full_name, altio_data_type type, altio_sort_method method) {
    const sort_method_spec *row = nullptr;
    if (full_name != nullptr) {
        for (const auto &s : SORT_METHODS)
            if (strcasecmp(s.name, full_name) == 0) row = &s;
    } else {
        altio_data_type t = type == ALTIO_DATA_TYPE_UNKNOWN ? ALTIO_DATA_TYPE_ANY : type;
        for (const auto &s : SORT_METHODS)
            if (s.data_type == t && s.sort_method == method) row = &s;
    }
    if (row == nullptr) return nullptr;
    ALT_TRACE(LOG_LEVEL_INFO, "sort method full name: %s", row->name);
    return row->compare_func;
}

// Corrects first and sorts after, since the comparators read corrected_time. With a method other
// than ascending or descending the records stay in input order and full_name is not looked at. The
// result points into raw and includes the invalid records. Null means a failed correction or no
// matching comparator.
std::unique_ptr<std::vector<alert_record>> altio_sorted_alerts_get(const std::vector<ALERT_RECORD_INFO> &raw,
                                                                   const server_names *names,
                                                                   const time_correction_values *values,
                                                                   altio_data_type type, altio_sort_method method,
                                                                   const char *full_name) {
    if (names == nullptr) return nullptr;
    auto work = std::make_unique<std::vector<alert_record>>();
    int rc = altio_time_correct_alerts(raw, *work, names, values);
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "altio_time_correct_alerts() failed(%d)", rc);
        return nullptr;
    }
    if (method == ALTIO_SORT_ASC || method == ALTIO_SORT_DESC) {
        altio_compare_func_t cmp = altio_get_compare_func(full_name, type, method);
        if (cmp == nullptr) return nullptr;
        std::sort(work->begin(), work->end(),
                  [cmp](const alert_record &l, const alert_record &r) { return cmp(l, r) < 0; });
    }
    return work;
}

void altio_print_sort_method_name(FILE *fp) {
    std::fputs("[Name]\n", fp);
    for (const char *n : SORT_CLIOPTS) std::fprintf(fp, "%s\n", n);
    std::fputs("[Full name]\n", fp);
    for (const auto &s : SORT_METHODS) std::fprintf(fp, "%s\n", s.name);
}

const char *altio_get_sort_cliopt_name(int method) {
    return method >= 0 && method <= 2 ? SORT_CLIOPTS[method] : nullptr;
}

int altio_is_full_sort_method_name(const char *name) {
    if (name == nullptr) return 0;
    for (const auto &s : SORT_METHODS)
        if (strcasecmp(s.name, name) == 0) return 1;
    return 0;
}

int altio_is_valid_sort_method_name(const char *name) {
    if (name == nullptr) return 0;
    for (const char *n : SORT_CLIOPTS)
        if (strcasecmp(n, name) == 0) return 1;
    return altio_is_full_sort_method_name(name);
}

// Unlike altio_get_sort_cliopt_name, a number out of range does not give null here, so the result
// can be printed directly.
const char *altio_get_data_type_string(int type) { return type >= 0 && type <= 3 ? DATA_TYPES[type] : ""; }

// ---- writers ----

namespace {

// The message of a record with every carriage return made a blank.
std::string message_of(const alert_record &w) {
    // The length is bounded by the array, so a message that fills it without a NUL is read
    // correctly. Swapping one character for one keeps the length, so widths measured on the stored
    // message still fit.
    std::string m(w.palert->szAlertMessage, strnlen(w.palert->szAlertMessage, sizeof w.palert->szAlertMessage));
    std::replace(m.begin(), m.end(), '\r', ' ');
    return m;
}

std::string field(const char *f, size_t width) { return std::string(f, strnlen(f, width)); }

int column_of(const alert_record &w, const server_names *names) {
    return server_names_get_idx(names->names, names->count, w.palert->szServer);
}

const char *level_of(const alert_record &w) {
    // altio_get_alert_level_string may return its argument, so the text must outlive this call.
    // The next call on the same thread overwrites it; use the result before asking for another
    // level.
    static thread_local std::string lv;
    lv = field(w.palert->szLevel, sizeof w.palert->szLevel);
    return altio_get_alert_level_string(lv.c_str());
}

std::string raw_time(const alert_record &w) { return field(w.palert->szServerTime, sizeof w.palert->szServerTime); }

// The stream's error flag stays set once raised, so one check after each row covers all its
// writes. Output is buffered, though: an error may show up some rows later, or not until the
// caller flushes or closes the stream.
bool row_failed(FILE *fp, int i, const alert_record &w) {
    if (!std::ferror(fp)) return false;
    ALT_TRACE(LOG_LEVEL_ERR, "io error(%d): [%d] %s %s", errno, i, raw_time(w).c_str(), message_of(w).c_str());
    return true;
}

std::string csv_escaped(const std::string &m) {
    // Text without quotes is returned whole. Otherwise the escaped text is cut to fit the
    // 2048-byte buffer.
    if (m.find('"') == std::string::npos) return m;
    std::vector<char> buf(kFieldBuf);
    altio_get_escaped_string_for_csv(buf.data(), buf.size(), m.c_str());
    return buf.data();
}

// JSON text of any field: every control character, the quote and the
// backslash escaped, so that each record stays one valid JSON line.
std::string json_escaped(const std::string &m, size_t size = 0) {
    std::vector<char> buf(size != 0 ? size : m.size() * 6 + 1);
    altio_get_escaped_string_for_json(buf.data(), buf.size(), m.c_str());
    return buf.data();
}

// Writes one message column per server and fills just the one of the record's server. This is the
// layout the import reads back; changing the header here means changing ALTIO_CSV_HEADER_PREFIX
// and the fixed length too. As in the other writers, n must not exceed the number of records,
// since they are indexed without a check.
int output_csv(FILE *fp, const std::vector<alert_record> &recs, int n, const server_names *names, int) {
    std::fputs("\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\"", fp);
    for (const auto &s : names->names) std::fprintf(fp, ",\"Message:%s\"", s.c_str());
    std::fputc('\n', fp);
    for (int i = 0; i < n; ++i) {
        const alert_record &w = recs[static_cast<size_t>(i)];
        if (w.is_invalid) continue;
        std::fprintf(fp, "\"%s\",\"%.23s\",\"%.23s\",\"%s\",\"%s\"", level_of(w), w.corrected_time.c_str(),
                     raw_time(w).c_str(), field(w.palert->szModType, 32).c_str(),
                     field(w.palert->szEventID, 8).c_str());
        const int col = column_of(w, names);
        for (int s = 0; s < names->count; ++s) {
            std::fputc(',', fp);
            if (s == col) std::fprintf(fp, "\"%s\"", csv_escaped(message_of(w)).c_str());
        }
        std::fputc('\n', fp);
        if (row_failed(fp, i, w)) return 1;
    }
    return 0;
}

// One message column with the server's name in a column of its own. Its header differs from
// ALTIO_CSV_HEADER_PREFIX after RawTime, so the import rejects such a file as unsupported.
int output_csv2(FILE *fp, const std::vector<alert_record> &recs, int n, const server_names *, int) {
    std::fputs("\"Type\",\"Time\",\"RawTime\",\"ServerName\",\"ModuleName\",\"EventID\",\"Message\"\n", fp);
    for (int i = 0; i < n; ++i) {
        const alert_record &w = recs[static_cast<size_t>(i)];
        if (w.is_invalid) continue;
        std::fprintf(fp, "\"%s\",\"%.23s\",\"%.23s\",\"%s\",\"%s\",\"%s\",\"%s\"\n", level_of(w),
                     w.corrected_time.c_str(), raw_time(w).c_str(), field(w.palert->szServer, 65).c_str(),
                     field(w.palert->szModType, 32).c_str(), field(w.palert->szEventID, 8).c_str(),
                     csv_escaped(message_of(w)).c_str());
        if (row_failed(fp, i, w)) return 1;
    }
    return 0;
}

int output_tsv(FILE *fp, const std::vector<alert_record> &recs, int n, const server_names *names, int) {
    std::fputs("Type\tTime\tRawTime\tModuleName\tEventID", fp);
    for (const auto &s : names->names) std::fprintf(fp, "\tMessage:%s", s.c_str());
    std::fputc('\n', fp);
    for (int i = 0; i < n; ++i) {
        const alert_record &w = recs[static_cast<size_t>(i)];
        if (w.is_invalid) continue;
        std::fprintf(fp, "%s\t%.23s\t%.23s\t%s\t%s", level_of(w), w.corrected_time.c_str(), raw_time(w).c_str(),
                     field(w.palert->szModType, 32).c_str(), field(w.palert->szEventID, 8).c_str());
        const int col = column_of(w, names);
        for (int s = 0; s < names->count; ++s) {
            std::fputc('\t', fp);
            if (s == col) std::fputs(message_of(w).c_str(), fp);
        }
        std::fputc('\n', fp);
        if (row_failed(fp, i, w)) return 1;
    }
    return 0;
}

int output_tsv2(FILE *fp, const std::vector<alert_record> &recs, int n, const server_names *, int) {
    std::fputs("Type\tTime\tRawTime\tServerName\tModuleName\tEventID\tMessage\n", fp);
    for (int i = 0; i < n; ++i) {
        const alert_record &w = recs[static_cast<size_t>(i)];
        if (w.is_invalid) continue;
        std::fprintf(fp, "%s\t%.23s\t%.23s\t%s\t%s\t%s\t%s\n", level_of(w), w.corrected_time.c_str(),
                     raw_time(w).c_str(), field(w.palert->szServer, 65).c_str(), field(w.palert->szModType, 32).c_str(),
                     field(w.palert->szEventID, 8).c_str(), message_of(w).c_str());
        if (row_failed(fp, i, w)) return 1;
    }
    return 0;
}

void fputc_times(int c, int n, FILE *fp) {
    for (int i = 0; i < n; ++i) std::fputc(c, fp);
}

// Draws a rule below the heading and at the end. The plus sign stands where rows have the blank
// before a column, so each server takes mw + 1 characters in both.
void fputc_txt_keisen(int servers, int tw, int mw, FILE *fp) {
    fputc_times('-', tw, fp);
    for (int s = 0; s < servers; ++s) {
        std::fputc('+', fp);
        fputc_times('-', mw, fp);
    }
    std::fputc('\n', fp);
}

size_t longest_message(const std::vector<alert_record> &recs, int n) {
    return static_cast<size_t>(altio_get_max_msg_width_of_alerts(recs, n));
}

// The three text tables; variant 0 "txt", 1 "txt2", 2 "txt3".
int output_txt_common(FILE *fp, const std::vector<alert_record> &recs, int n, const server_names *names, int width,
                      int variant) {
    // The widths match what a row prints: 2 blanks and 23 characters of date and time make 25, 4
    // blanks and a 12-character time make 16, and 4 blanks and an 8-character time make 12.
    static const int kTimeWidth[] = {25, 16, 12};
    const int tw = kTimeWidth[variant];
    int mw = width;
    // A negative width asks for the longest message; if there is none, 50 is used.
    if (mw < 0) {
        mw = static_cast<int>(longest_message(recs, n));
        if (mw == 0) mw = 50;
    }
    // The formats themselves are not used. The calls serve as a range check, so that a width above
    // 9999 returns 1 before anything is written.
    if (altio_get_free_width_format("%%-%ds", tw) == nullptr || altio_get_free_width_format(" %%-%ds", mw) == nullptr)
        return 1;
    std::fprintf(fp, "%-*s", tw, "Time");
    for (const auto &s : names->names) std::fprintf(fp, " %-*s", mw, s.c_str());
    std::fputc('\n', fp);
    fputc_txt_keisen(names->count, tw, mw, fp);
    std::string prev_date;
    bool first = true;
    for (int i = 0; i < n; ++i) {
        const alert_record &w = recs[static_cast<size_t>(i)];
        if (w.is_invalid) continue;
        const std::string &t = w.corrected_time;
        if (variant == 0) {
            std::fprintf(fp, "%2s%.23s", "", t.c_str());
        } else {
            std::fputs("  ", fp);
            std::string date = t.substr(0, 10);
            // The date gets a line of its own at the first record and whenever it changes; the
            // rows below it show just the time.
            if (first || date != prev_date) {
                std::fprintf(fp, "%s\n  ", date.c_str());
                prev_date = date;
            }
            first = false;
            std::fputs("  ", fp);
            // substr throws when the start lies beyond the end of the string, hence the test of
            // the length.
            std::fputs(t.size() > 11 ? t.substr(11, variant == 1 ? 12 : 8).c_str() : "", fp);
        }
        const int col = column_of(w, names);
        std::fputc(' ', fp);
        // Moves to the server's column: with mw 50, column 2 starts after 2 * 51 = 102 more
        // blanks. The column is not -1 here, as records of unknown servers were skipped as
        // invalid. The message is neither padded nor cut, being the last thing on its row.
        fputc_times(' ', col * (mw + 1), fp);
        std::fputs(message_of(w).c_str(), fp);
        std::fputc('\n', fp);
        if (row_failed(fp, i, w)) return 1;
    }
    fputc_txt_keisen(names->count, tw, mw, fp);
    return 0;
}

int output_txt(FILE *fp, const std::vector<alert_record> &r, int n, const server_names *s, int w) {
    return output_txt_common(fp, r, n, s, w, 0);
}
int output_txt2(FILE *fp, const std::vector<alert_record> &r, int n, const server_names *s, int w) {
    return output_txt_common(fp, r, n, s, w, 1);
}
int output_txt3(FILE *fp, const std::vector<alert_record> &r, int n, const server_names *s, int w) {
    return output_txt_common(fp, r, n, s, w, 2);
}

int output_md(FILE *fp, const std::vector<alert_record> &recs, int n, const server_names *names, int width) {
    size_t srv = 0, mod = 0, evt = 0, msg = 0;
    for (int i = 0; i < n; ++i) {
        const ALERT_RECORD_INFO *a = recs[static_cast<size_t>(i)].palert;
        srv = std::max(srv, strnlen(a->szServer, sizeof a->szServer));
        mod = std::max(mod, strnlen(a->szModType, sizeof a->szModType));
        evt = std::max(evt, strnlen(a->szEventID, sizeof a->szEventID));
        msg = std::max(msg, strnlen(a->szAlertMessage, sizeof a->szAlertMessage));
    }
    // The minimums 10 and 7 are the lengths of the headings ModuleName and EventID.
    const int mw = static_cast<int>(std::max<size_t>(mod, 10));
    const int ew = static_cast<int>(std::max<size_t>(evt, 7));
    int w = width;
    // The heading cell prints the server name in w - 7 characters, so w must be at least srv + 7
    // for the longest name to fit.
    if (w < 0) w = static_cast<int>(std::max<size_t>(msg == 0 ? 50 : msg, srv + 7));
    std::fputs(names->count < 2 ? "# Alert trace\n\n" : "# Cluster alert trace\n\n", fp);
    // Used as a range check again: a given width below 7 makes w - 7 negative, and one above 9999
    // is too large; both return 1.
    if (altio_get_free_width_format("| Message:%%-%ds", w - 7) == nullptr ||
        altio_get_free_width_format("%%-%ds", w) == nullptr || altio_get_free_width_format("%%-%ds", mw) == nullptr ||
        altio_get_free_width_format("%%-%ds", ew) == nullptr)
        return 1;
    std::fprintf(fp, " %-11s | %-23s | %-23s | %-*s | %-*s ", "Type", "Time", "RawTime", mw, "ModuleName", ew, "EventID");
    // After its bar the heading has a blank, 8 characters for the word with its colon and w - 7
    // for the name, together w + 2. The dashes below have the same length, and so do the cells
    // with a blank on either side.
    for (const auto &s : names->names) std::fprintf(fp, "| Message:%-*s", w - 7, s.c_str());
    std::fputc('\n', fp);
    fputc_times('-', 13, fp);
    std::fputc('|', fp);
    fputc_times('-', 25, fp);
    std::fputc('|', fp);
    fputc_times('-', 25, fp);
    std::fputc('|', fp);
    fputc_times('-', mw + 2, fp);
    std::fputc('|', fp);
    fputc_times('-', ew + 2, fp);
    for (int s = 0; s < names->count; ++s) {
        std::fputc('|', fp);
        fputc_times('-', w + 2, fp);
    }
    std::fputc('\n', fp);
    std::vector<char> cell(kFieldBuf), utf8(kFieldBuf);
    for (int i = 0; i < n; ++i) {
        const alert_record &wr = recs[static_cast<size_t>(i)];
        if (wr.is_invalid) continue;
        std::fprintf(fp, " %-11s | %.23s | %.23s | %-*s | %-*s", level_of(wr), wr.corrected_time.c_str(),
                     raw_time(wr).c_str(), mw, field(wr.palert->szModType, 32).c_str(), ew,
                     field(wr.palert->szEventID, 8).c_str());
        const int col = column_of(wr, names);
        for (int s = 0; s < names->count; ++s) {
            std::fputs(" | ", fp);
            if (s == col) {
                // The padding is done before the conversion, so w counts bytes of the unconverted
                // message, the same measure by which the widths were found.
                std::snprintf(cell.data(), cell.size(), "%-*s", w, message_of(wr).c_str());
                pfspec_get_utf8msg_from_ansimsg(utf8.data(), utf8.size(), cell.data());
                std::fputs(utf8.data(), fp);
            } else {
                fputc_times(' ', w, fp);
            }
        }
        std::fputc('\n', fp);
        if (row_failed(fp, i, wr)) return 1;
    }
    return 0;
}

// Writes one object per line with no heading. The message is converted to UTF-8 first and escaped
// after, which works because the escaper leaves bytes from 0x80 up untouched. Its escaped text is
// limited by the 2048-byte buffer, while the other fields get a buffer of the size they need.
int output_json(FILE *fp, const std::vector<alert_record> &recs, int n, const server_names *, int) {
    std::vector<char> utf8(kFieldBuf);
    for (int i = 0; i < n; ++i) {
        const alert_record &w = recs[static_cast<size_t>(i)];
        if (w.is_invalid) continue;
        pfspec_get_utf8msg_from_ansimsg(utf8.data(), utf8.size(), message_of(w).c_str());
        std::fprintf(fp,
                     "{\"Type\":\"%s\",\"Time\":\"%s\",\"RawTime\":\"%s\",\"ServerName\":\"%s\",\"ModuleName\":\"%s\","
                     "\"EventID\":\"%s\",\"Message\":\"%s\"}\n",
                     json_escaped(level_of(w)).c_str(), json_escaped(w.corrected_time.substr(0, 23)).c_str(),
                     json_escaped(raw_time(w).substr(0, 23)).c_str(),
                     json_escaped(field(w.palert->szServer, 65)).c_str(),
                     json_escaped(field(w.palert->szModType, 32)).c_str(),
                     json_escaped(field(w.palert->szEventID, 8)).c_str(),
                     json_escaped(utf8.data(), kFieldBuf).c_str());
        if (row_failed(fp, i, w)) return 1;
    }
    return 0;
}

struct output_format_spec {
    const char *name;
    altio_output_format type;
    const char *ext;
    const char *encoding;
    altio_output_func_t output_func;
};

// The place for adding a format: name list, lookups and writer choice all go through this table.
// Each type should have one row, as the first match is used.
const output_format_spec OUTPUT_FORMATS[] = {
    {"csv", ALTIO_FMT_CSV, ".csv", "ansi", output_csv},     {"csv2", ALTIO_FMT_CSV2, ".csv", "ansi", output_csv2},
    {"tsv", ALTIO_FMT_TSV, ".tsv", "ansi", output_tsv},     {"tsv2", ALTIO_FMT_TSV2, ".tsv", "ansi", output_tsv2},
    {"txt", ALTIO_FMT_TXT, ".txt", "ansi", output_txt},     {"txt2", ALTIO_FMT_TXT2, ".txt", "ansi", output_txt2},
    {"txt3", ALTIO_FMT_TXT3, ".txt", "ansi", output_txt3},  {"md", ALTIO_FMT_MD, ".md", "utf8", output_md},
    {"json", ALTIO_FMT_JSON, ".json", "utf8", output_json},
};

const output_format_spec *format_row(int type) {
    for (const auto &f : OUTPUT_FORMATS)
        if (f.type == type) return &f;
    return nullptr;
}

}  // namespace

void altio_print_output_format_name(FILE *fp) {
    for (const auto &f : OUTPUT_FORMATS) std::fprintf(fp, "%s\n", f.name);
}

int altio_get_output_format_type(const char *name) {
    if (name == nullptr) return ALTIO_FMT_UNKNOWN;
    for (const auto &f : OUTPUT_FORMATS)
        if (strcasecmp(f.name, name) == 0) return f.type;
    return ALTIO_FMT_UNKNOWN;
}

const char *altio_get_output_format_name(int type) {
    const auto *f = format_row(type);
    return f != nullptr ? f->name : nullptr;
}

const char *altio_get_output_format_ext(int type) {
    const auto *f = format_row(type);
    return f != nullptr ? f->ext : nullptr;
}

altio_output_func_t altio_get_output_format_func(int type) {
    const auto *f = format_row(type);
    return f != nullptr ? f->output_func : nullptr;
}

// Returns 1 when the write fails and 0 otherwise. The leading # makes the import skip the line.
// server_names_create_from_csv still counts it, so at most 10 lines may stand above the header.
int altio_output_meta_number(FILE *fp, const char *key, int n) { return std::fprintf(fp, "# [META] %s: %d\n", key, n) < 0; }

int altio_output_meta_string(FILE *fp, const char *key, const char *text) {
    return std::fprintf(fp, "# [META] %s: %s\n", key != nullptr ? key : "", text != nullptr ? text : "") < 0;
}

// Counts bytes of the stored messages, including those of invalid records. count may exceed the
// number of records here, and a record without an alert is passed over.
int altio_get_max_msg_width_of_alerts(const std::vector<alert_record> &recs, int count) {
    const int n = std::min(count, static_cast<int>(recs.size()));
    size_t m = 0;
    for (int i = 0; i < n; ++i) {
        const ALERT_RECORD_INFO *a = recs[static_cast<size_t>(i)].palert;
        if (a != nullptr) m = std::max(m, strnlen(a->szAlertMessage, sizeof a->szAlertMessage));
    }
    return static_cast<int>(m);
}

void altio_get_escaped_string_for_csv(char *out, size_t size, const char *text) {
    if (out == nullptr || size == 0) return;
    size_t o = 0;
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        size_t need = *p == '"' ? 2 : 1;
        // A doubled quote is written whole or not at all, so the cut text cannot end in half a
        // pair. With size 5, ab"c becomes ab"" and the c no longer fits.
        if (o + need > size - 1) break;
        out[o++] = *p;
        if (*p == '"') out[o++] = '"';
    }
    out[o] = '\0';
}

void altio_get_escaped_string_for_json(char *out, size_t size, const char *text) {
    if (out == nullptr || size == 0) return;
    size_t o = 0;
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters; the cast prevents that.
        const unsigned char c = static_cast<unsigned char>(*p);
        char esc[8];
        switch (c) {
        case '"': std::snprintf(esc, sizeof esc, "\\\""); break;
        case '\\': std::snprintf(esc, sizeof esc, "\\\\"); break;
        case '\t': std::snprintf(esc, sizeof esc, "\\t"); break;
        case '\n': std::snprintf(esc, sizeof esc, "\\n"); break;
        case '\r': std::snprintf(esc, sizeof esc, "\\r"); break;
        default:
            if (c < 0x20) std::snprintf(esc, sizeof esc, "\\u%04x", c);
            else {
                esc[0] = static_cast<char>(c);
                esc[1] = '\0';
            }
        }
        size_t len = std::strlen(esc);
        // Stops before an escape that does not fit whole, so the output cannot end in a lone
        // backslash.
        if (o + len > size - 1) break;
        std::memcpy(out + o, esc, len);
        o += len;
    }
    out[o] = '\0';
}

// Builds a printf format with the width filled in: "%%-%ds" and 25 give "%-25s". Null is returned
// for a width outside 0 to 9999, a base without %d or a result too long for the buffer. The result
// lies in a static buffer that the next call overwrites.
const char *altio_get_free_width_format(const char *base, int width) {
    static char buf[128];
    if (base == nullptr || width < 0 || width > 9999) return nullptr;
    std::string b(base);
    // the base holds one "%%-%ds"-style conversion: print the width into it
    size_t pos = b.find("%d");
    if (pos == std::string::npos) return nullptr;
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) {
        // The position of %d is tested before the doubled percent sign, and each of the two cases
        // steps over its second character.
        if (i == pos) {
            out += std::to_string(width);
            ++i;
        } else if (b[i] == '%' && i + 1 < b.size() && b[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += b[i];
        }
    }
    if (out.size() >= sizeof buf) return nullptr;
    std::snprintf(buf, sizeof buf, "%s", out.c_str());
    return buf;
}

// ext must bring its own dot, as the texts in OUTPUT_FORMATS do; null adds nothing. Null is
// returned when the log directory cannot be found.
std::unique_ptr<std::string> get_default_output_path(const char *ext) {
    char dir[1024];
    int rc = pfspec_get_vtqlogdir(dir, sizeof dir);
    if (rc != 0) {
        ALT_TRACE(LOG_LEVEL_ERR, "pfspec_get_vtqlogdir() failed(%d)", rc);
        return nullptr;
    }
    return std::make_unique<std::string>(std::string(dir) + "/alttrace" + (ext != nullptr ? ext : ""));
}
