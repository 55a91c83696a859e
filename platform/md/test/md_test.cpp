// The mirror-disk libraries answer from the state file of the install tree.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "vtq_testtree.h"
#include "vtqmd.h"

namespace {

using vtq::test::InstallTree;

// No state file is written here, so each lookup falls back to the default coded in its function:
// pid 0 means no agent, and a disk counts as defined.
TEST(Md, DefaultsWithoutAStateFile) {
    InstallTree tree;
    int err = 0, st = -1;
    pid_t pid = 0;
    int type = 0;
    EXPECT_EQ(DmIsProcessRun(&pid, &type), FALSE) << "no agent by default";
    EXPECT_EQ(PyxNmpLocalDefined("md1", &st, &err), TRUE);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(err, MD_ERR_SUCCESS);
    char alias[1024];
    EXPECT_EQ(MorlenGetNMPAliasFromMDNW("m1", alias, &err), FALSE);
    EXPECT_EQ(err, MD_ERR_NOTFOUND);
    EXPECT_EQ(ic_api_init(1), 0);
}

// One state file serves the whole test; the calls differ only in which keys they look up.
TEST(Md, StateFileAndForcedFailures) {
    InstallTree tree;
    tree.write_file("work/md/state",
                    "# mirror world\nagent.pid=42\nagent.module=3\nalias.hdnw.m1=hd1\ndisk.hd1.connect=3\n"
                    "disk.hd1.current=0x400005\ndisk.hd1.servers=s1,s2\nfail.DmConnectInfo=0x250001\n"
                    "fail.ic_api_init=5\ndriver.path=/x/y/mdrv.o\ndriver.abnormal=7\n");
    pid_t pid = 0;
    int type = 0, err = 0, st = 0;
    EXPECT_EQ(DmIsProcessRun(&pid, &type), TRUE);
    EXPECT_EQ(pid, 42);
    EXPECT_EQ(type, 3);
    char alias[1024];
    EXPECT_EQ(MorlenGetNMPAliasFromHDNW("m1", alias, &err), TRUE);
    EXPECT_STREQ(alias, "hd1");
    // Only alias.hdnw.m1 is set, so the same monitor name is not found under mdnw.
    EXPECT_EQ(MorlenGetNMPAliasFromMDNW("m1", alias, &err), FALSE) << "families have their own aliases";
    PG_SERVERS_NAMES names;
    // The code 0x400005 comes from disk.hd1.current. The result is FALSE, yet the server names are
    // filled in, which the check of "s2" relies on.
    EXPECT_EQ(DmNormalConfirmCurrent(1, "hd1", &names, &err), FALSE);
    EXPECT_EQ(err, MD_ERR_CURRENT_CHANGING);
    EXPECT_STREQ(names.svname[1], "s2");
    // disk.hd1.connect=3 is never reached, because the forced failure is tested first.
    EXPECT_EQ(DmConnectInfo("hd1", &st, &err), FALSE);
    EXPECT_EQ(err, 0x250001);
    EXPECT_EQ(ic_api_init(1), 5);
    // the driver record: size query, then the record with its path
    int size = 0;
    // A null buffer with size 0 asks for the needed size, which comes back in size and is passed
    // on in the second call.
    EXPECT_EQ(MorlenGetDriverConf(nullptr, &size, &err), FALSE);
    EXPECT_EQ(err, MD_ERR_DRVCONF_SIZE);
    std::string buf(static_cast<size_t>(size) + 1, '\0');
    EXPECT_EQ(MorlenGetDriverConf(buf.data(), &size, &err), TRUE);
    auto *rec = reinterpret_cast<PG_DRIVER_CONF *>(buf.data());
    EXPECT_STREQ(rec->drvpath, "/x/y/mdrv.o");
    int abnormal = 0;
    // Reads the field by its byte offset rather than by name, so the test also pins the record
    // layout: abnormal_action has to stay at byte 32.
    memcpy(&abnormal, buf.data() + 32, 4);
    EXPECT_EQ(abnormal, 7);
}

// The cluster partition as a plain file: its flag record, sector size and size.
TEST(Md, ClusterPartitionFile) {
    InstallTree tree;
    std::string cp = tree.path("cp.img");
    // 9 + 3000 = 3009 bytes, enough for the 256-byte record read below.
    tree.write_file("cp.img", "MAGICWORD" + std::string(3000, 'z'));
    PG_CP_FLAG_INFO info;
    int err = 0;
    ASSERT_EQ(MorlenGetFlagFromCP(cp.c_str(), 256, &info, &err), TRUE);
    EXPECT_EQ(std::string(info.magicWord, 9), "MAGICWORD");
    // The file has a 'z' at this position, so the NUL shows that the call terminates the word
    // itself.
    EXPECT_EQ(info.magicWord[64], '\0');
    EXPECT_EQ(MorlenGetFlagFromCP(tree.path("none").c_str(), 256, &info, &err), FALSE);
    EXPECT_EQ(err, MD_ERR_CP_ACCESS);
    tree.write_file("short.img", "x");
    // One byte where 256 were asked for: a short read is an error, not a partly filled record.
    EXPECT_EQ(MorlenGetFlagFromCP(tree.path("short.img").c_str(), 256, &info, &err), FALSE);
    EXPECT_EQ(err, MD_ERR_CP_ACCESS);

    unsigned long long kib = 0;
    ASSERT_EQ(PyxGetDevSize(cp.c_str(), &kib, &err), TRUE);
    EXPECT_EQ(kib, 2u);  // 3009 bytes
    int fd = open(cp.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int sector = 0;
    EXPECT_EQ(MorlenGetSectorSize(fd, &sector, &err), TRUE);
    EXPECT_EQ(sector, 512);
    // Written while fd is still open. The next calls must see the new values without any
    // reopening, as the state is read afresh each time.
    tree.write_file("work/md/state", "cp.sectorsize=4096\nfail.PyxGetDevSize=0x250002\n");
    EXPECT_EQ(MorlenGetSectorSize(fd, &sector, &err), TRUE);
    EXPECT_EQ(sector, 4096);
    EXPECT_EQ(PyxGetDevSize(cp.c_str(), &kib, &err), FALSE);
    EXPECT_EQ(err, 0x250002);
    close(fd);
}

TEST(Md, StatisticsRunUntilTheSignal) {
    InstallTree tree;
    // An interval of 20 ms is two sleep steps of the sampler, leaving room for several samples
    // before the stop at 200 ms.
    tree.write_file("work/md/state", "perf.interval_ms=20\n");
    int err = 0;
    ASSERT_EQ(NmpPerfInitialize("all", &err), TRUE);
    EXPECT_EQ(err, MD_ERR_SUCCESS);
    // The target is compared exactly, so upper case is refused; the earlier successful call stays
    // in force.
    EXPECT_EQ(NmpPerfInitialize("ALL", &err), FALSE);
    ASSERT_EQ(NmpPerfCreateThreads(&err), TRUE);
    EXPECT_EQ(MorlenSetShmPerfPid(1234, &err), TRUE);
    EXPECT_EQ(tree.read_file("work/md/perfpid"), "1234\n");
    // NmpPerfWatchThread blocks this thread, so the stop has to come from another one. The handler
    // is called as a plain function and no real signal is raised.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        perf_signal_handler(SIGUSR1);
    });
    EXPECT_EQ(NmpPerfWatchThread(), MD_ERR_SUCCESS);
    stopper.join();
    // The sampler was joined before the watch returned, so the file is no longer being written.
    // Sample 1 is written ahead of the first sleep.
    EXPECT_NE(tree.read_file("perf/md/nmpperf.cur").find("sample 1 "), std::string::npos);
}

}  // namespace
