// The stand-in cloud and BMC service run by tests (see vtq_testcloudsim.h).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vtq_testcert.h"
#include "vtq_testcloudsim.h"
#include "vtq_testhelp.h"

namespace vtq::test {

// Makes the private folder that the service's files go into. mkdtemp() writes the chosen name into
// its argument, hence the writable copy with its own terminator. When it fails, dir_ stays empty
// and start() refuses to run.
CloudSim::CloudSim() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtqcloudsim.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
}

CloudSim::~CloudSim() {
    // The service is ended first, because its record file lies in the folder that is removed next.
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool CloudSim::start(const Options &opt) {
    if (dir_.empty()) {
        error_ = "no private folder";
        return false;
    }
    tls_ = opt.tls;
    std::vector<std::string> argv = {built_bin_dir() + "/vtqcloudsim", "--record", dir_ + "/record.jsonl",
                                     "--control", dir_ + "/control",
                                     "--stop-delay-ms", std::to_string(opt.stop_delay_ms), "--exit-with-parent"};
    if (opt.tls) {
        std::string cert = opt.cert, key = opt.key;
        // An empty certificate path selects the shared test pair, and a key given without a
        // certificate is then replaced too.
        if (cert.empty()) {
            const TestCerts &c = test_certs();
            if (!c.ok) {
                error_ = "test certificates: " + c.error;
                return false;
            }
            cert = c.server_cert;
            key = c.server_key;
        }
        argv.insert(argv.end(), {"--tls", cert, key});
    }
    if (!opt.user.empty()) {
        std::string auth = dir_ + "/auth";
        {
            // The inner block closes the stream, so the line is in the file before the service is
            // started with its path.
            std::ofstream out(auth);
            out << opt.user << ":" << opt.password << "\n";
        }
        chmod(auth.c_str(), 0600);
        argv.insert(argv.end(), {"--auth-file", auth});
    }
    argv.insert(argv.end(), opt.extra.begin(), opt.extra.end());
    if (!child_.start(argv)) {
        error_ = "vtqcloudsim did not print its ready line";
        return false;
    }
    return true;
}

void CloudSim::stop() {
    // Child::stop() resets the pid, so a second call, such as the destructor's, does nothing.
    if (child_.pid > 0) child_.stop(SIGTERM);
}

std::string CloudSim::url() const { return std::string(tls_ ? "https" : "http") + "://" + address(); }

void CloudSim::control(const std::string &text) const {
    // The text is written beside the control file and renamed over it. The rename replaces the
    // name in one step, so a reader finds the old text or the new one, not a half-written file.
    std::string tmp = dir_ + "/control.new";
    {
        std::ofstream out(tmp);
        out << text;
    }
    std::rename(tmp.c_str(), (dir_ + "/control").c_str());
}

std::vector<std::string> CloudSim::records() const { return file_lines(dir_ + "/record.jsonl"); }

void CloudSim::clear_records() const { std::ofstream(dir_ + "/record.jsonl", std::ios::trunc); }

}  // namespace vtq::test
