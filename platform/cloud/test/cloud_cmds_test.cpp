// The metric, publish, platform and collection calls of the cloud library
// against the stand-in cloud service over HTTPS with the test CA: the
// requests they make, how answers map to results (a refused batch is 2, a
// failing service is not), argument checks before any request, and the
// collection's files written whole into the folder, never through a link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vtq_json.h"
#include "vtq_testcert.h"
#include "vtq_testcloudsim.h"
#include "vtq_testtree.h"
#include "vtqcloud.h"
#include "vtqxml.h"

namespace fs = std::filesystem;

namespace {

using vtq::test::CloudSim;

// Tests the cloud calls end to end: the fixture starts a simulated service, writes a configuration
// that points at it and loads it, and each test then starts the library itself. Tests steer the
// service's answers with sim_.control, make a call and compare its result with the requests that
// recs reads back. An empty record list is the proof that a call was turned down locally. The
// service has to run before the configuration is written, because its URL goes into it.
class CloudCmds : public ::testing::Test {
protected:
    void SetUp() override {
        const auto &c = vtq::test::test_certs();
        ASSERT_TRUE(c.ok) << c.error;
        ASSERT_TRUE(sim_.start({})) << sim_.error();
        tree_.write_config("<cluster><cloud><service><url>" + sim_.url() + "</url><timeout>3000</timeout><cafile>" +
                           c.ca_cert + "</cafile></service></cloud></cluster>");
        ASSERT_EQ(xmllib_init("cloudcmds"), 0);
        ASSERT_EQ(xmllib_load_config(), 0);
    }
    void TearDown() override {
        if (started_) {
            // Only for tests that called start, so the one that checks the unstarted library does
            // not end it as well.
            EXPECT_EQ(vtqcloud_term(), 0);
        }
        xmllib_unload_config();
        xmllib_term();
    }
    void start() {
        // An ASSERT leaves only this helper, not the calling test; started_ stays false then, and
        // TearDown skips the term.
        ASSERT_EQ(vtqcloud_init(), 0);
        started_ = true;
    }
    std::vector<std::pair<std::string, vtq::json::Value>> recs() {
        std::vector<std::pair<std::string, vtq::json::Value>> out;
        for (const auto &l : sim_.records()) {
            vtq::json::Value v, b;
            // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The body
            // is JSON held as a string inside the JSON record, hence two parses.
            EXPECT_TRUE(vtq::json::parse(l, &v)) << l;
            EXPECT_TRUE(vtq::json::parse(v.str("body"), &b)) << l;
            out.emplace_back(v.str("path"), b);
        }
        return out;
    }

