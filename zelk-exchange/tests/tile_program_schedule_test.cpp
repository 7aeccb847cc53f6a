/*
 * Checks how a schedule of sender rows and receive events is encoded into a single list of words,
 * and how that encoding is cached. encoded() fills the cache, even on a const schedule; a later
 * change moves the cached encoding into the base and records the first row and event that may
 * differ from it. Copies share storage and cache until one of them changes, a move empties the
 * cache of its source, and threads that encode at once must receive the same stored result.
 */
#include "zelk_exchange/tile_program_schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "zelk_exchange/exchange_words.h"

namespace {

using ::testing::ElementsAre;
using zelk_exchange::end_word;
using zelk_exchange::ReceiveEvent;
using zelk_exchange::ScheduledSenderRow;
using zelk_exchange::SharedEncoding;
using zelk_exchange::TileProgramSchedule;

std::vector<std::uint32_t> words_of(const SharedEncoding& e) {
  return std::vector<std::uint32_t>(e->words.begin(), e->words.end());
}

/// A sender row of `items` words (at most 64) sent from [start, start + items).
ScheduledSenderRow row_at(std::uint32_t start, std::uint32_t items) {
  using namespace zelk_exchange;
  // The words hold no delay before the send, so the row's place in time is given by start and end
  // alone.
  return {.words = {row_entry_word, initial_send_word(items, 0x100, 1), end_word},
          .start = start,
          .end = start + items};
}

/// A receive-pointer control taking effect at `cycle`.
ReceiveEvent pointer_at(std::uint32_t cycle) {
  return {.cycle = cycle,
          .word = zelk_exchange::pic_control_word(1, 0x40),
          .kind = zelk_exchange::ReceiveEventKind::Pointer};
}

/// Rows [10, 20) and [50, 60), a pointer control at 30, horizon 70.
TileProgramSchedule two_rows_one_event() {
  TileProgramSchedule s;
  s.insert_sender_row(0, row_at(10, 10));
  s.insert_sender_row(1, row_at(50, 10));
  s.insert_event(0, pointer_at(30));
  s.set_horizon(70);
  return s;
}

TEST(TileProgramSchedule, NewScheduleEncodesToTheEndWordAlone) {
  const TileProgramSchedule s;
  auto encoded = s.encoded();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_THAT(words_of(*encoded), ElementsAre(end_word));
  EXPECT_TRUE((*encoded)->checkpoints.empty());
}

TEST(TileProgramSchedule, EncodesOncePerVersionAndSharesTheResult) {
  const TileProgramSchedule s = two_rows_one_event();
  EXPECT_EQ(s.cached_encoding(), nullptr);
  auto first = s.encoded();
  auto second = s.encoded();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // The handles are compared and not the words: the second call must return the stored encoding
  // rather than an equal new one.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(s.cached_encoding(), *first);
}

TEST(TileProgramSchedule, FailedEncodingLeavesTheCacheEmptyUntilFixed) {
  TileProgramSchedule s;
  s.insert_event(0, {.cycle = 5,
                     .word = 0,
                     .kind = zelk_exchange::ReceiveEventKind::Source});  // not a control word
  s.set_horizon(10);
  auto failed = s.encoded();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_schedule("receive timed event"));
  EXPECT_EQ(s.cached_encoding(), nullptr);
  s.remove_event(0);
  auto fixed = s.encoded();
  ASSERT_TRUE(fixed.has_value());
  // With the event gone, the horizon of 10 remains as one delay in front of the end word.
  EXPECT_THAT(words_of(*fixed), ElementsAre(zelk_exchange::delay_word(10), end_word));
}

TEST(TileProgramSchedule, InvalidateMovesAFilledCacheIntoTheBase) {
  TileProgramSchedule s = two_rows_one_event();
  s.invalidate();  // empty cache: nothing changes
  EXPECT_EQ(s.base(), nullptr);
  EXPECT_EQ(s.dirty_row(), 0u);
  EXPECT_EQ(s.dirty_event(), 0u);

  auto encoded = s.encoded();
  ASSERT_TRUE(encoded.has_value());
  s.invalidate();
  EXPECT_EQ(s.cached_encoding(), nullptr);
  EXPECT_EQ(s.base(), *encoded);
  // The dirty indices equal the counts, two rows and one event, which means that nothing differs
  // from the base yet.
  EXPECT_EQ(s.dirty_row(), 2u);
  EXPECT_EQ(s.dirty_event(), 1u);

  s.invalidate();  // again with an empty cache: the base and dirty indices stay
  EXPECT_EQ(s.base(), *encoded);
  EXPECT_EQ(s.dirty_row(), 2u);
}

