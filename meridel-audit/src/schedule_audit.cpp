// The schedule audit: three scheduler runs per problem, the picks of the report and its figures.
#include "schedule_audit.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "settings.h"
#include "worker_pool.h"
#include "zelk_codegen/exchange/exchange_schedule_validation.h"
#include "zelk_codegen/exchange/replay/schedule_driver.h"
#include "zelk_codegen/exchange/snapshot_reader.h"
#include "zelk_codegen/tile/exchange_table_layout.h"
#include "zelk_support/check.h"

namespace meridel_audit {
namespace {

using zelk_codegen::exchange::ExchangeScheduleProblem;
using zelk_codegen::exchange::PhysicalExchangePhase;
using zelk_codegen::exchange::replay::SchedulePriority;

constexpr SchedulePriority run_a{.tag = 5, .wave = 256};
constexpr SchedulePriority run_b{.tag = 6, .wave = 1024};
constexpr SchedulePriority run_c{.tag = 5, .wave = 64};

constexpr std::uint64_t word_bytes = 4;

// The weight that the runs in flight may have together (a heavier run runs alone): a run's working
// memory grows with its weight, at some kilobytes per transfer or destination, so this bounds what
// the workers hold at once to a few giant problems' worth, while the usual problems, a few thousand
// each, still run on every worker. Measured on a generated 20 MB snapshot at 15 workers: 2^16 holds
// 92 MB but runs 7.9 s, 2^17 126 MB in 4.9 s, 2^18 166 MB in 2.5 s, 2^19 288 MB in 1.4 s.
constexpr std::uint64_t in_flight_weight = std::uint64_t{1} << 18;
// Tiles laid out per task of the table size: at most 64, and fewer when there are many phases,
// since a task copies the rows of its tiles out of every phase and one task runs on each worker.
// 2^17 (tile, phase) rows keep a task's copy to a few megabytes.
constexpr std::size_t max_tiles_per_block = 64;
constexpr std::size_t rows_per_block = std::size_t{1} << 17;
// A snapshot file of at most this many bytes is parsed in pieces side by side, and a larger one
// in one pass: only where the audit is short does its serial read weigh, and a worker that
// parses a piece holds a parser's lists of some megabytes with the largest problems. Pieces per
// worker (problems differ widely in length), each at least one fill of a reader.
constexpr std::uint64_t max_bytes_read_in_pieces = std::uint64_t{32} << 20;
constexpr std::size_t pieces_per_worker = 4;
constexpr std::uint64_t min_bytes_per_piece = zelk_support::BufferedReader::buffer_size;
// How long the workers wait awake for a loop: the read of a snapshot of some megabytes, the step
// from the problems to the table size.
constexpr std::chrono::milliseconds workers_awake_for{50};

std::expected<PhysicalExchangePhase, ToolError> scheduled_and_validated(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem, SchedulePriority priority) {
  auto scheduled = zelk_codegen::exchange::replay::schedule_exchange_problem_with_priority(
      tile_count, problem, priority);
  if (!scheduled) return std::unexpected(ToolError(scheduled.error()));
  auto valid =
      zelk_codegen::exchange::validate_exchange_schedule(tile_count, problem, scheduled->physical);
  if (!valid) return std::unexpected(ToolError(valid.error()));
  // A problem's phases wait for the report, which needs only their programs and figures.
  zelk_codegen::exchange::release_validation_lists(scheduled->physical);
  return std::move(scheduled->physical);
}

void append_number(std::string& text, std::uint64_t value) {
  char digits[20];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  text.append(digits, written.ptr);
}

// The phase object of the report: {"cycles":..,"phase":..,"tile_bytes":[..]}, keys in byte order.
std::string phase_report(const PhysicalExchangePhase& phase) {
  std::string text;
  text.reserve(48 + 6 * phase.programs.size());
  text += "{\"cycles\":";
  append_number(text, phase.horizon);
  text += ",\"phase\":";
  append_number(text, phase.phase);
  text += ",\"tile_bytes\":[";
  bool first = true;
  for (const auto& program : phase.programs) {
    if (!first) text += ',';
    first = false;
    append_number(text, word_bytes * program.size());
  }
  text += "]}";
  // The text waits for the report with thousands of others: keep its bytes, not its reserve.
  text.shrink_to_fit();
  return text;
}

// One run of one problem: the validated phase and its metric, or the run's error.
struct RunOutcome {
  std::optional<PhysicalExchangePhase> phase;
  PhaseMetric metric;
  std::optional<ToolError> error;
  bool skipped = false;  // not made: an earlier run of the problem, or an earlier problem, failed
};

// What the report keeps of one problem: the phases of its picks, each once, with their report text.
struct KeptProblem {
  std::array<std::optional<PhysicalExchangePhase>, 3> runs;  // by AuditRun; only picked ones
  std::array<std::string, 3> texts;                          // phase_report of each kept run
  std::array<AuditRun, 3> picks{};                           // by configuration
};

// A problem whose three runs are scheduled as separate tasks.
struct ProblemRuns {
  std::array<RunOutcome, 3> runs;
  std::atomic<int> remaining{3};
  // The first of the problem's runs, in the order A, B, C, known to have failed (3: none yet): the
  // runs after it need not be made, those before it must be, since their error would come first.
  std::atomic<std::size_t> first_failed_run{3};
  std::optional<ToolError> error;  // the problem's error: its first failing run's
  KeptProblem kept;
};

// The picks of a problem from its runs, moved out of them; the runs not picked are released.
KeptProblem kept_problem(std::array<RunOutcome, 3>& runs) {
  const PhaseMetric& a = runs[0].metric;
  const PhaseMetric& b = runs[1].metric;
  const PhaseMetric& c = runs[2].metric;
  KeptProblem kept;
  kept.picks = {select_original_phase(a, b), select_current_phase(a, b, c), AuditRun::B};
  for (const AuditRun pick : kept.picks) {
    const auto run = static_cast<std::size_t>(pick);
    if (kept.runs[run]) continue;
    kept.texts[run] = phase_report(*runs[run].phase);
    kept.runs[run] = std::move(runs[run].phase);
  }
  for (auto& run : runs) run.phase.reset();
  return kept;
}

constexpr std::size_t no_failure = SIZE_MAX;

// Every problem's three runs as tasks, longest first. The error reported is that of the lowest
// failing problem (its first failing run in the order A, B, C), whatever the worker count and
// the order the runs start in: no problem below the lowest failure seen so far is skipped, every
// one above it is.
std::expected<std::vector<KeptProblem>, ToolError> audit_problems(
    std::uint16_t tile_count, std::span<const ExchangeScheduleProblem> problems) {
  std::vector<ProblemRuns> audits(problems.size());
  // A run's cost and working memory grow with its transfers and destinations.
  std::vector<std::uint64_t> problem_weights(problems.size());
  for (std::size_t p = 0; p < problems.size(); ++p) {
    std::uint64_t weight = problems[p].transfers.size();
    for (const auto& transfer : problems[p].transfers) weight += transfer.destinations.size();
    problem_weights[p] = weight;
  }
  std::vector<std::size_t> order(3 * problems.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Longest runs first, so that the loop ends on short ones. Run B, with its balanced waves of
  // 1024 words, takes some 1.1-1.25 times as long as A or C of its problem: ordered by weight
  // alone, B runs of light problems came last, and on 60 problems of ~800 transfers at 15 workers
  // a worker idled 6 ms on average at the loop's end; now 2 ms. The runs of a heavy problem, one
  // of a few that fill the budget, stay together in the order A, B, C: with the B runs of a 20 MB
  // snapshot's giant problems first, the peak at 15 workers grew by a tenth.
  const auto expected_cost = [&](std::size_t k) {
    const std::uint64_t weight = problem_weights[k / 3];
    if (weight >= in_flight_weight / 8) return weight;
    return k % 3 == static_cast<std::size_t>(AuditRun::B) ? weight + weight / 5 : weight;
  };
  std::ranges::stable_sort(order, [&](std::size_t x, std::size_t y) {
    return expected_cost(x) > expected_cost(y);
  });
  std::vector<std::uint64_t> weights(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) weights[k] = problem_weights[order[k] / 3];

  std::atomic<std::size_t> first_failed{no_failure};
  const std::array<SchedulePriority, 3> priorities = {run_a, run_b, run_c};
  run_weighted(weights, in_flight_weight, [&](std::size_t k) {
    const std::size_t p = order[k] / 3;
    const std::size_t run = order[k] % 3;
    ProblemRuns& audit = audits[p];
    RunOutcome& outcome = audit.runs[run];
    if (p > first_failed.load(std::memory_order_relaxed) ||
        run > audit.first_failed_run.load(std::memory_order_relaxed)) {
      outcome.skipped = true;
    } else {
      auto phase = scheduled_and_validated(tile_count, problems[p], priorities[run]);
      if (phase) {
        outcome.metric = phase_metric(*phase);
        outcome.phase = std::move(*phase);
      } else {
        outcome.error = std::move(phase).error();
        std::size_t first = audit.first_failed_run.load(std::memory_order_relaxed);
        while (run < first && !audit.first_failed_run.compare_exchange_weak(
                                  first, run, std::memory_order_relaxed)) {
        }
      }
    }
    if (audit.remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The last run of the problem to end decides it, from the runs in the order A, B, C.
    for (auto& ended : audit.runs) {
      // A run skipped before the first failing one means a lower problem failed: this one's
      // outcome is not reported.
      if (ended.skipped) return;
      if (!ended.error) continue;
      audit.error = std::move(ended.error);
      std::size_t lowest = first_failed.load(std::memory_order_relaxed);
      while (p < lowest && !first_failed.compare_exchange_weak(lowest, p)) {
      }
      for (auto& released : audit.runs) released.phase.reset();
      return;
    }
    audit.kept = kept_problem(audit.runs);
  });
  if (const std::size_t failed = first_failed.load(); failed != no_failure) {
    return std::unexpected(std::move(*audits[failed].error));
  }
  std::vector<KeptProblem> kept;
  kept.reserve(audits.size());
  for (auto& audit : audits) kept.push_back(std::move(audit.kept));
  return kept;
}

// The three configuration objects' figures: the table layout and the per-tile sums of every
// configuration, over blocks of tiles side by side. Each configuration's error is its lowest
// failing tile's, as if its tiles were laid out in order.
std::expected<std::string, ToolError> report_text(std::uint16_t tile_count,
                                                  const std::vector<KeptProblem>& kept) {
  std::array<std::vector<const PhysicalExchangePhase*>, 3> phases;
  for (std::size_t configuration = 0; configuration < 3; ++configuration) {
    phases[configuration].reserve(kept.size());
    for (const auto& problem : kept) {
      const auto run = static_cast<std::size_t>(problem.picks[configuration]);
      phases[configuration].push_back(&*problem.runs[run]);
    }
  }
  // Configurations that picked the same phase of every problem have the same figures and text
  // (the original and current ones often do): each is laid out once, by its first holder.
  std::array<std::size_t, 3> same_as{};
  std::vector<std::size_t> distinct;
  for (std::size_t configuration = 0; configuration < 3; ++configuration) {
    same_as[configuration] = configuration;
    for (const std::size_t earlier : distinct) {
      if (phases[earlier] == phases[configuration]) same_as[configuration] = earlier;
    }
    if (same_as[configuration] == configuration) distinct.push_back(configuration);
  }
  const std::size_t tiles_per_block = std::clamp<std::size_t>(
      rows_per_block / std::max<std::size_t>(kept.size(), 1), 1, max_tiles_per_block);
  const std::size_t blocks = (tile_count + tiles_per_block - 1) / tiles_per_block;
  std::vector<std::expected<std::uint32_t, zelk_codegen::tile::TileLoweringError>> shared(
      3 * blocks, 0u);
  std::array<std::vector<std::uint64_t>, 3> unshared;
  for (const std::size_t configuration : distinct) unshared[configuration].assign(tile_count, 0);
  std::vector<std::uint64_t> weights(distinct.size() * blocks, 1);
  run_weighted(weights, weights.size(), [&](std::size_t k) {
    const std::size_t configuration = distinct[k / blocks];
    const auto first = static_cast<std::uint16_t>(k % blocks * tiles_per_block);
    const auto end =
        static_cast<std::uint16_t>(std::min<std::size_t>(tile_count, first + tiles_per_block));
    const auto& listed = phases[configuration];
    std::vector<std::uint64_t>& sums = unshared[configuration];
    for (const PhysicalExchangePhase* phase : listed) {
      zelk_support::check(phase->programs.size() == tile_count,
                          "a validated phase has one program per tile");
      for (std::size_t t = first; t < end; ++t) sums[t] += word_bytes * phase->programs[t].size();
    }
    shared[configuration * blocks + k % blocks] =
        zelk_codegen::tile::compact_exchange_table_bytes_of_tiles(listed, first, end, tile_count);
  });

  std::array<std::string, 3> objects;
  for (std::size_t configuration = 0; configuration < 3; ++configuration) {
    const std::size_t laid_out = same_as[configuration];
    std::uint32_t largest = 0;
    for (std::size_t block = 0; block < blocks; ++block) {
      auto& bytes = shared[laid_out * blocks + block];
      if (!bytes) return std::unexpected(ToolError(bytes.error()));
      largest = std::max(largest, *bytes);
    }
    if (laid_out != configuration) continue;
    std::string& text = objects[configuration];
    std::size_t length = 64 + 21 * tile_count;
    for (const auto& problem : kept) {
      length += problem.texts[static_cast<std::size_t>(problem.picks[configuration])].size() + 1;
    }
    text.reserve(length);
    text += "{\"phases\":[";
    for (std::size_t p = 0; p < kept.size(); ++p) {
      if (p > 0) text += ',';
      text += kept[p].texts[static_cast<std::size_t>(kept[p].picks[configuration])];
    }
    text += "],\"shared_max_bytes\":";
    append_number(text, largest);
    text += ",\"unshared_tile_bytes\":[";
    for (std::size_t t = 0; t < tile_count; ++t) {
      if (t > 0) text += ',';
      append_number(text, unshared[configuration][t]);
    }
    text += "]}";
  }
  const auto object = [&](std::size_t configuration) -> const std::string& {
    return objects[same_as[configuration]];
  };
  // The top level's keys in byte order: "b1024", "current", "original".
  std::string report;
  report.reserve(object(0).size() + object(1).size() + object(2).size() + 40);
  report += "{\"b1024\":";
  report += object(2);
  report += ",\"current\":";
  report += object(1);
  report += ",\"original\":";
  report += object(0);
  report += '}';
  return report;
}

// The snapshot parsed in pieces on the workers, for a regular file that the writers laid out as
// usual: the serial read of a snapshot of some megabytes is a tenth of a short audit on many
// workers. Nothing when there is one worker, the input is not a regular file of at most
// max_bytes_read_in_pieces, or the pieces do not make up the document; the caller then reads it
// in one pass, which also finds its error. The pieces read by position: the input's own offset
// stays at the start.
std::optional<zelk_codegen::exchange::ExchangeScheduleSnapshot> snapshot_read_in_pieces(
    const zelk_support::BufferedReader& input) {
  const std::size_t workers = worker_count();
  const int fd = input.file_descriptor();
  struct stat file {};
  if (workers < 2 || fd < 0 || fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) ||
      static_cast<std::uint64_t>(file.st_size) > max_bytes_read_in_pieces) {
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(file.st_size);
  const std::size_t pieces =
      std::clamp<std::uint64_t>(size / min_bytes_per_piece, 1, pieces_per_worker * workers);
  return zelk_codegen::exchange::read_snapshot_in_pieces(
      fd, size, pieces, [](std::size_t count, const std::function<void(std::size_t)>& read_piece) {
        run_weighted(std::vector<std::uint64_t>(count, 1), count, read_piece);
      });
}

// What the audit has built and the report no longer needs, kept until the process ends: its
// release would only delay the exit. Reachable from here, so leak checkers see nothing lost.
std::shared_ptr<void>* left_for_exit = new std::shared_ptr<void>();

}  // namespace

PhaseMetric phase_metric(const PhysicalExchangePhase& phase) {
  zelk_support::check(!phase.programs.empty(), "a validated phase has a program row");
  PhaseMetric metric{.horizon = phase.horizon};
  for (const auto& program : phase.programs) {
    metric.max = std::max(metric.max, program.size());
    metric.sum += program.size();
  }
  return metric;
}

AuditRun select_original_phase(const PhaseMetric& a, const PhaseMetric& b) {
  return b.horizon < a.horizon && b.max <= a.max && b.sum <= a.sum ? AuditRun::B : AuditRun::A;
}

AuditRun select_current_phase(const PhaseMetric& a, const PhaseMetric& b, const PhaseMetric& c) {
  const std::array<std::pair<AuditRun, const PhaseMetric*>, 3> candidates = {
      {{AuditRun::A, &a}, {AuditRun::C, &c}, {AuditRun::B, &b}}};
  AuditRun best = AuditRun::A;
  const PhaseMetric* best_metric = &a;
  for (const auto& [run, metric] : candidates) {
    // Strictly smaller only: on equal metrics the earlier candidate stays.
    if (metric->max <= a.max && metric->sum <= a.sum && *metric < *best_metric) {
      best = run;
      best_metric = metric;
    }
  }
  return best;
}

std::expected<std::string, ToolError> schedule_audit(zelk_support::BufferedReader input) {
  // The workers start while the snapshot is read. A longer read comes with loops far longer
  // than what a late start costs them.
  wake_worker_pool(workers_awake_for);
  auto read = snapshot_read_in_pieces(input);
  // The workers that read pieces, or tried to, would go to sleep before the next step.
  wake_worker_pool(workers_awake_for);
  auto snapshot = read ? std::expected<zelk_codegen::exchange::ExchangeScheduleSnapshot,
                                       zelk_codegen::exchange::SnapshotReadError>(std::move(*read))
                       : zelk_codegen::exchange::read_snapshot(input);
  {
    // The input is released as soon as the snapshot is read.
    const zelk_support::BufferedReader released = std::move(input);
  }
  if (!snapshot) return std::unexpected(ToolError(snapshot.error()));
  const std::uint16_t tile_count = snapshot->tile_count;
  auto kept = audit_problems(tile_count, snapshot->phases);
  if (!kept) return std::unexpected(std::move(kept).error());
  // Between the two loops the workers would go to sleep.
  wake_worker_pool(workers_awake_for);
  auto report = report_text(tile_count, *kept);
  struct Built {
    zelk_codegen::exchange::ExchangeScheduleSnapshot snapshot;
    std::vector<KeptProblem> kept;
  };
  *left_for_exit = std::make_shared<Built>(std::move(*snapshot), std::move(*kept));
  return report;
}

}  // namespace meridel_audit
