// The configuration library on real files of a throw-away install tree.
#include "vtqxml.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testtree.h"
#include "xml_tree.h"

namespace {

struct Str {
    int rc;
    std::string v;
};

Str get_str(const char *path, int size = 1024) {
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1), '\x7f');
    int sz = size;
    int rc = xmllib_get_value(path, VTQ_XMLTYPE_STRING, buf.data(), &sz);
    return {rc, rc == 0 ? std::string(buf.data()) : std::string()};
}

Str srv_str(const char *server, const char *path) {
    char buf[1024];
    int sz = sizeof buf;
    int rc = xmllib_get_srvsep_value(server, path, VTQ_XMLTYPE_STRING, buf, &sz);
    return {rc, rc == 0 ? std::string(buf) : std::string()};
}

int get_i32(const char *path, int32_t &v) {
    int sz = 4;
    return xmllib_get_value(path, VTQ_XMLTYPE_INT, &v, &sz);
}

int enum_names(const char *path, std::vector<std::string> &names) {
    names.clear();
    int size = 0;
    int rc = xmllib_enum_value(path, nullptr, &size);
    if (rc != VTQ_XMLERR_NOTENOUGH_SIZE) return rc;
    std::vector<char> buf(static_cast<size_t>(size) + 1);
    int size2 = size;
    rc = xmllib_enum_value(path, buf.data(), &size2);
    if (rc != 0) return rc;
    EXPECT_EQ(size2, size);
    for (int off = 0; off < size; off += VTQ_XML_ENUM_SLOT) names.emplace_back(buf.data() + off);
    return 0;
}

class XmlLib : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(xmllib_init("test"), 0); }
    void TearDown() override {
        while (xmllib_term() == 0) {
        }
    }
    vtq::test::InstallTree tree;
};

const char *kConfig = R"(
  <cluster><name>cluster1</name><comment>  two  blanks  </comment><empty/>
    <heartbeat><timeout>90000</timeout></heartbeat>
    <big>3000000000</big><mask>0x80000000</mask><neg>-12</neg><bad>12x</bad>
  </cluster>
  <server name="s1"><priority>0</priority></server>
  <server name="s2"><priority>1</priority></server>
  <server name="s3"><priority>2</priority></server>
  <group name="g1"><resource name="fip@fip1"/><resource name="exec@exec1"/></group>
  <monitor>
    <types name="psw"/><types name="ipw"/>
    <psw name="m1"><polling><interval>10</interval></polling></psw>
    <psw name="m2"/>
    <psw name="m3"/>
  </monitor>
)";

// ---- values ----

TEST_F(XmlLib, ValuesOfTheConfiguration) {
    tree.write_config(kConfig);
    ASSERT_EQ(xmllib_load_config(), 0);
    struct {
        const char *path;
        const char *value;
    } cases[] = {
        {"/root/cluster/name", "cluster1"},
        {"/root/cluster/comment", "  two  blanks  "},
        {"/root/cluster/empty", ""},
        {"/root/server@s2/priority", "1"},
        {"/root/monitor/psw@m1/polling/interval", "10"},
    };
    for (const auto &c : cases) {
        Str r = get_str(c.path);
        EXPECT_EQ(r.rc, 0) << c.path;
        EXPECT_EQ(r.v, c.value) << c.path;
    }
    // a section is not a value; a key nobody has is not configured
    EXPECT_EQ(get_str("/root/cluster").rc, VTQ_XMLERR_NOTEXIST_VALUE);
    EXPECT_EQ(get_str("/root/cluster/nothing").rc, VTQ_XMLERR_NOTEXIST_PATH);
    EXPECT_EQ(get_str("/root/server@s9/priority").rc, VTQ_XMLERR_NOTEXIST_PATH);
    EXPECT_EQ(get_str("/other/cluster/name").rc, VTQ_XMLERR_NOTEXIST_PATH);
    EXPECT_EQ(get_str("root/cluster/name").rc, VTQ_XMLERR_INVALID_PATH);
}

TEST_F(XmlLib, IntegersOfFourAndEightBytes) {
    tree.write_config(kConfig);
    ASSERT_EQ(xmllib_load_config(), 0);
    int32_t v = 0;
    ASSERT_EQ(get_i32("/root/cluster/heartbeat/timeout", v), 0);
    EXPECT_EQ(v, 90000);
    ASSERT_EQ(get_i32("/root/cluster/neg", v), 0);
    EXPECT_EQ(v, -12);
    ASSERT_EQ(get_i32("/root/cluster/mask", v), 0);
    EXPECT_EQ(static_cast<uint32_t>(v), 0x80000000u);

    // beyond int32: does not fit 4 bytes, asks for 8, and 8 bytes take it
    int32_t keep = 4711;
    int sz = 4;
    EXPECT_EQ(xmllib_get_value("/root/cluster/big", VTQ_XMLTYPE_INT, &keep, &sz), VTQ_XMLERR_NOTENOUGH_SIZE);
    EXPECT_EQ(sz, 8);
    EXPECT_EQ(keep, 4711);
    int64_t v64 = 0;
    sz = 8;
    ASSERT_EQ(xmllib_get_value("/root/cluster/big", VTQ_XMLTYPE_INT, &v64, &sz), 0);
    EXPECT_EQ(v64, 3000000000LL);
    sz = 8;
    ASSERT_EQ(xmllib_get_value("/root/cluster/neg", VTQ_XMLTYPE_INT, &v64, &sz), 0);
    EXPECT_EQ(v64, -12);

    // not a number: an error, buffer untouched
    keep = 4711;
    EXPECT_EQ(get_i32("/root/cluster/bad", keep), VTQ_XMLERR_INVALID_CONTENTS);
    EXPECT_EQ(keep, 4711);
    EXPECT_EQ(get_i32("/root/cluster/empty", keep), VTQ_XMLERR_INVALID_CONTENTS);
    EXPECT_EQ(keep, 4711);

    // size query and odd sizes
    sz = 0;
    EXPECT_EQ(xmllib_get_value("/root/cluster/neg", VTQ_XMLTYPE_INT, nullptr, &sz), VTQ_XMLERR_NOTENOUGH_SIZE);
    EXPECT_EQ(sz, 4);
    sz = 2;
    EXPECT_EQ(xmllib_get_value("/root/cluster/neg", VTQ_XMLTYPE_INT, &keep, &sz), VTQ_XMLERR_NOTENOUGH_SIZE);
    EXPECT_EQ(sz, 4);
    EXPECT_EQ(keep, 4711);
    sz = 4;
    EXPECT_EQ(xmllib_get_value("/root/cluster/neg", 7, &keep, &sz), VTQ_XMLERR_OTHER);
    EXPECT_EQ(xmllib_get_value("/root/cluster/neg", VTQ_XMLTYPE_INT, &keep, nullptr), VTQ_XMLERR_OTHER);
}

