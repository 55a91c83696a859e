// A small strict JSON parser for tests: parses a whole text (RFC 8259: no
// trailing commas, no bare control characters in strings, escapes checked,
// well-formed UTF-8) into a tree, or fails with the offset of the fault.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace jsontest {

// Turns a JSON text into a tree of Value nodes by recursive descent. The free function parse runs
// a Parser whose methods share one read position: value picks the kind from the first character
// and calls itself for members and elements, and string handles both keys and string values.
// Syntax errors end in fail, which throws std::runtime_error, so no partial tree reaches the
// caller. In a node, kind tells which of the other fields carry the content.
struct Value {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Value> arr;
    std::vector<std::string> keys;  // members in order: keys[i] names obj[i]
    std::vector<Value> obj;

    // Looks the key up from the front, so of duplicate keys the first one wins. A node that is not
    // an object has no keys and throws here too.
    const Value &operator[](const std::string &key) const {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return obj[i];
        throw std::runtime_error("no member " + key);
    }
    // An index past the end, or a node that is not an array, throws std::out_of_range from at().
    const Value &operator[](size_t i) const { return arr.at(i); }
    bool has(const std::string &key) const {
        for (const auto &k : keys)
            if (k == key) return true;
        return false;
    }
    // Counts elements or members, duplicates included; a string, number, bool or null gives 0.
    size_t size() const { return kind == Array ? arr.size() : obj.size(); }
};

// Holds only a reference to the text, which must outlive the parser. The tree it returns owns
// copies of its strings and does not depend on the text.
class Parser {
public:
    explicit Parser(const std::string &t) : t_(t) {}
    Value parse() {
        Value v = value();
        ws();
        // value stops right after the value it read, so anything but whitespace left here is an
        // error: "1 2" fails at offset 2.
        if (i_ != t_.size()) fail("text after the value");
        return v;
    }

private:
    const std::string &t_;
    size_t i_ = 0;

