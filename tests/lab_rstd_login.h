// Logins through the REST front end on a lab: the settings of the login check
// for a lab description and lab-only accounts (vtqlab account).
#pragma once

#include <string>
#include <vector>

#include "lab_ibsv.h"
#include "vtq_testaccounts.h"

namespace lab_login {

// Operation group and reference group of the login check.
inline const std::string kOpeGroup = "labope";
inline const std::string kRefGroup = "labref";

// The login check's settings: no address check, user permissions on with the
// two groups above; the front end refuses an address for `refuse_s` seconds
// after `retry` failed logins.
inline std::string login_keys(int retry = 3, int refuse_s = 300) {
    return "set /root/all/core 0\n"
           "set /root/rstauth/log/level 4\nset /root/rstauth/log/size 1000000\n"
           "set /root/rstauth/rstauthto 20\n"
           "set /root/rstd/security/clientlist/iprest 0\n"
           "set /root/rstd/security/loginuser/use 1\n"
           "set /root/rstd/security/loginuser/grouplist/ope@" + kOpeGroup + "\n"
           "set /root/rstd/security/loginuser/grouplist/ref@" + kRefGroup + "\n"
           "set /root/rstd/security/authretry " + std::to_string(retry) + "\n"
           "set /root/rstd/security/authrefusetime " + std::to_string(refuse_s) + "\n";
}

// Adds an account that exists only inside the lab; "" when done, else what
// vtqlab said.
inline std::string add_account(const std::string &lab, const std::string &user, const std::string &password,
                               const std::vector<std::string> &groups) {
    std::vector<std::string> argv{lab_ibsv::kBin + "/vtqlab", "account", lab, user};
    for (const auto &g : groups) argv.insert(argv.end(), {"--group", g});
    auto r = vtq::test::run_with_input(argv, {}, password + "\n", std::chrono::seconds(30));
    if (r.status == 0) return "";
    return "vtqlab account " + user + ": exit " + std::to_string(r.status) + ": " + r.output;
}

}  // namespace lab_login