TEST_F(XmlLib, StringSizeIsTheBufferSize) {
    tree.write_config("<cluster><name>abcdef</name></cluster>");
    ASSERT_EQ(xmllib_load_config(), 0);
    // 6 characters fit 7 bytes exactly
    Str r = get_str("/root/cluster/name", 7);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.v, "abcdef");

    // 6 bytes are one short: the needed size comes back, the buffer stays
    char buf[16];
    std::memset(buf, 'X', sizeof buf);
    int sz = 6;
    EXPECT_EQ(xmllib_get_value("/root/cluster/name", VTQ_XMLTYPE_STRING, buf, &sz), VTQ_XMLERR_NOTENOUGH_SIZE);
    EXPECT_EQ(sz, 7);
    for (char c : buf) EXPECT_EQ(c, 'X');

    // size query
    sz = 0;
    EXPECT_EQ(xmllib_get_value("/root/cluster/name", VTQ_XMLTYPE_STRING, nullptr, &sz), VTQ_XMLERR_NOTENOUGH_SIZE);
    EXPECT_EQ(sz, 7);

    // success leaves the size as given (callers reuse it for the next read)
    sz = sizeof buf;
    EXPECT_EQ(xmllib_get_value("/root/cluster/name", VTQ_XMLTYPE_STRING, buf, &sz), 0);
    EXPECT_EQ(sz, static_cast<int>(sizeof buf));
    EXPECT_STREQ(buf, "abcdef");
}

TEST_F(XmlLib, FailedReadsLeaveTheBufferUntouched) {
    tree.write_config("<cluster><name>abc</name><n>1x</n></cluster>");
    ASSERT_EQ(xmllib_load_config(), 0);
    const char *paths[] = {"/root/cluster/none", "/root/cluster", "/root/cluster/..", "/root/cluster/n"};
    for (const char *p : paths) {
        for (int type : {VTQ_XMLTYPE_STRING, VTQ_XMLTYPE_INT}) {
            char buf[8];
            std::memset(buf, 'X', sizeof buf);
            int sz = type == VTQ_XMLTYPE_INT ? 4 : static_cast<int>(sizeof buf);
            int rc = xmllib_get_value(p, type, buf, &sz);
            if (type == VTQ_XMLTYPE_STRING && std::strcmp(p, "/root/cluster/n") == 0) {
                EXPECT_EQ(rc, 0);  // "1x" is a fine string
                continue;
            }
            EXPECT_NE(rc, 0) << p;
            for (char c : buf) EXPECT_EQ(c, 'X') << p;
        }
    }
}

// ---- policies ----

const char *kPsw = R"(
  <psw><log><level>4</level><size>1000000</size></log></psw>
  <monitor>
    <psw><polling><interval>60</interval><timeout>120</timeout></polling><target>none</target></psw>
    <psw name="m2"><polling><interval>30</interval></polling></psw>
  </monitor>
)";

TEST_F(XmlLib, PolicyDefaultsAndTheUnnamedTemplate) {
    tree.write_config(kConfig);
    tree.write_policy("psw", kPsw);
    ASSERT_EQ(xmllib_load_config(), 0);
    EXPECT_EQ(get_str("/root/monitor/psw@m1/polling/timeout").rc, VTQ_XMLERR_NOTEXIST_PATH);  // not loaded yet
    ASSERT_EQ(xmllib_load_policy("psw"), 0);
    struct {
        const char *path;
        const char *value;
    } cases[] = {
        {"/root/monitor/psw@m1/polling/interval", "10"},   // configured
        {"/root/monitor/psw@m1/polling/timeout", "120"},   // template default
        {"/root/monitor/psw@m3/polling/interval", "60"},   // template default
        {"/root/monitor/psw@m2/polling/interval", "30"},   // named policy element wins
        {"/root/monitor/psw@any/target", "none"},          // any selector, even unconfigured
        {"/root/psw/log/level", "4"},
    };
    for (const auto &c : cases) {
        Str r = get_str(c.path);
        EXPECT_EQ(r.rc, 0) << c.path;
        EXPECT_EQ(r.v, c.value) << c.path;
    }
    EXPECT_EQ(get_str("/root/monitor/psw@m1/polling/nothing").rc, VTQ_XMLERR_NOTEXIST_PATH);
    // the named policy element wins: what it lacks is not taken from the template
    EXPECT_EQ(get_str("/root/monitor/psw@m2/polling/timeout").rc, VTQ_XMLERR_NOTEXIST_PATH);
}

TEST_F(XmlLib, PolicyDefaultsWithoutAConfiguration) {
    tree.write_policy("psw", kPsw);
    EXPECT_EQ(get_str("/root/psw/log/level").rc, VTQ_XMLERR_NOT_LOAD);  // nothing loaded
    ASSERT_EQ(xmllib_load_policy("psw"), 0);
    int32_t v = 0;
    ASSERT_EQ(get_i32("/root/psw/log/size", v), 0);
    EXPECT_EQ(v, 1000000);
    // a key no policy has, with no configuration to ask: not loaded
    EXPECT_EQ(get_str("/root/dummyconf").rc, VTQ_XMLERR_NOT_LOAD);
}

TEST_F(XmlLib, PoliciesAreSearchedInLoadOrder) {
    tree.write_config("");
    tree.write_policy("a", "<x><v>from-a</v></x>");
    tree.write_policy("b", "<x><v>from-b</v><w>only-b</w></x>");
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(xmllib_load_policy("b"), 0);
    ASSERT_EQ(xmllib_load_policy("a"), 0);
    EXPECT_EQ(get_str("/root/x/v").v, "from-b");
    EXPECT_EQ(get_str("/root/x/w").v, "only-b");
    unsigned long serial = xmllib_config_serial();
    ASSERT_EQ(xmllib_unload_policy("b"), 0);
    EXPECT_NE(xmllib_config_serial(), serial) << "an unloaded policy left the serial as it was";
    EXPECT_EQ(get_str("/root/x/v").v, "from-a");
    EXPECT_EQ(get_str("/root/x/w").rc, VTQ_XMLERR_NOTEXIST_PATH);
}

TEST_F(XmlLib, PoliciesAreReferenceCounted) {
    tree.write_policy("rm", "<rm><x>1</x></rm>");
    ASSERT_EQ(xmllib_load_policy("rm"), 0);
    ASSERT_EQ(xmllib_load_policy("rm"), 0);
    // a second load does not read the file again
    tree.write_policy("rm", "<rm><x>2</x></rm>");
    ASSERT_EQ(xmllib_unload_policy("rm"), 0);
    EXPECT_EQ(get_str("/root/rm/x").v, "1");
    ASSERT_EQ(xmllib_unload_policy("rm"), 0);
    EXPECT_EQ(get_str("/root/rm/x").rc, VTQ_XMLERR_NOT_LOAD);
    EXPECT_EQ(xmllib_unload_policy("rm"), VTQ_XMLERR_NOT_LOAD);
    // loaded afresh after the last unload
    ASSERT_EQ(xmllib_load_policy("rm"), 0);
    EXPECT_EQ(get_str("/root/rm/x").v, "2");
}

