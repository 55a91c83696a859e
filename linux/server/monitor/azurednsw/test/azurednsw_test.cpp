// vtqazurednsw as the monitor services run it, in a real install tree with
// a resource table, against a scripted UDP name server of the test's own:
// one socket per loopback address on the monitor's one port, each address
// answering as its case says and recording the queries it got.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testagent.h"
#include "vtq_testhelp.h"
#include "vtq_testtree.h"

namespace {

using vtq::test::InstallTree;
namespace fs = std::filesystem;

// Runs the installed agent against a local UDP responder and checks its exit code, status text and
// the queries it sent. Behaviour tells the responder how an address is to answer, reply turns that
// into datagram bytes, and Responder serves them from its own thread while recording what arrives.
// The fixture shares one install tree and one responder across the tests, and SetUp puts back the
// configuration, the server list and the silent default before each. Behaviours and recorded
// queries are shared with the responder's thread under a mutex.
enum class Act {
    silent,        // never answers
    answer,        // one A record with `ip`
    rcode3,        // name error
    cname_then_a,  // a CNAME record, then an A record with `ip`
    truncated,     // the A record's data cut after two bytes
    len_past_end,  // an A record whose data length runs past the datagram
    wrong_id,      // id 7
    wrong_question,  // another name in the question
    qr_clear,      // the QR bit clear
};

// The default is silent, so an address that a test has not set gets no answer.
struct Behaviour {
    Act act = Act::silent;
    std::string ip;
};

void put16(std::string &s, unsigned v) {
    s += static_cast<char>((v >> 8) & 0xff);
    s += static_cast<char>(v & 0xff);
}

// Sixteen bytes: the name as a pointer to offset 12, where the question's name begins, then type,
// class, time to live, data length and four address bytes. dlen changes only the stated length;
// the data stays four bytes.
std::string a_record(const std::string &ip, unsigned dlen = 4) {
    std::string r;
    put16(r, 0xc00c);
    put16(r, 1);
    put16(r, 1);
    put16(r, 0);
    put16(r, 300);
    put16(r, dlen);
    in_addr a{};
    inet_pton(AF_INET, ip.c_str(), &a);
    r.append(reinterpret_cast<const char *>(&a), 4);
    return r;
}

// The answer of a behaviour to query q (empty: none).
std::string reply(const Behaviour &b, const std::string &q) {
    if (b.act == Act::silent || q.size() < 12) return "";
    // What follows the 12-byte header is echoed as it came, as the monitor requires its own
    // question back.
    std::string question = q.substr(12);
    // The explicit length of 19 is needed because the bytes contain zeros: 15 of name and 4 of
    // type and class.
    if (b.act == Act::wrong_question) question = std::string("\x05" "other" "\x07" "example" "\x00\x00\x01\x00\x01", 19);
    std::string body;
    unsigned ancount = 1;
    // QR and the authoritative bit, response code 0.
    unsigned flags = 0x8400;
    switch (b.act) {
    case Act::rcode3:
        flags |= 3;
        ancount = 0;
        break;
    case Act::cname_then_a: {
        // 1 + 5 + 1 + 7 + 1 = 15 bytes. The parser has to step over exactly these to reach the A
        // record.
        std::string target("\x05" "alias" "\x07" "example" "\x00", 15);
        put16(body, 0xc00c);
        put16(body, 5);
        put16(body, 1);
        put16(body, 0);
        put16(body, 300);
        put16(body, static_cast<unsigned>(target.size()));
        body += target;
        body += a_record(b.ip);
        ancount = 2;
        break;
    }
    case Act::truncated:
        // Keeps the 12 bytes before the data and two of its four bytes, while the record still
        // states a length of 4.
        body = a_record("10.0.0.5").substr(0, 12 + 2);
        break;
    case Act::len_past_end:
        // States 40 bytes of data where 4 follow, so the record claims to end beyond the datagram.
        body = a_record("10.0.0.5", 40);
        break;
    case Act::qr_clear:
        flags = 0x0400;
        // The fallback is the address the monitor is configured to expect. If the monitor wrongly
        // accepted a reply with a bad id, question or QR bit, it would exit 0 and the case would
        // fail.
        body = a_record(b.ip.empty() ? "10.0.0.5" : b.ip);
        break;
    default:
        body = a_record(b.ip.empty() ? "10.0.0.5" : b.ip);
        break;
    }
    std::string r;
    // The query's own id is copied back, except in the case that needs a mismatch.
    put16(r, b.act == Act::wrong_id ? 7 : (static_cast<unsigned char>(q[0]) << 8 | static_cast<unsigned char>(q[1])));
    put16(r, flags);
    put16(r, 1);
    put16(r, ancount);
    put16(r, 0);
    put16(r, 0);
    return r + question + body;
}

// UDP name servers on several loopback addresses and one port.
class Responder {
public:
    Responder(const std::vector<std::string> &addrs) : addrs_(addrs) {
        // The monitor has a single port setting for all its servers, so one number must be free on
        // every address.
        port_ = vtq::test::free_port(vtq::test::PortWish{.addrs = addrs, .type = SOCK_DGRAM});
        for (const auto &a : addrs) {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port_));
            inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
            // A failure is only noted here; SetUp asserts ok() before each test.
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) ok_ = false;
            // Pushed even when the socket failed, so that fds_ and addrs_ keep the same indexes.
            fds_.push_back(fd);
        }
        if (pipe(stop_) != 0) ok_ = false;
        // Started last, because the thread reads fds_ and stop_ without the lock.
        thread_ = std::thread([this] { loop(); });
    }
    // The byte in the pipe wakes poll. The join must come before the closes, or the thread could
    // poll descriptors that are already closed.
    ~Responder() {
        char c = 0;
        (void)!write(stop_[1], &c, 1);
        thread_.join();
        for (int fd : fds_) close(fd);
        close(stop_[0]);
        close(stop_[1]);
    }
    bool ok() const { return ok_ && port_ > 0; }
    int port() const { return port_; }
    void set(const std::string &addr, Behaviour b) {
        std::lock_guard<std::mutex> l(m_);
        how_[addr] = b;
    }
    // Forgets behaviours and recorded queries together, so that counts start from zero for the
    // next case.
    void clear() {
        std::lock_guard<std::mutex> l(m_);
        how_.clear();
        got_.clear();
    }
    // Returns a copy made under the lock, as the thread may still be adding queries.
    std::vector<std::string> queries(const std::string &addr) {
        std::lock_guard<std::mutex> l(m_);
        return got_[addr];
    }

