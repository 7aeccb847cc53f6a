// The schedule snapshot records: one exchange-scheduling problem per exchange phase. The declared
// field order of each record is part of the file format (it is the element order of its array form).
#pragma once

#include <cstdint>
#include <vector>

#include "zelk_codegen/exchange/snapshot_list.h"

namespace zelk_codegen::exchange {

/// How a transfer's items are sized; the enumerator values are the format's.
enum class ExchangeItemWidth : std::uint8_t {
  Word32 = 0,    ///< 32-bit items; addresses 4-byte aligned.
  Paired64 = 1,  ///< 64-bit items sent with the source's pair partner; 8-byte aligned, even words.
};

struct ExchangeScheduleDestination {
  std::uint16_t tile = 0;     ///< logical tile that receives
  std::uint32_t address = 0;  ///< byte address of the received span (4 x words bytes)

  friend bool operator==(const ExchangeScheduleDestination&,
                         const ExchangeScheduleDestination&) = default;
};

struct ExchangeScheduleTransfer {
  std::uint16_t source = 0;  ///< logical tile that sends
  /// Starts of the spans of 4 x words bytes the transfer reads; the first is the sent address.
  SnapshotList<std::uint32_t> source_addresses;
  SnapshotList<ExchangeScheduleDestination> destinations;
  std::uint32_t words = 0;  ///< payload length in 32-bit words
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  friend bool operator==(const ExchangeScheduleTransfer&,
                         const ExchangeScheduleTransfer&) = default;
};

struct ExchangeScheduleProblem {
  std::uint32_t phase = 0;  ///< exchange phase id
  /// A transfer's position here is its transfer index everywhere in the scheduler.
  std::vector<ExchangeScheduleTransfer> transfers;

  friend bool operator==(const ExchangeScheduleProblem&, const ExchangeScheduleProblem&) = default;
};

struct ExchangeScheduleSnapshot {
  std::uint32_t schema_version = 0;  ///< required by the reader; its value is not used
  std::uint16_t tile_count = 0;      ///< logical tiles of every problem
  std::vector<ExchangeScheduleProblem> phases;  ///< in scheduling and report order

  friend bool operator==(const ExchangeScheduleSnapshot&,
                         const ExchangeScheduleSnapshot&) = default;
};

}  // namespace zelk_codegen::exchange
