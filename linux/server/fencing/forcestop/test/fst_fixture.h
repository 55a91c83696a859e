// Test fixture of vtqforcestop: an install tree with the program, the
// shared-memory tables, a password key, a configuration made of keys, and
// readers of the trace log, the event log and a stand-in script's record.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vtq_testconf.h"
#include "vtq_testhelp.h"
#include "vtq_testinstance.h"
#include "vtq_testtree.h"
#include "vtqmci.h"

namespace fst {

using vtq::test::ConfigKeys;
using vtq::test::InstallTree;

// A stand-in fencing script: appends its arguments and, in the order of its
// environment block, every VTQ_ entry to $FST_REC (one block per run,
// ended by "end"); copies $FST_TELEM_FILE into $VTQ_TELEM_LOGS when set;
// writes $FST_ERR_LINES on standard error; sleeps $FST_SLEEP seconds or
// until the file $FST_RELEASE exists; ends with $FST_EXIT.
inline const char *kScript = R"(#!/bin/sh
rec="${FST_REC:-/dev/null}"
{
  echo "argc=$#"
  for a in "$@"; do echo "arg=$a"; done
  tr '\0' '\n' < /proc/$$/environ | grep '^VTQ_'
  echo end
} >> "$rec"
if [ -n "$FST_TELEM_FILE" ] && [ -n "$VTQ_TELEM_LOGS" ]; then
  echo "telemetry of $$" > "$VTQ_TELEM_LOGS/$FST_TELEM_FILE"
fi
if [ -n "$FST_ERR_LINES" ]; then printf '%s\n' "$FST_ERR_LINES" >&2; fi
if [ -n "$FST_ERR_MIB" ]; then
  head -c 1048576 /dev/zero | tr '\0' 'x' | fold -w 1000 >&2
  printf '\nlast line\n' >&2
fi
if [ -n "$FST_SLEEP" ]; then
  n=0
  while [ "$n" -lt "$FST_SLEEP" ] && [ ! -e "$FST_RELEASE" ]; do sleep 0.2; n=$((n+1)); done
fi
exit "${FST_EXIT:-0}"
)";

class Tree {
public:
    Tree() {
        tree.install_program("vtqforcestop");
        tree.install_program("vtqshm");
        auto r = vtq::test::shell(tree.path("bin/vtqshm") + " create --force", std::chrono::seconds(30));
        shm_ok = r.status == 0;
        key_ok = mci_make_key() == MCI_SUCCESS;
        rec = tree.path("work/record.txt");
    }

    // The stand-in script at <install>/<rel>.
    void script(const std::string &rel) const { tree.write_file(rel, kScript, 0755); }

    std::string pack(const std::string &plain) const {
        char stored[MCI_STORED_MAX] = {0};
        if (mci_pack_pwd(plain.c_str(), stored, sizeof stored) != MCI_SUCCESS) return "";
        return stored;
    }

    void config(const ConfigKeys &keys) const { tree.write_config(keys.xml()); }

    vtq::test::SplitResult run(const std::vector<std::string> &args, std::vector<std::string> env = {}) const {
        std::vector<std::string> argv{tree.path("bin/vtqforcestop")};
        argv.insert(argv.end(), args.begin(), args.end());
        env.push_back("FST_REC=" + rec);
        return vtq::test::run_split(argv, env, std::chrono::seconds(60));
    }

    std::vector<std::string> log() const { return vtq::test::file_lines(tree.path("log/forcestop.log")); }
    std::vector<std::string> events() const { return vtq::test::file_lines(tree.path("log/event.log")); }

    // Event ids of module forcestop in event.log, in order.
    std::vector<int> event_ids() const {
        std::vector<int> ids;
        for (const auto &l : events()) {
            auto p = l.find(" forcestop ");
            if (p == std::string::npos) continue;
            ids.push_back(std::atoi(l.c_str() + p + 11));
        }
        return ids;
    }
    // The time of the last event record of that id ("" when none).
    std::string event_time(int eid) const {
        std::string t;
        std::string tag = " forcestop " + std::to_string(eid) + ":";
        for (const auto &l : events())
            if (l.find(tag) != std::string::npos) t = l.substr(0, 23);
        return t;
    }

    bool log_has(const std::string &text) const {
        for (const auto &l : log())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // The runs the stand-in script recorded: each the lines of one run.
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> all;
        std::vector<std::string> cur;
        for (const auto &l : vtq::test::file_lines(rec)) {
            if (l == "end") {
                all.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(l);
            }
        }
        return all;
    }

    InstallTree tree;
    std::string rec;
    bool shm_ok = false;
    bool key_ok = false;
};

// Lines that begin with a prefix.
inline std::vector<std::string> with_prefix(const std::vector<std::string> &lines, const std::string &p) {
    std::vector<std::string> v;
    for (const auto &l : lines)
        if (l.rfind(p, 0) == 0) v.push_back(l);
    return v;
}

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// The 13 entries a script got, from one recorded run.
inline std::vector<std::string> fence_entries(const std::vector<std::string> &run) {
    static const char *names[] = {"VTQ_BMC_ACTION=", "VTQ_BMC_HOST=",     "VTQ_BMC_USER=",  "VTQ_BMC_PASSWORD=",
                                  "VTQ_VCLI_PATH=",  "VTQ_VCENTER_ACTION=", "VTQ_VCENTER_HOST=", "VTQ_VCENTER_USER=",
                                  "VTQ_VCENTER_PASSWORD=", "VTQ_VMNAME=", "VTQ_DATACENTER_NAME=", "VTQ_CERT_IGNORE=",
                                  "VTQ_TELEM_LOGS="};
    // The shell between the command and the script passes the environment
    // on in an order of its own: the entries are taken in table order here
    // (the block's own order shows in the standard-error lines).
    std::vector<std::string> v;
    for (const char *n : names)
        for (const auto &l : run)
            if (l.rfind(n, 0) == 0) v.push_back(l);
    return v;
}

}  // namespace fst
