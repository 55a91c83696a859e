// Getters and operation calls of the API client library against a scripted
// information base server in this process: the request each getter sends
// (code and input bytes at their offsets), buffer and size rules, replies
// whose layout does not hold together, server results, the colour rules of
// the client-built status records, and the operation record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vtq_testtree.h"
#include "vtqapi_color.h"
#include "vtqapi_direct.h"
#include "vtqapicl.h"
#include "vtqapisv.h"

namespace {

using Bytes = std::vector<unsigned char>;

// What the scripted server answers per request code, and what it was asked.
std::mutex g_mu;
// Shared by the test body and the server callback, so both take g_mu around each access. A code
// with no entry here is answered with 0x8000010, which some tests rely on.
std::map<int, std::pair<int, Bytes>> g_answer;  // code -> result, reply
// Requests in arrival order with a copy of their input bytes. An entry is added before the answer
// is looked up, so a request that fails is logged too.
std::vector<std::pair<int, Bytes>> g_asked;

// Request handler given to apisv_init_ex(). It logs the request, then looks up the code in
// g_answer. The outputs are cleared before the first return, so a failing request hands back a
// null pointer and size 0. A reply is a fresh malloc block passed out through odata, and no
// pointer to it is kept here.
int scripted(int code, void *idata, int idatasize, void **odata, int *odatasize) {
    std::lock_guard<std::mutex> lk(g_mu);
    const auto *in = static_cast<const unsigned char *>(idata);
    // The input is copied because the log outlives the call. A request with no input gives an
    // empty vector.
    g_asked.emplace_back(code, Bytes(in, in + idatasize));
    *odata = nullptr;
    *odatasize = 0;
    auto it = g_answer.find(code);
    if (it == g_answer.end()) return 0x8000010;
    // A non-zero result wins over the reply: the scripted bytes are not sent with it.
    if (it->second.first != 0) return it->second.first;
    const Bytes &r = it->second.second;
    // An empty reply still succeeds, with a null pointer and size 0. That differs from a code that
    // was never scripted, which fails.
    if (!r.empty()) {
        *odata = std::malloc(r.size());
        std::memcpy(*odata, r.data(), r.size());
        *odatasize = static_cast<int>(r.size());
    }
    return 0;
}

// memcpy lets the offset be unaligned, and the word is stored in the host's byte order. Nothing
// checks the range, so the caller must size the buffer for off + 4 bytes first.
void put32(Bytes &b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }
// No terminator is written. The text ends properly only because the buffers are zero-filled and
// each text is shorter than its field.
void put_text(Bytes &b, size_t off, const std::string &s) { std::memcpy(b.data() + off, s.data(), s.size()); }
uint32_t get32(const Bytes &b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
// Reads the whole field, so off + width must lie inside the buffer. The text is cut at the first
// zero byte; without one, find() gives npos and the full width is returned.
std::string get_text(const Bytes &b, size_t off, size_t width) {
    std::string s(reinterpret_cast<const char *>(b.data() + off), width);
    return s.substr(0, s.find('\0'));
}

// A counted name list as the server writes it.
Bytes name_list(const std::vector<std::pair<std::string, std::string>> &names) {
    // A 4-byte count, then 564 bytes per entry with the first text at 0 and the second at 532.
    // Three names take 4 + 3 * 564 = 1696 bytes.
    Bytes b(4 + 564 * names.size(), 0);
    put32(b, 0, static_cast<uint32_t>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
        put_text(b, 4 + 564 * i, names[i].first);
        put_text(b, 4 + 564 * i + 532, names[i].second);
    }
    return b;
}

// A state list: `head` bytes with the object name at `nameoff` and num at
// `numoff`, then 568-byte items (server name, state).
Bytes state_list(size_t head, size_t nameoff, size_t numoff, const std::string &name,
                 const std::vector<uint32_t> &stats) {
    // With head 568 and three states the list is 568 + 3 * 568 = 2272 bytes. Words in the head
    // other than num stay zero, and callers that need them set them afterwards.
    Bytes b(head + 568 * stats.size(), 0);
    put_text(b, nameoff, name);
    // The name field is 256 bytes wide, so the comment follows it directly wherever the name
    // starts.
    put_text(b, nameoff + 256, "comment of " + name);
    put32(b, numoff, static_cast<uint32_t>(stats.size()));
    for (size_t i = 0; i < stats.size(); ++i) {
        put_text(b, head + 568 * i, "s" + std::to_string(i + 1));
        // The state is the last word of its 568-byte item.
        put32(b, head + 568 * i + 564, stats[i]);
    }
    return b;
}

// Gives each test a server of its own on a socket inside a private tree, and a client handle
// connected to it. Tests script a reply with answer(), call a getter through h, and read what
// reached the server with asked().
class ApiclGet : public ::testing::Test {
protected:
    vtq::test::InstallTree tree;
    std::string sock;
    // Stays null when SetUp() stops before connecting, which is why TearDown() checks it.
    APICL_HANDLE h = nullptr;

    void SetUp() override {
        sock = tree.path("work/get.sock");
        // The folder has to exist before the server can create its socket in it.
        mkdir(tree.path("work").c_str(), 0755);
        {
            // The script and the log are globals that outlive the fixture. Clearing them before
            // the server starts keeps one test's answers out of the next.
            std::lock_guard<std::mutex> lk(g_mu);
            g_answer.clear();
            g_asked.clear();
        }
        vtq::api::ServerOptions o;
        o.unix_path = sock;
        ASSERT_EQ(0, vtq::api::apisv_init_ex(scripted, CONN_MODE_IB, o));
        // The server must already be up here, as the client connects to the same socket path.
        ASSERT_EQ(0, apicl_connect_unix(sock.c_str(), CONN_MODE_IB, &h));
    }
    void TearDown() override {
        // The client side is closed while its server is still running.
        if (h) apicl_close(h);
        apisv_term();
    }
    // Replaces whatever was scripted for this code, so a test can change the answer between two
    // calls.
    void answer(int code, Bytes reply, int result = 0) {
        std::lock_guard<std::mutex> lk(g_mu);
        g_answer[code] = {result, std::move(reply)};
    }
    // Returns a copy made under the lock, so the caller can inspect it without holding g_mu.
    std::vector<std::pair<int, Bytes>> asked() {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_asked;
    }
};

// Every getter sends its request code with its input fields at their offsets.
TEST_F(ApiclGet, EachGetterSendsItsRequestAndInputRecord) {
    // One getter call and the request it must produce: code, exact input size, and the texts and
    // words expected at given offsets.
    struct Case {
        const char *what;
        std::function<int(void *, int *)> call;
        int code;
        size_t insize;
        std::vector<std::pair<size_t, std::string>> texts;  // offset, text
        std::vector<std::pair<size_t, uint32_t>> words;
    };
    // The input sizes add up from 256-byte names and 32-byte types. For rscvals that is name 256,
    // type 32, group 256 and server 256, so the fields start at 0, 256, 288 and 544 and end at
    // 800. An optional argument passed as null must arrive as an empty text. Two getters may share
    // a code: clsstat and srvstat both send 44 with an empty name.
    std::vector<Case> cases = {
        {"clsinfo", [&](void *b, int *s) { return apicl_clsinfo_get_ex(h, b, s); }, 41, 0, {}, {}},
        {"srv_enum", [&](void *b, int *s) { return apicl_srv_enum(h, b, s); }, 11, 0, {}, {}},
        {"srvinfo", [&](void *b, int *s) { return apicl_srvinfo_get_ex(h, "s2", b, s); }, 35, 256, {{0, "s2"}}, {}},
        {"srvadd", [&](void *b, int *s) { return apicl_srvaddinfo_get(h, "s3", b, s); }, 51, 256, {{0, "s3"}}, {}},
        {"grp_enum", [&](void *b, int *s) { return apicl_grp_enum(h, nullptr, b, s); }, 12, 32, {{0, ""}}, {}},
        {"grpinfo", [&](void *b, int *s) { return apicl_grpinfo_get(h, "g1", b, s); }, 19, 256, {{0, "g1"}}, {}},
        {"rsc_enum", [&](void *b, int *s) { return apicl_rsc_enum(h, nullptr, "g1", b, s); }, 13, 288,
         {{0, ""}, {32, "g1"}}, {}},
        {"rsccom", [&](void *b, int *s) { return apicl_rsccom_get(h, "fip1", "fip", "g1", b, s); }, 46, 544,
         {{0, "fip1"}, {256, "fip"}, {288, "g1"}}, {}},
        {"rscvals", [&](void *b, int *s) { return apicl_rscvals_get(h, "fip1", "fip", "g1", "s2", b, s); }, 47,
         800, {{0, "fip1"}, {256, "fip"}, {288, "g1"}, {544, "s2"}}, {}},
        {"rscvals common", [&](void *b, int *s) { return apicl_rscvals_get(h, "fip1", "fip", "g1", nullptr, b, s); },
         47, 800, {{544, ""}}, {}},
        {"mon_enum", [&](void *b, int *s) { return apicl_mon_enum(h, "psw", b, s); }, 14, 32, {{0, "psw"}}, {}},
        {"moncom", [&](void *b, int *s) { return apicl_moncom_get_ex(h, "m1", "psw", b, s); }, 68, 288,
         {{0, "m1"}, {256, "psw"}}, {}},
        {"monvals", [&](void *b, int *s) { return apicl_monvals_get(h, "m1", "psw", "s1", b, s); }, 49, 544,
         {{0, "m1"}, {256, "psw"}, {288, "s1"}}, {}},
        {"np_enum", [&](void *b, int *s) { return apicl_np_enum(h, nullptr, b, s); }, 40, 32, {}, {}},
        {"npinfo", [&](void *b, int *s) { return apicl_npinfo_get(h, "np1", b, s); }, 42, 256, {{0, "np1"}}, {}},
        {"npping", [&](void *b, int *s) { return apicl_nppinginfo_get(h, "np1", b, s, 7); }, 43, 260, {{0, "np1"}},
         {{256, 7}}},
        {"nphttp", [&](void *b, int *s) { return apicl_nphttpinfo_get(h, "np2", b, s, 9); }, 82, 260, {{0, "np2"}},
         {{256, 9}}},
        {"fstinfo", [&](void *b, int *s) { return apicl_fstinfo_get(h, "s1", b, s); }, 89, 256, {{0, "s1"}}, {}},
        {"grp elapsed", [&](void *b, int *s) { return apicl_grp_elapsedtime_get(h, "s1", "g1", b, s); }, 83, 512,
         {{0, "s1"}, {256, "g1"}}, {}},
        {"grp elapsed all", [&](void *b, int *s) { return apicl_grp_elapsedtime_get(h, "s2", nullptr, b, s); }, 83,
         512, {{0, "s2"}, {256, ""}}, {}},
        {"clsstat", [&](void *b, int *s) { return apicl_clsstat_get(h, static_cast<VTQ_CLS_STAT *>(b), s); }, 44,
         256, {{0, ""}}, {}},
        {"srvstat", [&](void *b, int *s) { return apicl_srvstat_all_get_ex(h, static_cast<VTQ_ALLSRV_STAT_EX *>(b), s); },
         44, 256, {{0, ""}}, {}},
        {"grpstat", [&](void *b, int *s) { return apicl_grpstat_srv_get(h, "g1", static_cast<VTQ_GRPSRV_STAT *>(b), s); },
         24, 256, {{0, "g1"}}, {}},
        {"rscstat", [&](void *b, int *s) { return apicl_rscstat_srv_get(h, "r1", static_cast<VTQ_RSCSRV_STAT *>(b), s); },
         25, 256, {{0, "r1"}}, {}},
        {"monstat",
         [&](void *b, int *s) { return apicl_monstat_srv_get_ex(h, "m1", static_cast<VTQ_MONSRV_STAT *>(b), s); }, 65,
         256, {{0, "m1"}}, {}},
        {"npstat",
         [&](void *b, int *s) { return apicl_npstat_get_ex(h, "np1", "s2", static_cast<VTQ_NP_STAT *>(b), s); }, 87,
         512, {{0, "np1"}, {256, "s2"}}, {}},
        {"fststat", [&](void *b, int *s) { return apicl_fststat_get(h, "s3", static_cast<VTQ_FST_STAT *>(b), s); }, 90,
         256, {{0, "s3"}}, {}},
    };
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> lk(g_mu);
            // Emptied for each case, so the count of one below proves that this call sent exactly
            // one request.
            g_asked.clear();
        }
        // Size 0 with a null buffer is a valid size query, so the library passes it on to the
        // server instead of refusing it.
        int size = 0;
        // nothing is scripted: the server's result comes back unchanged
        EXPECT_EQ(0x8000010, c.call(nullptr, &size)) << c.what;
        EXPECT_EQ(size, 0) << c.what;
        auto a = asked();
        // Must stop the test on failure, because a[0] is read next.
        ASSERT_EQ(a.size(), 1u) << c.what;
        EXPECT_EQ(a[0].first, c.code) << c.what;
        // Also an assertion that stops: the reads below do not check their range. The tightest
        // case is a type at offset 256 in a 288-byte input, where the 32-byte window ends exactly
        // at the end.
        ASSERT_EQ(a[0].second.size(), c.insize) << c.what;
        for (const auto &[off, t] : c.texts) EXPECT_EQ(get_text(a[0].second, off, 32), t) << c.what << " @" << off;
        for (const auto &[off, w] : c.words) EXPECT_EQ(get32(a[0].second, off), w) << c.what << " @" << off;
    }
}

