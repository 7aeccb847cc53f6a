// Exchange table layout: one pass reads every phase's row once, counts which address-free rows
// several phases share and notes what placing needs of each row; a second pass places rows,
// offset tables, patch words and repeat tables in phase order from those notes alone.
#include "zelk_codegen/tile/exchange_table_layout.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

std::uint64_t key_hash(std::span<const std::uint32_t> words, std::optional<std::uint32_t> phase) {
  // One multiply per two words in two chains of their own, so that a long row is not one long
  // chain of multiplies; then the splitmix64 finaliser spreads the few distinct keys of a tile
  // over the slots.
  constexpr std::uint64_t multiplier = 0x9E3779B97F4A7C15ULL;
  const auto pair = [&](std::size_t i) { return words[i] | std::uint64_t{words[i + 1]} << 32; };
  std::uint64_t h = words.size() + (phase ? (std::uint64_t{*phase} << 32) + 1 : 0);
  std::uint64_t other = 0;
  std::size_t i = 0;
  for (; i + 4 <= words.size(); i += 4) {
    h = (h ^ pair(i)) * multiplier;
    other = (other ^ pair(i + 2)) * multiplier;
  }
  for (; i < words.size(); ++i) h = (h ^ words[i]) * multiplier;
  h ^= other + (other >> 29);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ULL;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBULL;
  return h ^ (h >> 31);
}

// Word lists of one tile, each with an optional phase id, interned: the rows as they are and their
// address-free keys. A row is shared up to its address fields; a row with repeat patches only
// among phases of its own id, since the patches relocate words of that phase's row. The lists lie
// one after another in one buffer, and the buffers stay for the next tile.
class WordLists {
 public:
  void clear() {
    words_.clear();
    keys_.clear();
    std::fill(slots_.begin(), slots_.end(), 0);
  }

  /// The id of (`words`, `phase`), added when new (its id is then the old size()). Expected
  /// O(words).
  std::uint32_t intern(std::span<const std::uint32_t> words, std::optional<std::uint32_t> phase) {
    if (2 * (keys_.size() + 1) > slots_.size()) grow();
    const std::uint64_t hash = key_hash(words, phase);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      if (slots_[slot] == 0) {
        const auto id = static_cast<std::uint32_t>(keys_.size());
        keys_.push_back({words_.size(), words.size(), phase, hash});
        words_.insert(words_.end(), words.begin(), words.end());
        slots_[slot] = id + 1;
        return id;
      }
      const std::uint32_t id = slots_[slot] - 1;
      const Key& key = keys_[id];
      if (key.hash == hash && key.phase == phase && std::ranges::equal(this->words(id), words)) {
        return id;
      }
    }
  }

  std::span<const std::uint32_t> words(std::uint32_t id) const {
    return std::span(words_).subspan(keys_[id].begin, keys_[id].size);
  }
  std::size_t size() const { return keys_.size(); }

 private:
  struct Key {
    std::size_t begin = 0;  // in words_
    std::size_t size = 0;
    std::optional<std::uint32_t> phase;
    std::uint64_t hash = 0;
  };

  void grow() {
    slots_.assign(std::max<std::size_t>(16, 2 * slots_.size()), 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t id = 0; id < keys_.size(); ++id) {
      std::size_t slot = keys_[id].hash & mask;
      while (slots_[slot] != 0) slot = (slot + 1) & mask;
      slots_[slot] = id + 1;
    }
  }

  // Invariant: slots_ is empty or a power of two in size and more than twice keys_.size(); a slot
  // holds a key's id plus one, or 0 when free.
  std::vector<std::uint32_t> words_;
  std::vector<Key> keys_;
  std::vector<std::uint32_t> slots_;
};

// The table under construction. Invariant: `cursor` is the first free byte.
class TableCursor {
 public:
  explicit TableCursor(std::uint32_t cursor) : cursor_(cursor) {}
  std::uint32_t cursor() const { return cursor_; }

