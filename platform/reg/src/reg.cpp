// Registry library calls: start/end, typed values, recorded times.
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store.h"
#include "vtq_base.h"
#include "vtqreg.h"
#include "vtqxml.h"

namespace {

using namespace vtqreg;

// Keeps small typed values and recorded times as one file each below a registry folder. The first
// reg_init finds that folder from the configuration, creates its subfolders and stores its path in
// the process-wide State; the other calls copy the path from there, and until then answer
// REG_ERR_NOT_INIT. Writes go through store, which completes a temporary file and then moves it
// into place, while deletes hold the lock file. The exported functions at the end pass their work
// through guarded, so no exception reaches a C caller.
constexpr const char *kDirKey = "/root/reg/dir";
// These words are also the folder names below R, so a new kind needs its folder created in
// reg_init_impl as well.
constexpr const char *kTimeKinds[] = {"server", "group", "resource", "monitor"};
// The tags are the first byte of each value file. Changing one makes values already stored answer
// REG_ERR_BROKEN.
constexpr char kTagInt = 'i';
constexpr char kTagText = 't';

// mu guards both fields. dir has a meaning only while users is not empty, and a name stands in
// users once for each of its starts.
struct State {
    std::mutex mu;
    std::vector<std::string> users;  // one entry per reg_init not yet ended
    std::string dir;                 // the registry folder R
};

State &state() {
    // Built on first use, which C++ makes thread-safe, so a call from another static's constructor
    // finds it ready.
    static State s;
    return s;
}

int current_dir(std::string &out) {
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.users.empty()) return REG_ERR_NOT_INIT;
    // A copy, so the caller does its file work without mu and a reg_term on another thread cannot
    // change the path under it.
    out = s.dir;
    return REG_SUCCESS;
}

// /root/reg/dir as a folder below the install directory: leading and doubled
// '/' are dropped (the folder is always taken below the install directory),
// each step must be a plain word.
bool clean_reldir(const std::string &value, std::string &out) {
    // Example: "//work//reg/" is cut at each '/'; the empty steps are skipped, "work" and "reg"
    // are kept, and out becomes "work/reg". On a false return out may hold the steps read so far.
    out.clear();
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t end = value.find('/', pos);
        if (end == std::string::npos) end = value.size();
        if (end > pos) {
            std::string step = value.substr(pos, end - pos);
            // A step may not start with '.', so ".." is refused and the folder cannot climb out of
            // the install directory.
            if (!plain_word(step.c_str())) return false;
            if (!out.empty()) out += "/";
            out += step;
        }
        // Steps over the '/'. After the last step pos is size + 1, which ends the loop.
        pos = end + 1;
    }
    // "" and "/" leave nothing, and the registry would then be the install directory itself.
    return !out.empty();
}

// Reads /root/reg/dir: the configuration when there is one, else the
// default of policy "reg". The configuration library's starts and loads are
// counted, so this start/load/unload/end pair leaves a caller's own alone.
int read_reg_dir(const char *name, std::string &rel) {
    if (xmllib_init(name) != VTQ_XMLERR_SUCCESS) return REG_ERR_XML_INIT;
    int result = REG_SUCCESS;
    // Record what was really loaded, so the end of the function gives back exactly that on every
    // path.
    bool conf_loaded = false, pol_loaded = false;
    std::string conf = vtq::install_path("etc/vtq.conf");
    struct stat st;
    // A missing vtq.conf is normal and leaves the policy default; one that exists but does not
    // load is an error, so that a damaged file does not silently move the registry.
    if (!conf.empty() && stat(conf.c_str(), &st) == 0) {
        if (xmllib_load_config() == VTQ_XMLERR_SUCCESS)
            conf_loaded = true;
        else
            result = REG_ERR_LOAD_CONFIG;
    }
    // Loaded even when there is a configuration, because that may not set the key.
    if (result == REG_SUCCESS) {
        if (xmllib_load_policy("reg") == VTQ_XMLERR_SUCCESS)
            pol_loaded = true;
        else
            result = REG_ERR_LOAD_POLICY;
    }
    if (result == REG_SUCCESS) {
        char buf[1024] = {};
        int size = sizeof(buf);
        if (xmllib_get_value(kDirKey, VTQ_XMLTYPE_STRING, buf, &size) != VTQ_XMLERR_SUCCESS)
            result = REG_ERR_LOAD_POLICY;
        // Makes sure the text ends inside buf, whatever length the read delivered.
        buf[sizeof(buf) - 1] = '\0';
        if (result == REG_SUCCESS && !clean_reldir(buf, rel)) result = REG_ERR_LOAD_POLICY;
    }
    // Undone in reverse order of loading, after failures too.
    if (pol_loaded) xmllib_unload_policy("reg");
    if (conf_loaded) xmllib_unload_config();
    xmllib_term();
    return result;
}

