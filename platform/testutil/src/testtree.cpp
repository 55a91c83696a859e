/*
 * Builds a throwaway installation directory for a test and takes it down again. The constructor
 * makes a uniquely named directory with the expected subdirectories, copies in the shipped XML
 * policies and can point VTQ_INSTALL_DIR at it; tests then add configuration, policies and
 * programs by paths relative to it. Destruction removes the System V IPC objects recorded under
 * work/ipc before the files, because their keys can only be computed while the key files exist.
 */
#include "vtq_testtree.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vtq::test {

std::string built_bin_dir() { return VTQ_TESTUTIL_BIN_DIR; }
std::string shipped_policy_dir() { return VTQ_TESTUTIL_POLICY_DIR; }

InstallTree::InstallTree(bool set_env) : env_(set_env), owner_(getpid()) {
    const char *tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the six X in place, so it needs a writable, null-terminated copy of the
    // template.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtqtree.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    // mkdtemp creates the directory with mode 0700; this lets other users enter it too.
    chmod(dir_.c_str(), 0755);
    for (const char *sub : {"bin", "etc/policy", "log", "work/ipc", "perf", "scripts", "tmp"})
        fs::create_directories(dir_ + "/" + sub);
    std::error_code ec;
    if (fs::is_directory(shipped_policy_dir(), ec)) {
        for (const auto &e : fs::directory_iterator(shipped_policy_dir()))
            if (e.path().extension() == ".xml")
                fs::copy_file(e.path(), dir_ + "/etc/policy/" + e.path().filename().string(),
                              fs::copy_options::overwrite_existing);
    }
    if (env_) setenv("VTQ_INSTALL_DIR", dir_.c_str(), 1);
}

InstallTree::~InstallTree() {
    if (env_) unsetenv("VTQ_INSTALL_DIR");
    // a forked child of the test that ends through exit() leaves the
    // parent's tree and tables alone
    if (getpid() != owner_) return;
    remove_ipc();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void InstallTree::write_file(const std::string &rel, const std::string &content, int mode) const {
    fs::path p = dir_ + "/" + rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    chmod(p.c_str(), mode);
}

// A file that cannot be opened reads as an empty string.
std::string InstallTree::read_file(const std::string &rel) const {
    std::ifstream in(dir_ + "/" + rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void InstallTree::write_config(const std::string &body) const {
    write_file("etc/vtq.conf", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n" + body + "\n</root>\n");
}

void InstallTree::write_policy(const std::string &name, const std::string &body) const {
    write_file("etc/policy/" + name + ".xml",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n" + body + "\n</root>\n");
}

// Returns how many objects were removed; a work/ipc that cannot be opened gives 0.
int InstallTree::remove_ipc() const {
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir_ + "/work/ipc", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path &p = it->path();
        if (p.extension() != ".key" || !it->is_regular_file(ec)) continue;
        std::FILE *fp = std::fopen(p.c_str(), "re");
        if (fp == nullptr) continue;
        int proj = 0, id = -1;
        int n = std::fscanf(fp, "vtqipc proj=%d id=%d", &proj, &id);
        std::fclose(fp);
        // ftok uses only the low 8 bits of proj, so 256 would act like 0.
        if (n != 2 || proj < 1 || proj > 255 || id < 0) continue;
        key_t key = ftok(p.c_str(), proj);
        // Size 0 without IPC_CREAT only looks up an existing object. With "proj=7 id=42" recorded,
        // a key that now leads to id 43 is left alone.
        if (key == static_cast<key_t>(-1)) continue;
        // the object under the key must be the recorded one
        if (shmget(key, 0, 0) == id && shmctl(id, IPC_RMID, nullptr) == 0) ++removed;
        if (semget(key, 0, 0) == id && semctl(id, 0, IPC_RMID) == 0) ++removed;
    }
    return removed;
}

std::string InstallTree::install_program(const std::string &name) const {
    std::string from = built_bin_dir() + "/" + name;
    std::string to = dir_ + "/bin/" + name;
    std::error_code ec;
    // A hard link cannot replace an existing name, so an earlier install goes first.
    fs::remove(to, ec);
    fs::create_hard_link(from, to, ec);
    // Linking fails across file systems, for instance; a copy then serves, and throws if it fails
    // too.
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to;
}

}  // namespace vtq::test
