// The cycles of one transfer placed at an offset of its phase.
#pragma once

#include <cstdint>
#include <vector>

namespace zelk_exchange {

/// All values are phase cycles (from the phase-entry synchronisation) of a transfer at offset u.
struct PhaseTransferTiming {
  std::vector<std::uint32_t> window_start;  ///< per receiver, in receiver order
  std::vector<std::uint32_t> data_end;      ///< per receiver: the payload has arrived
  std::vector<std::uint32_t> window_end;    ///< per receiver: the receive window closes
  std::uint32_t send_start = 0;             ///< u + the sender row's first send
  std::uint32_t send_end = 0;               ///< u + the end of its last send
  std::uint32_t sender_end = 0;             ///< u + the sender row's end
  std::uint32_t end = 0;                    ///< max of sender_end and every window_end

  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

}  // namespace zelk_exchange
