// The encoded program of one tile with the checkpoints from which a later encoding may resume.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelk_exchange/chunked.h"

namespace zelk_exchange::encoding {

/// The encoder's state after one step: a control group, or a whole sender row. A tile keeps one
/// per step of its program, the largest part of an encoding, so positions take 32 bits: a tile's
/// rows, events and words are counted far below 2^32 (the encoder checks it).
struct Checkpoint {
  bool pair = false;           ///< the step was a same-cycle pair of controls encoded as a SENDPICP
  std::uint32_t limit = 0;     ///< for a pair step, the cycle that bounded its SENDPICP
  std::uint32_t next_row = 0;  ///< the first sender row not yet encoded
  std::uint32_t event_index = 0;  ///< the first event not yet encoded
  std::uint32_t word_count = 0;   ///< words emitted so far
  std::uint32_t cycle = 0;        ///< the cycle cursor after the step

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

/// One tile's exchange program and the checkpoints recorded while it was encoded, in order.
/// Shared (by `std::shared_ptr<const EncodedSchedule>`) once built; never changed afterwards.
struct EncodedSchedule {
  Chunked<Checkpoint> checkpoints;
  Chunked<std::uint32_t> words;  ///< always ends with the end word
};

}  // namespace zelk_exchange::encoding