private:
    // Waits on all sockets plus the stop pipe, which is last in the set. A timeout leaves every
    // revents at 0 and simply starts another round.
    void loop() {
        for (;;) {
            std::vector<pollfd> p;
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            p.push_back({stop_[0], POLLIN, 0});
            if (poll(p.data(), p.size(), 10000) < 0) continue;
            if (p.back().revents != 0) return;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (p[i].revents == 0) continue;
                char buf[2048];
                sockaddr_storage from{};
                socklen_t fl = sizeof from;
                // Takes one datagram per socket and round; others stay queued for the next poll.
                ssize_t n = recvfrom(fds_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fl);
                if (n <= 0) continue;
                std::string q(buf, static_cast<size_t>(n));
                Behaviour b;
                {
                    std::lock_guard<std::mutex> l(m_);
                    // Recorded before the reply is sent, so by the time the monitor has its answer
                    // the query is already counted.
                    got_[addrs_[i]].push_back(q);
                    b = how_[addrs_[i]];
                }
                // Built from a copy of the behaviour, after the lock is released.
                std::string r = reply(b, q);
                if (!r.empty())
                    sendto(fds_[i], r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), fl);
            }
        }
    }

    std::vector<std::string> addrs_;
    int port_ = 0;
    bool ok_ = true;
    std::vector<int> fds_;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::mutex m_;
    std::map<std::string, Behaviour> how_;
    std::map<std::string, std::vector<std::string>> got_;
};

// The order is that of the server list, and the tables of cases index their behaviours and counts
// by it.
const std::vector<std::string> kServers{"127.0.0.2", "127.0.0.3", "127.0.0.4"};

// The defaults describe a working setup with the check on and a single try per server.
struct Config {
    std::string recordset = "www";
    int retry = 0;
    int dnscheck = 1;
};

