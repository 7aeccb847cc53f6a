// The snapshot generator: phase by phase, a mix of communication patterns over per-tile buffers.
#include "zelk_codegen/exchange/snapshot_generator.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "zelk_exchange/topology.h"

namespace zelk_codegen::exchange {
namespace {

// The tile memory window of the q40 application packages. Data to send lives below 0x80000 and
// received data above it: 0x80000 is an SRAM element boundary, so a received buffer never shares
// an element with a buffer that is only read, and ranges overlap only where a dependency chain
// reads what an earlier transfer wrote.
constexpr std::uint32_t window_begin = 0x4C000;
constexpr std::uint32_t receive_begin = 0x80000;
constexpr std::uint32_t window_end = 0xE8000;
// Buffers start on 64-byte boundaries, as tensor allocations do.
constexpr std::uint32_t buffer_alignment = 64;
// Longest payload of one transfer in words.
constexpr std::uint32_t max_words = 4148;

/// splitmix64: tiny, fast and the same everywhere (unlike the standard distributions).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
  }
  /// Uniform in [low, high]; the modulo bias is irrelevant here.
  std::uint32_t between(std::uint32_t low, std::uint32_t high) {
    return low + static_cast<std::uint32_t>(next() % (std::uint64_t{high} - low + 1));
  }
  bool percent(std::uint32_t p) { return between(0, 99) < p; }

 private:
  std::uint64_t state_;
};

/// Bump allocators for each tile's send and receive regions within one phase.
class TileMemory {
 public:
  explicit TileMemory(std::uint16_t tiles)
      : send_(tiles, window_begin), receive_(tiles, receive_begin) {}

  std::optional<std::uint32_t> send(std::uint16_t tile, std::uint32_t bytes) {
    return take(send_[tile], receive_begin, bytes);
  }
  std::optional<std::uint32_t> receive(std::uint16_t tile, std::uint32_t bytes) {
    return take(receive_[tile], window_end, bytes);
  }
  /// One buffer at the same address on both tiles of a pair, as paired data is laid out.
  std::optional<std::uint32_t> send_pair(std::uint16_t tile, std::uint32_t bytes) {
    return take_pair(send_, tile, receive_begin, bytes);
  }
  std::optional<std::uint32_t> receive_pair(std::uint16_t tile, std::uint32_t bytes) {
    return take_pair(receive_, tile, window_end, bytes);
  }

 private:
  static std::optional<std::uint32_t> take(std::uint32_t& cursor, std::uint32_t limit,
                                           std::uint32_t bytes) {
    const std::uint32_t start =
        (cursor + buffer_alignment - 1) / buffer_alignment * buffer_alignment;
    if (start > limit || bytes > limit - start) return std::nullopt;
    cursor = start + bytes;
    return start;
  }
  static std::optional<std::uint32_t> take_pair(std::vector<std::uint32_t>& cursors,
                                                std::uint16_t tile, std::uint32_t limit,
                                                std::uint32_t bytes) {
    const std::uint16_t partner = tile ^ 1;
    std::uint32_t cursor = std::max(cursors[tile], cursors[partner]);
    auto start = take(cursor, limit, bytes);
    if (start) cursors[tile] = cursors[partner] = cursor;
    return start;
  }

  std::vector<std::uint32_t> send_;
  std::vector<std::uint32_t> receive_;
};

/// Builds one phase's transfers pattern by pattern.
class PhaseBuilder {
 public:
  PhaseBuilder(Rng& rng, std::uint16_t tiles) : rng_(rng), tiles_(tiles), memory_(tiles) {}

  std::vector<ExchangeScheduleTransfer> build(std::size_t target) {
    // A pattern that finds no memory or tiles adds nothing; give up after a run of those.
    for (int idle = 0; transfers_.size() < target && idle < 16;) {
      const std::size_t before = transfers_.size();
      const std::size_t room = target - before;
      const std::uint32_t pick = rng_.between(0, 99);
      if (pick < 20) {
        all_to_all(room);
      } else if (pick < 40) {
        halo(room);
      } else if (pick < 55) {
        // Single-transfer patterns come in batches, so that they are not drowned by the
        // patterns that make hundreds of transfers at once.
        for (auto n = rng_.between(1, static_cast<std::uint32_t>(std::min<std::size_t>(8, room)));
             n > 0; --n) {
          broadcast();
        }
      } else if (pick < 75) {
        for (auto n = rng_.between(1, static_cast<std::uint32_t>(std::min<std::size_t>(64, room)));
             n > 0; --n) {
          paired();
        }
      } else if (pick < 85) {
        stream(room);
      } else {
        chain(room);
      }
      idle = transfers_.size() == before ? idle + 1 : 0;
    }
    return std::move(transfers_);
  }

