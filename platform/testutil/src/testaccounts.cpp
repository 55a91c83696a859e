/*
 * Gives a program under test its own view of the account files: copies of passwd, shadow and group
 * are made in a temporary folder, test accounts are appended, and the copies are bind-mounted over
 * /etc inside a separate mount namespace. Accounts and groups go in first; then wrap() builds a
 * command line that mounts and execs, or enter() does the mounts for the caller itself. The mounts
 * need privileges, which available() probes with a trial run. That trial uses run_with_input, a
 * child runner with a time limit that does not depend on the account copies.
 */
#include "vtq_testaccounts.h"

#include "vtq_testsignal.h"

#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vtq::test {

namespace {

// The null random-bytes pointer makes libcrypt draw the salt itself, so hashing one password twice
// gives two different strings. A count of 0 leaves the cost to the library.
std::string make_hash(const char *prefix, unsigned long count, const std::string &password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, count, nullptr, 0, setting, sizeof setting) == nullptr)
        throw std::runtime_error("crypt_gensalt_rn failed");
    // The structure is tens of kilobytes, so it lives on the heap, and it must be zeroed before
    // its first use.
    auto data = std::make_unique<struct crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char *h = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
    if (h == nullptr) throw std::runtime_error("crypt_rn failed");
    // h points into data; the conversion to std::string copies the text before data is freed.
    return h;
}

// New lines go after the copied ones, so a lookup that scans from the top meets a system account
// before a test account of the same name or id.
void append(const std::string &path, const std::string &line) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << line << '\n';
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Copies a file whole (an account file that ends without a line end gets one,
// so the lines appended stay lines of their own).
void copy_file(const std::string &from, const std::string &to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() != '\n') text += '\n';
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Set explicitly, because a file made through ofstream gets its mode from the umask.
    chmod(to.c_str(), mode);
}

// Each name serves twice in enter(), as the file in dir_ and as the target under /etc, so it must
// match what the constructor writes.
const char *kFiles[] = {"passwd", "shadow", "group"};

}  // namespace

std::string hash_yescrypt(const std::string &password) { return make_hash("$y$", 0, password); }

std::string hash_sha512(const std::string &password, int rounds) {
    return make_hash("$6$", static_cast<unsigned long>(rounds), password);
}

// Days since 1970 in UTC, the unit of the date fields in shadow: 1728000000 seconds give 20000.
long shadow_today() { return static_cast<long>(std::time(nullptr) / (24L * 60 * 60)); }

AccountFiles::AccountFiles() {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X's, hence the
    // writable copy with its own terminator.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtqacct.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    copy_file("/etc/passwd", dir_ + "/passwd", 0644);
    copy_file("/etc/shadow", dir_ + "/shadow", 0640);
    copy_file("/etc/group", dir_ + "/group", 0644);
}

AccountFiles::~AccountFiles() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
}

// The answer and its reason are kept in statics, so the trial runs once per process. Being root is
// not enough, since a container may still refuse new mount namespaces; that is why a real unshare
// is tried.
bool AccountFiles::available(std::string *why) {
    static int known = -1;  // -1 not tried, 0 no, 1 yes
    static std::string reason;
    if (known < 0) {
        if (geteuid() != 0) {
            known = 0;
            reason = "needs root (bind mounts over the account files)";
        } else {
            auto r = run_with_input({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"}, {}, "",
                                    std::chrono::seconds(10));
            known = r.status == 0 ? 1 : 0;
            if (!known) reason = "mount namespaces are not available (unshare --mount failed: " + r.output + ")";
        }
    }
    if (!known && why != nullptr) *why = reason;
    return known == 1;
}

void AccountFiles::add_group(const std::string &name, unsigned gid, const std::vector<std::string> &members) {
    // Members a and b with gid 1000 give "name:x:1000:a,b"; no members leave the last field empty.
    std::string list;
    for (const auto &m : members) list += (list.empty() ? "" : ",") + m;
    append(dir_ + "/group", name + ":x:" + std::to_string(gid) + ":" + list);
}

void AccountFiles::add_user(const TestUser &u) {
    append(dir_ + "/passwd", u.name + ":" + u.passwd_field + ":" + std::to_string(u.uid) + ":" +
                                 std::to_string(u.gid) + "::/nonexistent:/usr/sbin/nologin");
    // An empty lastchg becomes today, so the password's age starts at zero. With hash H, day
    // 20000, max 99999 and no expiry the line reads "name:H:20000:0:99999:7:::".
    std::string lastchg = u.lastchg.empty() ? std::to_string(shadow_today()) : u.lastchg;
    // name:hash:lastchg:min:max:warn:inactive:expire:reserved
    append(dir_ + "/shadow", u.name + ":" + u.shadow_hash + ":" + lastchg + ":0:" + u.max + ":7::" + u.expire + ":");
}

// The word after the script becomes $0, so the three copies are $1 to $3 and "shift 3" leaves
// exactly argv. Paths travel as arguments and need no quoting in the script. The && chain means a
// failed mount ends with an error status before argv runs against the real files, and exec lets
// the program keep the pid the caller started.
std::vector<std::string> AccountFiles::wrap(const std::vector<std::string> &argv) const {
    std::vector<std::string> w = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && "
                                  "mount --bind \"$3\" /etc/group && shift 3 && exec \"$@\"",
                                  "sh", dir_ + "/passwd", dir_ + "/shadow", dir_ + "/group"};
    w.insert(w.end(), argv.begin(), argv.end());
    return w;
}