// Size query, a buffer one byte short (never written), an exact buffer.
TEST_F(ApiclGet, SizeQueryShortBufferAndExactBuffer) {
    // A fixed part of 3140 bytes and two 2100-byte records, 7340 bytes in all.
    Bytes info(3140 + 2 * 2100);
    // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating, so a
    // copy shifted by a few bytes cannot match.
    for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<unsigned char>(i * 7);
    answer(35, info);
    int size = 0;
    EXPECT_EQ(AC_ERROR_BUFFER, apicl_srvinfo_get_ex(h, "s1", nullptr, &size));
    EXPECT_EQ(size, static_cast<int>(info.size()));
    // The 16 extra bytes catch a write past the reported size.
    Bytes buf(info.size() + 16, 0xee);
    size = static_cast<int>(info.size()) - 1;
    EXPECT_EQ(AC_ERROR_BUFFER, apicl_srvinfo_get_ex(h, "s1", buf.data(), &size));
    // The failed call replaces the offered size with the needed one.
    EXPECT_EQ(size, static_cast<int>(info.size()));
    EXPECT_EQ(Bytes(buf.size(), 0xee), buf);
    // size still holds the needed value from the call before, so this is the exact fit.
    EXPECT_EQ(0, apicl_srvinfo_get_ex(h, "s1", buf.data(), &size));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), info);
    EXPECT_EQ(buf[info.size()], 0xee);

    // an enumeration hands back the names without the count
    answer(11, name_list({{"s1", ""}, {"s2", ""}, {"s3", ""}}));
    // Room for two of the three names: 1128 bytes where 1692 are needed. A partial list is not
    // accepted.
    Bytes names(2 * 564, 0);
    size = static_cast<int>(names.size());
    EXPECT_EQ(AC_ERROR_BUFFER, apicl_srv_enum(h, names.data(), &size));
    EXPECT_EQ(size, 3 * 564);
    names.assign(10 * 564, 0);
    // The buffer is now larger than needed. On success size must drop from the 5640 bytes offered
    // to the 1692 used.
    size = static_cast<int>(names.size());
    ASSERT_EQ(0, apicl_srv_enum(h, names.data(), &size));
    ASSERT_EQ(size, 3 * 564);
    EXPECT_EQ(get_text(names, 0, 256), "s1");
    EXPECT_EQ(get_text(names, 2 * 564, 256), "s3");
    // none configured: no names
    answer(11, {});
    // This reply has no bytes at all, not even a count, and an enumeration takes it as an empty
    // list.
    size = static_cast<int>(names.size());
    EXPECT_EQ(0, apicl_srv_enum(h, names.data(), &size));
    EXPECT_EQ(size, 0);

    // a status record: its fixed part and one word per server
    answer(24, state_list(568, 0, 564, "g1", {2, 4, 1}));
    size = 0;
    EXPECT_EQ(AC_ERROR_BUFFER, apicl_grpstat_srv_get(h, "g1", nullptr, &size));
    // The reply is 2272 bytes but the record only 544: a 532-byte fixed part and three 4-byte
    // states. The needed size is therefore that of the built record, not of the reply.
    EXPECT_EQ(size, 532 + 12);
    // One state short of the needed 544 bytes. The fixed part would fit, yet nothing at all may be
    // written.
    Bytes st(532 + 8, 0xee);
    size = static_cast<int>(st.size());
    EXPECT_EQ(AC_ERROR_BUFFER, apicl_grpstat_srv_get(h, "g1", reinterpret_cast<VTQ_GRPSRV_STAT *>(st.data()), &size));
    EXPECT_EQ(Bytes(st.size(), 0xee), st);
}

