// The bridge's utilities: path joins at their bounds, time strings, files,
// folders and configuration enumerations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "aw_common.h"
#include "bridge_fixture.h"

namespace {

using dbtest::BridgeEnv;

// An empty string is not accepted, so a time string that was never filled in fails the check.
bool digits(const std::string &s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// The parts are a variable argument list that must end with nullptr. The size counts the
// terminating NUL, and a path that does not fit leaves an empty string, not a shortened path.
TEST(Util, JoinPathBounds) {
    BridgeEnv env;
    char out[64];
    ASSERT_EQ(aw_join_path(out, sizeof out, "/a", "b", "c", nullptr), AW_ERR_SUCCESS);
    EXPECT_STREQ(out, "/a/b/c");
    ASSERT_EQ(aw_join_path(out, sizeof out, "base", nullptr), AW_ERR_SUCCESS);
    EXPECT_STREQ(out, "base");
    // "abc/de" needs 7 bytes with its NUL.
    EXPECT_EQ(aw_join_path(out, 7, "abc", "de", nullptr), AW_ERR_SUCCESS);
    EXPECT_STREQ(out, "abc/de");
    EXPECT_EQ(aw_join_path(out, 6, "abc", "de", nullptr), AW_ERR_OTHER);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(aw_join_path(nullptr, 6, "abc", nullptr), AW_ERR_INVALIDARG);
    EXPECT_EQ(aw_join_path(out, 0, "abc", nullptr), AW_ERR_INVALIDARG);
    EXPECT_EQ(aw_join_path(out, -1, "abc", nullptr), AW_ERR_INVALIDARG);
    // The first nullptr already ends the list, so this is a join of no parts at all and is refused
    // as an invalid argument.
    EXPECT_EQ(aw_join_path(out, 6, nullptr, nullptr), AW_ERR_INVALIDARG);
    EXPECT_NE(env.log().find("snprintf() failed."), std::string::npos);

    // "p.tar.gz" needs 9 bytes.
    EXPECT_EQ(aw_join_archive_extension(out, 9, "p"), AW_ERR_SUCCESS);
    EXPECT_STREQ(out, "p.tar.gz");
    EXPECT_EQ(aw_join_archive_extension(out, 8, "p"), AW_ERR_OTHER);
    EXPECT_EQ(aw_join_archive_extension(nullptr, 8, "p"), AW_ERR_OTHER);
    // No extension is added to text files here, so "abc" needs only its 3 characters and the NUL.
    EXPECT_EQ(aw_join_text_extension(out, 4, "abc"), AW_ERR_SUCCESS);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(aw_join_text_extension(out, 3, "abc"), AW_ERR_OTHER);
    EXPECT_EQ(aw_join_text_extension(out, 3, nullptr), AW_ERR_INVALIDARG);
}

TEST(Util, BridgePaths) {
    BridgeEnv env;
    snprintf(gContext.userid, sizeof gContext.userid, "user1");
    snprintf(gContext.clusterid, sizeof gContext.clusterid, "123e4567-e89b-12d3-a456-426614174000");
    std::string ins = env.tree.dir();
    char out[AW_PATH_SIZE];
    ASSERT_EQ(aw_create_recdir_path(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), ins + "/work/dbridge/rec");
    ASSERT_EQ(aw_create_collectdir_path(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), ins + "/work/dbridge/collect");
    ASSERT_EQ(aw_create_recfile_path(out, sizeof out), 0);
    EXPECT_EQ(std::string(out), ins + "/work/dbridge/rec/userlog.txt");
    // The part after the installation folder is 29 characters long, so 10 spare bytes cannot hold
    // it.
    EXPECT_EQ(aw_create_recfile_path(out, static_cast<int>(ins.size()) + 10), AW_ERR_OTHER);
    ASSERT_EQ(aw_create_mergedir_path(out, sizeof out), 0);
    std::string want = ins + "/work/dbridge/collect/user1_" + gContext.clusterid + "_";
    std::string got = out;
    // After the known prefix come 14 digits of time and the 12 characters of "_proactanaly". The
    // digits differ from run to run, so only their form is checked.
    ASSERT_EQ(got.size(), want.size() + 14 + 12) << got;
    EXPECT_EQ(got.substr(0, want.size()), want);
    EXPECT_TRUE(digits(got.substr(want.size(), 14))) << got;
    EXPECT_EQ(got.substr(want.size() + 14), "_proactanaly");
    // A user id that makes the name longer than 1024 bytes.
    std::string longid(250, 'u');
    snprintf(gContext.userid, sizeof gContext.userid, "%s", longid.c_str());
    char big[4096];
    EXPECT_EQ(aw_create_mergedir_path(big, sizeof big), AW_ERR_SUCCESS);
    // memset writes no terminator, so the next line adds it. With 900 bytes of installation path
    // the result is 986 bytes before the user id is counted, and the long id takes it past the
    // size of out.
    memset(gContext.inspath, 'i', 900);
    gContext.inspath[900] = '\0';
    EXPECT_EQ(aw_create_mergedir_path(out, sizeof out), AW_ERR_OTHER);
}

// Format 0 is 14 plain digits and format 1 is 23 characters with separators and milliseconds. The
// smallest buffers that work are therefore 15 and 24 bytes.
TEST(Util, TimeStrings) {
    BridgeEnv env;
    char buf[32];
    ASSERT_EQ(aw_get_timestr(buf, sizeof buf, AW_TIMESTR_FMTID0), 0);
    EXPECT_EQ(strlen(buf), 14u);
    EXPECT_TRUE(digits(buf)) << buf;
    ASSERT_EQ(aw_get_timestr(buf, sizeof buf, AW_TIMESTR_FMTID1), 0);
    std::string t = buf;
    ASSERT_EQ(t.size(), 23u) << t;
    EXPECT_EQ(t[4], '/');
    EXPECT_EQ(t[7], '/');
    EXPECT_EQ(t[10], ' ');
    EXPECT_EQ(t[13], ':');
    EXPECT_EQ(t[16], ':');
    EXPECT_EQ(t[19], '.');
    // The pieces skip the separators checked above, which leaves 17 characters that must all be
    // digits.
    EXPECT_TRUE(digits(t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + t.substr(11, 2) + t.substr(14, 2) +
                       t.substr(17, 2) + t.substr(20, 3)));
    EXPECT_EQ(aw_get_timestr(buf, 24, AW_TIMESTR_FMTID1), 0);
    EXPECT_EQ(aw_get_timestr(buf, 23, AW_TIMESTR_FMTID1), AW_ERR_OTHER);
    EXPECT_EQ(aw_get_timestr(buf, 15, AW_TIMESTR_FMTID0), 0);
    EXPECT_EQ(aw_get_timestr(buf, 14, AW_TIMESTR_FMTID0), AW_ERR_OTHER);
    EXPECT_EQ(aw_get_timestr(buf, sizeof buf, 2), AW_ERR_INVALIDARG);
    EXPECT_EQ(aw_get_timestr(nullptr, sizeof buf, 0), AW_ERR_INVALIDARG);
    EXPECT_EQ(aw_get_timestr(buf, 0, 0), AW_ERR_INVALIDARG);

    struct timespec ts;
    // 12345678901 ms splits into 12345678 seconds and 901 ms, which is 901000000 ns.
    awl_msec2ts(12345678901ull, &ts);
    EXPECT_EQ(ts.tv_sec, 12345678);
    EXPECT_EQ(ts.tv_nsec, 901000000);
    uint64_t ms = 0;
    // Converting back cuts off the part below a millisecond: 901999999 ns still counts as 901 ms
    // and is not rounded up to 902.
    ts.tv_nsec = 901999999;
    awl_ts2msec(&ts, &ms);
    EXPECT_EQ(ms, 12345678901ull);
    uint64_t a = aw_abstime(), b = aw_abstime();
    EXPECT_GT(a, 0u);
    // Two readings can fall within the same millisecond, so equal values are allowed.
    EXPECT_GE(b, a);
}

// The host name comes back without a domain part. Comparison is case-sensitive, and a null name
// counts as different instead of crashing.
TEST(Util, HostNames) {
    char name[256];
    ASSERT_EQ(aw_gethostname_wrap(name, sizeof name), 0);
    EXPECT_EQ(strchr(name, '.'), nullptr);
    EXPECT_EQ(aw_gethostname_wrap(nullptr, 10), AW_ERR_OTHER);
    EXPECT_EQ(aw_cmphostname_wrap("srv1", "srv1"), 0);
    EXPECT_NE(aw_cmphostname_wrap("srv1", "SRV1"), 0);
    EXPECT_NE(aw_cmphostname_wrap("srv1", nullptr), 0);
}

TEST(Util, FoldersAndFiles) {
    BridgeEnv env;
    std::string w = env.tree.path("work/u");
    // Neither work/u/a nor its subfolder has been made before, so one call has to create the
    // missing parents too.
    EXPECT_EQ(aw_mkdir_wrap((w + "/a/b").c_str()), 0);
    EXPECT_EQ(aw_mkdir_wrap((w + "/a/b").c_str()), 0);  // exists already
    env.tree.write_file("work/u/file", "x");
    EXPECT_EQ(aw_mkdir_wrap((w + "/file").c_str()), AW_ERR_OTHER);  // not a folder
    EXPECT_NE(env.log().find("cs_mkdir(" + w + "/file) failed (ret=2)"), std::string::npos);

    EXPECT_EQ(aw_mvdir_wrap((w + "/a").c_str(), (w + "/moved").c_str()), 0);
    EXPECT_EQ(access((w + "/moved/b").c_str(), F_OK), 0);
    // The source was moved away just above, which has its own result, AW_ERR_NOTFOUND. In the next
    // call the source exists but the target's parent does not, and that is the general error.
    EXPECT_EQ(aw_mvdir_wrap((w + "/a").c_str(), (w + "/moved2").c_str()), AW_ERR_NOTFOUND);
    EXPECT_EQ(aw_mvdir_wrap((w + "/moved").c_str(), (w + "/nodir/x").c_str()), AW_ERR_OTHER);
    // The folder still contains b, so the removal has to be recursive.
    EXPECT_EQ(aw_rmdir_wrap((w + "/moved").c_str()), 0);
    EXPECT_NE(access((w + "/moved").c_str(), F_OK), 0);

    // A copy of more than one block, bytes exact; the target is truncated.
    std::string content;
    // Since 7 is odd, i * 7 runs through all 256 byte values, zero included. A copy that treated
    // the data as text would be caught.
    for (int i = 0; i < 3000; ++i) content += static_cast<char>(i * 7);
    content += content;
    env.tree.write_file("work/u/src", content);
    // The old target is 20000 bytes against 6000 in the source, so any tail left over would make
    // the comparison fail.
    env.tree.write_file("work/u/dst", std::string(20000, 'o'));
    EXPECT_EQ(aw_cpfile_wrap((w + "/src").c_str(), (w + "/dst").c_str()), 0);
    EXPECT_EQ(env.tree.read_file("work/u/dst"), content);
    EXPECT_EQ(aw_cpfile_wrap((w + "/missing").c_str(), (w + "/dst2").c_str()), AW_ERR_OTHER);
    // A missing source must be noticed before the target is created, or an empty file would be
    // left behind.
    EXPECT_NE(access((w + "/dst2").c_str(), F_OK), 0);
    EXPECT_EQ(aw_cpfile_wrap((w + "/src").c_str(), (w + "/nodir/dst").c_str()), AW_ERR_OTHER);

    // The first call creates the file; each call adds its text and a newline at the end.
    EXPECT_EQ(aw_append_file((w + "/notice.txt").c_str(), "one"), 0);
    EXPECT_EQ(aw_append_file((w + "/notice.txt").c_str(), "two"), 0);
    EXPECT_EQ(env.tree.read_file("work/u/notice.txt"), "one\ntwo\n");
    EXPECT_EQ(aw_append_file(nullptr, "x"), AW_ERR_OTHER);
    EXPECT_EQ(aw_append_file((w + "/nodir/f").c_str(), "x"), AW_ERR_OTHER);
}

TEST(Util, SmallHelpers) {
    EXPECT_STREQ(aw_find_filename("/a/b/elog_1.tar.gz"), "elog_1.tar.gz");
    EXPECT_STREQ(aw_find_filename("plain"), "plain");
    EXPECT_STREQ(aw_find_filename("dir/"), "");
    // Covers every byte value. Only ASCII letters and digits pass, so bytes from 128 up are
    // refused.
    for (int c = 0; c < 256; ++c) {
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        EXPECT_EQ(aw_check_alnum(c), alnum ? 0 : AW_ERR_NOTFOUND) << c;
    }
    EXPECT_EQ(aw_ntohl_wrap(aw_htonl_wrap(0x01020304u)), 0x01020304u);
    uint32_t n = aw_htonl_wrap(0x01020304u);
    // The round trip above would also succeed if neither call swapped anything. Looking at the
    // first byte in memory proves that the order is big-endian.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(&n)[0], 1);
    void *p = aw_global_alloc_wrap(16);
    EXPECT_NE(p, nullptr);
    aw_global_free_wrap(p);
    aw_global_free_wrap(nullptr);
}

TEST(Util, EnumerationsFromConfiguration) {
    BridgeEnv env;
    ASSERT_EQ(env.load_config("<server name=\"s1\"/><server name=\"s2\"/><empty><item/></empty>"), 0);
    char *buf = nullptr;
    int size = 0;
    ASSERT_EQ(aw_alloc_xmlenumvalue("/root/server", &buf, &size), 0);
    // The size is in bytes, not entries. Each name fills a fixed slot of AW_NAME_SIZE, so a caller
    // gets the count by dividing, and the second name starts one slot in.
    ASSERT_EQ(size, 2 * AW_NAME_SIZE);
    EXPECT_STREQ(buf, "s1");
    EXPECT_STREQ(buf + AW_NAME_SIZE, "s2");
    aw_global_free_wrap(buf);
    buf = nullptr;
    // The item element exists but has no name: the call succeeds with size 0, unlike the missing
    // path below, which gives AW_ERR_NOTFOUND. The buffer is handed back for freeing all the same.
    ASSERT_EQ(aw_alloc_xmlenumvalue("/root/empty/item", &buf, &size), 0);
    EXPECT_EQ(size, 0);
    aw_global_free_wrap(buf);
    EXPECT_EQ(aw_alloc_xmlenumvalue("/root/nothing", &buf, &size), AW_ERR_NOTFOUND);
    EXPECT_EQ(aw_alloc_xmlenumvalue("/root/server@s1", &buf, &size), AW_ERR_GETVALUE);
}

}  // namespace

namespace {

TEST(Util, TraceLogTakesConfiguredLevel) {
    dbtest::BridgeEnv env;
    aw_logterm();
    // With the log closed, a message has to be dropped quietly and must not turn up after the log
    // is opened again.
    AW_LOG(AW_LOG_ERR, "not written while closed");
    // Level 1 lets errors through and holds back information messages, as the two calls below
    // show.
    ASSERT_EQ(env.load_config("<dbridge><log><level>1</level><size>200000</size></log></dbridge>"), 0);
    ASSERT_EQ(aw_loginit(), AW_ERR_SUCCESS);
    ASSERT_NE(gContext.loghandle, nullptr);
    AW_LOG(AW_LOG_INFO, "info %s", "hidden");
    // The conversion signs arrive inside an argument and must come out unchanged. If the finished
    // message were used as a format again, %n would write through a pointer nobody passed.
    AW_LOG(AW_LOG_ERR, "error %s", "%s%n shown as data");
    std::string log = env.log();
    EXPECT_EQ(log.find("not written while closed"), std::string::npos);
    EXPECT_EQ(log.find("info hidden"), std::string::npos);
    EXPECT_NE(log.find("error %s%n shown as data"), std::string::npos);
}

}  // namespace
