// vtqlamp run as the alert service and an operator run it, with recording
// rsh and ssh first on PATH and a UTS namespace for the host it runs on:
// the device commands per model and state, the voice, the result lines,
// the events, failures of the device command and the argument checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vtq_testhelp.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;

// Must match the text of usage() byte for byte, because ArgumentErrors compares it with the
// complete output.
const char kUsage[] = "\nUsage: vtqlamp -h <hostname>   :reset\n\n";

// The light of server "lamphost".
struct Light {
    // The defaults describe a working light, so a case names only the fields in which it differs.
    std::string model = "dn1500gl";
    std::string method = "ssh";  // "" not configured
    std::string address = "10.1.2.3";
    // Written as the <voice> setting of each state; "0" switches that state's voice off.
    std::string normal_voice = "1", error_voice = "1";
};

class Lamp : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip returns from SetUp and the test body does not run, so no test has to check for
        // root or unshare itself.
        if (geteuid() != 0) GTEST_SKIP() << "vtqlamp runs only as root; the test makes UTS namespaces";
        if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare";
        tree_.install_program("vtqlamp");
        // rsh and ssh record their arguments and answer from a scenario
        const std::string script = "#!/bin/sh\n"
                                   "d='" + tree_.path("work") + "'\n"
                                   "{ printf '%s' \"$(basename \"$0\")\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> \"$d/calls\"\n"
                                   "[ -f \"$d/out\" ] && cat \"$d/out\" && cat \"$d/out\" >&2\n"
                                   "[ -f \"$d/die\" ] && kill -KILL $$\n"
                                   "[ -f \"$d/code\" ] && exit $(cat \"$d/code\")\n"
                                   "exit 0\n";
        tree_.write_file("work/fakebin/rsh", script, 0755);
        tree_.write_file("work/fakebin/ssh", script, 0755);
    }

    void configure(const Light &l) {
        // The voice files differ, 42 for normal and 77 for error, so a recorded call shows which
        // state's setting was used. An empty method leaves its element out, whereas an empty
        // address is written as an empty element.
        std::string dev = "<info>" + l.address + "</info><type>" + l.model + "</type>" +
                          (l.method.empty() ? "" : "<lampmethod>" + l.method + "</lampmethod>") +
                          "<normal><voice>" + l.normal_voice + "</voice><voicefile>42</voicefile></normal>"
                          "<error><voice>" + l.error_voice + "</voice><voicefile>77</voicefile></error>";
        // Resource "lamp1" leads to device d1, the light under test. Device d9 is what the
        // fallback entry dn1000s1 leads to; it has no voice settings, so it suits only a reset
        // without -s. Server "nolight" exists but has no device.
        tree_.write_config("<alertservice><dn1000s name=\"lamp1\"><device>d1</device></dn1000s>"
                           "<dn1000s name=\"dn1000s1\"><device>d9</device></dn1000s></alertservice>"
                           "<server name=\"lamphost\"><device name=\"d1\">" + dev + "</device>"
                           "<device name=\"d9\"><info>10.9.9.9</info><type>nhb</type><lampmethod>rsh</lampmethod>"
                           "</device></server>"
                           "<server name=\"nolight\"><priority>1</priority></server>");
    }

    // Runs vtqlamp in a UTS namespace whose host name is `host`.
    vtq::test::CommandResult run(const std::vector<std::string> &args, const std::string &host = "elsewhere") {
        // Both records are removed before each run, so calls() and log() speak of the latest run
        // alone and cases in a loop can't see each other's lines.
        unlink(tree_.path("log/lamp.log").c_str());
        unlink(tree_.path("work/calls").c_str());
        // The name is set inside the new namespace, so the machine running the tests keeps its
        // own. The default "elsewhere" differs from "lamphost", which makes the program believe it
        // runs on another host than the one it reports on.
        std::string line = "exec /usr/bin/unshare --uts /bin/sh -c 'hostname " + host +
                           " && exec env PATH=" + tree_.path("work/fakebin") + ":/usr/bin:/bin VTQ_INSTALL_DIR=" +
                           tree_.dir() + " " + tree_.path("bin/vtqlamp");
        // Double quotes keep spaces inside one argument, but the whole text already stands in
        // single quotes and passes through a shell, so arguments here must not contain quotes, "$"
        // or backquotes.
        for (const auto &a : args) line += " \"" + a + "\"";
        // Standard error is dropped, so the output compared by the tests is what the program
        // writes to standard output.
        line += "' 2>/dev/null";
        auto r = vtq::test::shell(line);
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    // Tests that expect no device command compare this with "", so they rely on a missing file
    // reading as empty text.
    std::string calls() const { return tree_.read_file("work/calls"); }
    std::string log() const { return tree_.read_file("log/lamp.log"); }
    bool logged(const std::string &t) const { return log().find(t) != std::string::npos; }

    InstallTree tree_;
};