TEST_F(XmlLib, ConfigurationLoadsAreCounted) {
    tree.write_config("<cluster><name>a</name></cluster>");
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(xmllib_unload_config(), 0);
    EXPECT_EQ(get_str("/root/cluster/name").v, "a");
    ASSERT_EQ(xmllib_unload_config(), 0);
    EXPECT_EQ(get_str("/root/cluster/name").rc, VTQ_XMLERR_NOT_LOAD);
    EXPECT_EQ(xmllib_unload_config(), VTQ_XMLERR_NOT_LOAD);
    EXPECT_EQ(xmllib_reload_config(), VTQ_XMLERR_NOT_LOAD);
}

// ---- files that cannot be used ----

TEST_F(XmlLib, BrokenFilesChangeNothing) {
    const char *broken[] = {
        "<root><cluster><name>x</name></cluster>",                  // not closed
        "<root><cluster><name>x</nam></cluster></root>",            // mismatched
        "<other><cluster><name>x</name></cluster></other>",         // not <root>
        "<!DOCTYPE root [<!ENTITY e \"x\">]><root><cluster><name>&e;</name></cluster></root>",
        "<root><cluster><name>&undefined;</name></cluster></root>",
        "",
    };
    for (const char *doc : broken) {
        SCOPED_TRACE(doc);
        // first load: error, nothing loaded
        tree.write_file("etc/vtq.conf", doc);
        EXPECT_EQ(xmllib_load_config(), VTQ_XMLERR_INVALID_XML);
        EXPECT_EQ(get_str("/root/cluster/name").rc, VTQ_XMLERR_NOT_LOAD);
        EXPECT_EQ(xmllib_unload_config(), VTQ_XMLERR_NOT_LOAD);
        char why[512];
        EXPECT_EQ(xmllib_last_error(why, sizeof why), 0);
        EXPECT_NE(std::strstr(why, "vtq.conf"), nullptr) << why;

        // reload: error, the old tree stays whole
        tree.write_config("<cluster><name>good</name></cluster>");
        ASSERT_EQ(xmllib_load_config(), 0);
        tree.write_file("etc/vtq.conf", doc);
        EXPECT_EQ(xmllib_reload_config(), VTQ_XMLERR_INVALID_XML);
        EXPECT_EQ(get_str("/root/cluster/name").v, "good");
        ASSERT_EQ(xmllib_unload_config(), 0);

        // a policy: error, not loaded
        tree.write_file("etc/policy/bad.xml", doc);
        EXPECT_EQ(xmllib_load_policy("bad"), VTQ_XMLERR_INVALID_XML);
        EXPECT_EQ(xmllib_unload_policy("bad"), VTQ_XMLERR_NOT_LOAD);
    }
}

TEST_F(XmlLib, MissingFilesAreAnError) {
    EXPECT_EQ(xmllib_load_config(), VTQ_XMLERR_OTHER);
    EXPECT_EQ(xmllib_load_policy("nosuch"), VTQ_XMLERR_OTHER);
    EXPECT_EQ(get_str("/root/cluster/name").rc, VTQ_XMLERR_NOT_LOAD);

    tree.write_config("<cluster><name>a</name></cluster>");
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(unlink(tree.path("etc/vtq.conf").c_str()), 0);
    EXPECT_EQ(xmllib_reload_config(), VTQ_XMLERR_OTHER);
    EXPECT_EQ(get_str("/root/cluster/name").v, "a");
}

// A FIFO or a folder in the place of the configuration or of a policy is
// refused at once: a reader is never held in open() waiting for a writer.
// Should a call block all the same, the test opens the FIFO for writing
// after its limit, which releases the reader, and fails.
TEST_F(XmlLib, OnlyRegularFilesAreRead) {
    tree.write_config("<cluster><name>a</name></cluster>");
    ASSERT_EQ(xmllib_load_config(), 0);
    const std::string conf = tree.path("etc/vtq.conf");
    const std::string policy = tree.path("etc/policy/fifo.xml");
    ASSERT_EQ(unlink(conf.c_str()), 0);
    ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(policy.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(tree.path("etc/policy/dir.xml").c_str(), 0700), 0);

    auto bounded = [](const std::string &fifo, const std::function<int()> &call) {
        std::atomic<bool> done{false};
        int rc = -1;
        std::thread t([&] {
            rc = call();
            done = true;
        });
        for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool blocked = !done;
        if (blocked) {
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
        t.join();
        EXPECT_FALSE(blocked) << "held in open() by " << fifo;
        return rc;
    };
    char why[512] = "";
    EXPECT_EQ(bounded(conf,
                      [&why] {
                          int rc = xmllib_reload_config();
                          xmllib_last_error(why, sizeof why);  // the error is the calling thread's
                          return rc;
                      }),
              VTQ_XMLERR_OTHER);
    EXPECT_NE(std::strstr(why, "not a regular file"), nullptr) << why;
    EXPECT_EQ(get_str("/root/cluster/name").v, "a");  // the loaded tree stays
    ASSERT_EQ(xmllib_unload_config(), 0);
    EXPECT_EQ(bounded(conf, [] { return xmllib_load_config(); }), VTQ_XMLERR_OTHER);
    EXPECT_EQ(bounded(policy, [] { return xmllib_load_policy("fifo"); }), VTQ_XMLERR_OTHER);
    EXPECT_EQ(xmllib_load_policy("dir"), VTQ_XMLERR_OTHER);
}

TEST_F(XmlLib, ReloadSeesEveryRewriteEvenOfTheSameSize) {
    // Rewrites follow each other within one tick of the file system's clock
    // and keep the size: only the bytes tell them apart.
    // The serial (what caches of worked-out values are kept under) moves
    // exactly when the bytes do.
    const char *values[] = {"a1", "a1", "a2", "a1", "b1"};
    tree.write_config("<cluster><name>a1</name></cluster>");
    ASSERT_EQ(xmllib_load_config(), 0);
    std::string last = "a1";
    for (const char *v : values) {
        SCOPED_TRACE(v);
        unsigned long serial = xmllib_config_serial();
        tree.write_config(std::string("<cluster><name>") + v + "</name></cluster>");
        ASSERT_EQ(xmllib_reload_config(), 0);
        EXPECT_EQ(get_str("/root/cluster/name").v, v);
        EXPECT_EQ(xmllib_config_serial() != serial, last != v);
        last = v;
    }
    // A broken file after an unchanged reload still leaves the last good tree.
    unsigned long serial = xmllib_config_serial();
    tree.write_file("etc/vtq.conf", "<root><cluster>");
    EXPECT_EQ(xmllib_reload_config(), VTQ_XMLERR_INVALID_XML);
    EXPECT_EQ(get_str("/root/cluster/name").v, "b1");
    EXPECT_EQ(xmllib_config_serial(), serial);
    ASSERT_EQ(xmllib_unload_config(), 0);
}

// An unchanged configuration costs a reload one stat, not a read; rewrites
// are still seen, also those that keep the size and the modification time.
TEST_F(XmlLib, SettledUnchangedFileIsNotReadAgainButRewritesAreSeen) {
    // Shorten the margin a change must lie back (the default is two seconds)
    // so the file settles within the test.
    struct Settle {
        Settle() { vtq::xml::set_settle_ns(1'000'000); }
        ~Settle() { vtq::xml::set_settle_ns(vtq::xml::kDefaultSettleNs); }
    } settle;
    const std::string conf = tree.path("etc/vtq.conf");
    tree.write_config("<cluster><name>a1</name></cluster>");
    ASSERT_EQ(xmllib_load_config(), 0);
    usleep(20 * 1000);
    ASSERT_EQ(xmllib_reload_config(), 0);  // reads once more: now the change lies back far enough
    unsigned long reads = vtq::xml::file_reads();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(xmllib_reload_config(), 0);
    EXPECT_EQ(vtq::xml::file_reads(), reads) << "an unchanged, settled file was read again";
    EXPECT_EQ(get_str("/root/cluster/name").v, "a1");

    // Same size, modification time put back: the change time still differs.
    struct stat before;
    ASSERT_EQ(stat(conf.c_str(), &before), 0);
    tree.write_config("<cluster><name>a2</name></cluster>");
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, conf.c_str(), times, 0), 0);
    ASSERT_EQ(xmllib_reload_config(), 0);
    EXPECT_EQ(get_str("/root/cluster/name").v, "a2");

    // Another file of the same size and times renamed over it.
    usleep(20 * 1000);
    ASSERT_EQ(xmllib_reload_config(), 0);
    ASSERT_EQ(stat(conf.c_str(), &before), 0);
    tree.write_file("etc/vtq.conf.new", "<root><cluster><name>a3</name></cluster></root>");
    struct timespec same[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.path("etc/vtq.conf.new").c_str(), same, 0), 0);
    ASSERT_EQ(rename(tree.path("etc/vtq.conf.new").c_str(), conf.c_str()), 0);
    ASSERT_EQ(xmllib_reload_config(), 0);
    EXPECT_EQ(get_str("/root/cluster/name").v, "a3");
    ASSERT_EQ(xmllib_unload_config(), 0);
}

