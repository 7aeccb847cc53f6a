// The row builders of the topology: point-to-point, multicast and paired transfers, and the
// completion of a point-to-point receiver row.
#include "zelk_exchange/transfer_rows.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "zelk_exchange/topology.h"
#include "zelk_support/check.h"
#include "zelk_support/trace.h"

namespace zelk_exchange {
namespace {

using zelk_support::trace::field;

// A point-to-point send starts at 112 − T, so that its data reaches the receive multiplexer at
// cycle 112 whatever the route, and the receiver selects the source one cycle later with a fixed
// placeholder control. T = 112 is the longest route of the q40 board.
constexpr std::int32_t point_mux_cycle = 112;
constexpr std::uint32_t point_source_cycle = 113;
// The shortest sender row, in cycles.
constexpr std::uint32_t min_sender_row_cycles = 6;
// The receive pointer takes effect 2·R + 52 cycles after the source selection (R the receiver's
// row on the board). From this count on the teardown follows the pointer and takes the remaining
// n − 52 cycles; below it the teardown comes first.
constexpr std::uint32_t late_pointer_count = 52;
constexpr std::uint32_t pointer_row_base = 51;
// The cycles a receiver row waits after its last control before its end word.
constexpr std::uint32_t long_receive_tail = 57;
constexpr std::uint32_t short_receive_tail_extra = 5;
// Multicast receivers select their source with the source control's own delay field, so both the
// sender's start and every receiver's selection cycle must stay below the XPIC reach.
constexpr std::uint32_t multicast_cycle_limit = max_xpic_delay;
// The PIC pointer value that multicast receiver rows carry until the destination is patched in.
constexpr std::uint32_t multicast_pointer_placeholder = 0x14000;
// A paired receiver's format start follows the pair's source selection by 2·R + 51 cycles, its
// pointer by 2 more, and its row stays open 7 cycles after the last control.
constexpr std::uint32_t paired_pointer_after_start = 2;
constexpr std::uint32_t paired_receive_tail = 7;
// The row's end, paired_receive_tail cycles after its last control, must stay a u32 cycle.
constexpr std::uint64_t max_paired_last_event = 0xFFFFFFF8;

// Collects the words of one row. Words past the ninth are counted but not kept, so that an
// over-long row is reported after the checks that precede it.
class RowWriter {
 public:
  RowWriter() { push(row_entry_word); }
  void push(std::uint32_t w) {
    if (size_ < row_.size()) row_[size_] = w;
    ++size_;
  }
  // A wait of `cycles`, as delays of at most max_delay_cycles each.
  void push_delays(std::uint64_t cycles) {
    while (cycles > 0) {
      const auto step =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(cycles, max_delay_cycles));
      push(delay_word(step));
      cycles -= step;
    }
  }
  bool overflowed() const { return size_ > row_.size(); }
  // The row, zero after the last word pushed; the caller has tested overflowed().
  const Row& row() const { return row_; }

