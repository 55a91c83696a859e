// Path helpers of the alert trace command (pfcmn.h).
#include "pfcmn.h"

#include <cstring>

#include "pflinux.h"
#include "vtqlog.h"

// Answers questions about paths by comparing their text. pfcmn_get_verified_path normalises a
// path, hands the result to pfcmn_is_allowed_path and returns it when some area accepts it. The
// area tests themselves lie behind the pfspec functions. The functions keep no state, so they can
// be called in any order.
std::optional<std::string> pfcmn_join_path(const char *left, const char *right) {
    if (left == nullptr || right == nullptr) return std::nullopt;
    std::string out(left);
    if (!out.empty() && out.back() != '/') out += '/';
    return out + right;
}

bool pfcmn_is_on_target_dir(const char *file, const char *dir) {
    if (file == nullptr || dir == nullptr) return false;
    const size_t fl = std::strlen(file), dl = std::strlen(dir);
    if (dl == 0) {
        ALT_TRACE(LOG_LEVEL_TRACE, "[N] Case. 0 file(%s, %zd) dir(%s, %zd)", file, fl, dir, dl);
        return false;
    }
    // A file equal to the folder is not below it. Past this test file[dl] is a real character,
    // which the check after the slash case relies on.
    if (fl <= dl) {
        ALT_TRACE(LOG_LEVEL_TRACE, "[N] Case. 1 file(%s, %zd) dir(%s, %zd)", file, fl, dir, dl);
        return false;
    }
    if (dir[dl - 1] == '/') {
        if (std::strncmp(file, dir, dl) == 0) {
            ALT_TRACE(LOG_LEVEL_TRACE, "[O] Case. 3 file(%s, %zd) dir(%s, %zd)", file, fl, dir, dl);
            return true;
        }
        ALT_TRACE(LOG_LEVEL_TRACE, "[N] Case. 2 file(%s, %zd) dir(%s, %zd)", file, fl, dir, dl);
        return false;
    }
    // The character after the folder name must be a slash: for "/tmp", "/tmp/x" passes and
    // "/tmpx/y" fails on 'x'.
    if (file[dl] == '/' && std::strncmp(file, dir, dl) == 0) {
        ALT_TRACE(LOG_LEVEL_TRACE, "[O] Case. 5 file(%s, %zd) dir(%s, %zd)", file, fl, dir, dl);
        return true;
    }
    ALT_TRACE(LOG_LEVEL_TRACE, "[N] Case. 4 file(%s, %zd) dir(%s, %zd)", file, fl, dir, dl);
    return false;
}

// Areas are tried in a fixed order, so a path lying in two selected areas reports the first one.
int pfcmn_is_allowed_path(const char *path, int pattern) {
    if (path == nullptr) return 0;
    if ((pattern & 2) && pfspec_is_on_vtqinst_dir(path)) {
        ALT_TRACE(LOG_LEVEL_DETAIL, "path(%s) allowed(%#x) [INST]", path, pattern);
        return 1;
    }
    if ((pattern & 4) && pfspec_is_on_home_dir(path)) {
        ALT_TRACE(LOG_LEVEL_DETAIL, "path(%s) allowed(%#x) [HOME]", path, pattern);
        return 2;
    }
    if ((pattern & 8) && pfspec_is_on_tmp_dir(path)) {
        ALT_TRACE(LOG_LEVEL_DETAIL, "path(%s) allowed(%#x) [TMP]", path, pattern);
        return 3;
    }
    ALT_TRACE(LOG_LEVEL_INFO, "path(%s) denied(%#x)", path, pattern);
    return 0;
}

std::optional<std::string> pfcmn_get_verified_path(const char *path, int pattern) {
    auto norm = pfspec_get_normalized_path(path);
    if (!norm) return std::nullopt;
    // The normalised text is tested, and the same text is returned. A plain prefix comparison
    // would place "/tmp/../etc/x" below "/tmp".
    if (pfcmn_is_allowed_path(norm->c_str(), pattern) == 0) return std::nullopt;
    return norm;
}
