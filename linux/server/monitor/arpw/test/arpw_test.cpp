// vtqarpw in a pair of network namespaces of the test's own joined by a veth
// pair: the agent runs on side A, where the floating address lives; the frame
// is captured on side B with a packet socket and compared byte for byte with
// the layout built here from its documented offsets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/if_ether.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "vtq_testagent.h"

namespace {

using namespace montest;

// The fixture puts this address on side A, and frame() and expected() use it as the sender, so the
// log texts that spell it out must change with it.
const char kAddr[] = "10.199.0.1";
// Must stay equal to the address given to side A's interface in SetUp and to the one in the log
// text of the first test.
const unsigned char kMac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x31};

class Arpw : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip leaves SetUp here, yet TearDown still runs, which is why made_ and capture_ start
        // out as "nothing to undo".
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
        // The process id keeps parallel runs apart, and "va" plus its digits stays within the 15
        // characters Linux allows an interface name.
        std::string id = std::to_string(getpid());
        nsa_ = "vtqarpw" + id + "a";
        nsb_ = "vtqarpw" + id + "b";
        ifa_ = "va" + id;
        ifb_ = "vb" + id;
        // Each end moves into its namespace before it is configured, because a move drops the
        // addresses and takes the link down. With set -e the first failing command decides the
        // status.
        std::string setup = "set -e; ip netns add " + nsa_ + "; ip netns add " + nsb_ + "; ip link add " + ifa_ +
                            " type veth peer name " + ifb_ + "; ip link set " + ifa_ + " netns " + nsa_ +
                            "; ip link set " + ifb_ + " netns " + nsb_ + "; ip -n " + nsa_ + " link set " + ifa_ +
                            " address 02:00:5e:10:20:31; ip -n " + nsa_ + " addr add " + kAddr + "/24 dev " + ifa_ +
                            "; ip -n " + nsa_ + " link set lo up; ip -n " + nsa_ + " link set " + ifa_ +
                            " up; ip -n " + nsb_ + " link set " + ifb_ + " up";
        // Set before the commands run, so that a setup failing halfway still has its namespaces
        // deleted.
        made_ = true;
        auto r = vtq::test::shell(setup);
        ASSERT_EQ(r.status, 0) << r.output;

        tree_.install_program("vtqarpw");
        tree_.install_program("vtqshm");
        // The tables must exist before anything is added, and g1 before the resource placed in it.
        // The names fip1 and m1 must match those in config() and on the agent's command line.
        shm_ok(tree_, {"create"});
        shm_ok(tree_, {"add", "group", "g1"});
        shm_ok(tree_, {"add", "rsc", "g1", "fip", "fip1"});
        shm_ok(tree_, {"add", "mon", "arpw", "m1"});
        tree_.write_policy("arpw", "<arpw><type>arpw</type><log><level>63</level><size>1000000</size></log></arpw>");
        tree_.write_policy("fip", "<resource><fip><parameters><arp><opcode>1</opcode></arp></parameters></fip>"
                                  "</resource>");
        config(kAddr, 1);
        // Opened before any agent runs: frames queue in the socket, so a test can let the agent
        // finish first and read afterwards.
        capture_ = open_capture();
        ASSERT_GE(capture_, 0);
    }
    void TearDown() override {
        if (capture_ >= 0) close(capture_);
        // Joined by a semicolon so that the second namespace is deleted even if the first is not
        // there.
        if (made_) vtq::test::shell("ip netns del " + nsa_ + "; ip netns del " + nsb_);
        if (geteuid() == 0) shm(tree_, {"remove"});
    }

    void config(const std::string &ip, int opcode, const std::string &rm = "<rm><thread><stacksize>256</stacksize>"
                                                                           "</thread></rm>") {
        // The opcode here differs from the policy's 1 when a test asks for 2, and the frame then
        // has to carry 2. An empty rm drops the whole stack size section.
        tree_.write_config("<all><path>" + tree_.dir() + "</path></all>" + rm +
                           "<monitor><arpw name=\"m1\"><polling><timeout>10</timeout></polling><margin>1</margin>"
                           "<parameters><object>fip1</object></parameters></arpw></monitor>"
                           "<resource><fip name=\"fip1\"><parameters><ip>" + ip + "</ip><arp><opcode>" +
                           std::to_string(opcode) + "</opcode></arp></parameters></fip></resource>");
    }

    // A packet socket for ARP frames on side B's veth end.
    int open_capture() {
        // Keeps a way back, since setns moves the calling thread and the rest of the test belongs
        // in its own namespace.
        int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        int other = open(("/run/netns/" + nsb_).c_str(), O_RDONLY | O_CLOEXEC);
        if (self < 0 || other < 0 || setns(other, CLONE_NEWNET) != 0) return -1;
        int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ARP));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ARP);
        // The index has to be looked up while the thread is on side B, where this name exists.
        sll.sll_ifindex = static_cast<int>(if_nametoindex(ifb_.c_str()));
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&sll), sizeof(sll)) != 0) {
            close(s);
            s = -1;
        }
        // The socket stays tied to side B, where it was created, so it goes on capturing after the
        // thread returns.
        setns(self, CLONE_NEWNET);
        close(self);
        close(other);
        return s;
    }

    // The agent on side A; its exit code.
    int run(uid_t uid = 0) {
        vtq::test::ProcessOptions po;
        po.argv = {tree_.path("bin/vtqarpw"), "--monitor", "-n", "m1"};
        po.env = {"VTQ_INSTALL_DIR=" + tree_.dir()};
        po.join_network = "/run/netns/" + nsa_;
        po.uid = uid;
        vtq::test::Process agent;
        if (!agent.start(po)) return -1;
        int st = agent.wait_status(std::chrono::seconds(120));
        // -1 covers an agent that did not start, gave no status or was ended by a signal, so it
        // cannot be mistaken for an exit code.
        return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // The next ARP frame from kAddr within `ms`; empty when none came.
    std::vector<unsigned char> frame(int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        unsigned char buf[2048];
        in_addr_t a = inet_addr(kAddr);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{capture_, POLLIN, 0};
            // Short slices let the loop recheck the deadline, and unrelated frames do not extend
            // it.
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(capture_, buf, sizeof(buf), 0);
            // 42 is the 14-byte Ethernet header plus 28 bytes of ARP. The sender's IP follows 8
            // fixed bytes and a 6-byte MAC, hence 14 + 8 + 6 = 28.
            if (n >= 42 && memcmp(buf + 28, &a, 4) == 0) return {buf, buf + n};
        }
        return {};
    }

    static std::vector<unsigned char> expected(int op) {
        // The 42 bytes of content are padded with zeros to 60, the Ethernet minimum without
        // checksum. Vectors compare by length too, so a shorter frame fails.
        std::vector<unsigned char> f(60, 0);
        memset(f.data(), 0xff, 6);
        memcpy(f.data() + 6, kMac, 6);
        f[12] = 0x08, f[13] = 0x06;  // ARP
        f[14] = 0x00, f[15] = 0x01;  // Ethernet
        f[16] = 0x08, f[17] = 0x00;  // IPv4
        f[18] = 6, f[19] = 4;
        // High byte first: opcode 2 becomes 00 02.
        f[20] = static_cast<unsigned char>(op >> 8), f[21] = static_cast<unsigned char>(op);
        in_addr_t a = inet_addr(kAddr);
        memcpy(f.data() + 22, kMac, 6);
        // inet_addr already answers in network order, so the bytes 0a c7 00 01 are copied as they
        // are.
        memcpy(f.data() + 28, &a, 4);
        // The target repeats the sender, as in a gratuitous ARP, and does so for opcode 1 as well
        // as 2.
        memcpy(f.data() + 32, kMac, 6);
        memcpy(f.data() + 38, &a, 4);
        return f;
    }

    std::string descript() { return shm(tree_, {"get", "mon", "m1", "descript"}); }

    InstallTree tree_;
    std::string nsa_, nsb_, ifa_, ifb_;
    bool made_ = false;
    int capture_ = -1;
};

