// vtqregctrl run as the operator runs it, in an install tree whose policy
// "reg" holds a small entry table; values are prepared and checked through
// the registry library and its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vtq_testinstance.h"
#include "vtq_testtree.h"
#include "vtqreg.h"

namespace {

namespace fs = std::filesystem;
using vtq::test::InstallTree;
using vtq::test::SplitResult;

// The same text goes out for help, with status 0, and for a rejected command line, with status 3,
// so it tells nothing about the outcome and the tests check the status beside it. The -s and -d
// forms used below are accepted although they are not listed here.
const std::string kUsage =
    "\nUsage: vtqregctrl --get                           : get registry value\n"
    "       vtqregctrl -g                              : get registry value\n"
    "       vtqregctrl --clear -t <type> -r <registry> : clear registry value\n"
    "       vtqregctrl -c -t <type> -r <registry>      : clear registry value\n\n";
const std::string kOk = "\n  Command succeeded.(code:0)\n\n";


// cluster: isolate (int); rc: cnt (int, per resource, default 5), mode
// (text, default "auto"); rm: limit (int, default 3).
const std::string kTable =
    "<reg><dir>work/reg</dir><typenum>3</typenum><type1>cluster</type1><type2>rc</type2><type3>rm</type3>"
    "<cluster><regnum>1</regnum><reg1><name>isolation</name><comment>iso</comment><kind>1</kind>"
    "<rscname>0</rscname><init>0</init><path>isolate</path></reg1><isolate><file>isolate</file></isolate></cluster>"
    "<rc><regnum>2</regnum>"
    "<reg1><name>count</name><comment>per group</comment><kind>1</kind><rscname>1</rscname><init>5</init>"
    "<path>c</path></reg1>"
    "<reg2><name>the mode</name><comment>mode text</comment><kind>2</kind><rscname>0</rscname><init>auto</init>"
    "<path>m</path></reg2>"
    "<c><file>cnt</file></c><m><file>mode</file></m></rc>"
    "<rm><regnum>1</regnum><reg1><name>a limit</name><comment>limit of rm</comment><kind>1</kind>"
    "<rscname>0</rscname><init>3</init><path>l</path></reg1><l><file>limit</file></l></rm></reg>";

// Each test gets its own tree and its own start of the registry library. The command runs as a
// separate process on that tree, while the helpers call the library inside the test process, so a
// value written on one side is checked from the other.
class Regctrl : public ::testing::Test {
protected:
    // The config, which names the tree as the install path, and the policy are written before the
    // library starts. If reg_init fails, the ASSERT keeps the test body from running, but TearDown
    // still runs.
    void SetUp() override {
        tree_.install_program("vtqregctrl");
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>");
        tree_.write_policy("reg", kTable);
        ASSERT_EQ(reg_init("regctrltest"), REG_SUCCESS);
    }
    void TearDown() override { reg_term("regctrltest"); }
    // Both the program path and VTQ_INSTALL_DIR point into the test's tree. The program can be
    // given under another relative path, which the single-instance test needs.
    SplitResult regctrl(const std::vector<std::string> &args, const std::string &prog = "bin/vtqregctrl") {
        std::vector<std::string> argv{tree_.path(prog)};
        argv.insert(argv.end(), args.begin(), args.end());
        return vtq::test::run_split(argv, {"VTQ_INSTALL_DIR=" + tree_.dir()});
    }
    // A failed ASSERT in this helper or in set_text leaves only the helper. The test goes on with
    // the value unset and is marked as failed.
    void set_int(const char *type, const char *rsc, const char *reg, int v) {
        ASSERT_EQ(reg_set_value(type, rsc, reg, REG_KIND_INT, sizeof v, &v, 0), REG_SUCCESS);
    }
    // The size counts the closing null, so "auto" is stored with size 5. The null resource makes
    // this a value of the type as a whole.
    void set_text(const char *type, const char *reg, const std::string &v) {
        ASSERT_EQ(reg_set_value(type, nullptr, reg, REG_KIND_STRING, static_cast<int>(v.size() + 1), v.c_str(), 0),
                  REG_SUCCESS);
    }
    // Returns every outcome as text so that one comparison covers value and error: a stored 7
    // gives "7", a read that fails with 20 gives "rc20". A stored text that starts with "rc" could
    // be mistaken for an error.
    std::string get(const char *type, const char *rsc, const char *reg, int kind) {
        if (kind == REG_KIND_INT) {
            int v = 0;
            int r = reg_get_value(type, rsc, reg, kind, sizeof v, &v);
            return r == 0 ? std::to_string(v) : "rc" + std::to_string(r);
        }
        char buf[1024] = {0};
        int r = reg_get_value(type, rsc, reg, kind, sizeof buf, buf);
        return r == 0 ? std::string(buf) : "rc" + std::to_string(r);
    }
    // Looks at the value files directly, without the library. Values of a type lie under
    // <type>/common/<reg>, those of a resource under <type>/resource/<rsc>/<reg>.
    bool has(const std::string &rel) { return fs::exists(tree_.path("work/reg/value/" + rel)); }
    InstallTree tree_;
};

std::string block(const std::string &type, const std::string &reg, const std::string &comment,
                  const std::string &kind, const std::string &value, const std::string &def) {
    return "   -------------------------\n    type     : " + type + "\n    registry : " + reg +
           "\n    comment  : " + comment + "\n    kind     : " + kind + "\n    value    : " + value +
           "\n    default  : " + def + "\n\n";
}

TEST_F(Regctrl, GetLayout) {
    // Set so that the exact comparison below also proves that cluster entries are left out of the
    // listing, even when they have a value.
    set_int("cluster", nullptr, "isolate", 1);
    set_int("rc", "r1", "cnt", 9);  // per resource: never read, shown as 0
    set_text("rc", "mode", "manual");
    set_int("rm", nullptr, "limit", 7);
    const std::string stars = "  ******************************\n";
    for (const char *opt : {"-g", "--get"}) {
        SplitResult r = regctrl({opt});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "\n" + stars + block("rc", "cnt", "per group", "int", "0", "5") +
                             block("rc", "mode", "mode text", "char", "manual", "auto") +
                             block("rm", "limit", "limit of rm", "int", "7", "3") + stars + kOk);
    }
    // Values that are not there show as 0 and empty.
    ASSERT_EQ(reg_delete("rc", nullptr, nullptr), REG_SUCCESS);
    // With the values gone, limit must show 0 and not its default 3: the listing reports the
    // default in its own field and does not use it to fill in a missing value.
    ASSERT_EQ(reg_delete("rm", nullptr, nullptr), REG_SUCCESS);
    SplitResult r = regctrl({"-g"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n" + stars + block("rc", "cnt", "per group", "int", "0", "5") +
                         block("rc", "mode", "mode text", "char", "", "auto") +
                         block("rm", "limit", "limit of rm", "int", "0", "3") + stars + kOk);
}

// The cases run in order on one registry and build on each other. The rejected sets must leave the
// 7 written here, the set of -12 replaces it, and the later clear must turn that into 3. Moving a
// case changes what the ones after it should expect.
TEST_F(Regctrl, SetAndClear) {
    set_int("rm", nullptr, "limit", 7);
    struct Case {
        std::vector<std::string> args;
        // Equals the code in the printed message, except where the usage text is printed, which
        // carries no code.
        int status;
        std::string out;
        const char *type, *rsc, *reg;
        // 1 for integer and 2 for text, the same numbers as <kind> in the table. It selects how
        // get reads the value back.
        int kind;
        std::string value;  // the registry's value afterwards
    } cases[] = {
        {{"-s", "-t", "rm", "-r", "limit", "-v", "12x"}, 3, "\n  Invalid option.(code:3)\n\n", "rm", nullptr,
         "limit", 1, "7"},
        {{"-s", "-t", "rm", "-r", "limit", "-v", ""}, 3, kUsage, "rm", nullptr, "limit", 1, "7"},
        {{"-s", "-t", "rm", "-r", "limit"}, 3, kUsage, "rm", nullptr, "limit", 1, "7"},
        {{"-s", "-t", "rm", "-r", "a limit", "-v", "1"}, 21, "\n  No type is found.(code:21)\n\n", "rm", nullptr,
         "limit", 1, "7"},
        {{"-s", "-t", "RM", "-r", "limit", "-v", "1"}, 21, "\n  No type is found.(code:21)\n\n", "rm", nullptr,
         "limit", 1, "7"},
        {{"-s", "-t", "rm", "-r", "limit", "-v", "-12"}, 0, kOk, "rm", nullptr, "limit", 1, "-12"},
        {{"--set", "-trc", "-rmode", "-v", "two words"}, 0, kOk, "rc", nullptr, "mode", 2, "two words"},
        {{"-s", "-t", "rc", "-n", "r1", "-r", "cnt", "-v", "4"}, 0, kOk, "rc", "r1", "cnt", 1, "4"},
        {{"-c", "-t", "rm", "-r", "limit"}, 0, kOk, "rm", nullptr, "limit", 1, "3"},
        {{"--clear", "-t", "rc", "-r", "mode"}, 0, kOk, "rc", nullptr, "mode", 2, "auto"},
        {{"-c", "-t", "rc", "-r", "the mode"}, 21, "\n  No type is found.(code:21)\n\n", "rc", nullptr, "mode", 2,
         "auto"},
        {{"-c", "-t", "rc"}, 3, kUsage, "rc", nullptr, "mode", 2, "auto"},
    };
    for (const Case &c : cases) {
        SplitResult r = regctrl(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        // Checked after failures too, so a command that reports an error but still writes is
        // caught. For the clear cases it shows that the default is really stored: a value that was
        // merely removed would come back as an "rc" text.
        EXPECT_EQ(get(c.type, c.rsc, c.reg, c.kind), c.value) << testing::PrintToString(c.args);
    }
}

// Goes from the narrowest delete to the widest. Each step checks both what has to go and a
// neighbour that has to stay, so the values set at the start must differ in resource, name and
// type.
TEST_F(Regctrl, Delete) {
    set_int("rc", "r1", "cnt", 1);
    set_int("rc", "r2", "cnt", 2);
    // This name is not in the table. The library stores it all the same, and it shows that
    // deleting cnt for all resources spares their other values.
    set_int("rc", "r2", "other", 3);
    set_text("rc", "mode", "x");
    set_int("rm", nullptr, "limit", 4);
    SplitResult r = regctrl({"-d", "-t", "rc", "-n", "r1", "-r", "cnt"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kOk);
    EXPECT_FALSE(has("rc/resource/r1/cnt"));
    EXPECT_TRUE(has("rc/resource/r2/cnt"));
    r = regctrl({"--delete", "-t", "rc", "-r", "cnt"});  // every resource's cnt
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has("rc/resource/r2/cnt"));
    EXPECT_TRUE(has("rc/resource/r2/other"));
    EXPECT_TRUE(has("rc/common/mode"));
    r = regctrl({"-d", "-t", "rc", "-n", "r2"});  // every value of r2
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has("rc/resource/r2/other"));
    EXPECT_TRUE(has("rc/common/mode"));
    r = regctrl({"-d", "-t", "rc"});  // the whole type
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has("rc/common/mode"));
    EXPECT_TRUE(has("rm/common/limit"));
    // A name alone is not enough to delete: without a type the command stops with the usage text,
    // and limit, which does exist under rm, stays.
    r = regctrl({"-d", "-r", "limit"});  // no type
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_TRUE(has("rm/common/limit"));
}

