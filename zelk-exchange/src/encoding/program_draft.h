// The steps of the tile program encoder: the draft of an encoding under construction and the
// emitters that extend it with a run of events, a sender row, or a row's payload sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "zelk_exchange/chunked.h"
#include "zelk_exchange/encoding/encoded_schedule.h"
#include "zelk_exchange/exchange_error.h"
#include "zelk_exchange/row_timing.h"
#include "zelk_exchange/tile_program_schedule.h"

namespace zelk_exchange::encoding {

/// The words and checkpoints of an encoding under construction, with the cycle cursor: the
/// cycles that the words so far take, counted from the phase-entry synchronisation.
struct ProgramDraft {
  Chunked<std::uint32_t> words{};
  Chunked<Checkpoint> checkpoints{};
  std::uint32_t cycle = 0;
};

/// The payload of the sender row being encoded: what `emit_sender_words` still has to send.
struct SenderPayload {
  std::uint32_t initial_send = 0;  ///< the row's initial-send word (address and control bits)
  std::uint32_t control = 0;       ///< its three send-control bits
  std::uint32_t left = 0;          ///< payload words not yet sent
  std::uint32_t sent = 0;          ///< payload words sent so far
  bool initial_pending = true;     ///< the initial send is not yet emitted
};

/// Encodes events [first, last) of `events`, which lie before the next sender row (or after the
/// last one), waiting up to `limit` at the end. Records a checkpoint after each control group,
/// carrying `next_row` and absolute event indices. Errors: Schedule "receive event order",
/// "receive control issue interval", "receive timed event", "receive control at phase entry",
/// "plan delay order", "SENDPICP instruction alignment", "receive control order", "empty
/// SENDPICP interval", "SENDPICP PIC control", "SENDPICP XPIC control".
[[nodiscard]] std::expected<void, ExchangeError> append_receive_events_record(
    ProgramDraft& draft, const Chunked<ReceiveEvent>& events, std::size_t first, std::size_t last,
    std::uint32_t limit, std::size_t next_row);

/// Encodes sender row `row` from its start, with events [first, last) of `events` (cycles in
/// (start, end]) carried by its sends. Errors: Schedule "plan delay order", "multiple initial
/// sends", "sender payload overflow", "sender payload", "send control at phase entry", "send
/// control order", "send control beyond payload", "empty receive-control continuation",
/// "SENDPICP source overflow", "SENDPICP operand", "SENDPICP PIC control", "SENDPICP XPIC
/// control", "initial send size", "sender payload horizon", and those of `emit_sender_words`.
[[nodiscard]] std::expected<void, ExchangeError> append_sender_message(
    ProgramDraft& draft, const ScheduledSenderRow& row, const Chunked<ReceiveEvent>& events,
    std::size_t first, std::size_t last);

/// Emits `count` payload words as sends, ahead of a control one cycle later (a SENDPICP when
/// `pair`, which must then start at an even word index). Errors: Schedule "sender payload
/// overflow", "unencodable initial send control", "SENDPICP instruction alignment".
[[nodiscard]] std::expected<void, ExchangeError> emit_sender_words(ProgramDraft& draft,
                                                                   SenderPayload& payload,
                                                                   std::uint32_t count, bool pair);

}  // namespace zelk_exchange::encoding
