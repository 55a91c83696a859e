// Proxy and no_proxy rules of the witness settings, as tables.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "common_xmlget.h"

namespace {

// Runs three layers of the proxy rules through tables: splitting one host and port text, matching
// one no_proxy entry against a target, and choosing the proxy from environment variables. The
// first two tables call their function directly with plain strings. The third sets real process
// variables and checks what common_envget_proxy leaves in the proxy structure, so its rows depend
// on the variables being cleared between them. Rows that expect 999 check the return code alone,
// because the outputs are not looked at after a failure.
TEST(ProxyRules, SplitHostAndPort) {
    struct {
        const char *in;
        int ret;
        const char *host;
        const char *port;  // nullptr: none
    } cases[] = {
        {"host:3128", 0, "host", "3128"},
        {"host", 0, "host", nullptr},
        {"[::1]:8080", 0, "::1", "8080"},
        {"[::1]", 0, "::1", nullptr},
        {"[::1]x", 999, nullptr, nullptr},
        {"[::1", 999, nullptr, nullptr},
        {"fe80::1", 0, "fe80::1", nullptr},  // a bare IPv6 address has no port
        {"a:b:c", 0, "a:b:c", nullptr},
        {"", 0, "", nullptr},
    };
    for (auto &c : cases) {
        // The function takes a writable char pointer, so each row passes its own copy instead of
        // the literal in the table. The copy lives until the end of the pass, after host and port
        // have been compared.
        std::string v(c.in);
        char *host = nullptr, *port = nullptr;
        int r = common_split_host_and_port(v.data(), &host, &port);
        EXPECT_EQ(r, c.ret) << c.in;
        if (r != 0) continue;
        EXPECT_STREQ(host, c.host) << c.in;
        // A null port in the table means the pointer itself must stay null. A port that came back
        // as an empty string would fail here.
        if (c.port == nullptr)
            EXPECT_EQ(port, nullptr) << c.in;
        else
            EXPECT_STREQ(port, c.port) << c.in;
    }
}

// Labels are matched from the right until the entry runs out. For entry b.c and host a.b.c, c and
// b agree and the leftover a is accepted; for host ab.c the second label is ab, not b, so it
// fails. A port in the entry must also equal the target port, while an entry without one fits any
// port.
TEST(ProxyRules, NoProxyEntry) {
    struct {
        const char *entry, *host, *port;
        bool match;
    } cases[] = {
        {"b.c", "b.c", "80", true},
        {"b.c", "a.b.c", "80", true},
        {"b.c", "ab.c", "80", false},  // labels, not a suffix of the text
        {".b.c", "b.c", "80", true},
        {".b.c", "a.b.c", "80", true},
        {"c", "b.c", "80", true},
        {"a.b.c", "b.c", "80", false},  // the host runs out of labels first
        {"b.c:443", "a.b.c", "443", true},
        {"b.c:443", "a.b.c", "80", false},
        {"B.c", "b.c", "80", false},  // case-sensitive
        {"*", "x", "80", false},
        {"*", "*", "80", true},
        {"", "x", "80", false},
        {" b.c", "b.c", "80", false},  // entries are not trimmed
        {"b.c ", "b.c", "80", false},
        {"a..c", "a.b.c", "80", false},
        {"[::1]", "::1", "80", true},
        {"[::1]:8080", "::1", "8080", true},
        {"[::1]:8080", "::1", "80", false},
        {"[::1", "::1", "80", false},
        {"127.0.0.1", "127.0.0.1", "80", true},
        {"0.0.1", "127.0.0.1", "80", true},
    };
    // Zero from the function means a match, and any other value counts as no match, so the table
    // does not pin particular failure codes.
    for (auto &c : cases)
        EXPECT_EQ(common_compare_no_proxy(c.entry, c.host, c.port) == 0, c.match)
            << "'" << c.entry << "' against " << c.host << ":" << c.port;
    std::string long_host(256, 'a');
    EXPECT_NE(common_compare_no_proxy("a", long_host.c_str(), "80"), 0);
}

// Every variable that a row of the environment table sets has to be listed here; one left out
// would carry over into the following rows.
const char *const kVars[] = {"no_proxy", "NO_PROXY", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"};

struct Env {
    std::vector<std::pair<const char *, std::string>> vars;
};

TEST(ProxyRules, ProxyFromTheEnvironment) {
    // A value of this length must be treated as if the variable were not set, so the lookup moves
    // on to the upper-case name.
    std::string too_long(32768, 'x');
    struct Case {
        const char *what;
        bool tls;
        std::vector<std::pair<const char *, std::string>> env;
        int ret;
        int scheme;
        const char *host, *port;
    } cases[] = {
        {"http form with slash", true, {{"https_proxy", "http://proxy.lab:3128/"}}, 0, 1, "proxy.lab", "3128"},
        {"bare host", true, {{"https_proxy", "proxy.lab"}}, 0, 1, "proxy.lab", "80"},
        {"bracketed IPv6", true, {{"https_proxy", "http://[::1]:8080/"}}, 0, 1, "::1", "8080"},
        {"https form", true, {{"https_proxy", "https://proxy.lab:3128"}}, 0, 1, "proxy.lab", "3128"},
        {"upper-case fallback", true, {{"HTTPS_PROXY", "proxy.lab:8443"}}, 0, 1, "proxy.lab", "8443"},
        {"plain HTTP takes http_proxy", false,
         {{"http_proxy", "http://plain.lab:3128"}, {"https_proxy", "http://tls.lab:3128"}}, 0, 1, "plain.lab", "3128"},
        {"plain HTTP upper case", false, {{"HTTP_PROXY", "plain.lab:1"}}, 0, 1, "plain.lab", "1"},
        {"TLS ignores http_proxy", true, {{"http_proxy", "plain.lab:3128"}}, 0, 0, nullptr, nullptr},
        {"nothing set", true, {}, 0, 0, nullptr, nullptr},
        {"no_proxy names the host", true, {{"no_proxy", "other.lab,witness.lab"}, {"https_proxy", "p.lab:1"}}, 0, 0,
         nullptr, nullptr},
        {"no_proxy entry after a blank", true, {{"no_proxy", "other.lab, witness.lab"}, {"https_proxy", "p.lab:1"}},
         0, 1, "p.lab", "1"},
        {"no_proxy port differs", true, {{"no_proxy", "witness.lab:80"}, {"https_proxy", "p.lab:1"}}, 0, 1, "p.lab",
         "1"},
        {"NO_PROXY when no_proxy unset", true, {{"NO_PROXY", "lab"}, {"https_proxy", "p.lab:1"}}, 0, 0, nullptr,
         nullptr},
        {"too long no_proxy counts as unset", true,
         {{"no_proxy", too_long}, {"NO_PROXY", "witness.lab"}, {"https_proxy", "p.lab:1"}}, 0, 0, nullptr, nullptr},
        {"too long proxy counts as unset", true, {{"https_proxy", too_long}, {"HTTPS_PROXY", "p.lab:2"}}, 0, 1,
         "p.lab", "2"},
        {"unclosed bracket", true, {{"https_proxy", "http://[::1:8080/"}}, 999, 0, nullptr, nullptr},
        {"empty host", true, {{"https_proxy", "http://"}}, 999, 0, nullptr, nullptr},
        {"too long host", true, {{"https_proxy", std::string(256, 'h') + ":1"}}, 999, 0, nullptr, nullptr},
        {"too long port", true, {{"https_proxy", "h:" + std::string(256, '1')}}, 999, 0, nullptr, nullptr},
    };
    for (auto &c : cases) {
        // Clears what the previous row set and also what the shell running the test may have
        // exported, so a row sees only its own variables.
        for (auto *v : kVars) unsetenv(v);
        for (auto &[k, v] : c.env) setenv(k, v.c_str(), 1);
        COMMON_HTTP_T http{};
        // The no_proxy rows are written against this host and port. For example, the entry
        // witness.lab:80 does not match because the port is 443, so that row still gets its proxy,
        // while the entry lab matches the last label.
        strcpy(http.host, "witness.lab");
        strcpy(http.port, "443");
        COMMON_HTTP_SSL_T ssl{};
        // Whether this pointer is null decides between the https_proxy and http_proxy families of
        // variables.
        http.ssl = c.tls ? &ssl : nullptr;
        COMMON_HTTP_PROXY_T proxy{};
        // A value no row expects, so the rows with scheme 0 pass only if the call really writes
        // the field.
        proxy.scheme = 7;
        int r = common_envget_proxy(&http, &proxy);
        EXPECT_EQ(r, c.ret) << c.what;
        if (r != 0) continue;
        EXPECT_EQ(proxy.scheme, c.scheme) << c.what;
        // Host and port have no expected value when no proxy is chosen, so they are compared only
        // for a real proxy.
        if (c.scheme != 0) {
            EXPECT_STREQ(proxy.host, c.host) << c.what;
            EXPECT_STREQ(proxy.port, c.port) << c.what;
        }
    }
    // Leaves no proxy settings behind for tests that run later in the same process.
    for (auto *v : kVars) unsetenv(v);
}

}  // namespace
