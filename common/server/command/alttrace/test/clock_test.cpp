// Offsets from the servers' clocks, read by the command itself, against a
// scripted information base server in this process (request 76).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "alttrace_time.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"
#include "vtqapi_direct.h"
#include "vtqapicl.h"
#include "vtqapisv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Held wherever the three variables below are read or set, as the test and the request handler
// share them.
std::mutex g_mu;
int g_result = 0;  // the server's result for request 76
Bytes g_reply;
int g_asked = 0;

// The handler given to the information base server. Anything but request 76 fails with 0x8000010,
// and on every failure the output stays null with size 0.
int scripted(int code, void *, int, void **odata, int *odatasize) {
    std::lock_guard<std::mutex> lk(g_mu);
    *odata = nullptr;
    *odatasize = 0;
    if (code != 76) return 0x8000010;
    // Counted before the scripted result is looked at, so calls that are made to fail are counted
    // as well.
    ++g_asked;
    if (g_result != 0) return g_result;
    *odata = std::malloc(g_reply.size());
    // The reply is a copy in its own malloc block, so the test can replace g_reply for the next
    // case.
    std::memcpy(*odata, g_reply.data(), g_reply.size());
    *odatasize = static_cast<int>(g_reply.size());
    return 0;
}

// The clock records as the server writes them: a count, then 528 bytes per
// server (name at 0, date text at 256).
Bytes clocks(const std::vector<std::pair<std::string, std::string>> &servers) {
    // For two servers this is 4 + 1056 = 1060 bytes; the second name starts at 532 and its date at
    // 788. The zero fill ends each text, provided a name stays below 256 bytes and does not run
    // into the date.
    Bytes b(4 + 528 * servers.size(), 0);
    uint32_t n = static_cast<uint32_t>(servers.size());
    std::memcpy(b.data(), &n, 4);
    for (size_t i = 0; i < servers.size(); ++i) {
        std::memcpy(b.data() + 4 + 528 * i, servers[i].first.data(), servers[i].first.size());
        std::memcpy(b.data() + 4 + 528 * i + 256, servers[i].second.data(), servers[i].second.size());
    }
    return b;
}

// The host name without its domain, the form in which the local server has to appear in a server
// list to be recognized.
std::string local() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string h(host);
    return h.substr(0, h.find('.'));
}

server_names names_of(const std::vector<std::string> &n) {
    server_names s;
    s.count = static_cast<int>(n.size());
    s.names = n;
    return s;
}

// The scripted values are globals and outlive a test, so SetUp resets them. The server is started
// by serve() and not by SetUp, because two of the tests need it to be absent.
class ClockOffsets : public ::testing::Test {
protected:
    vtq::test::InstallTree tree;
    bool serving = false;
    void SetUp() override {
        mkdir(tree.path("work").c_str(), 0755);
        std::lock_guard<std::mutex> lk(g_mu);
        g_result = 0;
        g_reply.clear();
        g_asked = 0;
    }
    void serve() {
        vtq::api::ServerOptions o;
        o.unix_path = tree.path("work/ibsv.sock");
        ASSERT_EQ(0, vtq::api::apisv_init_ex(scripted, CONN_MODE_IB, o));
        // Reached only when the start succeeded, so TearDown does not stop a server that never
        // ran.
        serving = true;
    }
    void TearDown() override {
        if (serving) apisv_term();
    }
    static int asked() {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_asked;
    }
};

TEST_F(ClockOffsets, OneServerNeedsNoServerToAsk) {
    // no information base server at all: one server is its own clock
    auto names = names_of({local()});
    auto v = get_latest_time_correction_values_force(&names, 5);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->count, 1);
    EXPECT_EQ(v->values, std::vector<int>{0});
    // no list, or an empty one: none
    EXPECT_FALSE(get_latest_time_correction_values_force(nullptr, 5));
    server_names none;
    EXPECT_FALSE(get_latest_time_correction_values_force(&none, 5));
}

TEST_F(ClockOffsets, OffsetsFollowTheServerList) {
    // Fixes the zone for the date texts, so the host's own setting cannot shift the differences.
    vtq::test::TimeZone utc("UTC");
    serve();
    const std::string me = local();
    struct Case {
        const char *what;
        std::vector<std::string> names;
        std::vector<std::pair<std::string, std::string>> clocks;
        int result;
        bool ok;
        std::vector<int> ms;
    };
    // The replies list the servers in another order than the names, so offsets must be matched by
    // name. For s2, 10.000 s minus 4.500 s gives 5500; for s3, 00:00:10 minus 00:01:10 gives
    // -60000. Across midnight, 00:00:01.250 minus 23:59:59.000 gives 2250.
    const std::vector<Case> cases = {
        {"offset is local minus server, in list order",
         {"s2", me, "s3"},
         {{me, "2026/01/01 00:00:10.000"}, {"s2", "2026/01/01 00:00:04.500"}, {"s3", "2026/01/01 00:01:10.000"}},
         0, true, {5500, 0, -60000}},
        {"a clock across midnight",
         {me, "s2"},
         {{"s2", "2025/12/31 23:59:59.000"}, {me, "2026/01/01 00:00:01.250"}},
         0, true, {0, 2250}},
        {"a listed server without a clock", {me, "s9"}, {{me, "2026/01/01 00:00:10.000"}, {"s2", "2026/01/01 00:00:10.000"}}, 0, false, {}},
        {"the local server without a clock", {"s2", "s3"}, {{"s2", "2026/01/01 00:00:10.000"}, {"s3", "2026/01/01 00:00:10.000"}}, 0, false, {}},
        {"a clock that is no timestamp", {me, "s2"}, {{me, "2026/01/01 00:00:10.000"}, {"s2", "-"}}, 0, false, {}},
        {"the server's failure", {me, "s2"}, {}, 0x8000010, false, {}},
    };
    int before = asked();
    for (const auto &c : cases) {
        {
            // The inner block releases the lock before the call below; the handler takes the same
            // mutex and would otherwise wait for it.
            std::lock_guard<std::mutex> lk(g_mu);
            g_result = c.result;
            g_reply = clocks(c.clocks);
        }
        auto names = names_of(c.names);
        auto v = get_latest_time_correction_values_force(&names, 5);
        EXPECT_EQ(asked(), before + 1) << c.what << ": the clocks are read once per call";
        before = asked();
        // Fatal, so that an absent result is not dereferenced in the checks that follow.
        ASSERT_EQ(static_cast<bool>(v), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(v->count, static_cast<int>(c.names.size())) << c.what;
            EXPECT_EQ(v->values, c.ms) << c.what;
        }
    }
}

TEST_F(ClockOffsets, NoServerToAskGivesNone) {
    // Two names make a query necessary, and serve() was not called, so nobody answers. With the
    // local name alone the same situation gives an offset of 0.
    auto names = names_of({local(), "s2"});
    EXPECT_FALSE(get_latest_time_correction_values_force(&names, 2));
}

}  // namespace
