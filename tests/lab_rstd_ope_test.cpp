// Cluster operations through the real REST back end on a lab cluster: the
// daemon vtqrstd on s1 in front of the information base servers of three
// servers; requests on its loopback protocol; what the API client library
// recorded of every operation call (<s1>/work/apicl/operations.log), the
// current servers taken from the live cluster, the refusals, and the busy
// answer while an operation runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "lab_ibsv.h"
#include "vtq_testconf.h"
#include "vtq_testhelp.h"
#include "vtq_testlab.h"
#include "vtq_testrstd.h"

namespace {

using namespace lab_ibsv;
using namespace std::chrono_literals;


const std::string kAccepted = "{\"result\":{\"code\":0,\"message\":\"\"}}";
const std::string kBusy = "{\"result\":{\"code\":28,\"message\":\"API is busy. Cannot be accepted.\"}}";
const std::string kBadUrl = "{\"result\":{\"code\":17,\"message\":\"The requested URL has an error.\"}}";
const std::string kNoGroup =
    "{\"result\":{\"code\":29,\"message\":\"Internal error. Check if memory or OS resources are sufficient.\"}}";

// The settings the information base server reads for a resource.
std::string resource_keys(const std::string &type, const std::string &name) {
    std::string out, base = "set /root/resource/" + type + "@" + name + "/";
    out += base + "type " + type + "\n";
    for (const char *k : {"act/action 0", "act/timeout 180", "act/retry 0", "act/fo 1", "deact/action 0",
                          "deact/timeout 180", "deact/retry 0", "exctrl 0"})
        out += base + k + "\n";
    return out;
}

class LabRstdOpe : public LabIbsvBase {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root (namespaces)";
        http_port_ = vtq::test::free_port_both_loopbacks();
        rstd_port_ = vtq::test::free_port_both_loopbacks();
        while (rstd_port_ == http_port_) rstd_port_ = vtq::test::free_port_both_loopbacks();
        auto keys = vtq::test::rstd_settings(http_port_, rstd_port_);
        keys.set("/root/all/product", "P").set("/root/reg/dir", "reg");
        keys.set("/root/rstd/log/level", "31").set("/root/toratio/max/ratio", "5");
        make_lab("vtqlabrstdope",
                 "cluster c\nserver s1\nserver s2\nserver s3\n"
                 "group g1\ngroup g2\nresource g1 fip fip1\nresource g2 exec exec1\nmonitor psw m1\n"
                 "set /root/group@g1/type failover\nset /root/group@g1/start 1\n"
                 "set /root/group@g1/failback 0\nset /root/group@g1/failover 1\n"
                 "set /root/group@g2/type failover\nset /root/group@g2/start 1\n"
                 "set /root/group@g2/failback 0\nset /root/group@g2/failover 1\n" +
                     resource_keys("fip", "fip1") + resource_keys("exec", "exec1") +
                     "heartbeat lankhb hb1\nset /root/cluster/heartbeat/timeout 5000\n" + keys.lab_lines());
        if (HasFatalFailure()) return;
        // The resource types' policies: no default dependency.
        for (const char *s : {"s1", "s2", "s3"})
            for (const char *t : {"fip", "exec"})
                std::ofstream(lab_ + "/" + s + "/etc/policy/" + t + ".xml")
                    << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root><resource><" << t
                    << "><dependtype></dependtype></" << t << "></resource></root>\n";
        all_online();
        // g1 runs on s2, g2 nowhere; fip1 is online on s2, exec1 nowhere.
        for (const char *s : {"s1", "s2", "s3"}) {
            shm(s, std::string("set group g1 state ") + (std::string(s) == "s2" ? "1" : "2"));
            shm(s, "set group g2 state 2");
            shm(s, std::string("set rsc fip1 state ") + (std::string(s) == "s2" ? "1" : "2"));
            shm(s, "set rsc exec1 state 2");
        }
        // s1 sees s3 in a network-partition simulation.
        shm("s1", "set node npsimu 1 0 0 1");
        for (const char *s : {"s1", "s2", "s3"}) {
            start(s);
            if (HasFatalFailure()) return;
        }
        // Something answers on the HTTP port: the daemon takes the front end
        // as running and launches none.
        http_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(http_port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(http_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(http_, 16), 0);
        start_rstd();
    }
    void TearDown() override {
        client_.close();
        if (http_ >= 0) close(http_);
        if (rstd_) rstd_->stop(SIGUSR1, 10s);
        rstd_.reset();
        LabIbsvBase::TearDown();
    }

