// Validation of an encoded tile program against its schedule.
#include "zelk_exchange/diagnostic/tile_program_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "diagnostic/tile_program_check.h"
#include "zelk_exchange/exchange_words.h"
#include "zelk_support/trace.h"

namespace zelk_exchange::diagnostic {
namespace {

// Sorts by (cycle, stream, value). Both lists arrive in cycle order (a program runs forward, a
// schedule keeps its events sorted), so only the few controls that share a cycle need sorting.
void sort_controls(std::vector<TimedControl>& controls) {
  // Compares cycles alone, so controls that share a cycle count as ordered here and are left to
  // the per-run sort below.
  const auto by_cycle = [](const TimedControl& a, const TimedControl& b) {
    return a.first < b.first;
  };
  // A list that breaks cycle order gets a full sort, which also settles the order within each
  // cycle.
  if (!std::is_sorted(controls.begin(), controls.end(), by_cycle)) {
    std::sort(controls.begin(), controls.end());
    return;
  }
  // Walks the runs of equal cycle: for cycles 5, 7, 7, 9 only the two sevens are sorted. `next` is
  // always past `run`, since the first element matches itself, so the loop advances.
  for (auto run = controls.begin(); run != controls.end();) {
    const auto next = std::find_if(run, controls.end(),
                                   [&](const TimedControl& c) { return c.first != run->first; });
    if (next - run > 1) std::sort(run, next);
    run = next;
  }
}

std::string debug_string(const TimedControl& c) {
  return fmt::format("({}, {})", c.first, diagnostic::debug_string(c.second));
}

// An index past the end is a normal case: when one list is a prefix of the other, the first
// mismatch lies just beyond the shorter one.
std::string debug_element(std::span<const TimedControl> list, std::size_t i) {
  return i < list.size() ? "Some(" + debug_string(list[i]) + ")" : "None";
}

// Prints the half-open range [lo, hi) clipped to the list. A `lo` beyond the end gives "None",
// while a `lo` equal to the clipped end gives an empty "Some([])".
std::string debug_window(std::span<const TimedControl> list, std::size_t lo, std::size_t hi) {
  const std::size_t cut = std::min(hi, list.size());
  if (lo > cut) return "None";
  std::string out = "Some([";
  for (std::size_t i = lo; i < cut; ++i) {
    if (i > lo) out += ", ";
    out += debug_string(list[i]);
  }
  return out + "])";
}

void trace_control_mismatch(std::size_t tile, std::span<const TimedControl> actual,
                            std::span<const TimedControl> expected) {
  // Leaves before any searching or formatting, which only the trace needs; the caller returns its
  // error either way.
  if (!zelk_support::trace::enabled(zelk_support::trace::Level::Debug)) return;
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto first = static_cast<std::size_t>(a - actual.begin());
  // The window runs from three entries before the mismatch to three after it: a mismatch at 5
  // shows entries 2 to 8. The test keeps the unsigned subtraction from wrapping when the mismatch
  // is at 0, 1 or 2.
  const std::size_t lo = first >= 3 ? first - 3 : 0;
  const std::size_t hi = std::min(std::max(actual.size(), expected.size()), first + 4);
  using zelk_support::trace::field;
  ZELK_TRACE_DEBUG("encoded incoming controls differ from the phase schedule", field("tile", tile),
                   field("first_mismatch", first), field("actual_len", actual.size()),
                   field("expected_len", expected.size()),
                   field("actual", debug_element(actual, first)),
                   field("expected", debug_element(expected, first)),
                   field("actual_window", debug_window(actual, lo, hi)),
                   field("expected_window", debug_window(expected, lo, hi)));
}

}  // namespace

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(
    std::size_t tile, const TileProgramSchedule& schedule, std::span<const std::uint32_t> words) {
  TileProgramCheck check;
  if (auto checked = check_tile_program(tile, schedule, words, check); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return std::move(check.diagnostic);
}

// The order of the checks decides which error is returned when several apply: decoding, horizon,
// unknown words, controls, rows without matching sends, then sends outside the rows.
std::expected<void, ExchangeError> check_tile_program(std::size_t tile,
                                                      const TileProgramSchedule& schedule,
                                                      std::span<const std::uint32_t> words,
                                                      TileProgramCheck& check) {
  // No base address is passed, since the checks compare only cycles and values.
  if (auto decoded = diagnose_plan_program_into(words, std::nullopt, check.diagnostic); !decoded) {
    return std::unexpected(std::move(decoded).error());
  }
  const PlanProgramDiagnostic& diagnostic = check.diagnostic;
  if (diagnostic.cycles != schedule.horizon()) {
    return std::unexpected(ExchangeError::schedule("encoded tile horizon mismatch"));
  }
  const auto is_unknown = [](const DecodedPlanInstruction& i) {
    return std::holds_alternative<DecodedUnknown>(i.kind);
  };
  // Unknown words decode as zero cycles, so a program holding them can still meet the horizon;
  // they need a test of their own.
  if (std::any_of(diagnostic.instructions.begin(), diagnostic.instructions.end(), is_unknown)) {
    return std::unexpected(ExchangeError::schedule("unknown encoded exchange instruction"));
  }

  std::vector<TimedControl>& actual = check.actual;
  std::vector<SendInterval>& sends = check.sends;
  actual.clear();
  sends.clear();
  // Gathers what the program does in time. A lone control counts at the end of its instruction, so
  // one starting at 10 with a delay of 3 lands at 13; controls carried by a send count one cycle
  // after its start, so a send starting at 10 gives 11. Sends with an absent control field are
  // kept as data; only an explicit 0 leaves them out.
  for (const DecodedPlanInstruction& instruction : diagnostic.instructions) {
    if (const auto* control = std::get_if<DecodedControl>(&instruction.kind)) {
      actual.emplace_back(instruction.end, control->control);
    } else if (const auto* send = std::get_if<DecodedSend>(&instruction.kind)) {
      // A send's cost is at least one cycle, so start + 1 cannot overflow.
      for (const IncomingControl& c : send->controls) actual.emplace_back(instruction.start + 1, c);
      // An address-less SENDPICP only carries controls.
      if (send->control != std::uint8_t{0}) sends.push_back({instruction.start, instruction.end});
    }
  }
  std::vector<TimedControl>& expected = check.expected;
  expected.clear();
  const auto& events = schedule.events();
  expected.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ReceiveEvent& e = events[i];
    // Only the control's value is taken from the event word, and the cycle comes from the event
    // itself, so other bits of that word do not affect the comparison.
    expected.emplace_back(e.cycle,
                          is_xpic_kind(e.kind)
                              ? IncomingControl{IncomingControlStream::Xpic, xpic_value(e.word)}
                              : IncomingControl{IncomingControlStream::Pic, pic_value(e.word)});
  }
  // Both lists are sorted because controls of one cycle have no fixed order: decoding a SENDPICP
  // yields XPIC before PIC, whatever order the schedule holds them in.
  sort_controls(actual);
  sort_controls(expected);
  if (actual != expected) {
    trace_control_mismatch(tile, actual, expected);
    return std::unexpected(ExchangeError::schedule("encoded incoming-control mismatch"));
  }

  // Sends run one after another, so the sends that overlap a row are a contiguous run: the first
  // one ending after the row's start up to the last one starting before its end.
  const auto& rows = schedule.sender_rows();
  // Each row must be filled by its sends without a gap. For a row from 10 to 20, sends 10 to 14
  // and 14 to 20 move `cursor` from 10 to 14 to 20, and the row passes.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const ScheduledSenderRow& row = rows[r];
    auto it = std::partition_point(sends.begin(), sends.end(),
                                   [&](const SendInterval& s) { return s.end <= row.start; });
    // A row with no overlapping send, or whose first one starts earlier or later than the row,
    // fails before the walk begins.
    bool covered = it != sends.end() && it->start < row.end && it->start == row.start;
    std::uint32_t cursor = row.start;
    for (; covered && it != sends.end() && it->start < row.end; ++it) {
      covered = it->start == cursor;
      cursor = it->end;
    }
    // `cursor` must land exactly on the row's end: stopping at 18 or running on to 21 fails a row
    // that ends at 20.
    if (!covered || cursor != row.end) {
      return std::unexpected(ExchangeError::schedule("encoded sender interval mismatch"));
    }
  }
  // Rows are sorted by start and sends by time; a send lies inside some row exactly when the rows
  // starting at or before it reach its end.
  std::size_t before = 0;
  // The latest end among the rows taken in so far; the maximum keeps it from falling back if a
  // later row ends sooner.
  std::uint32_t reach = 0;
  // The reverse direction: the loop above passes over sends that touch no row. With rows 10 to 20
  // and 30 to 40, a send from 22 to 24 finds a reach of 20 and is refused.
  for (const SendInterval& send : sends) {
    // `before` carries over from send to send, so rows and sends are each walked once.
    for (; before < rows.size() && rows[before].start <= send.start; ++before) {
      reach = std::max(reach, rows[before].end);
    }
    if (before == 0 || reach < send.end) {
      return std::unexpected(ExchangeError::schedule("unexpected encoded outgoing interval"));
    }
  }
  return {};
}

}  // namespace zelk_exchange::diagnostic
