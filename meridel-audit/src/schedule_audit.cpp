// The schedule audit: three scheduler runs per problem, the picks of the report and its figures.
#include "schedule_audit.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "json_writer.h"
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

// The report's configurations, by their place in a problem's AuditedPhases.
constexpr std::array<std::string_view, 3> configuration_keys = {"original", "current", "b1024"};

constexpr std::uint64_t word_bytes = 4;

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

JsonValue phase_report(const PhysicalExchangePhase& phase) {
  JsonArray tile_bytes;
  tile_bytes.reserve(phase.programs.size());
  for (const auto& program : phase.programs) tile_bytes.emplace_back(word_bytes * program.size());
  return JsonObject{
      {"cycles", phase.horizon},
      {"phase", phase.phase},
      {"tile_bytes", std::move(tile_bytes)},
  };
}

std::expected<std::string, ToolError> json_text(const JsonValue& value) {
  auto text = write_compact_json(value);
  if (!text) return std::unexpected(ToolError(text.error()));
  return std::move(*text);
}

// Members given as text, by key; written in the writer's key order. The keys are the report's
// own and need no escaping.
using MemberTexts = std::map<std::string_view, std::string>;

std::string object_text(const MemberTexts& members) {
  std::size_t length = 2;
  for (const auto& [key, member] : members) length += key.size() + 4 + member.size();
  std::string text;
  text.reserve(length);
  text += '{';
  for (const auto& [key, member] : members) {
    if (text.size() > 1) text += ',';
    text += '"';
    text += key;
    text += "\":";
    text += member;
  }
  text += '}';
  return text;
}

// The configuration object's text. Each phase object becomes text on its own: as one value, the
// report would hold a value per tile and phase, many times the size of its text.
std::expected<std::string, ToolError> configuration_report(
    std::uint16_t tile_count, const std::vector<PhysicalExchangePhase>& phases) {
  std::vector<std::uint64_t> unshared(tile_count, 0);
  for (const auto& phase : phases) {
    zelk_support::check(phase.programs.size() == tile_count,
                        "a validated phase has one program per tile");
    for (std::size_t t = 0; t < tile_count; ++t) {
      unshared[t] += word_bytes * phase.programs[t].size();
    }
  }
  auto shared = zelk_codegen::tile::compact_exchange_table_bytes(phases, tile_count, tile_count);
  if (!shared) return std::unexpected(ToolError(shared.error()));
  std::string phase_reports = "[";
  for (const auto& phase : phases) {
    auto text = json_text(phase_report(phase));
    if (!text) return std::unexpected(std::move(text).error());
    if (phase_reports.size() > 1) phase_reports += ',';
    phase_reports += *text;
  }
  phase_reports += ']';
  auto shared_text = json_text(*shared);
  if (!shared_text) return std::unexpected(std::move(shared_text).error());
  auto unshared_text = json_text(JsonArray(unshared.begin(), unshared.end()));
  if (!unshared_text) return std::unexpected(std::move(unshared_text).error());
  return object_text({
      {"phases", std::move(phase_reports)},
      {"shared_max_bytes", std::move(*shared_text)},
      {"unshared_tile_bytes", std::move(*unshared_text)},
  });
}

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

std::expected<AuditedPhases, ToolError> audit_problem(std::uint16_t tile_count,
                                                      const ExchangeScheduleProblem& problem) {
  auto a = scheduled_and_validated(tile_count, problem, run_a);
  if (!a) return std::unexpected(std::move(a).error());
  auto b = scheduled_and_validated(tile_count, problem, run_b);
  if (!b) return std::unexpected(std::move(b).error());
  auto c = scheduled_and_validated(tile_count, problem, run_c);
  if (!c) return std::unexpected(std::move(c).error());
  const PhaseMetric metric_a = phase_metric(*a);
  const PhaseMetric metric_b = phase_metric(*b);
  const PhaseMetric metric_c = phase_metric(*c);
  const auto phase_of = [&](AuditRun run) -> const PhysicalExchangePhase& {
    switch (run) {
      case AuditRun::A:
        return *a;
      case AuditRun::B:
        return *b;
      case AuditRun::C:
        return *c;
    }
    zelk_support::unreachable("AuditRun has an unknown value");
  };
  PhysicalExchangePhase original = phase_of(select_original_phase(metric_a, metric_b));
  PhysicalExchangePhase current = phase_of(select_current_phase(metric_a, metric_b, metric_c));
  return AuditedPhases{std::move(original), std::move(current), std::move(*b)};
}

std::expected<std::string, ToolError> schedule_audit(zelk_support::BufferedReader input) {
  auto snapshot = zelk_codegen::exchange::read_snapshot(input);
  {
    // The input is released as soon as the snapshot is read.
    const zelk_support::BufferedReader released = std::move(input);
  }
  if (!snapshot) return std::unexpected(ToolError(snapshot.error()));
  const std::uint16_t tile_count = snapshot->tile_count;
  const auto& problems = snapshot->phases;

  auto audited = parallel_map_indices(
      problems.size(), [&](std::size_t i) { return audit_problem(tile_count, problems[i]); });
  if (!audited) return std::unexpected(std::move(audited).error());

  MemberTexts report;
  for (std::size_t configuration = 0; configuration < configuration_keys.size(); ++configuration) {
    // The problems' phases are not needed after their configuration's report, so they are moved.
    std::vector<PhysicalExchangePhase> phases;
    phases.reserve(audited->size());
    for (auto& picks : *audited) phases.push_back(std::move(picks[configuration]));
    auto object = configuration_report(tile_count, phases);
    if (!object) return std::unexpected(std::move(object).error());
    report.emplace(configuration_keys[configuration], std::move(*object));
  }
  return object_text(report);
}

}  // namespace meridel_audit