  /// Reserves `count` 4-byte entries at the cursor; nullopt when they pass the address space.
  std::optional<std::uint32_t> reserve(std::uint64_t count) {
    if (count > max_table_entries) return std::nullopt;
    const std::uint64_t end = std::uint64_t{cursor_} + 4 * count;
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
  std::span<const std::uint32_t> words;
  std::span<const exchange::ExchangeRowPatch> patches;
  std::uint32_t incoming_base = 0;
  bool active = false;
};

std::expected<TileRow, TileLoweringError> executable_row(const PhysicalExchangePhase& phase,
                                                         std::uint16_t tile) {
  // Phases that pass validation have every per-tile list; a short one is reported rather than
  // read past.
  if (tile >= phase.active.size() || tile >= phase.programs.size() ||
      tile >= phase.incoming_bases.size() || tile >= phase.repeat_patches.size()) {
    return std::unexpected(TileLoweringError::missing_exchange_row(tile));
  }
  return TileRow{phase.programs[tile], phase.repeat_patches[tile], phase.incoming_bases[tile],
                 static_cast<bool>(phase.active[tile])};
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

// One phase's row of one tile, as counting needs it.
struct RowRead {
  std::span<const std::uint32_t> words;
  std::optional<std::uint32_t> tag;  // the phase id when the row has repeat patches
  std::uint64_t table_values = 0;    // values of the repeat patches stored as tables
  bool incomplete = false;           // the phase has no active flag or incoming base for the tile
};

const RowRead filler_read{filler_row, std::nullopt, 0, false};

// The row of executable `tile` in `phase`; MissingExchangeRow when the phase has no program or
// repeat patches for it.
std::expected<RowRead, TileLoweringError> read_row(const PhysicalExchangePhase& phase,
                                                   std::uint16_t tile) {
  if (tile >= phase.programs.size() || tile >= phase.repeat_patches.size()) {
    return std::unexpected(TileLoweringError::missing_exchange_row(tile));
  }
  const std::vector<exchange::ExchangeRowPatch>& patches = phase.repeat_patches[tile];
  RowRead row{.words = phase.programs[tile],
              .tag = patches.empty() ? std::nullopt : std::optional(phase.phase),
              .incomplete = tile >= phase.active.size() || tile >= phase.incoming_bases.size()};
  for (const auto& patch : patches) {
    if (!arithmetic_form(patch.values)) row.table_values += patch.values.size();
  }
  return row;
}

// One distinct row of a tile: its length, its address-free key and the words in which it differs
// from that key.
struct RowForm {
  std::size_t words = 0;
  std::size_t differing_begin = 0;  // in TileRows::offsets and TileRows::differing
  std::size_t differing_end = 0;
  std::uint32_t key = 0;
  bool far_difference = false;  // a differing word at an index with no 32-bit byte offset
};

// What placing needs of one phase's row on one tile, so that it reads no phase again.
struct RowNote {
  std::uint32_t form = 0;
  bool incomplete = false;  // as RowRead
  std::uint64_t table_values = 0;
};

// The counting pass over the phases for one tile: the row keys with their users, and a note per
// phase. A row met before (an idle tile runs the same row in most phases) is not normalised again.
// The buffers stay for the next tile.
struct TileRows {
  std::uint16_t tile = 0;
  bool executable = false;
  WordLists rows;
  std::vector<RowForm> forms;  // by row
  WordLists keys;
  std::vector<std::uint32_t> users;      // by key; phases counted with it, for executable tiles
  std::vector<RowNote> notes;            // by phase
  std::vector<std::uint32_t> offsets;    // byte offsets of differing words, row after row
  std::vector<std::uint32_t> differing;  // the row's words at those offsets
  std::vector<std::uint32_t> free;       // the address-free form of the row at hand

  void start(std::uint16_t first, bool runs_rows) {
    tile = first;
    executable = runs_rows;
    rows.clear();
    forms.clear();
    keys.clear();
    users.clear();
    notes.clear();
    offsets.clear();
    differing.clear();
  }

  std::uint32_t form_of(std::span<const std::uint32_t> row, std::optional<std::uint32_t> tag) {
    const std::uint32_t id = rows.intern(row, tag);
    if (id < forms.size()) return id;
    zelk_exchange::normalize_exchange_address_words(row, free);
    RowForm form{
        .words = row.size(), .differing_begin = offsets.size(), .key = keys.intern(free, tag)};
    if (form.key == users.size()) users.push_back(0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i] == free[i]) continue;
      if (i >= max_word_index) {
        form.far_difference = true;
        break;
      }
      offsets.push_back(static_cast<std::uint32_t>(4 * i));
      differing.push_back(row[i]);
    }
    form.differing_end = offsets.size();
    forms.push_back(form);
    return id;
  }

