// Exchange table layout: one pass counts which address-free rows several phases share, a second
// places rows, offset tables, patch words and repeat tables in phase order.
#include "zelk_codegen/tile/exchange_table_layout.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "zelk_codegen/exchange/diagnostic/exchange_tile_diagnostic.h"
#include "zelk_exchange/exchange_words.h"

namespace zelk_codegen::tile {
namespace {

using exchange::PhysicalExchangePhase;

// A list stored in the table takes 4 bytes per entry; counts above this cannot be addressed.
constexpr std::size_t max_table_entries = 0x3FFFFFFF;
// Word indices of differing words become byte offsets, which must fit 32 bits.
constexpr std::size_t max_word_index = std::size_t{1} << 30;
// Rows start on 8-byte boundaries; a cursor above this has no boundary left below 2^32.
constexpr std::uint32_t max_row_cursor = 0xFFFFFFF8;

// What a tile at or beyond the executable count runs in every phase: the end word alone.
const std::vector<std::uint32_t> filler_row{zelk_exchange::end_word};

std::unexpected<TileLoweringError> overflow() {
  return std::unexpected(TileLoweringError::overflow());
}

// Rows are shared up to their address fields; a row with repeat patches only among phases of
// its own id, since the patches relocate words of that phase's row.
struct RowKey {
  std::vector<std::uint32_t> words;  // address-free form
  std::optional<std::uint32_t> phase;

