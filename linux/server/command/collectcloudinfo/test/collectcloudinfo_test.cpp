// vtqcollectcloudinfo run as its callers run it, in a real install tree,
// against the stand-in cloud service: the order of the calls as the service
// recorded them, the time limit and folder passed on, the files written, and
// the option, setting and user checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vtq_testcloudsim.h"
#include "vtq_testinstance.h"
#include "vtq_testjson.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// One stand-in service for the whole test program.
class CollectCloudInfo : public vtq::test::CloudSimTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "vtqcollectcloudinfo is a root command";
        tree_.install_program("vtqcollectcloudinfo");
        ASSERT_NO_FATAL_FAILURE(fresh_sim());
        config("<log><level>8</level><size>1000000</size></log><timeout>45</timeout>");
        fs::create_directories(tree_.path("out"));
    }
    void config(const std::string &own) {
        tree_.write_config("<cluster><cloud><service><url>" + sim_.url() +
                           "</url><timeout>5000</timeout></service></cloud></cluster><collectcloudinfo>" + own +
                           "</collectcloudinfo>");
    }
    vtq::test::SplitResult run(const std::vector<std::string> &args) {
        std::vector<std::string> argv{tree_.path("bin/vtqcollectcloudinfo")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = vtq::test::run_split(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()}, 60s);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "");  // the command prints nothing
        return r;
    }
    // (path, body) of each request the service received.
    std::vector<std::pair<std::string, jsontest::Value>> requests() {
        std::vector<std::pair<std::string, jsontest::Value>> out;
        for (const auto &l : sim_.records()) {
            auto rec = jsontest::Parser(l).parse();
            out.emplace_back(rec["path"].str, jsontest::Parser(rec["body"].str).parse());
        }
        return out;
    }
    std::string logtext() {
        std::string all;
        for (const auto &t : vtq::test::log_texts(tree_, "collectcloudinfo")) all += t + "\n";
        return all;
    }

    vtq::test::InstallTree tree_;
};

TEST_F(CollectCloudInfo, AsksForThePlatformThenCollectsIntoTheFolder) {
    sim_.control("platform aws\n");
    auto r = run({"-o", tree_.path("out") + "/"});
    EXPECT_EQ(r.status, 0) << logtext();
    auto req = requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].first, "/platform/describe");
    EXPECT_EQ(req[1].first, "/platform/collect");
    EXPECT_EQ(req[1].second["pftype"].num, 1);
    EXPECT_EQ(req[1].second["timeout"].num, 45);
    // the trailing "/" is gone; the service's files are in the folder
    EXPECT_NE(logtext().find("option -o : output path=" + tree_.path("out") + "\n"), std::string::npos);
    EXPECT_NE(tree_.read_file("out/platform.txt").find("aws"), std::string::npos);
    // a second run replaces the files whole
    sim_.control("platform oci\n");
    EXPECT_EQ(run({"-onward", tree_.path("out")}).status, 0);
    EXPECT_NE(tree_.read_file("out/platform.txt").find("oci"), std::string::npos);
}

// A server on no known platform still collects, with the unknown type.
TEST_F(CollectCloudInfo, AnUnknownPlatformIsStillCollected) {
    sim_.control("platform nowhere\n");
    EXPECT_EQ(run({"-o", tree_.path("out")}).status, 0);
    auto req = requests();
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[1].second["pftype"].num, 0);
}

// A link where a file goes is replaced, never followed; a name that is not
// one plain component is refused and nothing of that answer is written.
TEST_F(CollectCloudInfo, FilesAreWrittenWithoutFollowingLinks) {
    tree_.write_file("victim", "keep");
    fs::create_symlink(tree_.path("victim"), tree_.path("out/platform.txt"));
    sim_.control("platform gcp\n");
    EXPECT_EQ(run({"-o", tree_.path("out")}).status, 0);
    EXPECT_EQ(tree_.read_file("victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(tree_.path("out/platform.txt")));

    sim_.control("platform gcp\ncollect-file ../escaped x\n");
    EXPECT_EQ(run({"-o", tree_.path("out")}).status, 4);
    EXPECT_FALSE(fs::exists(tree_.path("escaped")));
}

TEST_F(CollectCloudInfo, OptionsSettingsAndUser) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    std::vector<Case> cases = {
        {{}, 1},
        {{"-o"}, 1},
        {{"-o", tree_.path("nosuch")}, 1},
        {{"-o", "-x"}, 1},
        {{"-o", std::string(1024, 'a')}, 1},
        {{"-x"}, 1},
        {{"--helpme"}, 99},
    };
    for (const auto &c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "(none)" : c.args[0]);
    }
    EXPECT_TRUE(requests().empty());

    // the root folder alone stays "/" (the service refuses the collection,
    // so nothing is written there)
    sim_.control("answer-if \"timeout\" 500\n");
    EXPECT_EQ(run({"-o", "/"}).status, 4);
    EXPECT_NE(logtext().find("option -o : output path=/\n"), std::string::npos);
    EXPECT_NE(logtext().find("path=/, timeout=45) failed("), std::string::npos);
    sim_.control("");

    // a missing setting ends with 3 before the options are looked at
    for (const char *own :
         {"<log><level>8</level><size>1000000</size></log>", "<log><level>8</level></log><timeout>5</timeout>"}) {
        config(own);
        EXPECT_EQ(run({"--help"}).status, 3) << own;
    }
    config("<log><level>8</level><size>1000000</size></log><timeout>45</timeout>");

    // not root: 2; nothing is asked of the service
    sim_.clear_records();
    auto nr = vtq::test::run_split({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                    tree_.path("bin/vtqcollectcloudinfo"), "-o", tree_.path("out")},
                                   {"VTQ_INSTALL_DIR=" + tree_.dir()}, 60s);
    EXPECT_EQ(nr.status, 2);
    EXPECT_TRUE(requests().empty());
    // the user is checked before anything is loaded: a configuration that
    // cannot be read gives root 3, another user still 2
    tree_.write_file("etc/vtq.conf", "<root><unclosed>");
    EXPECT_EQ(run({"-o", tree_.path("out")}).status, 3);
    nr = vtq::test::run_split({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               tree_.path("bin/vtqcollectcloudinfo"), "-o", tree_.path("out")},
                              {"VTQ_INSTALL_DIR=" + tree_.dir()}, 60s);
    EXPECT_EQ(nr.status, 2);
}

}  // namespace
