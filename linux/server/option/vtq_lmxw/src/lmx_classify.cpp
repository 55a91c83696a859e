/*
 * Tries the texts in table order, not in the order they appear in the output, so an EOFException
 * printed ahead of a ConnectException still gives 5/5 rather than 5/4.
 */
#include "lmx_classify.h"

namespace lmxw {

Verdict CheckLmxErr(const std::string &output) {
    struct Rule {
        const char *text;
        Verdict v;
    };
    static const Rule rules[] = {
        {"java.net.ConnectException", {5, 5}},     {"java.net.UnknownHostException", {5, 2}},
        {"java.io.EOFException", {5, 4}},          {"java.net.MalformedURLException", {103, 3}},
        {"Authentication failed", {106, 1}},       {"Invalid username/password", {106, 1}},
    };
    for (const auto &r : rules)
        if (output.find(r.text) != std::string::npos) return r.v;
    return {9, 6};
}

}  // namespace lmxw