// A file changed within the margin is read on every reload, so a rewrite in
// the same tick of the file system's clock (same size, same times) is seen.
TEST_F(XmlLib, YoungFileIsReadOnEveryReload) {
    tree.write_config("<cluster><name>b1</name></cluster>");
    ASSERT_EQ(xmllib_load_config(), 0);
    unsigned long reads = vtq::xml::file_reads();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(xmllib_reload_config(), 0);
    EXPECT_EQ(vtq::xml::file_reads(), reads + 3);
    // Rewrites right after each other, mostly within one clock tick.
    for (const char *v : {"b2", "b3", "b2", "b4"}) {
        SCOPED_TRACE(v);
        tree.write_config(std::string("<cluster><name>") + v + "</name></cluster>");
        ASSERT_EQ(xmllib_reload_config(), 0);
        EXPECT_EQ(get_str("/root/cluster/name").v, v);
    }
    ASSERT_EQ(xmllib_unload_config(), 0);
}

// Lookups among many siblings (where the library keeps an index of them)
// answer as among few: the first match in document order, names literally.
TEST_F(XmlLib, LookupsAmongManySiblings) {
    for (int many : {3, 40}) {
        SCOPED_TRACE(many);
        std::string body = "<cluster><name>first</name></cluster><cluster><name>second</name></cluster>";
        for (int i = 0; i < many; ++i)
            body += "<group name=\"g" + std::to_string(i) + "\"><v>" + std::to_string(i) + "</v></group>";
        body += "<group name=\"g1\"><v>dup</v></group><group><v>unnamed</v></group>";
        body += "<group name=\"G1\"><v>upper</v></group>";
        tree.write_config(body);
        ASSERT_EQ(xmllib_load_config(), 0);
        struct {
            const char *path;
            int rc;
            const char *v;
        } cases[] = {
            {"/root/cluster/name", 0, "first"},
            {"/root/group@g0/v", 0, "0"},
            {"/root/group@g1/v", 0, "1"},  // the first of two of that name
            {"/root/group@G1/v", 0, "upper"},
            {"/root/group/v", 0, "unnamed"},  // no selector: the unnamed group
            {"/root/group@g2/v", many > 2 ? 0 : VTQ_XMLERR_NOTEXIST_PATH, "2"},
            {"/root/group@nosuch/v", VTQ_XMLERR_NOTEXIST_PATH, ""},
            {"/root/nosuch", VTQ_XMLERR_NOTEXIST_PATH, ""},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.path);
            Str r = get_str(c.path);
            EXPECT_EQ(r.rc, c.rc);
            if (c.rc == 0) {
                EXPECT_EQ(r.v, c.v);
            }
        }
        std::vector<std::string> names;
        ASSERT_EQ(enum_names("/root/group", names), 0);
        EXPECT_EQ(names.size(), static_cast<size_t>(many + 2));
        ASSERT_EQ(xmllib_unload_config(), 0);
    }
}

TEST_F(XmlLib, AStepWithoutANameTakesTheUnnamedElementInEitherOrder) {
    const std::string named = "<lbpp name=\"pp1\"><parameters><port>1</port></parameters></lbpp>"
                              "<lbpp name=\"pp2\"><parameters><port>2</port></parameters></lbpp>";
    const std::string unnamed = "<lbpp><parameters><timeout>7</timeout><port>9</port></parameters></lbpp>";
    struct Case {
        const char *what;
        std::string body;
        const char *timeout;  // /root/resource/lbpp/parameters/timeout, none: not configured
        const char *port;     // /root/resource/lbpp/parameters/port
    };
    const std::vector<Case> cases = {
        {"unnamed after the named", named + unnamed, "7", "9"},
        {"unnamed before the named", unnamed + named, "7", "9"},
        {"named only: the first of that name", named, nullptr, "1"},
    };
    for (int many : {0, 20}) {  // without and with the sibling index
        std::string filler;
        for (int i = 0; i < many; ++i) filler += "<other name=\"o" + std::to_string(i) + "\"/>";
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (many ? ", many siblings" : ""));
            tree.write_config("<resource>" + filler + c.body + "</resource>");
            ASSERT_EQ(xmllib_load_config(), 0);
            Str t = get_str("/root/resource/lbpp/parameters/timeout");
            if (c.timeout == nullptr) {
                EXPECT_EQ(t.rc, VTQ_XMLERR_NOTEXIST_PATH);
            } else {
                EXPECT_EQ(t.rc, 0);
                EXPECT_EQ(t.v, c.timeout);
            }
            EXPECT_EQ(get_str("/root/resource/lbpp/parameters/port").v, c.port);
            // a selector still takes its own element only
            EXPECT_EQ(get_str("/root/resource/lbpp@pp2/parameters/port").v, "2");
            EXPECT_EQ(get_str("/root/resource/lbpp@pp1/parameters/timeout").rc, VTQ_XMLERR_NOTEXIST_PATH);
            ASSERT_EQ(xmllib_unload_config(), 0);
        }
    }
}

