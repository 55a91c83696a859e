// vtqgetjavahome installed below ha/jra/bin of an install tree, finding the
// tree by walking up from its own place (no VTQ_INSTALL_DIR).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;

class GetJavaHome : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("VTQ_INSTALL_DIR");
        std::filesystem::create_directories(tree_.path("ha/jra/bin"));
        std::filesystem::copy_file(vtq::test::built_bin_dir() + "/vtqgetjavahome", prog_,
                                   std::filesystem::copy_options::overwrite_existing);
        tree_.write_config("<jra><path><java>/usr/lib/jvm/my java</java></path></jra>"
                           "<other><key>value two</key></other>");
    }
    // exit code, standard output; standard error into *err
    int run(const std::vector<std::string> &args, std::string *out, std::string *err = nullptr) {
        std::string cmd = "'" + prog_ + "'";
        for (auto &a : args) cmd += " '" + a + "'";
        std::string errfile = tree_.path("stderr");
        auto r = vtq::test::shell("(env -u VTQ_INSTALL_DIR " + cmd + " 2>'" + errfile + "')");
        *out = r.output;
        if (err != nullptr) *err = tree_.read_file("stderr");
        return r.status;
    }

    InstallTree tree_{false};
    std::string prog_ = tree_.path("ha/jra/bin/vtqgetjavahome");
};

TEST_F(GetJavaHome, PrintsTheValueWithoutANewline) {
    std::string out;
    EXPECT_EQ(run({}, &out), 0);
    EXPECT_EQ(out, "/usr/lib/jvm/my java");
    EXPECT_EQ(run({"/root/other/key"}, &out), 0);
    EXPECT_EQ(out, "value two");
    // two arguments: the default key
    EXPECT_EQ(run({"/root/other/key", "x"}, &out), 0);
    EXPECT_EQ(out, "/usr/lib/jvm/my java");
}

TEST_F(GetJavaHome, FailuresGiveTheLibrarysCodeAndPrintNothing) {
    std::string out, err;
    EXPECT_EQ(run({"/root/jra/path/none"}, &out, &err), 4);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "error: xmllib_get_value(/root/jra/path/none) [4]\n");
    EXPECT_EQ(run({"relative"}, &out, &err), 6);
    EXPECT_EQ(out, "");
    // a section is no value
    EXPECT_EQ(run({"/root/jra/path"}, &out, &err), 5);
    // too long for the callers' buffers
    tree_.write_config("<jra><path><java>/" + std::string(1023, 'j') + "</java></path></jra>");
    EXPECT_EQ(run({}, &out, &err), 3);
    EXPECT_EQ(out, "");
    tree_.write_config("<jra><path><java>/" + std::string(1022, 'j') + "</java></path></jra>");
    EXPECT_EQ(run({}, &out, &err), 0);
    EXPECT_EQ(out.size(), 1023u);
}

TEST_F(GetJavaHome, MissingFilesGive1) {
    std::string out, err;
    unlink(tree_.path("etc/policy/jra.xml").c_str());
    EXPECT_EQ(run({}, &out, &err), 1);
    EXPECT_EQ(err, "error: xmllib_load_policy[10]\n");
    EXPECT_EQ(out, "");
    tree_.write_policy("jra", "<jra/>");
    // an unreadable configuration (a missing one would no longer mark the tree)
    tree_.write_file("etc/vtq.conf", "<root><jra>");
    EXPECT_EQ(run({}, &out, &err), 1);
    EXPECT_EQ(err, "error: xmllib_load_config[7]\n");
    EXPECT_EQ(out, "");
}

}  // namespace
