/*
 * Keeps a process alive whose program file has a chosen path, and runs programs with their
 * standard output and standard error kept apart. The constructor copies /bin/sleep to the path,
 * starts it and waits until /proc shows that path; stop() kills the process with its descendants
 * and reaps it. run_split() is independent of this and sends standard error through a temporary
 * file.
 */
#include "vtq_testinstance.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "spawn.h"
#include "vtq_testsignal.h"

namespace vtq::test {

namespace fs = std::filesystem;

OtherInstance::OtherInstance(const std::string &exe) {
    std::error_code ec;
    // copy_file() without an overwrite option fails on an existing target, so an earlier copy has
    // to go first.
    fs::remove(exe, ec);
    fs::create_directories(fs::path(exe).parent_path(), ec);
    if (!fs::copy_file("/bin/sleep", exe, ec) || ec) return;
    fs::permissions(exe, fs::perms::owner_all, ec);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return;
    detail::SpawnOptions opt;
    opt.null_stdin = true;
    opt.die_with_parent = true;
    opt.output_fd = devnull;
    int out = -1;
    pid_ = detail::spawn({exe, "600"}, {}, opt, &out);
    close(devnull);
    if (out >= 0) close(out);
    if (pid_ <= 0) {
        pid_ = -1;
        return;
    }
    // Until the child's execve the link still names the test's own program, so the start counts
    // only once it reads exe. The texts are compared, so exe must be an absolute path without
    // symbolic links. After 500 tries 20 ms apart, about 10 s, the constructor gives up but keeps
    // pid_, so stop() can still end the child.
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    for (int i = 0; i < 500; ++i) {
        if (fs::read_symlink(link, ec).string() == exe && !ec) {
            running_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void OtherInstance::stop() {
    if (pid_ <= 0) return;
    if (kill_tree(pid_)) reap_within(pid_, std::chrono::seconds(30));
    pid_ = -1;
    running_ = false;
}

SplitResult run_split(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      std::chrono::seconds limit) {
    SplitResult r;
    const char *tmp = getenv("TMPDIR");
    std::string errfile = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vtqstderr.XXXXXX";
    int fd = mkstemp(errfile.data());
    if (fd < 0) return r;
    close(fd);
    // The shell sends its standard error to the file and becomes the program.
    std::vector<std::string> a{"/bin/sh", "-c", "exec 2>\"$0\"; exec \"$@\"", errfile};
    // The word after the script becomes $0, here the file's path, and argv becomes "$@", which
    // passes each argument on unsplit.
    a.insert(a.end(), argv.begin(), argv.end());
    CommandResult c = run_program(a, env, limit);
    r.status = c.status;
    r.out = c.output;
    r.timed_out = c.timed_out;
    std::ifstream in(errfile);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(errfile.c_str());
    return r;
}

}  // namespace vtq::test
