/*
 * Checks the trace macros with no sink installed and with one that records each event as a line of
 * text. The sink slot belongs to the whole process, so the test that installs a sink also removes
 * it.
 */
#include "zelk_support/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Global because record is a plain function and has no other place to leave its lines.
std::vector<std::string> seen;

void record(const zelk_support::trace::Event& event) {
  std::string line(event.message);
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for string concatenation.
  for (const auto& f : event.fields) line.append(" ").append(f.name).append("=").append(f.value);
  seen.push_back(line);
}

TEST(Trace, WithoutSinkFieldsAreNeverEvaluated) {
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  // The macro has to test the level before it evaluates its arguments; count() would reveal a call
  // by raising evaluated to 1.
  ZELK_TRACE_DEBUG("assembled exchange", zelk_support::trace::field("n", count()));
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(zelk_support::trace::enabled(zelk_support::trace::Level::Error));
}

TEST(Trace, InstalledSinkReceivesEventsUpToItsLevel) {
  using zelk_support::trace::Level;
  seen.clear();
  zelk_support::trace::install_sink(record, Level::Info);
  ZELK_TRACE_INFO("read", zelk_support::trace::field("tiles", 4));
  // Debug is more detailed than the installed Info limit, so this event must not arrive.
  ZELK_TRACE_DEBUG("hidden");
  zelk_support::trace::install_sink(nullptr, Level::Off);
  ZELK_TRACE_INFO("after removal");
  EXPECT_EQ(seen, std::vector<std::string>{"read tiles=4"});
}

}  // namespace