// Moves the calling thread for good; nothing here leads back. When a later bind fails, the earlier
// ones stay in place in the new namespace.
bool AccountFiles::enter(std::string *why) const {
    auto fail = [&](const std::string &what) {
        if (why != nullptr) *why = what + ": " + std::strerror(errno);
        return false;
    };
    if (unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
    // Where / is a shared mount, the binds below would otherwise spread back to the rest of the
    // system; MS_REC covers the mounts beneath it as well.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount private /");
    for (const char *f : kFiles) {
        std::string src = dir_ + "/" + f, dst = std::string("/etc/") + f;
        if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail("bind " + dst);
    }
    return true;
}

// Feeds input and collects standard output and error together in one loop, so neither side blocks
// on a full pipe. After a timeout, or when a pipe or the fork fails, status keeps its initial
// value.
InputRunResult run_with_input(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                              const std::string &input, std::chrono::milliseconds limit, bool keep_stdin_open) {
    InputRunResult r;
    auto start = std::chrono::steady_clock::now();
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    // The environment is built before fork: between fork and exec only
    // async-signal-safe calls.
    std::vector<std::string> envs;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        bool replaced = false;
        // The '=' is part of the comparison: "PATH=/x" replaces "PATH=..." but leaves
        // "PATHEXT=..." alone.
        for (const auto &x : env)
            if (x.substr(0, x.find('=') + 1) == entry.substr(0, entry.find('=') + 1)) replaced = true;
        if (!replaced) envs.push_back(entry);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> ep;
    for (auto &e : envs) ep.push_back(e.data());
    ep.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec drops the original ends in the child, while the dup2 copies survive. Otherwise
    // the child would hold the writing end of its own input and wait for an end that never comes.
    if (pipe2(in, O_CLOEXEC) != 0) return r;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        execve(a[0], a.data(), ep.data());
        // _exit skips the exit handlers and stream buffers inherited from the parent.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return r;
    }
    // POLLOUT promises only some room; a blocking write of a long input could then sleep past the
    // deadline.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    int infd = in[1];
    if (input.empty() && !keep_stdin_open) {
        close(infd);
        infd = -1;
    }
    int outfd = out[0];
    int st = 0;
    bool reaped = false;
    auto deadline = start + limit;
    while (!reaped) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            signal_child(pid, SIGKILL);
            waitpid(pid, &st, 0);
            reaped = true;
            r.timed_out = true;
            break;
        }
        pollfd pf[2];
        int n = 0;
        if (outfd >= 0) pf[n++] = {outfd, POLLIN, 0};
        bool want_write = infd >= 0 && written < input.size();
        if (want_write) pf[n++] = {infd, POLLOUT, 0};
        // The 20 ms bound how late an exit or the deadline is noticed. With both pipes done n is 0
        // and this is a plain sleep.
        poll(pf, static_cast<nfds_t>(n), 20);
        for (int i = 0; i < n; ++i) {
            if (pf[i].fd == outfd && (pf[i].revents & (POLLIN | POLLHUP))) {
                char buf[4096];
                ssize_t k = read(outfd, buf, sizeof buf);
                if (k > 0) {
                    r.output.append(buf, static_cast<size_t>(k));
                } else {
                    close(outfd);
                    outfd = -1;
                }
            } else if (pf[i].fd == infd && (pf[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t k = write(infd, input.data() + written, input.size() - written);
                if (k > 0) written += static_cast<size_t>(k);
                if (k < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // reader gone
                if (written == input.size() && !keep_stdin_open) {
                    close(infd);
                    infd = -1;
                }
            }
        }
        if (waitpid(pid, &st, WNOHANG) == pid) reaped = true;
    }
    // What the program wrote before it ended.
    if (outfd >= 0) {
        // A descendant of the program may still hold the writing end, so a blocking read could
        // wait for it.
        fcntl(outfd, F_SETFL, O_NONBLOCK);
        char buf[4096];
        ssize_t k;
        while ((k = read(outfd, buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(k));
        close(outfd);
    }
    if (infd >= 0) close(infd);
    r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // A signal is reported the way shells do: SIGKILL, number 9, gives 137.
    if (!r.timed_out) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

}  // namespace vtq::test
