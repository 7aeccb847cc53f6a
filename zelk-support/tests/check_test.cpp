#include "zelk_support/check.h"

#include <gtest/gtest.h>

#include <string>

#include <cstdlib>

namespace {

TEST(CheckDeathTest, FailedCheckReportsWhatAndEndsWith101) {
  EXPECT_EXIT(zelk_support::check(false, "a row holds nine words"),
              testing::ExitedWithCode(101), "internal error: a row holds nine words");
}

TEST(CheckDeathTest, UnreachableEndsWith101) {
  EXPECT_EXIT(zelk_support::unreachable("unknown kind"), testing::ExitedWithCode(101),
              "internal error: unknown kind\n  at .*check_test.cpp");
}

TEST(CheckDeathTest, ReportNamesSourceFilesRelativeToTheProject) {
  // Both the failed check's place and the backtrace's frames in project files. Frames carry
  // file and line only where the build keeps debug information, as Debug builds do.
  constexpr const char* place =
      "internal error: where\n  at zelk-support/tests/check_test\\.cpp:[0-9]+:[0-9]+ in .*";
#ifdef NDEBUG
  const std::string expected = place;
#else
  const std::string expected =
      std::string(place) + "\n +at zelk-support/tests/check_test\\.cpp:[0-9]+\n";
#endif
  EXPECT_EXIT(
      {
        setenv("MERIDEL_BACKTRACE", "1", 1);
        zelk_support::fail("where");
      },
      testing::ExitedWithCode(101), expected);
}

TEST(Check, PassingCheckReturns) { zelk_support::check(true, "never shown"); }

}  // namespace

namespace {

TEST(CheckDeathTest, CrashTraceSettingAddsBacktraceWithFunctionNames) {
  EXPECT_EXIT(
      {
        setenv("MERIDEL_BACKTRACE", "1", 1);
        zelk_support::fail("traced");
      },
      testing::ExitedWithCode(101), "internal error: traced\n.*stack backtrace:\n.*main");
}

}  // namespace
