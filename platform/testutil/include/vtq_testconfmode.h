// Test helper: a configuration that holds a secret (a password) and that
// group or others can read, or that another user owns, is named in the log of
// each program that reads the secret from it; the secret is still handed out.
// The cases of modes and owners, and the loop that gives the configuration
// each of them and counts the log lines around one read.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <span>
#include <string>

namespace vtq::test {

struct ConfModeCase {
    const char *what;
    mode_t mode;
    uid_t owner;
    const char *warned;  // "" for none
};

inline constexpr ConfModeCase kConfModeCases[] = {
    {"0600", 0600, 0, ""},
    {"0644", 0644, 0, "can be read by group or others (mode 0644)"},
    {"0640", 0640, 0, "can be read by group or others (mode 0640)"},
    {"0604", 0604, 0, "can be read by group or others (mode 0604)"},
    {"another owner", 0600, 65534, "is owned by user 65534, not root"},
};

// How many warning lines one read adds: exactly one (a reader that opens the
// configuration once), or at least one (a program that reads it more often).
enum class ConfWarned { Once, AtLeastOnce };

// For each case: gives `conf` the case's owner (group root) and mode, calls
// `read(c)`, which reads the secret and checks it, then checks with
// `count(text)` (the number of log lines naming `text`) that the read named
// the configuration with the case's warning, or did not name it at all where
// the case has none. Stops at the first fatal failure.
template <class Count, class Read>
void check_conf_mode_cases(const std::string &conf, std::span<const ConfModeCase> cases, ConfWarned how,
                           Count &&count, Read &&read) {
    for (const ConfModeCase &c : cases) {
        ASSERT_EQ(chown(conf.c_str(), c.owner, 0), 0) << c.what;
        ASSERT_EQ(chmod(conf.c_str(), c.mode), 0) << c.what;
        const size_t before = count(conf + " ");
        const size_t warned_before = c.warned[0] ? count(conf + " " + c.warned) : 0;
        read(c);
        if (::testing::Test::HasFatalFailure()) return;
        if (c.warned[0] == '\0') {
            EXPECT_EQ(count(conf + " "), before) << c.what;
        } else if (how == ConfWarned::Once) {
            EXPECT_EQ(count(conf + " " + c.warned), warned_before + 1) << c.what;
        } else {
            EXPECT_GE(count(conf + " " + c.warned), warned_before + 1) << c.what;
        }
    }
}

}  // namespace vtq::test
