// Receive windows: a receiver row's controls in phase time, against the tile's last stream.
#include "zelk_exchange/scheduled_receive_window.h"

#include <algorithm>

#include "place_receive_window.h"
#include "zelk_exchange/exchange_words.h"

namespace zelk_exchange {
namespace {

std::optional<std::uint32_t> add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  if (sum > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(sum);
}

// Shifts an optional row cycle to the phase; false on overflow.
bool shift(std::optional<std::uint32_t>& cycle, std::uint32_t offset) {
  if (!cycle) return true;
  const auto shifted = add(*cycle, offset);
  if (!shifted) return false;
  cycle = *shifted;
  return true;
}

}  // namespace

std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
    const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t work,
    const std::optional<ReceiveStreamState>& stream) {
  ScheduledReceiverWindow w;
  auto placed = place_receive_window(w, timing, offset, work, stream);
  if (!placed) return std::unexpected(std::move(placed).error());
  return w;
}

std::expected<void, ExchangeError> place_receive_window(
    ScheduledReceiverWindow& w, const ReceiveRowTiming& timing, std::uint32_t offset,
    std::uint32_t work, const std::optional<ReceiveStreamState>& stream) {
  const auto offset_overflow = [] {
    return std::unexpected(ExchangeError::schedule("receive offset overflow"));
  };
  w.events = timing.events;
  w.continuation = false;
  for (ReceiveEvent& e : w.events) {
    const auto cycle = add(e.cycle, offset);
    if (!cycle) return offset_overflow();
    e.cycle = *cycle;
  }
  std::optional<std::uint32_t> teardown = timing.teardown;
  std::optional<std::uint32_t> source = timing.source;
  std::optional<std::uint32_t> paired_start = timing.paired_start;
  std::optional<std::uint32_t> paired_end = timing.paired_end;
  std::optional<std::uint32_t> pointer = timing.pointer;
  std::optional<std::uint32_t> end = timing.end;
  if (!shift(teardown, offset) || !shift(source, offset) || !shift(paired_start, offset) ||
      !shift(paired_end, offset) || !shift(pointer, offset) || !shift(end, offset)) {
    return offset_overflow();
  }

  // A paired row on the later tile of its pair has no source control of its own: its stream
  // starts with the format.
  const std::optional<std::uint32_t> start = source ? source : paired_start;
  if (!start) return std::unexpected(ExchangeError::schedule("receive source timing"));
  w.source_start = *start;
  const auto source_end = add(w.source_start, work);
  if (!source_end)
    return std::unexpected(ExchangeError::schedule("receive source timing overflow"));
  w.source_end = *source_end;

  if (paired_start && stream && stream->format_start && stream->format_end &&
      *stream->format_end == *paired_start) {
    const auto marker = std::find_if(w.events.begin(), w.events.end(), [&](const ReceiveEvent& e) {
      return e.kind == ReceiveEventKind::FormatMarker && e.cycle == *paired_start;
    });
    w.continuation =
        marker != w.events.end() && *stream->format_start == (marker->word & pic_pointer_mask);
  }
  const bool ordinary_continuation =
      stream && !timing.paired && !stream->paired && stream->next_address == timing.pointer_address;

  if (!pointer) return std::unexpected(ExchangeError::schedule("receive pointer event"));
  w.pointer_address = timing.pointer_address;
  w.window_start = *pointer;
  const auto data_end = add(w.window_start, work);
  if (!data_end) return std::unexpected(ExchangeError::schedule("receive payload timing overflow"));
  w.data_end = *data_end;
  w.window_end = std::max({w.source_end, w.data_end, *end});

  for (ReceiveEvent& e : w.events) {
    if (e.kind == ReceiveEventKind::Teardown) e.cycle = w.source_end;
  }
  w.events.erase_if([&](const ReceiveEvent& e) {
    // The multiplexer's pointer already stands where the previous stream's items ended, and a
    // continued paired format needs no new start.
    return (ordinary_continuation && e.kind == ReceiveEventKind::Pointer) ||
           (w.continuation && e.kind == ReceiveEventKind::FormatMarker && e.cycle == *paired_start);
  });
  // A row holds a handful of events in nearly cycle order: a stable insertion sort beats the
  // buffer that std::stable_sort would allocate on every call of the offset search.
  for (std::size_t i = 1; i < w.events.size(); ++i) {
    const ReceiveEvent e = w.events[i];
    std::size_t j = i;
    for (; j > 0 && e.cycle < w.events[j - 1].cycle; --j) w.events[j] = w.events[j - 1];
    w.events[j] = e;
  }

  for (std::size_t i = 0; i < w.events.size();) {
    std::size_t j = i + 1;
    while (j < w.events.size() && w.events[j].cycle == w.events[i].cycle) ++j;
    const bool accepted =
        j - i == 1 || (j - i == 2 && is_compatible_pair(w.events[i].kind, w.events[i + 1].kind));
    if (!accepted) {
      return std::unexpected(ExchangeError::schedule("incompatible simultaneous receive controls"));
    }
    i = j;
  }
  return {};
}

}  // namespace zelk_exchange