// ---- names from outside ----

TEST_F(XmlLib, SelectorsAreMatchedLiterally) {
    tree.write_config(R"(
      <server name="s1"><priority>1</priority><device name="0"><info>d0</info></device></server>
      <server name="s2"><priority>2</priority></server>
      <server name='q"x'><priority>7</priority></server>
      <server><priority>9</priority></server>)");
    tree.write_policy("srv", "<server><priority>99</priority><weight>5</weight></server>");
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(xmllib_load_policy("srv"), 0);
    struct {
        const char *name;
        int rc;
        const char *value;
    } cases[] = {
        {"s2", 0, "2"},
        {"q\"x", 0, "7"},
        {"S2", 0, "99"},                    // no such server: only the policy's template
        {"s2\" or @name=\"s1", 0, "99"},
        {"s2 ", 0, "99"},
        {"s1/../s2", VTQ_XMLERR_INVALID_PATH, ""},
        {"..", VTQ_XMLERR_INVALID_PATH, ""},
        {".", VTQ_XMLERR_INVALID_PATH, ""},
        {"*", VTQ_XMLERR_INVALID_PATH, ""},
        {"s*", VTQ_XMLERR_INVALID_PATH, ""},
        {"", VTQ_XMLERR_INVALID_PATH, ""},
        {"s1\n", VTQ_XMLERR_INVALID_PATH, ""},
    };
    for (const auto &c : cases) {
        std::string path = std::string("/root/server@") + c.name + "/priority";
        Str r = get_str(path.c_str());
        EXPECT_EQ(r.rc, c.rc) << path;
        EXPECT_EQ(r.v, c.value) << path;
        // the same name as a server of a per-server read
        Str s = srv_str(c.name, "/root/server@s2/priority");
        if (std::strchr(c.name, '/') || c.rc != 0) {
            EXPECT_EQ(s.rc, VTQ_XMLERR_INVALID_PATH) << c.name;
            EXPECT_EQ(xmllib_check_name(c.name), VTQ_XMLERR_INVALID_PATH) << c.name;
        } else {
            EXPECT_EQ(s.v, "2") << c.name;  // no per-server element: the common value
            EXPECT_EQ(xmllib_check_name(c.name), 0) << c.name;
        }
    }
    // an unnamed configuration element is not a template: server@s2 has no weight
    EXPECT_EQ(get_str("/root/server@s2/weight").v, "5");  // from the policy
    // "/" inside a name is only caught by the caller: xmllib_check_name
    EXPECT_EQ(xmllib_check_name("s1/device@0"), VTQ_XMLERR_INVALID_PATH);
    EXPECT_EQ(xmllib_check_name(nullptr), VTQ_XMLERR_INVALID_PATH);
}

TEST_F(XmlLib, PolicyNamesNeverReachAnotherFile) {
    // files a crafted name might try to reach
    tree.write_file("etc/evil.xml", "<root><x>evil</x></root>");
    tree.write_file("etc/policy/sub/evil.xml", "<root><x>evil</x></root>");
    tree.write_file("etc/policy/.evil.xml", "<root><x>evil</x></root>");
    tree.write_file("etc/policy/..xml", "<root><x>evil</x></root>");
    for (const char *name : {"../evil", "sub/evil", ".evil", ".", "..", "", "/etc/passwd", "evil*", "a\nb"})
        EXPECT_EQ(xmllib_load_policy(name), VTQ_XMLERR_INVALID_PATH) << name;
    EXPECT_EQ(xmllib_load_policy(nullptr), VTQ_XMLERR_INVALID_PATH);
    EXPECT_EQ(get_str("/root/x").rc, VTQ_XMLERR_NOT_LOAD);
}

// ---- per-server values ----

TEST_F(XmlLib, PerServerValuesFallBackToTheCommonValue) {
    tree.write_config(R"(
      <cluster><name>c1</name></cluster>
      <monitor><ipw name="m1">
        <polling><interval>10</interval></polling>
        <server name="s1"><polling><interval>20</interval></polling></server>
      </ipw></monitor>)");
    tree.write_policy("ipw", "<monitor><ipw><polling><timeout>60</timeout><interval>5</interval></polling></ipw></monitor>");
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(xmllib_load_policy("ipw"), 0);
    EXPECT_EQ(srv_str("s1", "/root/monitor/ipw@m1/polling/interval").v, "20");
    EXPECT_EQ(srv_str("s2", "/root/monitor/ipw@m1/polling/interval").v, "10");
    EXPECT_EQ(srv_str("s1", "/root/monitor/ipw@m1/polling/timeout").v, "60");
    EXPECT_EQ(srv_str("s1", "/root/cluster/name").v, "c1");  // no object step: common value
    EXPECT_EQ(srv_str("s1", "/root/monitor/ipw@m1/polling/none").rc, VTQ_XMLERR_NOTEXIST_PATH);
    EXPECT_EQ(srv_str(nullptr, "/root/cluster/name").rc, VTQ_XMLERR_INVALID_PATH);
    int32_t v = 0;
    int sz = 4;
    ASSERT_EQ(xmllib_get_srvsep_value("s1", "/root/monitor/ipw@m1/polling/interval", VTQ_XMLTYPE_INT, &v, &sz), 0);
    EXPECT_EQ(v, 20);
}

