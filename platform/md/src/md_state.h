// The state file both mirror-disk libraries answer from (see vtqmd.h).
#pragma once

#include <string>

namespace vtqmd {

// <install>, or "" when the install tree cannot be found.
std::string install_dir();
// The value of key in <install>/work/md/state; false when absent.
bool get(const std::string &key, std::string *value);
// An integer value (decimal or 0x hex); def when absent or not a number.
long get_int(const std::string &key, long def);
// When fail.<fn> is set: true with *code its value.
bool failing(const char *fn, int *code);
// Appends a line to a file below <install> (folders made as needed).
void append(const std::string &rel, const std::string &line);
// Replaces a file below <install> with text.
void write(const std::string &rel, const std::string &text);

}  // namespace vtqmd
