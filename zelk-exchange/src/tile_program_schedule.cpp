#include "zelk_exchange/tile_program_schedule.h"

#include <algorithm>
#include <utility>

#include "zelk_exchange/encoding/tile_program_encoder.h"
#include "zelk_support/check.h"

namespace zelk_exchange {

TileProgramSchedule::TileProgramSchedule(const TileProgramSchedule& other)
    : sender_rows_(other.sender_rows_),
      events_(other.events_),
      cache_(other.cached_encoding()),
      base_(other.base_),
      dirty_row_(other.dirty_row_),
      dirty_event_(other.dirty_event_),
      stream_(other.stream_),
      ready_(other.ready_),
      horizon_(other.horizon_) {}

TileProgramSchedule& TileProgramSchedule::operator=(const TileProgramSchedule& other) {
  if (this != &other) {
    sender_rows_ = other.sender_rows_;
    events_ = other.events_;
    cache_.store(other.cached_encoding(), std::memory_order_release);
    base_ = other.base_;
    dirty_row_ = other.dirty_row_;
    dirty_event_ = other.dirty_event_;
    stream_ = other.stream_;
    ready_ = other.ready_;
    horizon_ = other.horizon_;
  }
  return *this;
}

// A moved-from schedule is a new schedule, so its (now empty) contents and cache still agree.
TileProgramSchedule::TileProgramSchedule(TileProgramSchedule&& other) noexcept
    : sender_rows_(std::move(other.sender_rows_)),
      events_(std::move(other.events_)),
      cache_(other.cache_.exchange(nullptr, std::memory_order_acq_rel)),
      base_(std::exchange(other.base_, nullptr)),
      dirty_row_(std::exchange(other.dirty_row_, 0)),
      dirty_event_(std::exchange(other.dirty_event_, 0)),
      stream_(std::exchange(other.stream_, std::nullopt)),
      ready_(std::exchange(other.ready_, 0)),
      horizon_(std::exchange(other.horizon_, 0)) {}

TileProgramSchedule& TileProgramSchedule::operator=(TileProgramSchedule&& other) noexcept {
  if (this != &other) {
    sender_rows_ = std::move(other.sender_rows_);
    events_ = std::move(other.events_);
    cache_.store(other.cache_.exchange(nullptr, std::memory_order_acq_rel),
                 std::memory_order_release);
    base_ = std::exchange(other.base_, nullptr);
    dirty_row_ = std::exchange(other.dirty_row_, 0);
    dirty_event_ = std::exchange(other.dirty_event_, 0);
    stream_ = std::exchange(other.stream_, std::nullopt);
    ready_ = std::exchange(other.ready_, 0);
    horizon_ = std::exchange(other.horizon_, 0);
  }
  return *this;
}

std::expected<SharedEncoding, ExchangeError> TileProgramSchedule::encoded() const {
  if (SharedEncoding cached = cached_encoding()) return cached;
  auto built = encoding::build_scheduled_program(sender_rows_, events_, horizon_, base_.get(),
                                                 dirty_row_, dirty_event_);
  if (!built) return std::unexpected(built.error());
  SharedEncoding empty;
  // A racing caller may have stored its encoding first; that one stays, equal to ours.
  cache_.compare_exchange_strong(
      empty, std::make_shared<const encoding::EncodedSchedule>(std::move(*built)),
      std::memory_order_acq_rel);
  SharedEncoding stored = cached_encoding();
  zelk_support::check(stored != nullptr, "successful encoding was cached");
  return stored;
}

void TileProgramSchedule::invalidate() {
  SharedEncoding cached = cache_.exchange(nullptr, std::memory_order_acq_rel);
  if (!cached) return;
  base_ = std::move(cached);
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
  dirty_event_ = std::min(dirty_event_, index);
}

void TileProgramSchedule::remove_event(std::size_t index) {
  invalidate();
  events_.remove(index);
  dirty_event_ = std::min(dirty_event_, index);
}

void TileProgramSchedule::set_horizon(std::uint32_t horizon) {
  invalidate();
  horizon_ = horizon;
}

}  // namespace zelk_exchange
