// What one scheduling run returns: its phase with the run's statistics.
#pragma once

#include <cstdint>

#include "zelk_codegen/exchange/physical_exchange_phase.h"

namespace zelk_codegen::exchange {

struct ScheduledExchangePhase {
  PhysicalExchangePhase physical;
  std::uint64_t repairs = 0;          ///< improving repairs applied
  std::uint32_t initial_horizon = 0;  ///< horizon of the first schedule built for the problem
  std::uint32_t lower_bound = 0;      ///< endpoint-work lower bound of the problem
  bool reused = false;                ///< the run reused an earlier phase; no strategy here does

  friend bool operator==(const ScheduledExchangePhase&, const ScheduledExchangePhase&) = default;
};

}  // namespace zelk_codegen::exchange
