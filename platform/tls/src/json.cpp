// Small JSON reader and writer (see vtq_json.h).
#include "vtq_json.h"

#include <cstdlib>
#include <cstring>

namespace vtq::json {
namespace {

// Recursive-descent parser with one shared cursor: each method reads at i and moves it past what
// it took. A false return ends the parse, since i and the output may be left halfway. t is a
// reference, so the text must outlive the parser.
struct Parser {
    const std::string &t;
    size_t i = 0;
    int max_depth;

    void ws() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    }
    // Moves i only on a full match, so value() can try several words in turn from the same place.
    bool lit(const char *w) {
        size_t n = std::strlen(w);
        if (t.compare(i, n, w) != 0) return false;
        i += n;
        return true;
    }
    // Appends cp as one to four UTF-8 bytes: 0xE9 takes the second branch and gives C3 A9.
    // Surrogates must be ruled out before the call; string() does that.
    static void utf8(unsigned cp, std::string &out) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Reads exactly four hex digits of either case, first digit highest: "00e9" gives 0xE9. *v is
    // set only on success.
    bool hex4(unsigned *v) {
        if (i + 4 > t.size()) return false;
        unsigned r = 0;
        for (int k = 0; k < 4; ++k) {
            char c = t[i++];
            r <<= 4;
            if (c >= '0' && c <= '9') r |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') r |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') r |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        *v = r;
        return true;
    }
    // Appends the decoded text to out. Leaving the loop at the bottom means the closing quote
    // never came.
    bool string(std::string &out) {
        if (i >= t.size() || t[i] != '"') return false;
        ++i;
        while (i < t.size()) {
            // Unsigned, so that bytes from 0x80 up don't turn negative and fall under the
            // control-character test below.
            unsigned char c = static_cast<unsigned char>(t[i++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i >= t.size()) return false;
            char e = t[i++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp;
                if (!hex4(&cp)) return false;
                if (cp >= 0xD800 && cp < 0xDC00) {
                    unsigned lo;
                    if (!lit("\\u") || !hex4(&lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
                    // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                utf8(cp, out);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    // Walks the JSON number grammar first, because strtod alone also takes forms JSON doesn't
    // have, such as hex or "inf". For "01" it stops after the 0 and succeeds; the caller then
    // refuses the leftover 1.
    bool number(double &out) {
        size_t start = i;
        if (i < t.size() && t[i] == '-') ++i;
        if (i >= t.size()) return false;
        if (t[i] == '0') {
            ++i;
        } else if (t[i] >= '1' && t[i] <= '9') {
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        } else {
            return false;
        }
        if (i < t.size() && t[i] == '.') {
            ++i;
            if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        }
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
            if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        }
        out = std::strtod(t.substr(start, i - start).c_str(), nullptr);
        return true;
    }
    // The outermost value has depth 0 and scalars count too: with max_depth 1, "[1]" passes and
    // "[[1]]" fails. This bounds the recursion, and so the stack that nested input can use.
    bool value(Value &v, int depth) {
        if (depth > max_depth) return false;
        ws();
        if (i >= t.size()) return false;
        char c = t[i];
        if (c == '{') {
            v.type = Value::Object;
            ++i;
            ws();
            if (i < t.size() && t[i] == '}') {
                ++i;
                return true;
            }
            for (;;) {
                // After a comma a name has to follow, so {"a":1,} fails here on the brace.
                ws();
                std::string name;
                if (!string(name)) return false;
                ws();
                if (i >= t.size() || t[i] != ':') return false;
                ++i;
                Value m;
                if (!value(m, depth + 1)) return false;
                // Members keep their order in the text, and repeated names are all stored.
                v.o.emplace_back(std::move(name), std::move(m));
                ws();
                if (i < t.size() && t[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < t.size() && t[i] == '}') {
                    ++i;
                    return true;
                }
                return false;
            }
        }
        if (c == '[') {
            v.type = Value::Array;
            ++i;
            ws();
            if (i < t.size() && t[i] == ']') {
                ++i;
                return true;
            }
            for (;;) {
                Value m;
                // A closing bracket straight after a comma ends up in number(), which refuses it.
                if (!value(m, depth + 1)) return false;
                v.a.push_back(std::move(m));
                ws();
                if (i < t.size() && t[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < t.size() && t[i] == ']') {
                    ++i;
                    return true;
                }
                return false;
            }
        }
        if (c == '"') {
            v.type = Value::String;
            return string(v.s);
        }
        if (lit("true")) {
            v.type = Value::Bool;
            v.b = true;
            return true;
        }
        if (lit("false")) {
            v.type = Value::Bool;
            return true;
        }
        // Leaves v.type alone: each caller passes a fresh Value, whose type is already Null.
        if (lit("null")) return true;
        // Whatever is left must be a number; "tru" fails there on its first letter.
        v.type = Value::Number;
        return number(v.n);
    }
};

}  // namespace

// Linear search, so the first of several equal names wins. The pointer leads into this object's
// own list and goes stale when that list changes or the Value is destroyed.
const Value *Value::get(const std::string &name) const {
    if (type != Object) return nullptr;
    for (const auto &[k, v] : o)
        if (k == name) return &v;
    return nullptr;
}

// The default stands in both for a missing member and for one that isn't a string.
std::string Value::str(const std::string &name, const std::string &def) const {
    const Value *v = get(name);
    return v != nullptr && v->type == String ? v->s : def;
}

// *out is written only after the whole text has been accepted, so a failed parse leaves the old
// value there. Exceptions, such as running out of memory, also come back as false.
bool parse(const std::string &text, Value *out, int max_depth) {
    try {
        Parser p{text, 0, max_depth};
        Value v;
        if (!p.value(v, 0)) return false;
        p.ws();
        // Only whitespace may follow the value: "{} x" stops at the x.
        if (p.i != text.size()) return false;
        *out = std::move(v);
        return true;
    } catch (...) {
        return false;
    }
}

// Returns s as a JSON string with its quotes. Bytes from 0x80 up pass through unchanged, as
// string() does when reading.
std::string quote(const std::string &s) {
    static const char *hex = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

}  // namespace vtq::json
