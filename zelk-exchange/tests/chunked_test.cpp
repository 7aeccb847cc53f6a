#include "zelk_exchange/chunked.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAreArray;
using zelk_exchange::Chunked;

constexpr std::size_t boundary_sizes[] = {0, 1, 127, 128, 129, 256, 257};

Chunked<int> iota(std::size_t n, int first = 0) {
  Chunked<int> seq;
  for (std::size_t i = 0; i < n; ++i) seq.push(first + static_cast<int>(i));
  return seq;
}

std::vector<int> iota_vector(std::size_t n, int first = 0) {
  std::vector<int> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(first + static_cast<int>(i));
  return v;
}

template <class T>
std::vector<T> elements(const Chunked<T>& seq) {
  return std::vector<T>(seq.begin(), seq.end());
}

/// The elements as `operator[]` finds them, element by element: unlike the iterators, which walk
/// each chunk to its end, it locates element i in chunk i / chunk_size, which is right only while
/// every chunk but the last is full.
template <class T>
std::vector<T> indexed(const Chunked<T>& seq) {
  std::vector<T> v;
  for (std::size_t i = 0; i < seq.size(); ++i) v.push_back(seq[i]);
  return v;
}

std::vector<std::size_t> chunk_sizes(const Chunked<int>& seq) {
  std::vector<std::size_t> sizes;
  for (std::size_t c = 0; c < seq.chunk_count(); ++c) {
    const std::size_t start = c * Chunked<int>::chunk_size;
    std::size_t end = start;
    while (end < seq.size() && end / Chunked<int>::chunk_size == c) ++end;
    sizes.push_back(end - start);
  }
  return sizes;
}

/// Counts how often any value of this type was copied.
struct Counted {
  static inline int copies = 0;
  int value = 0;
  explicit Counted(int v) : value(v) {}
  Counted(const Counted& o) : value(o.value) { ++copies; }
  Counted& operator=(const Counted& o) {
    value = o.value;
    ++copies;
    return *this;
  }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(Counted&&) noexcept = default;
};

Chunked<Counted> counted(std::size_t n) {
  Chunked<Counted> seq;
  for (std::size_t i = 0; i < n; ++i) seq.push(Counted(static_cast<int>(i)));
  return seq;
}

TEST(Chunked, PushKeepsOrderAndFullChunksAtBoundarySizes) {
  for (const std::size_t n : boundary_sizes) {
    SCOPED_TRACE(n);
    const Chunked<int> seq = iota(n);
    EXPECT_EQ(seq.size(), n);
    EXPECT_EQ(seq.chunk_count(), (n + 127) / 128);
    EXPECT_THAT(elements(seq), ElementsAreArray(iota_vector(n)));
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(seq[i], static_cast<int>(i));
    const auto range = seq.range(0, n);
    EXPECT_THAT(std::vector<int>(range.begin(), range.end()), ElementsAreArray(iota_vector(n)));
  }
  EXPECT_THAT(chunk_sizes(iota(129)), ElementsAreArray({128u, 1u}));
}

TEST(Chunked, InsertAtLengthIsPush) {
  for (const std::size_t n : boundary_sizes) {
    SCOPED_TRACE(n);
    Chunked<int> seq = iota(n);
    seq.insert(n, -1);
    std::vector<int> want = iota_vector(n);
    want.push_back(-1);
    EXPECT_THAT(elements(seq), ElementsAreArray(want));
    EXPECT_EQ(seq.chunk_count(), (n + 128) / 128);
  }
}

