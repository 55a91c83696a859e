/*
 * Keeps a lab's own passwd, shadow and group files and puts them in place of the machine's for one
 * process tree. One entry point adds a user: it loads the three files into memory, checks names,
 * picks ids, hashes a password from standard input and writes everything back. The other gives the
 * calling process a private mount namespace and binds the lab's files over those in /etc. The two
 * share only the files on disk, and the presence of the lab's passwd tells both that accounts
 * exist.
 */
#include "labaccount.h"

#include <crypt.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

namespace fs = std::filesystem;

namespace lab::account {

namespace {

// Both ends are included, which gives 900 ids. User and group ids are drawn from this one range.
constexpr unsigned kFirstId = 60100, kLastId = 60999;
constexpr size_t kPasswordMax = 512;
// The order matters: command() uses the same index for its text and modes arrays, so 0 is passwd,
// 1 is shadow and 2 is group.
const char *const kFiles[] = {"passwd", "shadow", "group"};

std::string dir_of(const std::string &labdir) { return labdir + "/accounts"; }

// Lower-case letters, digits, "_" and "-", not beginning with a digit or "-",
// at most 32 characters: a name every tool of the machine takes.
bool plain_name(const std::string &s) {
    if (s.empty() || s.size() > 32) return false;
    if (!(std::islower(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_' ||
              c == '-'))
            return false;
    return true;
}

bool read_file(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    // A last line without a line end gets one, so that an entry appended later starts on its own
    // line. An empty file stays empty.
    if (!text.empty() && text.back() != '\n') text += '\n';
    return true;
}

// Rewrites the file in place (same inode), so that a namespace that has it
// bound already sees the change.
bool write_in_place(const std::string &path, const std::string &text, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // The mode given to open() counts only when the file is created, and the umask can reduce it;
    // fchmod sets it exactly, before any content is written.
    bool ok = fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) ok = false;
    return ok;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Splits at each colon and keeps empty fields: "a::b" gives "a", "" and "b". Even an empty line
// gives one empty field, so callers may use f[0] unchecked but must test the size before going
// further.
std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    size_t b = 0;
    for (;;) {
        size_t c = line.find(':', b);
        out.push_back(line.substr(b, c == std::string::npos ? std::string::npos : c - b));
        if (c == std::string::npos) return out;
        b = c + 1;
    }
}

// The first line of standard input, without its line end.
bool read_password(std::string &pw, std::string &err) {
    // Reading single bytes leaves whatever follows the line end unread in standard input.
    char c;
    for (;;) {
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        // Checked before appending, so 512 bytes pass and a 513th fails. A carriage return before
        // the line end counts here, as it is removed only after the loop.
        if (pw.size() == kPasswordMax) {
            err = "the password is longer than " + std::to_string(kPasswordMax) + " bytes";
            return false;
        }
        pw += c;
    }
    if (!pw.empty() && pw.back() == '\r') pw.pop_back();
    if (pw.empty()) {
        err = "no password on standard input";
        return false;
    }
    return true;
}

bool yescrypt(const std::string &pw, std::string &hash) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // With a null random source libxcrypt takes the salt from the system, and a cost of 0 selects
    // the default for the method.
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return false;
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char *h = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
    // The result may point into data, so it is copied out before the wipe below. The test for '$'
    // rejects failure strings, which begin with '*'.
    bool ok = h != nullptr && h[0] == '$';
    if (ok) hash = h;
    explicit_bzero(data.get(), sizeof *data);
    return ok;
}

int fail(const std::string &why) {
    std::cerr << "vtqlab account: " << why << "\n";
    return 1;
}

}  // namespace

