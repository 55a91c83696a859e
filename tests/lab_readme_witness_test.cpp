// The README's example of a lab cluster watched through a witness, run the
// way a reader pastes it: the indented block below its heading, with bash,
// the build's bin folder for build/bin and a free port for the witness's.
// It must print s3 alive (1), then down (2), then the resource state 3.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vtq_testhelp.h"
#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

const std::string kHeading = "## A lab cluster watched through a witness";

// The first indented block after the heading, its indentation removed; ""
// when there is none.
std::string example_block(const std::string &readme) {
    std::istringstream in(readme);
    std::string line, block;
    bool after = false, inside = false;
    while (std::getline(in, line)) {
        if (!after) {
            after = line == kHeading;
            continue;
        }
        if (line.rfind("## ", 0) == 0 && !inside) break;
        if (line.rfind("    ", 0) == 0) {
            inside = true;
            block += line.substr(4) + "\n";
        } else if (inside) {
            break;
        }
    }
    return block;
}

// Replaces the one occurrence of `from`; false when it is not there once.
bool replace_once(std::string &s, const std::string &from, const std::string &to) {
    size_t at = s.find(from);
    if (at == std::string::npos || s.find(from, at + 1) != std::string::npos) return false;
    s.replace(at, from.size(), to);
    return true;
}

TEST(ReadmeWitness, TheExamplePrintsAliveThenDownThenTheMixedState) {
    if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
    std::ifstream in(std::string(VTQ_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(in) << "README.md not found";
    std::string script = example_block(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_FALSE(script.empty()) << "no example below \"" << kHeading << "\"";
    ASSERT_TRUE(replace_once(script, "$PWD/build/bin", VTQ_BIN_DIR)) << script;
    const int port = vtq::test::free_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(replace_once(script, "--port 8420", "--port " + std::to_string(port))) << script;
    ASSERT_TRUE(replace_once(script, "/port 8420", "/port " + std::to_string(port))) << script;

    // mktemp -d of the example makes its folder in here
    char tmpl[] = "/tmp/vtqreadme.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string tmp = tmpl;
    const std::string path = tmp + "/example.sh";
    std::ofstream(path) << script;

    auto r = vtq::test::run_program({"/bin/bash", path}, {"TMPDIR=" + tmp}, std::chrono::seconds(240));

    // a lab that a failed run left behind
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(tmp, ec))
        if (fs::is_directory(e.path() / "lab", ec))
            vtq::test::run_program({std::string(VTQ_BIN_DIR) + "/vtqlab", "destroy", (e.path() / "lab").string()},
                                   {}, vtq::test::kSlowCommandLimit);
    bool left = false;
    for (const auto &e : fs::directory_iterator(tmp, ec)) left = left || e.path() != path;
    fs::remove_all(tmp, ec);

    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> values;
    std::istringstream out(r.output);
    static const std::regex number("^[0-9]+$");
    for (std::string l; std::getline(out, l);)
        if (std::regex_match(l, number)) values.push_back(l);
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"})) << r.output;
    EXPECT_FALSE(left) << "the example did not remove its folder";
}

}  // namespace