 private:
  /// Mostly short payloads, some long, a few near the limit.
  std::uint32_t payload_words(bool paired) {
    const std::uint32_t bucket = rng_.between(0, 99);
    std::uint32_t words = bucket < 40   ? rng_.between(1, 64)
                          : bucket < 75 ? rng_.between(65, 512)
                          : bucket < 95 ? rng_.between(513, 2048)
                                        : rng_.between(2049, max_words);
    if (paired && words % 2 != 0) words = words == max_words - 1 ? words - 1 : words + 1;
    return words;
  }

  /// A block of `count` consecutive tiles, as shards of one tensor are laid out.
  std::uint16_t block_start(std::uint32_t count) {
    return static_cast<std::uint16_t>(rng_.between(0, tiles_ - count));
  }

  /// Up to `count` distinct tiles, none in `excluded`, drawn from the whole board.
  std::vector<std::uint16_t> scattered(std::uint32_t count,
                                       const std::vector<std::uint16_t>& excluded) {
    std::vector<std::uint16_t> picked;
    for (std::uint32_t tries = 0; picked.size() < count && tries < 4 * count; ++tries) {
      const auto tile = static_cast<std::uint16_t>(rng_.between(0, tiles_ - 1U));
      if (std::find(picked.begin(), picked.end(), tile) == picked.end() &&
          std::find(excluded.begin(), excluded.end(), tile) == excluded.end()) {
        picked.push_back(tile);
      }
    }
    return picked;
  }

  void add(std::uint16_t source, std::vector<std::uint32_t> source_addresses,
           std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words,
           ExchangeItemWidth width = ExchangeItemWidth::Word32) {
    transfers_.push_back(
        {source, std::move(source_addresses), std::move(destinations), words, width});
  }

  // Every member of a group sends a slice of its buffer to every other member.
  void all_to_all(std::size_t room) {
    std::uint32_t group = rng_.between(2, std::min<std::uint32_t>(32, tiles_));
    while (group > 2 && std::size_t{group} * (group - 1) > room) --group;
    const std::uint32_t words = rng_.between(1, 256);
    const std::uint32_t slice = 4 * words;
    const std::uint16_t first = block_start(group);
    std::vector<std::uint32_t> send(group), receive(group);
    for (std::uint32_t i = 0; i < group; ++i) {
      const auto tile = static_cast<std::uint16_t>(first + i);
      auto s = memory_.send(tile, slice * (group - 1));
      auto r = memory_.receive(tile, slice * (group - 1));
      if (!s || !r) return;
      send[i] = *s;
      receive[i] = *r;
    }
    for (std::uint32_t i = 0; i < group; ++i) {
      for (std::uint32_t j = 0; j < group; ++j) {
        if (i == j) continue;
        // Slot k of a buffer belongs to the k-th other member.
        const std::uint32_t to_slot = j < i ? j : j - 1;
        const std::uint32_t from_slot = i < j ? i : i - 1;
        add(static_cast<std::uint16_t>(first + i), {send[i] + to_slot * slice},
            {{static_cast<std::uint16_t>(first + j), receive[j] + from_slot * slice}}, words);
      }
    }
  }

