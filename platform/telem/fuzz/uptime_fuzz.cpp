// Fuzz target for the grp_uptime reader: an accepted file gives records
// whose names end inside their fields and whose seconds are not negative,
// and writing those records back (names escaped) reads to the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "uptimes.h"

namespace {

std::string escaped(const char *s) {
    std::string out;
    for (; *s; ++s) {
        switch (*s) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += *s;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<TELEM_MTRC_UPTIME_INFO> recs;
    if (!vtq::telem::parse_uptimes(text, recs)) return 0;
    std::string again;
    for (const auto &r : recs) {
        if (strnlen(r.grpname, sizeof r.grpname) >= sizeof r.grpname || r.grpname[0] == '\0') std::abort();
        if (strnlen(r.srvname, sizeof r.srvname) >= sizeof r.srvname) std::abort();
        if (r.uptime < 0) std::abort();
        again += escaped(r.grpname) + "\t" + escaped(r.srvname) + "\t" + std::to_string(r.uptime) + "\n";
    }
    std::vector<TELEM_MTRC_UPTIME_INFO> back;
    if (!vtq::telem::parse_uptimes(again, back) || back.size() != recs.size()) std::abort();
    for (size_t i = 0; i < recs.size(); ++i)
        if (std::strcmp(back[i].grpname, recs[i].grpname) != 0 || std::strcmp(back[i].srvname, recs[i].srvname) != 0 ||
            back[i].uptime != recs[i].uptime)
            std::abort();
    return 0;
}
