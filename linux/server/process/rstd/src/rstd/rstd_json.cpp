// JSON answers of the frame: the envelope, the shared error buffer, the
// result-only answers and the error answers with their skeletons. Texts that
// come from requests or commands are escaped as JSON strings.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clsmap.h"
#include "rstd.h"
#include "trace.h"

namespace {

// Static storage behind the answers made by shared(). Such an answer must not be freed, and the
// next builder call wipes it.
char err_json[4096];
// Tells where the latest answer lives: 1 for err_json, 0 for memory from malloc() that the
// receiver has to free.
int err_json_flg = 0;

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0.
size_t utf8_len(const unsigned char *p) {
    unsigned char c = p[0];
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // Lead bytes 0xc0 and 0xc1 are left out because they could only start overlong forms. The mask
    // keeps the payload bits of the lead byte; for C3 A9 it leaves 3, and the loop then makes (3
    // << 6) | 0x29 = 0xe9.
    if (c >= 0xc2 && c <= 0xdf) { n = 2; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { n = 3; cp = c & 0x0f; }
    else if (c >= 0xf0 && c <= 0xf4) { n = 4; cp = c & 0x07; }
    else return 0;
    for (size_t i = 1; i < n; ++i) {
        // The terminating zero fails this test too, so a sequence cut off by the end of the text
        // is never read past that end.
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    // The bytes may have the right pattern and still be invalid: E0 80 80 decodes to 0, an
    // overlong form, and ED A0 80 to 0xd800, a surrogate. Values above 0x10ffff are refused as
    // well.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

// A text as the inside of a JSON string: quotes, backslashes and control
// characters escaped, and a byte that is not part of well-formed UTF-8
// replaced by U+FFFD, so the answer is valid JSON whatever a name holds.
std::string escape(const char *s) {
    std::string out;
    // A null pointer counts as an empty text, so str() gives "" for it.
    if (s == nullptr) return out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    while (*p) {
        switch (*p) {
        case '"': out += "\\\""; ++p; continue;
        case '\\': out += "\\\\"; ++p; continue;
        case '\n': out += "\\n"; ++p; continue;
        case '\r': out += "\\r"; ++p; continue;
        case '\t': out += "\\t"; ++p; continue;
        default: break;
        }
        if (*p < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", *p);
            out += u;
            ++p;
            continue;
        }
        size_t n = utf8_len(p);
        // Only one byte is skipped, so that a valid character right after a broken sequence
        // survives: E2 82 41 gives two replacements and then "A".
        if (n == 0) {
            out += "\\ufffd";
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char *>(p), n);
        p += n;
    }
    return out;
}

// The outer object is left open on purpose. Each caller appends its members, starting with a
// comma, and then the closing "}". The message is put in unescaped, so the texts of
// rstd_make_errstr() must need no escaping.
std::string envelope(int code) {
    char msg[64];
    rstd_make_errstr(code, msg);
    return "{\"result\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + msg + "\"}";
}

// Has to run first in each builder. Without it, an allocated answer that follows a shared one
// would still be reported as shared.
void begin() {
    std::memset(err_json, 0, sizeof err_json);
    err_json_flg = 0;
}

// The answer in err_json (the shared error buffer).
char *shared(const std::string &text) {
    // An answer longer than 4095 bytes is cut here, so this path suits the short error answers.
    std::snprintf(err_json, sizeof err_json, "%s", text.c_str());
    err_json_flg = 1;
    RSTD_TRACE2(16, "json_all(%s).", err_json);
    return err_json;
}

// A newly allocated answer; the shared buffer with code 3 when memory is out.
char *allocated(const std::string &text) {
    char *p = static_cast<char *>(std::malloc(text.size() + 1));
    if (p == nullptr) {
        RSTD_TRACE2(1, "calloc() failed(%d).", errno);
        // The intended answer is dropped and replaced by a bare envelope, which needs no
        // allocation for the returned buffer and sets the shared flag.
        return shared(envelope(RSTD_ERROR_ALLOC) + "}");
    }
    std::memcpy(p, text.c_str(), text.size() + 1);
    RSTD_TRACE2(16, "json_all(%s).", p);
    return p;
}

// Requests answered by the envelope alone, on success and on failure alike. rstd_mk_json_str()
// tests this first, so even their error answers are in allocated memory.
bool result_only(int req) {
    switch (req) {
    case REQ_RSTAPI_CLS_ACT_START: case REQ_RSTAPI_CLS_ACT_STOP: case REQ_RSTAPI_CLS_ACT_REBOOT:
    case REQ_RSTAPI_CLS_ACT_SHUTDOWN: case REQ_RSTAPI_CLS_ACT_SUSPEND: case REQ_RSTAPI_CLS_ACT_RESUME:
    case REQ_RSTAPI_CLS_ACT_RATIO_SET: case REQ_RSTAPI_CLS_ACT_RATIO_RESET:
    case REQ_RSTAPI_SVR_ACT_START: case REQ_RSTAPI_SVR_ACT_STOP: case REQ_RSTAPI_SVR_ACT_REBOOT:
    case REQ_RSTAPI_SVR_ACT_SHUTDOWN: case REQ_RSTAPI_SVR_ACT_DFSTART: case REQ_RSTAPI_SVR_ACT_DFSTOP:
    case REQ_RSTAPI_GRP_ACT_START: case REQ_RSTAPI_GRP_ACT_STOP: case REQ_RSTAPI_GRP_ACT_MOVE:
    case REQ_RSTAPI_RES_ACT_START: case REQ_RSTAPI_RES_ACT_STOP:
    case REQ_RSTAPI_MON_ACT_SUSPEND: case REQ_RSTAPI_MON_ACT_RESUME: case REQ_RSTAPI_MON_ACT_DFSTART:
    case REQ_RSTAPI_MON_ACT_DFSTOP: case REQ_RSTAPI_SC_ACT_EXEC: case REQ_RSTAPI_MD_ACT_BACKUP:
    case REQ_RSTAPI_MD_ACT_RESTORE:
        return true;
    default:
        return false;
    }
}

// Payload member of an error answer ("" = bare envelope).
const char *skeleton(int req) {
    // Each text begins with a comma so that it can follow envelope() directly, and uses the member
    // name of the matching success answer with empty values. The group resource enumeration has no
    // entry and gets the bare envelope.
    switch (req) {
    case REQ_RSTAPI_CLS_GET_STS: return ",\"cluster\":{\"name\":\"\",\"status\":\"\"}";
    case REQ_RSTAPI_CLS_GET_RATIO: return ",\"cluster\":{\"toratio\":0}";
    case REQ_RSTAPI_SVR_GET_STS: return ",\"servers\":[{\"name\":\"\",\"status\":\"\"}]";
    case REQ_RSTAPI_SVR_GET_ENUM: return ",\"servers\":[{\"name\":\"\"}]";
    case REQ_RSTAPI_GRP_GET_STS:
        return ",\"groups\":[{\"name\":\"\",\"status\":\"\",\"current\":\"\",\"resources\":[]}]";
    case REQ_RSTAPI_GRP_GET_ENUM: return ",\"groups\":[{\"name\":\"\"}]";
    case REQ_RSTAPI_RES_GET_STS:
        return ",\"resources\":[{\"name\":\"\",\"type\":\"\",\"status\":\"\",\"current\":\"\",\"group\":\"\"}]";
    case REQ_RSTAPI_RES_GET_ENUM: return ",\"resources\":[{\"name\":\"\"}]";
    case REQ_RSTAPI_MON_GET_STS:
        return ",\"monitors\":[{\"name\":\"\",\"type\":\"\",\"status\":\"\",\"servers\":[]}]";
    case REQ_RSTAPI_MON_GET_ENUM: return ",\"monitors\":[{\"name\":\"\"}]";
    default: return "";
    }
}

// Status words of the answers: the plain word, or for a monitor the
// dummy-failure word when the value carries the dummy-failure flag.
std::string plain_word(uint32_t v) {
    // Zeroed beforehand, so the word is empty if the call writes nothing.
    char buf[MKOBJSTAT_BUFSIZE] = {0};
    mkobjstat(static_cast<int>(v), buf);
    return buf;
}
std::string dummy_aware_word(uint32_t v) {
    char buf[MKOBJSTAT_BUFSIZE] = {0};
    if (v & VTQ_STATUS_DUMMY_FLAG)
        mkobjstat_sim_dum(static_cast<int>(v), buf);
    else
        mkobjstat(static_cast<int>(v), buf);
    return buf;
}

// Adds the surrounding quotes to the escaped text; the payload code uses it for names, types and
// status words.
std::string str(const char *s) { return "\"" + escape(s) + "\""; }

// A list of entries of one kind, with the selection rule: with s_flg 1 only
// the entries named s_name are taken.
struct Selection {
    // Any value other than 1 means no selection, and take() then accepts each entry.
    int s_flg;
    // Only the pointer is kept. It must be non-null when s_flg is 1, which rstd_mk_json_str()
    // ensures.
    const char *s_name;
    const char *kind;  // "server", "group", "resource", "monitor"
    // Kept apart from the list because a match may add nothing: a selected group without resources
    // is found, yet leaves the list empty.
    bool matched = false;
    std::string list;

    Selection(int flg, const char *name, const char *k) : s_flg(flg), s_name(name), kind(k) {}

    // Names are compared exactly, including case. A match is also recorded here, so a caller must
    // ask only about entries that really exist.
    bool take(const char *name) {
        if (s_flg != 1) return true;
        if (std::strcmp(name, s_name) != 0) {
            RSTD_TRACE2(16, "is not select %s(%s %s).", kind, name, s_name);
            return false;
        }
        RSTD_TRACE2(16, "select %s(%s %s) is exist.", kind, name, s_name);
        matched = true;
        return true;
    }
    // Entries are joined by ","; a selection normally takes one entry, and
    // should a name be taken twice the list stays valid JSON.
    void add(const std::string &entry) {
        if (!list.empty()) list += ",";
        list += entry;
    }
    // An empty list without a selection is not an error; it is answered as "[]".
    bool missing() const { return s_flg == 1 && !matched; }
};

// Does not test pall itself, so i has to be below srv_count(), which is 0 when pall is null.
const char *srv_name(const CMD_CLS_MAP *m, int i) { return m->srvmap.pall->stat[i].name; }
int srv_count(const CMD_CLS_MAP *m) { return m->srvmap.pall != nullptr ? m->srvmap.num : 0; }

// The group information node that runs in parallel with a group status node.
template <typename Fn>
void each_group(const CMD_CLS_MAP *m, Fn fn) {
    // Both lists are walked from the tail through prev, one step each per round, so the nodes pair
    // up by position. If one list ends early, fn gets a null pointer for it and must test for
    // that.
    const CMD_GRP_STAT *st = m->grpmap.pstail;
    const CMD_GRP_INFO *gi = m->grpmap.pitail;
    for (int k = 0; k < m->grpmap.num && (st != nullptr || gi != nullptr); ++k) {
        fn(st, gi);
        if (st != nullptr) st = st->prev;
        if (gi != nullptr) gi = gi->prev;
    }
}

// The resources of one group: (common record, status node) in group order.
template <typename Fn>
void each_resource(const CMD_GRP_INFO *g, Fn fn) {
    const CMD_RSC_MAP &rm = g->rscmap;
    // The status nodes run from the tail while the common records are indexed from 0, so record k
    // belongs to the k-th node from the tail. Either may be null for fn.
    const CMD_RSC_STAT *st = rm.pstail;
    for (int k = 0; k < rm.num; ++k) {
        const VTQ_RSC_COMMON *cmn = rm.pinfo != nullptr ? rm.pinfo[k].pcmn : nullptr;
        fn(k, cmn, st);
        if (st != nullptr) st = st->prev;
    }
}

// The names of a group's resources: from the common records where they were
// gathered, else from the group's resource enumeration (the names the common
// records are asked for by, so the same text).
std::string grp_resources(const CMD_GRP_INFO *g) {
    std::string list;
    if (g == nullptr) return list;
    const VTQ_NAME *names = g->rscmap.pname;
    each_resource(g, [&](int k, const VTQ_RSC_COMMON *cmn, const CMD_RSC_STAT *) {
        const char *name = cmn != nullptr ? cmn->name : names != nullptr ? names[k].name : nullptr;
        if (name == nullptr) return;
        // The comma depends on the list and not on k, because entries without a name are skipped.
        if (!list.empty()) list += ",";
        list += "{\"name\":" + str(name) + "}";
    });
    return list;
}

// The payload of a success answer: member name, "[list]" or "{object}"; or
// false when a selection found nothing.
bool build_payload(int req, const CMD_CLS_MAP *m, int s_flg, const char *s_name, std::string &member,
                   std::string &payload) {
    // Each case sets the member name and builds the value without the outer braces, which the
    // caller adds. The map pointer must be non-null.
    switch (req) {
    case REQ_RSTAPI_CLS_GET_STS:
        member = "cluster";
        payload = "{\"name\":" + str(m->info.name) + ",\"status\":" +
                  str(plain_word(static_cast<uint32_t>(m->clsstat)).c_str()) + "}";
        return true;
    case REQ_RSTAPI_CLS_GET_RATIO:
        member = "cluster";
        payload = "{\"toratio\":" + std::to_string(m->info.toratio) + "}";
        return true;
    case REQ_RSTAPI_SVR_GET_STS:
    case REQ_RSTAPI_SVR_GET_ENUM: {
        member = "servers";
        // The enumeration ignores a selection and lists all servers; only the status request
        // passes s_flg on. The group, resource and monitor cases below do the same.
        Selection sel{req == REQ_RSTAPI_SVR_GET_STS ? s_flg : 0, s_name, "server"};
        for (int i = 0; i < srv_count(m); ++i) {
            const VTQ_SRV_STAT_EX &s = m->srvmap.pall->stat[i];
            if (!sel.take(s.name)) continue;
            if (req == REQ_RSTAPI_SVR_GET_STS)
                sel.add("{\"name\":" + str(s.name) + ",\"status\":" + str(plain_word(s.stat2).c_str()) + "}");
            else
                sel.add("{\"name\":" + str(s.name) + "}");
        }
        if (sel.missing()) return false;
        payload = "[" + sel.list + "]";
        return true;
    }
    case REQ_RSTAPI_GRP_GET_STS:
    case REQ_RSTAPI_GRP_GET_ENUM: {
        member = "groups";
        Selection sel{req == REQ_RSTAPI_GRP_GET_STS ? s_flg : 0, s_name, "group"};
        each_group(m, [&](const CMD_GRP_STAT *st, const CMD_GRP_INFO *gi) {
            // A group without a status record is left out of both answers. Missing group
            // information only leaves its resource list empty, since grp_resources() accepts null.
            if (st == nullptr || st->pstat == nullptr) return;
            const VTQ_GRPSRV_STAT *rec = st->pstat;
            if (!sel.take(rec->name)) return;
            if (req == REQ_RSTAPI_GRP_GET_STS)
                sel.add("{\"name\":" + str(rec->name) + ",\"status\":" + str(plain_word(rec->color).c_str()) +
                        ",\"current\":" + str(st->srvname) + ",\"resources\":[" + grp_resources(gi) + "]}");
            else
                sel.add("{\"name\":" + str(rec->name) + "}");
        });
        if (sel.missing()) return false;
        payload = "[" + sel.list + "]";
        return true;
    }
    case REQ_RSTAPI_GRP_GET_RSCENUM: {
        member = "groups";
        Selection sel{s_flg, s_name, "group"};
        // Unlike the cases above, names come from the information nodes, so a group is listed even
        // without a status record.
        each_group(m, [&](const CMD_GRP_STAT *, const CMD_GRP_INFO *gi) {
            if (gi == nullptr || gi->pinfo == nullptr) return;
            if (!sel.take(gi->pinfo->name)) return;
            std::string rl = grp_resources(gi);
            // An empty text is not added, as it would leave a stray comma between the resources of
            // two other groups. The match made by take() still stands.
            if (!rl.empty()) sel.add(rl);
        });
        if (sel.missing()) return false;
        // The resources of all taken groups go into one single element: groups holding r1 and r2
        // give [{"resources":[{"name":"r1"},{"name":"r2"}]}].
        payload = "[{\"resources\":[" + sel.list + "]}]";
        return true;
    }
    case REQ_RSTAPI_RES_GET_STS:
    case REQ_RSTAPI_RES_GET_ENUM: {
        member = "resources";
        Selection sel{req == REQ_RSTAPI_RES_GET_STS ? s_flg : 0, s_name, "resource"};
        // One Selection spans all groups, so a resource is found in whichever group holds it, and
        // is reported missing only after the last group.
        each_group(m, [&](const CMD_GRP_STAT *, const CMD_GRP_INFO *gi) {
            if (gi == nullptr) return;
            const char *grp = gi->pinfo != nullptr ? gi->pinfo->name : "";
            each_resource(gi, [&](int, const VTQ_RSC_COMMON *cmn, const CMD_RSC_STAT *st) {
                // The status record supplies the name, so it is required; a missing common record
                // merely leaves the type empty.
                if (st == nullptr || st->pstat == nullptr) return;
                const VTQ_RSCSRV_STAT *rec = st->pstat;
                if (!sel.take(rec->name)) return;
                if (req == REQ_RSTAPI_RES_GET_STS)
                    sel.add("{\"name\":" + str(rec->name) + ",\"type\":" + str(cmn != nullptr ? cmn->type : "") +
                            ",\"status\":" + str(plain_word(rec->color).c_str()) + ",\"current\":" +
                            str(st->srvname) + ",\"group\":" + str(grp) + "}");
                else
                    sel.add("{\"name\":" + str(rec->name) + "}");
            });
        });
        if (sel.missing()) return false;
        payload = "[" + sel.list + "]";
        return true;
    }
    case REQ_RSTAPI_MON_GET_STS:
    case REQ_RSTAPI_MON_GET_ENUM: {
        member = "monitors";
        Selection sel{req == REQ_RSTAPI_MON_GET_STS ? s_flg : 0, s_name, "monitor"};
        const CMD_MON_STAT *st = m->monmap.pstail;
        // The index and the node advance together in the loop header, also after a continue,
        // because k is needed below to find the common record of the same monitor.
        for (int k = 0; k < m->monmap.num && st != nullptr; ++k, st = st->prev) {
            const VTQ_MONSRV_STAT *rec = st->pstat;
            if (rec == nullptr || !sel.take(rec->name)) continue;
            if (req == REQ_RSTAPI_MON_GET_ENUM) {
                sel.add("{\"name\":" + str(rec->name) + "}");
                continue;
            }
            const VTQ_MON_COMMON_EX *cmn = m->monmap.pinfo != nullptr ? m->monmap.pinfo[k].pcmn : nullptr;
            std::string servers;
            // rec->stat is indexed by position in the server map, so the names and the monitor's
            // status values must be taken with the same i. Every server is written, hence the
            // comma can depend on i.
            for (int i = 0; i < srv_count(m); ++i) {
                if (i > 0) servers += ",";
                servers += "{\"name\":" + str(srv_name(m, i)) + ",\"status\":" +
                           str(dummy_aware_word(rec->stat[i]).c_str()) + "}";
            }
            sel.add("{\"name\":" + str(rec->name) + ",\"type\":" + str(cmn != nullptr ? cmn->type : "") +
                    ",\"status\":" + str(dummy_aware_word(rec->color).c_str()) + ",\"servers\":[" + servers +
                    "]}");
        }
        if (sel.missing()) return false;
        payload = "[" + sel.list + "]";
        return true;
    }
    default:
        return false;
    }
}

// Used just for the trace when a payload cannot be built. Enumerations that ignore a selection
// have no kind and give null.
const char *kind_of(int req) {
    switch (req) {
    case REQ_RSTAPI_SVR_GET_STS: return "server";
    case REQ_RSTAPI_GRP_GET_STS: case REQ_RSTAPI_GRP_GET_RSCENUM: return "group";
    case REQ_RSTAPI_RES_GET_STS: return "resource";
    case REQ_RSTAPI_MON_GET_STS: return "monitor";
    default: return nullptr;
    }
}

// Has to agree with the cases of build_payload(). A request listed only here would end as a bad
// request, and one handled only there would never reach it.
bool has_map_answer(int req) {
    switch (req) {
    case REQ_RSTAPI_CLS_GET_STS: case REQ_RSTAPI_CLS_GET_RATIO: case REQ_RSTAPI_SVR_GET_STS:
    case REQ_RSTAPI_SVR_GET_ENUM: case REQ_RSTAPI_GRP_GET_STS: case REQ_RSTAPI_GRP_GET_ENUM:
    case REQ_RSTAPI_GRP_GET_RSCENUM:
    case REQ_RSTAPI_RES_GET_STS: case REQ_RSTAPI_RES_GET_ENUM: case REQ_RSTAPI_MON_GET_STS:
    case REQ_RSTAPI_MON_GET_ENUM:
        return true;
    default:
        return false;
    }
}

}  // namespace

extern "C" {

// Read this after a builder call and before the next one, since each builder resets the flag.
int rstd_get_err_json_flg(void) { return err_json_flg; }

// The order of the tests decides the storage: result-only answers are allocated, errors use the
// shared buffer with a skeleton, and only a complete payload is allocated again.
char *rstd_mk_json_str(int req, int rtn_code, void *pclsmap, int s_flg, const char *s_name) {
    begin();
    if (result_only(req)) return allocated(envelope(rtn_code) + "}");
    if (!has_map_answer(req)) return shared(envelope(rtn_code) + skeleton(req) + "}");
    if (rtn_code != 0) return shared(envelope(rtn_code) + skeleton(req) + "}");
    // A success answer is built from a gathered map; without one there is
    // nothing to answer with.
    if (pclsmap == nullptr) return shared(envelope(RSTD_ERROR_MK_JSON) + skeleton(req) + "}");
    // A selection without a name is treated as no selection; otherwise take() would compare with a
    // null pointer.
    if (s_flg == 1 && s_name == nullptr) s_flg = 0;
    std::string member, payload;
    // A name that matches nothing turns the call into a bad-request answer, although rtn_code was
    // 0.
    if (!build_payload(req, static_cast<const CMD_CLS_MAP *>(pclsmap), s_flg, s_name, member, payload)) {
        const char *kind = kind_of(req);
        if (kind != nullptr) RSTD_TRACE2(1, "not exist %s(%s).", kind, s_name != nullptr ? s_name : "");
        return shared(envelope(RSTD_ERROR_BAD_REQUEST) + skeleton(req) + "}");
    }
    return allocated(envelope(0) + ",\"" + member + "\":" + payload + "}");
}

char *rstd_mk_json_str_grp(int req, int rtn_code, const void *pmtrc_uptime_info, int mtrc_num) {
    begin();
    if (rtn_code != 0) return shared(envelope(rtn_code) + "}");
    std::string list;
    // The input is a packed array of 516-byte records: 256 bytes of group name, 256 bytes of
    // server name and a 4-byte uptime in seconds. A null pointer gives a success answer with an
    // empty list.
    const unsigned char *rec = static_cast<const unsigned char *>(pmtrc_uptime_info);
    for (int i = 0; i < mtrc_num && rec != nullptr; ++i, rec += 516) {
        // One byte longer than the field and zeroed, so a name filling all 256 bytes is still
        // terminated.
        char grp[257] = {0}, srv[257] = {0};
        std::memcpy(grp, rec, 256);
        std::memcpy(srv, rec + 256, 256);
        int uptime = 0;
        // Copied bytewise, so the record needs no particular alignment.
        std::memcpy(&uptime, rec + 512, sizeof uptime);
        int days = uptime / 86400;
        // One uptime of 10000 days or more, that is from 864000000 seconds, discards the whole
        // answer, including the groups already listed.
        if (days > 9999) return shared(envelope(RSTD_ERROR_API_EXEC) + "}");
        // For an uptime of 93784 seconds, days is 1 and rest 7384, which gives 2 hours, 3 minutes
        // and 4 seconds.
        int rest = uptime % 86400;
        if (!list.empty()) list += ",";
        list += "{\"name\":\"" + escape(grp) + "\",\"current\":\"" + escape(srv) + "\",\"uptime\":{\"days\":" +
                std::to_string(days) + ",\"hours\":" + std::to_string(rest / 3600) +
                ",\"minutes\":" + std::to_string(rest % 3600 / 60) + ",\"seconds\":" + std::to_string(rest % 60) +
                "}}";
    }
    return allocated(envelope(0) + ",\"groups\":[" + list + "]}");
}

char *rstd_mk_json_str_config(int req, int rtn_code, const char *pmtrc_config) {
    begin();
    // A non-zero rtn_code is passed on as it is; a missing text with rtn_code 0 is reported as a
    // failure to make the JSON.
    if (rtn_code != 0 || pmtrc_config == nullptr) return shared(envelope(rtn_code ? rtn_code : RSTD_ERROR_MK_JSON) + "}");
    return allocated(envelope(0) + ",\"config\":{\"last-applied-date\":\"" + escape(pmtrc_config) + "\"}}");
}

char *rstd_mk_json_str_md(int req, int rtn_code, const char *rsc_name, int err_flg) {
    begin();
    const char *member = req == REQ_RSTAPI_HD_GET_RWTSTS ? "hybriddisk" : "mirrordisk";
    // The error is decided by err_flg and not by rtn_code, because a non-zero rtn_code can be a
    // valid disk state, as the next step shows.
    if (err_flg != 0)
        return shared(envelope(rtn_code) + ",\"" + member + "\":{\"name\":\"\",\"status\":\"\",\"dcode\":0}}");
    // The state is the payload, so the result code stays 0 even for a bad one: 254 gives status
    // "Abnormal" with dcode 254, and a value such as 7 gives "Error" with dcode 7.
    const char *word = rtn_code == 0 ? "Normal" : rtn_code == 253 ? "Recovering" : rtn_code == 254 ? "Abnormal" : "Error";
    return allocated(envelope(0) + ",\"" + member + "\":{\"name\":\"" + escape(rsc_name) + "\",\"status\":\"" + word +
                     "\",\"dcode\":" + std::to_string(rtn_code) + "}}");
}

char *rstd_mk_json_str_cmdinfo(int req, int rtn_code) { return rstd_mk_json_str_cmdinfo_shown(req, rtn_code, nullptr); }

// Through pshown the caller learns which command status the answer carries; it stays -1 when
// rtn_code made it an error answer. A null pshown is allowed.
char *rstd_mk_json_str_cmdinfo_shown(int req, int rtn_code, int *pshown) {
    begin();
    if (pshown != nullptr) *pshown = -1;
    if (rtn_code != 0) return allocated(envelope(rtn_code) + "}");
    int reqcode = 0, status = CMDINFO_STS_UNKNOWN, exit_code = 0;
    char text[RSTD_CMDINFO_MSG_SIZE] = "";
    rstd_get_cmdinfo_status(&reqcode, &status, &exit_code, text, sizeof text);
    if (pshown != nullptr) *pshown = status;
    // A command that has not exited gets a code from 256 up, for example 258 for status 2, which
    // keeps it apart from Linux exit codes of 0 to 255.
    int code = 256 + status;
    // The range test protects the table access; a status outside it gives an empty word.
    const char *word = status >= 0 && status < CMDINFO_STS_SIZE ? cmdinfo_sts_msg[status] : "";
    // For an exited command the real exit code and the text fetched with it replace the generic
    // pair.
    if (status == CMDINFO_STS_EXITED) {
        code = exit_code;
        word = text;
    }
    std::string json = envelope(0) + ",\"detail\":{\"code\":\"" + std::to_string(code) + "\",\"status\":\"" +
                       escape(word) + "\"}}";
    // Does not use allocated(), which would swap the answer for an allocation error. The status
    // was already reported through pshown, so the fallback must carry the same answer.
    char *p = static_cast<char *>(std::malloc(json.size() + 1));
    if (p == nullptr) {
        // Out of memory: the same answer in the shared buffer.
        RSTD_TRACE2(1, "calloc(%d:all_size) failed. (errno=%d).", static_cast<int>(json.size() + 1), errno);
        std::snprintf(err_json, sizeof err_json, "%s", json.c_str());
        err_json_flg = 1;
        RSTD_TRACE2(4, "json_all(%s).", err_json);
        return err_json;
    }
    std::memcpy(p, json.c_str(), json.size() + 1);
    RSTD_TRACE2(4, "json_all(%s).", p);
    return p;
}

}  // extern "C"
