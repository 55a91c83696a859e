// The ARP agent's run-time binding of its platform libraries, over stand-in
// shared objects placed in <install>/lib, the agent working in <install>/bin.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "arpw_ldlib.h"
#include "vtq_testtree.h"

namespace {

namespace fs = std::filesystem;

class ArpwLdlib : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        fs::create_directories(tree_.path("lib"));
        fs::current_path(tree_.path("bin"));
    }
    void TearDown() override {
        arpw_unload_lib();
        fs::current_path(old_cwd_);
    }
    void place(const char *name, const char *from = ARPW_FAKELIB) {
        fs::copy_file(from, tree_.path(std::string("lib/libvtq") + name + ".so"),
                      fs::copy_options::overwrite_existing);
    }
    static bool none_loaded() {
        for (auto &l : garpwldlib)
            if (l.handle != nullptr) return false;
        return true;
    }
    vtq::test::InstallTree tree_;
    fs::path old_cwd_;
};

TEST_F(ArpwLdlib, LoadsResolvesAndUnloads) {
    for (const char *n : {"log", "ipc", "xml"}) place(n);
    ASSERT_EQ(arpw_load_lib(), 0);
    for (auto &l : garpwldlib) EXPECT_NE(l.handle, nullptr) << l.name;
    ASSERT_EQ(arpw_set_libsymbol(), 0);
    // the calls are those of the loaded objects, not the linked libraries
    EXPECT_EQ(garpwlibsym.log_term(nullptr), 4242);
    EXPECT_EQ(garpwlibsym.shmcm_attach(), 4343);
    EXPECT_NE(garpwlibsym.shmrm_setmonret, nullptr);
    EXPECT_NE(garpwlibsym.xmllib_enum_value, nullptr);
    EXPECT_EQ(arpw_unload_lib(), 0);
    EXPECT_TRUE(none_loaded());
    EXPECT_EQ(garpwlibsym.log_term, nullptr);
    EXPECT_EQ(arpw_unload_lib(), 0);  // nothing left to close
}

TEST_F(ArpwLdlib, AMissingLibraryClosesTheOthers) {
    place("log");
    place("xml");
    testing::internal::CaptureStderr();
    EXPECT_EQ(arpw_load_lib(), 98);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("dlopen() failed. (err="), std::string::npos) << err;
    EXPECT_NE(err.find("path=" + tree_.path("lib/libvtqipc.so") + ")"), std::string::npos) << err;
    EXPECT_TRUE(none_loaded());
}

TEST_F(ArpwLdlib, AMissingNameStopsTheResolution) {
    place("log");
    place("ipc");
    place("xml", ARPW_FAKELIB_LOGONLY);
    ASSERT_EQ(arpw_load_lib(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(arpw_set_libsymbol(), 1);
    std::string err = testing::internal::GetCapturedStderr();
    // the first name looked up in the configuration library, and only it
    EXPECT_EQ(err.rfind("dlsym(xmllib_init) failed. (err=", 0), 0u) << err;
    EXPECT_EQ(err.find("dlsym(", 1), std::string::npos) << err;
    EXPECT_EQ(garpwlibsym.log_init, nullptr);  // no half-filled table
    EXPECT_EQ(garpwlibsym.log_term, nullptr);
}

}  // namespace
