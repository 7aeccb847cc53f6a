// Worker-pool settings from the environment, and the CPU count the process may use.
#include "settings.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "zelk_support/buffered_reader.h"
#include "zelk_support/env.h"

namespace meridel_audit {
namespace {

// Returns a view into `text`, so the result lives no longer than the characters behind it. Once a
// non-blank is found, the search from the end finds one too, so its result needs no check.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) + 1 - first);
}

// Splits off the text before `separator` (all of it when there is none).
std::string_view take_until(std::string_view& text, char separator) {
  // Without a separator `at` is npos: substr then takes everything and `text` becomes empty, which
  // is what ends the callers' loops. Otherwise the separator is dropped: "cpu,cpuacct" gives "cpu"
  // and leaves "cpuacct".
  const auto at = text.find(separator);
  const std::string_view head = text.substr(0, at);
  text.remove_prefix(at == std::string_view::npos ? text.size() : at + 1);
  return head;
}

// Compares whole entries, so "cpu" is not found in "cpuset,cpuacct". The list is a by-value view,
// so consuming it leaves the caller's view as it was.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    if (take_until(list, ',') == token) return true;
  }
  return false;
}

// mountinfo writes blanks, tabs, line feeds and backslashes in paths as three-digit octal.
std::string unescape_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto a = text[i + 1], b = text[i + 2], c = text[i + 3];
      // A first digit of at most 3 keeps the value within one byte: \377 is 255. \040 gives 0 * 64
      // + 4 * 8 + 0 = 32, a space.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        // The loop's own increment skips the fourth character of the escape.
        i += 3;
        continue;
      }
    }
    // A backslash that does not start a full escape is kept as it stands.
    out.push_back(text[i]);
  }
  return out;
}

// CPUs that a quota amounts to, rounded up and at least 1: 150000 / 100000 gives 2, 50000 / 100000
// gives 1. Adding the remainder's carry afterwards avoids the overflow that quota + period - 1
// could hit. A zero period counts as no limit.
std::optional<std::uint64_t> ceil_ratio(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return std::nullopt;
  return std::max<std::uint64_t>(1, quota / period + (quota % period != 0));
}

std::optional<std::string> read_small_file(const std::string& path) {
  auto reader = zelk_support::BufferedReader::open(path.c_str());
  if (!reader) return std::nullopt;
  std::vector<unsigned char> bytes;
  if (!reader->read_to_end(bytes)) return std::nullopt;
  return std::string(bytes.begin(), bytes.end());
}

// An absent value means no limit, so it never wins over a present one.
std::optional<std::uint64_t> min_limit(std::optional<std::uint64_t> a,
                                       std::optional<std::uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// The tightest limit on `directory` and its ancestors up to the mount point: a parent's quota
// caps its children too.
template <class ReadLimit>
std::optional<std::uint64_t> hierarchy_limit(std::string directory, const std::string& mount_point,
                                             ReadLimit read_limit) {
  std::optional<std::uint64_t> limit;
  for (;;) {
    // For mount point /sys/fs/cgroup and directory /sys/fs/cgroup/a/b this reads b, then a, then
    // the mount point itself. Comparing lengths is enough to stop there because cgroup_directory
    // builds the directory by appending to the mount point; that also guarantees the slash that
    // the resize cuts at.
    limit = min_limit(limit, read_limit(directory));
    if (directory.size() <= mount_point.size()) return limit;
    directory.resize(directory.find_last_of('/'));
  }
}

// The process's CPU limit in one cgroup version. Any step that fails, such as an unreadable file,
// no matching line or a path outside the mount, yields no limit rather than an error, so the
// caller falls back to the affinity count.
std::optional<std::uint64_t> cgroup_cpu_limit(bool v2) {
  const auto cgroups = read_small_file("/proc/self/cgroup");
  const auto mounts = read_small_file("/proc/self/mountinfo");
  if (!cgroups || !mounts) return std::nullopt;
  const auto path = cgroup_path(*cgroups, v2);
  const auto mount = cgroup_mount(*mounts, v2);
  if (!path || !mount) return std::nullopt;
  auto directory = cgroup_directory(*mount, *path);
  if (!directory) return std::nullopt;
  return hierarchy_limit(std::move(*directory), mount->mount_point,
                         [v2](const std::string& dir) -> std::optional<std::uint64_t> {
                           if (v2) {
                             const auto cpu_max = read_small_file(dir + "/cpu.max");
                             return cpu_max ? cpu_max_limit(*cpu_max) : std::nullopt;
                           }
                           const auto quota = read_small_file(dir + "/cpu.cfs_quota_us");
                           const auto period = read_small_file(dir + "/cpu.cfs_period_us");
                           // Missing files mean no limit at this level; the walk still goes on to
                           // the parents.
                           if (!quota || !period) return std::nullopt;
                           return cfs_quota_limit(*quota, *period);
                         });
}

}  // namespace

