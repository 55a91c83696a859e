// The request of the REST login check (vtqrstauth) as its caller writes it on
// the check's standard input: four-digit length of the credential, the
// credential (base64 of "user:password"), the client address, a line end.
// For the check's tests and its benchmark.
#pragma once

#include <cstdio>
#include <string>

#include "vtq_testhttp.h"

namespace vtq::test {

// The credential of user and password.
inline std::string rstauth_login(const std::string &user, const std::string &pw) {
    return httptest::base64(user + ":" + pw);
}

// One request: the credential as it is (any length that fits four digits) and
// the client address.
inline std::string rstauth_frame(const std::string &cred, const std::string &addr) {
    char len[16];
    std::snprintf(len, sizeof len, "%04zu", cred.size());
    return len + cred + addr + "\n";
}

}  // namespace vtq::test
