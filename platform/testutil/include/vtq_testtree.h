// Test helper: a throw-away install tree (bin/ etc/ etc/policy/ log/ work/
// work/ipc/ perf/ scripts/) with a cluster configuration and policies.
// The shipped policies of the repository's etc/policy/ are copied in; a test
// adds or overrides its own. VTQ_INSTALL_DIR points at the tree while the
// object lives (set_env), and the tree is removed at the end.
#pragma once

#include <string>
#include <vector>

namespace vtq::test {

class InstallTree {
public:
    // Creates the tree under $TMPDIR (or /tmp) and copies the shipped policies.
    explicit InstallTree(bool set_env = true);
    ~InstallTree();
    InstallTree(const InstallTree &) = delete;
    InstallTree &operator=(const InstallTree &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }

    // <root> document body (without <root>) written as etc/vtq.conf.
    void write_config(const std::string &body) const;
    // Whole policy document body (without <root>) written as etc/policy/<name>.xml.
    void write_policy(const std::string &name, const std::string &body) const;
    // Any file below the tree; parent folders are made.
    void write_file(const std::string &rel, const std::string &content, int mode = 0644) const;
    std::string read_file(const std::string &rel) const;
    // Copies (or hard-links) a built program from the build's bin folder into bin/.
    std::string install_program(const std::string &name) const;

private:
    std::string dir_;
    bool env_;
};

// Runs a shell command line; answers its exit code (-1 when it did not end
// normally) and what it wrote on standard output and standard error.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult shell(const std::string &command);

// Folder of the built programs (the build's bin folder).
std::string built_bin_dir();
// Folder of the shipped policies in the source tree.
std::string shipped_policy_dir();

}  // namespace vtq::test