  void add(const RowRead& row) {
    const RowNote note{.form = form_of(row.words, row.tag),
                       .incomplete = row.incomplete,
                       .table_values = row.table_values};
    if (executable) ++users[forms[note.form].key];
    notes.push_back(note);
  }

  bool shared(std::uint32_t key) const { return executable && users[key] >= 2; }
};

// Where placing put one phase's row and its words.
struct Placement {
  std::uint32_t address = 0;  // of the stored row
  std::span<const std::uint32_t> offsets;
  std::uint32_t offsets_address = 0;
  std::span<const std::uint32_t> differing;  // empty when the row is stored unchanged
  std::uint32_t differing_address = 0;
  std::uint32_t tables_address = 0;  // of the first repeat table; the others follow
};

// The stored form of one row key.
struct SharedRow {
  std::uint32_t address = 0;
  std::optional<std::span<const std::uint32_t>> patch_offsets;
  std::uint32_t patch_offsets_address = 0;
};

// Places the rows noted in `rows` from `table` on, in phase order, and returns the table end.
// `visit(p, placement)` runs after each phase is placed; its error ends the layout.
template <class Visit>
std::expected<std::uint32_t, TileLoweringError> place_rows(const TileRows& rows, TableCursor table,
                                                           Visit&& visit) {
  std::vector<std::optional<SharedRow>> stored(rows.keys.size());
  for (std::size_t p = 0; p < rows.notes.size(); ++p) {
    const RowNote& note = rows.notes[p];
    if (note.incomplete) return std::unexpected(TileLoweringError::missing_exchange_row(rows.tile));
    const RowForm& form = rows.forms[note.form];
    Placement placed;
    if (rows.shared(form.key)) {
      if (form.far_difference) return overflow();
      const std::size_t count = form.differing_end - form.differing_begin;
      placed.offsets = std::span(rows.offsets).subspan(form.differing_begin, count);
      placed.differing = std::span(rows.differing).subspan(form.differing_begin, count);
    }

    std::optional<SharedRow>& slot = stored[form.key];
    if (!slot) {
      if (!table.align_row()) return overflow();
      auto address = table.reserve(form.words);
      if (!address) return overflow();
      slot = SharedRow{*address, std::nullopt, 0};
      if (!placed.offsets.empty()) {
        auto table_address = table.reserve(placed.offsets.size());
        if (!table_address) return overflow();
        slot->patch_offsets = placed.offsets;
        slot->patch_offsets_address = *table_address;
      }
    }
    SharedRow& shared_row = *slot;
    placed.address = shared_row.address;

    if (!placed.differing.empty()) {
      // A user whose address words sit elsewhere than the first user's (or whose first user had
      // none) stores its own offset table: pairing its words with another table would write them
      // to the wrong places.
      placed.offsets_address = shared_row.patch_offsets_address;
      if (!shared_row.patch_offsets ||
          !std::ranges::equal(*shared_row.patch_offsets, placed.offsets)) {
        auto own = table.reserve(placed.offsets.size());
        if (!own) return overflow();
        placed.offsets_address = *own;
        if (!shared_row.patch_offsets) {
          shared_row.patch_offsets = placed.offsets;
          shared_row.patch_offsets_address = placed.offsets_address;
        }
      }
      auto words_address = table.reserve(placed.differing.size());
      if (!words_address) return overflow();
      placed.differing_address = *words_address;
    }

    // Each table takes its values' space in turn; none passes 2^32 exactly when all together do
    // not.
    auto tables = table.reserve(note.table_values);
    if (!tables) return overflow();
    placed.tables_address = *tables;

    auto visited = visit(p, placed);
    if (!visited) return std::unexpected(std::move(visited).error());
  }
  return table.cursor();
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

// The placed record of one phase, from its row and where placing put it.
PlacedExchange placed_exchange(const TileRows& rows, const TileRow& row, std::uint32_t key,
                               const Placement& placed) {
  const auto shared_words = rows.shared(key) ? rows.keys.words(key) : row.words;
  PlacedExchange record{{shared_words.begin(), shared_words.end()},
                        placed.address,
                        {},
                        std::nullopt,
                        row.incoming_base,
                        row.active};
  if (!placed.differing.empty()) {
    record.setup = ExchangeSetupPatch{{placed.offsets.begin(), placed.offsets.end()},
                                      placed.offsets_address,
                                      {placed.differing.begin(), placed.differing.end()},
                                      placed.differing_address};
  }
  record.patches.reserve(row.patches.size());
  std::uint32_t table_address = placed.tables_address;
  for (const auto& patch : row.patches) {
    if (auto rule = arithmetic_form(patch.values)) {
      record.patches.push_back({*rule, patch.target});
      continue;
    }
    record.patches.push_back({ExchangePatchTable{patch.values, table_address}, patch.target});
    table_address += static_cast<std::uint32_t>(4 * patch.values.size());
  }
  return record;
}

// The rows of one tile copied out of the phases, one after another.
struct CopiedRows {
  struct Row {
    std::size_t begin = 0;  // of the copy in `words`
    RowRead read;           // the row as read from its phase
  };
  std::vector<std::uint32_t> words;
  std::vector<Row> rows;
  std::optional<TileLoweringError> error;  // the first phase without a row; copying stops there

  void clear() {
    words.clear();
    rows.clear();
    error.reset();
  }
  void copy(const std::expected<RowRead, TileLoweringError>& row) {
    if (!row) {
      error = row.error();
      return;
    }
    rows.push_back({words.size(), *row});
    words.insert(words.end(), row->words.begin(), row->words.end());
  }
  RowRead read(const Row& row) const {
    RowRead read = row.read;
    read.words = std::span(words).subspan(row.begin, row.read.words.size());
    return read;
  }
};

// A tile's rows lie in as many places as there are phases, each a page of its own, so reading
// them tile after tile waits on the memory and its page tables for every row once the phases
// outgrow the caches. The table size therefore copies the rows of a block of tiles first, phase
// after phase, where neighbouring tiles' entries lie side by side (a phase stores only its tiles'
// rows that are not idle, in tile order), asking for the rows of the next phase ahead.
constexpr std::uint32_t tile_block = 32;

void prefetch_rows(const PhysicalExchangePhase& phase, std::uint32_t first, std::uint32_t count) {
  const std::size_t end = std::min<std::size_t>(phase.programs.size(), first + count);
  for (std::size_t t = first; t < end; ++t) __builtin_prefetch(phase.programs[t].data());
}

// Copies the rows of the executable tiles [first, first + count) out of every phase.
void copy_rows(std::span<const PhysicalExchangePhase* const> phases, std::uint32_t first,
               std::span<CopiedRows> tiles) {
  const auto count = static_cast<std::uint32_t>(tiles.size());
  for (auto& copied : tiles) copied.clear();
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (p + 1 < phases.size()) prefetch_rows(*phases[p + 1], first, count);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (tiles[i].error) continue;
      tiles[i].copy(read_row(*phases[p], static_cast<std::uint16_t>(first + i)));
    }
  }
}

}  // namespace