// Request 83: the records come back without the server's count, by the
// size rules (a size query first, then an exact buffer); no record is none.
TEST_F(ApiclGet, GroupElapsedTimesAreTheRecordsWithoutTheCount) {
    // Two 1568-byte records behind a 4-byte count.
    Bytes reply(4 + 2 * 1568, 0);
    put32(reply, 0, 2);
    for (size_t i = 0; i < 2; ++i) {
        put_text(reply, 4 + 1568 * i, "s1");
        // The two records carry different groups and times, so swapped or repeated records would
        // show.
        put_text(reply, 4 + 1568 * i + 256, i == 0 ? "g1" : "grp22");
        put32(reply, 4 + 1568 * i + 516, i == 0 ? 12 : 1234);  // startmdlelpsd
        put32(reply, 4 + 1568 * i + 532, i == 0 ? 0 : 56);     // stopmdlelpsd
    }
    answer(83, reply);
    int size = 0;
    ASSERT_EQ(AC_ERROR_BUFFER, apicl_grp_elapsedtime_get(h, "s1", nullptr, nullptr, &size));
    ASSERT_EQ(size, 2 * 1568);
    Bytes buf(size + 8, 0xee);
    // size is carried over from the query, which makes this the exact buffer; the 8 bytes behind
    // it must keep their fill.
    ASSERT_EQ(0, apicl_grp_elapsedtime_get(h, "s1", nullptr, buf.data(), &size));
    ASSERT_EQ(size, 2 * 1568);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + size), Bytes(reply.begin() + 4, reply.end()));
    EXPECT_EQ(get_text(buf, 1568 + 256, 256), "grp22");
    EXPECT_EQ(get32(buf, 1568 + 516), 1234u);
    EXPECT_EQ(buf[size], 0xee);

    // A count of zero and no records. Nothing is needed, so even a null buffer of size 0 succeeds
    // here instead of giving AC_ERROR_BUFFER.
    Bytes none(4, 0);
    answer(83, none);
    size = 0;
    EXPECT_EQ(0, apicl_grp_elapsedtime_get(h, "s1", "g1", nullptr, &size));
    EXPECT_EQ(size, 0);
}

