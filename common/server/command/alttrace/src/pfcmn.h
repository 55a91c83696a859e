// Path helpers of the alert trace command: joining, "strictly below a
// folder", and the allowed areas of the -i and -o paths.
#pragma once

#include <optional>
#include <string>

// left + '/' + right (the '/' only when left is not empty and does not end
// with one); none for a missing argument.
std::optional<std::string> pfcmn_join_path(const char *left, const char *right);
// true only when the file path lies strictly below the folder.
bool pfcmn_is_on_target_dir(const char *file, const char *dir);
// Pattern bits: 2 the install folder, 4 the home folder, 8 /tmp/ and
// /var/tmp/ (1 selects nothing). 1 install, 2 home, 3 temporary, 0 denied.
int pfcmn_is_allowed_path(const char *path, int pattern);
// The normalised path when it is allowed by the pattern, else none.
std::optional<std::string> pfcmn_get_verified_path(const char *path, int pattern);

#define PFCMN_PATTERN_INPUT 7
#define PFCMN_PATTERN_OUTPUT 15
