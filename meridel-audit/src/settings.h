// Process-wide settings of the worker pool and the sources of its default worker count. The
// parsers are pure so that each rule can be tested on its own; the readers touch the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace meridel_audit {

/// The pool never runs more workers than this; a larger count is cut down to it.
constexpr std::size_t max_worker_count = 65535;
/// Stack bytes of each worker thread unless MERIDEL_MIN_STACK says otherwise.
constexpr std::size_t default_worker_stack_bytes = std::size_t{2} << 20;

/// The worker count that the two settings ask for, or nothing for the default. `threads` is
/// MERIDEL_NUM_THREADS and `legacy` MERIDEL_NUM_CPUS (nothing when unset or not UTF-8): a positive
/// number in `threads` wins, 0 asks for the default, and anything else defers to `legacy`, where
/// only a positive number counts. Numbers are unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> requested_worker_count(std::optional<std::string_view> threads,
                                                    std::optional<std::string_view> legacy);

/// Worker stack bytes for the MERIDEL_MIN_STACK value (nothing when unset or not UTF-8): the
/// number, or default_worker_stack_bytes when unset or not a number.
std::uint64_t requested_worker_stack_bytes(std::optional<std::string_view> value);

/// The worker count of the run: the settings' count or else default_worker_count(), at most
/// max_worker_count. Reads the environment (and for the default, the system) once.
std::size_t worker_count();
/// The worker stack size of the run, read once.
std::size_t worker_stack_bytes();

/// CPUs in the process's affinity set, limited by its cgroup CPU quota; 1 when unknown.
std::size_t default_worker_count();
/// The CPUs of the process's affinity set in ascending order; empty when it cannot be read.
std::vector<int> affinity_cpus();

/// Where a cgroup's CPU controller lives: the path of the process's cgroup within its hierarchy.
/// From /proc/self/cgroup: `v2` picks the "0::" line, otherwise the v1 line whose controller list
/// holds "cpu". Nothing when there is no such line.
std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup, bool v2);

/// A mounted cgroup hierarchy: the hierarchy path it shows (`root`) and where it is mounted.
struct CgroupMount {
  std::string root;
  std::string mount_point;
  friend bool operator==(const CgroupMount&, const CgroupMount&) = default;
};

/// The first cgroup2 mount (`v2`) or the first v1 cgroup mount with the "cpu" controller in
/// /proc/self/mountinfo, with octal escapes (\040 for a blank) undone.
std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, bool v2);

/// The directory of `path` under `mount`, or nothing when the mount does not show that path.
std::optional<std::string> cgroup_directory(const CgroupMount& mount, std::string_view path);

/// The CPU limit of a cgroup v2 "cpu.max" file ("<quota> <period>"): ceil(quota / period), at
/// least 1; nothing for "max" (no limit) or malformed text.
std::optional<std::uint64_t> cpu_max_limit(std::string_view cpu_max);

/// The CPU limit of cgroup v1 "cpu.cfs_quota_us" and "cpu.cfs_period_us" contents, as above;
/// nothing for a negative quota (no limit) or malformed text.
std::optional<std::uint64_t> cfs_quota_limit(std::string_view quota, std::string_view period);

}  // namespace meridel_audit