// Where the library refuses a name, its own message with code 12 comes first and the command's
// with code 22 follows. The exit status is the command's.
TEST_F(Regctrl, RegistryFailures) {
    SplitResult r = regctrl({"-s", "-t", "rc", "-n", "../x", "-r", "cnt", "-v", "1"});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out,
              "\n  Invalid registry name.(code:12)\n\n\n  Failed to execute the reg library function.(code:22)\n\n");
    // Delete hands the name on to the library, which refuses it with 12. A set with a name unknown
    // to the table ends earlier, with 21.
    r = regctrl({"-d", "-t", "rc", "-r", "."});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out,
              "\n  Invalid registry name.(code:12)\n\n\n  Failed to execute the reg library function.(code:22)\n\n");
    // A value folder that is a file: the write cannot reach the registry.
    fs::create_directories(tree_.path("work/reg/value/rm"));
    // The regular file stands where the folder for rm's common values belongs, so limit cannot be
    // created beneath it.
    tree_.write_file("work/reg/value/rm/common", "x");
    r = regctrl({"-s", "-t", "rm", "-r", "limit", "-v", "1"});
    EXPECT_EQ(r.status, 22);
    // Pins only that the output opens with a message starting with F. The closing message is
    // searched for separately, so other text may stand between.
    EXPECT_EQ(r.out.substr(0, 4), "\n  F") << r.out;
    EXPECT_NE(r.out.find("\n  Failed to execute the reg library function.(code:22)\n\n"), std::string::npos);
    // The registry cannot start at all.
    fs::remove_all(tree_.path("work/reg"));
    // The registry folder itself becomes a regular file. This comes last because no value can be
    // reached in this tree afterwards.
    tree_.write_file("work/reg", "x");
    r = regctrl({"-g"});
    EXPECT_EQ(r.status, 20);
    EXPECT_NE(r.out.find("\n  Failed to initialize the reg library.(code:20)\n"
                         "  Check if memory or OS resources are sufficient.\n\n"),
              std::string::npos)
        << r.out;
}

