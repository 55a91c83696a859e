/*
 * Exercises the registry's public calls against an InstallTree and checks the answer codes, the
 * caller's buffers and the files that end up on disk. The RegistryInit tests start and end the
 * registry themselves, because starting is what they examine; the Registry tests get a started one
 * from the fixture. Several tests plant or inspect files under work/reg directly, so they also fix
 * the folder layout and the byte format of values and times. The last three fork child processes
 * that write through the inherited registry while the parent reads, deletes or holds the lock.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "vtq_testtree.h"
#include "vtqreg.h"
#include "vtqxml.h"

namespace fs = std::filesystem;
using vtq::test::InstallTree;

namespace {

// lstat looks at the entry itself, so even a link with a missing target counts as existing.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Every file below a folder, as paths relative to it.
std::set<std::string> files_below(const std::string &dir) {
    // A folder that cannot be opened sets ec and gives an empty set, the same as a folder without
    // files. Empty folders leave no trace in the result.
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_directory()) out.insert(fs::relative(it->path(), dir).string());
    return out;
}

// "YYYY/MM/DD hh:mm:ss.mmm (zone)"
bool local_clock_form(const std::string &t) {
    // The shape has 25 characters, so the shortest text that can pass has 26 with its closing
    // bracket. Only digits and separators are checked: a month of 99 would pass, and the zone may
    // be any text.
    const std::string shape = "dddd/dd/dd dd:dd:dd.ddd (";
    if (t.size() < shape.size() + 1 || t.back() != ')') return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    return true;
}

// Wraps each test in one start and one end of the registry. The tree is a member, so it exists
// before SetUp runs and outlives TearDown.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(REG_SUCCESS, reg_init("regtest")); }
    void TearDown() override { EXPECT_EQ(REG_SUCCESS, reg_term("regtest")); }

    std::string reg_dir() const { return tree.path("work/reg"); }

    // 1024 is only the upper limit; a shorter text ends at its NUL. The last argument of 0 writes
    // without taking the registry lock.
    int set_text(const char *type, const char *rsc, const char *name, const std::string &text) {
        return reg_set_value(type, rsc, name, REG_KIND_STRING, 1024, text.c_str(), 0);
    }
    // The buffer is filled with X first, so a text stored without its end would come back with X's
    // behind it. A failure comes back as its code in angle brackets, which lets a comparison with
    // the expected text fail with the code in view; rc hands the code out as well.
    std::string get_text(const char *type, const char *rsc, const char *name, int *rc = nullptr) {
        char buf[1024];
        std::memset(buf, 'X', sizeof(buf));
        int r = reg_get_value(type, rsc, name, REG_KIND_STRING, sizeof(buf), buf);
        if (rc != nullptr) *rc = r;
        return r == REG_SUCCESS ? std::string(buf) : std::string("<" + std::to_string(r) + ">");
    }

    InstallTree tree;
};

TEST(RegistryInit, CallsBeforeInitAndAfterTermAreRefused) {
    InstallTree tree;
    int v = 1;
    char buf[REG_TIME_LEN];
    // Run once before the first start and once after the last end, so both states must refuse the
    // same calls. Writes are tried with and without the lock flag, and reg_term is included
    // because ending needs a start too.
    auto all_refused = [&] {
        EXPECT_EQ(REG_ERR_NOT_INIT, reg_get_value("rc", nullptr, "a", REG_KIND_INT, 4, &v));
        EXPECT_EQ(REG_ERR_NOT_INIT, reg_set_value("rc", "", "a", REG_KIND_INT, 4, &v, 0));
        EXPECT_EQ(REG_ERR_NOT_INIT, reg_delete("rc", nullptr, nullptr));
        EXPECT_EQ(REG_ERR_NOT_INIT, reg_set("cluster", "isolate", REG_KIND_INT, 4, &v, 1));
        EXPECT_EQ(REG_ERR_NOT_INIT, reg_get("cluster", "isolate", REG_KIND_INT, 4, &v));
        EXPECT_EQ(REG_ERR_NOT_INIT, reg_get_localtime("server", "s1", "srvstart", buf));
        EXPECT_EQ(REG_ERR_NOT_INIT, vtqreg_set_localtime("server", "s1", "srvstart", "x"));
        EXPECT_EQ(REG_ERR_NOT_INIT, reg_term("regtest"));
    };
    all_refused();
    EXPECT_FALSE(exists(tree.path("work/reg")));  // nothing written before init

    // two starts need two ends; a name that never started ends nothing
    ASSERT_EQ(REG_SUCCESS, reg_init("a"));
    ASSERT_EQ(REG_SUCCESS, reg_init("b"));
    EXPECT_EQ(REG_ERR_NOT_INIT, reg_term("c"));
    EXPECT_EQ(REG_SUCCESS, reg_term("a"));
    // "a" has ended but "b" has not, so the registry must still work here.
    EXPECT_EQ(REG_SUCCESS, reg_set("cluster", "isolate", REG_KIND_INT, 4, &v, 0));
    EXPECT_EQ(REG_SUCCESS, reg_term("b"));
    all_refused();
    // An empty name is a wrong argument, reported as such even while nothing is started.
    EXPECT_EQ(REG_ERR_PARAM, reg_init(""));
}

TEST(RegistryInit, CreatesTheRegistryFoldersFromThePolicy) {
    InstallTree tree;
    ASSERT_EQ(REG_SUCCESS, reg_init("regtest"));
    for (const char *sub : {"value", "server", "group", "resource", "monitor"})
        EXPECT_TRUE(fs::is_directory(tree.path(std::string("work/reg/") + sub))) << sub;
    char buf[4096];
    ASSERT_EQ(REG_SUCCESS, vtqreg_get_dir(buf, sizeof(buf)));
    EXPECT_EQ(tree.path("work/reg"), buf);
    // Four bytes cannot hold the path and its NUL.
    EXPECT_EQ(REG_ERR_NOTENOUGH_SIZE, vtqreg_get_dir(buf, 4));
    EXPECT_EQ(REG_SUCCESS, reg_term("regtest"));
}

TEST(RegistryInit, FolderComesFromRegDirKey) {
    struct Case {
        const char *dir;
        int result;
        const char *folder;  // below the install tree, when accepted
    };
    // Accepted folders are normalized: the leading, doubled and trailing slashes of "/var//myreg/"
    // drop out. Components of "." or ".." are refused wherever they stand, and so is an empty
    // setting.
    const Case cases[] = {
        {"var/myreg", REG_SUCCESS, "var/myreg"},
        {"/var//myreg/", REG_SUCCESS, "var/myreg"},  // always below the install directory
        {"../outside", REG_ERR_LOAD_POLICY, nullptr},
        {"work/../../x", REG_ERR_LOAD_POLICY, nullptr},
        {"./work", REG_ERR_LOAD_POLICY, nullptr},
        {"", REG_ERR_LOAD_POLICY, nullptr},
    };
    for (const Case &c : cases) {
        // A new tree for each case, so that no folder from an earlier case can make a later one
        // pass.
        InstallTree tree;
        tree.write_policy("reg", std::string("<reg><dir>") + c.dir + "</dir></reg>");
        ASSERT_EQ(c.result, reg_init("regtest")) << c.dir;
        if (c.result != REG_SUCCESS) {
            // A refused start must not leave the name counted as started.
            EXPECT_EQ(REG_ERR_NOT_INIT, reg_term("regtest"));
            continue;
        }
        EXPECT_EQ(REG_SUCCESS, vtqreg_set_localtime("group", "g1", "grpstart", "t1"));
        // Reading the file through the tree shows which folder is really in use, whatever the
        // registry itself reports.
        EXPECT_EQ("t1\n", tree.read_file(std::string(c.folder) + "/group/g1/grpstart")) << c.dir;
        EXPECT_EQ(REG_SUCCESS, reg_term("regtest"));
    }
}

TEST(RegistryInit, ConfigurationValueWinsOverThePolicy) {
    InstallTree tree;
    // The policy is left as it is in the tree, so two settings compete and the one from the
    // configuration has to win.
    tree.write_config("<reg><dir>cfg/reg</dir></reg>");
    ASSERT_EQ(REG_SUCCESS, reg_init("regtest"));
    char buf[4096];
    ASSERT_EQ(REG_SUCCESS, vtqreg_get_dir(buf, sizeof(buf)));
    EXPECT_EQ(tree.path("cfg/reg"), buf);
    EXPECT_EQ(REG_SUCCESS, reg_term("regtest"));

    tree.write_file("etc/vtq.conf", "<root><reg>");  // not well-formed
    // A configuration that cannot be parsed stops the start with its own code; it does not fall
    // back to the policy's folder.
    EXPECT_EQ(REG_ERR_LOAD_CONFIG, reg_init("regtest"));
    EXPECT_EQ(REG_ERR_NOT_INIT, reg_term("regtest"));
}

// Temporary files that killed writers left are removed by the next start
// once they are an hour old; a younger one may still be a writer's.
TEST(RegistryInit, StartRemovesTemporaryFilesOfKilledWriters) {
    InstallTree tree;
    tree.write_file("work/reg/.tmp/.tmp.old123", "x");
    tree.write_file("work/reg/.tmp/.tmp.new456", "y");
    // The first entry is the access time and the second the modification time, and the second is
    // what remove_stale_temps compares. Two hours lies well past the limit, while the other file
    // keeps the time of its creation a moment ago.
    struct timespec times[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, tree.path("work/reg/.tmp/.tmp.old123").c_str(), times, 0));
    ASSERT_EQ(REG_SUCCESS, reg_init("regtest"));
    EXPECT_FALSE(exists(tree.path("work/reg/.tmp/.tmp.old123")));
    EXPECT_TRUE(exists(tree.path("work/reg/.tmp/.tmp.new456")));
    EXPECT_EQ(REG_SUCCESS, reg_term("regtest"));
}

TEST(RegistryInit, FolderPathTakenByAFile) {
    InstallTree tree;
    // A plain file stands where the registry folder should be. The expected code is the one
    // make_dirs gives when mkdir finds a name taken by something other than a folder.
    tree.write_file("work/reg", "not a folder");
    EXPECT_EQ(REG_ERR_NOT_DIR, reg_init("regtest"));
    EXPECT_EQ(REG_ERR_NOT_INIT, reg_term("regtest"));
}

TEST(RegistryInit, MissingPolicy) {
    InstallTree tree;
    // A missing policy file answers with the same code as a policy whose folder is refused.
    fs::remove(tree.path("etc/policy/reg.xml"));
    EXPECT_EQ(REG_ERR_LOAD_POLICY, reg_init("regtest"));
    EXPECT_EQ(REG_ERR_NOT_INIT, reg_term("regtest"));
}

// A caller that started the configuration library itself keeps it started,
// with its own policies loaded, after the registry ends.
TEST(RegistryInit, LeavesTheCallersConfigurationLibraryAlone) {
    InstallTree tree;
    ASSERT_EQ(VTQ_XMLERR_SUCCESS, xmllib_init("caller"));
    ASSERT_EQ(VTQ_XMLERR_SUCCESS, xmllib_load_policy("reg"));
    ASSERT_EQ(REG_SUCCESS, reg_init("caller"));
    EXPECT_EQ(REG_SUCCESS, reg_term("caller"));
    char buf[64];
    int size = sizeof(buf);
    // This read can succeed only if the library is still started and the "reg" policy still
    // loaded, although the registry used both and has ended.
    EXPECT_EQ(VTQ_XMLERR_SUCCESS, xmllib_get_value("/root/reg/dir", VTQ_XMLTYPE_STRING, buf, &size));
    EXPECT_STREQ("work/reg", buf);
    // Unloading and ending must succeed here too, which shows the registry did not use up the
    // caller's own load and start.
    EXPECT_EQ(VTQ_XMLERR_SUCCESS, xmllib_unload_policy("reg"));
    EXPECT_EQ(VTQ_XMLERR_SUCCESS, xmllib_term());
}

TEST_F(Registry, IntAndTextRoundTrip) {
    struct Case {
        const char *type, *rsc, *name;
        int ivalue;
        const char *text;
    };
    // The numbers cover a negative value, zero and the largest 32-bit int; the texts cover an
    // empty one and one with a line break. The resource is given as NULL, as "" and as a real
    // name.
    const Case cases[] = {
        {"rc", nullptr, "halt_count", -7, "plain"},
        {"rc", "", "halt_count2", 0, ""},
        {"rm", "fip1", "fo_count", 2147483647, "with spaces and\nline end"},
        {"cluster", nullptr, "isolate", 1, "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(REG_SUCCESS, reg_set_value(c.type, c.rsc, c.name, REG_KIND_INT, 4, &c.ivalue, 0));
        // None of the cases stores 12345, so a read that answers success without filling got would
        // be noticed.
        int got = 12345;
        ASSERT_EQ(REG_SUCCESS, reg_get_value(c.type, c.rsc, c.name, REG_KIND_INT, 4, &got));
        EXPECT_EQ(c.ivalue, got);
        // The text gets a name of its own because a name has one file whatever its kind: writing
        // the text under c.name would replace the number.
        std::string tname = std::string(c.name) + "_t";
        ASSERT_EQ(REG_SUCCESS, set_text(c.type, c.rsc, tname.c_str(), c.text));
        EXPECT_EQ(c.text, get_text(c.type, c.rsc, tname.c_str()));
    }
    // NULL and "" both mean "no resource"; a resource's value is its own
    int a = 10, b = 20, got = 0;
    // Written with "" and read back with NULL below. The value of disk1 has the same name and must
    // stay apart from it.
    ASSERT_EQ(REG_SUCCESS, reg_set_value("rm", "", "cnt", REG_KIND_INT, 4, &a, 0));
    ASSERT_EQ(REG_SUCCESS, reg_set_value("rm", "disk1", "cnt", REG_KIND_INT, 4, &b, 0));
    ASSERT_EQ(REG_SUCCESS, reg_get_value("rm", nullptr, "cnt", REG_KIND_INT, 4, &got));
    EXPECT_EQ(10, got);
    ASSERT_EQ(REG_SUCCESS, reg_get_value("rm", "disk1", "cnt", REG_KIND_INT, 4, &got));
    EXPECT_EQ(20, got);
    // overwrite; reg_set/reg_get share the store of values without resource
    ASSERT_EQ(REG_SUCCESS, reg_set("rm", "cnt", REG_KIND_INT, 4, &b, 1));
    ASSERT_EQ(REG_SUCCESS, reg_get_value("rm", nullptr, "cnt", REG_KIND_INT, 4, &got));
    EXPECT_EQ(20, got);
    ASSERT_EQ(REG_SUCCESS, reg_set("cluster", "npsimu", REG_KIND_STRING, 1024, "1,0,1", 0));
    char text[1024];
    ASSERT_EQ(REG_SUCCESS, reg_get("cluster", "npsimu", REG_KIND_STRING, sizeof(text), text));
    EXPECT_STREQ("1,0,1", text);
    // a text without NUL inside size is stored up to size
    ASSERT_EQ(REG_SUCCESS, reg_set_value("rc", nullptr, "cut", REG_KIND_STRING, 3, "abcdef", 0));
    EXPECT_EQ("abc", get_text("rc", nullptr, "cut"));
    // the files: kind byte then the value, int in host order
    std::string f = tree.read_file("work/reg/value/rm/resource/disk1/cnt");
    // One kind byte and four bytes of int.
    ASSERT_EQ(5u, f.size());
    EXPECT_EQ('i', f[0]);
    int32_t stored;
    // The number starts at offset 1, which is not aligned for an int32_t, so it is copied out
    // rather than read through a cast pointer.
    std::memcpy(&stored, f.data() + 1, 4);
    EXPECT_EQ(20, stored);
    // A text follows its kind byte directly and is stored without a NUL. Values without a resource
    // lie under common, those of a resource under resource and its name.
    EXPECT_EQ("t1,0,1", tree.read_file("work/reg/value/cluster/common/npsimu"));
}

TEST_F(Registry, UnknownValueAndWrongKind) {
    int v = 5;
    int rc = 0;
    // Only the code matters here, so the returned text is dropped.
    get_text("rc", nullptr, "never_set", &rc);
    EXPECT_EQ(REG_ERR_NOT_EXIST, rc);
    // A type that was never used is treated like a missing value, since any plain word is a valid
    // type.
    EXPECT_EQ(REG_ERR_NOT_EXIST, reg_get_value("nosuchtype", "r1", "x", REG_KIND_INT, 4, &v));
    EXPECT_EQ(REG_ERR_NOT_EXIST, reg_get("cluster", "bwnpresolve", REG_KIND_INT, 4, &v));
    EXPECT_EQ(5, v);  // untouched

    // Each kind is then read as the other. The stored kind byte decides, so even the text "12" is
    // not converted to a number.
    ASSERT_EQ(REG_SUCCESS, reg_set_value("rc", nullptr, "n", REG_KIND_INT, 4, &v, 0));
    get_text("rc", nullptr, "n", &rc);
    EXPECT_EQ(REG_ERR_BROKEN, rc);
    ASSERT_EQ(REG_SUCCESS, set_text("rc", nullptr, "s", "12"));
    EXPECT_EQ(REG_ERR_BROKEN, reg_get_value("rc", nullptr, "s", REG_KIND_INT, 4, &v));
    // a damaged file is reported, not read as a value
    tree.write_file("work/reg/value/rc/common/bad", "i12");
    // "i12" has the kind byte of an int but only two bytes behind it where four are needed.
    EXPECT_EQ(REG_ERR_BROKEN, reg_get_value("rc", nullptr, "bad", REG_KIND_INT, 4, &v));
    tree.write_file("work/reg/value/rc/common/empty", "");
    // An empty file lacks even the kind byte, so it is damaged and not an empty text.
    get_text("rc", nullptr, "empty", &rc);
    EXPECT_EQ(REG_ERR_BROKEN, rc);
}

TEST_F(Registry, SizeTooSmallLeavesTheBufferAlone) {
    ASSERT_EQ(REG_SUCCESS, set_text("rc", nullptr, "t", "0123456789"));
    char buf[16];
    std::memset(buf, 'X', sizeof(buf));
    // Ten characters need eleven bytes with the NUL: a size of 10 is refused and 11 is just
    // enough.
    EXPECT_EQ(REG_ERR_NOTENOUGH_SIZE, reg_get_value("rc", nullptr, "t", REG_KIND_STRING, 10, buf));
    // All 16 bytes are compared, so a partial copy before the refusal would be seen.
    EXPECT_EQ(std::string(16, 'X'), std::string(buf, 16));
    EXPECT_EQ(REG_SUCCESS, reg_get_value("rc", nullptr, "t", REG_KIND_STRING, 11, buf));
    EXPECT_STREQ("0123456789", buf);

    int v = 3;
    ASSERT_EQ(REG_SUCCESS, reg_set_value("rc", nullptr, "i", REG_KIND_INT, 4, &v, 0));
    // Both bytes carry a pattern, so a write to either of them shows up in the check below.
    int16_t small = 0x5a5a;
    EXPECT_EQ(REG_ERR_NOTENOUGH_SIZE, reg_get_value("rc", nullptr, "i", REG_KIND_INT, 2, &small));
    EXPECT_EQ(0x5a5a, small);

    // bad sizes and buffers on the writing side
    EXPECT_EQ(REG_ERR_PARAM, reg_set_value("rc", nullptr, "i", REG_KIND_INT, 2, &v, 0));
    EXPECT_EQ(REG_ERR_PARAM, reg_set_value("rc", nullptr, "i", REG_KIND_STRING, 0, "x", 0));
    EXPECT_EQ(REG_ERR_PARAM, reg_set_value("rc", nullptr, "i", REG_KIND_STRING, REG_VALUE_MAX + 1, "x", 0));
    EXPECT_EQ(REG_ERR_PARAM, reg_set_value("rc", nullptr, "i", REG_KIND_INT, 4, nullptr, 0));
    EXPECT_EQ(REG_ERR_PARAM, reg_get_value("rc", nullptr, "i", REG_KIND_INT, 4, nullptr));
    ASSERT_EQ(REG_SUCCESS, reg_get_value("rc", nullptr, "i", REG_KIND_INT, 4, &v));
    EXPECT_EQ(3, v);

    // the largest text goes through whole
    std::string big(REG_VALUE_MAX, 'b');
    ASSERT_EQ(REG_SUCCESS, reg_set_value("rc", nullptr, "big", REG_KIND_STRING, REG_VALUE_MAX, big.data(), 0));
    // Reading needs one byte more than writing: REG_VALUE_MAX limits the text alone, and the NUL
    // is added on the way out.
    std::vector<char> out(REG_VALUE_MAX + 1);
    ASSERT_EQ(REG_SUCCESS, reg_get_value("rc", nullptr, "big", REG_KIND_STRING, REG_VALUE_MAX + 1, out.data()));
    EXPECT_EQ(big, std::string(out.data()));
}

TEST_F(Registry, DeleteNarrowAndWide) {
    // values: rc common a,b; rc r1 a,b; rc r2 a; rm common a
    const std::vector<std::string> all = {"rc/common/a",      "rc/common/b", "rc/resource/r1/a",
                                          "rc/resource/r1/b", "rc/resource/r2/a", "rm/common/a"};
    struct Case {
        const char *type, *rsc, *name;
        std::vector<std::string> gone;
    };
    // Without a resource the delete is wide: it takes the name from common and from every
    // resource, or the whole type when the name is missing too. With a resource it stays inside
    // that one. No case touches rm/common/a, which guards against a delete that spills into
    // another type.
    const std::vector<Case> cases = {
        {"rc", "r1", "a", {"rc/resource/r1/a"}},
        {"rc", nullptr, "a", {"rc/common/a", "rc/resource/r1/a", "rc/resource/r2/a"}},
        {"rc", "", "a", {"rc/common/a", "rc/resource/r1/a", "rc/resource/r2/a"}},
        {"rc", "r1", nullptr, {"rc/resource/r1/a", "rc/resource/r1/b"}},
        {"rc", nullptr, nullptr, {"rc/common/a", "rc/common/b", "rc/resource/r1/a", "rc/resource/r1/b",
                                  "rc/resource/r2/a"}},
        {"rc", "r9", "a", {}},         // nothing there: nothing to do
        {"nosuch", nullptr, nullptr, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + "," + (c.rsc ? c.rsc : "NULL") + "," + (c.name ? c.name : "NULL"));
        // Every case starts by clearing both types and writing all six values again, so the cases
        // do not depend on their order.
        ASSERT_EQ(REG_SUCCESS, reg_delete("rc", nullptr, nullptr));
        ASSERT_EQ(REG_SUCCESS, reg_delete("rm", nullptr, nullptr));
        for (const std::string &p : all) {
            // Both types have two letters, so the type is the first two characters and the rest
            // starts behind the slash.
            std::string type = p.substr(0, 2);
            std::string rest = p.substr(3);
            std::string rsc, name = rest.substr(rest.rfind('/') + 1);
            // "resource/" is 9 characters long. In "resource/r1/a" the next slash is at 11, so two
            // characters from 9 on give "r1". For a common value rsc stays empty, which means no
            // resource.
            if (rest.rfind("resource/", 0) == 0) rsc = rest.substr(9, rest.find('/', 9) - 9);
            ASSERT_EQ(REG_SUCCESS, set_text(type.c_str(), rsc.c_str(), name.c_str(), p));
        }
        ASSERT_EQ(REG_SUCCESS, reg_delete(c.type, c.rsc, c.name));
        // The expectation is everything that was written minus what the case removes, so both a
        // value left behind and one removed too many make the sets differ.
        std::set<std::string> want(all.begin(), all.end());
        for (const auto &g : c.gone) want.erase(g);
        EXPECT_EQ(want, files_below(reg_dir() + "/value"));
    }
}

TEST_F(Registry, InvalidNamesAreRefusedAndTouchNothing) {
    std::string too_long(REG_NAME_MAX + 1, 'n');
    std::string longest(REG_NAME_MAX, 'n');
    // Covers the empty name, the dot names, slashes at the front and inside, a leading dot, one
    // byte too many and control bytes. Each is tried in every position where a call takes a name.
    const std::vector<std::string> bad = {"",         ".",   "..", "../../../evil", "a/b", "/tmp/evil", ".hidden",
                                          too_long, "a\nb", "tab\tx"};
    int v = 1;
    char tbuf[REG_TIME_LEN];
    for (const std::string &b : bad) {
        SCOPED_TRACE("name [" + b + "]");
        const char *n = b.c_str();
        EXPECT_EQ(REG_ERR_INVALID_NAME, reg_set_value(n, nullptr, "x", REG_KIND_INT, 4, &v, 0));
        EXPECT_EQ(REG_ERR_INVALID_NAME, reg_get_value("rc", nullptr, n, REG_KIND_INT, 4, &v));
        // The lock flag is set here. The name must be refused before the lock file is made, or the
        // check for an empty registry at the end would find that file.
        EXPECT_EQ(REG_ERR_INVALID_NAME, reg_set("cluster", n, REG_KIND_INT, 4, &v, 1));
        EXPECT_EQ(REG_ERR_INVALID_NAME, reg_get(n, "x", REG_KIND_INT, 4, &v));
        EXPECT_EQ(REG_ERR_INVALID_NAME, reg_delete(n, nullptr, nullptr));
        if (!b.empty()) {  // an empty resource or registry name means "none"
            EXPECT_EQ(REG_ERR_INVALID_NAME, reg_set_value("rc", n, "x", REG_KIND_INT, 4, &v, 0));
            EXPECT_EQ(REG_ERR_INVALID_NAME, reg_get_value("rc", n, "x", REG_KIND_INT, 4, &v));
            EXPECT_EQ(REG_ERR_INVALID_NAME, reg_delete("rc", n, nullptr));
            EXPECT_EQ(REG_ERR_INVALID_NAME, reg_delete("rc", nullptr, n));
        }
        EXPECT_EQ(REG_ERR_INVALID_NAME, reg_set_value("rc", nullptr, n, REG_KIND_INT, 4, &v, 0));
        EXPECT_EQ(REG_ERR_INVALID_NAME, vtqreg_set_localtime("group", n, "grpstart", "t"));
        EXPECT_EQ(REG_ERR_INVALID_NAME, vtqreg_set_localtime("group", "g1", n, "t"));
        EXPECT_EQ(REG_ERR_INVALID_NAME, vtqreg_set_localtime(n, "g1", "grpstart", "t"));
        EXPECT_EQ(REG_ERR_INVALID_NAME, reg_get_localtime("group", n, "grpstart", tbuf));
        EXPECT_EQ(REG_ERR_INVALID_NAME, reg_get_localtime("group", "g1", n, tbuf));
    }
    // NULL is refused where a name is required; as a resource it stands for none and is accepted.
    EXPECT_EQ(REG_ERR_INVALID_NAME, reg_set_value(nullptr, nullptr, "x", REG_KIND_INT, 4, &v, 0));
    EXPECT_EQ(REG_ERR_INVALID_NAME, reg_get_value("rc", nullptr, nullptr, REG_KIND_INT, 4, &v));
    EXPECT_EQ(REG_ERR_INVALID_NAME, reg_delete(nullptr, "r", "x"));
    EXPECT_EQ(REG_ERR_INVALID_NAME, reg_get_localtime(nullptr, "g1", "f", tbuf));
    // only the four time kinds
    for (const char *kind : {"cluster", "value", "Server", "servers"})
        EXPECT_EQ(REG_ERR_INVALID_NAME, vtqreg_set_localtime(kind, "g1", "f", "t")) << kind;

    // nothing was created anywhere: the registry holds only its empty folders
    EXPECT_TRUE(files_below(reg_dir()).empty());
    EXPECT_FALSE(exists("/tmp/evil"));
    // Joined unchecked to work/reg/value, "../../../evil" would end up here, directly in the
    // install tree.
    EXPECT_FALSE(exists(tree.path("evil")));
    EXPECT_FALSE(exists(tree.path("work/evil")));

    // the longest plain word and unusual but harmless bytes are fine
    for (const std::string &ok : {longest, std::string("fip-1_a.b"), std::string("a..b"), std::string("grp 1")}) {
        // A dot matters only at the front, so "a..b" passes, as do a space and a hyphen. The
        // longest name has exactly REG_NAME_MAX bytes, one fewer than the refused one above.
        EXPECT_EQ(REG_SUCCESS, reg_set_value("rc", ok.c_str(), ok.c_str(), REG_KIND_INT, 4, &v, 0)) << ok;
        EXPECT_EQ(REG_SUCCESS, vtqreg_set_localtime("resource", ok.c_str(), "rscstart", "t")) << ok;
    }
}

TEST_F(Registry, RecordedTimesLiveInTheFoldersThatClearingEmpties) {
    struct Case {
        const char *kind, *object, *file, *text;
    };
    const Case cases[] = {
        {"server", "s1", "srvstart", "2024/05/06 07:08:09.123 (UTC)"},
        {"server", "s1", "srvstop", "2024/05/06 08:00:00.000 (UTC)"},
        {"group", "failover1", "grpstart", "g-start"},
        {"resource", "fip1", "rscstop", "r-stop"},
        {"monitor", "userw", "monevent", "m-event"},
    };
    char buf[REG_TIME_LEN];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(REG_SUCCESS, vtqreg_set_localtime(c.kind, c.object, c.file, c.text));
        // The file holds the text and a line end, while the read below must give the text without
        // it.
        EXPECT_EQ(std::string(c.text) + "\n",
                  tree.read_file(std::string("work/reg/") + c.kind + "/" + c.object + "/" + c.file));
        // Refilled for each case, so a text left over from the case before cannot pass for the new
        // one.
        std::memset(buf, 'X', sizeof(buf));
        ASSERT_EQ(REG_SUCCESS, reg_get_localtime(c.kind, c.object, c.file, buf));
        EXPECT_STREQ(c.text, buf);
    }
    // a file written by another service: first line, CR LF tolerated
    tree.write_file("work/reg/group/g2/grpstop", "2023/01/01 00:00:00.000 (JST)\r\nrest\n");
    // The result ends before the CR, and the second line is ignored.
    ASSERT_EQ(REG_SUCCESS, reg_get_localtime("group", "g2", "grpstop", buf));
    EXPECT_STREQ("2023/01/01 00:00:00.000 (JST)", buf);
    // the longest text fits the 64-byte field; a longer one is refused
    std::string t63(REG_TIME_LEN - 1, 't');
    // 63 characters and the NUL fill the buffer exactly.
    ASSERT_EQ(REG_SUCCESS, vtqreg_set_localtime("monitor", "m1", "monevent", t63.c_str()));
    ASSERT_EQ(REG_SUCCESS, reg_get_localtime("monitor", "m1", "monevent", buf));
    EXPECT_EQ(t63, buf);
    EXPECT_EQ(REG_ERR_PARAM, vtqreg_set_localtime("monitor", "m1", "monevent", (t63 + "t").c_str()));
    // A time is the first line of its file, so a text with a line break could not be read back
    // whole and is refused.
    EXPECT_EQ(REG_ERR_PARAM, vtqreg_set_localtime("monitor", "m1", "monevent", "two\nlines"));
    tree.write_file("work/reg/monitor/m2/monevent", std::string(REG_TIME_LEN, 'x') + "\n");
    std::memset(buf, 'X', sizeof(buf));
    // A line of 64 characters leaves no room for the NUL. It counts as broken and is not cut
    // short, and the buffer stays as it was.
    EXPECT_EQ(REG_ERR_BROKEN, reg_get_localtime("monitor", "m2", "monevent", buf));
    EXPECT_EQ('X', buf[0]);
    EXPECT_EQ(REG_ERR_PARAM, reg_get_localtime("monitor", "m1", "monevent", nullptr));

    // now, in the local clock's form
    ASSERT_EQ(REG_SUCCESS, vtqreg_set_localtime("server", "s2", "srvstart", nullptr));
    ASSERT_EQ(REG_SUCCESS, reg_get_localtime("server", "s2", "srvstart", buf));
    EXPECT_TRUE(local_clock_form(buf)) << buf;

    // clearing (emptying <registry>/<kind>, as the information base server
    // does) leaves times that were never recorded: empty text, no failure
    for (const char *kind : {"server", "group", "resource", "monitor"}) {
        for (const auto &e : fs::directory_iterator(reg_dir() + "/" + kind)) fs::remove_all(e.path());
    }
    std::memset(buf, 'X', sizeof(buf));
    // Here a missing time differs from a missing value: it answers success with an empty text,
    // where a value answers REG_ERR_NOT_EXIST.
    ASSERT_EQ(REG_SUCCESS, reg_get_localtime("server", "s1", "srvstart", buf));
    EXPECT_STREQ("", buf);
    ASSERT_EQ(REG_SUCCESS, reg_get_localtime("group", "failover1", "grpstart", buf));
    EXPECT_STREQ("", buf);
    // and values are not kept in those folders: they survive the clearing
    int v = 4;
    // The type is called "server" like one of the time folders, but its values lie under
    // value/server, so emptying work/reg/server must not reach them.
    ASSERT_EQ(REG_SUCCESS, reg_set_value("server", nullptr, "x", REG_KIND_INT, 4, &v, 0));
    for (const auto &e : fs::directory_iterator(reg_dir() + "/server")) fs::remove_all(e.path());
    // Set to 0 so that the 4 checked below can only come from the store.
    v = 0;
    EXPECT_EQ(REG_SUCCESS, reg_get_value("server", nullptr, "x", REG_KIND_INT, 4, &v));
    EXPECT_EQ(4, v);
}

// A recorded time reached through a symbolic link is not read.
TEST_F(Registry, TimeFileLinkIsNotFollowed) {
    tree.write_file("secret", "top secret\n");
    fs::create_directories(reg_dir() + "/server/s1");
    // The link stands exactly where the recorded time would be, and its target is readable, so
    // only the refusal to follow it can make the read fail.
    fs::create_symlink(tree.path("secret"), reg_dir() + "/server/s1/srvstart");
    char buf[REG_TIME_LEN] = "unchanged";
    // Any failure code will do; what counts is that nothing of the target reaches the buffer.
    EXPECT_NE(REG_SUCCESS, reg_get_localtime("server", "s1", "srvstart", buf));
    EXPECT_STREQ("unchanged", buf);
}

// Two processes rewrite one value with texts of different lengths while this
// one reads it: every read gives one whole text, and no temporary file stays.
TEST_F(Registry, ConcurrentWritersNeverLeaveATornValue) {
    // Different letters and lengths make every mixture visible: a text cut short, or one with the
    // tail of the other, equals neither a nor b.
    const std::string a(900, 'a'), b(300, 'b');
    const int rounds = 300;
    // Stored before the writers start, so a missing value during the reads would be a real
    // failure.
    ASSERT_EQ(REG_SUCCESS, set_text("rm", "r1", "shared", a));
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // k also serves as the lock flag further down: the first child writes a without the
            // lock, the second writes b with it. Reads must stay whole in both cases, because the
            // rename protects them and not the lock.
            const std::string &mine = k == 0 ? a : b;
            int bad = 0;
            for (int i = 0; i < rounds; ++i)
                if (reg_set_value("rm", "r1", "shared", REG_KIND_STRING, 1024, mine.c_str(), k) != REG_SUCCESS) ++bad;
            // _exit leaves the child at once, without running the fixture's cleanup on the tree
            // the parent still uses.
            _exit(bad == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    int reads = 0, torn = 0, failed = 0;
    // Reads until neither child is running, and at least once, so the reads overlap the writes for
    // as long as these last.
    for (;;) {
        int rc = 0;
        std::string got = get_text("rm", "r1", "shared", &rc);
        ++reads;
        if (rc != REG_SUCCESS) ++failed;
        else if (got != a && got != b) ++torn;
        int status = 0;
        bool running = false;
        // With WNOHANG, 0 means the child is still running. Once it has been collected, later
        // calls answer -1, which counts as finished.
        for (pid_t p : kids)
            if (waitpid(p, &status, WNOHANG) == 0) running = true;
        if (!running) break;
    }
    for (pid_t p : kids) {
        int status = 0;
        waitpid(p, &status, 0);
    }
    EXPECT_EQ(0, torn) << "of " << reads;
    EXPECT_EQ(0, failed) << "of " << reads;
    // Temporary files are made in .tmp and not beside the value, so both folders are checked.
    EXPECT_EQ(std::set<std::string>{"shared"}, files_below(reg_dir() + "/value/rm/resource/r1"));
    EXPECT_TRUE(files_below(reg_dir() + "/.tmp").empty());
}

// Deletes of a whole type while another process writes values of it without
// the lock: every write and every delete succeeds (each sees the other's
// folder come and go).
TEST_F(Registry, DeletesAndUnlockedWritesAtOnceBothSucceed) {
    const int rounds = 2000;
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int failed = 0;
        // Writes alternate between the common folder and that of r1, so the deletes meet both of
        // them coming back.
        for (int i = 0; i < rounds; ++i)
            if (reg_set_value("rc", i % 2 ? "r1" : nullptr, "x", REG_KIND_INT, 4, &i, 0) != REG_SUCCESS) ++failed;
        // An exit status keeps only 8 bits, so 256 failures would look like 0; the cap at 100
        // prevents that.
        _exit(failed > 100 ? 100 : failed);
    }
    int failed = 0, first = REG_SUCCESS;
    for (int i = 0; i < rounds; ++i) {
        // Every third round, starting with 0, removes only "x" from all folders of the type; the
        // others remove the whole type. So both ways of deleting run against the writer.
        int r = reg_delete("rc", nullptr, i % 3 ? nullptr : "x");
        // The count goes up only when r is a failure, and the code is kept only for the first one,
        // to be shown in the message below.
        if (r != REG_SUCCESS && failed++ == 0) first = r;
    }
    int status = 0;
    // Collects the writer before the results are checked, so no child is still writing when the
    // tree goes.
    ASSERT_EQ(writer, waitpid(writer, &status, 0));
    EXPECT_EQ(0, failed) << "first failure " << first;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "writes failed";
}

// A locked write waits while another holder has the registry lock; an
// unlocked write does not.
TEST_F(Registry, LockFlagWaitsForTheRegistryLock) {
    int v = 1;
    // A locked write comes first because the open below has no O_CREAT and needs the lock file to
    // be there already.
    ASSERT_EQ(REG_SUCCESS, reg_set("cluster", "isolate", REG_KIND_INT, 4, &v, 1));
    int fd = open((reg_dir() + "/.lock").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A flock belongs to the open file, not to the process, so it holds off any other open of the
    // same file, including those made by the children.
    ASSERT_EQ(0, flock(fd, LOCK_EX));

    pid_t unlocked = fork();
    ASSERT_GE(unlocked, 0);
    if (unlocked == 0) {
        close(fd);  // the lock stays with the parent's open file
        int x = 5;
        _exit(reg_set("cluster", "other", REG_KIND_INT, 4, &x, 0) == REG_SUCCESS ? 0 : 1);
    }
    int status = -1;
    // This wait has no time limit: if the unlocked write took the lock, the test would hang here.
    ASSERT_EQ(unlocked, waitpid(unlocked, &status, 0));  // finishes while the lock is held
    EXPECT_EQ(0, status);

    pid_t locked = fork();
    ASSERT_GE(locked, 0);
    if (locked == 0) {
        // Needed for more than tidiness: the inherited descriptor shares the parent's lock. If the
        // child kept it open, the parent's close would not release the lock and the child would
        // wait for itself.
        close(fd);
        int x = 2;
        _exit(reg_set("cluster", "isolate", REG_KIND_INT, 4, &x, 1) == REG_SUCCESS ? 0 : 1);
    }
    // Gives the child 300 ms to reach the lock. The 0 from waitpid then means it has not finished,
    // and the value read afterwards must still be the old 1.
    usleep(300 * 1000);
    EXPECT_EQ(0, waitpid(locked, &status, WNOHANG)) << "locked write did not wait";
    int got = 0;
    ASSERT_EQ(REG_SUCCESS, reg_get("cluster", "isolate", REG_KIND_INT, 4, &got));
    EXPECT_EQ(1, got);
    // This was the last descriptor of that open file, so the lock is released and the waiting
    // child can go on. Its 2 must be in place once it has ended.
    close(fd);  // release
    ASSERT_EQ(locked, waitpid(locked, &status, 0));
    EXPECT_EQ(0, status);
    ASSERT_EQ(REG_SUCCESS, reg_get("cluster", "isolate", REG_KIND_INT, 4, &got));
    EXPECT_EQ(2, got);
}

}  // namespace
