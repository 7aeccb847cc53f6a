// One tile's schedule: its encoding cache kept true to its rows, events and horizon.
#include "zelk_exchange/tile_program_schedule.h"

#include <algorithm>
#include <utility>

#include "zelk_exchange/encoding/tile_program_encoder.h"
#include "zelk_support/check.h"

namespace zelk_exchange {

// A failed build leaves the cache empty, so the next call tries again from the same base and dirty
// marks.
std::expected<SharedEncoding, ExchangeError> TileProgramSchedule::encoded() const {
  if (SharedEncoding cached = cache_.load()) return cached;
  auto built = encoding::build_scheduled_program(sender_rows_, events_, horizon_, base_.get(),
                                                 dirty_row_, dirty_event_);
  if (!built) return std::unexpected(built.error());
  // A racing caller may have stored its encoding first; that one stays, equal to ours.
  SharedEncoding stored =
      cache_.fill(std::make_shared<const encoding::EncodedSchedule>(std::move(*built)));
  zelk_support::check(stored != nullptr, "successful encoding was cached");
  return stored;
}

void TileProgramSchedule::invalidate() {
  SharedEncoding cached = cache_.take();
  // An empty cache means edits were already made since the last encoding, so its base and the
  // lowest marks must stay.
  if (!cached) return;
  base_ = std::move(cached);
  // Marks at the full sizes say that nothing differs from the base yet, so this must run before
  // the edit changes them.
  dirty_row_ = sender_rows_.size();
  dirty_event_ = events_.size();
}

void TileProgramSchedule::insert_sender_row(std::size_t index, const ScheduledSenderRow& row) {
  invalidate();
  sender_rows_.insert(index, row);
  dirty_row_ = std::min(dirty_row_, index);
}

void TileProgramSchedule::insert_event(std::size_t index, const ReceiveEvent& event) {
  invalidate();
  events_.insert(index, event);
  // The minimum covers several edits: after 5 encoded events, inserting at 3 and then at 4 leaves
  // the mark at 3.
  dirty_event_ = std::min(dirty_event_, index);
}

void TileProgramSchedule::remove_event(std::size_t index) {
  invalidate();
  events_.remove(index);
  dirty_event_ = std::min(dirty_event_, index);
}

void TileProgramSchedule::set_horizon(std::uint32_t horizon) {
  // The horizon has no mark, as each build is passed its current value.
  invalidate();
  horizon_ = horizon;
}

}  // namespace zelk_exchange