std::optional<std::uint64_t> requested_worker_count(std::optional<std::string_view> threads,
                                                    std::optional<std::string_view> legacy) {
  if (threads) {
    if (const auto count = zelk_support::parse_unsigned(*threads)) {
      // An explicit 0 asks for the default count and also overrules `legacy`; text that does not
      // parse falls through to it.
      if (*count == 0) return std::nullopt;
      return count;
    }
  }
  if (legacy) {
    const auto count = zelk_support::parse_unsigned(*legacy);
    if (count && *count > 0) return count;
  }
  return std::nullopt;
}

// An absent or unparseable value gives the default; a number is returned unchanged, 0 included.
std::uint64_t requested_worker_stack_bytes(std::optional<std::string_view> value) {
  if (value) {
    if (const auto bytes = zelk_support::parse_unsigned(*value)) return *bytes;
  }
  return default_worker_stack_bytes;
}

std::size_t worker_count() {
  // Computed on the first call and kept, so later changes to the environment, affinity or quota
  // have no effect. The initialization of a local static is thread-safe.
  static const std::size_t count = [] {
    const auto threads = zelk_support::env_text("MERIDEL_NUM_THREADS");
    // The legacy setting counts only when the first one leaves the choice open.
    std::optional<std::string> legacy;
    if (!threads || !zelk_support::parse_unsigned(*threads)) {
      legacy = zelk_support::env_text("MERIDEL_NUM_CPUS");
    }
    const auto requested = requested_worker_count(threads, legacy);
    const std::uint64_t chosen = requested ? *requested : default_worker_count();
    // The cap applies to a requested count and to the default alike.
    return static_cast<std::size_t>(std::min<std::uint64_t>(chosen, max_worker_count));
  }();
  return count;
}

std::size_t worker_stack_bytes() {
  static const std::size_t bytes = [] {
    const auto requested =
        requested_worker_stack_bytes(zelk_support::env_text("MERIDEL_MIN_STACK"));
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(requested, std::numeric_limits<std::size_t>::max()));
  }();
  return bytes;
}

std::vector<int> affinity_cpus() {
  // Grow the set until the kernel's CPU mask fits in it.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return {};
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int got = sched_getaffinity(0, size, set);
    // Saved at once, since the allocations and CPU_FREE below may change errno.
    const int error = errno;
    std::vector<int> listed;
    if (got == 0) {
      for (int cpu = 0; cpu < cpus; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set)) listed.push_back(cpu);
      }
    }
    CPU_FREE(set);
    // EINVAL is how the kernel reports a mask too small for it, so that alone is worth a retry
    // with twice the size. Another error returns the still empty list, which default_worker_count
    // turns into one worker.
    if (got == 0 || error != EINVAL) return listed;
  }
  return {};
}

std::size_t default_worker_count() {
  const std::size_t cpus = affinity_cpus().size();
  if (cpus == 0) return 1;
  // Both versions are asked because a host can mount them side by side; the tighter limit counts.
  // With 16 CPUs in the affinity mask and a quota of 2 the result is 2. ceil_ratio never gives 0,
  // so at least one worker remains.
  const auto quota = min_limit(cgroup_cpu_limit(true), cgroup_cpu_limit(false));
  if (!quota) return cpus;
  return static_cast<std::size_t>(std::min<std::uint64_t>(cpus, *quota));
}

