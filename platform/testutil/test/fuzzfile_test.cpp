// The fuzz targets' memory file: what is written is what a reader opening
// the path finds, and a shorter input replaces a longer one completely.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "vtq_fuzzfile.h"

namespace {

std::string read_path(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_text(vtq::test::FuzzFile &f, const std::string &text) {
    return f.write(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

TEST(FuzzFile, EachWriteReplacesTheContentSeenThroughThePath) {
    vtq::test::FuzzFile f("fuzzfile-test");
    ASSERT_GE(f.fd(), 0);
    EXPECT_EQ(f.path(), "/proc/self/fd/" + std::to_string(f.fd()));
    const std::string with_nul("a long first input\0with a NUL\n", 30);
    const struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"long", with_nul},
        {"shorter", "short"},
        {"empty", ""},
        {"longer again", std::string(100000, 'x')},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(write_text(f, c.text)) << c.what;
        EXPECT_EQ(read_path(f.path()), c.text) << c.what;
    }
}

// The memory file a descriptor number stands for, "" when none.
std::string memfd_at(int fd) {
    char link[256];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n <= 0) return "";
    std::string target(link, static_cast<size_t>(n));
    return target.rfind("/memfd:", 0) == 0 ? target : "";
}

TEST(FuzzFile, TheDescriptorIsClosedWithTheObject) {
    int fd = -1;
    {
        vtq::test::FuzzFile f("fuzzfile-closed");
        fd = f.fd();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(memfd_at(fd).rfind("/memfd:fuzzfile-closed", 0), 0u) << memfd_at(fd);
    }
    EXPECT_EQ(memfd_at(fd).find("fuzzfile-closed"), std::string::npos) << "the memory file is closed";
}

}  // namespace
