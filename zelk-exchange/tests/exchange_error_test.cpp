/*
 * Checks the two text forms of exchange errors and how a schedule error is matched. A table pairs
 * errors built by the factories with their expected message and debug text, and one parameterized
 * test compares both forms for each entry. A separate test covers matching by text and pins one
 * enumerator's number.
 */
#include "zelk_exchange/exchange_error.h"

#include <gtest/gtest.h>

namespace {

using zelk_exchange::ExchangeError;

struct MessageCase {
  const char* name;
  ExchangeError error;
  std::string_view text;
  std::string_view debug;
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

// The two forms may write a number differently: address 0x100000 is hexadecimal in the message but
// decimal 1048576 in the debug form.
const MessageCase message_cases[] = {
    {"ValidationBudgetExceeded", ExchangeError::validation_budget_exceeded(),
     "exchange incremental-encoding work budget exhausted", "ValidationBudgetExceeded"},
    {"Tile", ExchangeError::tile(65535), "logical tile 65535 is out of range", "Tile(65535)"},
    {"DuplicateTile", ExchangeError::duplicate_tile(), "exchange endpoints must be distinct",
     "DuplicateTile"},
    {"Count", ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
    {"ReceiverSet", ExchangeError::receiver_set(), "invalid multicast receiver set",
     "ReceiverSet"},
    {"Schedule", ExchangeError::schedule("SENDPICP instruction alignment"),
     "exchange schedule is not encodable: SENDPICP instruction alignment",
     "Schedule(\"SENDPICP instruction alignment\")"},
    {"PlanOffsetRange", ExchangeError::plan_offset_range(70000, 65535),
     "exchange event offset 70000 cycles from the phase-entry sync exceeds the encodable maximum "
     "of 65535 cycles",
     "PlanOffsetRange { cycles: 70000, maximum: 65535 }"},
    {"Address", ExchangeError::address(0x100000), "tile address 0x100000 is not encodable",
     "Address(1048576)"},
    {"HostPacket", ExchangeError::host_packet(),
     "host exchange address or length is not encodable", "HostPacket"},
};

class ExchangeErrorMessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ExchangeErrorMessageTest, RendersFixedTextAndDebugForm) {
  EXPECT_EQ(GetParam().error.message(), GetParam().text);
  EXPECT_EQ(GetParam().error.debug(), GetParam().debug);
}

// The names become test name suffixes, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(AllKinds, ExchangeErrorMessageTest, ::testing::ValuesIn(message_cases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST(ExchangeError, ScheduleTextIsComparedByContent) {
  // Joined at run time, so its characters sit in other storage than the constant's and comparing
  // pointers would not match.
  const std::string built = std::string("SENDPICP instruction") + " alignment";
  const auto error = ExchangeError::schedule(zelk_exchange::schedule_text::sendpicp_alignment);
  EXPECT_TRUE(error.is_schedule(built));
  EXPECT_FALSE(error.is_schedule("send control"));
  EXPECT_FALSE(ExchangeError::tile(1).is_schedule(""));
  EXPECT_EQ(static_cast<int>(ExchangeError::Kind::HostPacket), 8);
}

}  // namespace