class AzureDnsMonitor : public ::testing::Test {
protected:
    // The programs have to be installed before vtqshm can create the table, and the group must
    // exist before the resource is added to it.
    static void SetUpTestSuite() {
        tree_ = new InstallTree;
        tree_->install_program("vtqshm");
        tree_->install_program("vtqazurednsw");
        for (auto args : std::vector<std::vector<std::string>>{{"create"},
                                                               {"add", "group", "g1"},
                                                               {"add", "rsc", "g1", "azuredns", "r1"},
                                                               {"add", "mon", "azurednsw", "m1"}})
            montest::shm_ok(*tree_, args);
        responder_ = new Responder(kServers);
    }
    // The table is removed with vtqshm from the tree, so this has to happen before the tree is
    // deleted.
    static void TearDownTestSuite() {
        delete responder_;
        montest::shm(*tree_, {"remove"});
        delete tree_;
    }
    void SetUp() override {
        ASSERT_TRUE(responder_->ok()) << "no UDP port free on the loopback addresses";
        responder_->clear();
        configure({});
        list("127.0.0.2\n");
    }
    void configure(const Config &c) {
        tree_->write_config(
            "<all><path>" + tree_->dir() + "</path></all>"
            "<resource><azuredns name=\"r1\"><parameters>"
            "<azurecli>/nonexistent/az</azurecli><uri>u</uri><tenantid>t</tenantid><certfile>c</certfile>"
            "<resourcegroup>rg</resourcegroup><zone>zone.example</zone>"
            "<recordset>" + c.recordset + "</recordset><ttl>300</ttl>"
            "<retry>" + std::to_string(c.retry) + "</retry><delete>1</delete><azureclitimeout>5</azureclitimeout>"
            "<ip>10.9.9.9</ip></parameters>"
            "<server name=\"" + montest::host_name() + "\"><parameters><ip>10.0.0.5</ip></parameters></server>"
            "</azuredns></resource>"
            "<monitor><azurednsw name=\"m1\"><target>r1</target><parameters>"
            "<dnscheck>" + std::to_string(c.dnscheck) + "</dnscheck>"
            "<port>" + std::to_string(responder_->port()) + "</port><dnstimeout>1</dnstimeout>"
            "</parameters></azurednsw></monitor>");
    }
    static std::string home() { return tree_->path("work/azuredns/r1"); }
    // Creates the home folder as well, since a test may have removed it.
    void list(const std::string &text) {
        fs::create_directories(home());
        tree_->write_file("work/azuredns/r1/dnsServers.txt", text);
    }
    int run() { return montest::run_agent(*tree_, "vtqazurednsw", {"--monitor", "-n", "m1"}); }
    std::string descript() { return montest::shm(*tree_, {"get", "mon", "m1", "descript"}); }

    static InstallTree *tree_;
    static Responder *responder_;
};
InstallTree *AzureDnsMonitor::tree_ = nullptr;
Responder *AzureDnsMonitor::responder_ = nullptr;

// Both texts must match those in the agent's set_message word for word.
const char *kDiffer = "IP address different from the setting is registered in the recordset of the Azure DNS zone.";
const char *kFailed = "Query to the DNS server failed.";

TEST_F(AzureDnsMonitor, AnswersFromTheListedServersInOrder) {
    struct Case {
        const char *why;
        std::vector<Behaviour> servers;  // for 127.0.0.2, .3, .4
        int exit;
        const char *text;
        std::vector<size_t> asked;  // queries per server
    } cases[] = {
        {"equal address", {{Act::answer, "10.0.0.5"}}, 0, "Success.", {1, 0, 0}},
        {"another address ends the check",
         {{Act::answer, "10.0.0.99"}, {Act::answer, "10.0.0.5"}}, 12, kDiffer, {1, 0, 0}},
        {"silent first, good second", {{Act::silent}, {Act::answer, "10.0.0.5"}}, 0, "Success.", {1, 1, 0}},
        {"name error, then a good server", {{Act::rcode3}, {Act::answer, "10.0.0.5"}}, 0, "Success.", {1, 1, 0}},
        {"CNAME, then A", {{Act::cname_then_a, "10.0.0.5"}}, 0, "Success.", {1, 0, 0}},
        {"leading zero differs as text", {{Act::answer, "10.0.0.50"}}, 12, kDiffer, {1, 0, 0}},
        {"truncated answer", {{Act::truncated}}, 11, kFailed, {1, 0, 0}},
        {"data length past the end", {{Act::len_past_end}}, 11, kFailed, {1, 0, 0}},
        {"wrong id", {{Act::wrong_id}}, 11, kFailed, {1, 0, 0}},
        {"wrong question", {{Act::wrong_question}}, 11, kFailed, {1, 0, 0}},
        {"QR clear", {{Act::qr_clear}}, 11, kFailed, {1, 0, 0}},
        {"every server fails", {{Act::truncated}, {Act::wrong_id}, {Act::qr_clear}}, 11, kFailed, {1, 1, 1}},
    };
    for (const auto &c : cases) {
        responder_->clear();
        // The list names the servers of the case, blank, tab and line
        // separated; an unlisted server would answer another address.
        const char *seps[] = {"\n", "\t", " \n"};
        std::string text;
        for (size_t i = 0; i < c.servers.size(); ++i) text += kServers[i] + seps[i];
        list(text);
        for (size_t i = 0; i < kServers.size(); ++i)
            responder_->set(kServers[i], i < c.servers.size() ? c.servers[i] : Behaviour{Act::answer, "10.0.0.77"});
        EXPECT_EQ(run(), c.exit) << c.why;
        EXPECT_EQ(descript(), c.text) << c.why;
        // The counts show where the agent stopped: a server after the deciding one must have got
        // no query.
        for (size_t i = 0; i < kServers.size(); ++i)
            EXPECT_EQ(responder_->queries(kServers[i]).size(), c.asked[i]) << c.why << " server " << kServers[i];
    }
}

