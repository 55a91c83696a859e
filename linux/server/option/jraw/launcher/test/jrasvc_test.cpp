// vtqjrasvc installed in <install>/ha/jra/bin of a throw-away tree, run on the
// real OpenJDK with a test main class (test/java) compiled and packed into
// <install>/ha/jra/bin/vtqjramain.jar.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "vtq_testtree.h"

namespace {

namespace fs = std::filesystem;
using vtq::test::InstallTree;

// The runtime takes SIGSEGV for its own checks and allocates for good at
// exit: the sanitizer runtime must leave both alone in this process.
const char kAsan[] =
    "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
    "allow_user_segv_handler=1";

// Builds an install tree holding the program and a freshly compiled agent jar. run() starts the
// program and returns its exit code and progress texts; report() reads back what the Java main
// class wrote to out_, a path the tests hand over as -Dtrevalin.out.
class JraSvc : public ::testing::Test {
protected:
    void SetUp() override {
        // Only the environment passed to run() may decide the Java home; one case relies on the
        // variable being absent.
        unsetenv("JAVA_HOME");
        // The program finds its install directory by walking up to the configuration, so the tree
        // needs one even with no content.
        tree_.write_config("");
        fs::create_directories(tree_.path("ha/jra/bin"));
        // A real copy is needed: the program derives its home from /proc/self/exe, which would
        // resolve a symbolic link to the build folder.
        fs::copy_file(vtq::test::built_bin_dir() + "/vtqjrasvc", prog_);
        std::string classes = tree_.path("classes");
        // "-C classes ." packs the classes from the package root, so that the main class is found
        // in the jar under its full com/zuv/... path.
        auto r = vtq::test::shell(std::string("'") + JRASVC_JAVAC + "' -d '" + classes + "' '" + JRASVC_JAVA_SRC +
                                  "/com/zuv/jp/ha/trevalin/TrevalinMain.java' && '" + JRASVC_JAR + "' cf '" +
                                  tree_.path("ha/jra/bin/vtqjramain.jar") + "' -C '" + classes + "' .",
                                  vtq::test::kSlowCommandLimit);  // the Java compiler is slow on a loaded machine
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // Exit code; the progress texts (after "<clock>\t:") into *lines.
    int run(const std::vector<std::string> &args, const std::vector<std::string> &env,
            std::vector<std::string> *lines) {
        std::vector<std::string> argv{prog_};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> e = env;
        e.push_back(kAsan);
        auto r = vtq::test::run_program(argv, e);
        lines->clear();
        std::istringstream in(r.output);
        // The clock value differs from run to run and is cut off: "1234<TAB>:0:[abort]" becomes
        // "0:[abort]". Output without this head, such as a Java stack trace, is dropped.
        static const std::regex head("^\\d+\t:(.*)$");
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_match(l, m, head)) lines->push_back(m[1]);
        }
        return r.status;
    }
    static bool has(const std::vector<std::string> &v, const std::string &t) {
        return std::find(v.begin(), v.end(), t) != v.end();
    }
    std::map<std::string, std::string> report() {
        std::map<std::string, std::string> m;
        std::ifstream in(out_);
        for (std::string l; std::getline(in, l);) {
            size_t p = l.find('=');
            // Splits at the first '=', so a value may contain further ones. A missing report file
            // gives an empty map, and looking up a key then yields "".
            if (p != std::string::npos) m[l.substr(0, p)] = l.substr(p + 1);
        }
        return m;
    }

    // tree_ must stay declared before prog_ and out_, whose initializers call tree_.path();
    // members are initialized in order of declaration.
    InstallTree tree_{false};
    std::string prog_ = tree_.path("ha/jra/bin/vtqjrasvc");
    std::string out_ = tree_.path("report.txt");
    std::string java_home_ = std::string("JAVA_HOME=") + JRASVC_JAVA_HOME;
};

TEST_F(JraSvc, RunsTheAgentsMainWithItsHomeAndClassPath) {
    // 60 arguments: the most there is room for
    std::vector<std::string> args{"-Dtrevalin.out=" + out_, "-Dtrevalin.extra=one two"};
    // Two options above plus these 58 make 60, so argc is 61 and 61 + 3 = 64 just meets the
    // program's limit of 64 options.
    for (int i = 1; i <= 58; ++i) args.push_back("-Dtrevalin.f" + std::to_string(i) + "=" + std::to_string(i));
    std::vector<std::string> lines;
    ASSERT_EQ(run(args, {java_home_}, &lines), 0) << testing::PrintToString(lines);
    std::string home = tree_.path("ha/jra");
    auto rep = report();
    EXPECT_EQ(rep["args"], home);
    EXPECT_EQ(rep["class.path"], home + "/bin/vtqjramain.jar");
    EXPECT_EQ(rep["library.path"], home + "/lib:" + tree_.dir() + "/lib");
    EXPECT_EQ(rep["extra"], "one two");
    EXPECT_EQ(rep["last"], "58");
    EXPECT_TRUE(has(lines, "call get_java_env()."));
    EXPECT_TRUE(has(lines, std::string("java home[") + JRASVC_JAVA_HOME + "]"));
    EXPECT_TRUE(has(lines, std::string("libjvm:[") + JRASVC_JAVA_HOME + "/lib/server/libjvm.so]"));
    EXPECT_TRUE(has(lines, "0:[abort]"));
    EXPECT_TRUE(has(lines, "1:[-Dtrevalin.out=" + out_ + "]"));
    // Entry 0 is the abort hook and the user's options take 1 to 60, so the program's own three
    // entries follow at 61 to 63.
    EXPECT_TRUE(has(lines, "61:[-Djava.library.path=" + home + "/lib:" + tree_.dir() + "/lib]"));
    EXPECT_TRUE(has(lines, "62:[-Djava.class.path=" + home + "/bin/vtqjramain.jar]"));
    EXPECT_TRUE(has(lines, "63:[" + home + "]"));
    // The dlclose text matters here: the abort hook also says "call unload_lib().", but only the
    // normal way out goes on to close the library.
    for (const char *t : {"call load_lib().", "call pJNI_CreateJavaVM().", "call FindClass().",
                          "call GetStaticMethodID().", "call CallStaticVoidMethod().", "call DestroyJavaVM().",
                          "call unload_lib().", "call dlclose(gplib)."})
        EXPECT_TRUE(has(lines, t)) << t;
}

