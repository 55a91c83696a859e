// vtqalttrace run as an operator runs it, in a real install tree with a real
// alert store filled by vtqalertinsert: the nine formats against golden
// files, sorting, options, path guards, the export file's safe open, the
// single-instance check, exit codes and texts.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testhelp.h"
#include "vtq_testjson.h"
#include "vtq_testtree.h"
#include "vtqlog.h"

namespace {

using namespace std::chrono_literals;
using vtq::test::InstallTree;

// Compared as a whole with standard error: -h prints this line alone, and a refused option prints
// it after "Invalid option.".
const std::string kUsage = "Usage: vtqalttrace [-m NN] [-r] [-c N1:N2:...] [-o path] [-h]\n";
// Goes to standard error, so that with --print standard output holds nothing but the exported
// data.
const std::string kOk = "Command succeeded.\n";

// What one run left behind. The status stays -1 until a finished run is copied in, so a Result
// still waiting for its thread cannot pass for status 0.
struct Result {
    int status = -1;
    std::string out, err;
};

// Gives an empty string for a file that cannot be opened, so a missing file and an empty one look
// alike. Where the difference matters, exists() is asked as well.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// lstat does not follow links, so a dangling link counts as existing. A directory counts too.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Resolves links in the path, and hands the path back unchanged when it cannot be resolved.
std::string real(const std::string &p) {
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : p;
}

// One fixture record: the insert command's options.
struct Alert {
    // All text, so that a malformed time can reach the insert command as it stands. The
    // initializer lists in the tests depend on this order of fields.
    std::string server, level, module, eid, time, msg;
};

// The fixture set of the golden files: quotes, line breaks, tabs, a
// backslash and a carriage return in messages, a control character in a
// module name, two servers with equal times, an unknown server and a bad
// time (both left out of the export but counted by the meta line), and a
// level 7 stored as "3".
const std::vector<Alert> kFixture = {
    {"s1", "1", "app", "10", "2026/03/01 00:00:00.000", "say \"hi\", ok"},
    {"s2", "2", "db", "20", "2026/03/01 00:00:00.000", "line1\nline2"},
    {"s1", "3", std::string("mod\x01") + "ctl", "30", "2026/02/28 23:59:59.999", "tab\there"},
    {"s3", "1", "app", "40", "2026/03/01 00:00:01.000", "from an unknown server"},
    {"s2", "2", "app", "50", "not a time at all xxxxx", "bad time"},
    {"S2", "7", "web", "60", "2026/03/01 00:00:02.500", "back\\slash and carriage\rreturn"},
};

// Each test gets a new fixture object and with it an install tree of its own, so alerts,
// configuration and trace log do not carry over. The usual order is configure() if the default two
// servers do not fit, insert(), then alttrace().
class AltTrace : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.install_program("vtqalttrace");
        tree_.install_program("vtqalertinsert");
        configure({"s1", "s2"});
    }
    // Writes the whole configuration anew, so a later call in a test body replaces the one from
    // SetUp, and values not passed go back to these defaults. The extra text lands inside the
    // alttrace element.
    void configure(const std::vector<std::string> &servers, const std::string &extra = "", int retry = 0,
                   int interval = 100, int maxrec = 10000) {
        std::string body = "<all><path>" + real(tree_.dir()) + "</path></all>"
                           "<alttrace><path>bin/vtqalttrace</path><alert><retry>" + std::to_string(retry) +
                           "</retry><interval>" + std::to_string(interval) + "</interval></alert><apito>5</apito>" +
                           extra + "</alttrace>"
                           "<webalert><main><alertlog><maxrecordcount>" + std::to_string(maxrec) +
                           "</maxrecordcount></alertlog></main></webalert>";
        // The priority is the position in the list: s1 gets 0 and s2 gets 1. The tests that pass
        // offsets or time zones count on this order, as "-c 1:2" has to give s1 +1 ms and s2 +2
        // ms.
        for (size_t i = 0; i < servers.size(); ++i)
            body += "<server name=\"" + servers[i] + "\"><priority>" + std::to_string(i) + "</priority></server>";
        tree_.write_config(body);
    }
    // TZ=UTC pins the local zone, which the "--timezone local" case relies on whatever the host is
    // set to. ALT_ERR names the file into which the shell line in alttrace() sends standard error.
    std::vector<std::string> env(const std::string &errfile = "stderr.txt") const {
        return {"VTQ_INSTALL_DIR=" + tree_.dir(), "TZ=UTC", "ALT_ERR=" + tree_.path(errfile)};
    }
    // Runs vtqalttrace; standard error is taken through a file.
    Result alttrace(const std::vector<std::string> &args, std::vector<std::string> prefix = {}) {
        std::vector<std::string> argv = std::move(prefix);
        // The first argument after the script becomes $0 and the rest "$@", so program path and
        // options reach the command without being split or expanded by the shell. exec replaces
        // the shell, so the status is the command's own.
        for (const char *a : {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$ALT_ERR\""}) argv.push_back(a);
        argv.push_back(tree_.path("bin/vtqalttrace"));
        argv.insert(argv.end(), args.begin(), args.end());
        // one file per run: runs may overlap
        const std::string errfile = "stderr." + std::to_string(++runs_) + ".txt";
        auto r = vtq::test::run_program(argv, env(errfile));
        // An EXPECT, because the fatal ASSERT macros can only be used in functions that return
        // void.
        EXPECT_FALSE(r.timed_out);
        return {r.status, r.output, slurp(tree_.path(errfile))};
    }
    // Records pile up in the store in call order, and the store is read newest first, so the order
    // of insert() calls decides the outcome wherever times are equal or sorting is off.
    void insert(const Alert &a) {
        auto r = vtq::test::run_program({tree_.path("bin/vtqalertinsert"), "--event", "-t", a.module, "-s", a.server,
                                         "-i", a.eid, "-l", a.level, "-d", a.time, "-m", a.msg},
                                        env());
        // A failure here leaves only this helper; the calling test is marked as failed but runs
        // on.
        ASSERT_EQ(r.status, 0) << r.output;
    }
    void insert_fixture() {
        for (const auto &a : kFixture) insert(a);
    }
    std::string trace() const { return slurp(tree_.path("log/alttrace.log")); }
    InstallTree tree_;
    // Atomic because alttrace() is also called from a second thread while the test's own thread
    // starts another run; each needs a different number for its error file.
    std::atomic<int> runs_{0};
};