TEST_F(Regctrl, TableFaults) {
    // Expected as the whole output. The rc entries are intact when only the rm part is broken, yet
    // none of them is printed, so one bad entry suppresses the full listing.
    const std::string k16 = "\n  Failed to get the config/policy value.(code:16)\n\n";
    struct Case {
        std::string from, to;  // replaced in the fixture table
    } cases[] = {
        {"<rm><regnum>1</regnum>", "<rm><regnum>0</regnum>"},
        {"<typenum>3</typenum>", "<typenum>0</typenum>"},
        {"<typenum>3</typenum>", "<typenum>4</typenum>"},
        {"<comment>limit of rm</comment>", ""},
        {"<l><file>limit</file></l>", ""},
        {"<init>5</init>", "<init>five</init>"},
    };
    for (const Case &c : cases) {
        // Starts from a fresh copy each time, so every case holds exactly one fault.
        std::string table = kTable;
        size_t p = table.find(c.from);
        // Guards against edits to the table: if the fragment were no longer there, the case would
        // run on a sound table and test nothing.
        ASSERT_NE(p, std::string::npos) << c.from;
        table.replace(p, c.from.size(), c.to);
        tree_.write_policy("reg", table);
        SplitResult r = regctrl({"-g"});
        EXPECT_EQ(r.status, 16) << c.from << " -> " << c.to;
        EXPECT_EQ(r.out, k16) << c.from << " -> " << c.to;
    }
    // A missing policy file is told apart from a faulty one: 17 here, 16 above.
    fs::remove(tree_.path("etc/policy/reg.xml"));
    SplitResult r = regctrl({"-g"});
    EXPECT_EQ(r.status, 17);
    EXPECT_EQ(r.out, "\n  Failed to load the reg.pol file.(code:17)\n  Reinstall the RPM.\n\n");
}