TEST_F(Arpw, FrameOfBothOpcodesByteForByte) {
    for (int op : {1, 2}) {
        for (std::string ip : {std::string(kAddr), std::string(kAddr) + "/24"}) {
            config(ip, op);
            EXPECT_EQ(run(), 0) << ip;
            EXPECT_EQ(frame(10000), expected(op)) << "opcode " << op << " " << ip;
            EXPECT_EQ(descript(), "") << "nothing written on success";
        }
    }
    // Read after all four runs, so one matching line from any of them is enough.
    auto l = log_texts(tree_, "arpw");
    EXPECT_TRUE(has_text(l, "addr=10.199.0.1,if=" + ifa_ + ",mac=02:00:5e:10:20:31"));
    EXPECT_TRUE(has_text(l, "rsc:fip1 grp:g1 addr:10.199.0.1 arpopcode:2"));
}

TEST_F(Arpw, Ipv6AddressesSendNothing) {
    for (std::string ip : {std::string("2001:db8::1"), "fe80::1%" + ifa_, std::string("2001:db8::1/64")}) {
        config(ip, 1);
        EXPECT_EQ(run(), 0) << ip;
        EXPECT_TRUE(frame(1500).empty()) << ip;
        EXPECT_EQ(descript(), "");
    }
    EXPECT_TRUE(has_text(log_texts(tree_, "arpw"), "IPv6 address, do nothing."));
}

