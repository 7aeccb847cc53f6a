/*
 * Checks the text a ToolError prints and what it keeps from the errors it wraps. error_report is
 * tested directly with fixed causes and traces, since real traces differ between runs; the death
 * test then covers the environment settings that decide whether report() adds one.
 */
#include "tool_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zelk_codegen/exchange/exchange_lowering_error.h"
#include "zelk_support/buffered_reader.h"

namespace {

using meridel_audit::error_report;
using meridel_audit::ToolError;

TEST(ToolErrorReport, RendersCausesAndTraceInTheirFixedForm) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> causes;
    std::optional<std::string> trace;
    std::string_view report;
  };
  // A single cause is indented without a number, while several are numbered from 0 with later
  // lines aligned under the text. A final newline in a cause leaves one more indented, empty line.
  // Trailing white space of a trace is cut, its own heading is replaced, not repeated, and an
  // empty trace still prints the heading.
  const Case cases[] = {
      {"plain", "unrecognized patch ABI", {}, std::nullopt, "Error: unrecognized patch ABI\n"},
      {"one cause",
       "Cap'n Proto error: bad segment",
       {"bad segment"},
       std::nullopt,
       "Error: Cap'n Proto error: bad segment\n\nCaused by:\n    bad segment\n"},
      {"one multi-line cause",
       "outer",
       {"first\nsecond\n"},
       std::nullopt,
       "Error: outer\n\nCaused by:\n    first\n    second\n    \n"},
      {"numbered causes",
       "outer",
       {"a", "b\nb2", "c"},
       std::nullopt,
       "Error: outer\n\nCaused by:\n    0: a\n    1: b\n       b2\n    2: c\n"},
      {"trace with heading",
       "outer",
       {},
       "stack backtrace:\n   0: f\n\n  \n",
       "Error: outer\n\nStack backtrace:\n   0: f\n"},
      {"trace without heading",
       "outer",
       {"why"},
       "   0: f\t\n",
       "Error: outer\n\nCaused by:\n    why\n\nStack backtrace:\n   0: f\n"},
      {"empty trace", "outer", {}, "", "Error: outer\n\nStack backtrace:\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_report(c.message, c.causes, c.trace), c.report);
  }
}

TEST(ToolErrorReport, NumbersManyCausesRightAlignedInFiveColumns) {
  // Eleven causes are the fewest that reach a two-digit number, 10, where the padding shrinks from
  // four spaces to three.
  std::vector<std::string> causes(11, "x");
  const std::string report = error_report("outer", causes, std::nullopt);
  EXPECT_NE(report.find("\n    9: x\n   10: x\n"), std::string::npos) << report;
}

// An error that reports a cause chain, as the package reader's errors do.
struct ChainedError {
  std::string message() const { return "outer"; }
  std::vector<std::string> causes() const { return {"inner", "innermost"}; }
};

TEST(ToolError, KeepsMessageAndCausesOfItsSources) {
  const ToolError plain = ToolError::message("patch audit is not available in this build");
  EXPECT_EQ(plain.message(), "patch audit is not available in this build");
  EXPECT_TRUE(plain.causes().empty());

  // Error number 2 is ENOENT on Linux; the system text and the number both go into the message.
  const ToolError io(zelk_support::IoError{2});
  EXPECT_EQ(io.message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(io.causes().empty());

  // Causes are copied in order, outermost first, and the message is not repeated among them.
  const ToolError nested{ChainedError{}};
  EXPECT_EQ(nested.message(), "outer");
  EXPECT_EQ(nested.causes(), (std::vector<std::string>{"inner", "innermost"}));

  const ToolError lowering(zelk_codegen::exchange::ExchangeLoweringError::overflow());
  EXPECT_EQ(lowering.message(), "exchange address arithmetic overflowed");
  EXPECT_TRUE(lowering.causes().empty());
}

// The trace setting is read once per process, so each setting gets a freshly started child.
TEST(ToolErrorDeathTest, TakesATraceOnlyWhenTheErrorTraceSettingIsOn) {
  // This style runs the test binary again for the child instead of just forking, so a setting
  // already read by the parent is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto report_with = [](const char* lib, const char* crash) {
    // A null argument removes the variable, so a value from the developer's shell cannot decide
    // the result.
    if (lib)
      setenv("MERIDEL_LIB_BACKTRACE", lib, 1);
    else
      unsetenv("MERIDEL_LIB_BACKTRACE");
    if (crash)
      setenv("MERIDEL_BACKTRACE", crash, 1);
    else
      unsetenv("MERIDEL_BACKTRACE");
    // Written to stderr because that is the stream EXPECT_EXIT matches against.
    std::fputs(ToolError::message("traced").report().c_str(), stderr);
    std::exit(0);
  };
  EXPECT_EXIT(report_with("1", nullptr), testing::ExitedWithCode(0),
              "Error: traced\n\nStack backtrace:\n");
  EXPECT_EXIT(report_with(nullptr, "1"), testing::ExitedWithCode(0),
              "Error: traced\n\nStack backtrace:\n");
  // The library setting wins over the general one, so 0 turns the trace off here. The anchors
  // require that nothing follows the message; the patterns above leave the end open because frames
  // vary.
  EXPECT_EXIT(report_with("0", "1"), testing::ExitedWithCode(0), "^Error: traced\n$");
  EXPECT_EXIT(report_with(nullptr, nullptr), testing::ExitedWithCode(0), "^Error: traced\n$");
}

}  // namespace
