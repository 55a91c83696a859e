// File helpers of the registry: plain-word names, folder creation, atomic
// replacement, bounded reads, removal without following links, the lock file.
// Each answers a REG_ERR_* code (0 success).
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vtqreg {

// A plain word: 1..REG_NAME_MAX bytes, no '/', no control byte, no leading '.'.
bool plain_word(const char *name);

// Makes every folder of rel below base (base must exist), mode 0755.
// REG_ERR_MKDIR, or REG_ERR_NOT_DIR when a component is something else;
// REG_ERR_NOT_EXIST when a folder on the way vanished meanwhile (try again).
int make_dirs(const std::string &base, const std::string &rel);

// A value is replaced in two steps: write_temp writes and syncs the data into
// a new temporary file ".tmp.XXXXXX" in tmpdir (its name in tmp); publish
// renames it over dir/name, so readers see the old or the new content whole.
// publish answers REG_ERR_NOT_EXIST when dir vanished meanwhile (the
// temporary file stays for another try).
int write_temp(const std::string &tmpdir, std::string_view data, std::string &tmp);
int publish(const std::string &tmp, const std::string &dir, const std::string &name);

// Removes the temporary files in tmpdir last changed `age` seconds ago or
// earlier (left by writers that were killed), and the folders that deletes
// killed on their way left there.
int remove_stale_temps(const std::string &tmpdir, time_t age);

// Reads a whole file of at most max bytes (REG_ERR_BROKEN when longer).
// A missing file (or folder on its way): REG_ERR_NOT_EXIST. Does not follow a
// symbolic link in the last component.
int read_small(const std::string &path, size_t max, std::string &out);

// Removes parent/name (a file, a link, or a folder with everything below it)
// without following symbolic links; a missing name is no error. A folder is
// first moved into `trash` (a folder on the same file system that no writer
// uses) in one rename, and emptied there: a writer that does not take the
// lock and keeps making the folder anew can then never keep it from going.
int remove_tree(const std::string &parent, const std::string &name, const std::string &trash);

// Removes `name` from every folder directly below `dir` (missing: no error).
int remove_in_subdirs(const std::string &dir, const std::string &name);

// Exclusive flock on a lock file, released when the object goes.
class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    int lock(const std::string &path);

private:
    int fd_ = -1;
};

}  // namespace vtqreg
