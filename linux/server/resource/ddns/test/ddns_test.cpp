// vtqddns as the resource services run it, in a real install tree with a
// resource table, against a real name server: named started once for this
// test program on 127.0.0.1 and a free port in a temporary folder, with a
// zone that takes updates signed with a TSIG key and one that takes
// unsigned updates from 127.0.0.1. Stand-ins of nsupdate show what no real
// server can (its command line, a hang). The Azure DNS monitor is run once
// against the record registered here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testhelp.h"
#include "vtq_testlog.h"
#include "vtq_testproc.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;
namespace fs = std::filesystem;

std::string random_secret() {
    static const char *b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 43; ++i) s += b64[rd() % 64];
    // 32 bytes: 43 characters whose last holds 4 bits, then one pad.
    s[42] = b64[(rd() % 16) * 4];
    return s + "=";
}

bool exists(const std::string &p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

// named in a folder of its own; stopped at the end.
class NameServer {
public:
    NameServer() {
        char tmpl[] = "/tmp/vtq-named.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        port_ = vtq::test::free_port(vtq::test::PortWish{.addrs = {"127.0.0.1"}, .type = SOCK_DGRAM});
        secret_ = random_secret();
        std::string soa = "$TTL 300\n@ IN SOA ns.{z}. admin.{z}. 1 3600 600 86400 300\n@ IN NS ns.{z}.\nns IN A 127.0.0.1\n";
        for (std::string z : {"signed.test", "open.test"}) {
            std::string t = soa;
            for (size_t p; (p = t.find("{z}")) != std::string::npos;) t.replace(p, 3, z);
            std::ofstream(dir_ + "/" + z + ".db") << t;
        }
        std::ofstream(dir_ + "/named.conf")
            << "options {\n directory \"" << dir_ << "\";\n listen-on port " << port_ << " { 127.0.0.1; };\n"
            << " listen-on-v6 { none; };\n pid-file \"" << dir_ << "/named.pid\";\n"
            << " session-keyfile \"" << dir_ << "/session.key\";\n managed-keys-directory \"" << dir_ << "\";\n"
            << " recursion no;\n dnssec-validation no;\n notify no;\n};\n"
            << "controls { };\n"
            << "key \"tkey\" { algorithm hmac-sha256; secret \"" << secret_ << "\"; };\n"
            << "zone \"signed.test\" { type primary; file \"" << dir_ << "/signed.test.db\";"
            << " allow-update { key \"tkey\"; }; };\n"
            << "zone \"open.test\" { type primary; file \"" << dir_ << "/open.test.db\";"
            << " allow-update { 127.0.0.1; }; };\n";
        vtq::test::ProcessOptions po;
        po.argv = {"/usr/sbin/named", "-g", "-4", "-n", "1", "-c", dir_ + "/named.conf"};
        po.in = "/dev/null";
        po.out = po.err = dir_ + "/named.log";
        po.dir = dir_;
        if (!proc_.start(po)) return;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (dig("ns.open.test", "A") == "127.0.0.1") {
                up_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    ~NameServer() {
        proc_.stop(SIGTERM, std::chrono::seconds(10));
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    bool up() const { return up_; }
    int port() const { return port_; }
    const std::string &secret() const { return secret_; }
    std::string log() const { return montest::read_file(dir_ + "/named.log"); }
    // The answer lines of a query ("+short" form, or "ttl data" with ttl).
    std::string dig(const std::string &name, const std::string &type, bool with_ttl = false) const {
        std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port_) + " +time=1 +tries=1 +norecurse " +
                          (with_ttl ? "+noall +answer " : "+short ") + name + " " + type;
        auto r = vtq::test::shell(cmd, std::chrono::seconds(10));
        std::string out = r.output;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

private:
    std::string dir_;
    int port_ = 0;
    std::string secret_;
    vtq::test::Process proc_;
    bool up_ = false;
};

struct Setting {
    std::string zone = "open.test";
    std::string keyname;
    std::string keyvalue;
    std::string common_ip = "10.1.1.1";
    std::string own_ip = "10.2.2.2";
    std::string nsupdate;  // empty: the policy's default
    int nsupdate_timeout = 10;
    int createfile_timeout = 5;
    std::string all_path;  // empty: the tree
};

class Ddns : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        named_ = new NameServer;
        tree_ = new InstallTree;
        tree_->install_program("vtqshm");
        tree_->install_program("vtqddns");
        tree_->install_program("vtqazurednsw");
        for (auto args : std::vector<std::vector<std::string>>{{"create"},
                                                               {"add", "group", "g1"},
                                                               {"add", "rsc", "g1", "ddns", "r1"},
                                                               {"add", "rsc", "g1", "azuredns", "az1"},
                                                               {"add", "mon", "azurednsw", "m1"}})
            montest::shm_ok(*tree_, args);
    }
    static void TearDownTestSuite() {
        montest::shm(*tree_, {"remove"});
        delete tree_;
        delete named_;
    }
    void SetUp() override {
        ASSERT_TRUE(named_->up()) << "named did not come up:\n" << named_->log();
        fs::create_directories(tree_->path("work"));
    }

    void configure(const Setting &s, const std::string &host = "host1") {
        std::string p = "<dnsserver><name>127.0.0.1</name><port>" + std::to_string(named_->port()) + "</port>";
        if (!s.keyname.empty()) p += "<keyname>" + s.keyname + "</keyname>";
        if (!s.keyvalue.empty()) p += "<keyvalue>" + s.keyvalue + "</keyvalue>";
        p += "</dnsserver><host><ddnsname>" + host + "." + s.zone + "</ddnsname><recordttl>77</recordttl>";
        if (!s.common_ip.empty()) p += "<ip>" + s.common_ip + "</ip>";
        p += "</host><nsupdate><timeout>" + std::to_string(s.nsupdate_timeout) + "</timeout></nsupdate>"
             "<createfile><timeout>" + std::to_string(s.createfile_timeout) + "</timeout></createfile>";
        std::string own;
        if (!s.own_ip.empty())
            own = "<server name=\"" + montest::host_name() + "\"><parameters><host><ip>" + s.own_ip +
                  "</ip></host></parameters></server>";
        std::string type_params;
        if (!s.nsupdate.empty()) type_params = "<parameters><nsupdate><path>" + s.nsupdate + "</path></nsupdate></parameters>";
        tree_->write_config("<all><path>" + (s.all_path.empty() ? tree_->dir() : s.all_path) + "</path></all>"
                            "<resource><ddns>" + type_params + "</ddns>"
                            "<ddns name=\"r1\"><parameters>" + p + "</parameters>" + own + "</ddns></resource>");
    }
    int run(const std::string &mode, const montest::RunOptions &opt = {}) {
        return montest::run_agent(*tree_, "vtqddns", {mode, "-r", "r1", "-g", "g1"}, opt);
    }
    std::string descript() { return montest::shm(*tree_, {"get", "rsc", "r1", "descript"}); }
    std::string script(const std::string &which) {
        return tree_->read_file("work/ddns/r1_" + montest::host_name() + "_" + which);
    }
    std::string key_path() { return tree_->path("work/ddns/r1_" + montest::host_name() + ".key"); }
    // A stand-in nsupdate (a shell script) in the tree.
    std::string stand_in(const std::string &body) {
        std::string path = tree_->path("standin/nsupdate");
        tree_->write_file("standin/nsupdate", "#!/bin/sh\nd=" + tree_->path("standin") + "\n" + body, 0755);
        return path;
    }

    static NameServer *named_;
    static InstallTree *tree_;
};
NameServer *Ddns::named_ = nullptr;
InstallTree *Ddns::tree_ = nullptr;

TEST_F(Ddns, RegistersAndRemovesAnARecordWithTheServersOwnAddress) {
    configure({});
    ASSERT_EQ(run("--active"), 0) << named_->log();
    EXPECT_EQ(descript(), "Success.");
    EXPECT_EQ(named_->dig("host1.open.test", "A"), "10.2.2.2") << "the per-server address wins";
    std::string line = named_->dig("host1.open.test", "A", true);
    EXPECT_NE(line.find("\t77\tIN\tA\t10.2.2.2"), std::string::npos) << line;
    const std::string server = "server 127.0.0.1 " + std::to_string(named_->port()) + "\n";
    EXPECT_EQ(script("act"), server + "update delete host1.open.test. IN A\n"
                                      "update add host1.open.test. 77 IN A 10.2.2.2\n\n");

    // The Azure DNS monitor finds this server's address in the record set.
    tree_->write_file("work/azuredns/az1/dnsServers.txt", "127.0.0.1\n");
    std::string conf = montest::read_file(tree_->path("etc/vtq.conf"));
    tree_->write_config(
        "<all><path>" + tree_->dir() + "</path></all>"
        "<resource><azuredns name=\"az1\"><parameters><azurecli>/nonexistent/az</azurecli><uri>u</uri>"
        "<tenantid>t</tenantid><certfile>c</certfile><resourcegroup>rg</resourcegroup><zone>open.test</zone>"
        "<recordset>host1</recordset><ttl>300</ttl><retry>0</retry><delete>1</delete>"
        "<azureclitimeout>5</azureclitimeout></parameters><server name=\"" + montest::host_name() +
        "\"><parameters><ip>10.2.2.2</ip></parameters></server></azuredns></resource>"
        "<monitor><azurednsw name=\"m1\"><target>az1</target><parameters><dnscheck>1</dnscheck><port>" +
        std::to_string(named_->port()) + "</port><dnstimeout>2</dnstimeout></parameters></azurednsw></monitor>");
    EXPECT_EQ(montest::run_agent(*tree_, "vtqazurednsw", {"--monitor", "-n", "m1"}), 0);
    EXPECT_EQ(montest::shm(*tree_, {"get", "mon", "m1", "descript"}), "Success.");

    configure({});
    ASSERT_EQ(run("--deactive"), 0);
    EXPECT_EQ(named_->dig("host1.open.test", "A"), "");
    EXPECT_EQ(script("deact"), server + "update delete host1.open.test. IN A\n\n");
}

TEST_F(Ddns, SignedUpdatesOfAnAaaaRecord) {
    Setting s;
    s.zone = "signed.test";
    s.own_ip = "fd00::5";
    s.keyname = "hmac-sha256:tkey";
    s.keyvalue = named_->secret();
    configure(s);
    ASSERT_EQ(run("--active"), 0) << named_->log();
    EXPECT_EQ(named_->dig("host1.signed.test", "AAAA"), "fd00::5");
    EXPECT_NE(script("act").find("update add host1.signed.test. 77 IN AAAA fd00::5\n"), std::string::npos);
    EXPECT_FALSE(exists(key_path())) << "the key file is gone after the step";
    for (const auto &t : vtq::test::log_texts(*tree_, "ddns"))
        EXPECT_EQ(t.find(named_->secret()), std::string::npos) << "key value logged: " << t;

    s.keyvalue = random_secret();  // the wrong key
    configure(s);
    EXPECT_EQ(run("--deactive"), 5);
    EXPECT_EQ(descript(), "nsupdate command has failed. (err=5)");
    EXPECT_EQ(named_->dig("host1.signed.test", "AAAA"), "fd00::5") << "a refused update changes nothing";

    s.keyvalue = named_->secret();
    configure(s);
    EXPECT_EQ(run("--deactive"), 0);
    EXPECT_EQ(named_->dig("host1.signed.test", "AAAA"), "");
    EXPECT_EQ(script("deact"), "server 127.0.0.1 " + std::to_string(named_->port()) +
                                   "\nupdate delete host1.signed.test. IN AAAA\n\n");
}

TEST_F(Ddns, TheKeyTravelsInAFileNeverOnTheCommandLine) {
    Setting s;
    s.keyname = "tkey";
    s.keyvalue = "c2VjcmV0LXZhbHVlLW9mLXRoZS10ZXN0";
    s.nsupdate = stand_in(
        "printf '%s\\0' \"$@\" > \"$d/args\"\n"
        "cat /proc/$$/cmdline > \"$d/cmdline\"\n"
        "stat -c %a \"$3\" > \"$d/mode\"\n"
        "cat \"$3\" > \"$d/key\"\n"
        "echo update accepted\n"
        "exit 0\n");
    configure(s);
    ASSERT_EQ(run("--active"), 0);
    std::string args = tree_->read_file("standin/args");
    std::string script_path = tree_->path("work/ddns/r1_" + montest::host_name() + "_act");
    EXPECT_EQ(args, std::string("-d\0-k\0", 6) + key_path() + std::string(1, '\0') + script_path +
                        std::string(1, '\0'));
    EXPECT_EQ(tree_->read_file("standin/cmdline").find(s.keyvalue), std::string::npos);
    EXPECT_EQ(tree_->read_file("standin/mode"), "600\n");
    EXPECT_EQ(tree_->read_file("standin/key"),
              "key \"tkey\" {\n\talgorithm hmac-md5;\n\tsecret \"" + s.keyvalue + "\";\n};\n");
    EXPECT_FALSE(exists(key_path()));
    auto texts = vtq::test::log_texts(*tree_, "ddns");
    bool output_logged = false;
    for (const auto &t : texts) {
        EXPECT_EQ(t.find(s.keyvalue), std::string::npos) << t;
        if (t.find("update accepted") != std::string::npos) output_logged = true;
    }
    EXPECT_TRUE(output_logged);
}

TEST_F(Ddns, NsupdateOutcomes) {
    struct Case {
        const char *why;
        std::string body;  // empty: a program that does not exist
        int exit;
        const char *text;
    } cases[] = {
        {"exit status 2", "echo 'update failed: REFUSED' >&2\nexit 2\n", 5, "nsupdate command has failed. (err=5)"},
        {"cannot be started", "", 11, "Internal error.(status=11)"},
        {"ended by a signal", "kill -9 $$\n", 11, "Internal error.(status=11)"},
    };
    for (const auto &c : cases) {
        Setting s;
        s.nsupdate = c.body.empty() ? tree_->path("standin/missing-nsupdate") : stand_in(c.body);
        configure(s);
        EXPECT_EQ(run("--active"), c.exit) << c.why;
        EXPECT_EQ(descript(), c.text) << c.why;
    }
}

TEST_F(Ddns, HungNsupdateIsKilledAtItsLimit) {
    Setting s;
    s.nsupdate_timeout = 1;
    s.nsupdate = stand_in("echo $$ > \"$d/pid\"\nsleep 30 &\necho $! > \"$d/child\"\nwait\n");
    configure(s);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run("--active"), 92);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(descript(), "Time out.(ret=92)");
    for (const char *f : {"standin/pid", "standin/child"}) {
        pid_t pid = std::stoi(tree_->read_file(f));
        EXPECT_TRUE(montest::eventually([&] { return !montest::running(pid); }, 5)) << f << " still runs";
    }
}

TEST_F(Ddns, ScriptFileStepFailures) {
    Setting s;
    s.createfile_timeout = 0;
    configure(s);
    EXPECT_EQ(run("--active"), 93);
    EXPECT_EQ(descript(), "Time out.(ret=93)");

    std::string bare = tree_->path("bare");
    fs::create_directories(bare);
    s = Setting{};
    s.all_path = bare;  // no work folder below it
    configure(s);
    EXPECT_EQ(run("--active"), 12);
    EXPECT_EQ(descript(), "mkdir failed.");
}

TEST_F(Ddns, AddressFallsBackToTheCommonValueAndNoneFails) {
    Setting s;
    s.own_ip = "";
    s.nsupdate = stand_in("exit 0\n");
    configure(s, "host2");
    EXPECT_EQ(run("--active"), 0);
    EXPECT_NE(script("act").find("update add host2.open.test. 77 IN A 10.1.1.1\n"), std::string::npos);
    s.common_ip = "";
    configure(s, "host2");
    EXPECT_EQ(run("--active"), 8);
    EXPECT_EQ(descript(), "Internal error.(status=8)");
}

TEST_F(Ddns, OptionsAndUser) {
    configure({});
    EXPECT_EQ(montest::run_agent(*tree_, "vtqddns", {"--active", "-r", "-g", "g1"}), 6);
    EXPECT_EQ(montest::run_agent(*tree_, "vtqddns", {"--active", "-r", "r1"}), 6);
    EXPECT_EQ(montest::run_agent(*tree_, "vtqddns", {"--active", "-r", std::string(32, 'r'), "-g", "g1"}), 6);
    EXPECT_EQ(montest::run_agent(*tree_, "vtqddns", {"--start", "-r", "r1", "-g", "g1"}), 6);
    montest::shm_ok(*tree_, {"set", "rsc", "r1", "descript", "before"});
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    fs::permissions(tree_->dir(), fs::perms::all);
    montest::RunOptions opt;
    opt.uid = 65534;
    EXPECT_EQ(run("--active", opt), 7);
    EXPECT_EQ(descript(), "before") << "a non-root run writes no status text";
}

}  // namespace
