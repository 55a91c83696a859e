// The witness exchange inside the agent: the answer reader as a table of
// bodies fed through a real connection, and the liveness decision with its
// margins, down notices, wake-ups and delay warnings against real
// shared-memory tables (the decision is run with chosen local times).
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common_http.h"
#include "common_thread.h"
#include "common_unix.h"
#include "vtq_testtree.h"
#include "vtqipc.h"
#include "vtqlog.h"
#include "witnesshb.h"

namespace {

// A file that does not exist reads as an empty string, so log_size() is then 0.
std::string read_file(const std::string &p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Calls the agent's functions in the test process itself, without an agent or a witness. They work
// on the globals g_cls and g_srv and on rsc_, so SetUp fills these anew for each test.
class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = std::make_unique<vtq::test::InstallTree>();
        ASSERT_EQ(log_init("witnesshb", &g_common_loghandle, 8, 0, nullptr), 0);
        ASSERT_EQ(common_http_init(2, "heartbeat/witnesshb"), 0);
        g_cls = COMMON_CLUSTER_T{};
        strcpy(g_cls.name, "c1");
        // The expected numbers below follow from these three: a time-out of 7000 ms, an interval
        // of 1000 ms and a delay warning at 80 percent.
        g_cls.hbto = 7000;
        g_cls.hbi = 1000;
        g_cls.hbdelay = 80;
        g_srv = COMMON_SRV_T{};
        strcpy(g_srv.name, "local");
        g_srv.priority = 0;
        // The position is the priority and also the id that sv() takes, and it must agree with the
        // order in make_tables.
        const char *names[] = {"local", "B", "C"};
        for (int i = 0; i < 3; ++i) {
            srv_[i] = WITNESSHB_SRV_T{};
            strcpy(srv_[i].name, names[i]);
            srv_[i].priority = i;
            srv_[i].stat = VTQ_STATUS_OFFLINE;
        }
        rsc_ = WITNESSHB_RSC_T{};
        strcpy(rsc_.name, "w1");
        rsc_.srvnum = 3;
        // The resource only points to the fixture's table, so srv_ has to live as long as rsc_ is
        // used.
        rsc_.srv_tbl = srv_;
        rsc_.stat = VTQ_STATUS_UNKNOWN;
        strcpy(rsc_.http.host, "witness.lab");
        strcpy(rsc_.http.port, "80");
        rsc_.http.timeout = 5;
    }
    void TearDown() override {
        // The tables exist only in tests that called make_tables; the reader and encoding tests do
        // without them and so need no root.
        if (tables_) {
            vtqipc_remove_all();
            vtqipc_detach_all();
        }
        common_http_term();
        log_term(g_common_loghandle);
        // The handle is a global, so it must not keep pointing to the closed log when the next
        // test starts.
        g_common_loghandle = nullptr;
    }
    void make_tables() {
        ASSERT_EQ(vtqipc_create_all(nullptr), 0);
        // Set before the remaining steps, so that a failure in one of them still leads to the
        // removal in TearDown.
        tables_ = true;
        ASSERT_EQ(vtqipc_attach_all(), 0);
        ASSERT_EQ(vtqipc_nm_add_server("local", 0), 0);
        ASSERT_EQ(vtqipc_nm_add_server("B", 1), 0);
        ASSERT_EQ(vtqipc_nm_add_server("C", 2), 0);
        ASSERT_EQ(vtqipc_nm_add_hbrsc("witnesshb", "w1", -1), 0);
    }
    int sv(int id) {
        int v = -1;
        // The call itself must succeed here, as no other process is still setting up the tables.
        EXPECT_EQ(shmnm_gethbrscsvstat("witnesshb", "w1", id, &v), 0);
        return v;
    }
    int rs() {
        int v = -1;
        EXPECT_EQ(shmnm_gethbrscstat("witnesshb", "w1", &v), 0);
        return v;
    }
    // An answer with (name, recv_time, down_notify) entries.
    static WITNESSHB_ANSWER_T answer(std::initializer_list<std::tuple<const char *, uint64_t, int>> entries) {
        WITNESSHB_ANSWER_T a{};
        // cur is the index of the last entry and not a count: two entries give 1, an empty list
        // leaves -1.
        a.cur = -1;
        for (auto &[n, t, d] : entries) {
            ++a.cur;
            strcpy(a.srv[a.cur].name, n);
            a.srv[a.cur].recv_time = t;
            a.srv[a.cur].down_notify = d;
        }
        return a;
    }
    size_t log_size() { return read_file(tree_->path("log/witnesshb.log")).size(); }
    // Used with log_size(): take the size before a call, then read only what the call added. This
    // keeps a text of an earlier step from matching.
    std::string log_since(size_t from) {
        std::string all = read_file(tree_->path("log/witnesshb.log"));
        return from < all.size() ? all.substr(from) : "";
    }