TEST_F(XmlLib, PerServerValuesSitBelowTheObject) {
    // A server's own address list of an IP monitor, and a resource parameter
    // with a server's own value: both below the object step.
    tree.write_config(R"(
      <monitor><ipw name="m1">
        <parameters><list name="a"><ip>127.0.0.10</ip></list></parameters>
        <server name="s1"><parameters>
          <list name="a"><ip>127.0.0.11</ip></list>
          <list name="b"><ip>127.0.0.12</ip></list>
        </parameters></server>
      </ipw></monitor>
      <resource><fip name="f1">
        <parameters><ip>127.0.0.20</ip></parameters>
        <server name="s2"><parameters><ip>127.0.0.22</ip></parameters></server>
      </fip></resource>)");
    ASSERT_EQ(xmllib_load_config(), 0);
    struct {
        const char *server, *path;
        int rc;
        const char *value;
    } cases[] = {
        {"s1", "/root/monitor/ipw@m1/parameters/list@a/ip", 0, "127.0.0.11"},
        {"s1", "/root/monitor/ipw@m1/parameters/list@b/ip", 0, "127.0.0.12"},  // only in s1's list
        {"s2", "/root/monitor/ipw@m1/parameters/list@a/ip", 0, "127.0.0.10"},
        {"s2", "/root/monitor/ipw@m1/parameters/list@b/ip", VTQ_XMLERR_NOTEXIST_PATH, ""},
        {"s2", "/root/resource/fip@f1/parameters/ip", 0, "127.0.0.22"},
        {"s1", "/root/resource/fip@f1/parameters/ip", 0, "127.0.0.20"},
    };
    for (const auto &c : cases) {
        Str r = srv_str(c.server, c.path);
        EXPECT_EQ(r.rc, c.rc) << c.server << " " << c.path;
        EXPECT_EQ(r.v, c.value) << c.server << " " << c.path;
    }
    // The server's own list is listed at its own path.
    std::vector<std::string> names;
    ASSERT_EQ(enum_names("/root/monitor/ipw@m1/server@s1/parameters/list", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// ---- enumerations ----

TEST_F(XmlLib, EnumerationsInDocumentOrder) {
    tree.write_config(kConfig);
    ASSERT_EQ(xmllib_load_config(), 0);
    std::vector<std::string> names;
    ASSERT_EQ(enum_names("/root/server", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"s1", "s2", "s3"}));
    ASSERT_EQ(enum_names("/root/group@g1/resource", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"fip@fip1", "exec@exec1"}));
    ASSERT_EQ(enum_names("/root/monitor/types", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"psw", "ipw"}));
    ASSERT_EQ(enum_names("/root/monitor/psw", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"m1", "m2", "m3"}));

    EXPECT_EQ(enum_names("/root/heartbeat/types", names), VTQ_XMLERR_NOTEXIST_PATH);
    EXPECT_EQ(enum_names("/root/group@g9/resource", names), VTQ_XMLERR_NOTEXIST_PATH);
    EXPECT_EQ(enum_names("/root/server@s1", names), VTQ_XMLERR_INVALID_PATH);

    // elements without names: configured, but an empty list
    int size = 99;
    EXPECT_EQ(xmllib_enum_value("/root/cluster/name", nullptr, &size), VTQ_XMLERR_NOTENOUGH_SIZE);
    EXPECT_EQ(size, 0);
}

TEST_F(XmlLib, EnumerationSizes) {
    tree.write_config(kConfig);
    ASSERT_EQ(xmllib_load_config(), 0);
    int size = 0;
    ASSERT_EQ(xmllib_enum_value("/root/server", nullptr, &size), VTQ_XMLERR_NOTENOUGH_SIZE);
    EXPECT_EQ(size, 3 * VTQ_XML_ENUM_SLOT);

    // too small: the needed size, buffer untouched
    std::vector<char> buf(4 * VTQ_XML_ENUM_SLOT, 'X');
    size = 2 * VTQ_XML_ENUM_SLOT + 255;
    EXPECT_EQ(xmllib_enum_value("/root/server", buf.data(), &size), VTQ_XMLERR_NOTENOUGH_SIZE);
    EXPECT_EQ(size, 3 * VTQ_XML_ENUM_SLOT);
    for (char c : buf) ASSERT_EQ(c, 'X');

    // larger than needed: the slots are written, the rest is not; size is the bytes used
    size = static_cast<int>(buf.size());
    ASSERT_EQ(xmllib_enum_value("/root/server", buf.data(), &size), 0);
    EXPECT_EQ(size, 3 * VTQ_XML_ENUM_SLOT);
    EXPECT_STREQ(buf.data() + VTQ_XML_ENUM_SLOT, "s2");
    EXPECT_EQ(buf[VTQ_XML_ENUM_SLOT + 2], '\0');
    EXPECT_EQ(buf[2 * VTQ_XML_ENUM_SLOT - 1], '\0');  // slots are NUL-padded
    EXPECT_EQ(buf[3 * VTQ_XML_ENUM_SLOT], 'X');
    EXPECT_EQ(xmllib_enum_value("/root/server", buf.data(), nullptr), VTQ_XMLERR_OTHER);
}

TEST_F(XmlLib, EnumerationNamesMustFitASlot) {
    std::string n255(255, 'a'), n256(256, 'b');
    tree.write_config("<ok name=\"" + n255 + "\"/><long name=\"" + n256 + "\"/>");
    ASSERT_EQ(xmllib_load_config(), 0);
    std::vector<std::string> names;
    ASSERT_EQ(enum_names("/root/ok", names), 0);
    EXPECT_EQ(names, std::vector<std::string>{n255});
    EXPECT_EQ(enum_names("/root/long", names), VTQ_XMLERR_INVALID_CONTENTS);
}

TEST_F(XmlLib, EnumerationFallsBackToNamedPolicyElements) {
    tree.write_config("<cluster/>");
    tree.write_policy("cl", R"(<cluster><mail><smtp><smtpsrv name="mx1"/><smtpsrv name="mx2"/></smtp></mail></cluster>
                              <monitor><psw><polling/></psw></monitor>)");
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(xmllib_load_policy("cl"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(enum_names("/root/cluster/mail/smtp/smtpsrv", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"mx1", "mx2"}));
    // the unnamed template is no entry of a list
    EXPECT_EQ(enum_names("/root/monitor/psw", names), VTQ_XMLERR_NOTEXIST_PATH);
}

// A name lookup answers what a listing would: listed, a list without the
// name, or the listing's own failure, over the configuration, named policy
// elements and unnamed policy templates, with and without the sibling index.
TEST_F(XmlLib, NameLookupAnswersAsTheListing) {
    std::string many;
    for (int i = 0; i < 40; ++i) many += "<exec name=\"e" + std::to_string(i) + "\"/>";
    const std::string n256(256, 'z');
    tree.write_config("<resource><types name=\"exec\"/><types name=\"fip\"/>" + many +
                      "<fip name=\"f1\"/><fip name=\"f2\"/><disk/></resource>"
                      "<monitor><types name=\"psw\"/><psw name=\"m1\"/></monitor>"
                      "<big>" + many + "<exec/><exec name=\"" + n256 + "\"/></big>"
                      "<few><fip name=\"ok\"/><fip name=\"" + n256 + "\"/></few>");
    tree.write_policy("p1", R"(<monitor><userw><polling/></userw><genw name="gw1"/></monitor>
                               <resource><disk name="d1"/><vm><parameters/></vm></resource>
                               <cluster><smtpsrv name="mx1"/></cluster>)");
    tree.write_policy("p2", R"(<monitor><userw name="uw1"/><genw name="gw2"/></monitor>
                               <resource><vm name="vm1"/></resource>)");
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(xmllib_load_policy("p1"), 0);
    ASSERT_EQ(xmllib_load_policy("p2"), 0);

    struct Case {
        const char *path;
        std::string name;
        int want;
    };
    const Case cases[] = {
        {"/root/resource/exec", "e0", 0},                        // first of an indexed list
        {"/root/resource/exec", "e39", 0},                       // last of it
        {"/root/resource/exec", "e40", VTQ_XMLERR_NOTEXIST_VALUE},
        {"/root/resource/exec", "E1", VTQ_XMLERR_NOTEXIST_VALUE},
        {"/root/resource/fip", "f2", 0},
        {"/root/resource/fip", "e1", VTQ_XMLERR_NOTEXIST_VALUE},  // exists under another type
        {"/root/resource/types", "fip", 0},
        {"/root/resource/disk", "d1", VTQ_XMLERR_NOTEXIST_VALUE}, // configured unnamed: no policy fallback
        {"/root/resource/vm", "vm1", 0},                          // p1 has only a template, p2 names it
        {"/root/resource/vm", "parameters", VTQ_XMLERR_NOTEXIST_VALUE},
        {"/root/monitor/psw", "m1", 0},
        {"/root/monitor/userw", "uw1", 0},                        // template in p1, named in p2
        {"/root/monitor/genw", "gw1", 0},                         // first policy with named ones wins
        {"/root/monitor/genw", "gw2", VTQ_XMLERR_NOTEXIST_VALUE},
        {"/root/monitor/ipw", "m1", VTQ_XMLERR_NOTEXIST_PATH},
        {"/root/cluster/smtpsrv", "mx1", 0},
        {"/root/nothing/here", "x", VTQ_XMLERR_NOTEXIST_PATH},
        {"/root/big/exec", "e3", VTQ_XMLERR_INVALID_CONTENTS},    // a sibling's name fits no slot
        {"/root/few/fip", "ok", VTQ_XMLERR_INVALID_CONTENTS},
        {"/root/resource/exec@e1", "e1", VTQ_XMLERR_INVALID_PATH},
        {"relative/path", "e1", VTQ_XMLERR_INVALID_PATH},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.name);
        std::vector<std::string> names;
        int listed = enum_names(c.path, names);
        int expect = listed;
        if (listed == 0) {
            expect = VTQ_XMLERR_NOTEXIST_VALUE;
            for (const auto &n : names)
                if (n == c.name) expect = 0;
        }
        EXPECT_EQ(expect, c.want) << "the table disagrees with the listing";
        EXPECT_EQ(xmllib_find_name(c.path, c.name.c_str()), expect);
    }
    EXPECT_EQ(xmllib_find_name("/root/resource/exec", nullptr), VTQ_XMLERR_OTHER);
}

