// The README's command blocks, run the way a reader pastes them: each is the
// indented block after its marker line "<!-- test: NAME -->", run with bash
// (standard error joined to standard output, so that job notices and error
// messages show), with the build's bin folder for build/bin and free ports
// for the fixed ones.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vtq_testcloudsim.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first indented block after the marker of `name`, its indentation
// removed; "" when there is none.
std::string readme_block(const std::string &name) {
    std::istringstream in(read_all(std::string(VTQ_SOURCE_DIR) + "/README.md"));
    const std::string marker = "<!-- test: " + name + " -->";
    std::string line, block;
    bool after = false, inside = false;
    while (std::getline(in, line)) {
        if (!after) {
            after = line == marker;
            continue;
        }
        if (line.rfind("    ", 0) == 0) {
            inside = true;
            block += line.substr(4) + "\n";
        } else if (inside) {
            if (!line.empty()) break;
            block += "\n";  // a blank line inside the block
        } else if (!line.empty()) {
            break;  // text before any block: the marker marks nothing
        }
    }
    while (block.size() >= 2 && block.compare(block.size() - 2, 2, "\n\n") == 0) block.pop_back();
    return block;
}

// Replaces the one occurrence of `from`; false when it is not there once.
bool replace_once(std::string &s, const std::string &from, const std::string &to) {
    size_t at = s.find(from);
    if (at == std::string::npos || s.find(from, at + 1) != std::string::npos) return false;
    s.replace(at, from.size(), to);
    return true;
}

// A folder of the test's own, for the block's file and its mktemp -d
// (TMPDIR); removed at the end, after destroying any lab a failed block left
// in it.
class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/vtqreadme.XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        if (dir_.empty()) return;
        for (const auto &e : fs::directory_iterator(dir_, ec))
            if (fs::is_directory(e.path() / "lab", ec))
                vtq::test::run_program({std::string(VTQ_BIN_DIR) + "/vtqlab", "destroy", (e.path() / "lab").string()},
                                       {}, vtq::test::kSlowCommandLimit);
        fs::remove_all(dir_, ec);
    }
    const std::string &dir() const { return dir_; }
    // The entries the block left in the folder, other than the test's own.
    std::vector<std::string> left(const std::set<std::string> &own) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir_, ec))
            if (!own.count(e.path().filename().string())) out.push_back(e.path().filename().string());
        return out;
    }

private:
    std::string dir_;
};

// Runs the block with bash from a file in the scratch folder, with umask
// 022 (a reader's usual one), `input` on standard input and the extra
// environment entries; standard error joins standard output.
vtq::test::CommandResult run_block(const Scratch &s, const std::string &block, std::vector<std::string> env,
                                   const std::string &input, std::chrono::seconds limit) {
    const std::string script = s.dir() + "/block.sh", in = s.dir() + "/stdin";
    std::ofstream(script) << block;
    std::ofstream(in) << input;
    env.push_back("TMPDIR=" + s.dir());
    return vtq::test::run_program({"/bin/bash", "-c", "umask 022; exec /bin/bash \"$0\" < \"$1\" 2>&1", script, in},
                                  env, limit);
}
const std::set<std::string> kOwn = {"block.sh", "stdin", "bin", "home", "stub", "rec"};

std::vector<std::string> number_lines(const std::string &output) {
    std::vector<std::string> values;
    std::istringstream out(output);
    static const std::regex number("^[0-9]+$");
    for (std::string l; std::getline(out, l);)
        if (std::regex_match(l, number)) values.push_back(l);
    return values;
}

// The witness block with `bin` for build/bin and a free port for the
// witness's; "" when the block or a place to change is missing.
std::string witness_block(const std::string &bin) {
    std::string script = readme_block("witness");
    const int port = vtq::test::free_port();
    if (script.empty() || port <= 0) return "";
    if (!replace_once(script, "$PWD/build/bin", bin)) return "";
    if (!replace_once(script, "--port 8420", "--port " + std::to_string(port))) return "";
    if (!replace_once(script, "/port 8420", "/port " + std::to_string(port))) return "";
    return script;
}

TEST(LabReadme, TheWitnessExamplePrintsAliveThenDownThenTheMixedState) {
    if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
    const std::string script = witness_block(VTQ_BIN_DIR);
    ASSERT_FALSE(script.empty()) << "no witness block with build/bin and port 8420 twice in README.md";
    Scratch s;
    ASSERT_FALSE(s.dir().empty());
    auto r = run_block(s, script, {}, "", std::chrono::seconds(240));
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(number_lines(r.output), (std::vector<std::string>{"1", "2", "3"})) << r.output;
    // vtqlab destroy ends the agents' vtqlab run: the shell says nothing of it
    EXPECT_EQ(r.output.find("Killed"), std::string::npos) << r.output;
    EXPECT_EQ(s.left(kOwn), std::vector<std::string>{}) << "the example did not remove its folder";
}

// With one of its programs not built, the block stops at once with a plain
// message naming it: no lab made, no minutes of waiting, no figures that
// look like a result. It makes no lab, so it needs no root.
TEST(LabReadme, TheWitnessExampleStopsAtOnceNamingAProgramThatIsMissing) {
    for (const std::string missing : {"vtqwitness", "vtqwitnesshb", "vtqlab", "vtqshm"}) {
        SCOPED_TRACE(missing);
        Scratch s;
        ASSERT_FALSE(s.dir().empty());
        const std::string bin = s.dir() + "/bin";
        fs::create_directory(bin);
        for (const std::string p : {"vtqwitness", "vtqwitnesshb", "vtqlab", "vtqshm"})
            if (p != missing) fs::create_symlink(std::string(VTQ_BIN_DIR) + "/" + p, bin + "/" + p);
        const std::string script = witness_block(bin);
        ASSERT_FALSE(script.empty()) << "no witness block with build/bin and port 8420 twice in README.md";
        // The whole block takes over a minute when it goes on; stopping takes
        // a moment.
        auto r = run_block(s, script, {}, "", std::chrono::seconds(45));
        ASSERT_FALSE(r.timed_out) << "the block did not stop: " << r.output;
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(bin + "/" + missing + " is missing"), std::string::npos) << r.output;
        EXPECT_EQ(number_lines(r.output), std::vector<std::string>{}) << r.output;
        EXPECT_EQ(s.left(kOwn), std::vector<std::string>{}) << "the block left its folder";
    }
}

