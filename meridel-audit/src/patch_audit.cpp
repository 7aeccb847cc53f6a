// The patch audit: reads a package and lists every call of the static patch helpers in the
// tiles' code segments, with the profile phase and epoch of the last sample call before it.
#include "patch_audit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_writer.h"
#include "zelk_exchange/exchange_error.h"
#include "zelk_package/application.h"

namespace meridel_audit {

namespace {

using zelk_exchange::ExchangeError;
using zelk_package::Application;

// Tile instruction forms. A call's target must be a word address below 2 MiB (bits 0-1 and 21-31
// clear); setzi loads a 20-bit immediate into one of 16 registers.
constexpr std::uint32_t call_target_mask = 0xFFE00003;
constexpr std::uint32_t helper_call_base = 0x18900000;
constexpr std::uint32_t sample_call_base = 0x18A00000;
constexpr std::uint32_t setzi_base = 0x19000000;
constexpr std::uint32_t setzi_form_mask = 0xFFF00000;  // opcode and register
constexpr std::uint32_t setzi_immediate_mask = 0xFFFFF;
constexpr std::uint32_t max_setzi_register = 15;
constexpr std::uint32_t sample_register = 2;  // the sample routine's argument: a slice address
constexpr std::uint32_t phase_mask = 0x7FFFFFFF;

constexpr std::string_view sample_symbol = "zelk_stack_static_sample_cycle";
constexpr std::string_view profile_binding = "profile.cycles";

struct Helper {
  std::string_view symbol;
  std::uint32_t argument_register;
};
// Table order is report order when two helpers share a routine.
constexpr std::array<Helper, 3> helpers = {{
    {"zelk_stack_static_patch_row", 5},
    {"static_patch_repeat_tables", 3},
    {"static_patch_repeat_arithmetic", 3},
}};

std::expected<std::uint32_t, ExchangeError> call_word(std::uint32_t base, std::uint32_t target) {
  if ((target & call_target_mask) != 0) {
    return std::unexpected(ExchangeError::schedule("call operand"));
  }
  return base | (target >> 2);
}

std::expected<std::uint32_t, ExchangeError> setzi_form(std::uint32_t reg) {
  if (reg > max_setzi_register) return std::unexpected(ExchangeError::schedule("setzi operand"));
  return setzi_base | (reg << 20);
}

const zelk_package::DebugSymbol* find_symbol(const Application& app, std::string_view name) {
  for (const auto& symbol : app.debug_symbols) {
    if (symbol.name == name) return &symbol;
  }
  return nullptr;
}

ToolError unrecognized_abi() { return ToolError::message("unrecognized patch ABI"); }

// Word k of a segment's data, little-endian; the caller keeps 4k + 3 inside the data.
std::uint32_t word_at(const std::uint8_t* bytes, std::size_t k) {
  const std::uint8_t* p = bytes + 4 * k;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// The index of the first word at or after `from` (of `count`) that equals one of `targets`, or
// `count`. Nearly every code word matches none, so this is the whole scan's cost: four words per
// step where SSE2 exists (every x86-64), one at a time for the rest.
std::size_t find_word(const std::uint8_t* bytes, std::size_t from, std::size_t count,
                      const std::array<std::uint32_t, 4>& targets) {
  std::size_t k = from;
#if defined(__SSE2__)
  const __m128i t0 = _mm_set1_epi32(static_cast<int>(targets[0]));
  const __m128i t1 = _mm_set1_epi32(static_cast<int>(targets[1]));
  const __m128i t2 = _mm_set1_epi32(static_cast<int>(targets[2]));
  const __m128i t3 = _mm_set1_epi32(static_cast<int>(targets[3]));
  for (; k + 4 <= count; k += 4) {
    // x86 is little-endian, as the words are.
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 4 * k));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(w, t0), _mm_cmpeq_epi32(w, t1)),
                                     _mm_or_si128(_mm_cmpeq_epi32(w, t2), _mm_cmpeq_epi32(w, t3)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return k + static_cast<std::size_t>(__builtin_ctz(mask)) / 4;
  }
#endif
  for (; k < count; ++k) {
    const std::uint32_t word = word_at(bytes, k);
    if (word == targets[0] || word == targets[1] || word == targets[2] || word == targets[3]) {
      return k;
    }
  }
  return count;
}

// A helper as the scan needs it: absent (skipped), or its call word, or the error its symbol's
// value gives when the helper step first runs.
struct HelperCall {
  const Helper* helper = nullptr;
  bool present = false;
  std::expected<std::uint32_t, ExchangeError> word{0};
};

struct TileProfile {
  const zelk_package::TileProfilePlan* plan = nullptr;
  std::uint32_t base = 0;
};

// Per tile id, its first profile plan and its first slice of the first "profile.cycles" output.
// Built once, so that the lookups stay linear in the package however many tiles it has.
class ProfileIndex {
 public:
  explicit ProfileIndex(const Application& app) {
    for (const auto& plan : app.profile_tiles) plans_.try_emplace(plan.physical_tile, &plan);
    for (const auto& binding : app.outputs) {
      if (binding.name != profile_binding) continue;
      for (const auto& slice : binding.slices) {
        bases_.try_emplace(slice.physical_tile, slice.tile_address);
      }
      break;  // only the first such binding counts
    }
  }
  /// The tile's plan and profile base, when it has both.
  std::optional<TileProfile> find(std::uint32_t tile) const {
    const auto plan = plans_.find(tile);
    const auto base = bases_.find(tile);
    if (plan == plans_.end() || base == bases_.end()) return std::nullopt;
    return TileProfile{plan->second, base->second};
  }

