// vtqapiraw against the test echo server (vtqapi_echosv): what a user sees.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "vtq_testtree.h"

using vtq::test::InstallTree;

namespace {

struct Outcome {
    int exit = -1;
    std::string out;
};

// Runs a program, returns its exit code and standard output.
Outcome run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
    int p[2];
    if (pipe(p) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> a;
        for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(p[1]);
    Outcome r;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string bin(const std::string &name) { return vtq::test::built_bin_dir() + "/" + name; }

// The echo server as a child; its first line is "ready <tcp port>".
struct EchoServer {
    pid_t pid = -1;
    int port = 0;
    bool start(const std::vector<std::string> &args) {
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
            std::vector<std::string> all{bin("vtqapi_echosv")};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> a;
            for (auto &s : all) a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(p[1]);
        std::string line;
        char c;
        for (;;) {
            pollfd pf{p[0], POLLIN, 0};
            if (poll(&pf, 1, 10000) <= 0 || read(p[0], &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        close(p[0]);
        if (line.rfind("ready ", 0) != 0) return false;
        port = std::atoi(line.c_str() + 6);
        return true;
    }
    ~EchoServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

class ApiRawTest : public ::testing::Test {
protected:
    InstallTree tree;
    std::string sock = tree.path("work/ibsv.sock");
    std::string raw = bin("vtqapiraw");
};

TEST_F(ApiRawTest, EchoShowsResultSizeAndDump) {
    EchoServer sv;
    ASSERT_TRUE(sv.start({"--unix", sock}));
    Outcome r = run({raw, "-u", sock, "1", "48656c6c6f", "2c:20", "776f726c64210a00ff"});
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ("result: 0x00000000\n"
              "size: 16\n"
              "00000000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 0a 00 ff  |Hello, world!...|\n",
              r.out);
}

TEST_F(ApiRawTest, ServerFailureIsAResultNotATransportError) {
    EchoServer sv;
    ASSERT_TRUE(sv.start({"--unix", sock}));
    // code 2 answers the result given in the input (host order)
    int v = 0x8000010;
    char hex[9];
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&v);
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    Outcome r = run({raw, "-u", sock, "2", hex});
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ("result: 0x08000010\nsize: 0\n", r.out);
    // A code the entry does not serve, in hexadecimal.
    r = run({raw, "-u", sock, "-q", "0x63"});
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ("result: 0x08000010\n", r.out);
    r = run({raw, "-u", sock, "-q", "--", "-1"});
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ("result: 0x08000010\n", r.out);
}

TEST_F(ApiRawTest, InputFromFilePaddedAndReplyToFile) {
    EchoServer sv;
    ASSERT_TRUE(sv.start({"--unix", sock}));
    tree.write_file("in.bin", std::string("ab\0c", 4));
    // code 7 answers {idata is NULL, idatasize}: hex first, then the file, then padding
    Outcome r = run({raw, "-u", sock, "-f", tree.path("in.bin"), "-z", "300", "-o", tree.path("out.bin"), "7", "ff"});
    EXPECT_EQ(0, r.exit);
    int rec[2] = {-1, -1};
    std::string got = tree.read_file("out.bin");
    ASSERT_EQ(8u, got.size());
    std::memcpy(rec, got.data(), 8);
    EXPECT_EQ(0, rec[0]);
    EXPECT_EQ(300, rec[1]);
    // Echo returns exactly hex + file bytes.
    r = run({raw, "-u", sock, "-o", tree.path("out.bin"), "1", "ff", "-f", tree.path("in.bin")});
    EXPECT_EQ(1, r.exit) << "options after the code are not options";
    r = run({raw, "-u", sock, "-f", tree.path("in.bin"), "-o", tree.path("out.bin"), "1", "ff"});
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ(std::string("\xff" "ab\0c", 5), tree.read_file("out.bin"));
    // An empty request.
    r = run({raw, "-u", sock, "7"});
    EXPECT_EQ(0, r.exit);
    EXPECT_NE(std::string::npos, r.out.find("size: 8\n00000000  01 00 00 00 00 00 00 00"));
}

TEST_F(ApiRawTest, LocalServerOfTheInstallTreeByDefault) {
    EchoServer ib, br;
    ASSERT_TRUE(ib.start({"--unix", sock}));
    ASSERT_TRUE(br.start({"--mode", "2", "--unix", tree.path("work/dbridge.sock")}));
    std::string env = "VTQ_INSTALL_DIR=" + tree.dir();
    Outcome r = run({raw, "0", "0102"}, {env});
    EXPECT_EQ(0, r.exit);
    EXPECT_NE(std::string::npos, r.out.find("size: 2\n00000000  01 02"));
    r = run({raw, "-s", "localhost", "-m", "dbridge", "0", "0304"}, {env});
    EXPECT_EQ(0, r.exit);
    EXPECT_NE(std::string::npos, r.out.find("size: 2\n00000000  03 04"));
    // The bridge refuses a request meant for the information base server.
    r = run({raw, "-m", "ib", "-u", tree.path("work/dbridge.sock"), "0"}, {env});
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ(0u, r.out.find("result: 0x02000002"));
}

TEST_F(ApiRawTest, PeerAddressOverTcp) {
    EchoServer sv;
    ASSERT_TRUE(sv.start({"--unix", sock, "--tcp", "127.0.0.2:0", "--allow", "127.0.0.3"}));
    std::string at = "127.0.0.2:" + std::to_string(sv.port);
    Outcome r = run({raw, "-t", at, "-b", "127.0.0.3", "0", "abcd"});
    EXPECT_EQ(0, r.exit);
    EXPECT_NE(std::string::npos, r.out.find("00000000  ab cd"));
    r = run({raw, "-t", at, "-b", "127.0.0.3", "-q", "41"});
    EXPECT_EQ(0, r.exit);
    EXPECT_EQ("result: 0x02000002\n", r.out) << "peers may only talk";
    r = run({raw, "-t", at, "-b", "127.0.0.9", "0", "abcd"});
    EXPECT_EQ(2, r.exit) << "a stranger is cut off";
}

TEST_F(ApiRawTest, FailuresAndBadInput) {
    struct Case {
        std::vector<std::string> args;
        int exit;
    } cases[] = {
        {{"-u", tree.path("work/none.sock"), "1"}, 2},
        {{"-t", "127.0.0.8:1", "1"}, 2},
        {{"-u", sock, "1", "abc"}, 1},
        {{"-u", sock, "1", "zz"}, 1},
        {{"-u", sock, "one"}, 1},
        {{"-u", sock}, 1},
        {{"-u", sock, "-t", "127.0.0.1:1", "1"}, 1},
        {{"-m", "x", "1"}, 1},
        {{"-u", sock, "-f", tree.path("missing"), "1"}, 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{raw};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Outcome r = run(argv);
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        EXPECT_EQ(c.exit, r.exit) << joined;
        EXPECT_EQ("", r.out) << joined;
    }
}

}  // namespace
