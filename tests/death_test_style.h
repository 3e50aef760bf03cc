// Death tests that must run in a fresh process start the test program again (GoogleTest's
// "threadsafe" style). Under an emulator the program cannot be started again on its own:
// the emulator then asks for forked death tests through GTEST_DEATH_TEST_STYLE, and that
// choice stands.
//
//   TEST(DeadlockDeathTest, ReportNamesTheBlockedThreads) {
//       UseFreshProcessDeathTests();
//       EXPECT_DEATH(..., "deadlock");
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

inline void UseFreshProcessDeathTests() {
    if (!std::getenv("GTEST_DEATH_TEST_STYLE")) GTEST_FLAG_SET(death_test_style, "threadsafe");
}