// Arguments the library refuses before anything is sent.
TEST_F(ApiclGet, BadArgumentsAreRefusedWithoutARequest) {
    // 256 characters leave no room for the terminator in a 256-byte name field.
    std::string longname(256, 'a');
    Bytes buf(4096);
    int size = static_cast<int>(buf.size());
    EXPECT_EQ(AC_ERROR_PARAM, apicl_grpinfo_get(h, longname.c_str(), buf.data(), &size));
    EXPECT_EQ(AC_ERROR_PARAM, apicl_grpinfo_get(h, nullptr, buf.data(), &size));
    // The type field has only 32 bytes, so 32 characters are already too many.
    EXPECT_EQ(AC_ERROR_PARAM, apicl_rsc_enum(h, std::string(32, 't').c_str(), "g1", buf.data(), &size));
    EXPECT_EQ(AC_ERROR_PARAM, apicl_clsinfo_get_ex(h, buf.data(), nullptr));
    // A negative size is refused even though the buffer is valid.
    size = -1;
    EXPECT_EQ(AC_ERROR_PARAM, apicl_clsinfo_get_ex(h, buf.data(), &size));
    // A null buffer is accepted only together with size 0; claiming 10 bytes for it is a
    // contradiction.
    size = 10;
    EXPECT_EQ(AC_ERROR_PARAM, apicl_clsinfo_get_ex(h, nullptr, &size));
    // The log proves that the checks above run before the request goes out.
    EXPECT_TRUE(asked().empty());
    // a handle that is not connected
    size = 0;
    EXPECT_EQ(AC_ERROR_NOTCONN, apicl_srv_enum(nullptr, nullptr, &size));
}

