// vtqcfget run as operators and scripts run it, in a real install tree:
// printed values and names, exit codes, messages, usage texts and the trace
// of policy loads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vtq_testaccounts.h"
#include "vtq_testhelp.h"
#include "vtq_testlog.h"
#include "vtq_testtree.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::InstallTree;

// Each test runs the installed program as a child process and compares its exit status and full
// output with fixed texts, so these strings must match the program byte for byte. SetUp puts the
// program and a base configuration into the fixture's tree, cfget() runs it with VTQ_INSTALL_DIR
// naming that tree, and texts() reads back what the runs logged there. A test may replace the
// configuration or add policies between runs; each run is a new process and sees the files as they
// stand then.
const std::string kUsage =
    "\n"
    "Usage: Get enum parameter.\n"
    "         vtqcfget -e xml_path [-i input_file_path]\n"
    "                  [-s server_name]\n"
    "     : Get value parameter.\n"
    "         vtqcfget -g xml_path [-i input_file_path]\n"
    "                  [-s server_name] [-p policy_type ...]\n"
    "\n";
const std::string kHelp =
    "  -e           : get parameter by enum.\n"
    "  -g           : get parameter by value.\n"
    "  -i           : execute with target config file.\n"
    "  -s           : execute on target server.\n"
    "  -p           : execute on target policy type.\n"
    "                 two or more policy type can be specified.\n"
    "\n";
// The tests tie each text to an exit code: 3 for this one, 4 for kMode, 5 for kXml, 6 for kFopen
// and 255 for kInternal. The usage follows 3 and 4. It follows 5 only when the path is refused for
// its length, not when the lookup fails.
const std::string kOption = "Invalid option.\n";
const std::string kMode = "Invalid mode. Check if -e and -g option is specified.\n";
const std::string kXml = "Could not read xmlpath. Check if xmlpath exists on the specified path.\n";
const std::string kFopen =
    "Could not opened the Config file. Check if the Config file exists on the specified path.\n";
const std::string kInternal = "Internal error. Check if memory or OS resources are sufficient.\n";

struct Out {
    int status;
    std::string output;
};

class CfGet : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqcfget");
        big_ = std::string(2000, 'v');
        // The fragment has no root element of its own, although the lookups start at /root.
        tree_.write_config(common_ + "<big>" + big_ + "</big>");
    }
    // prog is the name under bin/, so a test can start the same program through another link. The
    // timeout check is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value.
    Out cfget(const std::vector<std::string> &args, const std::string &prog = "vtqcfget") {
        std::vector<std::string> argv{tree_.path("bin/" + prog)};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = vtq::test::run_with_input(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()}, "", 60s);
        EXPECT_FALSE(r.timed_out);
        return {r.status, r.output};
    }
    // The log belongs to the tree, not to one run: a text found here may come from an earlier run
    // of the same test.
    std::vector<std::string> texts() { return vtq::test::log_texts(tree_.dir(), "cfget"); }

    // Must stay declared before common_, whose initializer calls tree_.dir(); members are
    // initialized in declaration order.
    InstallTree tree_;
    std::string big_;
    const std::string common_ = "<all><path>" + tree_.dir() +
                                "</path><core>0</core></all>"
                                "<cfget><log><level>8</level><size>1000000</size></log></cfget>"
                                "<server name=\"s1\"><priority>0</priority></server>"
                                "<server name=\"s2\"><priority>1</priority></server>"
                                "<monitor><ipw name=\"m1\"><parameters><x>common</x></parameters>"
                                "<server name=\"s1\"><parameters><x>mine</x></parameters></server></ipw></monitor>"
                                "<things><thing/><thing/></things>";
};

TEST_F(CfGet, ValuesAsTheyAreConfigured) {
    EXPECT_EQ(cfget({"-g", "/root/all/path"}).output, tree_.dir() + "\n");
    Out r = cfget({"-g", "/root/all/path"});
    EXPECT_EQ(r.status, 0);
    // Read as one server sees it.
    r = cfget({"-g", "/root/monitor/ipw@m1/parameters/x", "-s", "s1"});
    EXPECT_EQ(r.status, 0);
    // s1 has its own x under ipw m1, which hides the common one. s2 has none there and gets
    // "common", as does a read without -s.
    EXPECT_EQ(r.output, "mine\n");
    EXPECT_EQ(cfget({"-g", "/root/monitor/ipw@m1/parameters/x", "-s", "s2"}).output, "common\n");
    EXPECT_EQ(cfget({"-g", "/root/monitor/ipw@m1/parameters/x"}).output, "common\n");
    // A value over the first 1024-byte read is printed whole.
    r = cfget({"-g", "/root/big"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, big_ + "\n");
    // Not configured: 11, traced as a success of its own.
    r = cfget({"-g", "/root/nosuch/key"});
    EXPECT_EQ(r.status, 11);
    // The message arrives where a value would, so a script has to look at the status to tell them
    // apart.
    EXPECT_EQ(r.output, "not exist xmlpath.\n");
    EXPECT_TRUE(vtq::test::has_text(texts(), "get parameter success!(not exist xmlpath)"));
    // A section is no value; a server name the library refuses.
    r = cfget({"-g", "/root/all"});
    // /root/all exists, so this is 5 and not the 11 of a missing path.
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.output, kXml);
    // ".." is short enough to pass the length check that gives 9, so it is the lookup that fails,
    // with 5.
    EXPECT_EQ(cfget({"-g", "/root/monitor/ipw@m1/parameters/x", "-s", ".."}).status, 5);
}