    [[noreturn]] void fail(const std::string &why) {
        throw std::runtime_error("invalid JSON at " + std::to_string(i_) + ": " + why);
    }
    void ws() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    // The '\0' at the end of the text matches no token, so callers can test a character without a
    // bounds check and a cut-off text ends in fail.
    char peek() { return i_ < t_.size() ? t_[i_] : '\0'; }
    void expect(char c) {
        if (peek() != c) fail(std::string("expected ") + c);
        ++i_;
    }
    // Skips whitespace before the value but not after it; the callers do that before they look for
    // a comma, a bracket or the end.
    Value value() {
        ws();
        Value v;
        char c = peek();
        if (c == '{') {
            v.kind = Value::Object;
            ++i_;
            ws();
            if (peek() == '}') { ++i_; return v; }
            for (;;) {
                ws();
                std::string k = string();
                ws();
                expect(':');
                v.keys.push_back(k);
                v.obj.push_back(value());
                ws();
                // After a comma the next round demands a key, so the trailing comma in {"a":1,}
                // fails at the brace. In arrays value() rejects the closing bracket in the same
                // way.
                if (peek() == ',') { ++i_; continue; }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Value::Array;
            ++i_;
            ws();
            if (peek() == ']') { ++i_; return v; }
            for (;;) {
                v.arr.push_back(value());
                ws();
                if (peek() == ',') { ++i_; continue; }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Value::String;
            v.str = string();
            return v;
        }
        // compare looks at no more than what is left of the text, so a cut-off "tru" simply does
        // not match. Letters that follow the word, as in "truex", are caught by the caller.
        if (t_.compare(i_, 4, "true") == 0) { i_ += 4; v.kind = Value::Bool; v.b = true; return v; }
        if (t_.compare(i_, 5, "false") == 0) { i_ += 5; v.kind = Value::Bool; return v; }
        if (t_.compare(i_, 4, "null") == 0) { i_ += 4; return v; }
        if (c == '-' || (c >= '0' && c <= '9')) {
            size_t s = i_;
            if (peek() == '-') ++i_;
            // A leading 0 stands alone: in "01" the number ends after the 0, and the caller fails
            // on the 1.
            if (peek() == '0') ++i_;
            else if (peek() >= '1' && peek() <= '9') while (peek() >= '0' && peek() <= '9') ++i_;
            else fail("bad number");
            if (peek() == '.') { ++i_; if (!(peek() >= '0' && peek() <= '9')) fail("bad fraction"); while (peek() >= '0' && peek() <= '9') ++i_; }
            if (peek() == 'e' || peek() == 'E') {
                ++i_;
                if (peek() == '+' || peek() == '-') ++i_;
                if (!(peek() >= '0' && peek() <= '9')) fail("bad exponent");
                while (peek() >= '0' && peek() <= '9') ++i_;
            }
            v.kind = Value::Number;
            // The scan above lets only JSON's number form through, so stod never sees the
            // hexadecimal, "inf" or "nan" forms it would accept. A number too large for a double,
            // such as 1e999, makes it throw std::out_of_range.
            v.num = std::stod(t_.substr(s, i_ - s));
            return v;
        }
        fail("unexpected character");
    }
    // Appends the code point in one to four bytes by its range: 0xe9 gives 0xc0 | 3 and 0x80 |
    // 0x29, that is c3 a9.
    static void put_utf8(std::string &o, uint32_t cp) {
        if (cp < 0x80) o += static_cast<char>(cp);
        else if (cp < 0x800) { o += static_cast<char>(0xc0 | (cp >> 6)); o += static_cast<char>(0x80 | (cp & 0x3f)); }
        else if (cp < 0x10000) { o += static_cast<char>(0xe0 | (cp >> 12)); o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f)); o += static_cast<char>(0x80 | (cp & 0x3f)); }
        else { o += static_cast<char>(0xf0 | (cp >> 18)); o += static_cast<char>(0x80 | ((cp >> 12) & 0x3f)); o += static_cast<char>(0x80 | ((cp >> 6) & 0x3f)); o += static_cast<char>(0x80 | (cp & 0x3f)); }
    }
    // Reads the four digits after the u, highest first, and leaves the position behind them. The
    // length check comes first because the loop indexes the text directly.
    uint32_t hex4() {
        if (i_ + 4 > t_.size()) fail("short \\u escape");
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char h = t_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<uint32_t>(h - 'A' + 10);
            else fail("bad \\u escape");
        }
        return v;
    }
    std::string string() {
        expect('"');
        std::string o;
        for (;;) {
            // Tests the position itself rather than peek(), whose '\0' would be reported as a
            // control character instead of a missing end quote.
            if (i_ >= t_.size()) fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(t_[i_]);
            if (c == '"') { ++i_; return o; }
            if (c < 0x20) fail("control character in string");
            if (c == '\\') {
                ++i_;
                char e = peek();
                ++i_;
                switch (e) {
                case '"': o += '"'; break;
                case '\\': o += '\\'; break;
                case '/': o += '/'; break;
                case 'b': o += '\b'; break;
                case 'f': o += '\f'; break;
                case 'n': o += '\n'; break;
                case 'r': o += '\r'; break;
                case 't': o += '\t'; break;
                case 'u': put_utf8(o, hex4()); break;
                default: fail("bad escape");
                }
                continue;
            }
            // The first byte gives the length of the sequence. Bytes 0x80 to 0xc1 and 0xf5 upward
            // cannot start one and give 0, which fails on the next line together with a sequence
            // cut off by the end of the text.
            size_t n = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
            if (n == 0 || i_ + n > t_.size()) fail("bad UTF-8");
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(t_[i_ + k]) & 0xc0) != 0x80) fail("bad UTF-8");
            o.append(t_, i_, n);
            i_ += n;
        }
    }
};

inline Value parse(const std::string &text) { return Parser(text).parse(); }

}  // namespace jsontest
