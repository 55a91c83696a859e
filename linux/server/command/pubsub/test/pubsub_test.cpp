// vtqpubsub run as its callers run it, in a real install tree, against the
// stand-in cloud service: which topics are published with which message and
// region (as the service recorded them), exit codes, result lines, the
// event-log records and the option checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "vtq_testcloudsim.h"
#include "vtq_testinstance.h"
#include "vtq_testjson.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using Publish = std::tuple<std::string, std::string, std::string>;  // arn, message, region

const std::string kUsage = "\nUsage: Send message for AWS SNS.\n         vtqpubsub -m <message>\n\n";

std::string arn(int i) { return "arn:aws:sns:ap-1:123:topic" + std::to_string(i); }

// A list of topics: names t<i>, ARNs topic<i>, regions as given ("" none).
std::string topics(int n, const std::string &region = "ap-1") {
    std::string x = "<topicarns/>";
    x.clear();
    for (int i = 0; i < n; ++i) {
        x += "<topicarns name=\"t" + std::to_string(i) + "\"><topicarn>" + arn(i) + "</topicarn>";
        if (!region.empty()) x += "<region>" + region + "</region>";
        x += "</topicarns>";
    }
    return x;
}

// One stand-in service for the whole test program.
class Pubsub : public vtq::test::CloudSimTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "vtqpubsub is a root command";
        tree_.install_program("vtqpubsub");
        ASSERT_NO_FATAL_FAILURE(fresh_sim());
    }
    void config(const std::string &sns) {
        tree_.write_config("<all><path>" + tree_.dir() + "</path><core>0</core></all>"
                           "<cluster><cloud><service><url>" + sim_.url() +
                           "</url><timeout>5000</timeout></service><aws><sns>" + sns + "</sns></aws></cloud></cluster>");
    }
    vtq::test::SplitResult run(const std::vector<std::string> &args, const std::string &prog = "bin/vtqpubsub") {
        std::vector<std::string> argv{tree_.path(prog)};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = vtq::test::run_split(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()}, 60s);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // Publishes the service received, in order.
    std::vector<Publish> published() {
        std::vector<Publish> out;
        for (const auto &l : sim_.records()) {
            auto rec = jsontest::Parser(l).parse();
            if (rec["path"].str != "/aws/publish") continue;
            auto body = jsontest::Parser(rec["body"].str).parse();
            out.emplace_back(body["topic_arn"].str, body["message"].str, body["region"].str);
        }
        return out;
    }
    std::vector<std::string> log() { return vtq::test::log_texts(tree_, "pubsub"); }
    bool logged(const std::string &part) {
        for (const auto &t : log())
            if (t.find(part) != std::string::npos) return true;
        return false;
    }

    vtq::test::InstallTree tree_;
};

TEST_F(Pubsub, TenListedTopicsPublishTheFirstEight) {
    config("<use>1</use>" + topics(10));
    auto r = run({"-m", "hello"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Command succeeded.\n");
    std::vector<Publish> want;
    for (int i = 0; i < 8; ++i) want.emplace_back(arn(i), "hello", "ap-1");
    EXPECT_EQ(published(), want);
    EXPECT_TRUE(logged("Maximum number of items exceeded. It will be truncated to 8."));
}

// The second of three topics fails: the others are still published, event
// 1 names it, the exit code is 7 and no event 2 is written.
TEST_F(Pubsub, AFailedTopicLeavesTheOthersPublished) {
    config("<use>1</use>" + topics(3));
    sim_.control("answer-if " + arn(1) + "\" 500\n");
    auto r = run({"-m", "hello"});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Internal error. (ret=7)\n");
    auto p = published();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(std::get<0>(p[0]), arn(0));
    EXPECT_EQ(std::get<0>(p[2]), arn(2));
    EXPECT_TRUE(logged("Message could not be published to topic " + arn(1) + "."));
    EXPECT_FALSE(logged("Message could not be published to topic " + arn(0) + "."));
    EXPECT_FALSE(logged("Message publishing failed"));
}

// A topic without a region goes out with an empty one; percent signs reach
// the service unchanged; the single-topic form without a list.
TEST_F(Pubsub, MessagesAndRegionsAsTheyStand) {
    const std::string msg = "100% done %s %n %d %%";
    config("<use>1</use>" + topics(1, ""));
    auto r = run({"-m", msg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(published(), (std::vector<Publish>{{arn(0), msg, ""}}));
    EXPECT_TRUE(logged("  -m: " + msg));

    sim_.clear_records();
    config("<use>1</use><topicarn>arn:aws:sns:eu-1:9:single</topicarn>");
    r = run({"-m", "one"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Command succeeded.\n");
    EXPECT_EQ(published(), (std::vector<Publish>{{"arn:aws:sns:eu-1:9:single", "one", ""}}));

    // not enabled: success without a publish
    sim_.clear_records();
    config("<use>0</use>" + topics(2));
    r = run({"-m", "x"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Command succeeded.\n");
    EXPECT_TRUE(published().empty());
}

TEST_F(Pubsub, OptionsAndMessageLengths) {
    config("<use>1</use>" + topics(1));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::vector<std::string> messages;  // what was published
    };
    std::vector<Case> cases = {
        {{"-m", std::string(1023, 'a')}, 0, "", {std::string(1023, 'a')}},
        {{"-m", std::string(1024, 'a')}, 2, "Invalid option.\n", {}},
        {{"-m", "first", "-M", "second"}, 0, "", {"second"}},
        {{"-m", "--help"}, 0, "", {"--help"}},
        {{"--help"}, 98, kUsage, {}},
        {{"-m", "x", "--help"}, 98, kUsage, {}},
        {{}, 2, "Invalid option.\n", {}},
        {{"-m"}, 2, "Invalid option.\n", {}},
        {{"-x", "y"}, 2, "Invalid option.\n", {}},
    };
    for (const auto &c : cases) {
        sim_.clear_records();
        auto r = run(c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0] + " ...";
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, c.err) << what;
        std::vector<std::string> got;
        for (const auto &p : published()) got.push_back(std::get<1>(p));
        EXPECT_EQ(got, c.messages) << what;
    }
}

// A copy under another name ends with 1 and event 2; nothing is published.
TEST_F(Pubsub, ACopyUnderAnotherNameIsRefused) {
    config("<use>1</use>" + topics(1));
    fs::copy_file(tree_.path("bin/vtqpubsub"), tree_.path("bin/pubsub2"));
    auto r = run({"-m", "x"}, "bin/pubsub2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Internal error. (ret=1)\n");
    EXPECT_TRUE(published().empty());
    EXPECT_TRUE(logged("Invalid command name. (name=pubsub2)"));
    EXPECT_TRUE(logged("Message publishing failed (exit code 1)."));
    // the name is compared without regard to case
    fs::copy_file(tree_.path("bin/vtqpubsub"), tree_.path("bin/VTQPUBSUB"));
    EXPECT_EQ(run({"-m", "y"}, "bin/VTQPUBSUB").status, 0);

    // not root: 3, nothing loaded or published
    auto nr = vtq::test::run_split({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    tree_.path("bin/vtqpubsub"), "-m", "z"},
                                   {"VTQ_INSTALL_DIR=" + tree_.dir()}, 60s);
    EXPECT_EQ(nr.status, 3);
    EXPECT_EQ(nr.err, "Log in as root.\n");
}

}  // namespace