// The credential block as pasted, with a reader's umask 022 and the
// password typed on standard input: curl is given a file that only the user
// may read (a wrapper on the PATH records the file as curl gets it, then
// runs the real curl), the request reaches an HTTP server (the stand-in
// service, which checks Basic credentials) with the user's credentials, the
// password is on no command line, and the file is gone afterwards.
TEST(LabReadme, TheCredentialBlockGivesCurlAFileOnlyTheUserReads) {
    const auto real_curl = vtq::test::shell("command -v curl");
    if (real_curl.status != 0) GTEST_SKIP() << "curl is not installed";
    const std::string script = readme_block("credentials");
    ASSERT_FALSE(script.empty()) << "no credentials block in README.md";
    const std::string password = "s3 cr%et";
    vtq::test::CloudSim sim;
    vtq::test::CloudSim::Options o;
    o.tls = false;
    o.user = "alice";
    o.password = password;
    ASSERT_TRUE(sim.start(o)) << sim.error();
    Scratch s;
    ASSERT_FALSE(s.dir().empty());
    const std::string home = s.dir() + "/home", stub = s.dir() + "/stub", rec = s.dir() + "/rec";
    for (const auto &d : {home, stub, rec}) fs::create_directory(d);
    std::ofstream(stub + "/curl") << "#!/bin/bash\n"
                                     "printf '%s\\n' \"$@\" > \"$REC/args\"\n"
                                     "for ((i = 1; i < $#; i++)); do\n"
                                     "  if [ \"${!i}\" = -K ]; then j=$((i + 1)); f=${!j}\n"
                                     "    stat -c %a \"$f\" > \"$REC/mode\"; cat \"$f\" > \"$REC/conf\"; fi\n"
                                     "done\n"
                                     "exec " + real_curl.output.substr(0, real_curl.output.find('\n')) +
                                         " \"$@\"\n";
    fs::permissions(stub + "/curl", fs::perms::owner_all);
    const char *path = getenv("PATH");
    auto r = run_block(s, script,
                       {"HOME=" + home, "PATH=" + stub + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                        "REC=" + rec, "HTTP_PORT=" + std::to_string(sim.port())},
                       password + "\n", vtq::test::kCommandLimit);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_all(rec + "/mode"), "600\n") << "the credential file's mode when curl read it";
    EXPECT_EQ(read_all(rec + "/conf"), "user = \"alice:" + password + "\"\n");
    const std::string args = read_all(rec + "/args");
    EXPECT_NE(args.find("http://127.0.0.1:" + std::to_string(sim.port()) + "/api/v1/cluster"), std::string::npos)
        << args;
    const auto records = sim.records();
    ASSERT_EQ(records.size(), 1u) << r.output;
    EXPECT_NE(records[0].find("\"path\":\"/api/v1/cluster\""), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("\"user\":\"alice\""), std::string::npos) << records[0];
    EXPECT_NE(records[0].find("\"auth\":\"ok\""), std::string::npos) << "not the typed password: " << records[0];
    EXPECT_EQ(args.find("cr%et"), std::string::npos) << "the password is on curl's command line: " << args;
    EXPECT_FALSE(fs::exists(home + "/.vtqrest")) << "the credential file stays";
}

// The cloud stand-in block as pasted: a stop, the state after the stop
// delay, and the record of both requests; the service is stopped and the
// folder removed at the end.
TEST(LabReadme, TheCloudStandInBlockShowsAStopAndItsRecord) {
    if (vtq::test::shell("command -v curl").status != 0) GTEST_SKIP() << "curl is not installed";
    std::string script = readme_block("cloudsim");
    ASSERT_FALSE(script.empty()) << "no cloudsim block in README.md";
    const int port = vtq::test::free_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(replace_once(script, "$PWD/build/bin", VTQ_BIN_DIR)) << script;
    ASSERT_TRUE(replace_once(script, "P=8421", "P=" + std::to_string(port))) << script;
    Scratch s;
    ASSERT_FALSE(s.dir().empty());
    auto r = run_block(s, script, {}, "", vtq::test::kSlowCommandLimit);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
    const size_t stopping = r.output.find("{\"state\":\"stopping\"}");
    const size_t stopped = r.output.find("{\"state\":\"stopped\"}");
    ASSERT_NE(stopping, std::string::npos) << r.output;
    ASSERT_NE(stopped, std::string::npos) << r.output;
    EXPECT_LT(stopping, stopped) << r.output;
    std::vector<std::string> paths;
    std::istringstream out(r.output);
    static const std::regex record("^\\{\"seq\":[0-9]+,.*\"path\":\"([^\"]*)\".*\\}$");
    std::smatch m;
    for (std::string l; std::getline(out, l);)
        if (std::regex_match(l, m, record)) paths.push_back(m[1]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/aws/action", "/aws/describe"})) << r.output;
    EXPECT_EQ(s.left(kOwn), std::vector<std::string>{}) << "the block left its folder";
}

}  // namespace