// ---- golden files ----

void check_golden(const std::string &name, const std::string &got) {
    // The folder is fixed when the test is built, through a macro, so the golden files are found
    // from any working directory.
    const std::string path = std::string(ALTTRACE_GOLDEN_DIR) + "/" + name;
    // With this variable set, even to an empty value, the output is written over the golden file
    // and nothing is compared. Such a run passes whatever the command printed, so the changed
    // files have to be read before they are kept.
    if (std::getenv("ALTTRACE_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary) << got;
        return;
    }
    // Checked first because slurp() would turn a missing golden file into an empty string, which
    // an empty output would match.
    ASSERT_TRUE(exists(path)) << path;
    EXPECT_EQ(got, slurp(path)) << name;
}

// Each case checks both streams: the export on standard output against its file, and the exact
// text on standard error, so a stray warning fails the case too.
TEST_F(AltTrace, EveryFormatMatchesItsGoldenFile) {
    insert_fixture();
    struct Case {
        std::string golden;
        std::vector<std::string> args;
    };
    // Upper-case values such as CSV2, COUNT and OFF are mixed in to show that letter case does not
    // matter. In the corrected case "1000:-1s" gives one offset per server, a bare number being
    // milliseconds: s1 +1000 ms and s2 -1000 ms.
    const std::vector<Case> cases = {
        {"fixture.csv", {"--format", "csv"}},
        {"fixture.csv2", {"--format", "CSV2"}},
        {"fixture.tsv", {"--format", "tsv"}},
        {"fixture.tsv2", {"--format", "tsv2"}},
        {"fixture.txt", {"--format", "txt"}},
        {"fixture.txt2", {"--format", "txt2"}},
        {"fixture.txt3", {"--format", "txt3"}},
        {"fixture.md", {"--format", "md"}},
        {"fixture.json", {"--format", "json"}},
        {"width.txt", {"--format", "txt", "--message-width", "12"}},
        {"width.md", {"--format", "md", "--message-width", "40"}},
        {"meta.csv", {"--with-meta", "COUNT", "-r"}},
        {"corrected.csv", {"-c", "1000:-1s", "--no-api"}},
        {"off.tsv2", {"--format", "tsv2", "--sort", "OFF"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--print");
        auto r = alttrace(args);
        EXPECT_EQ(r.status, 0) << c.golden << ": " << r.err;
        check_golden(c.golden, r.out);
        // The only case with -c, and so the only one where the offsets are listed ahead of the
        // success text.
        if (c.golden == "corrected.csv")
            EXPECT_EQ(r.err, "[Time correction]\ns1: +1000 ms (+1 s 0 ms)\ns2: -1000 ms (-1 s 0 ms)\n" + kOk);
        else
            EXPECT_EQ(r.err, kOk) << c.golden;
    }
}

TEST_F(AltTrace, JsonStaysValidWithControlCharacters) {
    insert_fixture();
    auto r = alttrace({"--format", "json", "--print"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    int n = 0;
    std::vector<std::string> modules, messages;
    // Every line is parsed by itself, so a raw line feed left inside a message would cut a record
    // in two and fail the parse.
    for (std::string line; std::getline(lines, line); ++n) {
        jsontest::Value v;
        ASSERT_NO_THROW(v = jsontest::parse(line)) << line;
        modules.push_back(v["ModuleName"].str);
        messages.push_back(v["Message"].str);
    }
    EXPECT_EQ(n, 4);  // the unknown server and the bad time are left out
    // Index 0 is the oldest record: 2026/02/28 23:59:59.999 sorts before the three from
    // 2026/03/01, although it was inserted third.
    EXPECT_EQ(modules[0], std::string("mod\x01") + "ctl");
    EXPECT_EQ(messages[0], "tab\there");
    EXPECT_EQ(messages[3], "back\\slash and carriage return");  // CR made a blank
}

TEST_F(AltTrace, CsvExportReimportsToTheSameExport) {
    // line feeds inside messages are written unchanged by the CSV writer,
    // which a line-based import cannot read back: this set has none
    for (const auto &a : kFixture)
        if (a.msg.find('\n') == std::string::npos) insert(a);
    const std::string first = tree_.path("log/first.csv");
    auto r = alttrace({"-o", first});
    ASSERT_EQ(r.status, 0) << r.err;
    // The file written above now takes the place of the store as input. Equal text shows that
    // quotes, tabs, backslashes and the control character survive being written, read and written
    // again.
    r = alttrace({"-i", first, "--print"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, slurp(first));
    // and through a meta line and a CRLF file
    r = alttrace({"-i", first, "--print", "--with-meta", "count", "--format", "csv2"});
    EXPECT_EQ(r.status, 0);
    // Five fixture records have no line feed; two of them, from the unknown server and with the
    // bad time, were dropped by the first export, so three come back. The 19 characters are the 17
    // of the meta line, its line feed and the quote that opens the header.
    EXPECT_EQ(r.out.substr(0, 19), "# [META] count: 3\n\"") << r.out;
}

// Ids 1 and 4 share one time and ids 2 and 3 an earlier one, so every order shows both how times
// are sorted and how ties are settled.
TEST_F(AltTrace, SortOrdersOfTheStore) {
    for (const auto &a : std::vector<Alert>{{"s1", "1", "m", "1", "2026/01/01 00:00:02.000", "a"},
                                            {"s1", "1", "m", "2", "2026/01/01 00:00:01.000", "b"},
                                            {"s2", "1", "m", "3", "2026/01/01 00:00:01.000", "c"},
                                            {"s1", "1", "m", "4", "2026/01/01 00:00:02.000", "d"}})
        insert(a);
    // With -r the later pair comes first and the newer record leads in each pair: 4, 1, then 3, 2,
    // hence "4132". With asc-data-desc-sort the times still fall but each tie starts with the
    // older record: "1423". In the last case the second --sort replaces the first.
    struct Case {
        std::vector<std::string> args;
        std::string order;  // event ids in output order
    };
    // the store delivers newest first: raw order d c b a (index 0..3)
    const std::vector<Case> cases = {
        {{}, "2314"},                                       // oldest first, equal times keep the older first
        {{"-r"}, "4132"},                                   // equal times: the newer first
        {{"--sort", "desc"}, "4132"},
        {{"--sort", "no"}, "4321"},                         // the order read
        {{"--sort", "desc-data-desc-sort"}, "4132"},
        {{"--sort", "ASC-DATA-ASC-SORT", "-r"}, "3241"},    // the full name decides
        {{"--sort", "asc-data-desc-sort"}, "1423"},
        {{"--sort", "desc-data-asc-sort", "--sort", "0"}, "4321"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        for (const char *a : {"--format", "tsv2", "--print"}) args.push_back(a);
        auto r = alttrace(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream in(r.out);
        std::string line, got;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            // Type, Time, RawTime, ServerName, ModuleName, EventID
            size_t p = 0;
            // Five tabs are skipped to reach the sixth column. One character is then enough, as
            // the event ids here have a single digit.
            for (int f = 0; f < 5; ++f) p = line.find('\t', p) + 1;
            got += line.substr(p, 1);
        }
        EXPECT_EQ(got, c.order) << testing::PrintToString(c.args);
    }
}

TEST_F(AltTrace, OptionsAndTheirResults) {
    insert({"s1", "1", "m", "1", "2026/01/01 00:00:02.000", "a"});
    // Every refused option gives this same text with status 16, so the cases below differ only in
    // what provokes it.
    const std::string opt = "Invalid option.\n" + kUsage;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Options are read from left to right: --help ends the reading before the bad -x, while in "-m
    // -h" the -h is taken as the value of -m and refused. 25d is 2160000000 ms, more than a 32-bit
    // signed integer holds (2147483647). The md width of 5 gets through the option check and fails
    // only at the export, so it ends with 85 and not 16.
    const std::vector<Case> cases = {
        {{"-h"}, 0, kUsage},
        {{"--help", "-x"}, 0, kUsage},
        {{"-m", "5", "-h"}, 0, kUsage},
        {{"-m", "-h"}, 16, opt},
        {{"--list-sort"}, 0,
         "[Name]\noff\nasc\ndesc\n[Full name]\ndesc-data-asc-sort\ndesc-data-desc-sort\nasc-data-asc-sort\n"
         "asc-data-desc-sort\nasc-usort\ndesc-usort\n"},
        {{"--list-format"}, 0, "csv\ncsv2\ntsv\ntsv2\ntxt\ntxt2\ntxt3\nmd\njson\n"},
        {{"-x"}, 16, opt},
        {{"-m"}, 16, opt},
        {{"-m", "0"}, 16, opt},
        {{"-m", "10001"}, 16, opt},          // above the configured maximum
        {{"-m", "MAX", "--print"}, 0, kOk},
        {{"-m", "min", "--print"}, 0, kOk},
        {{"--sort", "sideways"}, 16, opt},
        {{"--format", "xml"}, 16, opt},
        {{"--message-width", "0"}, 16, opt},
        {{"-c", "5", "--no-api"}, 16, opt},   // one offset for two servers
        {{"-c", "1 d", "--no-api"}, 16, opt},
        {{"-c", "1min"}, 16, opt},
        {{"-c", "25d:0"}, 16, opt},
        {{"-c", "-1d-2h:0"}, 16, opt},
        {{"-c", "now", "--no-api"}, 83, "Failed to get data for time correction.\n"},
        {{"--timezone", "UTC"}, 16, opt},
        {{"-c", "1:2", "--timezone", "A#B#C"}, 16, opt},
        {{"-c", "1:2", "--timezone", "UTC#UTC", "--print"}, 0, "[Time correction]\ns1: +1 ms\ns2: +2 ms\n" + kOk},
        {{"--format", "md", "--message-width", "5", "--print"}, 85, "Failed to export the file.\n"},
    };
    for (const auto &c : cases) {
        auto r = alttrace(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        // Compared in full: the help and list options end with status 0 but without the success
        // text.
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    // the default export path: <install>/log/alttrace<ext>
    auto r = alttrace({"--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exists(tree_.path("log/alttrace.json")));
    struct stat st;
    ASSERT_EQ(stat(tree_.path("log/alttrace.json").c_str(), &st), 0);
    // The mask keeps the permission bits only. The export must be readable and writable by its
    // owner and by nobody else, since alert texts are in it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // --print then -o writes the file; -o then --print writes to standard output
    r = alttrace({"--print", "-o", tree_.path("log/x.csv")});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(exists(tree_.path("log/x.csv")));
    r = alttrace({"-o", tree_.path("log/y.csv"), "--print"});
    EXPECT_NE(r.out, "");
    EXPECT_FALSE(exists(tree_.path("log/y.csv")));
    // the arguments are traced as data
    EXPECT_NE(trace().find("argv: -o|" + tree_.path("log/y.csv") + "|--print|"), std::string::npos);
}

TEST_F(AltTrace, ConfiguredMaximumBelowTheDefaultLimit) {
    configure({"s1", "s2"}, "", 0, 100, 500);
    // The default of 1000 is held against the configured 500 as well, so a run without -m is
    // refused. "max" takes the configured value and therefore fits.
    EXPECT_EQ(alttrace({"--print"}).status, 16);  // -m defaults to 1000
    EXPECT_EQ(alttrace({"--print", "-m", "max"}).status, 0);
    // required keys missing: 80
    tree_.write_config("<all><path>" + real(tree_.dir()) + "</path></all><alttrace><path>bin/vtqalttrace</path></alttrace>");
    auto r = alttrace({"--print"});
    // The configuration just written has no retry, interval or record maximum and no server, which
    // has to stop the run before any alert is read.
    EXPECT_EQ(r.status, 80);
    EXPECT_EQ(r.err, "Initialization error.\nCheck if memory or OS resources are sufficient.\n");
}

// The same wall-clock time and the same one-hour offset are used for both servers, so a difference
// in the result can come only from the zone.
TEST_F(AltTrace, TimeZonesPerServer) {
    // 01:30 on the day New York moves to daylight-saving time: one hour later
    // is 03:30 there, 02:30 in UTC
    insert({"s1", "1", "m", "1", "2026/03/08 01:30:00.000", "a"});
    insert({"s2", "1", "m", "2", "2026/03/08 01:30:00.000", "b"});
    // Collects the second column. A time such as "2026/03/08 03:30:00.000" is 23 characters long,
    // and the bar keeps the records apart.
    auto times = [](const std::string &out) {
        std::istringstream in(out);
        std::string line, got;
        std::getline(in, line);
        while (std::getline(in, line)) got += line.substr(line.find('\t') + 1, 23) + "|";
        return got;
    };
    // 3600000 and 1h are the same offset, and a comma separates them as well as a colon does.
    // Zones go by server order, UTC to s1 and New York to s2, so only s2 jumps over the missing
    // hour.
    auto r = alttrace({"-c", "3600000,1h", "--timezone", "UTC#America/New_York", "--format", "tsv2", "--print", "--sort", "off"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(times(r.out), "2026/03/08 03:30:00.000|2026/03/08 02:30:00.000|");  // newest first: s2, s1
    // A single zone name holds for all servers, so both records skip to 03:30.
    r = alttrace({"-c", "1h,1h", "--timezone", "America/New_York", "--format", "tsv2", "--print", "--sort", "off"});
    EXPECT_EQ(times(r.out), "2026/03/08 03:30:00.000|2026/03/08 03:30:00.000|");
    r = alttrace({"-c", "1h,1h", "--timezone", "local", "--format", "tsv2", "--print", "--sort", "off"});
    EXPECT_EQ(times(r.out), "2026/03/08 02:30:00.000|2026/03/08 02:30:00.000|");
    // from the configuration when --timezone is not given
    configure({"s1", "s2"}, "<time><timezones>UTC America/New_York</timezones></time>");
    r = alttrace({"-c", "1h,1h", "--format", "tsv2", "--print", "--sort", "off"});
    EXPECT_EQ(times(r.out), "2026/03/08 03:30:00.000|2026/03/08 02:30:00.000|");
    EXPECT_NE(trace().find("TZ load from vtq.conf: \"UTC America/New_York\""), std::string::npos);
}

TEST_F(AltTrace, OneServerNeedsNoClocks) {
    configure({"s1"});
    insert({"s1", "1", "m", "1", "2026/01/01 00:00:02.000", "a"});
    // With two servers this combination ends with status 83, because the clocks may not be asked.
    // A single server is measured against itself, so its offset is 0 and no query is needed.
    auto r = alttrace({"-c", "now", "--no-api", "--print"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "[Time correction]\ns1: +0 ms\n" + kOk);
    EXPECT_EQ(trace().find("apiclw_srvtimeinfo_get"), std::string::npos);
}

TEST_F(AltTrace, CommandMessagesShowInTheExport) {
    char host[256] = {};
    // gethostname may leave a cut-off name without a terminator; offering one byte less than the
    // zeroed buffer has keeps the last byte as the end of the string.
    gethostname(host, sizeof host - 1);
    std::string shorthost(host);
    // Drops the domain. A name without a dot stays whole, as find() then returns npos. The
    // configured server must have this short name, or the record written by the log library would
    // count as coming from an unknown server and be left out.
    shorthost = shorthost.substr(0, shorthost.find('.'));
    configure({shorthost});
    insert({shorthost, "7", "ins", "1", "2026/01/01 00:00:02.000", "inserted"});
    void *h = nullptr;
    ASSERT_EQ(log_init("logcmd", &h, 4, 0, nullptr), 0);
    // Only the first destination is filled; the remaining entries are zeroed and so are empty
    // strings.
    char dest[LOG_CMD_DESTNUM][LOG_CMD_DESTLEN] = {{"alert"}};
    ASSERT_EQ(log_cmdwrite(h, dest, "war", 77, "disk is full"), 0);
    log_term(h);
    auto r = alttrace({"--format", "csv2", "--print"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"Information\",\"2026/01/01 00:00:02.000\",\"2026/01/01 00:00:02.000\",\"" + shorthost +
                         "\",\"ins\",\"1\",\"inserted\""),
              std::string::npos)
        << r.out;
    // Only the end of the record is compared, since its time is the moment of the write and cannot
    // be known beforehand. Level "war" is looked for by its exported name in the next check.
    EXPECT_NE(r.out.find("\",\"" + shorthost + "\",\"logcmd\",\"77\",\"disk is full\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Warning\""), std::string::npos);
}

// ---- paths ----

class TmpDir {
public:
    explicit TmpDir(const char *base) {
        std::string t = std::string(base) + "/alttrace_test_XXXXXX";
        // mkdtemp overwrites the X characters in place, so it needs a writable, terminated copy.
        // On failure dir_ stays empty, which the tests check before they build paths from it.
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
    }
    ~TmpDir() {
        // Skipped when no folder was made, so rm never runs with an empty name.
        if (!dir_.empty()) vtq::test::shell("rm -rf '" + dir_ + "'", 30s);
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

TEST_F(AltTrace, PathGuards) {
    insert({"s1", "1", "m", "1", "2026/01/01 00:00:02.000", "a"});
    TmpDir tmp("/tmp"), vartmp("/var/tmp");
    // With an empty folder name the paths below would start at the root directory, so the test
    // stops here.
    ASSERT_FALSE(tmp.dir().empty());
    ASSERT_FALSE(vartmp.dir().empty());
    const char *home = std::getenv("HOME");
    // Root's home is taken as /root whatever HOME says. The process id keeps the name from meeting
    // a file that is already there, since this one lies outside the folders that are cleaned up.
    const std::string homefile =
        std::string(home != nullptr && geteuid() != 0 ? home : "/root") + "/.alttrace_test_" + std::to_string(getpid()) + ".csv";
    symlink("/etc/hostname", (tmp.dir() + "/outside").c_str());
    mkdir(tree_.path("log/sub").c_str(), 0700);
    // A well-formed header, so that the refusal of this input can only come from where the file
    // lies: /tmp is allowed for -o but not for -i.
    std::ofstream(tmp.dir() + "/in.csv") << "\"Type\",\"Time\",\"RawTime\",\"ModuleName\",\"EventID\",\"Message:s1\"\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string file;  // made when allowed
    };
    const std::vector<Case> cases = {
        {{"-o", tree_.path("log/out.csv")}, 0, tree_.path("log/out.csv")},
        {{"-o", homefile}, 0, homefile},
        {{"-o", tmp.dir() + "/out.csv"}, 0, tmp.dir() + "/out.csv"},
        {{"-o", vartmp.dir() + "/out.csv"}, 0, vartmp.dir() + "/out.csv"},
        {{"-o", "/tmp"}, 16, ""},
        {{"-o", "/tmp/"}, 16, ""},
        {{"-o", tree_.path("log/sub")}, 16, ""},
        {{"-o", tmp.dir() + "/missing/out.csv"}, 16, ""},
        {{"-o", "/etc/alttrace_test.csv"}, 16, ""},
        {{"-o", tmp.dir() + "/outside"}, 16, ""},  // a link resolved to a file outside the areas
        {{"-i", tmp.dir() + "/in.csv"}, 16, ""},
    };
    // Kept for comparison afterwards, because a write that followed the "outside" link would land
    // in this file of the host.
    const std::string hostname_before = slurp("/etc/hostname");
    for (const auto &c : cases) {
        auto r = alttrace(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        if (!c.file.empty()) {
            EXPECT_TRUE(exists(c.file)) << c.file;
        }
    }
    unlink(homefile.c_str());
    EXPECT_FALSE(exists("/etc/alttrace_test.csv"));
    EXPECT_EQ(slurp("/etc/hostname"), hostname_before);
    // a link left dangling in /tmp passes the check (its folder is allowed)
    // and is refused by the open, its target not made
    symlink((tmp.dir() + "/target.csv").c_str(), (tmp.dir() + "/dangling.csv").c_str());
    auto r = alttrace({"-o", tmp.dir() + "/dangling.csv"});
    // Status 85 and not 16 tells the two guards apart: the path check let the name through, and
    // the open itself refused the link.
    EXPECT_EQ(r.status, 85);
    EXPECT_EQ(r.err, "Failed to export the file.\n");
    EXPECT_FALSE(exists(tmp.dir() + "/target.csv"));
}

// Waits until the trace log holds a text (the run is then where it shows).
bool wait_for_trace(const std::string &path, const std::string &text, std::chrono::seconds limit) {
    // The steady clock is not moved by changes to the system time, so the limit holds. Until the
    // log exists slurp() returns an empty string and the loop simply goes on.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (slurp(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(AltTrace, ALinkPlantedBeforeTheOpenIsRefused) {
    insert({"s1", "1", "m", "1", "2026/01/01 00:00:02.000", "a"});
    // Sixty retries hold the run between its path check and its open long enough for the link to
    // be put in place.
    configure({"s1", "s2"}, "", 60, 100);
    TmpDir tmp("/tmp");
    const std::string out = tmp.dir() + "/export.csv";
    const std::string target = tree_.path("etc/victim.txt");
    std::ofstream(target) << "keep";
    // the store cannot be read while the run waits between its retries
    ASSERT_EQ(rename(tree_.path("log/alert.log").c_str(), tree_.path("log/alert.keep").c_str()), 0);
    // A folder under the store's name makes each read fail, while the real store waits beside it
    // under another name.
    ASSERT_EQ(mkdir(tree_.path("log/alert.log").c_str(), 0700), 0);
    Result r;
    std::thread t([&] { r = alttrace({"-o", out}); });
    // The result is only stored here and asserted after join(): leaving the test with the thread
    // still joinable would end the whole test program.
    bool waiting = wait_for_trace(tree_.path("log/alttrace.log"), "retrying", 30s);
    // the path was checked; now a link takes the export file's place
    symlink(target.c_str(), out.c_str());
    // The folder has to go first, as a file cannot be renamed over a directory. With the store
    // back, the next retry succeeds and the run moves on to the export.
    rmdir(tree_.path("log/alert.log").c_str());
    rename(tree_.path("log/alert.keep").c_str(), tree_.path("log/alert.log").c_str());
    t.join();
    ASSERT_TRUE(waiting);
    // A run that had never got its alerts would end with 82, so 85 shows that it reached the
    // export and was stopped there. The target must still hold its old text.
    EXPECT_EQ(r.status, 85) << r.err;
    EXPECT_EQ(slurp(target), "keep");
}

TEST_F(AltTrace, SecondRunIsRefusedWhileOneRuns) {
    // Here the store is never put back, so the first run uses up its 40 retries and fails, staying
    // alive long enough for the second to meet it.
    configure({"s1", "s2"}, "", 40, 100);
    ASSERT_EQ(mkdir(tree_.path("log/alert.log").c_str(), 0700), 0);
    Result first;
    std::thread t([&] { first = alttrace({"--print"}); });
    bool waiting = wait_for_trace(tree_.path("log/alttrace.log"), "retrying", 30s);
    // Started only after the first run has traced a retry, so the first one is known to be past
    // its own single-instance check.
    Result second = alttrace({"--print"});
    t.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(second.status, 251);
    EXPECT_EQ(second.err, "This command is already run.\n");
    EXPECT_EQ(first.status, 82);
    EXPECT_EQ(first.err, "Failed to get alert logs.\n");
    // the store was asked once per try
    std::string log = trace();
    size_t n = 0;
    for (size_t p = log.find("retrying"); p != std::string::npos; p = log.find("retrying", p + 1)) ++n;
    // One first try and 40 retries make 41. The refused run must add none.
    EXPECT_EQ(n, 41u);
}

TEST_F(AltTrace, NonRootIsToldToLogInAsRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the command as another user";
    // The other user needs search permission on the folders and execute permission on the program;
    // without them the shell could not start the command and its message would not be seen.
    chmod(tree_.dir().c_str(), 0755);
    chmod(tree_.path("bin").c_str(), 0755);
    chmod(tree_.path("bin/vtqalttrace").c_str(), 0755);
    TmpDir tmp("/tmp");
    // The shell opens the error file after the change of user, so user 65534 must be able to
    // create files here. That is also why this folder is used and not ALT_ERR inside the tree.
    chmod(tmp.dir().c_str(), 0777);
    // Even -h is refused, so the user check has to come before the options are acted on.
    for (const auto &args : std::vector<std::vector<std::string>>{{"-h"}, {"--print"}}) {
        std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                      "exec \"$0\" \"$@\" 2>\"" + tmp.dir() + "/err\"", tree_.path("bin/vtqalttrace")};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = vtq::test::run_program(argv, env());
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(slurp(tmp.dir() + "/err"), "Log in as root.\n");
    }
}

}  // namespace
