// Fuzz target for the request data behind the header: the fields of a script
// request (1501) as they are split and checked before they reach a command,
// and a name from a request as it is written into a JSON answer. An accepted
// script request must give four non-empty fields without a comma whose names
// could not be read as a path or an option; every answer must be valid JSON
// that gives the name back.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rstd.h"

namespace {

// A small strict JSON reader: true when s[*i..] starts with one value; the
// text of the first string member named "name" goes to *name.
struct Json {
    const std::string &s;
    size_t i = 0;
    std::string name;
    bool got_name = false;

    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool str(std::string *out) {
        if (i >= s.size() || s[i] != '"') return false;
        ++i;
        while (i < s.size() && s[i] != '"') {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++i >= s.size()) return false;
                char e = s[i];
                if (e == 'u') {
                    if (i + 4 >= s.size()) return false;
                    for (int k = 1; k <= 4; ++k)
                        if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
                    if (out) *out += '?';
                    i += 4;
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
                    return false;
                } else if (out) {
                    *out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
                }
            } else if (out) {
                *out += static_cast<char>(c);
            }
            ++i;
        }
        if (i >= s.size()) return false;
        ++i;
        return true;
    }
    bool value(int depth) {
        if (depth > 32) return false;
        ws();
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '"') return str(nullptr);
        if (c == '{' || c == '[') {
            const bool obj = c == '{';
            ++i;
            ws();
            if (i < s.size() && s[i] == (obj ? '}' : ']')) return ++i, true;
            for (;;) {
                ws();
                if (obj) {
                    std::string key;
                    if (!str(&key)) return false;
                    ws();
                    if (i >= s.size() || s[i] != ':') return false;
                    ++i;
                    ws();
                    if (key == "name" && !got_name && i < s.size() && s[i] == '"') {
                        got_name = true;
                        if (!str(&name)) return false;
                    } else if (!value(depth + 1)) {
                        return false;
                    }
                } else if (!value(depth + 1)) {
                    return false;
                }
                ws();
                if (i >= s.size()) return false;
                if (s[i] == ',') {
                    ++i;
                    continue;
                }
                if (s[i] != (obj ? '}' : ']')) return false;
                ++i;
                return true;
            }
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            size_t start = i;
            if (s[i] == '-') ++i;
            while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == 'e' || s[i] == 'E' ||
                                    s[i] == '+' || s[i] == '-'))
                ++i;
            return i > start + (c == '-' ? 1 : 0);
        }
        for (const char *lit : {"true", "false", "null"})
            if (s.compare(i, std::strlen(lit), lit) == 0) return i += std::strlen(lit), true;
        return false;
    }
};

bool valid_json(const std::string &text, std::string *name, bool *got_name) {
    Json j{text};
    if (!j.value(0)) return false;
    j.ws();
    *name = j.name;
    *got_name = j.got_name;
    return j.i == text.size();
}

bool plain_ascii(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > RSTD_DATA_MAX) return 0;
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

    std::vector<std::string> f;
    int timeout = -1;
    if (rstd_script_fields(text.c_str(), &f, &timeout) == 0) {
        if (f.size() < 4 || timeout < 0) std::abort();
        for (const auto &x : f)
            if (x.empty() || x.find(',') != std::string::npos) std::abort();
        for (size_t k : {0u, 1u, 3u}) {
            if (k != 0 && f[k] == "none") continue;
            const std::string &n = f[k];
            if (n[0] == '-' || n.find('/') != std::string::npos || n.find("..") != std::string::npos) std::abort();
            for (unsigned char c : n)
                if (c < 0x20 || c == 0x7f) std::abort();
        }
    }

    for (int req : {REQ_RSTAPI_MD_GET_RWTSTS, REQ_RSTAPI_HD_GET_RWTSTS}) {
        char *json = rstd_mk_json_str_md(req, 0, text.c_str(), 0);
        if (json == nullptr) std::abort();
        const std::string answer = json;
        if (rstd_get_err_json_flg() == 0) std::free(json);
        std::string name;
        bool got = false;
        if (!valid_json(answer, &name, &got) || !got) std::abort();
        // a plain name comes back as it was sent
        if (plain_ascii(text) && name != text) std::abort();
    }
    return 0;
}