TEST(Chunked, InsertCascadesLastElementOfEachFullChunk) {
  struct Case {
    std::size_t size;
    std::size_t index;
    std::vector<std::size_t> chunks_after;
  };
  const Case cases[] = {
      {256, 0, {128, 128, 1}},  // 127 moves to the front of chunk 1, 255 to a new chunk
      {130, 5, {128, 3}},       // the first chunk overflows into the second, no new chunk
      {257, 200, {128, 128, 2}},
      {129, 128, {128, 2}},  // inserts at the front of the last chunk
      {1, 0, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " at " << c.index);
    Chunked<int> seq = iota(c.size);
    seq.insert(c.index, -1);
    std::vector<int> want = iota_vector(c.size);
    want.insert(want.begin() + static_cast<std::ptrdiff_t>(c.index), -1);
    EXPECT_THAT(elements(seq), ElementsAreArray(want));
    EXPECT_EQ(seq.size(), c.size + 1);
    EXPECT_THAT(chunk_sizes(seq), ElementsAreArray(c.chunks_after));
  }
}

TEST(Chunked, RemovePullsBackAndDropsEmptiedLastChunk) {
  struct Case {
    std::size_t size;
    std::size_t index;
    std::vector<std::size_t> chunks_after;
  };
  const Case cases[] = {
      {129, 128, {128}},    {1, 0, {}},        {300, 0, {128, 128, 43}},
      {257, 3, {128, 128}}, {128, 127, {127}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " at " << c.index);
    Chunked<int> seq = iota(c.size);
    const Chunked<int> original = seq;
    seq.remove(c.index);
    std::vector<int> want = iota_vector(c.size);
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(c.index));
    EXPECT_THAT(elements(seq), ElementsAreArray(want));
    EXPECT_THAT(chunk_sizes(seq), ElementsAreArray(c.chunks_after));
    EXPECT_THAT(elements(original), ElementsAreArray(iota_vector(c.size)));
    // Every chunk from the index on was written, so none of them is still shared.
    for (std::size_t k = c.index / 128; k < seq.chunk_count(); ++k) {
      EXPECT_EQ(seq.chunk_use_count(k), 1) << "chunk " << k;
    }
  }
}

TEST(Chunked, CloneSharesEveryChunkAndCopiesNoElement) {
  const Chunked<Counted> seq = counted(300);
  Counted::copies = 0;
  const Chunked<Counted> copy = seq;
  EXPECT_EQ(Counted::copies, 0);
  ASSERT_EQ(copy.chunk_count(), 3u);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(seq.chunk_use_count(c), 2);
    EXPECT_EQ(&seq[c * 128], &copy[c * 128]);
  }
}