TEST(TileProgramSchedule, ChangesLowerTheDirtyIndicesAndKeepTheLastEncodingAsBase) {
  TileProgramSchedule s = two_rows_one_event();
  s.insert_event(1, pointer_at(65));
  ASSERT_TRUE(s.encoded().has_value());
  const SharedEncoding before = s.cached_encoding();

  // Inserting at index 1 lowers dirty_row from 2 to 1. The events are untouched, so dirty_event
  // stays at their count, 2.
  s.insert_sender_row(1, row_at(35, 5));  // between the rows
  EXPECT_EQ(s.base(), before);
  EXPECT_EQ(s.dirty_row(), 1u);
  EXPECT_EQ(s.dirty_event(), 2u);
  s.insert_event(2, pointer_at(68));
  // The insertion at index 2 left dirty_event at 2; removing the event at index 1 lowers it to 1.
  s.remove_event(1);
  EXPECT_EQ(s.dirty_event(), 1u);
  EXPECT_EQ(s.base(), before);  // no encoding in between, so the base stays

  ASSERT_TRUE(s.encoded().has_value());
  s.set_horizon(80);  // the horizon is part of the encoding too
  EXPECT_EQ(s.cached_encoding(), nullptr);
  // The schedule was encoded again after the edits, so that newer encoding becomes the base, and
  // dirty_row restarts at the new count of three rows.
  EXPECT_NE(s.base(), before);
  EXPECT_EQ(s.dirty_row(), 3u);
}

TEST(TileProgramSchedule, CloneSharesChunksAndCacheAndChangesStayInTheClone) {
  const TileProgramSchedule original = two_rows_one_event();
  auto encoded = original.encoded();
  ASSERT_TRUE(encoded.has_value());

  TileProgramSchedule clone = original;
  EXPECT_EQ(clone.cached_encoding(), *encoded);
  // Equal addresses of the first elements show that the copy shares storage and does not merely
  // hold equal values.
  EXPECT_EQ(&clone.sender_rows()[0], &original.sender_rows()[0]);
  EXPECT_EQ(&clone.events()[0], &original.events()[0]);

  clone.invalidate();
  // Index 2 is the end of the clone's rows, so appending there leaves dirty_row at 2.
  clone.insert_sender_row(2, row_at(80, 4));
  clone.set_horizon(90);
  clone.set_ready(60);
  EXPECT_EQ(original.cached_encoding(), *encoded);
  EXPECT_EQ(original.base(), nullptr);
  EXPECT_EQ(original.sender_rows().size(), 2u);
  EXPECT_EQ(original.horizon(), 70u);
  EXPECT_EQ(original.ready(), 0u);
  EXPECT_EQ(clone.base(), *encoded);
  EXPECT_EQ(clone.dirty_row(), 2u);
  EXPECT_NE(&clone.sender_rows()[0], &original.sender_rows()[0]);  // copied on the change
  EXPECT_EQ(&clone.events()[0], &original.events()[0]);            // untouched, still shared
}

TEST(TileProgramSchedule, MoveTakesTheCachedEncodingAlong) {
  TileProgramSchedule original = two_rows_one_event();
  auto encoded = original.encoded();
  ASSERT_TRUE(encoded.has_value());
  TileProgramSchedule moved = std::move(original);
  EXPECT_EQ(moved.cached_encoding(), *encoded);
  EXPECT_EQ(original.cached_encoding(), nullptr);  // NOLINT(bugprone-use-after-move)
  TileProgramSchedule assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.cached_encoding(), *encoded);
  EXPECT_EQ(moved.cached_encoding(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(assigned.sender_rows().size(), 2u);
}

TEST(TileProgramSchedule, RacingEncodersAllSeeTheStoredEncoding) {
  const TileProgramSchedule s = two_rows_one_event();
  // The slots exist before the threads start, so the references they capture stay valid, and each
  // thread writes its own slot without a lock.
  std::vector<SharedEncoding> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&s, &slot] {
      auto e = s.encoded();
      if (e) slot = *e;
    });
  }
  // Joining first makes the threads' writes visible to the comparison below.
  for (auto& t : threads) t.join();
  for (const auto& e : seen) EXPECT_EQ(e, s.cached_encoding());
}

}  // namespace