TEST_F(CfGet, NameLists) {
    Out r = cfget({"-e", "/root/server"});
    EXPECT_EQ(r.status, 0);
    // One name per line, in the order of the configuration.
    EXPECT_EQ(r.output, "s1\ns2\n");
    r = cfget({"-e", "/root/nosuch"});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.output, "not exist xmlpath.\n");
    // Elements there but no names: the path has no children.
    r = cfget({"-e", "/root/things/thing"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.output, kInternal);
    // More names than the 131584 bytes of the old output buffer: none left out.
    std::string servers, expect;
    for (int i = 0; i < 600; ++i) {
        // Each name is 6 + 240 = 246 characters, 247 with its newline, so 600 of them give 148200
        // bytes. Starting at 100000 keeps the numbers at six digits and the names distinct.
        std::string n = std::to_string(100000 + i) + std::string(240, 'n');
        servers += "<server name=\"" + n + "\"/>";
        expect += n + "\n";
    }
    tree_.write_config(common_ + "<many>" + servers + "</many>");
    r = cfget({"-e", "/root/many/server"});
    EXPECT_EQ(r.status, 0);
    // Checks the test itself: with fewer or shorter names the comparison below could pass without
    // reaching the size in question.
    EXPECT_GT(expect.size(), 131584u);
    EXPECT_EQ(r.output, expect);
}

TEST_F(CfGet, PoliciesAreLoadedAndUnloadedInTheOrderGiven) {
    // pa has no default for /root/x/v, so the answer B shows that the search goes past a loaded
    // policy that lacks the key.
    tree_.write_policy("pa", "<other>1</other>");
    tree_.write_policy("pb", "<x><v>B</v></x>");
    tree_.write_policy("pc", "<x><v>C</v></x>");
    Out r = cfget({"-g", "/root/x/v", "-p", "pa", "pb", "pc"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "B\n") << "the first loaded policy with a default wins";
    std::vector<std::string> order;
    // The "(p" in the search texts keeps only policies whose names start with p, as the three
    // written here do. Traces of others, such as cfget, would upset the exact comparison.
    for (const auto &t : texts())
        if (t.find("xmllib_load_policy(p") != std::string::npos ||
            t.find("xmllib_unload_policy(p") != std::string::npos)
            order.push_back(t);
    // Unloading goes in the order of loading, not in reverse.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "  xmllib_load_policy(pa) success.", "  xmllib_load_policy(pb) success.",
                         "  xmllib_load_policy(pc) success.", "  xmllib_unload_policy(pa) success.",
                         "  xmllib_unload_policy(pb) success.", "  xmllib_unload_policy(pc) success."}));
    // With pc first, its default wins over that of pb. The -p group also ends at the next option,
    // so it may stand before -g.
    EXPECT_EQ(cfget({"-p", "pc", "pb", "-g", "/root/x/v"}).output, "C\n");
    // Without the policies the key is not there.
    EXPECT_EQ(cfget({"-g", "/root/x/v"}).status, 11);

    // A policy that does not load: 8, the value is not read, the ones
    // loaded before are unloaded, the later ones never loaded.
    std::remove(tree_.path("log/cfget.log").c_str());
    r = cfget({"-g", "/root/x/v", "-p", "pa", "nosuch", "pc"});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.output, "Could not read type. Check if type exists on the policy file.\n");
    auto t = texts();
    EXPECT_TRUE(vtq::test::has_text(t, "  xmllib_unload_policy(pa) success."));
    EXPECT_TRUE(vtq::test::has_prefix(t, "xmllib_load_policy(nosuch) failed("));
    // The first run of this test logged this very line, so the check depends on the log having
    // been removed before the failing run.
    EXPECT_FALSE(vtq::test::has_text(t, "  xmllib_load_policy(pc) success."));
}