std::expected<ExchangeRowLayout, TileLoweringError> layout_exchange_rows(
    std::span<const PhysicalExchangePhase> phases, std::uint16_t tile,
    std::uint16_t executable_tiles, std::uint32_t base, bool diagnose) {
  TableCursor table(base);
  if (!table.align_row()) return overflow();
  TileRows rows;
  rows.start(tile, tile < executable_tiles);
  for (const auto& phase : phases) {
    if (!rows.executable) {
      rows.add(filler_read);
      continue;
    }
    auto row = read_row(phase, tile);
    if (!row) return std::unexpected(std::move(row).error());
    rows.add(*row);
  }
  ExchangeRowLayout layout;
  auto bytes = place_rows(
      rows, table,
      [&](std::size_t p, const Placement& placed) -> std::expected<void, TileLoweringError> {
        const PhysicalExchangePhase& phase = phases[p];
        TileRow row{filler_row, {}, 0, false};
        if (rows.executable) {
          auto found = executable_row(phase, tile);
          if (!found) return std::unexpected(std::move(found).error());
          row = *found;
        }
        if (diagnose && row.active) {
          auto checked = row_data_conflict(phase, tile, placed.address);
          if (!checked) return std::unexpected(std::move(checked).error());
        }
        layout.exchanges.insert_or_assign(
            low::graph::ExchangePhaseId{phase.phase},
            placed_exchange(rows, row, rows.forms[rows.notes[p].form].key, placed));
        return {};
      });
  if (!bytes) return std::unexpected(std::move(bytes).error());
  layout.bytes = *bytes;
  return layout;
}