// Covers what is decided before any registry work: the option syntax, a second running instance
// and the user. A type or resource name of 32 characters is already too long.
TEST_F(Regctrl, OptionsInstanceAndRoot) {
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 3}, {{"-h"}, 0}, {{"--help"}, 0}, {{"-x"}, 3}, {{"-g", "extra"}, 3},
        {{"-g", "-t", std::string(32, 't')}, 3}, {{"-g", "-n", std::string(32, 'n')}, 3}, {{"-t"}, 3},
    };
    for (const Case &c : cases) {
        SplitResult r = regctrl(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, kUsage) << testing::PrintToString(c.args);
    }

    fs::create_directories(tree_.path("sbin"));
    // A hard link gives the same file a second path, so the command can be started from sbin while
    // the other instance is given the bin path.
    fs::create_hard_link(tree_.path("bin/vtqregctrl"), tree_.path("sbin/vtqregctrl"));
    {
        // Lives only to the end of this block. The same command must succeed right after it, which
        // shows that the refusal came from the twin.
        vtq::test::OtherInstance twin(tree_.path("bin/vtqregctrl"));
        ASSERT_TRUE(twin.running());
        SplitResult r = regctrl({"-c", "-t", "rm", "-r", "limit"}, "sbin/vtqregctrl");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "\n  This command is already run.(code:2)\n\n");
        // A clear that got through would have stored 3. The 20 is the library's result for reading
        // the absent value, not the command's exit status 20.
        EXPECT_EQ(get("rm", nullptr, "limit", REG_KIND_INT), "rc20");
    }
    SplitResult r = regctrl({"-c", "-t", "rm", "-r", "limit"}, "sbin/vtqregctrl");
    EXPECT_EQ(r.status, 0);

    // Drops user, group and supplementary groups, and starts the command from the build folder
    // instead of the test's tree.
    r = vtq::test::run_split({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              vtq::test::built_bin_dir() + "/vtqregctrl", "-g"});
    // 126 and 127 are the usual statuses for a program that cannot be executed or found, so they
    // say nothing about the command's own check. Skipping ends the test, which is why this part
    // stands last.
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "cannot run the command as user 65534: " << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n  Log in as root.(code:1)\n\n");
}

