// The /proc lookups of vtqscrpc against real processes: a child of this
// test whose command name holds blanks and parentheses, a pid that does not
// exist, a process without children; and the lines they log.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "scrpc_proc.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

extern char **environ;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ScrpcProc : public ::testing::Test {
protected:
    vtq::test::InstallTree tree;
    pid_t child = -1;
    int in_fd = -1;
    void SetUp() override {
        mkdir(tree.path("log").c_str(), 0755);
        ASSERT_EQ(log_init("scrpc", &scrpccmdloghandle, 0xff, 1000000, nullptr), 0);
    }
    void TearDown() override {
        if (child > 0) {
            close(in_fd);  // the child ends at the end of its input
            int st = 0;
            waitpid(child, &st, 0);
        }
        log_term(scrpccmdloghandle);
        scrpccmdloghandle = nullptr;
    }
    // A child that waits for its input to end; its command name (from the
    // script's file name) would shift a plain split of the stat line.
    void start_child() {
        const std::string script = tree.path("x) 1 2 (3");
        tree.write_file("x) 1 2 (3", "#!/bin/sh\nread x\n", 0755);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addclose(&fa, p[1]);
        char *argv[] = {const_cast<char *>(script.c_str()), nullptr};
        ASSERT_EQ(posix_spawn(&child, script.c_str(), &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        in_fd = p[1];
        // wait (5 s at most) until the script runs under its own name
        const std::string comm = "/proc/" + std::to_string(child) + "/comm";
        for (int i = 0; i < 500 && slurp(comm) != "x) 1 2 (3\n"; ++i) usleep(10000);
        ASSERT_EQ(slurp(comm), "x) 1 2 (3\n");
    }
    std::string log() { return slurp(tree.path("log/scrpc.log")); }
};

TEST_F(ScrpcProc, ParentOfAProcess) {
    start_child();
    struct Case {
        pid_t pid;
        int ret;
        pid_t ppid;
    };
    const Case cases[] = {
        {getpid(), 0, getppid()},
        {child, 0, getpid()},  // the name holds blanks and ')'
        {1, 0, 0},
    };
    for (const auto &c : cases) {
        pid_t got = -1;
        EXPECT_EQ(scrpc_getprcppid(c.pid, &got), c.ret) << c.pid;
        EXPECT_EQ(got, c.ppid) << c.pid;
    }
    pid_t got = -1;
    EXPECT_EQ(scrpc_getprcppid(2147483000, &got), 2);
    EXPECT_EQ(got, -1);
    EXPECT_NE(log().find("open(/proc/2147483000/stat) failed(err:2)."), std::string::npos) << log();
}

TEST_F(ScrpcProc, ChildOfAProcess) {
    start_child();
    pid_t got = -1;
    EXPECT_EQ(scrpc_getprccpid(getpid(), &got), 0);
    EXPECT_EQ(got, child);
    // the child has none of its own
    got = -1;
    EXPECT_EQ(scrpc_getprccpid(child, &got), 3);
    EXPECT_EQ(got, -1);
    EXPECT_NE(log().find("ppid(" + std::to_string(child) + ") not found. "), std::string::npos) << log();
}

}  // namespace