// Replies whose layout does not hold together are refused, never copied.
TEST_F(ApiclGet, RepliesThatDoNotHoldTogetherAreRefused) {
    struct Case {
        const char *what;
        int code;
        Bytes reply;
        std::function<int(void *, int *)> call;
    };
    Bytes list = name_list({{"s1", ""}, {"s2", ""}});
    // The count says three names while the bytes hold two.
    Bytes count_lies = list;
    put32(count_lies, 0, 3);
    // The count is right, but the last record lacks one byte.
    Bytes cut = list;
    cut.pop_back();
    Bytes grp = state_list(568, 0, 564, "g1", {1, 2});
    // States for two servers follow, while num claims five.
    Bytes grp_count = grp;
    put32(grp_count, 564, 5);
    // Announces two servers with room for a single 572-byte record.
    Bytes srv(4 + 572, 0);
    put32(srv, 0, 2);
    // Announces three records where two are present.
    Bytes elapsed_count(4 + 2 * 1568, 0);
    put32(elapsed_count, 0, 3);
    // Covers a count that disagrees with the bytes, a cut record and a reply below the fixed part.
    // In "srvinfo devices" the 100 bytes after the 3140-byte fixed part are not a whole 2100-byte
    // record. An empty reply is an error for requests 83 and 44, unlike for the enumeration of
    // request 11.
    std::vector<Case> cases = {
        {"enum count", 11, count_lies, [&](void *b, int *s) { return apicl_srv_enum(h, b, s); }},
        {"enum cut", 11, cut, [&](void *b, int *s) { return apicl_srv_enum(h, b, s); }},
        {"enum short head", 11, Bytes(2, 0), [&](void *b, int *s) { return apicl_srv_enum(h, b, s); }},
        {"clsinfo short", 41, Bytes(2235, 1), [&](void *b, int *s) { return apicl_clsinfo_get_ex(h, b, s); }},
        {"srvinfo devices", 35, Bytes(3140 + 100, 1),
         [&](void *b, int *s) { return apicl_srvinfo_get_ex(h, "s1", b, s); }},
        {"grpinfo policy", 19, Bytes(1602, 1), [&](void *b, int *s) { return apicl_grpinfo_get(h, "g1", b, s); }},
        {"rsccom short", 46, Bytes(100, 1), [&](void *b, int *s) { return apicl_rsccom_get(h, "r", "", "", b, s); }},
        {"npping size", 43, Bytes(12247, 1), [&](void *b, int *s) { return apicl_nppinginfo_get(h, "n", b, s, 0); }},
        {"grpstat count", 24, grp_count,
         [&](void *b, int *s) { return apicl_grpstat_srv_get(h, "g1", static_cast<VTQ_GRPSRV_STAT *>(b), s); }},
        {"grpstat short", 24, Bytes(100, 0),
         [&](void *b, int *s) { return apicl_grpstat_srv_get(h, "g1", static_cast<VTQ_GRPSRV_STAT *>(b), s); }},
        {"srvstat count", 44, srv,
         [&](void *b, int *s) { return apicl_srvstat_all_get_ex(h, static_cast<VTQ_ALLSRV_STAT_EX *>(b), s); }},
        {"elapsed count", 83, elapsed_count,
         [&](void *b, int *s) { return apicl_grp_elapsedtime_get(h, "s1", nullptr, b, s); }},
        {"elapsed cut", 83, Bytes(4 + 1567, 0),
         [&](void *b, int *s) { return apicl_grp_elapsedtime_get(h, "s1", nullptr, b, s); }},
        {"elapsed no count", 83, Bytes{},
         [&](void *b, int *s) { return apicl_grp_elapsedtime_get(h, "s1", nullptr, b, s); }},
        {"clsstat empty", 44, Bytes{},
         [&](void *b, int *s) { return apicl_clsstat_get(h, static_cast<VTQ_CLS_STAT *>(b), s); }},
    };
    for (const auto &c : cases) {
        answer(c.code, c.reply);
        // Larger than any reply in the table, so a refusal cannot come from lack of room.
        Bytes buf(65536, 0xee);
        int size = static_cast<int>(buf.size());
        EXPECT_EQ(AC_ERROR_OTHER, c.call(buf.data(), &size)) << c.what;
        // A refused reply sets size to 0. That tells it apart from a short buffer, where size
        // reports what is needed.
        EXPECT_EQ(size, 0) << c.what;
        EXPECT_EQ(Bytes(buf.size(), 0xee), buf) << c.what;
    }
}

