// The grp_uptime file's lines (uptimes.h).
#include "uptimes.h"

#include <cstring>
#include <string>
#include <vector>

namespace vtq::telem {

namespace {

// One field of an up-time line with its escapes undone; false for an
// unknown escape.
bool unescape(const std::string &in, std::string &out) {
    // Starts from empty, so a caller may pass a string that still holds older text.
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash that ends the field has none,
        // so the field is refused.
        if (++i == in.size()) return false;
        switch (in[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: return false;
        }
    }
    return true;
}

}  // namespace

// Appends to out without clearing it, so when a bad third line returns false, the records of the
// first two are already there.
bool parse_uptimes(const std::string &text, std::vector<TELEM_MTRC_UPTIME_INFO> &out) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        size_t t1 = line.find('\t');
        // With no first tab, t1 + 1 would wrap to 0 and search from the start, so npos is passed
        // on instead.
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        // Exactly two raw tabs are allowed. This split runs before unescaping, so a tab within a
        // name, written as backslash and t, does not count.
        if (t2 == std::string::npos || line.find('\t', t2 + 1) != std::string::npos) return false;
        std::string grp, srv, secs = line.substr(t2 + 1);
        if (!unescape(line.substr(0, t1), grp) || !unescape(line.substr(t1 + 1, t2 - t1 - 1), srv)) return false;
        if (grp.empty() || grp.size() > 255 || srv.size() > 255 || grp.find('\0') != std::string::npos ||
            srv.find('\0') != std::string::npos)
            return false;
        // Ten digits at most keeps stoll from throwing: 9999999999 still fits a long long, and the
        // next check cuts it to the int range.
        if (secs.empty() || secs.size() > 10 || secs.find_first_not_of("0123456789") != std::string::npos) return false;
        long long v = std::stoll(secs);
        if (v > 2147483647LL) return false;
        // Zeroed first, because the copies below bring no terminator of their own.
        TELEM_MTRC_UPTIME_INFO rec{};
        std::memcpy(rec.grpname, grp.data(), grp.size());
        std::memcpy(rec.srvname, srv.data(), srv.size());
        rec.uptime = static_cast<int>(v);
        out.push_back(rec);
    }
    return true;
}

}  // namespace vtq::telem
