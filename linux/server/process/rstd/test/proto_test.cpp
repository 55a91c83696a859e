// The request path inside the daemon, over a socket pair: digit checks,
// header parsing, and the dispatch to workers (joined queries and commands,
// the detached operation worker and its busy flag, fall-back answers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rstd.h"
#include "vtq_testrstd.h"
#include "vtq_testtree.h"
#include "vtqxml.h"

namespace {

using namespace std::chrono_literals;

// The accepted range is 0 to 2147483647, the largest int. One more gives 31, as do a leading
// blank, a sign or a trailing letter, while leading zeros and an empty text pass.
TEST(DigitCheck, FieldsAndLimits) {
    struct Case {
        const char *text;
        int result;
        int value;
    } cases[] = {
        {"", 0, 0},           {"0", 0, 0},           {"0012", 0, 12},   {"2147483647", 0, 2147483647},
        {"2147483648", 31, -1}, {"4294967295", 31, -1}, {"12a", 31, -1}, {" 1", 31, -1},
        {"-1", 31, -1},
    };
    for (const auto &c : cases) {
        // No case expects 99, so the second check shows that the value is written in every case:
        // -1 for a refused text, 0 for an empty one.
        int v = 99;
        EXPECT_EQ(rstd_chk_digit(c.text, &v), c.result) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

// A header is 24 bytes: 8 of magic, 4 of code, 2 of type and 10 of size. Each number may end early
// at a NUL, so "12\0\0" is code 12 and a type of two NULs is 0.
TEST(Header, FieldsAreReadUpToTheirFirstNul) {
    RSTD_HEADER h;
    // The explicit lengths keep the NULs in the string; built from the bare literal, "12\0\0"
    // would shrink to two bytes and shift the fields behind it.
    std::string buf = std::string("RSTAPIID") + std::string("12\0\0", 4) + std::string("\0\0", 2) + "0000000255";
    EXPECT_EQ(rstd_parse_header(buf.data(), &h), RSTD_HDR_OK);
    EXPECT_EQ(h.code, 12);
    EXPECT_EQ(h.type, 0);
    EXPECT_EQ(h.size, 255);
    // The size field is valid here, so only the NUL at the seventh byte of the magic can cause the
    // refusal.
    buf = std::string("RSTAPI\0D", 8) + "1001000000000000";
    EXPECT_EQ(rstd_parse_header(buf.data(), &h), RSTD_HDR_BAD_MAGIC);
    // The x is the first character of the size field. Code and type are good, which is why h.code
    // already holds 1001 when the parse fails.
    buf = "RSTAPIID100100x000000000";
    EXPECT_EQ(rstd_parse_header(buf.data(), &h), RSTD_HDR_BAD_DIGIT);
    EXPECT_EQ(h.code, 1001) << "the code as far as it was read";
    // 255 passed above and 256 is refused, so the limit lies exactly between them.
    buf = "RSTAPIID1001000000000256";
    EXPECT_EQ(rstd_parse_header(buf.data(), &h), RSTD_HDR_BAD_SIZE);

    int pid = 0;
    EXPECT_EQ(rstd_parse_pid("812", 3, &pid), 0);
    EXPECT_EQ(pid, 812);
    EXPECT_EQ(rstd_parse_pid("0", 1, &pid), RSTD_ERROR_ILLEGAL_DATA);
    EXPECT_EQ(rstd_parse_pid("", 0, &pid), RSTD_ERROR_ILLEGAL_DATA);
    // Splitting the literal keeps the NUL and the 1 apart; written together, \01 would be one
    // octal escape. The length of 3 takes in the NUL, which makes the text illegal instead of
    // ending it at 8.
    EXPECT_EQ(rstd_parse_pid("8\0" "1", 3, &pid), RSTD_ERROR_ILLEGAL_DATA);
    EXPECT_EQ(rstd_parse_pid("2147483648", 10, &pid), RSTD_ERROR_ILLEGAL_DATA);
}

// ---- dispatch ---------------------------------------------------------------------

std::atomic<bool> g_gate{false};
// Counts operation workers that began. It is raised before the wait at the gate, so a blocked
// worker is already included.
std::atomic<int> g_ope_runs{0};

// The copy comes from malloc because request() releases a worker's answer with free. The extra
// byte carries the terminating NUL.
char *dup_text(const std::string &s) {
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The worker owns the record it is handed and must free it, after the answer has been built from
// it. Echoing code and name lets a test see which request arrived.
void *fake_query(void *arg) {
    auto *rec = static_cast<VTQRSTD_API_IN *>(arg);
    std::string json = "{\"query\":" + std::to_string(rec->reqcode) + ",\"name\":\"" + rec->name + "\"}";
    std::free(rec);
    return dup_text(json);
}

// Stays busy until the test opens g_gate, so a test can send further requests while an operation
// is certainly running.
void *fake_operation(void *arg) {
    std::free(arg);
    ++g_ope_runs;
    while (!g_gate.load()) std::this_thread::sleep_for(5ms);
    // Clearing the flag comes last, because the tests take a cleared flag to mean that this worker
    // has finished and the next operation may be accepted.
    api_ope_run_flg = 0;
    return nullptr;
}

// Frees its record like the other workers but hands back no text, which brings out the fall-back
// answers.
void *fake_silent(void *arg) {
    std::free(arg);
    return nullptr;
}

// Plays both ends of the connection in one thread: sv_[1] is the client, sv_[0] the socket the
// daemon code reads through _workersock. The small requests fit into the socket buffer, so writing
// one first does not block.
class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        _workersock = sv_[0];
        // Filled by position: the third and fourth slots get the worker that waits at the gate,
        // the others answer at once.
        rstd_workers = {fake_query, fake_query, fake_operation, fake_operation, fake_query};
        g_gate = false;
        g_ope_runs = 0;
    }
    void TearDown() override {
        // The gate opens before the wait, or a blocked operation would never clear its flag. The
        // workers and sockets are taken away only after that, so no operation runs on into the
        // next test.
        g_gate = true;
        while (rstd_get_ope_cls_thread_sts()) std::this_thread::sleep_for(5ms);
        rstd_workers = {nullptr, nullptr, nullptr, nullptr, nullptr};
        close(sv_[0]);
        close(sv_[1]);
        _workersock = -1;
    }

    // Sends one request and handles it: the reply's JSON ("" = none).
    std::string request(const std::string &code, const std::string &data = "") {
        char len[16];
        // Ten digits with leading zeros, as the header's size field needs: "g1" gives 0000000002.
        std::snprintf(len, sizeof len, "%010zu", data.size());
        std::string req = vtq::test::rstd_header(code, "01", len) + data;
        EXPECT_EQ(write(sv_[1], req.data(), req.size()), static_cast<ssize_t>(req.size()));
        VTQRSTD_API_OUT out{};
        // The answer is taken from out, not read back from the socket; the framing on the wire has
        // its own test below.
        rstd_analyze_header(&out);
        EXPECT_EQ(_head_invalid_flg, 0);
        if (!_res_send_flg) return "";
        std::string json = out.json_str != nullptr ? out.json_str : "(null)";
        // A worker's text is on the heap and freed here. With the error flag set, the text is not
        // the caller's to free.
        if (!rstd_get_err_json_flg()) std::free(out.json_str);
        return json;
    }

    int sv_[2] = {-1, -1};
};

const std::string kAccepted = "{\"result\":{\"code\":0,\"message\":\"\"}}";
const std::string kBusy = "{\"result\":{\"code\":28,\"message\":\"API is busy. Cannot be accepted.\"}}";

// Codes 1201, 3003 and 1601 all wait for their worker and pass on its text unchanged. A request
// without data reaches the worker with an empty name.
TEST_F(Dispatch, QueriesAndCommandsAnswerWithTheirWorkersText) {
    EXPECT_EQ(request("1201", "g1"), "{\"query\":1201,\"name\":\"g1\"}");
    EXPECT_EQ(request("3003"), "{\"query\":3003,\"name\":\"\"}");
    EXPECT_EQ(request("1601", "md1"), "{\"query\":1601,\"name\":\"md1\"}");
}

// The shut gate keeps 1203 running, so 1204, 3001 and 1501 share its one busy flag and get code
// 28, while 1001 and 1601 are still answered.
TEST_F(Dispatch, OneOperationAtATimeWhileQueriesGoOn) {
    EXPECT_EQ(request("1203", "g1,s1"), kAccepted) << "accepted at once";
    EXPECT_EQ(rstd_get_ope_cls_thread_sts(), 1);
    EXPECT_EQ(request("1204", "g1"), kBusy);
    EXPECT_EQ(request("3001", "-a"), kBusy);
    EXPECT_EQ(request("1501", "s.sh,s1,10,none"), kBusy);
    EXPECT_EQ(request("1001"), "{\"query\":1001,\"name\":\"\"}");
    EXPECT_EQ(request("1601", "md1"), "{\"query\":1601,\"name\":\"md1\"}");
    g_gate = true;
    while (rstd_get_ope_cls_thread_sts()) std::this_thread::sleep_for(5ms);
    // The gate may close again only once the flag is down; closed sooner, the first worker could
    // miss the opening and sleep on.
    g_gate = false;
    EXPECT_EQ(request("3002", "-b"), kAccepted);
    for (int i = 0; i < 2000 && g_ope_runs.load() < 2; ++i) std::this_thread::sleep_for(5ms);
    // The acceptance can arrive before the detached worker has run, hence the polling for up to
    // 2000 times 5 ms, or 10 seconds. The count is 2 because the three refused requests started
    // nothing.
    EXPECT_EQ(g_ope_runs.load(), 2);
}

// A non-zero return refuses the operation, and the reply is made from that code.
int refuse_g2(const VTQRSTD_API_IN *in) { return std::strcmp(in->name, "g2") == 0 ? RSTD_ERROR_BAD_REQUEST : 0; }

TEST_F(Dispatch, AnOperationTheAcceptCheckRefusesIsAnsweredAndNotStarted) {
    rstd_ope_cls_accept_check = refuse_g2;
    EXPECT_EQ(request("1204", "g2"),
              "{\"result\":{\"code\":17,\"message\":\"The requested URL has an error.\"}}");
    EXPECT_EQ(rstd_get_ope_cls_thread_sts(), 0) << "no worker, no busy flag";
    EXPECT_EQ(g_ope_runs.load(), 0);
    EXPECT_EQ(request("3001", "g2"), kAccepted) << "the check is for cluster operations only";
    // From here the gate stays open, so the worker of the last request ends by itself.
    g_gate = true;
    while (rstd_get_ope_cls_thread_sts()) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(request("1204", "g1"), kAccepted);
    // The hook is global and TearDown does not reset it; left in place, it would also act on later
    // tests.
    rstd_ope_cls_accept_check = nullptr;
}

// The fall-back always carries code 25, but its shape follows the request: an empty mirrordisk or
// hybriddisk object, a server list with one empty name, or the result alone. The requested name,
// here with a quote in it, is not repeated.
TEST_F(Dispatch, AWorkerWithoutAnAnswerGetsTheFallBack) {
    rstd_workers.ope_cls_exec = fake_silent;
    rstd_workers.get_clsinfo = fake_silent;
    EXPECT_EQ(request("1601", "md\"1"),
              "{\"result\":{\"code\":25,\"message\":\"Failed to make json str.\"},"
              "\"mirrordisk\":{\"name\":\"\",\"status\":\"\",\"dcode\":0}}");
    EXPECT_EQ(request("1701", "hd1"),
              "{\"result\":{\"code\":25,\"message\":\"Failed to make json str.\"},"
              "\"hybriddisk\":{\"name\":\"\",\"status\":\"\",\"dcode\":0}}");
    EXPECT_EQ(request("5001"), "{\"result\":{\"code\":25,\"message\":\"Failed to make json str.\"}}");
    EXPECT_EQ(request("1102"),
              "{\"result\":{\"code\":25,\"message\":\"Failed to make json str.\"},\"servers\":[{\"name\":\"\"}]}");
}

// The length counts itself: ten digits, a tab and 40 characters of text make 51.
TEST_F(Dispatch, TheReplyIsFramedWithItsTotalLength) {
    VTQRSTD_API_OUT out{};
    std::string json(40, 'j');
    out.json_str = json.data();
    ASSERT_EQ(rstd_send_response(sv_[0], &out), 0);
    // Larger than the expected 51 bytes, so anything sent beyond them would show in the count read
    // returns.
    char buf[128] = {0};
    ASSERT_EQ(read(sv_[1], buf, sizeof buf), 51);
    EXPECT_EQ(std::string(buf, 51), "0000000051\t" + json);
}

// Quote and backslash must each gain a backslash to keep the JSON valid. Status 253 appears both
// as a name and as dcode, and the caller frees the text.
TEST(Json, DiskStatusNamesAreEscaped) {
    char *j = rstd_mk_json_str_md(REQ_RSTAPI_MD_GET_RWTSTS, 253, "a\"b\\c", 0);
    EXPECT_STREQ(j, "{\"result\":{\"code\":0,\"message\":\"\"},\"mirrordisk\":{\"name\":\"a\\\"b\\\\c\","
                    "\"status\":\"Recovering\",\"dcode\":253}}");
    EXPECT_EQ(rstd_get_err_json_flg(), 0);
    std::free(j);
}

}  // namespace

// ---- peer of a loopback connection ---------------------------------------------------

namespace {

// A connected pair over the loopback of `family`: the accepted end and the
// client's end; false when the family has no loopback here.
bool loopback_pair(int family, int *served, int *client) {
    int l = socket(family, SOCK_STREAM, 0);
    if (l < 0) return false;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto &a = reinterpret_cast<sockaddr_in &>(ss);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof a;
    } else {
        auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        len = sizeof a;
    }
    // The port was left 0, so bind picks a free one, and getsockname writes it back into ss for
    // the connect below.
    if (bind(l, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        close(l);
        return false;
    }
    *client = socket(family, SOCK_STREAM, 0);
    // The connection completes in the listen queue before accept is called, which lets one thread
    // open both ends.
    if (connect(*client, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(l);
        close(*client);
        return false;
    }
    *served = accept(l, nullptr, nullptr);
    close(l);
    return *served >= 0;
}

}  // namespace

// The test is its own peer, so the right answers are known: the owner is this process's user, and
// fstat on the client's end gives the inode.
TEST(Peer, OwnerAndInodeOfThePeersSocketByEitherWay) {
    for (int family : {AF_INET, AF_INET6}) {
        int served = -1, client = -1;
        if (!loopback_pair(family, &served, &client)) continue;
        struct stat st {};
        ASSERT_EQ(fstat(client, &st), 0);
        for (int way : {RSTD_PEER_BY_NETLINK, RSTD_PEER_BY_PROC, RSTD_PEER_BY_ANY}) {
            uid_t uid = 12345;
            unsigned long inode = 0;
            // Netlink diagnostics can be absent, so this way alone may be skipped; the /proc way
            // and the automatic choice have to work.
            if (way == RSTD_PEER_BY_NETLINK && rstd_peer_lookup_by(served, way, &uid, &inode) != 0) {
                std::printf("netlink socket diagnostics not available here (family %d)\n", family);
                continue;
            }
            ASSERT_EQ(rstd_peer_lookup_by(served, way, &uid, &inode), 0) << family << " " << way;
            EXPECT_EQ(uid, geteuid());
            EXPECT_EQ(inode, static_cast<unsigned long>(st.st_ino)) << "the client's socket, not ours";
        }
        unsigned long inode = static_cast<unsigned long>(st.st_ino);
        EXPECT_EQ(rstd_pid_holds_socket(getpid(), inode), 1);
        // Process 1 does not hold the test's socket, which is the negative case to the line above.
        EXPECT_EQ(rstd_pid_holds_socket(1, inode), 0);
        close(served);
        close(client);
    }
}

// ---- cluster-map settings -------------------------------------------------------------

class ClusterMapSettings : public ::testing::Test {
protected:
    void SetUp() override {
        // Fixes the locale's codeset to UTF-8, which the euc-jp and GB2312 cases expect in place
        // of the configured name.
        setenv("LC_ALL", "C.UTF-8", 1);
        ASSERT_EQ(xmllib_init("rstd"), 0);
        ASSERT_EQ(xmllib_load_policy("all"), 0);
    }
    void TearDown() override {
        xmllib_unload_config();
        xmllib_unload_policy("all");
        xmllib_term();
        unsetenv("LC_ALL");
    }
    // Every configuration gets the same path and a servergroup maximum of 9, so the cases differ
    // only in the charset element.
    void load(const std::string &body) {
        tree_.write_config("<all><path>/opt/x</path><num><servergroup>9</servergroup></num>" + body + "</all>");
        ASSERT_EQ(xmllib_load_config(), 0);
    }
    vtq::test::InstallTree tree_;
};

// Without a setting the charset is ASCII; SJIS is taken over as written. _ch tells euc-jp (1) and
// GB2312 (2) from the rest (0).
TEST_F(ClusterMapSettings, CharsetAndLimits) {
    struct Case {
        std::string body;
        std::string charset;
        int ch;
    } cases[] = {
        {"", "ASCII", 0},
        {"<charset>euc-jp</charset>", "UTF-8", 1},  // the locale's codeset
        {"<charset>GB2312</charset>", "UTF-8", 2},
        {"<charset>SJIS</charset>", "SJIS", 0},
    };
    for (const auto &c : cases) {
        load(c.body);
        EXPECT_EQ(getinfo(), 0) << c.body;
        EXPECT_STREQ(_charset, c.charset.c_str()) << c.body;
        EXPECT_EQ(_ch, c.ch) << c.body;
        EXPECT_STREQ(_ipath, "/opt/x");
        EXPECT_EQ(srvmaxnum, 32) << "from the policy";
        EXPECT_EQ(svgmaxnum, 9);
        xmllib_unload_config();
    }
}

// A dummyconf of 1 ends getinfo with 145 although path and maxima are missing too. With 0 the
// settings are read, and the missing maximum gives 0x3000004.
TEST_F(ClusterMapSettings, DummyAndMissingKeys) {
    tree_.write_config("<dummyconf>1</dummyconf>");
    ASSERT_EQ(xmllib_load_config(), 0);
    EXPECT_EQ(getinfo(), 145);
    xmllib_unload_config();
    tree_.write_config("<dummyconf>0</dummyconf><all><path>/opt/x</path></all>");
    ASSERT_EQ(xmllib_load_config(), 0);
    EXPECT_EQ(getinfo(), 0x3000000 | 4) << "/root/all/num/servergroup is missing";
}