TEST_F(XmlLib, NameLookupWithoutAConfiguration) {
    tree.write_policy("p1", R"(<monitor><genw name="gw1"/><userw/></monitor>)");
    EXPECT_EQ(xmllib_find_name("/root/monitor/genw", "gw1"), VTQ_XMLERR_NOT_LOAD);
    ASSERT_EQ(xmllib_load_policy("p1"), 0);
    EXPECT_EQ(xmllib_find_name("/root/monitor/genw", "gw1"), 0);
    EXPECT_EQ(xmllib_find_name("/root/monitor/genw", "gw2"), VTQ_XMLERR_NOTEXIST_VALUE);
    EXPECT_EQ(xmllib_find_name("/root/monitor/userw", "x"), VTQ_XMLERR_NOT_LOAD);
}

// ---- reload while other threads read ----

TEST_F(XmlLib, ReloadWhileOthersRead) {
    // two versions that differ in every value the readers look at
    std::string a_name(300, 'a'), b_name(700, 'b');
    auto version = [&](bool a) {
        std::string s = "<cluster><name>" + (a ? a_name : b_name) + "</name><n>" + (a ? "1" : "2") + "</n></cluster>";
        for (int i = 0; i < (a ? 3 : 5); ++i) s += "<server name=\"" + std::string(a ? "a" : "b") + std::to_string(i) + "\"/>";
        return s;
    };
    tree.write_config(version(true));
    tree.write_policy("p", "<cluster><dflt>d</dflt></cluster>");
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(xmllib_load_policy("p"), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            char buf[1024];
            std::vector<char> slots(8 * VTQ_XML_ENUM_SLOT);
            while (!stop.load()) {
                int sz = sizeof buf;
                if (xmllib_get_value("/root/cluster/name", VTQ_XMLTYPE_STRING, buf, &sz) != 0 ||
                    (buf != a_name && buf != b_name))
                    ++bad;
                int32_t n = 0;
                sz = 4;
                if (xmllib_get_value("/root/cluster/n", VTQ_XMLTYPE_INT, &n, &sz) != 0 || (n != 1 && n != 2)) ++bad;
                sz = sizeof buf;
                if (xmllib_get_value("/root/cluster/dflt", VTQ_XMLTYPE_STRING, buf, &sz) != 0 ||
                    std::strcmp(buf, "d") != 0)
                    ++bad;
                sz = static_cast<int>(slots.size());
                if (xmllib_enum_value("/root/server", slots.data(), &sz) != 0) {
                    ++bad;
                } else {
                    // one snapshot: 3 names a0..a2 or 5 names b0..b4, never a mix
                    char first = slots[0];
                    int count = sz / VTQ_XML_ENUM_SLOT;
                    if (!((first == 'a' && count == 3) || (first == 'b' && count == 5))) ++bad;
                    for (int i = 0; i < count; ++i)
                        if (slots[static_cast<size_t>(i) * VTQ_XML_ENUM_SLOT] != first) ++bad;
                }
                ++reads;
            }
        });
    }
    // a thread that takes and drops its own reference to the policy
    std::thread policy_user([&] {
        while (!stop.load()) {
            if (xmllib_load_policy("p") != 0) ++bad;
            if (xmllib_unload_policy("p") != 0) ++bad;
        }
    });
    int reload_failures = 0;
    for (int i = 0; i < 300; ++i) {
        tree.write_config(version(i % 2 == 1));
        if (xmllib_reload_config() != 0) ++reload_failures;
        if (i % 50 == 0) {  // a broken file in between changes nothing
            tree.write_file("etc/vtq.conf", "<root><cluster>");
            if (xmllib_reload_config() != VTQ_XMLERR_INVALID_XML) ++reload_failures;
        }
    }
    while (reads.load() < 1000) std::this_thread::yield();
    stop = true;
    for (auto &t : readers) t.join();
    policy_user.join();
    EXPECT_EQ(reload_failures, 0);
    EXPECT_EQ(bad.load(), 0);
}

// ---- start and end ----

TEST(XmlLibLife, CallsBeforeInitAnswerNotInit) {
    vtq::test::InstallTree tree;
    tree.write_config("<cluster><name>a</name></cluster>");
    char buf[64];
    int sz = sizeof buf;
    XMLLIB_HANDLE h = nullptr;
    EXPECT_EQ(xmllib_term(), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_load_config(), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_unload_config(), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_reload_config(), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_load_policy("all"), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_unload_policy("all"), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_get_value("/root/cluster/name", 0, buf, &sz), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_get_srvsep_value("s1", "/root/cluster/name", 0, buf, &sz), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_enum_value("/root/server", nullptr, &sz), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_find_name("/root/server", "s1"), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_load_pathconfig(tree.path("etc/vtq.conf").c_str(), &h), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_change_config(h), VTQ_XMLERR_NOT_INIT);
    EXPECT_EQ(xmllib_unload_pathconfig(h), VTQ_XMLERR_NOT_INIT);
    // these two need no start
    EXPECT_EQ(xmllib_get_installpath(buf, sizeof buf), 0);
    EXPECT_NE(xmllib_times(nullptr), static_cast<clock_t>(-1));
}