 private:
  Row row_{};
  std::size_t size_ = 0;
};

// The sends of an n-item message from item address 0: an initial send, then one continuation.
void push_message(RowWriter& row, std::uint32_t count, std::uint32_t control) {
  row.push(initial_send_word(std::min(count, max_send_items), 0, control));
  if (count > max_send_items) row.push(continuation_send_word(count - max_send_items, control));
}

// Words 2 to 5 of a point-to-point or multicast receiver row: the receive pointer, carrying
// `pointer_value`, and the teardown in the order in which they take effect, then the tail and the
// end word. `board_row` is the receiver's row on the board; only its value mod 64 matters.
void push_receive_tail(RowWriter& row, std::uint32_t count, std::uint32_t board_row,
                       std::uint32_t pointer_value) {
  constexpr std::uint32_t pic_delay_modulus = max_pic_delay;
  if (count >= late_pointer_count) {
    const std::uint32_t pointer_field = (2 * board_row + pointer_row_base) % pic_delay_modulus;
    row.push(pic_control_word(pointer_field + 1, pointer_value));
    row.push(xpic_control_word(std::max(count - late_pointer_count, 1u), xpic_teardown));
    row.push(delay_word(long_receive_tail));
  } else {
    const std::uint32_t pointer_field =
        (2 * board_row + pointer_row_base - count) % pic_delay_modulus;
    row.push(xpic_control_word(count, xpic_teardown));
    row.push(pic_control_word(pointer_field + 1, pointer_value));
    row.push(delay_word(count + short_receive_tail_extra));
  }
  row.push(end_word);
}

const Row& finished(const RowWriter& row) {
  zelk_support::check(!row.overflowed(), "a transfer row holds at most nine words");
  return row.row();
}

bool valid_count(std::uint32_t count) { return count >= 1 && count <= max_transfer_items; }

// Whether `receivers` holds an id twice. O(k log k); sorts a copy.
bool has_repeat(std::span<const std::uint16_t> receivers) {
  std::vector<std::uint16_t> sorted(receivers.begin(), receivers.end());
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// The later of the mux times to the receiver and to its pair partner.
std::int32_t pair_mux_time(std::uint16_t s, std::uint16_t r) {
  return std::max(time_to_mux(s, r), time_to_mux(s, static_cast<std::uint16_t>(r ^ 2)));
}

// One incoming control of a paired receiver row, at the cycle at which it takes effect.
struct PairedControl {
  std::uint64_t cycle = 0;
  std::uint32_t word = 0;
};

}  // namespace

std::expected<Row, ExchangeError> finalize_point_receiver(const PointReceiverRow& row,
                                                          std::uint16_t source) {
  if (row.patch_index >= row.words.size() || source > xpic_source_mask) {
    return std::unexpected(ExchangeError::schedule("point receiver patch index"));
  }
  Row out{};
  std::copy(row.words.begin(), row.words.end(), out.begin());
  out[row.patch_index] = insert(out[row.patch_index], word_field::xpic_source, source);
  return out;
}

std::expected<std::pair<Row, PointReceiverRow>, ExchangeError> Topology::point_to_point(
    std::uint16_t sender, std::uint16_t receiver, std::uint32_t count) const {
  if (!valid_count(count)) return std::unexpected(ExchangeError::count(count));
  if (sender == receiver) return std::unexpected(ExchangeError::duplicate_tile());
  if (sender >= tile_count()) return std::unexpected(ExchangeError::tile(sender));
  if (receiver >= tile_count()) return std::unexpected(ExchangeError::tile(receiver));
  const std::uint16_t s = physical(sender);
  const std::uint16_t r = physical(receiver);
  const std::int32_t lead = time_to_mux(s, r);
  if (lead > point_mux_cycle) return std::unexpected(ExchangeError::schedule("sender delay"));

  RowWriter send;
  if (lead != point_mux_cycle) send.push_delays(static_cast<std::uint32_t>(point_mux_cycle - lead));
  push_message(send, count, direction(s, r));
  // Short sends on long routes would end the row before its minimum length.
  const std::int64_t slack = std::int64_t{lead} - count - point_mux_cycle + min_sender_row_cycles;
  if (slack > 0) send.push_delays(static_cast<std::uint64_t>(slack));
  send.push(end_word);

  RowWriter receive;
  receive.push(xpic_control_word(point_source_cycle, 0));  // the source id is patched in later
  push_receive_tail(receive, count, static_cast<std::uint32_t>(r >> 6), 0);
  const Row& receive_row = finished(receive);
  zelk_support::check(receive_row[8] == 0, "a point receiver row leaves its ninth word free");
  PointReceiverRow point{.patch_index = 1};
  std::copy_n(receive_row.begin(), point.words.size(), point.words.begin());

  ZELK_TRACE_DEBUG("assembled point-to-point exchange", field("sender_logical", sender),
                   field("receiver_logical", receiver), field("count", count));
  return std::pair{finished(send), point};
}

namespace {

// multicast without its trace event, so that paired_multicast reports only its own success.
std::expected<MulticastPlan, ExchangeError> build_multicast(
    const Topology& topology, std::uint16_t sender, std::span<const std::uint16_t> receivers,
    std::uint32_t count, std::uint32_t schedule_offset) {
  if (!valid_count(count)) return std::unexpected(ExchangeError::count(count));
  if (sender >= topology.tile_count()) return std::unexpected(ExchangeError::tile(sender));
  if (receivers.empty() || (receivers.size() == 1 && receivers[0] == sender)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  for (const std::uint16_t r : receivers) {
    if (r >= topology.tile_count()) return std::unexpected(ExchangeError::receiver_set());
  }
  if (has_repeat(receivers)) return std::unexpected(ExchangeError::receiver_set());

  const std::uint16_t s = topology.physical(sender);
  std::vector<std::int32_t> mux_times(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    mux_times[i] = time_to_mux(s, topology.physical(receivers[i]));
  }
  // The send starts late enough for the earliest receiver to select the source at cycle >= 1.
  const std::int32_t earliest = *std::min_element(mux_times.begin(), mux_times.end());
  const std::uint64_t start =
      std::uint64_t{static_cast<std::uint32_t>(std::max(0, -earliest))} + schedule_offset;
  if (start >= multicast_cycle_limit) {
    return std::unexpected(ExchangeError::schedule("multicast start cycle"));
  }
  const auto g = static_cast<std::uint32_t>(start);
  const std::uint32_t control =
      receivers.size() == 1 ? direction(s, topology.physical(receivers[0])) : send_direction_mask;

  MulticastPlan plan;
  RowWriter send;
  if (g > 0) send.push_delays(g);
  push_message(send, count, control);
  if (g + count < min_sender_row_cycles) send.push_delays(min_sender_row_cycles - g - count);
  send.push(end_word);
  plan.sender_row = finished(send);

  plan.receiver_rows.reserve(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const std::int64_t select = std::int64_t{mux_times[i]} + g;  // >= 0 by the choice of g
    if (select >= multicast_cycle_limit) {
      return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
    }
    RowWriter receive;
    receive.push(xpic_control_word(static_cast<std::uint32_t>(select) + 1, s & xpic_source_mask));
    const std::uint32_t board_row = (topology.physical(receivers[i]) >> 6) & 63u;
    push_receive_tail(receive, count, board_row, multicast_pointer_placeholder);
    plan.receiver_rows.push_back(finished(receive));
  }
  return plan;
}

}  // namespace

std::expected<MulticastPlan, ExchangeError> Topology::multicast(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, std::uint32_t count,
    std::uint32_t schedule_offset) const {
  auto plan = build_multicast(*this, sender, receivers, count, schedule_offset);
  if (!plan) return plan;
  ZELK_TRACE_DEBUG("assembled multicast exchange", field("sender_logical", sender),
                   field("receiver_logical", receivers), field("count", count),
                   field("schedule_offset", schedule_offset));
  return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::paired_multicast(
    std::uint16_t sender, std::span<const std::uint16_t> receivers, std::uint32_t count) const {
  if (!valid_count(count)) return std::unexpected(ExchangeError::count(count));
  if (receivers.empty() || receivers.size() % 2 != 0 || has_repeat(receivers)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  for (const std::uint16_t r : receivers) {
    if (r >= tile_count()) return std::unexpected(ExchangeError::receiver_set());
  }
  // Physical ids are unique in the table, so a receiver's partner is listed exactly when some
  // listed receiver has the partner's physical id.
  std::vector<std::uint16_t> listed(receivers.size());
  for (std::size_t i = 0; i < receivers.size(); ++i) listed[i] = physical(receivers[i]);
  std::sort(listed.begin(), listed.end());
  for (const std::uint16_t r : receivers) {
    const auto partner = static_cast<std::uint16_t>(physical(r) ^ 2);
    if (!std::binary_search(listed.begin(), listed.end(), partner)) {
      return std::unexpected(ExchangeError::receiver_set());
    }
  }

  auto plan = build_multicast(*this, sender, receivers, count, 0);
  if (!plan) return plan;
  const std::uint16_t s = physical(sender);
  const bool sender_receives =
      std::find(receivers.begin(), receivers.end(), sender) != receivers.end();
  // Both directions unless the data goes to exactly one other pair.
  std::uint8_t control = 7;
  if (receivers.size() == 2 && !sender_receives) {
    control =
        static_cast<std::uint8_t>(direction(s, physical(receivers[0])) | paired_send_control_bit);
  }
  zelk_support::check(set_sender_control(plan->sender_row, control).has_value(),
                      "a multicast sender row takes a send control");

  std::int32_t earliest_pair = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t r : receivers) {
    earliest_pair = std::min(earliest_pair, pair_mux_time(s, physical(r)));
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    auto row = paired_receiver_row(sender, receivers[i], count, earliest_pair);
    if (!row) return std::unexpected(row.error());
    plan->receiver_rows[i] = *row;
  }
  ZELK_TRACE_DEBUG("assembled multicast exchange", field("sender_logical", sender),
                   field("receiver_logical", receivers), field("count", count),
                   field("schedule_offset", 0));
  return plan;
}

std::expected<Row, ExchangeError> Topology::paired_receiver_row(
    std::uint16_t sender, std::uint16_t receiver, std::uint32_t count,
    std::int32_t min_pair_mux_time) const {
  if (sender >= tile_count()) return std::unexpected(ExchangeError::tile(sender));
  if (receiver >= tile_count()) return std::unexpected(ExchangeError::tile(receiver));
  const std::uint16_t s = physical(sender);
  const std::uint16_t r = physical(receiver);
  // The pair's source selection waits for the later tile of the pair, and for cycle 1 at the
  // earliest over the whole receiver list. 64-bit: the caller's minimum is not bounded.
  const std::int64_t source = std::int64_t{pair_mux_time(s, r)} +
                              std::max<std::int64_t>(0, 1 - std::int64_t{min_pair_mux_time});
  if (source < 0) return std::unexpected(ExchangeError::schedule("paired source timing"));
  const auto p = static_cast<std::uint64_t>(source);

  std::array<PairedControl, 5> controls;
  std::size_t size = 0;
  // Only the earlier tile of the pair steers the shared multiplexer.
  if (time_to_mux(s, r) < time_to_mux(s, static_cast<std::uint16_t>(r ^ 2))) {
    const std::uint32_t value = xpic_paired_bit | ((s & xpic_source_mask) ^ (r & 2u));
    controls[size++] = {p, xpic_control_word(1, value)};
    controls[size++] = {p + count, xpic_control_word(1, paired_xpic_teardown)};
  }
  const std::uint64_t start =
      p + 2 * std::uint64_t{static_cast<std::uint32_t>(r >> 6)} + pointer_row_base;
  controls[size++] = {start, pic_control_word(1, pic_format_start(direction(s, r)))};
  controls[size++] = {start + paired_pointer_after_start, pic_control_word(1, 0)};
  controls[size++] = {start + count, pic_control_word(1, pic_format_end)};
  // Insertion sort: stable, and at most five elements.
  for (std::size_t i = 1; i < size; ++i) {
    for (std::size_t j = i; j > 0 && controls[j - 1].cycle > controls[j].cycle; --j) {
      std::swap(controls[j - 1], controls[j]);
    }
  }
  for (std::size_t i = 1; i < size; ++i) {
    if (controls[i - 1].cycle == controls[i].cycle) {
      return std::unexpected(ExchangeError::schedule("paired receive coincident controls"));
    }
  }
  const std::uint64_t last = controls[size - 1].cycle;
  if (last > max_paired_last_event) {
    return std::unexpected(ExchangeError::schedule("paired receive horizon overflow"));
  }
  const std::uint64_t horizon = last + paired_receive_tail;

  RowWriter row;
  // Every control lies at or before the last one, whose cycle was just checked to fit 32 bits.
  std::uint32_t cursor = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const auto cycle = static_cast<std::uint32_t>(controls[i].cycle);
    auto control = retime_control(controls[i].word, cursor, cycle);
    if (!control) return std::unexpected(control.error());
    row.push_delays(control->wait);
    row.push(control->word);
    cursor = cycle;
  }
  row.push_delays(horizon - cursor);
  row.push(end_word);
  if (row.overflowed()) {
    return std::unexpected(ExchangeError::schedule("paired receive row capacity"));
  }
  return row.row();
}

}  // namespace zelk_exchange