    void start_rstd() {
        vtq::test::LabRunOptions opt;
        opt.out = base_ + "/rstd.out";
        rstd_ = std::make_unique<vtq::test::LabRun>();
        ASSERT_TRUE(rstd_->start(testlab_, "s1", {"vtqrstd"}, opt)) << rstd_->output() << rstd_log();
        ASSERT_TRUE(client_.connect(rstd_port_, 5s)) << "no connection to the daemon's service port";
    }

    // One request on the loopback protocol (type 1): the JSON of its reply.
    std::string request(int code, const std::string &data = "") {
        std::string r = client_.ask(code, data, 60s, 1);
        EXPECT_FALSE(r.empty()) << "no reply to " << code;
        return r;
    }
    // An operation, sent again while the previous one still runs; once
    // accepted, waits for its worker's end in the trace log.
    std::string operate(int code, const std::string &data = "") {
        const std::string end = "cluster operation(" + std::to_string(code) + ") end(";
        std::string r;
        size_t before = 0;
        for (int i = 0; i < 600; ++i) {
            before = count(rstd_log(), end);
            r = request(code, data);
            if (r != kBusy) break;
            std::this_thread::sleep_for(50ms);
        }
        if (r == kAccepted) {
            EXPECT_TRUE(eventually([&] { return count(rstd_log(), end) > before; })) << code << " " << data;
        }
        return r;
    }
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // The daemon's error records (for failure messages).
    std::string errors() {
        std::istringstream in(rstd_log() + log("s1"));
        std::string out;
        for (std::string l; std::getline(in, l);)
            if (l.find(" ERROR ") != std::string::npos) out += l + "\n";
        return out;
    }
    std::string rstd_log() { return file_text(lab_ + "/s1/log/rstd.log"); }
    std::string ops_path() { return lab_ + "/s1/work/apicl/operations.log"; }
    // The recorded calls, without their time stamps.
    std::vector<std::string> recorded() {
        std::vector<std::string> out;
        std::istringstream in(file_text(ops_path()));
        for (std::string l; std::getline(in, l);) {
            size_t sp = l.find(' ');
            out.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
        }
        return out;
    }

