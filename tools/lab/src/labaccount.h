// Accounts that exist only inside a lab: copies of the machine's
// /etc/passwd, /etc/shadow and /etc/group in <labdir>/accounts/ with the
// lab's users added, bound over the originals inside a private mount
// namespace of every `vtqlab run` and `vtqlab exec` of that lab. The
// machine's own account files are never written. See docs/lab.md.
#pragma once

#include <string>
#include <vector>

namespace lab::account {

// vtqlab account <labdir> <user> [--group <name>]...: adds the user (own
// primary group of the same name, a free id from 60100 on) with the password
// read from standard input (its first line) as a yescrypt hash, and makes it a
// member of each named group (created when the lab has none of that name).
// Answers the exit code: 0 done, 1 refused or failed (the reason on standard
// error), 2 usage.
int command(const std::vector<std::string> &args);

// When the lab has accounts, moves the calling (single-threaded) process into
// a mount namespace of its own in which they are bound over /etc/passwd,
// /etc/shadow and /etc/group; mounts of the machine still reach it, its own
// never leave it. True (and nothing done) when the lab has none; false and
// the reason when the namespace or a bind cannot be made.
bool enter(const std::string &labdir, std::string &err);

}  // namespace lab::account
