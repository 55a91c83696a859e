// vtqapiraw against the test echo server (vtqapi_echosv): what a user sees.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "vtq_testtree.h"
#include "vtq_testsignal.h"

using vtq::test::CommandResult;
using vtq::test::InstallTree;
using vtq::test::run_program;

namespace {

std::string bin(const std::string &name) { return vtq::test::built_bin_dir() + "/" + name; }

// The echo server as a child; its first line is "ready <tcp port>".
struct EchoServer : vtq::test::Child {
    // Puts the program's path in front of the arguments, then hands the whole list to
    // Child::start, which this method hides.
    bool start(const std::vector<std::string> &args) {
        std::vector<std::string> argv{bin("vtqapi_echosv")};
        argv.insert(argv.end(), args.begin(), args.end());
        return Child::start(argv);
    }
    // Also runs when an ASSERT leaves a test early, so no server outlives its test. It may meet a
    // child that was never started or is already stopped, as in PermissionDeniedIsNotServerDown,
    // so stop has to accept both.
    ~EchoServer() { stop(SIGTERM); }
};

class ApiRawTest : public ::testing::Test {
protected:
    // Must stay declared before sock, whose initializer calls tree.path: members are initialized
    // in order of declaration.
    InstallTree tree;
    std::string sock = tree.path("work/ibsv.sock");
    std::string raw = bin("vtqapiraw");
};

TEST_F(ApiRawTest, EchoShowsResultSizeAndDump) {
    EchoServer sv;
    ASSERT_TRUE(sv.start({"--unix", sock}));
    // The hex arguments are joined into one input, and a colon may stand between bytes: 5 + 2 + 9
    // = 16 bytes, exactly one dump row. The last three, 0a 00 ff, show as dots.
    CommandResult r = run_program({raw, "-u", sock, "1", "48656c6c6f", "2c:20", "776f726c64210a00ff"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("result: 0x00000000 (success)\n"
              "size: 16\n"
              "00000000  48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 0a 00 ff  |Hello, world!...|\n",
              r.output);
}

TEST_F(ApiRawTest, ServerFailureIsAResultNotATransportError) {
    EchoServer sv;
    ASSERT_TRUE(sv.start({"--unix", sock}));
    // code 2 answers the result given in the input (host order)
    int v = 0x8000010;
    // Eight hex digits for the four bytes of an int, and the terminating NUL.
    char hex[9];
    // Takes the bytes in memory order, so the server on the same host reads back the same int. On
    // a little-endian machine 0x08000010 is sent as "10000008".
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&v);
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    CommandResult r = run_program({raw, "-u", sock, "2", hex});
    // The exit status tells only whether an answer came; the failure itself stands in the result
    // line.
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("result: 0x08000010 (RC_ERROR_OTHER)\nsize: 0\n", r.output);
    // A code the entry does not serve, in hexadecimal.
    r = run_program({raw, "-u", sock, "-q", "0x63"});
    EXPECT_EQ(0, r.status);
    // With -q the size line is left out as well.
    EXPECT_EQ("result: 0x08000010 (RC_ERROR_OTHER)\n", r.output);
    // The "--" ends the options, so "-1" is read as a code.
    r = run_program({raw, "-u", sock, "-q", "--", "-1"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("result: 0x08000010 (RC_ERROR_OTHER)\n", r.output);
}

TEST_F(ApiRawTest, InputFromFilePaddedAndReplyToFile) {
    EchoServer sv;
    ASSERT_TRUE(sv.start({"--unix", sock}));
    // The length is given because the text holds a NUL; without it the string would end after
    // "ab".
    tree.write_file("in.bin", std::string("ab\0c", 4));
    // code 7 answers {idata is NULL, idatasize}: hex first, then the file, then padding
    CommandResult r =
        run_program({raw, "-u", sock, "-f", tree.path("in.bin"), "-z", "300", "-o", tree.path("out.bin"), "7", "ff"});
    EXPECT_EQ(0, r.status);
    int rec[2] = {-1, -1};
    std::string got = tree.read_file("out.bin");
    // Ends the test on a short reply, before memcpy reads 8 bytes from it.
    ASSERT_EQ(8u, got.size());
    std::memcpy(rec, got.data(), 8);
    EXPECT_EQ(0, rec[0]);
    // -z gives the total size and not the number of padding bytes: 1 hex byte and 4 file bytes are
    // filled up to 300.
    EXPECT_EQ(300, rec[1]);
    // Echo returns exactly hex + file bytes.
    r = run_program({raw, "-u", sock, "-o", tree.path("out.bin"), "1", "ff", "-f", tree.path("in.bin")});
    EXPECT_EQ(1, r.status) << "options after the code are not options";
    r = run_program({raw, "-u", sock, "-f", tree.path("in.bin"), "-o", tree.path("out.bin"), "1", "ff"});
    EXPECT_EQ(0, r.status);
    // The literal is split after \xff because a hex escape takes every hex digit that follows,
    // here "ab" too.
    EXPECT_EQ(std::string("\xff" "ab\0c", 5), tree.read_file("out.bin"));
    // An empty request.
    r = run_program({raw, "-u", sock, "7"});
    EXPECT_EQ(0, r.status);
    // The first int is 1 because no input arrived, the second is the size 0; the expected bytes
    // are those of a little-endian int.
    EXPECT_NE(std::string::npos, r.output.find("size: 8\n00000000  01 00 00 00 00 00 00 00"));
}

TEST_F(ApiRawTest, LocalServerOfTheInstallTreeByDefault) {
    EchoServer ib, br;
    ASSERT_TRUE(ib.start({"--unix", sock}));
    ASSERT_TRUE(br.start({"--mode", "2", "--unix", tree.path("work/dbridge.sock")}));
    std::string env = "VTQ_INSTALL_DIR=" + tree.dir();
    // Without -u or -t the client finds the socket through VTQ_INSTALL_DIR.
    CommandResult r = run_program({raw, "0", "0102"}, {env});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.output.find("size: 2\n00000000  01 02"));
    r = run_program({raw, "-s", "localhost", "-m", "dbridge", "0", "0304"}, {env});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.output.find("size: 2\n00000000  03 04"));
    // The bridge refuses a request meant for the information base server.
    r = run_program({raw, "-m", "ib", "-u", tree.path("work/dbridge.sock"), "0"}, {env});
    EXPECT_EQ(0, r.status);
    // Position 0 means the output begins with this line. The refusal is an answer, hence exit
    // status 0.
    EXPECT_EQ(0u, r.output.find("result: 0x02000002 (AS_ERROR_PARAM)\n"));
}

TEST_F(ApiRawTest, PeerAddressOverTcp) {
    // Server and client are of the same tree and so hold the same cluster key.
    tree.write_file("etc/cluster.key", "apiraw test key, 32 bytes long..", 0600);
    EchoServer sv;
    // Port 0 lets the kernel choose; sv.port then holds the port for the client.
    ASSERT_TRUE(sv.start({"--unix", sock, "--tcp", "127.0.0.2:0", "--allow", "127.0.0.3"}));
    std::string at = "127.0.0.2:" + std::to_string(sv.port);
    // -b sets the client's own address, which the server compares with --allow.
    CommandResult r = run_program({raw, "-t", at, "-b", "127.0.0.3", "0", "abcd"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.output.find("00000000  ab cd"));
    r = run_program({raw, "-t", at, "-b", "127.0.0.3", "-q", "41"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("result: 0x02000002 (AS_ERROR_PARAM)\n", r.output) << "peers may only talk";
    r = run_program({raw, "-t", at, "-b", "127.0.0.9", "0", "abcd"});
    // No result comes back here, so this counts as a failed connection, unlike the refused code
    // above.
    EXPECT_EQ(2, r.status) << "a stranger is cut off";
}

TEST_F(ApiRawTest, FailuresAndBadInput) {
    // Status 2 stands for a server that can't be reached, 1 for bad usage or input. No server runs
    // in this test, so the 1 for "abc" or "zz" on sock shows that input is checked before
    // connecting.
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
        CommandResult r = run_program(argv);
        std::string joined;
        for (const auto &a : c.args) joined += a + " ";
        EXPECT_EQ(c.exit, r.status) << joined;
        EXPECT_EQ("", r.output) << joined;
    }
}

}  // namespace

namespace {

// A result outside every known family is shown as a bare number.
TEST_F(ApiRawTest, UnknownResultHasNoName) {
    EchoServer sv;
    ASSERT_TRUE(sv.start({"--unix", sock}));
    int v = 0x7123;
    char hex[9];
    // Memory order again: 0x7123 goes out as "23710000" on a little-endian machine.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&v);
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
    CommandResult r = run_program({raw, "-u", sock, "-q", "2", hex});
    EXPECT_EQ("result: 0x00007123\n", r.output);
}

// What a user who is not root meets, told apart from a server that is down.
TEST_F(ApiRawTest, PermissionDeniedIsNotServerDown) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    if (vtq::test::shell("id -u nobody").status != 0) GTEST_SKIP() << "no user nobody";
    // Dropping the supplementary groups keeps nobody from gaining access through a group of
    // root's.
    auto as_nobody = [&](const std::string &path) {
        return vtq::test::shell("setpriv --reuid=nobody --regid=nogroup --clear-groups " + raw + " -u " + path + " 1 00");
    };
    struct Case {
        const char *what;
        std::function<void(EchoServer &)> setup;
        int exit;
        const char *says;
    } cases[] = {
        {"no server", [](EchoServer &) {}, 2, "server down: no socket"},
        {"socket of a stopped server",
         [&](EchoServer &sv) {
             ASSERT_TRUE(sv.start({"--unix", sock}));
             // SIGKILL can't be caught, so the server has no chance to remove its socket file.
             vtq::test::signal_child(sv.pid, SIGKILL);  // the socket file stays, nobody listens
             sv.stop(SIGKILL);
             // Lets nobody open the socket, so that connecting fails for want of a listener and
             // not for want of permission.
             chmod(sock.c_str(), 0777);
         },
         2, "server down: nobody answers"},
        {"root's socket", [&](EchoServer &sv) { ASSERT_TRUE(sv.start({"--unix", sock})); }, 3,
         "permission denied"},
        {"open socket, refused user",
         [&](EchoServer &sv) {
             ASSERT_TRUE(sv.start({"--unix", sock}));
             chmod(sock.c_str(), 0777);  // the server still checks who connects
         },
         3, "permission denied: the server admits only root"},
    };
    for (const auto &c : cases) {
        // A killed server leaves its socket file behind; each case has to start without one.
        unlink(sock.c_str());
        // Declared inside the loop, so the server ends before the next case unlinks the path.
        EchoServer sv;
        c.setup(sv);
        CommandResult r = as_nobody(sock);
        EXPECT_EQ(c.exit, r.status) << c.what << ": " << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.says)) << c.what << ": " << r.output;
    }
}

}  // namespace
