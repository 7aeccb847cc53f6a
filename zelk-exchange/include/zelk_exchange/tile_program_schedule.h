// One tile's share of an exchange phase under construction: its placed sender rows, its incoming
// controls, its last receive stream and busy cycles, and its encoding computed at most once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "zelk_exchange/chunked.h"
#include "zelk_exchange/encoding/encoded_schedule.h"
#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_exchange/row_timing.h"

namespace zelk_exchange {

/// One sender row placed on a tile at absolute cycles.
struct ScheduledSenderRow {
  Row words{};              ///< the transfer's sender row exactly as the topology built it
  std::uint32_t start = 0;  ///< the cycle of the row's first send
  std::uint32_t end = 0;    ///< the cycle at which the row's last send ends

  friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

/// The last receive stream of a tile, against which the next receive is placed.
struct ReceiveStreamState {
  /// The low 18 bits of the last row's paired-format start marker, when it has one.
  std::optional<std::uint32_t> format_start;
  /// The cycle of the last row's paired-format end marker, when it has one.
  std::optional<std::uint32_t> format_end;
  /// The tile byte address right after the last stream's data, when known.
  std::optional<std::uint32_t> next_address;
  std::uint32_t source_end = 0;  ///< all items have passed the receive multiplexer
  std::uint32_t data_end = 0;    ///< all data has arrived
  bool paired = false;           ///< the last receive row was a paired row

  friend bool operator==(const ReceiveStreamState&, const ReceiveStreamState&) = default;
};

/// The shared, never-changed encoding of one version of a tile schedule.
using SharedEncoding = std::shared_ptr<const encoding::EncodedSchedule>;

/// A computed-once cell holding a shared encoding, which any number of threads may read and
/// fill through shared access. A copy holds what the original held when it was copied; a move
/// takes the encoding and leaves the cell empty.
class EncodingCache {
 public:
  EncodingCache() = default;
  EncodingCache(const EncodingCache& other) { hold(other.load()); }
  EncodingCache& operator=(const EncodingCache& other) {
    if (this != &other) hold(other.load());
    return *this;
  }
  EncodingCache(EncodingCache&& other) noexcept { hold(other.take()); }
  EncodingCache& operator=(EncodingCache&& other) noexcept {
    if (this != &other) hold(other.take());
    return *this;
  }
  ~EncodingCache() = default;

  /// The encoding held, or null.
  SharedEncoding load() const {
    return state_.load(std::memory_order_acquire) == State::full ? encoding_ : nullptr;
  }
  /// Stores `encoding` unless the cell already holds one (a racing caller stored first), and
  /// returns the encoding held.
  SharedEncoding fill(SharedEncoding encoding) const {
    State seen = State::empty;
    if (state_.compare_exchange_strong(seen, State::filling, std::memory_order_acquire)) {
      encoding_ = std::move(encoding);
      state_.store(State::full, std::memory_order_release);
      return encoding_;
    }
    // A racing caller is storing its encoding: that takes it a few instructions.
    while (state_.load(std::memory_order_acquire) != State::full) std::this_thread::yield();
    return encoding_;
  }
  /// Empties the cell and returns what it held.
  SharedEncoding take() {
    state_.store(State::empty, std::memory_order_relaxed);
    return std::exchange(encoding_, nullptr);
  }

 private:
  // Changes of the cell (hold, take) have it to themselves, as every change of a schedule has;
  // only `fill` meets other readers, and it writes the encoding while the state says filling,
  // which no reader reads through. An atomic shared pointer would take a lock on every read,
  // and the builder reads and empties a tile's cell for every change of its rows and events.
  enum class State : std::uint8_t { empty, filling, full };
  void hold(SharedEncoding encoding) {
    encoding_ = std::move(encoding);
    state_.store(encoding_ ? State::full : State::empty, std::memory_order_relaxed);
  }
  mutable std::atomic<State> state_{State::empty};
  mutable SharedEncoding encoding_;
};

/// One tile's sender rows (sorted by start, send intervals disjoint) and receive events (sorted
/// by cycle; events of one cycle in insertion order), with its encoding cache. Copies share the
/// chunks, the cached encoding and the base: a copy costs one reference per chunk and never
/// encodes. The caller keeps the orderings; this class keeps the cache true to the contents.
class TileProgramSchedule {
 public:
  /// No rows, no events, no cache, no base, dirty indices 0, no stream, ready and horizon 0.
  TileProgramSchedule() = default;

  const Chunked<ScheduledSenderRow>& sender_rows() const { return sender_rows_; }
  const Chunked<ReceiveEvent>& events() const { return events_; }
  const std::optional<ReceiveStreamState>& stream() const { return stream_; }
  /// The tile is busy as the pair partner of a sender until this cycle.
  std::uint32_t ready() const { return ready_; }
  /// The cycle by which all of the tile's activity has ended; its program lasts exactly this.
  std::uint32_t horizon() const { return horizon_; }

  /// The tile's program, computed on the first call after a change by resuming from the base
  /// encoding, then cached and shared. Safe to call from several threads: if two race, both may
  /// compute and the first stored value is returned to both. Errors: the encoder's Schedule
  /// texts; the cache then stays empty, so a later call computes again.
  [[nodiscard]] std::expected<SharedEncoding, ExchangeError> encoded() const;

  /// The cached encoding, or null when `encoded` has not run since the last change.
  SharedEncoding cached_encoding() const { return cache_.load(); }
  /// The last encoding computed before the last change, or null.
  const SharedEncoding& base() const { return base_; }
  /// The sender rows below this position are unchanged since `base` was computed.
  std::size_t dirty_row() const { return dirty_row_; }
  /// The events below this position are unchanged since `base` was computed.
  std::size_t dirty_event() const { return dirty_event_; }

  /// Turns a cached encoding into the base (dirty indices set to the current row and event
  /// counts); with an empty cache the base and dirty indices stay. Every change of rows, events
  /// or horizon below does this first, so calling it explicitly is needed only before changes
  /// that do not affect the encoding (ready, stream).
  void invalidate();
  /// Inserts a row before position `index` (at most the row count); lowers `dirty_row` to it.
  /// Costs what `Chunked::insert` costs.
  void insert_sender_row(std::size_t index, const ScheduledSenderRow& row);
  /// Inserts an event before position `index` (at most the event count); lowers `dirty_event`.
  void insert_event(std::size_t index, const ReceiveEvent& event);
  /// Removes the event at `index` (below the event count); lowers `dirty_event` to it.
  void remove_event(std::size_t index);
  void set_horizon(std::uint32_t horizon);
  void set_ready(std::uint32_t ready) { ready_ = ready; }
  void set_stream(std::optional<ReceiveStreamState> stream) { stream_ = std::move(stream); }

 private:
  // Invariant: a filled cache is the encoding of the current rows, events and horizon; every
  // change of those empties it first (into `base_`). Nothing reachable from two schedules is
  // ever written: chunks are copy-on-write and encodings are immutable once shared. A moved-from
  // schedule has an empty cache, so it keeps the invariant whatever else it still holds.
  Chunked<ScheduledSenderRow> sender_rows_;
  Chunked<ReceiveEvent> events_;
  EncodingCache cache_;
  SharedEncoding base_;
  std::size_t dirty_row_ = 0;
  std::size_t dirty_event_ = 0;
  std::optional<ReceiveStreamState> stream_;
  std::uint32_t ready_ = 0;
  std::uint32_t horizon_ = 0;
};

}  // namespace zelk_exchange