TEST_F(AzureDnsMonitor, QueryBytes) {
    responder_->set("127.0.0.2", {Act::answer, "10.0.0.5"});
    ASSERT_EQ(run(), 0);
    auto q = responder_->queries("127.0.0.2");
    ASSERT_EQ(q.size(), 1u);
    // The length is given because the text starts with a zero byte and would otherwise be taken as
    // empty.
    const std::string want("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                           "\x03" "www" "\x04" "zone" "\x07" "example" "\x00"
                           "\x00\x01\x00\x01",
                           12 + 18 + 4);
    EXPECT_EQ(q[0], want);
    EXPECT_EQ(q[0].size(), 17u + 17u) << "n + 17 with n = 17";
}

TEST_F(AzureDnsMonitor, RetryTwoAsksASilentServerThreeTimesWithFullWaits) {
    Config c;
    c.retry = 2;
    configure(c);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run(), 11);
    // Three waits of one second each, with 100 ms of slack for timer rounding. A shorter run would
    // mean that a wait was cut or skipped.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2900));
    EXPECT_EQ(responder_->queries("127.0.0.2").size(), 3u);
}

TEST_F(AzureDnsMonitor, ARecordSetNameThatDoesNotEncode) {
    Config c;
    // One character more than the 63 a label may have, so encoding fails with 1, which the agent
    // reports as 189 before it opens a socket.
    c.recordset = std::string(64, 'l');
    configure(c);
    EXPECT_EQ(run(), 189);
    EXPECT_EQ(descript(), "Parameter is invalid.");
    EXPECT_TRUE(responder_->queries("127.0.0.2").empty());
}

TEST_F(AzureDnsMonitor, MissingOrBlankList) {
    // Neither text holds a word, so the agent's loop over the servers does not run and it ends
    // with 5.
    for (const char *text : {"", " \t\n\n  "}) {
        list(text);
        EXPECT_EQ(run(), 5) << "list [" << text << "]";
        EXPECT_EQ(descript(), "Failed to get the DNS server data.");
    }
    // First the file is missing while its folder exists, then the folder too: two separate
    // branches of the loader with the same exit code.
    fs::remove(home() + "/dnsServers.txt");
    EXPECT_EQ(run(), 5);
    fs::remove_all(home());
    EXPECT_EQ(run(), 5) << "no home folder: the resource is not active here";

    Config c;
    // The home folder is still gone at this point, so exit 0 also proves that the list is not
    // looked for when the check is off.
    c.dnscheck = 0;
    configure(c);
    EXPECT_EQ(run(), 0) << "dnscheck 0 asks nothing";
    EXPECT_EQ(descript(), "Success.");
}

TEST_F(AzureDnsMonitor, InvalidCommandLine) {
    // 32 characters leave no room for the final zero in the agent's 32-byte field.
    EXPECT_EQ(montest::run_agent(*tree_, "vtqazurednsw", {"--monitor", "-n", std::string(32, 'm')}), 190);
    EXPECT_EQ(montest::run_agent(*tree_, "vtqazurednsw", {"--check", "-n", "m1"}), 190);
    // "extra" is skipped as an unknown argument, and the 11 shows that the run got as far as the
    // query.
    EXPECT_EQ(montest::run_agent(*tree_, "vtqazurednsw", {"--MONITOR", "-N", "m1", "extra"}), 0 + 11)
        << "upper-case words work (the silent default server fails the query)";
}

}  // namespace