// Temporary files of writers are made in R/.tmp, a folder that no delete and
// no clearing of the times empties, and moved to their place when complete.
constexpr const char *kTmpDir = ".tmp";
constexpr time_t kStaleTemp = 3600;  // a writer that old was killed

// Attempts of a write made without the registry lock before it takes the
// lock for the rest.
constexpr int kUnlockedAttempts = 3;

// Makes R/rel and replaces R/rel/name; the temporary file is moved again when
// a delete or a clearing of the times took its folder away meanwhile. A
// writer without the lock (locked false) loses every attempt while deletes
// follow each other fast enough, and on a loaded machine they can: after a
// few lost attempts it takes the lock, which every delete holds, so the
// folder it makes stays until its file is in.
int store(const std::string &dir, const std::string &rel, const char *name, std::string_view data,
          bool locked = false) {
    // The temporary file is below the same R as its target, so a rename puts it in place in one
    // step.
    int r = make_dirs(dir, kTmpDir);
    if (r != REG_SUCCESS) return r;
    std::string tmp;
    r = write_temp(dir + "/" + kTmpDir, data, tmp);
    // REG_ERR_NOT_EXIST tells callers "no such value", which makes no sense for a write, so it
    // becomes REG_ERR_OPEN here and at the end.
    if (r != REG_SUCCESS) return r == REG_ERR_NOT_EXIST ? REG_ERR_OPEN : r;
    // Declared outside the loop: the lock has to last over all remaining attempts and not just the
    // one that took it.
    FileLock late;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Attempts 0, 1 and 2 run without the lock, attempt 3 takes it, and up to seven are made
        // under it. A caller that passes locked as true holds it already, and it is not taken a
        // second time.
        if (!locked && attempt == kUnlockedAttempts) {
            r = late.lock(dir + "/.lock");
            if (r != REG_SUCCESS) break;
            locked = true;
        }
        // Repeated in each attempt, since the folder made before may be the very thing a delete
        // removed.
        r = make_dirs(dir, rel);
        if (r == REG_SUCCESS) r = publish(tmp, dir + "/" + rel, name);
        // Only a vanished folder is worth another try; success and other errors end the loop.
        if (r != REG_ERR_NOT_EXIST) break;
    }
    // On success the file has been moved and nothing is left to remove.
    if (r != REG_SUCCESS) unlink(tmp.c_str());
    return r == REG_ERR_NOT_EXIST ? REG_ERR_OPEN : r;
}

// NULL and "" both mean "not given", here and in given(), so the two tests have to stay in step.
bool valid_opt(const char *name) { return name == nullptr || name[0] == '\0' || plain_word(name); }
bool given(const char *name) { return name != nullptr && name[0] != '\0'; }

// Folder of a value: R/value/<type>/common or R/value/<type>/resource/<rsc>.
std::string value_rel(const char *type, const char *rsc) {
    // Type "a" gives "value/a/common", with resource "b" "value/a/resource/b". The fixed middle
    // folder keeps a resource that is itself called "common" apart from the values without one.
    // The names must have been checked before, as they go into the path unaltered.
    std::string rel = std::string("value/") + type;
    if (given(rsc)) return rel + "/resource/" + rsc;
    return rel + "/common";
}

int check_value_names(const char *type, const char *rsc, const char *regname) {
    // type and regname are required; only the resource may be left out.
    if (!plain_word(type) || !valid_opt(rsc) || !plain_word(regname)) return REG_ERR_INVALID_NAME;
    return REG_SUCCESS;
}