// The client-built status records, decoded from their documented offsets.
TEST_F(ApiclGet, StatusRecordsAreBuiltFromTheStateLists) {
    // A 4-byte count and 572 bytes per server: name at 0, comment at 256, and two state words at
    // 564 and 568.
    Bytes srv(4 + 3 * 572, 0);
    put32(srv, 0, 3);
    // The two words differ for the third server, so a record that mixes them up would be noticed.
    const uint32_t st[3][2] = {{1, 1}, {2, 2}, {1, 0x100001}};
    for (int i = 0; i < 3; ++i) {
        put_text(srv, 4 + 572 * i, "s" + std::to_string(i + 1));
        put_text(srv, 4 + 572 * i + 256, "c" + std::to_string(i + 1));
        put32(srv, 4 + 572 * i + 564, st[i][0]);
        put32(srv, 4 + 572 * i + 568, st[i][1]);
    }
    answer(44, srv);
    // A 28-byte head and 1552 bytes per server make 4684 bytes; the 8 spare bytes show that size
    // is set to what was used.
    Bytes all(28 + 3 * 1552 + 8, 0xee);
    int size = static_cast<int>(all.size());
    ASSERT_EQ(0, apicl_srvstat_all_get_ex(h, reinterpret_cast<VTQ_ALLSRV_STAT_EX *>(all.data()), &size));
    ASSERT_EQ(size, 28 + 3 * 1552);
    // The word at offset 4 holds the size of the whole record here, and in each server entry the
    // size of that entry.
    EXPECT_EQ(get32(all, 4), static_cast<uint32_t>(size));
    EXPECT_EQ(get32(all, 24), 3u);  // s2 offline: caution
    for (int i = 0; i < 3; ++i) {
        size_t off = 28 + 1552 * i;
        EXPECT_EQ(get32(all, off + 4), 1552u);
        EXPECT_EQ(get_text(all, off + 8, 256), "s" + std::to_string(i + 1));
        EXPECT_EQ(get_text(all, off + 264, 256), "c" + std::to_string(i + 1));
        EXPECT_EQ(get32(all, off + 1544), st[i][0]);
        EXPECT_EQ(get32(all, off + 1548), st[i][1]);
    }
    Bytes cls(12, 0);
    size = 12;
    // Request 44 is still scripted, so the same server list now yields a 12-byte record with the
    // same overall value, 3.
    ASSERT_EQ(0, apicl_clsstat_get(h, reinterpret_cast<VTQ_CLS_STAT *>(cls.data()), &size));
    EXPECT_EQ(size, 12);
    EXPECT_EQ(get32(cls, 4), 12u);
    EXPECT_EQ(get32(cls, 8), 3u);

    answer(65, [] {
        Bytes b = state_list(572, 0, 564, "m1", {0, 4, 0x100000});
        // state_list() leaves the word after num at zero. It is set to 1 here and must come back
        // at offset 512.
        put32(b, 568, 1);
        return b;
    }());
    Bytes mon(536 + 12, 0);
    size = static_cast<int>(mon.size());
    ASSERT_EQ(0, apicl_monstat_srv_get_ex(h, "m1", reinterpret_cast<VTQ_MONSRV_STAT *>(mon.data()), &size));
    EXPECT_EQ(get_text(mon, 0, 256), "m1");
    EXPECT_EQ(get_text(mon, 256, 256), "comment of m1");
    EXPECT_EQ(get32(mon, 512), 1u);
    // The overall value keeps the 0x100000 bit that only the third state carries, next to the 3
    // that mixed states give, as {0, 4, 2} does in the colour table below.
    EXPECT_EQ(get32(mon, 532), 0x100003u);
    EXPECT_EQ(get32(mon, 536), 0u);
    EXPECT_EQ(get32(mon, 540), 4u);
    EXPECT_EQ(get32(mon, 544), 0x100000u);

    // network partition: the colour the server gave, name after ver and size
    Bytes np = state_list(580, 8, 576, "np1", {1, 2, 9});
    // This head carries a ready overall value. It must appear unchanged at offset 536.
    put32(np, 572, 3);
    answer(87, np);
    Bytes nps(540 + 12, 0);
    size = static_cast<int>(nps.size());
    ASSERT_EQ(0, apicl_npstat_get_ex(h, "np1", "s1", reinterpret_cast<VTQ_NP_STAT *>(nps.data()), &size));
    // 540 bytes of fixed part and three states of 4 bytes each.
    EXPECT_EQ(get32(nps, 4), 552u);
    EXPECT_EQ(get_text(nps, 8, 256), "np1");
    EXPECT_EQ(get32(nps, 536), 3u);
    EXPECT_EQ(get32(nps, 540), 1u);
    EXPECT_EQ(get32(nps, 548), 9u);

    // Here num is at 568, and the word before it, at 564, is separate: it is passed through to
    // offset 1536.
    Bytes fst = state_list(572, 0, 568, "fst1", {1, 15});
    put32(fst, 564, 4);
    answer(90, fst);
    Bytes fs(1540 + 8, 0);
    size = static_cast<int>(fs.size());
    ASSERT_EQ(0, apicl_fststat_get(h, "s1", reinterpret_cast<VTQ_FST_STAT *>(fs.data()), &size));
    // A 1540-byte fixed part and two 4-byte states.
    EXPECT_EQ(size, 1548);
    EXPECT_EQ(get_text(fs, 0, 256), "fst1");
    EXPECT_EQ(get32(fs, 1536), 4u);
    EXPECT_EQ(get32(fs, 1540), 1u);
    EXPECT_EQ(get32(fs, 1544), 15u);
}

TEST(ApiclColor, OverallValues) {
    namespace color = vtq::api::color;
    // One state list and the value each of the three functions must give for it. Their rules
    // differ: {10, 10} gives 10 for servers, 9 for object and 10 for monitor.
    struct Case {
        std::vector<uint32_t> stats;
        uint32_t servers, object, monitor;
    };
    // An empty list has defined results too: 4, 9 and 9. Order matters for object: {2, 4, 1} gives
    // 4 and not 1, because 4 comes first after the 2. The 0x100000 bit has no effect on servers,
    // while monitor keeps it even when the state that carries it is otherwise 0.
    const std::vector<Case> cases = {
        {{1, 1, 1}, 0, 1, 9},
        {{1, 2, 1}, 3, 1, 2},
        {{2, 2, 2}, 4, 2, 2},
        {{10, 10}, 10, 9, 10},
        {{}, 4, 9, 9},
        {{2, 4, 1}, 3, 4, 4},      // a group in error on its first active server
        {{2, 0x10001, 1}, 3, 0x10001, 2},
        {{15, 15}, 4, 15, 15},
        {{15, 2, 9}, 4, 2, 2},
        {{0, 0, 0}, 4, 9, 0},
        {{0, 4, 2}, 4, 4, 3},
        {{4, 4, 15}, 4, 4, 4},
        {{0, 3}, 4, 3, 3},
        {{0x100000 | 0, 0}, 4, 9, 0x100000},
        {{0x100000 | 1, 2}, 3, 0x100001, 2 | 0x100000},
        {{258, 1}, 3, 258, 9},
    };
    for (const auto &c : cases) {
        // Names the list in the failure message, since the cases have no label.
        std::string at = ::testing::PrintToString(c.stats);
        EXPECT_EQ(color::servers(c.stats), c.servers) << at;
        EXPECT_EQ(color::object(c.stats), c.object) << at;
        EXPECT_EQ(color::monitor(c.stats), c.monitor) << at;
    }
}

// ---- operation calls ------------------------------------------------------------

std::vector<std::string> op_lines(const vtq::test::InstallTree &tree) {
    // A log that does not exist reads as no lines, because getline fails at once on an unopened
    // stream. The test of refused calls depends on that.
    std::ifstream in(tree.path("work/apicl/operations.log"));
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) {
        // "<UTC time> <call>"
        EXPECT_EQ(l.size() > 21 && l[4] == '-' && l[10] == 'T' && l[19] == 'Z' && l[20] == ' ', true) << l;
        // The time takes 20 characters and a space follows, so the call starts at index 21. A
        // shorter line is kept whole, so it still shows up in the comparison.
        v.push_back(l.size() > 21 ? l.substr(21) : l);
    }
    return v;
}