int command(const std::vector<std::string> &args) {
    std::vector<std::string> pos, groups;
    for (size_t i = 0; i < args.size(); ++i) {
        // A trailing "--group" without a name counts as a positional argument, so "lab ann
        // --group" has three of them and ends in the usage message.
        if (args[i] == "--group" && i + 1 < args.size()) groups.push_back(args[++i]);
        else pos.push_back(args[i]);
    }
    if (pos.size() != 2) {
        std::cerr << "usage: vtqlab account <labdir> <user> [--group <name>]... (password on standard input)\n";
        return 2;
    }
    const std::string labdir = fs::absolute(pos[0]).lexically_normal().string();
    const std::string &user = pos[1];
    if (geteuid() != 0) return fail("needs root (the lab's shadow file is root's)");
    if (!fs::exists(labdir + "/lab.state")) return fail("no lab at " + labdir);
    if (!plain_name(user)) return fail("bad user name \"" + user + "\"");
    for (const auto &g : groups)
        if (!plain_name(g)) return fail("bad group name \"" + g + "\"");

    // The lab's copies, made from the machine's files at the first account.
    const std::string dir = dir_of(labdir);
    std::string text[3];
    // passwd is the last file written at the end of this function, so once it exists the other two
    // have been written as well. If a first run stops before that, the next one starts from /etc
    // again.
    if (!fs::exists(dir + "/passwd")) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec || chmod(dir.c_str(), 0700) != 0) return fail("cannot make " + dir);
        for (int i = 0; i < 3; ++i)
            if (!read_file(std::string("/etc/") + kFiles[i], text[i]))
                return fail(std::string("cannot read /etc/") + kFiles[i]);
    } else {
        for (int i = 0; i < 3; ++i)
            if (!read_file(dir + "/" + kFiles[i], text[i])) return fail("cannot read " + dir + "/" + kFiles[i]);
    }

    // Holds user ids and group ids together, so that a new id is unused as either and the user's
    // own group can have the same number as the user.
    std::set<unsigned> ids;
    std::vector<std::string> group_lines = lines_of(text[2]);
    for (const auto &l : lines_of(text[0])) {
        auto f = fields(l);
        if (f[0] == user) return fail("the lab has a user \"" + user + "\" already");
        if (f.size() > 2) ids.insert(static_cast<unsigned>(std::strtoul(f[2].c_str(), nullptr, 10)));
    }
    for (const auto &l : group_lines) {
        auto f = fields(l);
        if (f[0] == user) return fail("the lab has a group \"" + user + "\" already");
        if (f.size() > 2) ids.insert(static_cast<unsigned>(std::strtoul(f[2].c_str(), nullptr, 10)));
    }
    // A successful insert also reserves the id, so the next call gives another one: if the user
    // gets 60100, the first new group gets 60101 or higher. 0 means the range is used up.
    auto free_id = [&]() -> unsigned {
        for (unsigned id = kFirstId; id <= kLastId; ++id)
            if (ids.insert(id).second) return id;
        return 0;
    };
    unsigned uid = free_id();
    if (uid == 0) return fail("no free id left");

    std::string pw, err, hash;
    bool got = read_password(pw, err);
    bool hashed = got && yescrypt(pw, hash);
    // Wiped before the results are tested, so the failure returns below leave no password in this
    // string.
    explicit_bzero(pw.data(), pw.size());
    if (!got) return fail(err);
    if (!hashed) return fail("crypt failed");

    // The user's own group, then its memberships.
    group_lines.push_back(user + ":x:" + std::to_string(uid) + ":");
    for (const auto &g : groups) {
        bool found = false;
        for (auto &l : group_lines) {
            auto f = fields(l);
            if (f[0] != g) continue;
            found = true;
            if (f.size() < 4) return fail("the lab's group line of \"" + g + "\" is malformed");
            // The members are the last field, so appending to the line extends the list:
            // "dev:x:60101:" becomes "dev:x:60101:ann", and after bob "dev:x:60101:ann,bob".
            l += (f[3].empty() ? "" : ",") + user;
        }
        if (!found) {
            unsigned gid = free_id();
            if (gid == 0) return fail("no free id left");
            group_lines.push_back(g + ":x:" + std::to_string(gid) + ":" + user);
        }
    }
    text[0] += user + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::/nonexistent:/usr/sbin/nologin\n";
    // shadow counts password changes in whole days since 1970: a time of 1000000000 seconds gives
    // day 11574.
    long today = static_cast<long>(std::time(nullptr) / 86400);
    text[1] += user + ":" + hash + ":" + std::to_string(today) + ":0:99999:7:::\n";
    text[2].clear();
    for (const auto &l : group_lines) text[2] += l + "\n";

    // shadow first: a user in passwd without a shadow line would be a user
    // without a password for a moment.
    const mode_t modes[3] = {0644, 0600, 0644};
    for (int i : {1, 2, 0})
        if (!write_in_place(dir + "/" + kFiles[i], text[i], modes[i])) return fail("cannot write " + dir + "/" + kFiles[i]);
    explicit_bzero(text[1].data(), text[1].size());
    return 0;
}

bool enter(const std::string &labdir, std::string &err) {
    const std::string dir = dir_of(fs::absolute(labdir).lexically_normal().string());
    struct stat st {};
    // A lab without accounts needs no binds; the caller stays in its present namespace and sees
    // the machine's files.
    if (stat((dir + "/passwd").c_str(), &st) != 0) return true;
    if (unshare(CLONE_NEWNS) != 0) {
        err = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        return false;
    }
    // Slave: the machine's later mounts still come in, the binds below stay here.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
        err = std::string("mount --make-rslave /: ") + strerror(errno);
        return false;
    }
    // A bind holds on to the file's inode, not its name, which is why write_in_place() truncates
    // instead of replacing the file. If a later bind fails, the earlier ones stay in the new
    // namespace.
    for (const char *f : kFiles) {
        std::string src = dir + "/" + f, dst = std::string("/etc/") + f;
        if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            err = "bind " + src + " over " + dst + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace lab::account