  friend bool operator==(const RowKey&, const RowKey&) = default;
};

struct RowKeyHash {
  std::size_t operator()(const RowKey& key) const {
    // One multiply per word, then the splitmix64 finaliser: rows are short, and the finaliser
    // spreads the few distinct keys of a tile over the buckets.
    std::uint64_t h = key.words.size() + (key.phase ? (std::uint64_t{*key.phase} << 32) + 1 : 0);
    for (std::uint32_t w : key.words) h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

// The stored form of one row key.
struct SharedRow {
  std::uint32_t address = 0;
  std::optional<std::vector<std::uint32_t>> patch_offsets;
  std::uint32_t patch_offsets_address = 0;
};

// The row keys of one tile, interned: phase i uses key `ids[i]`.
struct RowKeys {
  std::unordered_map<RowKey, std::uint32_t, RowKeyHash> index;
  std::vector<const RowKey*> keys;   // by id; map nodes do not move
  std::vector<std::uint32_t> users;  // by id; phases counted with the key
  std::vector<std::uint32_t> ids;    // by phase

  std::uint32_t intern(RowKey key) {
    auto [it, inserted] =
        index.try_emplace(std::move(key), static_cast<std::uint32_t>(keys.size()));
    if (inserted) {
      keys.push_back(&it->first);
      users.push_back(0);
    }
    return it->second;
  }
};

// The table under construction. Invariant: `cursor` is the first free byte.
class TableCursor {
 public:
  explicit TableCursor(std::uint32_t cursor) : cursor_(cursor) {}
  std::uint32_t cursor() const { return cursor_; }

  /// Reserves `count` 4-byte entries at the cursor; nullopt when they pass the address space.
  std::optional<std::uint32_t> reserve(std::size_t count) {
    if (count > max_table_entries) return std::nullopt;
    const std::uint64_t end = std::uint64_t{cursor_} + 4 * std::uint64_t{count};
    if (end > 0xFFFFFFFF) return std::nullopt;
    const std::uint32_t at = cursor_;
    cursor_ = static_cast<std::uint32_t>(end);
    return at;
  }

  /// Moves the cursor to the next 8-byte boundary; false when there is none.
  bool align_row() {
    if (cursor_ > max_row_cursor) return false;
    cursor_ = (cursor_ + 7) & ~std::uint32_t{7};
    return true;
  }

 private:
  std::uint32_t cursor_;
};

// The row of `tile` in `phase`: its words, active flag, incoming base and repeat patches.
struct TileRow {
  const std::vector<std::uint32_t>* words = nullptr;
  std::span<const exchange::ExchangeRowPatch> patches;
  std::uint32_t incoming_base = 0;
  bool active = false;
};

std::expected<std::span<const exchange::ExchangeRowPatch>, TileLoweringError> repeat_patches_of(
    const PhysicalExchangePhase& phase, std::uint16_t tile) {
  // Phases that pass validation have every per-tile list; a short one is reported rather than
  // read past.
  if (tile >= phase.repeat_patches.size()) {
    return std::unexpected(TileLoweringError::missing_exchange_row(tile));
  }
  return std::span<const exchange::ExchangeRowPatch>(phase.repeat_patches[tile]);
}

std::expected<TileRow, TileLoweringError> executable_row(const PhysicalExchangePhase& phase,
                                                         std::uint16_t tile) {
  if (tile >= phase.active.size() || tile >= phase.programs.size() ||
      tile >= phase.incoming_bases.size()) {
    return std::unexpected(TileLoweringError::missing_exchange_row(tile));
  }
  auto patches = repeat_patches_of(phase, tile);
  if (!patches) return std::unexpected(std::move(patches).error());
  return TileRow{&phase.programs[tile], *patches, phase.incoming_bases[tile],
                 static_cast<bool>(phase.active[tile])};
}

RowKey key_of(const std::vector<std::uint32_t>& row, bool patched, std::uint32_t phase) {
  return {zelk_exchange::normalized_exchange_address_words(row),
          patched ? std::optional<std::uint32_t>(phase) : std::nullopt};
}

// Interns the row key of every phase; counts users only for executable tiles.
std::expected<RowKeys, TileLoweringError> count_row_keys(
    std::span<const PhysicalExchangePhase> phases, std::uint16_t tile, bool executable) {
  RowKeys keys;
  keys.ids.reserve(phases.size());
  if (!executable) {
    const std::uint32_t filler = keys.intern({filler_row, std::nullopt});
    keys.ids.assign(phases.size(), filler);
    return keys;
  }
  for (const auto& phase : phases) {
    if (tile >= phase.programs.size()) {
      return std::unexpected(TileLoweringError::missing_exchange_row(tile));
    }
    auto patches = repeat_patches_of(phase, tile);
    if (!patches) return std::unexpected(std::move(patches).error());
    const std::uint32_t id =
        keys.intern(key_of(phase.programs[tile], !patches->empty(), phase.phase));
    ++keys.users[id];
    keys.ids.push_back(id);
  }
  return keys;
}

// Three or more values in one wrapping step are a rule, not a table.
std::optional<ExchangePatchArithmetic> arithmetic_form(std::span<const std::uint32_t> values) {
  if (values.size() < 3) return std::nullopt;
  const std::uint32_t stride = values[1] - values[0];
  for (std::size_t i = 2; i < values.size(); ++i) {
    if (values[i] - values[i - 1] != stride) return std::nullopt;
  }
  return ExchangePatchArithmetic{values[0], stride};
}

// Decodes the row at its placed address and refuses it when some activity's data shares an SRAM
// element with it: the transfer would overwrite, or read, the program that drives it.
std::expected<void, TileLoweringError> row_data_conflict(const PhysicalExchangePhase& phase,
                                                         std::uint16_t tile,
                                                         std::uint32_t row_address) {
  auto diagnostic = exchange::diagnostic::diagnose_exchange_tile(phase, tile, row_address);
  if (!diagnostic) {
    return std::unexpected(TileLoweringError::exchange_diagnostic(std::move(diagnostic).error()));
  }
  for (const auto& entry : diagnostic->activities) {
    if (!entry.shares_row_element) continue;
    return std::unexpected(TileLoweringError::ExchangeRowDataConflict{
        tile, low::graph::ExchangePhaseId{phase.phase}, row_address, entry.activity.transfer,
        entry.activity.kind, entry.activity.address});
  }
  return {};
}

std::expected<ExchangeRowLayout, TileLoweringError> layout_tile(
    std::span<const PhysicalExchangePhase> phases, std::uint16_t tile,
    std::uint16_t executable_tiles, std::uint32_t base, bool diagnose, bool record) {
  TableCursor table(base);
  if (!table.align_row()) return overflow();
  ExchangeRowLayout layout;
  if (phases.empty()) {
    layout.bytes = table.cursor();
    return layout;
  }
  const bool executable = tile < executable_tiles;
  auto counted = count_row_keys(phases, tile, executable);
  if (!counted) return std::unexpected(std::move(counted).error());
  RowKeys& keys = *counted;
  std::vector<std::optional<SharedRow>> stored(keys.keys.size());
  std::vector<std::uint32_t> offsets;  // byte offsets of the differing words
  std::vector<std::uint32_t> differing;

  for (std::size_t p = 0; p < phases.size(); ++p) {
    const PhysicalExchangePhase& phase = phases[p];
    TileRow row{&filler_row, {}, 0, false};
    if (executable) {
      auto found = executable_row(phase, tile);
      if (!found) return std::unexpected(std::move(found).error());
      row = *found;
    }
    const std::uint32_t id = keys.ids[p];
    const RowKey& key = *keys.keys[id];
    const bool shared = keys.users[id] >= 2;

    offsets.clear();
    differing.clear();
    if (shared) {
      const auto& words = *row.words;
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == key.words[i]) continue;
        if (i >= max_word_index) return overflow();
        offsets.push_back(static_cast<std::uint32_t>(4 * i));
        differing.push_back(words[i]);
      }
    }

    std::optional<SharedRow>& slot = stored[id];
    if (!slot) {
      if (!table.align_row()) return overflow();
      auto address = table.reserve(row.words->size());
      if (!address) return overflow();
      slot = SharedRow{*address, std::nullopt, 0};
      if (!offsets.empty()) {
        auto table_address = table.reserve(offsets.size());
        if (!table_address) return overflow();
        slot->patch_offsets = offsets;
        slot->patch_offsets_address = *table_address;
      }
    }
    SharedRow& shared_row = *slot;

    std::optional<ExchangeSetupPatch> setup;
    if (!differing.empty()) {
      // A user whose address words sit elsewhere than the first user's (or whose first user had
      // none) stores its own offset table: pairing its words with another table would write them
      // to the wrong places.
      std::uint32_t offsets_address = shared_row.patch_offsets_address;
      if (shared_row.patch_offsets != offsets) {
        auto own = table.reserve(offsets.size());
        if (!own) return overflow();
        offsets_address = *own;
        if (!shared_row.patch_offsets) {
          shared_row.patch_offsets = offsets;
          shared_row.patch_offsets_address = offsets_address;
        }
      }
      auto words_address = table.reserve(differing.size());
      if (!words_address) return overflow();
      if (record) {
        setup = ExchangeSetupPatch{offsets, offsets_address, differing, *words_address};
      }
    }

    std::vector<ExchangePatch> patches;
    if (record) patches.reserve(row.patches.size());
    for (const auto& patch : row.patches) {
      if (auto rule = arithmetic_form(patch.values)) {
        if (record) patches.push_back({*rule, patch.target});
        continue;
      }
      auto address = table.reserve(patch.values.size());
      if (!address) return overflow();
      if (record) patches.push_back({ExchangePatchTable{patch.values, *address}, patch.target});
    }

    if (diagnose && row.active) {
      auto checked = row_data_conflict(phase, tile, shared_row.address);
      if (!checked) return std::unexpected(std::move(checked).error());
    }

    if (record) {
      layout.exchanges.insert_or_assign(
          low::graph::ExchangePhaseId{phase.phase},
          PlacedExchange{shared ? key.words : *row.words, shared_row.address, std::move(patches),
                         std::move(setup), row.incoming_base, row.active});
    }
  }
  layout.bytes = table.cursor();
  return layout;
}

}  // namespace

std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const PhysicalExchangePhase> phases, std::uint16_t tile,
    std::uint16_t executable_tiles, std::uint32_t base, bool diagnose) {
  return layout_tile(phases, tile, executable_tiles, base, diagnose, /*record=*/true);
}

std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const PhysicalExchangePhase> phases, std::uint16_t tile_count,
    std::uint16_t executable_tiles) {
  std::uint32_t largest = 0;
  // Tiles at or beyond the executable count all run the same filler rows: one layout stands for
  // all of them.
  const std::uint32_t distinct = std::min<std::uint32_t>(tile_count, executable_tiles + 1u);
  for (std::uint32_t tile = 0; tile < distinct; ++tile) {
    auto layout = layout_tile(phases, static_cast<std::uint16_t>(tile), executable_tiles, 0,
                              /*diagnose=*/false, /*record=*/false);
    if (!layout) return std::unexpected(std::move(layout).error());
    largest = std::max(largest, layout->bytes);
  }
  return largest;
}

}  // namespace zelk_codegen::tile