    vtq::test::InstallTree tree_;
    CloudSim sim_;
    bool started_ = false;
};

PERFC_METRICS_INFO info() {
    // Zero-initialised, so fields not set below are empty.
    PERFC_METRICS_INFO i{};
    std::snprintf(i.namespace_, sizeof i.namespace_, "%s", "Vtq/NS");
    std::snprintf(i.metricsname, sizeof i.metricsname, "%s", "RT");
    std::snprintf(i.unit, sizeof i.unit, "%s", "Milliseconds");
    return i;
}

TEST_F(CloudCmds, NothingBeforeTheLibraryIsStarted) {
    PERFC_METRICS_INFO i = info();
    char e[] = "x";
    char *entries[] = {e};
    // The arguments are usable, so the refusal comes from the missing start. This call answers
    // VTQCLOUD_ERR_STATE where the others give VTQCLOUD_ERR_NOT_INIT.
    EXPECT_EQ(vtqcloud_aws_put_metric_data(&i, entries, 1), VTQCLOUD_ERR_STATE);
    EXPECT_EQ(vtqcloud_aws_publish_topic("arn", "m", ""), VTQCLOUD_ERR_NOT_INIT);
    EXPECT_EQ(vtqcloud_update_info(), VTQCLOUD_ERR_NOT_INIT);
    EXPECT_EQ(vtqcloud_collect_cloud_info(1, tree_.dir().c_str(), 10), VTQCLOUD_ERR_NOT_INIT);
    EXPECT_TRUE(sim_.records().empty());
}

// A batch the service refuses (4xx) is 2; a failing service (5xx) is not.
TEST_F(CloudCmds, MetricBatchesAndTheirResults) {
    start();
    PERFC_METRICS_INFO i = info();
    std::vector<std::string> texts = {"MetricName=RT,Value=1", "MetricName=RT,Value=2"};
    std::vector<char *> p;
    // The pointers refer into texts, which must not grow or change from here on.
    for (auto &t : texts) p.push_back(t.data());
    ASSERT_EQ(vtqcloud_aws_put_metric_data(&i, p.data(), 2), 0);
    auto r = recs();
    // Both entries travel in one request, in the order given.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, "/aws/put-metric-data");
    EXPECT_EQ(r[0].second.str("namespace"), "Vtq/NS");
    ASSERT_EQ(r[0].second.get("entries")->a.size(), 2u);
    EXPECT_EQ(r[0].second.get("entries")->a[1].s, "MetricName=RT,Value=2");

    sim_.control("answer-if Value=1 400\n");
    // One matching entry is enough: only the first text holds Value=1, yet the batch as a whole is
    // rejected.
    EXPECT_EQ(vtqcloud_aws_put_metric_data(&i, p.data(), 2), VTQCLOUD_METRICS_REJECTED);
    sim_.control("answer-if Value=1 503\n");
    EXPECT_EQ(vtqcloud_aws_put_metric_data(&i, p.data(), 2), VTQCLOUD_ERR_REFUSED);
    sim_.control("mode silent\n");
    // No answer comes, so the call lasts until the 3000 ms time-out set in SetUp.
    EXPECT_EQ(vtqcloud_aws_put_metric_data(&i, p.data(), 2), VTQCLOUD_ERR_TIMEOUT);
    sim_.control("");

    // refused before any request: no entries, more than 20, a text too long
    sim_.clear_records();
    // 21 pointers to the same valid text, so only the count can be the reason for the refusal.
    std::vector<char *> many(21, p[0]);
    std::string huge(1024, 'x');
    char *toolong[] = {huge.data()};
    EXPECT_EQ(vtqcloud_aws_put_metric_data(&i, p.data(), 0), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_aws_put_metric_data(&i, many.data(), 21), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_aws_put_metric_data(&i, toolong, 1), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_aws_put_metric_data(nullptr, p.data(), 1), VTQCLOUD_ERR_PARAM);
    EXPECT_TRUE(sim_.records().empty());
}

TEST_F(CloudCmds, PublishSendsTheMessageAsItStands) {
    start();
    // Holds what a format string or careless JSON quoting would change: percent signs, quotes, a
    // backslash and a line break.
    const std::string msg = "50% \"quoted\" \\ %s\nnext line";
    ASSERT_EQ(vtqcloud_aws_publish_topic("arn:aws:sns:r:1:t", msg.c_str(), nullptr), 0);
    auto r = recs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, "/aws/publish");
    EXPECT_EQ(r[0].second.str("message"), msg);
    // The default "absent" would show up if the field were missing; getting "" proves that a null
    // region is sent as an empty string.
    EXPECT_EQ(r[0].second.str("region", "absent"), "");
    EXPECT_EQ(vtqcloud_aws_publish_topic("", "m", ""), VTQCLOUD_ERR_PARAM);
    // 1024 characters are refused here just as for a metric text.
    EXPECT_EQ(vtqcloud_aws_publish_topic("a", std::string(1024, 'm').c_str(), ""), VTQCLOUD_ERR_PARAM);
    sim_.control("mode fail 500\n");
    EXPECT_EQ(vtqcloud_aws_publish_topic("arn", "m", "r"), VTQCLOUD_ERR_REFUSED);
}