std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes(
    std::span<const PhysicalExchangePhase> phases, std::uint16_t tile_count,
    std::uint16_t executable_tiles) {
  std::vector<const PhysicalExchangePhase*> listed;
  listed.reserve(phases.size());
  for (const auto& phase : phases) listed.push_back(&phase);
  return compact_exchange_table_bytes_of_tiles(listed, 0, tile_count, executable_tiles);
}

std::expected<std::uint32_t, TileLoweringError> compact_exchange_table_bytes_of_tiles(
    std::span<const PhysicalExchangePhase* const> phases, std::uint16_t first_tile,
    std::uint16_t end_tile, std::uint16_t executable_tiles) {
  const auto no_record =
      [](std::size_t, const Placement&) -> std::expected<void, TileLoweringError> { return {}; };
  std::uint32_t largest = 0;
  TileRows rows;
  // Tiles at or beyond the executable count all run the same filler rows: one layout stands for
  // all of them.
  const std::uint32_t executable = std::min<std::uint32_t>(end_tile, executable_tiles);
  std::vector<CopiedRows> block(
      first_tile < executable ? std::min(executable - first_tile, tile_block) : 0);
  for (std::uint32_t first = first_tile; first < executable; first += tile_block) {
    const auto copied = std::span(block).first(std::min(tile_block, executable - first));
    copy_rows(phases, first, copied);
    for (std::uint32_t i = 0; i < copied.size(); ++i) {
      if (copied[i].error) return std::unexpected(*copied[i].error);
      rows.start(static_cast<std::uint16_t>(first + i), true);
      for (const auto& row : copied[i].rows) rows.add(copied[i].read(row));
      auto bytes = place_rows(rows, TableCursor(0), no_record);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      largest = std::max(largest, *bytes);
    }
  }
  if (end_tile > std::max(first_tile, executable_tiles)) {
    rows.start(std::max(first_tile, executable_tiles), false);
    for (std::size_t p = 0; p < phases.size(); ++p) rows.add(filler_read);
    auto bytes = place_rows(rows, TableCursor(0), no_record);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    largest = std::max(largest, *bytes);
  }
  return largest;
}

}  // namespace zelk_codegen::tile