TEST_F(CfGet, InputFile) {
    // The path differs from the tree's own, so the answer can only come from this file and not
    // from the installed configuration.
    tree_.write_file("other.conf",
                     "<?xml version=\"1.0\"?><root><all><path>/elsewhere</path></all><v>from file</v></root>");
    Out r = cfget({"-g", "/root/all/path", "-i", tree_.path("other.conf")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "/elsewhere\n");
    // Option letters are accepted in upper case too, and -i may come before -g.
    EXPECT_EQ(cfget({"-I", tree_.path("other.conf"), "-g", "/root/v"}).output, "from file\n");
    // A directory, a missing file and a file that is no configuration.
    tree_.write_file("notxml.conf", "this is not xml");
    // etc exists but is a directory, and notxml.conf can be opened but not parsed; both get the
    // same answer as a missing file.
    for (const std::string &f : {tree_.path("etc"), tree_.path("missing.conf"), tree_.path("notxml.conf")}) {
        SCOPED_TRACE(f);
        r = cfget({"-g", "/root/all/path", "-i", f});
        EXPECT_EQ(r.status, 6);
        EXPECT_EQ(r.output, kFopen);
    }
}

TEST_F(CfGet, OptionTable) {
    // Overlong arguments, answered by option: 5 for the path, 7 for -i, 9 for -s and 3 for a
    // policy type. The 1024-character file gives 7 and not 6, so its length is checked before it
    // is opened.
    const std::string p256(256, 'p'), f1024(1024, 'f'), s256(256, 's'), n32(32, 'n');
    struct Case {
        // Code 3 marks a malformed command line: an unknown option, a missing argument, -p
        // together with -e, or a second -p group. Code 4 marks options that are well formed but
        // name no mode or more than one, as with -g /root/a -g /root/b.
        std::vector<std::string> args;
        int status;
        // In the last two rows, --HELP ends the parsing before -x is judged, and a repeated -i
        // replaces the earlier one, since /dev/null as the configuration would not yield the path.
        std::string output;
    } cases[] = {
        {{}, 4, kMode + kUsage},
        {{"-g"}, 3, kOption + kUsage},
        {{"-g", "-e", "/root/server"}, 3, kOption + kUsage},
        {{"-x", "y"}, 3, kOption + kUsage},
        {{"-g", "/root/all/path", "extra"}, 3, kOption + kUsage},
        {{"-s", "s1"}, 4, kMode + kUsage},
        {{"-g", "/root/a", "-g", "/root/b"}, 4, kMode + kUsage},
        {{"-e", "/root/server", "-G", "/root/b"}, 4, kMode + kUsage},
        {{"-e", "/root/server", "-p", "pa"}, 3, kOption + kUsage},
        {{"-p", "pa", "-e", "/root/server"}, 3, kOption + kUsage},
        {{"-g", "/root/all/path", "-p"}, 3, kOption + kUsage},
        {{"-g", "/root/all/path", "-p", "-s", "s1"}, 3, kOption + kUsage},
        {{"-g", "/root/all/path", "-p", "pa", "-p", "pb"}, 3, kOption + kUsage},
        {{"-p", "pa", "-g", "/root/all/path", "-p", "pb"}, 3, kOption + kUsage},  // a second group
        {{"-g", "/root/all/path", "-p", n32}, 3, kOption + kUsage},              // over 31 characters
        {{"-g", p256}, 5, kXml + kUsage},
        {{"-g", ""}, 5, kXml + kUsage},
        {{"-g", "/root/all/path", "-i", f1024}, 7, "Configfile length error.\n"},
        {{"-g", "/root/all/path", "-s", s256}, 9,
         "Invalid server name. Specify a valid server name in the cluster.\n"},
        {{"--HELP", "-x"}, 1, kUsage + kHelp},
        {{"-G", "/root/all/path", "-I", "/dev/null", "-i", tree_.path("etc/vtq.conf"), "-S", "s2"}, 0,
         tree_.dir() + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Out r = cfget(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output, c.output);
    }
    // Read once after all the cases, so these checks need just one of the runs to have left each
    // text.
    auto t = texts();
    EXPECT_TRUE(vtq::test::has_text(t, "errcode = 0x3 (ERR_OPTION)"));
    EXPECT_TRUE(vtq::test::has_text(t, "command failed."));
}

TEST_F(CfGet, NameRootAndSettings) {
    // Another program name: 254 before anything else; the name's case does
    // not matter.
    namespace fs = std::filesystem;
    // A hard link is the same file under a second name, so the name is all that differs between
    // these runs.
    fs::create_hard_link(tree_.path("bin/vtqcfget"), tree_.path("bin/cfget2"));
    fs::create_hard_link(tree_.path("bin/vtqcfget"), tree_.path("bin/VTQCFGET"));
    Out r = cfget({"-g", "/root/all/path"}, "cfget2");
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.output, "command name is invalid.\n");
    EXPECT_EQ(cfget({"-g", "/root/all/path"}, "VTQCFGET").output, tree_.dir() + "\n");

    // Not root.
    auto nr = vtq::test::run_with_input({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         tree_.path("bin/vtqcfget"), "-g", "/root/all/path"},
                                        {"VTQ_INSTALL_DIR=" + tree_.dir()}, "", 60s);
    // setpriv changes the user and group ids and then executes the program in its own place, so
    // this is the program's status. The switch needs privilege, so the test itself has to run as
    // root.
    EXPECT_EQ(nr.status, 2);
    EXPECT_EQ(nr.output, "\n  Log in as root.\n\n");

    // The command's own settings and the core switch not configured: the
    // shipped policies' defaults serve.
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all>");
    r = cfget({"-g", "/root/all/path"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, tree_.dir() + "\n");
    // A policy without them: 10.
    tree_.write_policy("cfget", "<cfget/>");
    r = cfget({"-g", "/root/all/path"});
    // The configuration still lacks the cfget section, and the policy just written no longer
    // supplies defaults, so the settings have no source left. The requested path is configured,
    // yet it is not printed.
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.output, "Failed to obtain properties.\n");
}

}  // namespace
