// Files that hold passwords or keys (the cluster configuration, key files,
// the quiesce commands' settings): who may read them.
//
// Two rules, one per kind of reader:
// - secret_file_private: the strict form, for a file whose reader refuses
//   anything else (key files, the quiesce settings): a regular file owned by
//   root with no permission bit for group or others (0600, 0400).
// - secret_file_warning: for a file that the programs must still read when
//   it is open to others (the cluster configuration, which every program
//   reads): the text of a warning when group or others can read it, or when
//   a user other than root and the caller owns it; "" when it is private, or
//   when it cannot be examined (a missing file is its reader's to report).
// Links are followed, as the readers open such files. Both only look at the
// file; neither changes it.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vtq {

bool secret_file_private(const struct stat &st);

std::string secret_file_warning(const std::string &path);

// secret_file_warning of the cluster configuration, <install>/etc/vtq.conf,
// which holds the passwords of mail servers, monitors, the witness and the
// management boards. Programs that read a password from it log this text.
std::string cluster_config_warning();

}  // namespace vtq