std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup, bool v2) {
  while (!proc_self_cgroup.empty()) {
    std::string_view line = take_until(proc_self_cgroup, '\n');
    // A line is "id:controllers:path". Two splits leave the rest as the path, so colons inside it
    // survive.
    const std::string_view id = take_until(line, ':');
    const std::string_view controllers = take_until(line, ':');
    if (line.empty()) continue;  // malformed: no path
    // The v2 entry has id 0 and no controllers, as in "0::/app"; a v1 entry is picked by its
    // controller list, as in "4:cpu,cpuacct:/app".
    if (v2 ? (id == "0" && controllers.empty()) : has_token(controllers, "cpu")) {
      return std::string(line);
    }
  }
  return std::nullopt;
}

std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, bool v2) {
  while (!mountinfo.empty()) {
    std::string_view line = take_until(mountinfo, '\n');
    // "id parent major:minor root mount-point options [optional...] - fstype source super-options"
    const auto dash = line.find(" - ");
    // The number of optional fields varies, so the line is cut at the dash first and each half is
    // read from its own start. Blanks within paths are escaped and cannot imitate the separator.
    if (dash == std::string_view::npos) continue;
    std::string_view head = line.substr(0, dash);
    std::string_view tail = line.substr(dash + 3);
    take_until(head, ' ');
    take_until(head, ' ');
    take_until(head, ' ');
    const std::string_view root = take_until(head, ' ');
    const std::string_view mount_point = take_until(head, ' ');
    const std::string_view fstype = take_until(tail, ' ');
    take_until(tail, ' ');
    const std::string_view super_options = trim(tail);
    // Each v1 hierarchy is a mount of its own, told apart by the controllers in its super options.
    const bool wanted =
        v2 ? fstype == "cgroup2" : fstype == "cgroup" && has_token(super_options, "cpu");
    if (wanted && !root.empty() && !mount_point.empty()) {
      // Unescaping has to wait until the fields are split, or a blank in a path would end its
      // field early.
      return CgroupMount{unescape_octal(root), unescape_octal(mount_point)};
    }
  }
  return std::nullopt;
}

// Translates a cgroup path into a directory under the mount, which may show just a subtree: with
// root /pod, mount point /sys/fs/cgroup and path /pod/app the result is /sys/fs/cgroup/app. A path
// outside the root has no directory here.
std::optional<std::string> cgroup_directory(const CgroupMount& mount, std::string_view path) {
  std::string_view relative = path;
  if (mount.root != "/") {
    if (!relative.starts_with(mount.root)) return std::nullopt;
    relative.remove_prefix(mount.root.size());
    if (!relative.empty() && relative.front() != '/') return std::nullopt;  // "/a" vs "/ab"
  }
  std::string directory = mount.mount_point;
  while (!directory.empty() && directory.back() == '/') directory.pop_back();
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  if (!relative.empty() && relative.front() != '/') directory.push_back('/');
  directory.append(relative);
  // Happens when the mount point is "/" and nothing is left of the path, since the trailing
  // slashes were stripped above.
  if (directory.empty()) return std::string(1, '/');
  return directory;
}

// The text is "quota period" in microseconds: "150000 100000" gives 2 CPUs, "max 100000" no limit.
std::optional<std::uint64_t> cpu_max_limit(std::string_view cpu_max) {
  std::string_view text = trim(cpu_max);
  const std::string_view quota = take_until(text, ' ');
  if (quota == "max") return std::nullopt;
  const auto quota_us = zelk_support::parse_unsigned(quota);
  const auto period_us = zelk_support::parse_unsigned(trim(text));
  if (!quota_us || !period_us) return std::nullopt;
  return ceil_ratio(*quota_us, *period_us);
}

std::optional<std::uint64_t> cfs_quota_limit(std::string_view quota, std::string_view period) {
  // An unlimited quota is -1, which is no unsigned number.
  const auto quota_us = zelk_support::parse_unsigned(trim(quota));
  const auto period_us = zelk_support::parse_unsigned(trim(period));
  // An unlimited quota and an unreadable number both end here as no limit.
  if (!quota_us || !period_us) return std::nullopt;
  return ceil_ratio(*quota_us, *period_us);
}

}  // namespace meridel_audit