    std::unique_ptr<vtq::test::InstallTree> tree_;
    WITNESSHB_SRV_T srv_[3];
    WITNESSHB_RSC_T rsc_;
    bool tables_ = false;
};

struct AnswerRow {
    const char *what;
    std::string response;  // whole HTTP response
    // What witnesshb_read_answer must return and put into msgid: 3 for a status other than 200, 4
    // for content that cannot be used, 0 for success and also where no usable status line came.
    int ret, msgid;
    const char *text;  // nullptr: none looked for
    int cur;           // last index parsed (ret 0)
};

// The length is computed from the body, so a row fails for its content and not for a wrong
// Content-Length.
std::string ok(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(Exchange, AnswerLinesAsATable) {
    // "server0.name " has 13 characters, so 1008 letters make exactly 1021, the longest line
    // accepted; the row with one more n is refused.
    std::string line1021 = "server0.name " + std::string(1021 - 13, 'n');
    // Each line has 20 bytes and is valid by itself, so 3000 of them can fail only by their total
    // size.
    std::string lots;
    while (lots.size() < 60000) lots += "server0.cluster c1\r\n";
    // The rows come in pairs around a limit where there is one. Server 1 may come first but server
    // 2 may not follow server 0, so the index may rise by one at most. A last line without CRLF is
    // dropped unread: its unknown param gives no error.
    const AnswerRow rows[] = {
        {"good", ok("server0.name local\r\nserver0.recv_time 10\r\nserver0.down_notify false\r\nserver1.name B\r\n"
                    "server1.cluster c1\r\nserver1.send_time 5\r\nserver1.available_time 9\r\n"),
         0, 0, nullptr, 1},
        {"no value", ok("server0.name\r\n"), 1, 4, "invalid line", 0},
        {"not a server line", ok("client0.name a\r\n"), 1, 4, "invalid line", 0},
        {"index 32", ok("server32.name a\r\n"), 1, 4, "too many server", 0},
        {"index skipped", ok("server0.name a\r\nserver2.name b\r\n"), 1, 4, "invalid server index (2)", 0},
        {"negative index", ok("server-1.name a\r\n"), 1, 4, "invalid line", 0},
        {"unknown param", ok("server0.colour red\r\n"), 1, 4, "unknown param(colour)", 0},
        {"empty line", ok("server0.name a\r\n\r\n"), 1, 4, "invalid line", 0},
        {"all index 1", ok("server1.name a\r\nserver1.recv_time 3\r\n"), 0, 0, nullptr, 1},
        {"last line without CRLF", ok("server0.name a\r\nserver0.colour red"), 0, 0, nullptr, 0},
        {"no complete line", ok("server0.name a"), 1, 4, "no data received (code=200)", 0},
        {"empty body", ok(""), 1, 4, "no data received (code=200)", 0},
        {"line of 1021", ok(line1021 + "\r\n"), 0, 0, nullptr, 0},
        {"line of 1022", ok(line1021 + "n\r\n"), 1, 4, "too long line", 0},
        {"recv_time with a letter", ok("server0.recv_time 12x\r\n"), 1, 4, "invalid recv_time", 0},
        {"recv_time beyond 64 bits", ok("server0.recv_time 18446744073709551616\r\n"), 1, 4, "invalid recv_time", 0},
        {"recv_time at 64 bits", ok("server0.recv_time 18446744073709551615\r\n"), 0, 0, nullptr, 0},
        {"too much content", ok(lots), 1, 4, "too large content", 0},
        {"503", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n", 1, 3, "not OK (code=503)", 0},
        {"NUL in the body", ok(std::string("server0.name a\r\n") + std::string(1, '\0') + std::string(2000, 'x')), 1, 4,
         "invalid line", 0},
        {"bad status line", "HTTP/1.1 200\r\n\r\n", 1, 0, "too short status-line", 0},
        {"peer closed", "", 1, 0, "remote peer closed", 0},
    };
    for (const AnswerRow &row : rows) {
        SCOPED_TRACE(row.what);
        // sp[0] becomes the connection of the HTTP handle, sp[1] plays the witness.
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
        ASSERT_EQ(common_http_handle_init(&rsc_.http), 0);
        ASSERT_EQ(common_http_attach_socket(&rsc_.http, sp[0]), 0);
        // Written from a thread of its own, because the longest response may not fit into the
        // socket buffer and would block before the reader has started. send may also take only a
        // part, hence the loop.
        std::thread writer([&] {
            size_t done = 0;
            while (done < row.response.size()) {
                ssize_t n = send(sp[1], row.response.data() + done, row.response.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            // Ends the stream for the reader. For the row with an empty response this is all it
            // sees, which is the closed peer.
            shutdown(sp[1], SHUT_WR);
        });
        COMMON_HTTP_REQUEST_T req{};
        req.method = COMMON_HTTPMETHOD_POST;  // the answer to a POST has a body
        // The request has to go out first, since the reader judges the answer by the method of the
        // last request.
        ASSERT_EQ(common_http_request_send(&rsc_.http, &req), 0);
        size_t from = log_size();
        WITNESSHB_ANSWER_T ans;
        // msgid starts at -1, so a row that expects 0 proves that the reader has set it.
        int code = 0, msgid = -1;
        int r = witnesshb_read_answer(&rsc_.http, "w1", &ans, &code, &msgid);
        writer.join();
        EXPECT_EQ(r, row.ret);
        EXPECT_EQ(msgid, row.msgid);
        if (row.text != nullptr) {
            EXPECT_NE(log_since(from).find(row.text), std::string::npos) << log_since(from);
        }
        // After a failure cur is not checked; the 0 in those rows is only a filler.
        if (r == 0) {
            EXPECT_EQ(ans.cur, row.cur);
        }
        if (std::string(row.what) == "good") {
            EXPECT_STREQ(ans.srv[0].name, "local");
            EXPECT_EQ(ans.srv[0].recv_time, 10u);
            EXPECT_STREQ(ans.srv[1].name, "B");
        }
        if (std::string(row.what) == "recv_time at 64 bits") {
            EXPECT_EQ(ans.srv[0].recv_time, UINT64_MAX);
        }
        common_http_handle_term(&rsc_.http);
        close(sp[1]);
    }
}

TEST_F(Exchange, BodyAndQueryNamesArePercentEncodedOnlyWhenNeeded) {
    EXPECT_EQ(witnesshb_pct_encode("node-1.lab_x~"), "node-1.lab_x~");
    EXPECT_EQ(witnesshb_pct_encode("a b&c=d%"), "a%20b%26c%3Dd%25");
    strcpy(g_srv.name, "s 1&x");
    // witnesshb_make_body is given no names, so the encoded forms have to be made again after a
    // name has changed.
    witnesshb_encode_names();
    char body[1024];
    g_down_notify = 1;
    ASSERT_GT(witnesshb_make_body(body, sizeof body, 1234), 0);
    // SetUp does not reset this global, so the test puts it back for those that follow.
    g_down_notify = 0;
    // 16000 is 2 * (7000 + 1000), twice the sum of time-out and interval.
    EXPECT_STREQ(body, "cluster=c1&name=s%201%26x&send_time=1234&down_notify=true&available_time=16000");
}

TEST_F(Exchange, DecisionMarginsAndWakeUps) {
    if (getuid() != 0) GTEST_SKIP() << "the shared-memory tables are root-only; this test needs root";
    make_tables();
    const uint64_t T = 1000000;
    // first pass: nothing written, the witness gets one time-out
    EXPECT_EQ(witnesshb_evaluate(&rsc_, T), T + 7000);
    EXPECT_EQ(rsc_.recv_time, T);

    // local 10000, B 2000, C not reported: B is down at once, C too
    auto a = answer({{"local", 10000, 0}, {"B", 2000, 0}});
    EXPECT_EQ(witnesshb_take_answer(&rsc_, &a, 200, T + 100), 1);  // servers not alive got times: wake
    uint64_t wake = witnesshb_evaluate(&rsc_, T + 100);
    EXPECT_EQ(sv(0), 1);
    EXPECT_EQ(sv(1), 2);
    EXPECT_EQ(sv(2), 2);
    EXPECT_EQ(rs(), 3);
    EXPECT_EQ(wake, T + 100 + 7000);  // the local server's own margin

    // B at 5000: alive, its margin ends 2000 ms after the answer was taken
    a = answer({{"local", 10000, 0}, {"B", 5000, 0}, {"C", 9000, 0}});
    EXPECT_EQ(witnesshb_take_answer(&rsc_, &a, 200, T + 200), 1);
    wake = witnesshb_evaluate(&rsc_, T + 200);
    EXPECT_EQ(sv(1), 1);
    EXPECT_EQ(sv(2), 1);
    EXPECT_EQ(rs(), 0);
    EXPECT_EQ(wake, T + 200 + 2000);
    // The edge of B's margin: alive 1999 ms after the answer, down at exactly 2000. C has until T
    // + 6200 and stays alive.
    witnesshb_evaluate(&rsc_, T + 2199);
    EXPECT_EQ(sv(1), 1);
    witnesshb_evaluate(&rsc_, T + 2200);
    EXPECT_EQ(sv(1), 2);
    EXPECT_EQ(sv(2), 1);
    EXPECT_EQ(rs(), 3);

    // the same times again do not wake the resource thread
    a = answer({{"local", 10000, 0}, {"C", 9000, 0}});
    EXPECT_EQ(witnesshb_take_answer(&rsc_, &a, 200, T + 1200), 0);

    // no good answer for a whole time-out: everything down
    wake = witnesshb_evaluate(&rsc_, T + 1200 + 7000);
    EXPECT_EQ(sv(0), 2);
    EXPECT_EQ(sv(2), 2);
    EXPECT_EQ(rs(), 4);
    // With no server alive there is no margin left to run out, so there is no time to wake up for.
    EXPECT_EQ(wake, COMMON_THREAD_INFINITE);
}

TEST_F(Exchange, DownNoticeMarksDownAtOnceAndIsRecordedOnce) {
    if (getuid() != 0) GTEST_SKIP() << "the shared-memory tables are root-only; this test needs root";
    make_tables();
    const uint64_t T = 2000000;
    witnesshb_evaluate(&rsc_, T);
    // Equal times give B a full margin in each answer of this test, so only the notice can take it
    // down.
    auto a = answer({{"local", 10000, 0}, {"B", 10000, 0}});
    witnesshb_take_answer(&rsc_, &a, 200, T);
    witnesshb_evaluate(&rsc_, T);
    ASSERT_EQ(sv(1), 1);
    a = answer({{"local", 10500, 0}, {"B", 10500, 1}});
    EXPECT_EQ(witnesshb_take_answer(&rsc_, &a, 200, T + 500), 1);
    size_t from = log_size();
    witnesshb_evaluate(&rsc_, T + 500);
    EXPECT_EQ(sv(1), 2);
    // Starts at -1, so that the 1 below proves the notice was stored.
    int kind = -1;
    EXPECT_EQ(vtqipc_nm_get_downnotifystat("B", &kind), 0);
    EXPECT_EQ(kind, 1);
    EXPECT_NE(log_since(from).find("w1: detected down_notify(srv=B)"), std::string::npos);
    // another answer with the notice: B stays down, nothing recorded again
    a = answer({{"local", 11000, 0}, {"B", 11000, 1}});
    witnesshb_take_answer(&rsc_, &a, 200, T + 1000);
    // A new mark, so that the record of the first notice is not found again.
    from = log_size();
    witnesshb_evaluate(&rsc_, T + 1000);
    EXPECT_EQ(log_since(from).find("detected down_notify"), std::string::npos);
    // any other value makes B alive again
    a = answer({{"local", 11500, 0}, {"B", 11500, 0}});
    EXPECT_EQ(witnesshb_take_answer(&rsc_, &a, 200, T + 1500), 1);
    witnesshb_evaluate(&rsc_, T + 1500);
    EXPECT_EQ(sv(1), 1);
}

TEST_F(Exchange, DelayWarningsAndTheRatio) {
    if (getuid() != 0) GTEST_SKIP() << "the shared-memory tables are root-only; this test needs root";
    make_tables();
    g_cls.hbto = 10000;
    const uint64_t T = 3000000;
    // The warning limit is 80 percent of 10000, so 8000. 8500 lies above it and warns, exactly
    // 8000 does not, and neither does a step as long as the whole time-out.
    struct {
        uint64_t step;
        bool warn;
    } cases[] = {{8500, true}, {8000, false}, {10000, false}, {500, false}};
    // The steps add up: 100000, 108500, 116500, 126500, 127000. The answers are all taken at the
    // same local time T, so the elapsed time can come only from the witness's receive times.
    uint64_t t = 100000;
    auto a = answer({{"local", t, 0}, {"B", t, 0}});
    witnesshb_take_answer(&rsc_, &a, 200, T);
    for (auto &c : cases) {
        t += c.step;
        a = answer({{"local", t, 0}});
        size_t from = log_size();
        witnesshb_take_answer(&rsc_, &a, 200, T);
        std::string text = log_since(from);
        EXPECT_EQ(text.find("elapse=" + std::to_string(c.step) + "(delay>=80%)") != std::string::npos, c.warn)
            << c.step << text;
    }
    std::string events = read_file(tree_->path("log/event.log"));
    // The event has to name both the time-out, 10000, and the elapsed time, 8500.
    EXPECT_NE(events.find("10000"), std::string::npos) << events;
    EXPECT_NE(events.find("8500"), std::string::npos) << events;
    // the ratio of the common table scales the time-out
    ASSERT_EQ(vtqipc_cm_set_ratio(2, 0, 0), 0);
    // Back to the state before the first pass, in which the witness gets one whole time-out from
    // now: 2 * 10000 with the ratio of 2.
    rsc_.recv_time = 0;
    EXPECT_EQ(witnesshb_evaluate(&rsc_, T), T + 20000);
}

}  // namespace
