/*
 * Checks the base for error types that pair a Kind enumeration with a std::variant. One part
 * compares enumerations with the variant's alternatives by name, order and count. The other builds
 * a small error class on the base and goes through its kind, stored value, debug text, causes and
 * equality.
 */
#include "zelk_support/variant_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

namespace {

using zelk_support::kinds_follow_variant;

// The enumerators repeat the names and order of the alternatives in Variant, which is what
// kinds_follow_variant demands.
struct FaultVariants {
  enum class Kind : std::uint8_t { Empty, Sized };
  using Empty = zelk_support::DebugUnit<"Empty", FaultVariants>;
  struct Sized {
    std::uint32_t size = 0;
    // Comparing two errors has to compare their sizes too, so the alternative needs an equality of
    // its own.
    friend bool operator==(const Sized&, const Sized&) = default;
    static constexpr auto debug_shape() { return zelk_support::debug_tuple("Sized", &Sized::size); }
  };
  using Variant = std::variant<Empty, Sized>;
};

// The smallest error type on the base: two variants and a message.
class Fault : public zelk_support::VariantError<FaultVariants> {
 public:
  using VariantError::VariantError;
  std::string message() const { return kind() == Kind::Empty ? "empty" : "sized"; }
};

// Kind enumerations that do not follow FaultVariants::Variant.
enum class Swapped : std::uint8_t { Sized, Empty };
// Too short by one name: Sized has no enumerator.
enum class Missing : std::uint8_t { Empty };
// The first two names match, so the surplus third is what must be noticed.
enum class Extra : std::uint8_t { Empty, Sized, Other };
// The count is right and just the second name differs, so comparing sizes alone would let it pass.
enum class Renamed : std::uint8_t { Empty, Size };

TEST(VariantError, KindsMustNameTheAlternativesInOrder) {
  // Being a static_assert, this also shows that the check works at compile time; the mismatches
  // below are evaluated as ordinary expectations so that the test still builds.
  static_assert(kinds_follow_variant<FaultVariants::Kind, FaultVariants::Variant>());
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_FALSE((kinds_follow_variant<Swapped, FaultVariants::Variant>()));
  EXPECT_FALSE((kinds_follow_variant<Missing, FaultVariants::Variant>()));
  EXPECT_FALSE((kinds_follow_variant<Extra, FaultVariants::Variant>()));
  EXPECT_FALSE((kinds_follow_variant<Renamed, FaultVariants::Variant>()));
}

TEST(VariantError, SharesKindVariantDebugCausesAndEquality) {
  // An alternative converts to the error implicitly, so it can be written where a Fault is
  // expected.
  const Fault sized = Fault::Sized{7};
  EXPECT_EQ(sized.kind(), Fault::Kind::Sized);
  ASSERT_TRUE(std::holds_alternative<Fault::Sized>(sized.variant()));
  EXPECT_EQ(std::get<Fault::Sized>(sized.variant()).size, 7u);
  EXPECT_EQ(sized.debug(), "Sized(7)");
  EXPECT_EQ(zelk_support::debug_string(std::vector<Fault>{sized, Fault::Empty{}}),
            "[Sized(7), Empty]");
  EXPECT_TRUE(sized.causes().empty());
  EXPECT_EQ(sized.message(), "sized");
  EXPECT_EQ(sized, Fault(Fault::Sized{7}));
  // Same kind but another size, so equality cannot rest on the kind alone.
  EXPECT_FALSE(sized == Fault(Fault::Sized{8}));
  EXPECT_FALSE(sized == Fault(Fault::Empty{}));
}

}  // namespace