TEST_F(Arpw, AbsentAddressGives102) {
    // In the same /24 as side A's address but not assigned there, so sharing the subnet is not
    // enough.
    config("10.199.0.9", 1);
    EXPECT_EQ(run(), 102);
    EXPECT_EQ(descript(), "Not found IP address.");
    EXPECT_TRUE(has_text(log_texts(tree_, "arpw"), "arpw_get_ifinfo() failed. (err=2)"));
    EXPECT_TRUE(frame(1000).empty());
}

TEST_F(Arpw, StartUpFailuresGive190) {
    // the stack size of "rm" is required although nothing uses it
    config(kAddr, 1, "");
    EXPECT_EQ(run(), 190);
    EXPECT_EQ(descript(), "Initialize error.");
    EXPECT_TRUE(has_text(log_texts(tree_, "arpw"), "arpw_get_config() failed. (ret=98)"));
    // a resource not in the table
    config(kAddr, 1);
    // Overwrites the text of the previous case, which is the same one expected below and would
    // otherwise satisfy the check by itself.
    shm_ok(tree_, {"set", "mon", "m1", "descript", "-"});
    tree_.write_config("<all><path>" + tree_.dir() + "</path></all><rm><thread><stacksize>1</stacksize></thread></rm>"
                       "<monitor><arpw name=\"m1\"><polling><timeout>10</timeout></polling><margin>1</margin>"
                       "<parameters><object>fip9</object></parameters></arpw></monitor>");
    EXPECT_EQ(run(), 190);
    EXPECT_EQ(descript(), "Initialize error.");
    // The ret value is left open: only the start of the text and the object name at its end are
    // compared.
    bool logged = false;
    for (auto &t : log_texts(tree_, "arpw"))
        if (t.rfind("shmrm_getmoninfo() failed. (ret=", 0) == 0 && t.find(",object=fip9)") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
    // not root: the text reaches no monitor
    config(kAddr, 1);
    shm_ok(tree_, {"set", "mon", "m1", "descript", "-"});
    // User 65534 must be able to enter the tree and create its log there.
    chmod(tree_.dir().c_str(), 0755);
    chmod(tree_.path("log").c_str(), 0777);
    EXPECT_EQ(run(65534), 190);
    EXPECT_EQ(descript(), "-");
    // The socket has queued frames since SetUp, so this one wait covers all three runs above.
    EXPECT_TRUE(frame(1000).empty());
}

}  // namespace