int get_value(const char *type, const char *rsc, const char *regname, int kind, int size, void *buf) {
    std::string dir;
    int r = current_dir(dir);
    if (r != REG_SUCCESS) return r;
    if ((r = check_value_names(type, rsc, regname)) != REG_SUCCESS) return r;
    if (buf == nullptr || size <= 0) return REG_ERR_PARAM;
    std::string data;
    // One byte more than the largest text, for the tag in front of it.
    r = read_small(dir + "/" + value_rel(type, rsc) + "/" + regname, REG_VALUE_MAX + 1, data);
    if (r != REG_SUCCESS) return r;
    if (data.empty()) return REG_ERR_BROKEN;
    if (kind == REG_KIND_INT) {
        // An int file is exactly 5 bytes, the tag and 4 bytes; a shorter or longer one is broken.
        if (data[0] != kTagInt || data.size() != 1 + sizeof(int32_t)) return REG_ERR_BROKEN;
        if (size < static_cast<int>(sizeof(int32_t))) return REG_ERR_NOTENOUGH_SIZE;
        // memcpy, because the number starts at offset 1 and the caller's buffer may be unaligned
        // too.
        std::memcpy(buf, data.data() + 1, sizeof(int32_t));
        return REG_SUCCESS;
    }
    if (data[0] != kTagText) return REG_ERR_BROKEN;
    size_t len = data.size() - 1;
    // "hello" is stored in 6 bytes, so len is 5 and the buffer needs 6 for the NUL. Checked before
    // copying: a buffer that is too small stays untouched.
    if (len + 1 > static_cast<size_t>(size)) return REG_ERR_NOTENOUGH_SIZE;
    std::memcpy(buf, data.data() + 1, len);
    static_cast<char *>(buf)[len] = '\0';
    return REG_SUCCESS;
}

int set_value(const char *type, const char *rsc, const char *regname, int kind, int size, const void *value,
              int lockflag) {
    std::string dir;
    int r = current_dir(dir);
    if (r != REG_SUCCESS) return r;
    if ((r = check_value_names(type, rsc, regname)) != REG_SUCCESS) return r;
    // Same upper limit as in get_value, so that whatever is stored can be read back.
    if (value == nullptr || size <= 0 || size > REG_VALUE_MAX) return REG_ERR_PARAM;
    std::string data;
    if (kind == REG_KIND_INT) {
        if (size < static_cast<int>(sizeof(int32_t))) return REG_ERR_PARAM;
        data.push_back(kTagInt);
        // Takes 4 bytes even when size is larger, to match the exact length that get_value asks
        // for.
        data.append(static_cast<const char *>(value), sizeof(int32_t));
    } else {
        const char *text = static_cast<const char *>(value);
        data.push_back(kTagText);
        // Stops at size when the text has no NUL, so value need not be terminated. An empty text
        // is stored as the tag alone.
        data.append(text, strnlen(text, static_cast<size_t>(size)));
    }
    // Taken only once the data is ready, to keep the time under the lock short, and in scope until
    // store has returned.
    FileLock lock;
    if (lockflag != 0 && (r = lock.lock(dir + "/.lock")) != REG_SUCCESS) return r;
    return store(dir, value_rel(type, rsc), regname, data, lockflag != 0);
}

// Exact match against the fixed list, so a time call cannot reach R/value or R/.tmp through its
// kind.
bool time_kind(const char *kind) {
    if (kind == nullptr) return false;
    for (const char *k : kTimeKinds)
        if (std::strcmp(kind, k) == 0) return true;
    return false;
}

std::string now_text() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t t = tv.tv_sec;
    localtime_r(&t, &tm);
    char buf[REG_TIME_LEN];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. The microseconds are cut,
    // not rounded: 7999 gives ".007". Without the zone the text has 26 characters, and snprintf
    // cuts an overlong zone name to fit.
    snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d.%03d (%s)", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000),
             tm.tm_zone != nullptr ? tm.tm_zone : "");
    return buf;
}

}  // namespace