// Each change of a clone copies exactly the chunks it writes: the elements it copies are those
// chunks' elements, and the other chunks stay shared with the original.
TEST(Chunked, ChangeOfCloneCopiesOnlyTheChunksItWrites) {
  struct Case {
    const char* name;
    void (*change)(Chunked<Counted>&);
    int copied_elements;
    std::vector<bool> still_shared;
  };
  // A 300-element original: chunks of 128, 128 and 44.
  const Case cases[] = {
      {"push", [](Chunked<Counted>& s) { s.push(Counted(-1)); }, 44, {true, true, false}},
      {"insert in chunk 1",
       [](Chunked<Counted>& s) { s.insert(130, Counted(-1)); },
       128 + 44,
       {true, false, false}},
      {"insert in last chunk",
       [](Chunked<Counted>& s) { s.insert(290, Counted(-1)); },
       44,
       {true, true, false}},
      {"remove in chunk 0", [](Chunked<Counted>& s) { s.remove(5); }, 300, {false, false, false}},
      {"remove in last chunk", [](Chunked<Counted>& s) { s.remove(299); }, 44, {true, true, false}},
      {"truncate inside chunk 1", [](Chunked<Counted>& s) { s.truncate(200); }, 128, {true, false}},
      {"truncate to a chunk boundary",
       [](Chunked<Counted>& s) { s.truncate(256); },
       0,
       {true, true}},
      {"truncate to the length",
       [](Chunked<Counted>& s) { s.truncate(300); },
       44,
       {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Chunked<Counted> original = counted(300);
    Chunked<Counted> copy = original;
    Counted::copies = 0;
    c.change(copy);
    EXPECT_EQ(Counted::copies, c.copied_elements);
    ASSERT_EQ(copy.chunk_count(), c.still_shared.size());
    for (std::size_t k = 0; k < c.still_shared.size(); ++k) {
      EXPECT_EQ(&copy[k * 128] == &original[k * 128], c.still_shared[k]) << "chunk " << k;
    }
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(original[i].value, static_cast<int>(i));
  }
}

TEST(Chunked, TruncateKeepsTheFirstElements) {
  for (const std::size_t n : boundary_sizes) {
    SCOPED_TRACE(n);
    Chunked<int> seq = iota(257);
    seq.truncate(n);
    EXPECT_THAT(elements(seq), ElementsAreArray(iota_vector(n)));
    EXPECT_EQ(seq.chunk_count(), (n + 127) / 128);
    seq.push(-1);  // the kept last chunk still takes pushes
    EXPECT_EQ(seq[n], -1);
  }
}

TEST(Chunked, SliceBorrowsInsideOneChunkAndCopiesAcrossChunks) {
  const Chunked<int> seq = iota(300);
  const auto whole_chunk = seq.slice(0, 128);
  EXPECT_TRUE(whole_chunk.is_borrowed());
  EXPECT_EQ(whole_chunk.span().data(), &seq[0]);
  EXPECT_THAT(whole_chunk.span(), ElementsAreArray(iota_vector(128)));

  const auto inside = seq.slice(130, 140);
  EXPECT_TRUE(inside.is_borrowed());
  EXPECT_EQ(inside.span().data(), &seq[130]);
  EXPECT_THAT(inside.span(), ElementsAreArray(iota_vector(10, 130)));

  const auto across = seq.slice(127, 129);
  EXPECT_FALSE(across.is_borrowed());
  EXPECT_THAT(across.span(), ElementsAreArray({127, 128}));

  const auto empty = seq.slice(5, 5);
  EXPECT_TRUE(empty.is_borrowed());
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(seq.slice(300, 300).empty());
  EXPECT_THAT(seq.slice(0, 300).span(), ElementsAreArray(iota_vector(300)));
}

TEST(Chunked, PartitionPointCountsTheLeadingMatches) {
  const Chunked<int> seq = iota(257);  // 0..256
  const std::pair<int, std::size_t> cases[] = {{-5, 0},    {0, 0},     {1, 1},     {128, 128},
                                               {200, 200}, {256, 256}, {257, 257}, {1000, 257}};
  for (const auto& [below, want] : cases) {
    EXPECT_EQ(seq.partition_point([&](int v) { return v < below; }), want) << below;
  }
  EXPECT_EQ(Chunked<int>().partition_point([](int) { return true; }), 0u);
}

TEST(Chunked, MoveLeavesTheSourceEmpty) {
  Chunked<int> from = iota(200);
  Chunked<int> to = std::move(from);
  EXPECT_EQ(to.size(), 200u);
  EXPECT_EQ(from.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  EXPECT_EQ(from.chunk_count(), 0u);
  from.push(7);
  EXPECT_THAT(elements(from), ElementsAreArray({7}));
}

// Random changes of a family of clones, each checked against a plain vector: a change of one
// clone never shows in another, and every invariant holds after every step. Every element is
// read both ways, by walking the chunks and through `operator[]`, and a random range and slice
// of each clone are checked too. `value(n)` makes the n-th element.
template <class T, class MakeValue>
void check_random_changes(int steps, MakeValue value) {
  std::mt19937 rng(20261219);
  std::vector<Chunked<T>> seqs(1);
  std::vector<std::vector<T>> models(1);
  int next = 0;
  std::size_t largest = 0;
  for (int step = 0; step < steps; ++step) {
    const std::size_t who = rng() % seqs.size();
    Chunked<T>& seq = seqs[who];
    std::vector<T>& model = models[who];
    switch (rng() % 6) {
      case 0:
        if (seqs.size() < 8) {
          seqs.push_back(seq);
          models.push_back(model);
        }
        break;
      case 1:
      case 2: {
        const std::size_t at = rng() % (model.size() + 1);
        seq.insert(at, value(next));
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), value(next++));
        break;
      }
      case 3:  // a run of pushes, so that the clones span several chunks
        for (std::size_t n = 1 + rng() % 150; n > 0; --n) {
          seq.push(value(next));
          model.push_back(value(next++));
        }
        break;
      case 4:
        if (!model.empty()) {
          const std::size_t at = rng() % model.size();
          seq.remove(at);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 5:
        if (rng() % 2 == 0) {
          const std::size_t len = rng() % (model.size() + 1);
          seq.truncate(len);
          model.resize(len);
        }
        break;
    }
    for (std::size_t k = 0; k < seqs.size(); ++k) {
      const Chunked<T>& s = seqs[k];
      const std::vector<T>& m = models[k];
      ASSERT_EQ(s.size(), m.size()) << "step " << step;
      largest = std::max(largest, m.size());
      ASSERT_EQ(s.chunk_count(), (m.size() + 127) / 128) << "step " << step;
      ASSERT_EQ(elements(s), m) << "step " << step;
      ASSERT_EQ(indexed(s), m) << "step " << step;
      if (!m.empty()) {
        ASSERT_EQ(s.back(), m.back()) << "step " << step;
      }
      const std::size_t a = rng() % (m.size() + 1);
      const std::size_t b = a + rng() % (m.size() - a + 1);
      const std::vector<T> want(m.begin() + static_cast<std::ptrdiff_t>(a),
                                m.begin() + static_cast<std::ptrdiff_t>(b));
      const auto range = s.range(a, b);
      ASSERT_EQ(std::vector<T>(range.begin(), range.end()), want) << "step " << step;
      const auto slice = s.slice(a, b);
      ASSERT_EQ(std::vector<T>(slice.begin(), slice.end()), want) << "step " << step;
    }
  }
  EXPECT_GT(largest, 3 * Chunked<T>::chunk_size);
}

TEST(Chunked, RandomChangesOfClonesMatchPlainVectors) {
  check_random_changes<int>(3000, [](int n) { return n; });
}

// A chunk constructs, moves and destroys its elements itself: with elements that own memory, an
// element destroyed twice, never, or read after its move fails here (under the sanitizers, also
// as a double free or a leak).
TEST(Chunked, ElementsThatOwnMemoryAreMovedAndDestroyedOnce) {
  check_random_changes<std::string>(400, [](int n) {
    return std::string(40, static_cast<char>('a' + n % 26)) + std::to_string(n);
  });
}

TEST(ChunkedDeathTest, BrokenPreconditionsNameTheAssertion) {
  EXPECT_EXIT(iota(3).insert(4, 0), testing::ExitedWithCode(101),
              "assertion failed: index <= self.len");
  EXPECT_EXIT(iota(3).remove(3), testing::ExitedWithCode(101),
              "assertion failed: index < self.len");
  EXPECT_EXIT(iota(3).truncate(4), testing::ExitedWithCode(101),
              "assertion failed: len <= self.len");
  const char* range_message = "assertion failed: range.start <= range.end && range.end <= self.len";
  EXPECT_EXIT(iota(3).range(2, 1), testing::ExitedWithCode(101), range_message);
  EXPECT_EXIT(iota(3).slice(0, 4), testing::ExitedWithCode(101), range_message);
  EXPECT_EXIT((void)iota(3)[3], testing::ExitedWithCode(101), "assertion failed: index < self.len");
  EXPECT_EXIT((void)iota(0).back(), testing::ExitedWithCode(101),
              "assertion failed: !self.is_empty()");
  EXPECT_EXIT((void)iota(3).chunk_use_count(1), testing::ExitedWithCode(101),
              "assertion failed: chunk < self.chunk_count()");
}

}  // namespace
