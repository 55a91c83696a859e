// Compiles the test programs' shared precompiled header (cmake/vtq.cmake).
#include <gtest/gtest.h>

TEST(TestPch, Builds) { SUCCEED(); }
