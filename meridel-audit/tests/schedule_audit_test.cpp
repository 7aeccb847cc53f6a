// The picks of the schedule report: "original" and "current" from the three runs' metrics.
#include "schedule_audit.h"

#include <gtest/gtest.h>

namespace meridel_audit {
namespace {

struct PickCase {
  const char* name;
  PhaseMetric a, b, c;
  AuditRun original, current;
};
void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

// Metrics are (horizon, largest program, total program words).
const PickCase pick_cases[] = {
    {"AllEqual", {100, 10, 50}, {100, 10, 50}, {100, 10, 50}, AuditRun::A, AuditRun::A},
    {"BFasterNoLarger", {100, 10, 50}, {90, 10, 50}, {95, 10, 50}, AuditRun::B, AuditRun::B},
    // B is faster but one word larger on its largest tile: it qualifies for neither pick.
    {"BLargerProgram", {100, 10, 50}, {90, 11, 50}, {95, 10, 50}, AuditRun::A, AuditRun::C},
    {"BLargerProgramCSlower", {100, 10, 50}, {90, 11, 50}, {101, 10, 50}, AuditRun::A, AuditRun::A},
    {"CAndBTie", {100, 10, 50}, {90, 9, 40}, {90, 9, 40}, AuditRun::B, AuditRun::C},
    // C is faster but grows the total program size.
    {"CLargerTotal", {100, 10, 50}, {100, 10, 50}, {80, 10, 51}, AuditRun::A, AuditRun::A},
    // Equal horizons: the smaller largest program, then the smaller total, decides.
    {"TieOnHorizon", {100, 10, 50}, {100, 9, 50}, {100, 10, 49}, AuditRun::A, AuditRun::B},
    {"TieOnHorizonAndMax", {100, 10, 50}, {100, 10, 48}, {100, 10, 49}, AuditRun::A, AuditRun::B},
    // B's smaller total does not make it "original" without a smaller horizon.
    {"BSmallerOnlyInSize", {100, 10, 50}, {100, 8, 40}, {100, 10, 50}, AuditRun::A, AuditRun::B},
};

class PhasePickTest : public ::testing::TestWithParam<PickCase> {};

TEST_P(PhasePickTest, PicksByTheFixedRule) {
  const PickCase& c = GetParam();
  EXPECT_EQ(select_original_phase(c.a, c.b), c.original);
  EXPECT_EQ(select_current_phase(c.a, c.b, c.c), c.current);
}

INSTANTIATE_TEST_SUITE_P(Metrics, PhasePickTest, ::testing::ValuesIn(pick_cases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(PhaseMetricTest, MeasuresHorizonLargestAndTotalProgram) {
  zelk_codegen::exchange::PhysicalExchangePhase phase;
  phase.horizon = 321;
  phase.programs = {{0x43A00000}, {1, 2, 3, 0x43A00000}, {4, 0x43A00000}};
  EXPECT_EQ(phase_metric(phase), (PhaseMetric{321, 4, 7}));
}

}  // namespace
}  // namespace meridel_audit
