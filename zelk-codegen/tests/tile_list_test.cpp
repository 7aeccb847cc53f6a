// TileList: a per-tile list that stores only its entries that are not idle.
#include "zelk_codegen/exchange/tile_list.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace zelk_codegen::exchange {
namespace {

using Words = std::vector<std::uint32_t>;

const Words& end_program() {
  static const Words program{0x43A00000};
  return program;
}
using Programs = TileList<Words, end_program>;

// Compares every observable of `list` with the vector it should equal.
template <class List, class T>
void expect_entries(const List& list, const std::vector<T>& expected) {
  ASSERT_EQ(list.size(), expected.size());
  EXPECT_EQ(list.empty(), expected.empty());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(list[i], expected[i]) << "entry " << i;
  }
  std::size_t i = 0;
  for (const T& entry : list) {
    ASSERT_LT(i, expected.size());
    ASSERT_EQ(entry, expected[i]) << "iterated entry " << i;
    ++i;
  }
  EXPECT_EQ(i, expected.size());
  // Equal entries give equal lists, however the list was reached.
  EXPECT_EQ(list, List(expected));
}

TEST(TileList, IdleEntriesReadAsTheIdleValueAtWordBoundaries) {
  for (const std::size_t size : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u}) {
    SCOPED_TRACE(size);
    const Programs idle(size);
    expect_entries(idle, std::vector<Words>(size, end_program()));
    Programs stored(size);
    if (size == 0) continue;
    // One stored entry on either side of every boundary.
    std::vector<Words> expected(size, end_program());
    for (const std::size_t i : {std::size_t{0}, size / 2, size - 1}) {
      expected[i] = {static_cast<std::uint32_t>(i), 0x43A00000};
      stored.set(i, expected[i]);
    }
    expect_entries(stored, expected);
  }
}

// Every operation against a plain vector, from a fixed seed: setting entries stored and back to
// idle moves the counts of every later word, and shrinking must clear the dropped entries' bits.
TEST(TileList, FollowsAVectorThroughRandomChanges) {
  std::mt19937 random(7);
  TileList<std::uint32_t> list;
  std::vector<std::uint32_t> expected;
  const auto value = [&] {
    return random() % 3 == 0 ? static_cast<std::uint32_t>(random() % 5) : 0u;
  };
  for (int step = 0; step < 4000; ++step) {
    switch (random() % 8) {
      case 0:
      case 1:
      case 2: {
        const std::uint32_t v = value();
        list.push_back(v);
        expected.push_back(v);
        break;
      }
      case 3:
      case 4:
        if (!expected.empty()) {
          const std::size_t i = random() % expected.size();
          const std::uint32_t v = value();
          list.set(i, v);
          expected[i] = v;
        }
        break;
      case 5:
        if (!expected.empty()) {
          list.pop_back();
          expected.pop_back();
        }
        break;
      case 6: {
        const std::size_t size = random() % 300;
        list.resize(size);
        expected.resize(size, 0);
        break;
      }
      default: {
        // A copy is independent of its original.
        if (expected.empty()) break;
        TileList<std::uint32_t> copy = list;
        copy.set(0, copy[0] + 1);
        EXPECT_NE(copy, list);
        break;
      }
    }
    if (step % 50 == 0) expect_entries(list, expected);
  }
  expect_entries(list, expected);
}

// Counts the live values of its type: the idle value and the stored entries.
struct Counted {
  static inline int live = 0;
  int value = 0;
  Counted(int v = 0) : value(v) { ++live; }
  Counted(const Counted& other) : value(other.value) { ++live; }
  Counted& operator=(const Counted&) = default;
  ~Counted() { --live; }
  friend bool operator==(const Counted& a, const Counted& b) { return a.value == b.value; }
};

TEST(TileList, StoresOnlyEntriesThatAreNotIdle) {
  (void)value_initialized<Counted>();  // the idle value lives from its first use on
  const int idle_only = Counted::live;
  {
    TileList<Counted> list(1000);
    list.push_back(Counted(0));
    list.set(500, Counted(3));
    list.set(20, Counted(0));
    EXPECT_EQ(Counted::live - idle_only, 1);
    list.push_back(Counted(4));
    EXPECT_EQ(Counted::live - idle_only, 2);
    list.set(500, Counted(0));
    list.resize(1001);
    EXPECT_EQ(Counted::live - idle_only, 0);
    EXPECT_EQ(list, TileList<Counted>(1001));
  }
  EXPECT_EQ(Counted::live, idle_only);
}

TEST(TileList, MovingLeavesTheSourceEmpty) {
  Programs list(70);
  list.set(66, {1, 0x43A00000});
  Programs moved = std::move(list);
  EXPECT_TRUE(list.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is promised
  EXPECT_EQ(list, Programs());
  EXPECT_EQ(moved[66], (Words{1, 0x43A00000}));
  Programs assigned(3);
  assigned = std::move(moved);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.size(), 70u);
  EXPECT_EQ(assigned[65], end_program());
}

}  // namespace
}  // namespace zelk_codegen::exchange
