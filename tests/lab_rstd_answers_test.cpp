// The bytes of vtqrstd's group and resource answers on a lab of several
// groups and resources, compared with answers kept in
// tests/data/rstd_group_answers.txt: what each request gathers may change,
// what it answers may not. Each line of that file is the request code, its
// data and the whole JSON answer, separated by tabs. When an answer differs,
// the failure prints the line as it is now.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lab_rstd.h"

namespace {

using namespace lab_rstd;

struct Expected {
    int code;
    std::string data;
    std::string answer;
};

std::vector<Expected> expected_answers() {
    std::ifstream in(std::string(VTQ_SOURCE_DIR) + "/tests/data/rstd_group_answers.txt");
    std::vector<Expected> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos) continue;
        out.push_back({std::atoi(line.substr(0, a).c_str()), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    return out;
}

// Three servers; six groups of 0 to 12 resources of two types (37 in all),
// one resource with values of its own on s3; groups and resources online on
// different servers, some nowhere.
class LabRstdAnswers : public LabRstdBase {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the lab needs root for its namespaces";
        const std::vector<std::pair<std::string, int>> groups = {{"ga", 10}, {"gb", 0}, {"gc", 1},
                                                                 {"gd", 6},  {"ge", 8}, {"gf", 12}};
        std::string desc = "cluster many\nserver s1\nserver s2\nserver s3\n";
        for (const auto &[g, count] : groups) {
            desc += "group " + g + "\n" + group_keys(g);
            for (int k = 0; k < count; ++k) {
                const std::string type = k % 3 == 2 ? "fip" : "exec";
                const std::string r = g + (type == "fip" ? "-ip" : "-ex") + std::to_string(k);
                desc += "resource " + g + " " + type + " " + r + "\n" + resource_keys(type, r);
            }
        }
        desc +=
            "set /root/resource/exec@gc-ex0/paramnum 1\n"
            "set /root/resource/exec@gc-ex0/param1/name start\n"
            "set /root/resource/exec@gc-ex0/param1/type 0\n"
            "set /root/resource/exec@gc-ex0/param1/size 64\n"
            "set /root/resource/exec@gc-ex0/param1/path parameters/start\n"
            "set /root/resource/exec@gc-ex0/parameters/start start.sh\n"
            "set /root/resource/exec@gc-ex0/server@s3/parameters/start start-s3.sh\n"
            "set /root/resource/exec@gc-ex0/param1/display 1\n";
        make_rstd_lab("vtqlabrstda", desc);
        if (HasFatalFailure()) return;
        all_online();
        for (const char *s : {"s1", "s2", "s3"}) shm(s, "set node waitstat 1");
        shm("s2", "set group ga state 1");
        shm("s1", "set group gc state 1");
        shm("s3", "set group gd state 1");
        shm("s1", "set group gf state 3");
        shm("s2", "set rsc ga-ex0 state 1");
        shm("s2", "set rsc ga-ip2 state 1");
        shm("s1", "set rsc gc-ex0 state 1");
        shm("s3", "set rsc gd-ex4 state 1");
        shm("s1", "set rsc gf-ex10 state 3");
        for (const char *s : {"s1", "s2", "s3"}) start(s);
        if (HasFatalFailure()) return;
        start_rstd();
    }
};

TEST_F(LabRstdAnswers, GroupAndResourceAnswersKeepTheirBytes) {
    const auto cases = expected_answers();
    ASSERT_GE(cases.size(), 10u) << "tests/data/rstd_group_answers.txt not read";
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " \"" + c.data + "\"");
        const std::string got = client_.ask(c.code, c.data);
        EXPECT_EQ(got, c.answer) << "now:\n" << c.code << "\t" << c.data << "\t" << got << "\n" << rstd_errors();
    }
}

}  // namespace