 private:
  std::unordered_map<std::uint32_t, const zelk_package::TileProfilePlan*> plans_;  // into app
  std::unordered_map<std::uint32_t, std::uint32_t> bases_;
};

struct Sample {
  std::uint32_t phase;
  std::uint32_t epoch;
};

// Appends the compact JSON of one call record to `report`: an object whose keys, in byte order,
// are address, epoch, helper, phase, tile and word. Written straight into the text, since a
// package dense in calls has millions of records: the JSON writer would build a map for each.
// Helper names are the table's, which no JSON string needs to escape.
void append_call_record(ReportText& report, std::uint32_t address,
                        const std::optional<Sample>& sample, std::string_view helper,
                        std::uint32_t tile, std::uint32_t word) {
  // A record takes at most 138 bytes: five numbers of up to 10 digits, the longest helper name
  // (30 bytes) and 58 bytes of keys and punctuation.
  static_assert(
      std::ranges::all_of(helpers, [](const Helper& h) { return h.symbol.size() <= 30; }));
  std::array<char, 160> text;
  char* out = text.data();
  const auto put = [&out](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  };
  const auto put_number = [&out](std::uint32_t n) {
    out = std::to_chars(out, out + 10, n).ptr;  // 2^32 - 1 has 10 digits
  };
  put("{\"address\":");
  put_number(address);
  put(",\"epoch\":");
  if (sample) {
    put_number(sample->epoch);
  } else {
    put("null");
  }
  put(",\"helper\":\"");
  put(helper);
  put("\",\"phase\":");
  if (sample) {
    put_number(sample->phase);
  } else {
    put("null");
  }
  put(",\"tile\":");
  put_number(tile);
  put(",\"word\":");
  put_number(word & setzi_immediate_mask);
  put("}");
  report.append({text.data(), static_cast<std::size_t>(out - text.data())});
}

// The calls the scan looks for, worked out once from the package's symbols.
struct CallScan {
  std::uint32_t sample_word = 0;
  std::uint32_t sample_form = 0;
  std::array<HelperCall, helpers.size()> calls;
  // Words that can change the report: the sample call's, then each present helper's call word.
  std::array<std::uint32_t, helpers.size() + 1> call_words{};
  // A helper whose symbol value is bad fails at the first word, so then every word is looked at.
  bool scan_every_word = false;
};

// Appends the records of the helper calls in one code segment of a tile, in word order, with the
// profile sample that precedes each in the segment.
std::expected<void, ToolError> scan_code_segment(const CallScan& scan,
                                                 const zelk_package::Segment& segment,
                                                 std::uint32_t physical_tile,
                                                 const std::optional<TileProfile>& profile,
                                                 ReportText& report, bool& first_record) {
  const std::uint8_t* bytes = segment.data.data();
  const std::size_t count = segment.data.size() / 4;  // trailing partial words are not code
  std::optional<Sample> state;
  const auto next = [&](std::size_t from) {
    return scan.scan_every_word ? from : find_word(bytes, from, count, scan.call_words);
  };
  for (std::size_t k = next(0); k < count; k = next(k + 1)) {
    const std::uint32_t word = word_at(bytes, k);
    if (k >= 1 && word == scan.sample_word) {
      const std::uint32_t previous = word_at(bytes, k - 1);
      if ((previous & setzi_form_mask) == scan.sample_form && profile) {
        const std::uint32_t immediate = previous & setzi_immediate_mask;
        if (immediate >= profile->base) {
          const std::size_t step = (immediate - profile->base) / 4;
          if (step < profile->plan->steps.size()) {
            const auto& s = profile->plan->steps[step];
            state = Sample{s.phase_word & phase_mask, s.epoch_word};
          }
        }
      }
    }
    for (const HelperCall& call : scan.calls) {
      if (!call.present) continue;
      if (!call.word) return std::unexpected(ToolError(call.word.error()));
      if (word != *call.word) continue;
      if (k == 0) return std::unexpected(unrecognized_abi());
      auto form = setzi_form(call.helper->argument_register);
      if (!form) return std::unexpected(ToolError(form.error()));
      const std::uint32_t previous = word_at(bytes, k - 1);
      if ((previous & setzi_form_mask) != *form) return std::unexpected(unrecognized_abi());
      const auto address =
          static_cast<std::uint32_t>(segment.tile_address + 4 * static_cast<std::uint32_t>(k));
      if (!first_record) report.append(",");
      first_record = false;
      append_call_record(report, address, state, call.helper->symbol, physical_tile, previous);
    }
  }
  return {};
}

}  // namespace