TEST_F(Lamp, DeviceCommandsPerModelAndState) {
    struct Case {
        std::string what;
        Light light;
        std::vector<std::string> args;
        // Matters for state 1 only: its voice is sent when this name equals the -h value, while
        // state 2 sends its voice from anywhere.
        std::string runs_on;
        std::string calls;
        std::string output;
    };
    const std::string reset_gl = "ssh [10.1.2.3] [light red=off yellow=off green=off buzzer=off]\n";
    // Each row gives the exact calls in order and the exact output, which is non-empty only for
    // the three-word form. The nhfv1 and nhb rows also fix the voice file position: "lamp voice
    // normal f=" is 20 characters long and "lamp voice error file=" is 22, so the digits must land
    // right behind them.
    std::vector<Case> cases = {
        {"reset, 3 words", Light{}, {"-h", "lamphost"}, "elsewhere", reset_gl, "  Command succeeded.\n"},
        {"reset with a state, silent", Light{}, {"-h", "lamphost", "-s", "1", "-r"}, "lamphost", reset_gl, ""},
        {"reset with a resource, silent", Light{}, {"-h", "lamphost", "-n", "lamp1", "-r"}, "lamphost", reset_gl, ""},
        {"normal on the reporting host: light and voice", Light{},
         {"-h", "lamphost", "-n", "lamp1", "-s", "1"}, "lamphost",
         "ssh [10.1.2.3] [light red=off yellow=off green=on buzzer=off]\nssh [10.1.2.3] [voice 42 play]\n", ""},
        {"normal elsewhere: light only", Light{}, {"-h", "lamphost", "-n", "lamp1", "-s", "1"}, "elsewhere",
         "ssh [10.1.2.3] [light red=off yellow=off green=on buzzer=off]\n", ""},
        {"error elsewhere: light and voice", Light{}, {"-n", "lamp1", "-s", "2", "-h", "lamphost"}, "elsewhere",
         "ssh [10.1.2.3] [light red=on yellow=off green=off buzzer=on]\nssh [10.1.2.3] [voice 77 play]\n", ""},
        {"nhfv1 normal", Light{.model = "nhfv1", .method = "rsh"}, {"-h", "lamphost", "-n", "lamp1", "-s", "1"},
         "lamphost", "rsh [10.1.2.3] [lamp set 0010 blink=0]\nrsh [10.1.2.3] [lamp voice normal f=42]\n", ""},
        {"nhfv1 error", Light{.model = "nhfv1"}, {"-h", "lamphost", "-n", "lamp1", "-s", "2"}, "elsewhere",
         "ssh [10.1.2.3] [lamp set 1000 blink=1]\nssh [10.1.2.3] [lamp voice error file=77]\n", ""},
        {"nhb error", Light{.model = "nhb"}, {"-h", "lamphost", "-n", "lamp1", "-s", "2"}, "elsewhere",
         "ssh [10.1.2.3] [nhb light 1000 sound=1]\nssh [10.1.2.3] [lamp voice error file=77]\n", ""},
        {"nhb normal on the reporting host", Light{.model = "nhb"}, {"-h", "lamphost", "-n", "lamp1", "-s", "1"},
         "lamphost", "ssh [10.1.2.3] [nhb light 0010 sound=0]\nssh [10.1.2.3] [lamp voice normal f=42]\n", ""},
        {"nhb reset", Light{.model = "nhb"}, {"-h", "lamphost"}, "elsewhere", "ssh [10.1.2.3] [nhb light 0000 sound=0]\n",
         "  Command succeeded.\n"},
        {"voice off", Light{.error_voice = "0"}, {"-h", "lamphost", "-n", "lamp1", "-s", "2"}, "lamphost",
         "ssh [10.1.2.3] [light red=on yellow=off green=off buzzer=on]\n", ""},
        {"method not configured: rsh", Light{.method = ""}, {"-h", "lamphost"}, "elsewhere",
         "rsh [10.1.2.3] [light red=off yellow=off green=off buzzer=off]\n", "  Command succeeded.\n"},
        {"resource without a device: the dn1000s1 light", Light{}, {"-h", "lamphost", "-n", "other", "-r"},
         "elsewhere", "rsh [10.9.9.9] [nhb light 0000 sound=0]\n", ""},
    };
    for (const auto &c : cases) {
        configure(c.light);
        auto r = run(c.args, c.runs_on);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << log();
        EXPECT_EQ(calls(), c.calls) << c.what;
        EXPECT_EQ(r.output, c.output) << c.what;
        // one event 5 per device command, and the line the log shows for it
        size_t events = 0;
        // Moving p one past each hit makes the next search start behind it, so every event is
        // counted once and the loop ends.
        for (size_t p = 0; (p = log().find("[5] Warning light command succeeded.", p)) != std::string::npos; ++p)
            ++events;
        // The expected count comes from the expected calls, one newline per device command: a
        // light with voice needs two events, a light alone needs one.
        size_t lines = 0;
        for (size_t p = 0; (p = c.calls.find('\n', p)) != std::string::npos; ++p) ++lines;
        EXPECT_EQ(events, lines) << c.what << "\n" << log();
        // the log shows the command as one line: method, address, text, " 2>&1"
        EXPECT_TRUE(logged("cmd(" + c.calls.substr(0, c.calls.find(' ')) + " 10.")) << c.what;
        // The " 2>&1" is expected in the log text only; the recorded calls above contain no such
        // argument.
        EXPECT_TRUE(logged(" 2>&1) success(ret=0, exitCode=0).")) << c.what << "\n" << log();
    }
}