  // A grid of tiles, each sending its four edges to its neighbours.
  void halo(std::size_t room) {
    if (tiles_ < 4) return;
    const std::uint32_t columns = rng_.between(2, std::min<std::uint32_t>(16, tiles_ / 2U));
    std::uint32_t rows = rng_.between(2, std::min<std::uint32_t>(16, tiles_ / columns));
    while (rows > 2 && std::size_t{4} * rows * columns > room) --rows;
    const std::uint32_t words = rng_.between(4, 512);
    const std::uint32_t edge = 4 * words;
    const std::uint16_t first = block_start(rows * columns);
    std::vector<std::uint32_t> send(rows * columns), receive(rows * columns);
    for (std::uint32_t i = 0; i < rows * columns; ++i) {
      const auto tile = static_cast<std::uint16_t>(first + i);
      auto s = memory_.send(tile, 4 * edge);
      auto r = memory_.receive(tile, 4 * edge);
      if (!s || !r) return;
      send[i] = *s;
      receive[i] = *r;
    }
    // Directions 0..3 are north, south, west and east; a halo from the north lands in slot 1
    // of the receiver (its southern neighbour's view), and so on.
    constexpr int dr[4] = {-1, 1, 0, 0};
    constexpr int dc[4] = {0, 0, -1, 1};
    constexpr std::uint32_t opposite[4] = {1, 0, 3, 2};
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        for (std::uint32_t d = 0; d < 4; ++d) {
          const auto nr = static_cast<int>(r) + dr[d];
          const auto nc = static_cast<int>(c) + dc[d];
          if (nr < 0 || nc < 0 || nr >= static_cast<int>(rows) || nc >= static_cast<int>(columns)) {
            continue;
          }
          const std::uint32_t from = r * columns + c;
          const auto to = static_cast<std::uint32_t>(nr) * columns + static_cast<std::uint32_t>(nc);
          add(static_cast<std::uint16_t>(first + from), {send[from] + d * edge},
              {{static_cast<std::uint16_t>(first + to), receive[to] + opposite[d] * edge}}, words);
        }
      }
    }
  }

  // One tile sends one buffer to many; now and then it keeps a copy in its own receive region
  // (another SRAM element than the data it sends), or gathers the payload from two buffers.
  void broadcast() {
    if (tiles_ < 3) return;
    const auto source = static_cast<std::uint16_t>(rng_.between(0, tiles_ - 1U));
    const std::uint32_t most = std::min(512U, tiles_ - 1U);
    const std::uint32_t fanout = rng_.percent(70) || most <= 16
                                     ? rng_.between(2, std::min(16U, most))
                                     : rng_.between(17, most);
    const std::uint32_t words = payload_words(false);
    std::vector<std::uint32_t> sources;
    for (int i = rng_.percent(5) ? 2 : 1; i > 0; --i) {
      auto s = memory_.send(source, 4 * words);
      if (!s) return;
      sources.push_back(*s);
    }
    std::vector<std::uint16_t> receivers;
    if (rng_.percent(50) && fanout + 1 <= tiles_) {
      const std::uint16_t first = block_start(fanout + 1);
      for (std::uint32_t i = 0; i <= fanout; ++i) {
        const auto tile = static_cast<std::uint16_t>(first + i);
        if (tile != source && receivers.size() < fanout) receivers.push_back(tile);
      }
    } else {
      receivers = scattered(fanout, {source});
    }
    if (rng_.percent(10) && !self_copy_unencodable(source, words)) receivers.push_back(source);
    std::vector<ExchangeScheduleDestination> destinations;
    for (const std::uint16_t tile : receivers) {
      auto r = memory_.receive(tile, 4 * words);
      if (r) destinations.push_back({tile, *r});
    }
    // A copy onto the source tile alone would not be a multicast.
    if (destinations.size() == 1 && destinations[0].tile == source) return;
    if (!destinations.empty()) add(source, std::move(sources), std::move(destinations), words);
  }

  /// Whether a copy onto the source tile itself would tear its stream down on the cycle right
  /// after the transfer's own first send, which no program can encode at any offset: the
  /// teardown of an n-item receive comes n + 1 cycles after the source selection, which lies
  /// T(s, s) cycles from the first send.
  static bool self_copy_unencodable(std::uint16_t source, std::uint32_t words) {
    const std::uint16_t p = zelk_exchange::Topology::q40().physical(source);
    return std::int64_t{words} + zelk_exchange::time_to_mux(p, p) == 0;
  }

  // A tile pair sends 64-bit items to whole receiving pairs.
  void paired() {
    if (tiles_ < 4) return;
    // Both tiles of every pair must lie on the board; with an odd count the last has none.
    const std::uint32_t pairs = tiles_ / 2U;
    const auto source = static_cast<std::uint16_t>(rng_.between(0, 2 * pairs - 1));
    const auto source_pair = static_cast<std::uint16_t>(source / 2);
    const std::uint32_t words = payload_words(true);
    auto s = memory_.send_pair(source, 4 * words);
    if (!s) return;
    std::vector<std::uint16_t> receiving_pairs;
    const std::uint32_t count = rng_.between(1, std::min(8U, pairs - 1));
    for (std::uint32_t tries = 0; receiving_pairs.size() < count && tries < 4 * count; ++tries) {
      const auto pair = static_cast<std::uint16_t>(rng_.between(0, pairs - 1));
      if (pair != source_pair && std::find(receiving_pairs.begin(), receiving_pairs.end(), pair) ==
                                     receiving_pairs.end()) {
        receiving_pairs.push_back(pair);
      }
    }
    std::vector<ExchangeScheduleDestination> destinations;
    for (const std::uint16_t pair : receiving_pairs) {
      const auto tile = static_cast<std::uint16_t>(2 * pair);
      auto r = memory_.receive_pair(tile, 4 * words);
      if (!r) continue;
      destinations.push_back({tile, *r});
      destinations.push_back({static_cast<std::uint16_t>(tile + 1), *r});
    }
    if (!destinations.empty() && !coincident_paired_controls(words / 2, destinations)) {
      add(source, {*s}, std::move(destinations), words, ExchangeItemWidth::Paired64);
    }
  }

  /// Whether a paired receiver row of `items` items would need two receive controls on one cycle,
  /// which no row can encode: the pointer and the format end for 2 items, and on a receiving row
  /// R the teardown with the format start (2R + 51 items) or with the pointer (2R + 53 items).
  static bool coincident_paired_controls(
      std::uint32_t items, const std::vector<ExchangeScheduleDestination>& destinations) {
    if (items == 2) return true;
    return std::any_of(destinations.begin(), destinations.end(), [&](const auto& d) {
      const std::uint32_t row = zelk_exchange::Topology::q40().physical(d.tile) >> 6;
      return items == 2 * row + 51 || items == 2 * row + 53;
    });
  }

  // A buffer longer than one transfer may carry, sent as consecutive chunks.
  void stream(std::size_t room) {
    const std::uint32_t chunk = 512U << rng_.between(0, 3);
    std::uint32_t total = rng_.between(max_words + 1, 16384);
    total = std::min<std::uint32_t>(total, static_cast<std::uint32_t>(room) * chunk);
    const auto source = static_cast<std::uint16_t>(rng_.between(0, tiles_ - 1U));
    const auto peers = scattered(1, {source});
    if (peers.empty()) return;
    auto s = memory_.send(source, 4 * total);
    auto r = memory_.receive(peers[0], 4 * total);
    if (!s || !r) return;
    for (std::uint32_t done = 0; done < total; done += chunk) {
      const std::uint32_t words = std::min(chunk, total - done);
      add(source, {*s + 4 * done}, {{peers[0], *r + 4 * done}}, words);
    }
  }

  // Data received by a tile and later sent on from where it landed.
  void chain(std::size_t room) {
    const std::uint32_t hops =
        std::min<std::uint32_t>(rng_.between(2, 6), static_cast<std::uint32_t>(room));
    const std::uint32_t words = payload_words(false);
    const auto path = scattered(hops + 1, {});
    if (path.size() < 2) return;
    auto address = memory_.send(path[0], 4 * words);
    if (!address) return;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      auto landed = memory_.receive(path[i + 1], 4 * words);
      if (!landed) return;
      add(path[i], {*address}, {{path[i + 1], *landed}}, words);
      address = landed;
    }
  }

  Rng& rng_;
  std::uint32_t tiles_;
  TileMemory memory_;
  std::vector<ExchangeScheduleTransfer> transfers_;
};