    int http_port_ = 0, rstd_port_ = 0;
    int http_ = -1;
    std::unique_ptr<vtq::test::LabRun> rstd_;
    vtq::test::RstdClient client_;
};

TEST_F(LabRstdOpe, OperationsReachTheLibraryWithTheirArguments) {
    struct Case {
        int code;
        std::string data;
        std::string reply;
        std::vector<std::string> calls;  // recorded by this request, in order
    } cases[] = {
        {1009, "2,3h", kAccepted, {"apiclw_allto_extend(\"s1\", 2, 10800)"}},
        {1009, "2,0x10m", kAccepted, {"apiclw_allto_extend(\"s1\", 2, 960)"}},
        {1009, "6,3h", kAccepted, {}},  // over the ratio limit: traced only
        {1009, "2,4294967297h", kAccepted, {}},
        {1009, "", kAccepted, {}},
        {1010, "3,2h", kAccepted, {"apiclw_allto_extend(\"s1\", 1, 0)"}},
        {1002, "", kAccepted, {"apiclw_allsrv_start(\"s1\", 0x1001)"}},
        {1005, "", kAccepted, {"apiclw_allsrv_stop(\"s1\", 0x1000002)"}},
        {1104, "s2", kAccepted, {"apiclw_srv_stop(\"s2\", 0x1000001)"}},
        {1105, "s3", kAccepted, {"apiclw_obj_ctrl(\"s1\", \"s3\", 0x10, 5)"}},
        // s3, already in simulation, stays in it; names in the servers' order.
        {1107, "s2", kAccepted, {"apiclw_npsimu_ctrl(\"s1\", 1, [\"s2\", \"s3\"], 2)"}},
        {1107, "s3", kAccepted, {"apiclw_npsimu_ctrl(\"s1\", 1, [\"s3\"], 1)"}},
        {1108, "", kAccepted, {"apiclw_npsimu_ctrl(\"s1\", 0, NULL, 0)"}},
        {1203, "g2", kAccepted, {"apiclw_grp_start_async(NULL, \"g2\", 0)"}},
        // The current server comes from the live cluster.
        {1204, "g1", kAccepted, {"apiclw_grp_stop_async(\"s2\", \"g1\", 0)"}},
        {1205, "g1,s3", kAccepted, {"apiclw_grp_move_async(\"s2\", \"s3\", \"g1\", 0)"}},
        {1303, "exec1,s1", kAccepted, {"apiclw_rsc_start_async(\"s1\", \"exec1\", \"exec\", \"g2\", 1)"}},
        {1304, "fip1", kAccepted, {"apiclw_rsc_stop_async(\"s2\", \"fip1\", \"fip\", \"g1\", 1)"}},
        // Nothing runs g2 / exec1: refused, never "None" as a server name.
        {1204, "g2", kBadUrl, {}},
        {1205, "g2,s1", kBadUrl, {}},
        {1304, "exec1", kBadUrl, {}},
        {1204, "gx", kNoGroup, {}},
        {1303, "-fip1", kBadUrl, {}},
        {1405,
         "m1",
         kAccepted,
         {"apiclw_mon_ctrl(\"s1\", NULL, \"m1\", 3, 0)", "apiclw_mon_ctrl(\"s2\", NULL, \"m1\", 3, 0)",
          "apiclw_mon_ctrl(\"s3\", NULL, \"m1\", 3, 0)"}},
        {1403, "m1", kAccepted, {"apiclw_mon_ctrl(NULL, NULL, \"m1\", 1, 0)"}},
    };
    for (const auto &c : cases) {
        size_t before = recorded().size();
        EXPECT_EQ(operate(c.code, c.data), c.reply) << c.code << " " << c.data << "\n" << errors();
        std::vector<std::string> now = recorded();
        EXPECT_EQ(std::vector<std::string>(now.begin() + static_cast<long>(std::min(before, now.size())), now.end()),
                  c.calls)
            << c.code << " " << c.data;
    }
    std::string log = rstd_log();
    EXPECT_NE(log.find("ratio limit over(ratio:6 maxratio:5)."), std::string::npos);
    EXPECT_NE(log.find("time limit over("), std::string::npos);
}

TEST_F(LabRstdOpe, AnOperationWhileAnotherRunsIsBusy) {
    // The library's record is a pipe nobody reads yet: the first operation's
    // call blocks in it, and its worker runs until the test reads.
    ASSERT_TRUE(fs::create_directories(lab_ + "/s1/work/apicl") || fs::is_directory(lab_ + "/s1/work/apicl"));
    ASSERT_EQ(mkfifo(ops_path().c_str(), 0600), 0);
    EXPECT_EQ(request(1002), kAccepted);
    EXPECT_EQ(request(1003), kBusy);
    EXPECT_EQ(request(1204, "g1"), kBusy);

    int fd = open(ops_path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string line;
    char buf[512];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
    close(fd);
    EXPECT_NE(line.find("apiclw_allsrv_start(\"s1\", 0x1001)"), std::string::npos) << line;
    unlink(ops_path().c_str());

    // Once the worker has ended the next operation is accepted.
    EXPECT_EQ(operate(1003), kAccepted);
    EXPECT_EQ(recorded(), std::vector<std::string>{"apiclw_allsrv_stop(\"s1\", 0x1000001)"});
}

}  // namespace