TEST_F(Lamp, VoiceFileAtTheEdgeOfTheText) {
    // a voice command that ends before position 6 stays as it is; one that
    // ends exactly there gets the two characters appended
    struct Case {
        std::string voicecommand, sent;
    } cases[] = {{"voice", "voice"}, {"voice ", "voice 77"}, {"voice xy play", "voice 77 play"}};
    // Gives the error state voice file 77 and voice 1, which the loop relies on; only the policy
    // changes from case to case.
    configure(Light{});
    for (const auto &c : cases) {
        // All four light commands are present, because GetCommand stops at the first missing one
        // and then no voice would be tried.
        tree_.write_policy("dn1000s", "<dn1500gl><error><command>e</command><voicecommand>" + c.voicecommand +
                                          "</voicecommand></error><warning><command>w</command></warning>"
                                          "<normal><command>n</command></normal><reset><command>r</command></reset>"
                                          "</dn1500gl>");
        // State 2 is used because its voice is sent although the run takes place on "elsewhere".
        auto r = run({"-h", "lamphost", "-n", "lamp1", "-s", "2"});
        EXPECT_EQ(r.status, 0) << c.voicecommand << "\n" << log();
        // "voice" has 5 characters, fewer than position 6, and is sent unchanged. "voice " has
        // exactly 6, so the two digits replace its end and the text becomes "voice 77".
        EXPECT_EQ(calls(), "ssh [10.1.2.3] [e]\nssh [10.1.2.3] [" + c.sent + "]\n") << c.voicecommand;
    }
    // a model without a warning command fails the run, though it is never run
    tree_.write_policy("dn1000s", "<dn1500gl><error><command>e</command></error>"
                                  "<normal><command>n</command></normal><reset><command>r</command></reset></dn1500gl>");
    auto r = run({"-h", "lamphost"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(calls(), "");
    // The states are loaded in the order error, warning, normal, reset, so the log names the
    // warning path as the one that failed.
    EXPECT_TRUE(logged("/root/dn1500gl/warning/command")) << log();
}

TEST_F(Lamp, DeviceCommandFailures) {
    configure(Light{});
    // status 3 after a line of output: both result lines, event 6 with the status
    tree_.write_file("work/out", "lamp busy\n");
    // This file and the output file stay in place for the second run below, which therefore fails
    // in the same way.
    tree_.write_file("work/code", "3");
    auto r = run({"-h", "lamphost"});
    EXPECT_EQ(r.status, 1);
    // The script prints the line to both streams, and these are joined, so the program receives it
    // twice; the message holds only the first.
    EXPECT_EQ(r.output, "  Internal error.\n  command was failed.(code=3, message=\"lamp busy\")\n");
    EXPECT_TRUE(logged("[6] Warning light command failed (status 3).")) << log();
    EXPECT_TRUE(logged("cmdOutput(\"lamp busy\").")) << log();
    // the error voice is not tried after a failed light command
    r = run({"-h", "lamphost", "-n", "lamp1", "-s", "2"});
    EXPECT_EQ(r.status, 1);
    // A single call proves the stop: on success this command line would have produced a second
    // call with the voice text.
    EXPECT_EQ(calls(), "ssh [10.1.2.3] [light red=on yellow=off green=off buzzer=on]\n");
    // Even a failure prints nothing in the seven-word form; only the exit status and the log show
    // it.
    EXPECT_EQ(r.output, "");
    // killed by a signal after a line: no exit status, code -1
    unlink(tree_.path("work/code").c_str());
    tree_.write_file("work/die", "");
    r = run({"-h", "lamphost"});
    EXPECT_EQ(r.status, 1);
    // The -1 appears because the script printed a line before it was killed; the code is stored
    // only when there was output.
    EXPECT_EQ(r.output, "  Internal error.\n  command was failed.(code=-1, message=\"lamp busy\")\n");
    EXPECT_TRUE(logged("pclose(ssh 10.1.2.3 light red=off yellow=off green=off buzzer=off 2>&1) error(")) << log();
}

TEST_F(Lamp, UnusableSettings) {
    struct Case {
        std::string what;
        Light light;
        std::vector<std::string> args;
        std::string logged;
    };
    // Every row fails before a device command could start, each at a different check: the address,
    // the method, the empty address, the missing device, the commands of the model and the host
    // name as a path step.
    std::vector<Case> cases = {
        {"address read as an option", Light{.address = "-oProxyCommand=touch /tmp/x"}, {"-h", "lamphost"},
         "invalid lamp address (-oProxyCommand=touch /tmp/x)."},
        {"another method", Light{.method = "telnet"}, {"-h", "lamphost"}, "invalid method (telnet)."},
        {"empty address", Light{.address = ""}, {"-h", "lamphost"}, "Alert lamp is not set in host lamphost"},
        {"a server without a light", Light{}, {"-h", "nolight"}, "xmllib_get_value(lamp_IP) failed."},
        {"unknown model", Light{.model = "zz9"}, {"-h", "lamphost"}, "Getting command failed."},
        {"a host name that is no name", Light{}, {"-h", "a/b"}, "internal paramater error."},
    };
    for (const auto &c : cases) {
        configure(c.light);
        auto r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.what;
        // The second result line is absent because no device command ran and so no message was
        // kept.
        EXPECT_EQ(r.output, "  Internal error.\n") << c.what;
        EXPECT_EQ(calls(), "") << c.what;
        EXPECT_TRUE(logged(c.logged)) << c.what << ": no " << c.logged << "\n" << log();
    }
}

TEST_F(Lamp, ArgumentErrors) {
    // The configuration is valid, so a failure in this test can come only from the arguments.
    configure(Light{});
    struct Case {
        std::vector<std::string> args;
        std::string logged;
    };
    // The program counts its own name as a word, so the first row has 2 words and the second has
    // 8, both outside 3, 6 and 7. The names of 32 and 256 characters are the shortest that are
    // refused. In the row beginning with "-r" all needed options are there, but the last word is
    // not "-r".
    std::vector<Case> cases = {
        {{"-h"}, "the number of parameter is invalid"},
        {{"-h", "lamphost", "-n", "lamp1", "-s", "1", "-r"}, "the number of parameter is invalid"},
        {{"-n", "x"}, "null server name"},
        {{"-r", "-h", "lamphost", "-s", "1"}, "wrong command"},
        {{"-h", "lamphost", "-s", "3", "-r"}, "Invalid value. (-s be only 1 or 2. )"},
        {{"-h", "lamphost", "-s", "1x", "-r"}, "Invalid value. (-s be only 1 or 2. )"},
        {{"-h", "lamphost", "-n", std::string(32, 'r'), "-r"}, "Invalid value. (resource name is too long)"},
        {{"-h", std::string(256, 'h')}, "Invalid value. (server name is too long)"},
        {{"-h", "lamphost", "-h", "x", "-r"}, "Parameter h duplicated"},
        {{"-x", "lamphost"}, "Parameter x invalid."},
        {{"-hh", "lamphost"}, "1.parameter format not correct:-hh"},
        {{"-h", "-s", "1", "-n", "x", "-r"}, "2.parameter value format not correct:-s"},
        {{"-h", "lamphost", "-s", "1", "-r", "y"}, "Invalid . (-r has no value)"},
        {{"lamphost", "-h"}, "Invalid value. "},
    };
    for (const auto &c : cases) {
        auto r = run(c.args);
        std::string shown;
        // Cuts each argument to 20 characters, which keeps the 256-character host name out of the
        // failure messages.
        for (const auto &a : c.args) shown += a.substr(0, 20) + " ";
        EXPECT_EQ(r.status, 1) << shown;
        // The usage text is expected for every row, whatever its number of words, unlike the
        // result lines, which depend on the three-word form.
        EXPECT_EQ(r.output, kUsage) << shown;
        EXPECT_EQ(calls(), "") << shown;
        EXPECT_TRUE(logged(c.logged)) << shown << ": no " << c.logged << "\n" << log();
        // This line comes from main and follows the specific reason that CheckArg logged.
        EXPECT_TRUE(logged("Getting parameters failed.")) << shown;
    }
}

TEST_F(Lamp, NonRootIsRefused) {
    configure(Light{});
    // Starts the program without run(): no namespace is needed, nor the recording rsh and ssh on
    // PATH, since the user check ends the program before it reads its configuration.
    std::string line = "setpriv --reuid=65534 --regid=65534 --clear-groups env VTQ_INSTALL_DIR='" + tree_.dir() +
                       "' '" + tree_.path("bin/vtqlamp") + "' -h lamphost";
    auto r = vtq::test::shell(line);
    EXPECT_EQ(r.status, 1) << r.output;
    // The three-word form is used because it is the one that prints a result, which makes the
    // refusal visible in the output.
    EXPECT_EQ(r.output, "  Internal error.\n");
    EXPECT_EQ(calls(), "");
}

}  // namespace
