/*
 * Judges a file by its stat data alone and never opens it; cluster_config_warning only builds the
 * path and leaves the decision to secret_file_warning.
 */
#include "vtq_secret.h"

#include <unistd.h>

#include <cstdio>

#include "vtq_base.h"

namespace vtq {

bool secret_file_private(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0;
}

std::string secret_file_warning(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    char text[160];
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        std::snprintf(text, sizeof text,
                      " can be read by group or others (mode %04o): it holds passwords, make it 0600",
                      static_cast<unsigned>(st.st_mode & 07777));
        return path + text;
    }
    // Reached only when both read bits are clear, so a 0644 file of user 65534 gets the mode text
    // above and not this one.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        std::snprintf(text, sizeof text, " is owned by user %u, not root: it holds passwords",
                      static_cast<unsigned>(st.st_uid));
        return path + text;
    }
    return "";
}

std::string cluster_config_warning() {
    std::string dir = install_dir();
    return dir.empty() ? std::string() : secret_file_warning(dir + "/" VTQ_INSTALL_MARK);
}

}  // namespace vtq