void append_number(std::string& out, std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_problem(std::string& out, const ExchangeScheduleProblem& problem) {
  out += "{\"phase\":";
  append_number(out, problem.phase);
  out += ",\"transfers\":[";
  for (std::size_t t = 0; t < problem.transfers.size(); ++t) {
    const auto& transfer = problem.transfers[t];
    out += t == 0 ? "\n{\"source\":" : ",\n{\"source\":";
    append_number(out, transfer.source);
    out += ",\"source_addresses\":[";
    for (std::size_t i = 0; i < transfer.source_addresses.size(); ++i) {
      if (i > 0) out += ',';
      append_number(out, transfer.source_addresses[i]);
    }
    out += "],\"destinations\":[";
    for (std::size_t i = 0; i < transfer.destinations.size(); ++i) {
      out += i == 0 ? "{\"tile\":" : ",{\"tile\":";
      append_number(out, transfer.destinations[i].tile);
      out += ",\"address\":";
      append_number(out, transfer.destinations[i].address);
      out += '}';
    }
    out += "],\"words\":";
    append_number(out, transfer.words);
    out += transfer.width == ExchangeItemWidth::Word32 ? ",\"width\":\"Word32\"}"
                                                       : ",\"width\":\"Paired64\"}";
  }
  out += "]}";
}

/// Generates the phases of `request` in order, handing each with its JSON text to `take`.
template <class Take>
void generate(const SnapshotRequest& request, std::uint64_t header_bytes, Take&& take) {
  Rng rng(request.seed);
  const std::size_t phase_cap =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(request.target_bytes / 400, 4, 20000));
  std::uint64_t bytes = header_bytes;
  std::uint32_t phase = rng.between(0, 16);
  std::string text;
  while (bytes < request.target_bytes) {
    // Phase sizes spread over orders of magnitude: draw the exponent, then the size.
    const std::uint32_t magnitude = rng.between(0, 4);
    std::size_t target = std::size_t{5} << (magnitude * 3);
    target = std::min(
        phase_cap, static_cast<std::size_t>(rng.between(static_cast<std::uint32_t>(target / 2 + 1),
                                                        static_cast<std::uint32_t>(target * 2))));
    ExchangeScheduleProblem problem{phase, {}};
    if (request.tile_count >= 2) problem.transfers = PhaseBuilder(rng, request.tile_count).build(target);
    text.clear();
    append_problem(text, problem);
    bytes += text.size() + 2;
    take(std::move(problem), text);
    phase += rng.between(1, 3);
  }
}