std::expected<ReportText, ToolError> patch_audit(zelk_support::BufferedReader input) {
  auto read = Application::read(std::move(input));
  if (!read) return std::unexpected(ToolError(read.error()));
  const Application& app = *read;

  const auto* sample = find_symbol(app, sample_symbol);
  if (sample == nullptr) {
    return std::unexpected(ToolError::message(
        "application package has no debug symbol zelk_stack_static_sample_cycle"));
  }
  auto sample_word = call_word(sample_call_base, sample->value);
  if (!sample_word) return std::unexpected(ToolError(sample_word.error()));

  CallScan scan;
  scan.sample_word = *sample_word;
  scan.sample_form = setzi_base | (sample_register << 20);
  scan.call_words.fill(*sample_word);
  for (std::size_t h = 0; h < helpers.size(); ++h) {
    HelperCall& call = scan.calls[h];
    call.helper = &helpers[h];
    const auto* symbol = find_symbol(app, helpers[h].symbol);
    if (symbol == nullptr) continue;
    call.present = true;
    call.word = call_word(helper_call_base, symbol->value);
    if (call.word) {
      scan.call_words[h + 1] = *call.word;
    } else {
      scan.scan_every_word = true;
    }
  }

  // The report is {"calls":[...]} with the records in scan order, as text from the start: a
  // tree of JSON values would take many times the memory of the text it becomes.
  ReportText report;
  report.append("{\"calls\":[");
  bool first_record = true;
  const ProfileIndex profiles(app);
  for (const auto& tile : app.tiles) {
    const std::optional<TileProfile> profile = profiles.find(tile.physical_tile);
    for (const auto& segment : tile.segments) {
      if ((segment.flags & zelk_package::code_segment_flag) == 0) continue;
      auto scanned =
          scan_code_segment(scan, segment, tile.physical_tile, profile, report, first_record);
      if (!scanned) return std::unexpected(std::move(scanned).error());
    }
  }

  report.append("]}");
  return report;
}
}  // namespace meridel_audit
