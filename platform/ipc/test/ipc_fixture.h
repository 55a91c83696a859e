// Test fixture: a throw-away install tree with every table and the
// semaphores created and attached; all of them are removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vtq_testtree.h"
#include "vtqipc.h"

namespace vtqipc_test {

inline vtqipc_limits small_limits() {
    vtqipc_limits l;
    vtqipc_default_limits(&l);
    l.event = 8;
    return l;
}

class Tables : public ::testing::Test {
protected:
    void SetUp() override {
        vtqipc_limits l = limits();
        ASSERT_EQ(vtqipc_create_all(&l), 0);
        ASSERT_EQ(vtqipc_attach_all(), 0);
    }
    void TearDown() override {
        vtqipc_detach_all();
        EXPECT_EQ(vtqipc_remove_all(), 0);
    }
    virtual vtqipc_limits limits() const { return small_limits(); }

    vtq::test::InstallTree tree_;
};

// Moves this test process into an IPC namespace of its own (ctest runs every
// test as a process of its own), once; answers why it could not, empty when
// it did. Tests that make or look for objects under keys they compute need
// it: ftok keeps 16 bits of a key file's inode, so a tree of another test
// program running at the same time can meet the same key.
inline const std::string &own_ipc_namespace() {
    static const std::string why =
        unshare(CLONE_NEWIPC) == 0 ? std::string() : std::string("no IPC namespace of its own: ") + strerror(errno);
    return why;
}

// Fills a text of `n` copies of `c`.
inline std::string repeated(char c, size_t n) { return std::string(n, c); }

}  // namespace vtqipc_test
