/*
 * Checks a small list container by giving it and a std::vector the same contents and comparing the
 * two. The typed tests run once with a plain integer and once with a destination record, at
 * lengths on both sides of the point where elements stop fitting inside the object itself.
 * `element` and `elements` make the expected contents and `holds` compares them through the list's
 * iterators; a last untyped test covers braced lists and their use in a transfer.
 */
#include "zelk_codegen/exchange/snapshot_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zelk_codegen/exchange/snapshot.h"

namespace {

using namespace zelk_codegen::exchange;

// Two integers or one destination fit inside a 16-byte list; a change to the layout or the inline
// capacity stops the build here.
static_assert(sizeof(SnapshotList<std::uint32_t>) == 16);
static_assert(sizeof(SnapshotList<ExchangeScheduleDestination>) == 16);
static_assert(SnapshotList<std::uint32_t>::inline_capacity == 2);
static_assert(SnapshotList<ExchangeScheduleDestination>::inline_capacity == 1);

// Has no general definition, so a type added to ElementTypes needs its own specialisation.
template <class T>
T element(std::size_t i);
template <>
std::uint32_t element(std::size_t i) {
  // Counting from 0x1000 keeps these values apart from the zero that `resize` gives new elements.
  return static_cast<std::uint32_t>(0x1000 + i);
}
template <>
ExchangeScheduleDestination element(std::size_t i) {
  return {static_cast<std::uint16_t>(i), static_cast<std::uint32_t>(0x1000 + i)};
}

template <class T>
std::vector<T> elements(std::size_t n) {
  std::vector<T> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(element<T>(i));
  return items;
}

// Copies through begin() and end() into a vector, so the check does not lean on the list's own
// operator==.
template <class T>
bool holds(const SnapshotList<T>& list, const std::vector<T>& items) {
  return std::vector<T>(list.begin(), list.end()) == items;
}

template <class T>
class SnapshotListTest : public ::testing::Test {
 protected:
  // Around the end of the inline storage and past the first growth steps.
  static std::vector<std::size_t> sizes() {
    const std::size_t inline_capacity = SnapshotList<T>::inline_capacity;
    // Gives 0, 1, 2, 3, 5, 100 for integers and 0, 1, 1, 2, 3, 100 for destinations.
    return {0, 1, inline_capacity, inline_capacity + 1, 2 * inline_capacity + 1, 100};
  }
};
using ElementTypes = ::testing::Types<std::uint32_t, ExchangeScheduleDestination>;
TYPED_TEST_SUITE(SnapshotListTest, ElementTypes);

TYPED_TEST(SnapshotListTest, PushBackKeepsEveryElementInOrder) {
  // `this->` is required because the fixture is a template base, whose members plain lookup does
  // not find.
  for (const std::size_t n : this->sizes()) {
    SCOPED_TRACE(n);
    SnapshotList<TypeParam> list;
    for (const auto& item : elements<TypeParam>(n)) list.push_back(item);
    EXPECT_EQ(list.size(), n);
    EXPECT_EQ(list.empty(), n == 0);
    EXPECT_TRUE(holds(list, elements<TypeParam>(n)));
    // A list grown one push at a time must equal one built in a single step from a vector.
    EXPECT_EQ(list, SnapshotList<TypeParam>(elements<TypeParam>(n)));
  }
}

TYPED_TEST(SnapshotListTest, PushBackOfItsOwnElementWhileGrowing) {
  SnapshotList<TypeParam> list;
  while (list.size() < SnapshotList<TypeParam>::inline_capacity)
    list.push_back(element<TypeParam>(0));
  for (int growth = 0; growth < 6; ++growth) {
    ASSERT_EQ(list.size(), list.capacity()) << "the capacity grows at the next push";
    // The argument refers into the list's own storage, which this push has to replace; the value
    // must be taken before the old storage goes.
    list.push_back(list[0]);
    while (list.size() < list.capacity()) list.push_back(list.back());
  }
  for (const auto& item : list) EXPECT_EQ(item, element<TypeParam>(0));
}

TYPED_TEST(SnapshotListTest, CopiesAreIndependent) {
  for (const std::size_t n : this->sizes()) {
    SCOPED_TRACE(n);
    const SnapshotList<TypeParam> original(elements<TypeParam>(n));
    SnapshotList<TypeParam> copy = original;
    copy.push_back(element<TypeParam>(999));
    // Overwrites an element that came from `original`, so shared storage would show in the next
    // check.
    if (n > 0) copy[0] = element<TypeParam>(998);
    EXPECT_TRUE(holds(original, elements<TypeParam>(n)));
    // Seven elements exceed both inline capacities, so the assignment replaces a list that has
    // already grown.
    SnapshotList<TypeParam> assigned(elements<TypeParam>(7));
    assigned = original;
    EXPECT_EQ(assigned, original);
    assigned.push_back(element<TypeParam>(999));
    EXPECT_TRUE(holds(original, elements<TypeParam>(n)));
  }
}

TYPED_TEST(SnapshotListTest, MovesTakeTheElementsAndLeaveAnEmptyList) {
  for (const std::size_t n : this->sizes()) {
    SCOPED_TRACE(n);
    SnapshotList<TypeParam> source(elements<TypeParam>(n));
    SnapshotList<TypeParam> moved(std::move(source));
    EXPECT_TRUE(holds(moved, elements<TypeParam>(n)));
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    // A moved-from list must be usable again, not merely empty.
    source.push_back(element<TypeParam>(5));
    EXPECT_TRUE(holds(source, {element<TypeParam>(5)}));

    SnapshotList<TypeParam> target(elements<TypeParam>(9));
    target = std::move(moved);
    EXPECT_TRUE(holds(target, elements<TypeParam>(n)));
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  }
}

TYPED_TEST(SnapshotListTest, ResizeValueInitialisesNewElementsAndKeepsThePrefix) {
  for (const std::size_t n : this->sizes()) {
    SCOPED_TRACE(n);
    SnapshotList<TypeParam> list(elements<TypeParam>(3));
    list.resize(n);
    std::vector<TypeParam> expected = elements<TypeParam>(3);
    // std::vector also value-initialises what it adds, so it serves as the model for both
    // shrinking and growing.
    expected.resize(n);
    EXPECT_TRUE(holds(list, expected));
  }
}

TYPED_TEST(SnapshotListTest, AssignReplacesTheContents) {
  for (const std::size_t n : this->sizes()) {
    SCOPED_TRACE(n);
    SnapshotList<TypeParam> list(elements<TypeParam>(5));
    const auto items = elements<TypeParam>(n);
    // For n = 0 both pointers are equal and may be null, which must give an empty list.
    list.assign(items.data(), items.data() + items.size());
    EXPECT_TRUE(holds(list, items));
    list.clear();
    EXPECT_TRUE(list.empty());
  }
}

TEST(SnapshotList, BuildsFromBracedListsAndComparesByElements) {
  SnapshotList<std::uint32_t> addresses = {1, 2, 3};
  EXPECT_EQ(addresses, (SnapshotList<std::uint32_t>{1, 2, 3}));
  EXPECT_NE(addresses, (SnapshotList<std::uint32_t>{1, 2}));
  EXPECT_NE(addresses, (SnapshotList<std::uint32_t>{1, 2, 4}));
  addresses = {7};
  EXPECT_EQ(addresses.front(), 7u);
  EXPECT_EQ(addresses.back(), 7u);
  // Two destinations are one more than fits inline, so the braced list has to grow during
  // aggregate initialisation.
  const ExchangeScheduleTransfer transfer{.source = 1,
                                          .source_addresses = {},
                                          .destinations = {{2, 0x40}, {3, 0x80}},
                                          .words = 4,
                                          .width = ExchangeItemWidth::Word32};
  EXPECT_EQ(transfer.destinations[1].tile, 3);
  EXPECT_TRUE(transfer.source_addresses.empty());
}

}  // namespace