TEST(XmlLibLife, InitTermInitStartsAfresh) {
    vtq::test::InstallTree tree;
    tree.write_config("<cluster><name>a</name></cluster>");
    tree.write_policy("all", "<all><x>1</x></all>");
    ASSERT_EQ(xmllib_init("first"), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    ASSERT_EQ(xmllib_load_policy("all"), 0);
    ASSERT_EQ(xmllib_term(), 0);
    char buf[64];
    int sz = sizeof buf;
    EXPECT_EQ(xmllib_get_value("/root/cluster/name", 0, buf, &sz), VTQ_XMLERR_NOT_INIT);

    tree.write_config("<cluster><name>b</name></cluster>");
    ASSERT_EQ(xmllib_init("second"), 0);
    EXPECT_EQ(xmllib_get_value("/root/cluster/name", 0, buf, &sz), VTQ_XMLERR_NOT_LOAD);
    EXPECT_EQ(xmllib_unload_policy("all"), VTQ_XMLERR_NOT_LOAD);  // nothing carried over
    ASSERT_EQ(xmllib_load_config(), 0);
    EXPECT_EQ(get_str("/root/cluster/name").v, "b");

    // nested starts are counted: an inner init/term pair leaves the outer state alone
    ASSERT_EQ(xmllib_init("inner"), 0);
    ASSERT_EQ(xmllib_term(), 0);
    EXPECT_EQ(get_str("/root/cluster/name").v, "b");
    ASSERT_EQ(xmllib_term(), 0);
    EXPECT_EQ(xmllib_term(), VTQ_XMLERR_NOT_INIT);
}

// ---- another configuration file ----

TEST_F(XmlLib, PathConfigMadeCurrent) {
    tree.write_config("<cluster><name>current</name></cluster>");
    tree.write_file("other/alt.conf", "<root><cluster><name>alt</name></cluster><server name=\"x1\"/></root>");
    ASSERT_EQ(xmllib_load_config(), 0);

    XMLLIB_HANDLE h = nullptr;
    ASSERT_EQ(xmllib_load_pathconfig(tree.path("other/alt.conf").c_str(), &h), 0);
    EXPECT_EQ(get_str("/root/cluster/name").v, "current");  // loaded aside only
    ASSERT_EQ(xmllib_change_config(h), 0);
    EXPECT_EQ(get_str("/root/cluster/name").v, "alt");
    std::vector<std::string> names;
    ASSERT_EQ(enum_names("/root/server", names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"x1"});

    // reload reads the current file: the other one
    tree.write_file("other/alt.conf", "<root><cluster><name>alt2</name></cluster></root>");
    ASSERT_EQ(xmllib_reload_config(), 0);
    EXPECT_EQ(get_str("/root/cluster/name").v, "alt2");

    // dropping the handle keeps what was made current
    ASSERT_EQ(xmllib_unload_pathconfig(h), 0);
    EXPECT_EQ(get_str("/root/cluster/name").v, "alt2");
    EXPECT_EQ(xmllib_change_config(h), VTQ_XMLERR_INVALID_HANDLE);
    EXPECT_EQ(xmllib_unload_pathconfig(h), VTQ_XMLERR_INVALID_HANDLE);
    EXPECT_EQ(xmllib_change_config(nullptr), VTQ_XMLERR_INVALID_HANDLE);
    EXPECT_EQ(xmllib_change_config(reinterpret_cast<XMLLIB_HANDLE>(&names)), VTQ_XMLERR_INVALID_HANDLE);

    // after the last unload the next load is the install tree's file again
    ASSERT_EQ(xmllib_unload_config(), 0);
    ASSERT_EQ(xmllib_load_config(), 0);
    EXPECT_EQ(get_str("/root/cluster/name").v, "current");
}

TEST_F(XmlLib, PathConfigFailures) {
    XMLLIB_HANDLE h = reinterpret_cast<XMLLIB_HANDLE>(0x1);
    EXPECT_EQ(xmllib_load_pathconfig(tree.path("none.conf").c_str(), &h), VTQ_XMLERR_OTHER);
    EXPECT_EQ(xmllib_load_pathconfig(tree.path("etc").c_str(), &h), VTQ_XMLERR_OTHER);  // a directory
    tree.write_file("bad.conf", "<root>");
    EXPECT_EQ(xmllib_load_pathconfig(tree.path("bad.conf").c_str(), &h), VTQ_XMLERR_INVALID_XML);
    EXPECT_EQ(h, reinterpret_cast<XMLLIB_HANDLE>(0x1));
    EXPECT_EQ(xmllib_load_pathconfig(nullptr, &h), VTQ_XMLERR_OTHER);
    EXPECT_EQ(xmllib_load_pathconfig(tree.path("bad.conf").c_str(), nullptr), VTQ_XMLERR_OTHER);

    // made current with nothing loaded: it counts as one load
    tree.write_file("good.conf", "<root><cluster><name>g</name></cluster></root>");
    ASSERT_EQ(xmllib_load_pathconfig(tree.path("good.conf").c_str(), &h), 0);
    ASSERT_EQ(xmllib_change_config(h), 0);
    EXPECT_EQ(get_str("/root/cluster/name").v, "g");
    ASSERT_EQ(xmllib_unload_config(), 0);
    EXPECT_EQ(get_str("/root/cluster/name").rc, VTQ_XMLERR_NOT_LOAD);

    // a term drops the handles; a later session does not know them
    ASSERT_EQ(xmllib_term(), 0);
    ASSERT_EQ(xmllib_init("again"), 0);
    EXPECT_EQ(xmllib_change_config(h), VTQ_XMLERR_INVALID_HANDLE);
}

// ---- install path and clock ----

TEST_F(XmlLib, InstallPath) {
    char buf[1024];
    ASSERT_EQ(xmllib_get_installpath(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), tree.dir());
    std::vector<char> small(tree.dir().size(), 'X');
    EXPECT_EQ(xmllib_get_installpath(small.data(), static_cast<int>(small.size())), VTQ_XMLERR_NOTENOUGH_SIZE);
    for (char c : small) EXPECT_EQ(c, 'X');
    EXPECT_EQ(xmllib_get_installpath(nullptr, 10), VTQ_XMLERR_OTHER);
}

TEST(XmlLibClock, MonotonicTicksOfTheSystemRate) {
    long tck = sysconf(_SC_CLK_TCK);
    ASSERT_GT(tck, 0);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long before = ts.tv_sec * tck + ts.tv_nsec / (1000000000 / tck);
    struct tms t;
    std::memset(&t, 0xff, sizeof t);
    clock_t now = xmllib_times(&t);
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long after = ts.tv_sec * tck + ts.tv_nsec / (1000000000 / tck);
    // the monotonic clock's origin, so every process on the machine agrees
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_GE(t.tms_utime, 0);  // filled like times()
    EXPECT_GE(t.tms_cutime, 0);
    EXPECT_GE(xmllib_times(nullptr), now);
}

}  // namespace