TEST_F(CloudCmds, PlatformTypes) {
    start();
    // Starting the library asks nothing; the type is unknown until the first vtqcloud_update_info.
    EXPECT_EQ(vtqcloud_get_pftype(), VTQCLOUD_PFTYPE_UNKNOWN);
    struct Case {
        const char *word;
        int type;
    };
    for (const Case &c : {Case{"aws", VTQCLOUD_PFTYPE_AWS}, Case{"azure", VTQCLOUD_PFTYPE_AZURE},
                          Case{"gcp", VTQCLOUD_PFTYPE_GCP}, Case{"oci", VTQCLOUD_PFTYPE_OCI},
                          Case{"elsewhere", VTQCLOUD_PFTYPE_UNKNOWN}}) {
        sim_.control(std::string("platform ") + c.word + "\n");
        // A platform word the library does not know is still a good answer: the refresh succeeds
        // and the type becomes unknown.
        ASSERT_EQ(vtqcloud_update_info(), 0) << c.word;
        EXPECT_EQ(vtqcloud_get_pftype(), c.type) << c.word;
    }
    // a failed refresh keeps the type known before
    sim_.control("platform oci\n");
    ASSERT_EQ(vtqcloud_update_info(), 0);
    // The service now stands for another platform and answers garbage. Had the failed refresh
    // touched the type, it would no longer be OCI.
    sim_.control("platform aws\nmode garbage\n");
    EXPECT_EQ(vtqcloud_update_info(), VTQCLOUD_ERR_ANSWER);
    EXPECT_EQ(vtqcloud_get_pftype(), VTQCLOUD_PFTYPE_OCI);
}

TEST_F(CloudCmds, CollectionWritesWholeFilesWithoutFollowingLinks) {
    start();
    const std::string out = tree_.path("out");
    fs::create_directories(out);
    tree_.write_file("victim", "keep");
    // A link waits where the collection will put platform.txt. Written through, it would turn
    // victim into "azure"; instead the link itself is replaced and victim keeps its text.
    fs::create_symlink(tree_.path("victim"), out + "/platform.txt");
    sim_.control("platform azure\ncollect-file extra.txt hello\n");
    ASSERT_EQ(vtqcloud_collect_cloud_info(VTQCLOUD_PFTYPE_AZURE, out.c_str(), 7), 0);
    EXPECT_EQ(tree_.read_file("out/platform.txt"), "azure\n");
    EXPECT_EQ(tree_.read_file("out/extra.txt"), "hello");
    EXPECT_EQ(tree_.read_file("victim"), "keep");
    auto r = recs();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, "/platform/collect");
    // The type is sent as its number, VTQCLOUD_PFTYPE_AZURE being 2, and the time-out as given.
    EXPECT_EQ(r[0].second.get("pftype")->n, 2);
    EXPECT_EQ(r[0].second.get("timeout")->n, 7);

    // a name that is not one plain component: nothing of the answer written
    for (const char *bad : {"../escaped", ".hidden", "a/b"}) {
        sim_.control(std::string("platform gcp\ncollect-file ") + bad + " x\n");
        EXPECT_EQ(vtqcloud_collect_cloud_info(VTQCLOUD_PFTYPE_GCP, out.c_str(), 7), VTQCLOUD_ERR_ANSWER) << bad;
        // The answer also carried the platform gcp, so the old "azure" shows that names are
        // checked before the first file is written.
        EXPECT_EQ(tree_.read_file("out/platform.txt"), "azure\n") << bad;
    }
    // This is where "../escaped" would have landed, one level above the output folder.
    EXPECT_FALSE(fs::exists(tree_.path("escaped")));
    // arguments refused before any request
    sim_.clear_records();
    // In turn: an unknown platform type, a relative folder, a zero time-out and a folder that does
    // not exist, which the call does not create.
    EXPECT_EQ(vtqcloud_collect_cloud_info(9, out.c_str(), 7), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_collect_cloud_info(1, "relative", 7), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_collect_cloud_info(1, out.c_str(), 0), VTQCLOUD_ERR_PARAM);
    EXPECT_EQ(vtqcloud_collect_cloud_info(1, (out + "/nosuch").c_str(), 7), VTQCLOUD_ERR_PARAM);
    EXPECT_TRUE(sim_.records().empty());
}

}  // namespace