TEST_F(JraSvc, AnExceptionFromTheAgentGives1) {
    std::vector<std::string> lines;
    EXPECT_EQ(run({"-Dtrevalin.out=" + out_, "-Dtrevalin.mode=throw"}, {java_home_}, &lines), 1);
    EXPECT_TRUE(has(lines, "exception occured"));
    // The program returns as soon as it sees the exception, without destroying the virtual
    // machine. The report checked next shows that main had been entered with its argument before
    // it threw.
    EXPECT_FALSE(has(lines, "call DestroyJavaVM()."));
    EXPECT_EQ(report()["args"], tree_.path("ha/jra"));
}

TEST_F(JraSvc, AMissingMainClassGives1) {
    // The class path still names the removed jar. The virtual machine is created all the same, and
    // the failure shows up only at FindClass().
    fs::remove(tree_.path("ha/jra/bin/vtqjramain.jar"));
    std::vector<std::string> lines;
    EXPECT_EQ(run({}, {java_home_}, &lines), 1);
    EXPECT_TRUE(has(lines, "cannot found class name"));
}

TEST_F(JraSvc, TooManyArguments) {
    // One more than fits: argc is 62, and 62 + 3 = 65 exceeds 64. The count is checked after the
    // Java home but before the library is loaded.
    std::vector<std::string> args(61, "-Dx=1");
    std::vector<std::string> lines;
    EXPECT_EQ(run(args, {java_home_}, &lines), 1);
    EXPECT_EQ(lines.back(), "too many arguments");
    EXPECT_FALSE(has(lines, "call load_lib()."));
}

TEST_F(JraSvc, AWrongJavaHomeGives1) {
    tree_.write_file("plain", "x");
    fs::create_directories(tree_.path("emptyjdk"));
    // lines is the complete expected progress output in order, so an added or reworded message in
    // get_java_env() has to be changed here too. 32768 is the file type of a regular file in
    // decimal.
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> lines;
    } cases[] = {
        {{}, {"call get_java_env().", "can not get java home", "java env error"}},
        {{"JAVA_HOME="}, {"call get_java_env().", "can not get java home", "java env error"}},
        {{"JAVA_HOME=" + tree_.path("nosuch")},
         {"call get_java_env().", "java home[" + tree_.path("nosuch") + "]",
          "java home stat error(" + tree_.path("nosuch") + ")", "java env error"}},
        {{"JAVA_HOME=" + tree_.path("plain")},
         {"call get_java_env().", "java home[" + tree_.path("plain") + "]",
          "java home(" + tree_.path("plain") + ") st_mode error(32768)", "java env error"}},
        {{"JAVA_HOME=" + tree_.path("emptyjdk")},
         {"call get_java_env().", "java home[" + tree_.path("emptyjdk") + "]", "stat of java home(41ed)(4000)",
          "libjvm is not found.", "libjvm:[]", "java env error"}},
    };
    // The expected text contains the full mode, so it must not depend on the umask: hexadecimal
    // 41ed is the directory type 4000 plus 1ed, which is octal 0755.
    chmod(tree_.path("emptyjdk").c_str(), 0755);
    for (auto &c : cases) {
        std::vector<std::string> lines;
        EXPECT_EQ(run({}, c.env, &lines), 1);
        EXPECT_EQ(lines, c.lines);
    }
}

TEST_F(JraSvc, TheFirstLibjvmOfTheSearchOrderIsLoaded) {
    std::string jdk = tree_.path("jdk");
    std::string real = std::string(JRASVC_JAVA_HOME) + "/lib/server/libjvm.so";
    // Of these, jre/lib/amd64/server comes first in the program's search table, lib/server fourth
    // and lib/amd64/jrockit last. It is deliberately not the first one created, so creation order
    // cannot explain the result.
    for (const char *d : {"lib/server", "jre/lib/amd64/server", "lib/amd64/jrockit"}) {
        fs::create_directories(jdk + "/" + d);
        // The search uses stat(), which follows links, so a linked library counts as found and the
        // real runtime can start from it.
        fs::create_symlink(real, jdk + "/" + d + "/libjvm.so");
    }
    std::vector<std::string> lines;
    EXPECT_EQ(run({"-Dtrevalin.out=" + out_}, {"JAVA_HOME=" + jdk}, &lines), 0) << testing::PrintToString(lines);
    EXPECT_TRUE(has(lines, "libjvm:[" + jdk + "/jre/lib/amd64/server/libjvm.so]"));
}

}  // namespace