static int reg_init_impl(const char *name) {
    if (name == nullptr || name[0] == '\0') return REG_ERR_PARAM;
    State &s = state();
    // Held for the whole start, so two threads cannot both act as the first; other registry calls
    // wait until it is done.
    std::lock_guard<std::mutex> g(s.mu);
    // Later starts are only counted. A changed /root/reg/dir takes effect once all users have
    // ended and one starts again.
    if (!s.users.empty()) {
        s.users.emplace_back(name);
        return REG_SUCCESS;
    }
    std::string rel;
    int r = read_reg_dir(name, rel);
    if (r != REG_SUCCESS) return r;
    std::string inst = vtq::install_dir();
    struct stat st;
    // The install directory itself has to be there already; only what lies below it is created.
    if (inst.empty() || stat(inst.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return REG_ERR_LOAD_CONFIG;
    // Keeps the path from becoming "//work/reg", as a '/' is added in front of rel below.
    if (inst == "/") inst.clear();
    // the time folders must exist: clearing the times empties exactly these
    for (const char *sub : {"value", "server", "group", "resource", "monitor", kTmpDir}) {
        r = make_dirs(inst, rel + "/" + sub);
        if (r != REG_SUCCESS) return r == REG_ERR_NOT_EXIST ? REG_ERR_MKDIR : r;
    }
    s.dir = inst + "/" + rel;
    // Done by the first start only, before this process can have temporary files of its own in
    // there.
    remove_stale_temps(s.dir + "/" + kTmpDir, kStaleTemp);
    // The entry is what marks the registry as started, so it comes last: a failure before this
    // line leaves REG_ERR_NOT_INIT for the other calls.
    s.users.emplace_back(name);
    return REG_SUCCESS;
}

static int reg_term_impl(const char *name) {
    if (name == nullptr) return REG_ERR_NOT_INIT;
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    for (auto it = s.users.begin(); it != s.users.end(); ++it) {
        // Removes one entry only, so a name that started twice has to end twice.
        if (*it != name) continue;
        // The erase makes the iterator invalid; the return below keeps the loop from using it
        // again.
        s.users.erase(it);
        if (s.users.empty()) s.dir.clear();
        return REG_SUCCESS;
    }
    return REG_ERR_NOT_INIT;
}

static int reg_get_value_impl(const char *type, const char *rsc, const char *regname, int kind, int size, void *buf) {
    return get_value(type, rsc, regname, kind, size, buf);
}

static int reg_set_value_impl(const char *type, const char *rsc, const char *regname, int kind, int size,
                             const void *value, int flag) {
    return set_value(type, rsc, regname, kind, size, value, flag);
}

static int reg_delete_impl(const char *type, const char *rsc, const char *regname) {
    std::string dir;
    int r = current_dir(dir);
    if (r != REG_SUCCESS) return r;
    // The type is required: no call deletes the values of all types at once.
    if (!plain_word(type) || !valid_opt(rsc) || !valid_opt(regname)) return REG_ERR_INVALID_NAME;
    FileLock lock;
    // Held until the return. It shuts out the locked attempts in store, which is what lets a
    // writer that takes the lock get its file in.
    if ((r = lock.lock(dir + "/.lock")) != REG_SUCCESS) return r;
    std::string tdir = dir + "/value/" + type;
    const std::string trash = dir + "/" + kTmpDir;
    make_dirs(dir, kTmpDir);  // missing: folders are emptied in place
    // With a resource, either its one value or its whole folder goes; values in common are not
    // touched.
    if (given(rsc)) {
        if (given(regname)) return remove_tree(tdir + "/resource/" + rsc, regname, trash);
        return remove_tree(tdir + "/resource", rsc, trash);
    }
    // No resource from here on. Without a regname too, the whole type folder goes.
    if (!given(regname)) return remove_tree(dir + "/value", type, trash);
    r = remove_tree(tdir + "/common", regname, trash);
    // Runs even if the delete in common failed, so that as much as possible is removed; the first
    // error is the one reported.
    int r2 = remove_in_subdirs(tdir + "/resource", regname);
    return r != REG_SUCCESS ? r : r2;
}

static int reg_set_impl(const char *section, const char *item, int kind, int size, const void *value, int lockflag) {
    // nullptr as resource puts section and item in the common folder, so reg_get_value with the
    // same names reads this value too.
    return set_value(section, nullptr, item, kind, size, value, lockflag);
}

static int reg_get_impl(const char *section, const char *item, int kind, int size, void *value) {
    return get_value(section, nullptr, item, kind, size, value);
}

static int reg_get_localtime_impl(const char *kind, const char *name, const char *file, char timebuf[REG_TIME_LEN]) {
    std::string dir;
    int r = current_dir(dir);
    if (r != REG_SUCCESS) return r;
    if (!time_kind(kind) || !plain_word(name) || !plain_word(file)) return REG_ERR_INVALID_NAME;
    if (timebuf == nullptr) return REG_ERR_PARAM;
    std::string data;
    r = read_small(dir + "/" + kind + "/" + name + "/" + file, 4096, data);
    // The one place where a missing file is no error: a caller sees an empty text both for a time
    // never recorded and for one cleared.
    if (r == REG_ERR_NOT_EXIST) {
        timebuf[0] = '\0';  // never recorded, or cleared
        return REG_SUCCESS;
    }
    if (r != REG_SUCCESS) return r;
    // Only the first line counts, and a '\r' before its end is dropped: "x\r\n" gives "x".
    size_t eol = data.find('\n');
    if (eol != std::string::npos) data.resize(eol);
    if (!data.empty() && data.back() == '\r') data.pop_back();
    // 63 bytes fit, 64 do not, as the NUL needs a place. A NUL within the text is refused because
    // a C caller would see only the part before it.
    if (data.size() >= REG_TIME_LEN || data.find('\0') != std::string::npos) return REG_ERR_BROKEN;
    std::memcpy(timebuf, data.c_str(), data.size() + 1);
    return REG_SUCCESS;
}

static int vtqreg_set_localtime_impl(const char *kind, const char *name, const char *file, const char *text) {
    std::string dir;
    int r = current_dir(dir);
    if (r != REG_SUCCESS) return r;
    if (!time_kind(kind) || !plain_word(name) || !plain_word(file)) return REG_ERR_INVALID_NAME;
    std::string t = text != nullptr ? std::string(text) : now_text();
    // The same length limit as in reading, and no line break, as the reader would cut the text
    // there. An empty text is allowed and reads back like a time never recorded.
    if (t.size() >= REG_TIME_LEN || t.find_first_of("\r\n") != std::string::npos) return REG_ERR_PARAM;
    // Written without the registry lock at first; store takes it only after losing its early
    // attempts to deletes.
    return store(dir, std::string(kind) + "/" + name, file, t + "\n");
}

static int vtqreg_get_dir_impl(char *buf, int size) {
    std::string dir;
    int r = current_dir(dir);
    if (r != REG_SUCCESS) return r;
    if (buf == nullptr || size <= 0) return REG_ERR_PARAM;
    // The path and its NUL must fit: a folder path of 20 characters needs a size of 21.
    if (dir.size() + 1 > static_cast<size_t>(size)) return REG_ERR_NOTENOUGH_SIZE;
    std::memcpy(buf, dir.c_str(), dir.size() + 1);
    return REG_SUCCESS;
}

// No exception leaves a C entry point: a failed allocation answers REG_ERR_OTHER.
template <typename F>
static int guarded(F f) noexcept {
    // The function is noexcept, so an exception that got past this catch would end the process.
    // Unwinding releases the mutex guards on the way out.
    try {
        return f();
    } catch (...) {
        return REG_ERR_OTHER;
    }
}

extern "C" {
// Capturing by reference is enough here, as the lambda runs before the function returns.
int reg_init(const char *name) { return guarded([&] { return reg_init_impl(name); }); }
int reg_term(const char *name) { return guarded([&] { return reg_term_impl(name); }); }
int reg_get_value(const char *type, const char *rsc, const char *regname, int kind, int size, void *buf) {
    return guarded([&] { return reg_get_value_impl(type, rsc, regname, kind, size, buf); });
}
int reg_set_value(const char *type, const char *rsc, const char *regname, int kind, int size, const void *value,
                  int flag) {
    return guarded([&] { return reg_set_value_impl(type, rsc, regname, kind, size, value, flag); });
}
int reg_delete(const char *type, const char *rsc, const char *regname) {
    return guarded([&] { return reg_delete_impl(type, rsc, regname); });
}
int reg_set(const char *section, const char *item, int kind, int size, const void *value, int lockflag) {
    return guarded([&] { return reg_set_impl(section, item, kind, size, value, lockflag); });
}
int reg_get(const char *section, const char *item, int kind, int size, void *value) {
    return guarded([&] { return reg_get_impl(section, item, kind, size, value); });
}
int reg_get_localtime(const char *kind, const char *name, const char *file, char timebuf[REG_TIME_LEN]) {
    return guarded([&] { return reg_get_localtime_impl(kind, name, file, timebuf); });
}
int vtqreg_set_localtime(const char *kind, const char *name, const char *file, const char *text) {
    return guarded([&] { return vtqreg_set_localtime_impl(kind, name, file, text); });
}
int vtqreg_get_dir(char *buf, int size) {
    return guarded([&] { return vtqreg_get_dir_impl(buf, size); });
}
}
