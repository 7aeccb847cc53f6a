/*
 * Checks how the worker settings and the Linux cgroup files are turned into thread counts, stack
 * sizes and CPU limits. The parsers take file contents as text, so the cases need no real cgroup.
 * For a limit, the steps chain: cgroup_path finds the process's group, cgroup_mount finds where
 * its hierarchy is mounted, cgroup_directory joins the two, and the quota parsers read the values
 * found there.
 */
#include "settings.h"

#include <gtest/gtest.h>

namespace {

using meridel_audit::CgroupMount;
using std::nullopt;

// A value that parses as a number decides, even 0, which means the default and stops the search.
// Text that is no number counts as unset and falls through to the legacy value. A leading plus is
// accepted; spaces and a minus are not.
TEST(WorkerSettings, ThreadCountWinsThenLegacyThenDefault) {
  struct Case {
    std::optional<std::string_view> threads;
    std::optional<std::string_view> legacy;
    std::optional<std::uint64_t> count;
  };
  const Case cases[] = {
      {"8", "3", 8},
      {"+8", nullopt, 8},
      {"0", "3", nullopt},  // 0: default, legacy unread
      {nullopt, "3", 3},
      {"x", "3", 3},
      {"-1", "+3", 3},
      {"", "3", 3},
      {" 8", "3", 3},
      {"99999999999999999999", "3", 3},  // overflow is not a number
      {nullopt, "0", nullopt},
      {nullopt, "x", nullopt},
      {nullopt, nullopt, nullopt},
      {"100000", nullopt, 100000},  // the cut to 65535 happens later, whatever the source
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.threads) + " " + testing::PrintToString(c.legacy));
    EXPECT_EQ(meridel_audit::requested_worker_count(c.threads, c.legacy), c.count);
  }
}

TEST(WorkerSettings, StackBytesDefaultToTwoMebibytes) {
  EXPECT_EQ(meridel_audit::requested_worker_stack_bytes(nullopt), 2097152u);
  EXPECT_EQ(meridel_audit::requested_worker_stack_bytes("8388608"), 8388608u);
  EXPECT_EQ(meridel_audit::requested_worker_stack_bytes("+65536"), 65536u);
  // Size suffixes are not understood, so 8M is no number and gives the default, not 8 bytes.
  EXPECT_EQ(meridel_audit::requested_worker_stack_bytes("8M"), 2097152u);
}

TEST(WorkerSettings, DefaultCountIsBetweenOneAndTheLimit) {
  // The count depends on the machine running the test, so just its bounds can be checked.
  const auto count = meridel_audit::default_worker_count();
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, meridel_audit::max_worker_count);
}

TEST(CgroupFiles, FindsTheProcessCgroupPath) {
  const std::string_view hybrid =
      "9:name=systemd:/\n4:memory:/job/7\n2:cpuacct:/\n1:cpu,cpuacct:/job/7\n0::/user.slice\n";
  // True selects the unified hierarchy, the line starting with 0::. False selects the line whose
  // comma-separated controller list has cpu as a whole entry.
  EXPECT_EQ(meridel_audit::cgroup_path(hybrid, true), "/user.slice");
  EXPECT_EQ(meridel_audit::cgroup_path(hybrid, false), "/job/7");
  EXPECT_EQ(meridel_audit::cgroup_path("0::/\n", false), nullopt);
  EXPECT_EQ(meridel_audit::cgroup_path("2:cpuacct:/a\n", false), nullopt);  // not "cpu" itself
  EXPECT_EQ(meridel_audit::cgroup_path("1:cpu:/a\n", true), nullopt);
  EXPECT_EQ(meridel_audit::cgroup_path("garbage\n", true), nullopt);
}

TEST(CgroupFiles, FindsTheMountOfTheHierarchy) {
  // Optional fields such as shared:5 vary in number, so the file system type has to be found after
  // the lone dash. The kernel writes a space in a path as \040, which must be decoded.
  const std::string_view mountinfo =
      "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "34 32 0:31 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
      "33 32 0:30 /job /sys/fs/cgroup/cpu\\040x rw,relatime shared:5 - cgroup cgroup rw,cpu\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  EXPECT_EQ(meridel_audit::cgroup_mount(mountinfo, true),
            (CgroupMount{"/", "/sys/fs/cgroup/unified"}));
  EXPECT_EQ(meridel_audit::cgroup_mount(mountinfo, false),
            (CgroupMount{"/job", "/sys/fs/cgroup/cpu x"}));
  EXPECT_EQ(meridel_audit::cgroup_mount("1 2 0:1 / /proc rw - proc proc rw\n", true), nullopt);
}

TEST(CgroupFiles, PlacesTheCgroupUnderItsMount) {
  const CgroupMount whole{"/", "/sys/fs/cgroup"};
  const CgroupMount part{"/job", "/sys/fs/cgroup/cpu"};
  EXPECT_EQ(meridel_audit::cgroup_directory(whole, "/"), "/sys/fs/cgroup");
  EXPECT_EQ(meridel_audit::cgroup_directory(whole, "/a/b"), "/sys/fs/cgroup/a/b");
  // The mount shows the hierarchy from /job down, so that root is removed from the group's path
  // before joining: /job/7 becomes /7.
  EXPECT_EQ(meridel_audit::cgroup_directory(part, "/job/7"), "/sys/fs/cgroup/cpu/7");
  EXPECT_EQ(meridel_audit::cgroup_directory(part, "/job"), "/sys/fs/cgroup/cpu");
  // /jobs/7 starts with the same characters but is not below /job; the match must end at a path
  // separator.
  EXPECT_EQ(meridel_audit::cgroup_directory(part, "/jobs/7"), nullopt);
  EXPECT_EQ(meridel_audit::cgroup_directory(part, "/other"), nullopt);
}

TEST(CgroupFiles, RoundsTheQuotaUpToWholeCpus) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> limit;
  };
  // Quota divided by period, rounded up and at least 1: 150000 / 100000 gives 2, and a zero quota
  // gives 1. A zero period or unreadable text means no limit.
  const Case cpu_max_cases[] = {
      {"max 100000\n", nullopt},
      {"200000 100000\n", 2},
      {"150000 100000\n", 2},
      {"50000 100000", 1},
      {"0 100000", 1},
      {"100000 0", nullopt},
      {"", nullopt},
      {"12 x", nullopt},
  };
  for (const auto& c : cpu_max_cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(meridel_audit::cpu_max_limit(c.text), c.limit);
  }
  // The older interface keeps quota and period in two files and uses -1 for no quota.
  EXPECT_EQ(meridel_audit::cfs_quota_limit("-1\n", "100000\n"), nullopt);
  EXPECT_EQ(meridel_audit::cfs_quota_limit("250000\n", "100000\n"), 3u);
  EXPECT_EQ(meridel_audit::cfs_quota_limit("100000", "100000"), 1u);
  EXPECT_EQ(meridel_audit::cfs_quota_limit("100000", ""), nullopt);
}

}  // namespace