// No server is started and no handle is passed: success here means that the call was written to
// the log.
TEST(ApiclOperations, EachCallIsRecordedWithItsArguments) {
    vtq::test::InstallTree tree;
    // Writable arrays, because the call takes its names as an array of char pointers.
    char n1[257] = "s3", n2[257] = "s2";
    char *names[] = {n1, n2};
    struct Case {
        std::function<int()> call;
        // The call as it would be written in C. Some numbers are logged in hex and others in
        // decimal, such as 0x1001 and 10800. A null argument is a bare NULL, while a text is
        // quoted, so the name "None" cannot be mistaken for it.
        std::string line;
    };
    const std::vector<Case> cases = {
        {[] { return apiclw_allsrv_start("s1", 0x1001); }, "apiclw_allsrv_start(\"s1\", 0x1001)"},
        {[] { return apiclw_allsrv_start("s1", 2); }, "apiclw_allsrv_start(\"s1\", 0x2)"},
        {[] { return apiclw_allsrv_stop("s1", 0x1000003); }, "apiclw_allsrv_stop(\"s1\", 0x1000003)"},
        {[] { return apiclw_allto_extend("s1", 2, 10800); }, "apiclw_allto_extend(\"s1\", 2, 10800)"},
        {[] { return apiclw_srv_start("s1", "s2", 1); }, "apiclw_srv_start(\"s1\", \"s2\", 0x1)"},
        {[] { return apiclw_srv_stop("s2", 0x1000001); }, "apiclw_srv_stop(\"s2\", 0x1000001)"},
        {[] { return apiclw_obj_ctrl("s1", "s2", 0x10, 5); }, "apiclw_obj_ctrl(\"s1\", \"s2\", 0x10, 5)"},
        {[&] { return apiclw_npsimu_ctrl("s1", 1, names, 2); }, "apiclw_npsimu_ctrl(\"s1\", 1, [\"s3\", \"s2\"], 2)"},
        {[] { return apiclw_npsimu_ctrl("s1", 0, nullptr, 0); }, "apiclw_npsimu_ctrl(\"s1\", 0, NULL, 0)"},
        {[] { return apiclw_grp_start_async(nullptr, "g1", 0); }, "apiclw_grp_start_async(NULL, \"g1\", 0)"},
        {[] { return apiclw_grp_stop_async("None", "g1", 0); }, "apiclw_grp_stop_async(\"None\", \"g1\", 0)"},
        {[] { return apiclw_grp_move_async("s1", nullptr, "g1", 0); },
         "apiclw_grp_move_async(\"s1\", NULL, \"g1\", 0)"},
        {[] { return apiclw_rsc_start_async(nullptr, "fip1", "fip", "g1", 1); },
         "apiclw_rsc_start_async(NULL, \"fip1\", \"fip\", \"g1\", 1)"},
        {[] { return apiclw_rsc_stop_async("s2", "fip1", "fip", "g1", 1); },
         "apiclw_rsc_stop_async(\"s2\", \"fip1\", \"fip\", \"g1\", 1)"},
        {[] { return apiclw_mon_ctrl(nullptr, nullptr, "m1", 3, 0); }, "apiclw_mon_ctrl(NULL, NULL, \"m1\", 3, 0)"},
        // a name cannot break its line, nor pass for another argument
        {[] { return apiclw_grp_start_async("a\"b", "g\n1\t\\\x01", 0); },
         "apiclw_grp_start_async(\"a\\\"b\", \"g\\n1\\t\\\\\\x01\", 0)"},
    };
    std::vector<std::string> want;
    for (const auto &c : cases) {
        EXPECT_EQ(0, c.call()) << c.line;
        want.push_back(c.line);
    }
    // Comparing the whole list also catches a missing, repeated or reordered line.
    EXPECT_EQ(op_lines(tree), want);
}

TEST(ApiclOperations, RefusedAndUnrecordableCallsFail) {
    vtq::test::InstallTree tree;
    // An array that is itself valid but whose only entry is null, to test the entry check apart
    // from the array check.
    char *none[] = {nullptr};
    EXPECT_EQ(AC_ERROR_PARAM, apiclw_allsrv_stop(nullptr, 0x1000001));
    EXPECT_EQ(AC_ERROR_PARAM, apiclw_grp_stop_async("s1", nullptr, 0));
    // A null array is refused when the count is 1; with count 0 the same call is accepted in the
    // test above.
    EXPECT_EQ(AC_ERROR_PARAM, apiclw_npsimu_ctrl("s1", 1, nullptr, 1));
    EXPECT_EQ(AC_ERROR_PARAM, apiclw_npsimu_ctrl("s1", 1, none, 1));
    EXPECT_EQ(AC_ERROR_PARAM, apiclw_npsimu_ctrl("s1", 1, none, -1));
    // A refused call must leave no trace in the log.
    EXPECT_TRUE(op_lines(tree).empty());
    // the record cannot be written: no success is reported
    tree.write_file("work/apicl", "not a folder");
    // The plain file now at work/apicl stands where the log's folder has to be, so operations.log
    // cannot be opened.
    EXPECT_EQ(AC_ERROR_OTHER, apiclw_allsrv_start("s1", 0x1001));
}

}  // namespace

