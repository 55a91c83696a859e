// JSON answers of the frame: the envelope, the shared error buffer, the
// result-only answers and the error answers with their skeletons. Texts that
// come from requests or commands are escaped as JSON strings.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rstd.h"
#include "trace.h"

namespace {

char err_json[4096];
int err_json_flg = 0;

std::string escape(const char *s) {
    std::string out;
    if (s == nullptr) return out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (*p < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", *p);
                out += u;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
    return out;
}

std::string envelope(int code) {
    char msg[64];
    rstd_make_errstr(code, msg);
    return "{\"result\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + msg + "\"}";
}

void begin() {
    std::memset(err_json, 0, sizeof err_json);
    err_json_flg = 0;
}

// The answer in err_json (the shared error buffer).
char *shared(const std::string &text) {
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
        return shared(envelope(RSTD_ERROR_ALLOC) + "}");
    }
    std::memcpy(p, text.c_str(), text.size() + 1);
    RSTD_TRACE2(16, "json_all(%s).", p);
    return p;
}

bool result_only(int req) {
    switch (req) {
    case 1002: case 1003: case 1004: case 1005: case 1006: case 1007: case 1009: case 1010:
    case 1103: case 1104: case 1105: case 1106: case 1107: case 1108:
    case 1203: case 1204: case 1205: case 1303: case 1304:
    case 1403: case 1404: case 1405: case 1406: case 1501: case 3001: case 3002:
        return true;
    default:
        return false;
    }
}

// Payload member of an error answer ("" = bare envelope).
const char *skeleton(int req) {
    switch (req) {
    case 1001: return ",\"cluster\":{\"name\":\"\",\"status\":\"\"}";
    case 1008: return ",\"cluster\":{\"toratio\":0}";
    case 1101: return ",\"servers\":[{\"name\":\"\",\"status\":\"\"}]";
    case 1102: return ",\"servers\":[{\"name\":\"\"}]";
    case 1201: return ",\"groups\":[{\"name\":\"\",\"status\":\"\",\"current\":\"\",\"resources\":[]}]";
    case 1202: return ",\"groups\":[{\"name\":\"\"}]";
    case 1301:
        return ",\"resources\":[{\"name\":\"\",\"type\":\"\",\"status\":\"\",\"current\":\"\",\"group\":\"\"}]";
    case 1302: return ",\"resources\":[{\"name\":\"\"}]";
    case 1401: return ",\"monitors\":[{\"name\":\"\",\"type\":\"\",\"status\":\"\",\"servers\":[]}]";
    case 1402: return ",\"monitors\":[{\"name\":\"\"}]";
    default: return "";
    }
}

}  // namespace

extern "C" {

int rstd_get_err_json_flg(void) { return err_json_flg; }

char *rstd_mk_json_str(int req, int rtn_code, void *pclsmap, int s_flg, const char *s_name) {
    begin();
    if (result_only(req)) return allocated(envelope(rtn_code) + "}");
    // The answers built from a cluster map belong to the status module; a
    // success without a map cannot be answered.
    if (rtn_code == 0) rtn_code = RSTD_ERROR_MK_JSON;
    return shared(envelope(rtn_code) + skeleton(req) + "}");
}

char *rstd_mk_json_str_grp(int req, int rtn_code, const void *pmtrc_uptime_info, int mtrc_num) {
    begin();
    if (rtn_code != 0) return shared(envelope(rtn_code) + "}");
    std::string list;
    const unsigned char *rec = static_cast<const unsigned char *>(pmtrc_uptime_info);
    for (int i = 0; i < mtrc_num && rec != nullptr; ++i, rec += 516) {
        char grp[257] = {0}, srv[257] = {0};
        std::memcpy(grp, rec, 256);
        std::memcpy(srv, rec + 256, 256);
        int uptime = 0;
        std::memcpy(&uptime, rec + 512, sizeof uptime);
        int days = uptime / 86400;
        if (days > 9999) return shared(envelope(RSTD_ERROR_API_EXEC) + "}");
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
    if (rtn_code != 0 || pmtrc_config == nullptr) return shared(envelope(rtn_code ? rtn_code : RSTD_ERROR_MK_JSON) + "}");
    return allocated(envelope(0) + ",\"config\":{\"last-applied-date\":\"" + escape(pmtrc_config) + "\"}}");
}

char *rstd_mk_json_str_md(int req, int rtn_code, const char *rsc_name, int err_flg) {
    begin();
    const char *member = req == REQ_RSTAPI_HD_GET_RWTSTS ? "hybriddisk" : "mirrordisk";
    if (err_flg != 0)
        return shared(envelope(rtn_code) + ",\"" + member + "\":{\"name\":\"\",\"status\":\"\",\"dcode\":0}}");
    const char *word = rtn_code == 0 ? "Normal" : rtn_code == 253 ? "Recovering" : rtn_code == 254 ? "Abnormal" : "Error";
    return allocated(envelope(0) + ",\"" + member + "\":{\"name\":\"" + escape(rsc_name) + "\",\"status\":\"" + word +
                     "\",\"dcode\":" + std::to_string(rtn_code) + "}}");
}

char *rstd_mk_json_str_cmdinfo(int req, int rtn_code) { return rstd_mk_json_str_cmdinfo_shown(req, rtn_code, nullptr); }

char *rstd_mk_json_str_cmdinfo_shown(int req, int rtn_code, int *pshown) {
    begin();
    if (pshown != nullptr) *pshown = -1;
    if (rtn_code != 0) return allocated(envelope(rtn_code) + "}");
    int reqcode = 0, status = CMDINFO_STS_UNKNOWN, exit_code = 0;
    char text[RSTD_CMDINFO_MSG_SIZE] = "";
    rstd_get_cmdinfo_status(&reqcode, &status, &exit_code, text, sizeof text);
    if (pshown != nullptr) *pshown = status;
    int code = 256 + status;
    const char *word = status >= 0 && status < CMDINFO_STS_SIZE ? cmdinfo_sts_msg[status] : "";
    if (status == CMDINFO_STS_EXITED) {
        code = exit_code;
        word = text;
    }
    std::string json = envelope(0) + ",\"detail\":{\"code\":\"" + std::to_string(code) + "\",\"status\":\"" +
                       escape(word) + "\"}}";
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
