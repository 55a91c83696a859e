// The JSON reader on arbitrary text, and the writer's string literal read
// back: any bytes quoted by quote() parse to the same bytes.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "vtq_json.h"

namespace {

// Depth of a parsed value (a scalar is 0).
int depth(const vtq::json::Value &v) {
    int d = 0;
    for (const auto &m : v.a) d = std::max(d, 1 + depth(m));
    for (const auto &m : v.o) d = std::max(d, 1 + depth(m.second));
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    vtq::json::Value v;
    if (vtq::json::parse(text, &v, 8) && depth(v) > 8) __builtin_trap();
    vtq::json::Value s;
    if (!vtq::json::parse(vtq::json::quote(text), &s) || s.type != vtq::json::Value::String || s.s != text)
        __builtin_trap();
    return 0;
}