namespace {

// The self-connecting clock call, against a scripted server on the local
// server's own socket.
class ApiclSrvTime : public ::testing::Test {
protected:
    vtq::test::InstallTree tree;
    void SetUp() override {
        // The server's socket is placed in this folder, so it has to be made first.
        mkdir(tree.path("work").c_str(), 0755);
        {
            // The script and log are shared with the other fixture and may still hold its entries.
            std::lock_guard<std::mutex> lk(g_mu);
            g_answer.clear();
            g_asked.clear();
        }
        vtq::api::ServerOptions o;
        // The call under test takes no handle and no socket path, so the server has to listen
        // where the library looks for it.
        o.unix_path = tree.path("work/ibsv.sock");
        ASSERT_EQ(0, vtq::api::apisv_init_ex(scripted, CONN_MODE_IB, o));
        // These tests initialise the library by name, and TearDown() ends it with the same name
        // before the server stops.
        ASSERT_EQ(0, apicl_init("alttrace"));
    }
    void TearDown() override {
        apicl_term("alttrace");
        apisv_term();
    }
    static std::string local() {
        // The zeroed array and the length of one less keep the name terminated even if
        // gethostname() cuts it without a zero byte.
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        std::string h(host);
        // Keeps the part before the first dot: "node.example" becomes "node". Without a dot the
        // whole name is returned.
        return h.substr(0, h.find('.'));
    }
    // The count is a separate argument so that a test can make it disagree with the records. Each
    // record is 528 bytes, with the server name at 0, its time text at 256 and the last 16 bytes
    // zero.
    static Bytes clocks(const std::vector<std::pair<std::string, std::string>> &servers, uint32_t num) {
        Bytes b(4 + 528 * servers.size(), 0);
        put32(b, 0, num);
        for (size_t i = 0; i < servers.size(); ++i) {
            put_text(b, 4 + 528 * i, servers[i].first);
            put_text(b, 4 + 528 * i + 256, servers[i].second);
        }
        return b;
    }
};

TEST_F(ApiclSrvTime, AsksForEveryServerAndHandsBackTheRecords) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_answer[76] = {0, clocks({{"s1", "2026/12/17 10:00:00.000 (UTC)"}, {"s2", "-"}}, 2)};
    }
    int size = 0;
    EXPECT_EQ(AC_ERROR_BUFFER, apiclw_srvtimeinfo_get(local().c_str(), 0, nullptr, &size));
    EXPECT_EQ(size, 2 * 528);
    // Room for three records where two arrive: size must fall from 1584 to 1056, and the third
    // slot must stay untouched.
    Bytes buf(3 * 528, 0xee);
    size = static_cast<int>(buf.size());
    ASSERT_EQ(0, apiclw_srvtimeinfo_get(local().c_str(), 0, buf.data(), &size));
    ASSERT_EQ(size, 2 * 528);
    EXPECT_EQ(get_text(buf, 0, 256), "s1");
    EXPECT_EQ(get_text(buf, 256, 256), "2026/12/17 10:00:00.000 (UTC)");
    EXPECT_EQ(get_text(buf, 528, 256), "s2");
    EXPECT_EQ(get_text(buf, 528 + 256, 256), "-");
    EXPECT_EQ(buf[2 * 528], 0xee);
    auto a = [] {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_asked;
    }();
    // The size query goes to the server as well, so two calls make two requests.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].first, 76);
    // The host name given to the call is not part of the request; its 256-byte name field is all
    // zero.
    EXPECT_EQ(a[1].second, Bytes(256, 0)) << "every server is asked for";
}

TEST_F(ApiclSrvTime, BrokenRepliesAndFailuresAreNotCopied) {
    struct Case {
        const char *what;
        int result;
        Bytes reply;
        int want;
    };
    // Starts as a valid reply with one record, then loses its last byte, so the count is right but
    // the record is incomplete.
    Bytes cut = clocks({{"s1", "x"}}, 1);
    cut.pop_back();
    const std::vector<Case> cases = {
        {"count lies", 0, clocks({{"s1", "x"}}, 2), AC_ERROR_OTHER},
        {"cut record", 0, cut, AC_ERROR_OTHER},
        {"no count", 0, Bytes(2, 0), AC_ERROR_OTHER},
        {"server result", 0x8000010, {}, 0x8000010},
    };
    for (const auto &c : cases) {
        {
            std::lock_guard<std::mutex> lk(g_mu);
            // Overwrites the answer of the previous case, as the server keeps running through the
            // whole loop.
            g_answer[76] = {c.result, c.reply};
        }
        Bytes buf(4096, 0xee);
        int size = static_cast<int>(buf.size());
        EXPECT_EQ(c.want, apiclw_srvtimeinfo_get(local().c_str(), 0, buf.data(), &size)) << c.what;
        // A failure from the server and a malformed reply end alike for the caller: size 0 and an
        // untouched buffer.
        EXPECT_EQ(size, 0) << c.what;
        EXPECT_EQ(Bytes(buf.size(), 0xee), buf) << c.what;
    }
    int size = 0;
    // A missing host name and a missing size pointer are each refused as bad arguments, with the
    // server still up.
    EXPECT_EQ(AC_ERROR_PARAM, apiclw_srvtimeinfo_get(nullptr, 0, nullptr, &size));
    EXPECT_EQ(AC_ERROR_PARAM, apiclw_srvtimeinfo_get(local().c_str(), 0, nullptr, nullptr));
    // no server on the socket: the transport's failure
    apisv_term();
    size = 0;
    // Only failure is required here, not a particular code.
    EXPECT_NE(0, apiclw_srvtimeinfo_get(local().c_str(), 0, nullptr, &size));
    vtq::api::ServerOptions o;
    o.unix_path = tree.path("work/ibsv.sock");
    // Starts the server again so that the apisv_term() in TearDown() has one to stop.
    ASSERT_EQ(0, vtq::api::apisv_init_ex(scripted, CONN_MODE_IB, o));
}

}  // namespace