// The faults pile up in one tree, so the order of the steps matters.
TEST_F(Regctrl, StartUpFaults) {
    // Without its own path the single-instance check is skipped, not the run.
    tree_.write_policy("regctrl", "<regctrl/>");
    SplitResult r = regctrl({"-c", "-t", "rm", "-r", "limit"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(get("rm", nullptr, "limit", REG_KIND_INT), "3");
    fs::remove(tree_.path("etc/policy/regctrl.xml"));
    r = regctrl({"-g"});
    EXPECT_EQ(r.status, 13);
    EXPECT_EQ(r.out, "\n  Failed to load the regctrl.pol file.(code:13)\n  Reinstall the RPM.\n\n");
    // The regctrl policy is still missing at this point, yet the result is 14 and not 13: the
    // install path is looked up before that policy is loaded.
    tree_.write_config("<cluster/>");
    r = regctrl({"-g"});
    EXPECT_EQ(r.status, 14);
    EXPECT_EQ(r.out, "\n  Failed to get the install path.(code:14)\n  Reinstall the RPM.\n\n");
}

TEST_F(Regctrl, ShippedTable) {
    // The shipped table: every type has entries whose registry names resolve,
    // and the cluster values are the ones the services keep.
    fs::copy_file(vtq::test::shipped_policy_dir() + "/reg.xml", tree_.path("etc/policy/reg.xml"),
                  fs::copy_options::overwrite_existing);
    // Reads the shipped table, which has just replaced the small one from SetUp.
    SplitResult r = regctrl({"-g"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *reg : {"registry : focount", "registry : lastop", "registry : actretry", "registry : rcvthresh"})
        EXPECT_NE(r.out.find(reg), std::string::npos) << reg;
    // The listing leaves cluster entries out here as well, while the set and clear below still
    // accept them by name.
    EXPECT_EQ(r.out.find("isolate"), std::string::npos);
    r = regctrl({"-s", "-t", "cluster", "-r", "isolate", "-v", "1"});
    EXPECT_EQ(r.status, 0);
    int v = 0;
    ASSERT_EQ(reg_get("cluster", "isolate", REG_KIND_INT, sizeof v, &v), REG_SUCCESS);
    EXPECT_EQ(v, 1);
    r = regctrl({"-c", "-t", "cluster", "-r", "npsimu"});
    EXPECT_EQ(r.status, 0);
    // The cleared value is text holding two numbers, so it is read as a string.
    EXPECT_EQ(get("cluster", nullptr, "npsimu", REG_KIND_STRING), "0 0");
}

}  // namespace
