// The REST back end on a lab cluster: vtqrstd started on a lab server as its
// parent would, the information base servers beside it, and requests on the
// loopback protocol, their JSON answers parsed with a strict parser. The
// front end is a stand-in "node" that only sleeps, so that the test owns the
// daemon's one loopback connection (the HTTP road is shown by the demo).
#pragma once

#include <sstream>

#include "lab_ibsv.h"
#include "vtq_testconf.h"
#include "vtq_testhelp.h"
#include "vtq_testjson.h"
#include "vtq_testrstd.h"

namespace lab_rstd {

using namespace lab_ibsv;

// The configuration keys vtqrstd needs, for a lab description.
inline std::string rstd_keys(int http_port, int rstd_port) {
    auto keys = vtq::test::rstd_lab_settings(http_port, rstd_port);
    keys.set("/root/rstd/log/level", "31");
    keys.set("/root/rstd/communication/http/retry", "1");
    return "heartbeat lankhb hb1\n" + keys.lab_lines();
}

// The settings the information base server answers for a group, a resource
// and a monitor of the description (the lab names only the objects).
inline std::string keys(const std::string &prefix, std::initializer_list<const char *> rel) {
    std::string out;
    for (const char *r : rel) out += "set " + prefix + "/" + r + " 1\n";
    return out;
}
inline std::string group_keys(const std::string &g) {
    return keys("/root/group@" + g, {"type", "start", "failback", "failover"});
}
inline std::string resource_keys(const std::string &type, const std::string &r) {
    return keys("/root/resource/" + type + "@" + r,
                {"act/action", "act/timeout", "act/retry", "act/fo", "deact/action", "deact/timeout",
                 "deact/retry", "exctrl", "dependtype"});
}
inline std::string monitor_keys(const std::string &type, const std::string &m) {
    return keys("/root/monitor/" + type + "@" + m,
                {"target", "polling/timing", "polling/interval", "polling/timeout", "polling/reconfirmation",
                 "relation/type", "relation/name", "emergency/action", "emergency/threshold/restart",
                 "emergency/threshold/fo", "firstmonwait", "exctrl", "proctrl/priority"});
}

using vtq::test::RstdClient;

// A lab with vtqrstd on s1.
class LabRstdBase : public LabIbsvBase {
protected:
    void make_rstd_lab(const std::string &prefix, const std::string &desc) {
        http_port_ = vtq::test::free_port_both_loopbacks();
        rstd_port_ = vtq::test::free_port_both_loopbacks();
        while (rstd_port_ == http_port_) rstd_port_ = vtq::test::free_port_both_loopbacks();
        make_lab(prefix, desc + rstd_keys(http_port_, rstd_port_));
        fs::create_directories(base_ + "/fakenode");
        std::ofstream(base_ + "/fakenode/node") << "#!/bin/sh\nexec sleep 600\n";
        fs::permissions(base_ + "/fakenode/node", fs::perms::owner_all);
    }
    void TearDown() override {
        client_.close();
        if (rstd_run_) rstd_run_->stop(SIGUSR1);
        rstd_run_.reset();
        LabIbsvBase::TearDown();
    }
    // Starts vtqrstd on s1 (readiness SIGUSR1) with the stand-in front end,
    // or with the real one (node on the search path), which then holds the
    // loopback connection.
    void start_rstd(const std::string &s = "s1", bool real_front_end = false) {
        vtq::test::LabRunOptions opt;
        opt.ready_timeout = 60;
        opt.out = base_ + "/rstd.out";
        const char *path = getenv("PATH");
        opt.env = {"PATH=" + (real_front_end ? std::string() : base_ + "/fakenode:") + (path ? path : "/usr/bin:/bin")};
        rstd_run_ = std::make_unique<vtq::test::LabRun>();
        ASSERT_TRUE(rstd_run_->start(testlab_, s, {"vtqrstd"}, opt))
            << "vtqrstd did not start: " << rstd_run_->output() << file_text(lab_ + "/" + s + "/log/rstd.log");
        if (!real_front_end) {
            ASSERT_TRUE(client_.connect(rstd_port_));
        }
    }
    // A request's answer, parsed; the raw text in last_.
    jsontest::Value ask(int code, const std::string &data = "") {
        last_ = client_.ask(code, data);
        try {
            return jsontest::parse(last_);
        } catch (const std::exception &e) {
            ADD_FAILURE() << code << " " << data << ": " << e.what() << ": [" << last_ << "]\n" << rstd_errors();
            return {};
        }
    }
    static int code_of(const jsontest::Value &v) {
        if (v.kind != jsontest::Value::Object || !v.has("result")) return -1;
        return static_cast<int>(v["result"]["code"].num);
    }
    std::string rstd_log(const std::string &s = "s1") { return file_text(lab_ + "/" + s + "/log/rstd.log"); }
    // The ERROR lines of the daemon's trace (shown with a failed answer).
    std::string rstd_errors() {
        std::istringstream in(rstd_log());
        std::string out;
        for (std::string l; std::getline(in, l);)
            if (l.find(" ERROR ") != std::string::npos) out += l + "\n";
        return out;
    }

    int http_port_ = 0, rstd_port_ = 0;
    std::unique_ptr<vtq::test::LabRun> rstd_run_;
    RstdClient client_;
    std::string last_;
};

}  // namespace lab_rstd