std::string header(std::uint32_t schema_version, std::uint16_t tile_count) {
  std::string out = "{\"schema_version\":";
  append_number(out, schema_version);
  out += ",\"tile_count\":";
  append_number(out, tile_count);
  out += ",\"phases\":[";
  return out;
}

std::string header(const SnapshotRequest& request) { return header(1, request.tile_count); }

}  // namespace

ExchangeScheduleSnapshot generate_snapshot(const SnapshotRequest& request) {
  ExchangeScheduleSnapshot snapshot{1, request.tile_count, {}};
  generate(request, header(request).size(), [&](ExchangeScheduleProblem problem, const std::string&) {
    snapshot.phases.push_back(std::move(problem));
  });
  return snapshot;
}

ExchangeScheduleSnapshot sized_phases_snapshot(std::size_t problems, std::size_t transfers) {
  constexpr std::uint16_t tiles = 1472;
  ExchangeScheduleSnapshot snapshot{1, tiles, {}};
  const std::size_t least = transfers * 3 / 4;
  for (std::uint64_t seed = 1; snapshot.phases.size() < problems; ++seed) {
    // A phase takes at most a four-hundredth of the document's size in transfers.
    auto generated = generate_snapshot({seed, transfers * 400, tiles});
    for (auto& problem : generated.phases) {
      if (problem.transfers.size() < least || snapshot.phases.size() == problems) continue;
      problem.phase = static_cast<std::uint32_t>(snapshot.phases.size());
      snapshot.phases.push_back(std::move(problem));
    }
  }
  return snapshot;
}

void write_snapshot_json(const SnapshotRequest& request,
                         const std::function<void(std::string_view)>& sink) {
  constexpr std::size_t piece = 1 << 20;
  std::string out = header(request);
  bool first = true;
  generate(request, out.size(), [&](const ExchangeScheduleProblem&, const std::string& text) {
    out += first ? "\n" : ",\n";
    first = false;
    out += text;
    if (out.size() >= piece) {
      sink(out);
      out.clear();
    }
  });
  out += "\n]}\n";
  sink(out);
}

std::string snapshot_to_json(const ExchangeScheduleSnapshot& snapshot) {
  std::string out = header(snapshot.schema_version, snapshot.tile_count);
  for (std::size_t p = 0; p < snapshot.phases.size(); ++p) {
    out += p == 0 ? "\n" : ",\n";
    append_problem(out, snapshot.phases[p]);
  }
  out += "\n]}\n";
  return out;
}

std::string snapshot_json(const SnapshotRequest& request) {
  std::string document;
  write_snapshot_json(request, [&](std::string_view piece) { document += piece; });
  return document;
}

}  // namespace zelk_codegen::exchange
