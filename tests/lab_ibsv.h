// Shared fixture of the lab tests of the information base server: a lab of
// three servers made from a description, the daemon started on a server as
// its parent would, raw requests and peer talks through the raw API client,
// and the byte helpers that decode replies from their documented offsets.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vtq_testlab.h"
#include "vtq_testtree.h"

namespace lab_ibsv {

namespace fs = std::filesystem;

inline const std::string kBin = VTQ_BIN_DIR;
using Bytes = std::vector<unsigned char>;

inline std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Big-endian 32-bit word, text field of `width` bytes.
inline Bytes be32(uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
inline Bytes text(const std::string &s, size_t width) {
    Bytes b(width, 0);
    std::copy(s.begin(), s.end(), b.begin());
    return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline std::string hex(const Bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : b) {
        h += d[c >> 4];
        h += d[c & 15];
    }
    return h;
}
inline uint32_t word(const Bytes &b, size_t off) {
    return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) | b[off + 3];
}
// Host-order word of an information-API reply (not a peer talk).
inline uint32_t host32(const Bytes &b, size_t off) {
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
inline std::string cstr(const Bytes &b, size_t off, size_t width) {
    std::string s(reinterpret_cast<const char *>(b.data() + off), width);
    return s.substr(0, s.find('\0'));
}

struct Reply {
    uint32_t result = 0xffffffff;
    Bytes data;
    std::string out;
};


class LabIbsvBase : public ::testing::Test {
protected:
    // Makes the lab in a new folder /tmp/<prefix>.XXXXXX from `desc`.
    void make_lab(const std::string &prefix, const std::string &desc) {
        ASSERT_TRUE(testlab_.create(prefix, desc)) << testlab_.error();
        base_ = testlab_.base();
        lab_ = testlab_.dir();
    }
    void TearDown() override {
        runs_.clear();
        testlab_.destroy();
    }
    std::pair<int, std::string> on(const std::string &server, const std::string &cmd) {
        auto r = testlab_.exec(server, cmd);
        return {r.status, r.output};
    }
    // Starts the daemon on a server as its parent would and waits for its
    // readiness; remembers the daemon's own pid.
    void start(const std::string &s) {
        auto run = std::make_unique<vtq::test::LabRun>();
        bool up = run->start(testlab_, s, {"vtqibsv"});
        ASSERT_TRUE(up) << "vtqibsv did not start on " << s << ": " << run->output() << log(s);
        daemon_[s] = run->program_pid();
        runs_[s] = std::move(run);
    }
    // Kills the daemon of a server (its lab parent then ends); nothing when
    // none was started there.
    void kill_daemon(const std::string &s) {
        auto it = runs_.find(s);
        if (it == runs_.end()) return;
        it->second->kill_program();
        runs_.erase(it);
    }
    // Stops the daemon through its parent; its exit code.
    int stop(const std::string &s) {
        auto it = runs_.find(s);
        if (it == runs_.end()) return -1;
        int rc = it->second->stop(SIGUSR1, std::chrono::seconds(60));
        runs_.erase(it);
        return rc;
    }
    // Sends sig to the daemon started on a server; false when none runs there.
    bool signal_daemon(const std::string &s, int sig) {
        auto d = daemon_.find(s);
        return d != daemon_.end() && vtq::test::signal_child(d->second, sig);
    }
    // One request to the server's own daemon with raw input (padded with
    // zeros to `size`).
    Reply request(const std::string &s, int code, const Bytes &in, size_t size = 0) {
        static int n = 0;
        std::string of = base_ + "/reply" + std::to_string(++n);
        std::string cmd = "vtqapiraw -q -o " + of;
        if (size > 0) cmd += " -z " + std::to_string(size);
        cmd += " " + std::to_string(code);
        if (!in.empty()) cmd += " " + hex(in);
        auto [rc, out] = on(s, cmd);
        Reply r;
        r.out = out;
        auto at = out.find("result: 0x");
        if (rc == 0 && at != std::string::npos) r.result = std::stoul(out.substr(at + 10, 8), nullptr, 16);
        std::string d = file_text(of);
        r.data.assign(d.begin(), d.end());
        return r;
    }
    Reply talk(const std::string &s, uint32_t code, const Bytes &fields = {}, size_t size = 4) {
        return request(s, 0, cat({be32(code), fields}), size);
    }
    void shm(const std::string &s, const std::string &args) {
        auto [rc, out] = on(s, "vtqshm " + args);
        ASSERT_EQ(rc, 0) << args << ": " << out;
    }
    // States of request 23 by server name.
    std::map<std::string, uint32_t> states(const std::string &s) {
        Reply r = request(s, 23, {}, 256);
        std::map<std::string, uint32_t> m;
        EXPECT_EQ(r.result, 0u) << r.out;
        if (r.result != 0 || r.data.size() < 4) return m;
        uint32_t num = host32(r.data, 0);
        EXPECT_EQ(r.data.size(), 4 + 568 * num);
        for (uint32_t i = 0; i < num && 4 + 568 * (i + 1) <= r.data.size(); ++i)
            m[cstr(r.data, 4 + 568 * i, 256)] = host32(r.data, 4 + 568 * i + 564);
        return m;
    }
    // Every server online in every server's node table (the lab seeds them offline).
    void all_online() {
        for (const char *on_ : {"s1", "s2", "s3"})
            for (const char *s : {"s1", "s2", "s3"}) shm(on_, std::string("set server ") + s + " state 1");
    }
    std::string log(const std::string &s) { return file_text(lab_ + "/" + s + "/log/ibsv.log"); }
    // Waits (generously) for a condition.
    template <typename F>
    bool eventually(F f) {
        for (int i = 0; i < 600; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    vtq::test::TestLab testlab_;
    std::string base_, lab_;
    std::map<std::string, std::unique_ptr<vtq::test::LabRun>> runs_;  // vtqlab run of each daemon
    std::map<std::string, pid_t> daemon_;                              // the daemons' own pids
};

}  // namespace lab_ibsv
