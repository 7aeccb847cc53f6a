#include "worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process_start.h"
#include "settings.h"

namespace {

using meridel_audit::parallel_for_each_index;
using meridel_audit::parallel_map_indices;

TEST(WorkerPool, GathersResultsInIndexOrder) {
  for (std::size_t n : {0u, 1u, 2u, 257u}) {
    SCOPED_TRACE(n);
    auto squares = parallel_map_indices(
        n, [](std::size_t i) -> std::expected<std::size_t, std::string> { return i * i; });
    ASSERT_TRUE(squares.has_value());
    ASSERT_EQ(squares->size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*squares)[i], i * i);
  }
}

TEST(WorkerPool, ReturnsTheErrorOfAFailedTask) {
  auto ran = parallel_for_each_index(100, [](std::size_t i) -> std::expected<void, std::string> {
    if (i == 37) return std::unexpected("task 37 failed");
    return {};
  });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "task 37 failed");
}

TEST(WorkerPool, ReturnsOneOfSeveralFailures) {
  auto ran = parallel_map_indices(64, [](std::size_t i) -> std::expected<int, std::string> {
    if (i % 2 == 1) return std::unexpected("odd " + std::to_string(i));
    return 0;
  });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().rfind("odd ", 0), 0u);
}

TEST(WorkerPool, SkipsTasksNotStartedAfterAFailure) {
  std::atomic<std::size_t> started{0};
  constexpr std::size_t n = 100000;
  auto ran = parallel_for_each_index(n, [&](std::size_t) -> std::expected<void, int> {
    started.fetch_add(1);
    return std::unexpected(1);
  });
  ASSERT_FALSE(ran.has_value());
  // Every worker may start one task before it sees the stop; far fewer than n start.
  EXPECT_LT(started.load(), n / 2);
}

TEST(WorkerPool, WeightedTasksAllRunOnceWithinTheBudget) {
  // Heaviest first, as the audit orders them; the heaviest alone exceeds the budget.
  const std::vector<std::uint64_t> weights = {12, 7, 7, 5, 3, 3, 2, 1, 1, 1, 1, 0};
  constexpr std::uint64_t budget = 10;
  std::mutex lock;
  std::uint64_t running = 0;
  std::uint64_t most = 0;
  std::size_t alone_over_budget = 0;
  std::vector<int> runs(weights.size(), 0);
  meridel_audit::run_weighted(weights, budget, [&](std::size_t i) {
    {
      std::lock_guard held(lock);
      ++runs[i];
      running += weights[i];
      if (weights[i] > budget && running == weights[i]) ++alone_over_budget;
      if (weights[i] <= budget) most = std::max(most, running);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard held(lock);
    running -= weights[i];
  });
  EXPECT_EQ(runs, std::vector<int>(weights.size(), 1));
  EXPECT_LE(most, budget);
  EXPECT_EQ(alone_over_budget, 1u);
  meridel_audit::run_weighted({}, budget, [](std::size_t) { ADD_FAILURE(); });
}

}  // namespace

namespace {

// The settings are read once per process, so these tests run in freshly started children.
class WorkerPoolDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[gnu::noinline]] unsigned recurse(unsigned depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == UINT_MAX) return 0;
  return recurse(depth + 1) + static_cast<unsigned>(frame[0]);
}

TEST_F(WorkerPoolDeathTest, RunsNoMoreThreadsThanTheSettingAsks) {
  auto distinct_threads = [] {
    setenv("MERIDEL_NUM_THREADS", "2", 1);
    std::mutex lock;
    std::set<std::thread::id> seen;
    auto ran = parallel_for_each_index(64, [&](std::size_t) -> std::expected<void, int> {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const std::lock_guard guard(lock);
      seen.insert(std::this_thread::get_id());
      return {};
    });
    std::exit(ran ? static_cast<int>(seen.size()) : 100);
  };
  EXPECT_EXIT(
      distinct_threads(),
      [](int status) {
        return WIFEXITED(status) && WEXITSTATUS(status) >= 1 && WEXITSTATUS(status) <= 2;
      },
      "");
}

// Keeps the process on the first `cpus` CPUs it may use.
void restrict_to_cpus(int cpus) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) std::exit(102);
  cpu_set_t kept;
  CPU_ZERO(&kept);
  for (int cpu = 0, left = cpus; cpu < CPU_SETSIZE && left > 0; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &kept);
      --left;
    }
  }
  if (sched_setaffinity(0, sizeof kept, &kept) != 0) std::exit(102);
}

// Runs `n` tasks which each call `on_start` and then wait, up to a long deadline, until all `n`
// have started: every one of them then needs a thread of its own. Whether the loop ran.
bool run_tasks_meeting(std::size_t n, const std::function<void()>& on_start) {
  std::atomic<std::size_t> started{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto ran = parallel_for_each_index(n, [&](std::size_t) -> std::expected<void, int> {
    on_start();
    started.fetch_add(1);
    while (started.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  });
  return ran.has_value();
}

// Exits with the number of threads that ran `n` meeting tasks.
[[noreturn]] void exit_with_threads_meeting(std::size_t n) {
  std::mutex lock;
  std::set<std::thread::id> seen;
  const bool ran = run_tasks_meeting(n, [&] {
    const std::lock_guard guard(lock);
    seen.insert(std::this_thread::get_id());
  });
  std::exit(ran ? static_cast<int>(seen.size()) : 100);
}

TEST_F(WorkerPoolDeathTest, RunsAsManyWorkersAsTheSettingAsksWhateverTheCpus) {
  struct Case {
    const char* name;
    int cpus;
    const char* threads;  // nullptr: unset
    int workers;
  };
  const Case cases[] = {
      {"more than the CPUs", 1, "8", 8},
      {"far more than the CPUs", 2, "40", 40},
      {"default", 2, nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          restrict_to_cpus(c.cpus);
          if (c.threads != nullptr) setenv("MERIDEL_NUM_THREADS", c.threads, 1);
          exit_with_threads_meeting(static_cast<std::size_t>(c.workers));
        },
        testing::ExitedWithCode(c.workers), "");
  }
}

// Exits with the number of distinct CPUs that the threads running `n` meeting tasks are each
// pinned to alone; 0 when none is. A loop runs first: the calling thread is pinned only once it
// has asked for the workers.
[[noreturn]] void exit_with_pinned_cpus_of_threads_meeting(std::size_t n) {
  if (!run_tasks_meeting(n, [] {})) std::exit(100);
  std::mutex lock;
  std::set<int> pinned;
  const bool ran = run_tasks_meeting(n, [&] {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (sched_getaffinity(0, sizeof mine, &mine) != 0 || CPU_COUNT(&mine) != 1) return;
    const std::lock_guard guard(lock);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mine)) pinned.insert(cpu);
    }
  });
  std::exit(ran ? static_cast<int>(pinned.size()) : 100);
}

// A pool exactly as wide as the process's CPUs puts each thread on a CPU of its own; any other
// width leaves the threads where the system puts them.
TEST_F(WorkerPoolDeathTest, PinsEachThreadToItsOwnCpuOnlyWhenThePoolIsAsWideAsTheCpus) {
  struct Case {
    const char* name;
    int cpus;
    const char* threads;
    int pinned;
  };
  const Case cases[] = {
      {"as wide as the CPUs", 2, "2", 2},
      {"narrower than the CPUs", 3, "2", 0},
      {"wider than the CPUs", 2, "4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (meridel_audit::affinity_cpus().size() < static_cast<std::size_t>(c.cpus)) continue;
    EXPECT_EXIT(
        {
          restrict_to_cpus(c.cpus);
          setenv("MERIDEL_NUM_THREADS", c.threads, 1);
          exit_with_pinned_cpus_of_threads_meeting(std::stoul(c.threads));
        },
        testing::ExitedWithCode(c.pinned), "");
  }
}

// Workers kept awake for a loop give way to it as soon as it starts, long before their bound: a
// loop whose tasks each wait for all of them gets every worker, and twice in a row.
TEST_F(WorkerPoolDeathTest, AwakeWorkersTakeTheNextLoop) {
  auto two_loops_after_waking = [] {
    setenv("MERIDEL_NUM_THREADS", "4", 1);
    constexpr std::size_t n = 4;
    std::size_t fewest = n;
    for (int loop = 0; loop < 2; ++loop) {
      meridel_audit::wake_worker_pool(std::chrono::minutes(10));
      std::mutex lock;
      std::set<std::thread::id> seen;
      std::atomic<std::size_t> started{0};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      const std::vector<std::uint64_t> weights(n, 1);
      meridel_audit::run_weighted(weights, n, [&](std::size_t) {
        {
          const std::lock_guard guard(lock);
          seen.insert(std::this_thread::get_id());
        }
        started.fetch_add(1);
        while (started.load() < n && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      fewest = std::min(fewest, seen.size());
    }
    std::exit(static_cast<int>(fewest));
  };
  EXPECT_EXIT(two_loops_after_waking(), testing::ExitedWithCode(4), "");
}

TEST_F(WorkerPoolDeathTest, WorkerStackOverflowIsNamed) {
  auto overflow_on_a_worker = [] {
    setenv("MERIDEL_NUM_THREADS", "2", 1);
    setenv("MERIDEL_MIN_STACK", "262144", 1);
    // Both tasks wait until both run, so one of them is on a worker thread.
    std::atomic<int> running{0};
    auto ran = parallel_for_each_index(2, [&](std::size_t) -> std::expected<void, int> {
      running.fetch_add(1);
      while (running.load() < 2) std::this_thread::yield();
      if (getpid() != gettid()) return std::expected<void, int>(std::unexpected(int(recurse(0))));
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    std::exit(ran ? 0 : 1);
  };
  EXPECT_EXIT(overflow_on_a_worker(), testing::KilledBySignal(SIGABRT),
              "thread '<unnamed>' has overflowed its stack");
}

TEST_F(WorkerPoolDeathTest, AWorkerTheSystemRefusesIsACrash) {
  auto unstartable_workers = [] {
    meridel_audit::report_uncaught_exceptions();
    setenv("MERIDEL_NUM_THREADS", "4", 1);
    setenv("MERIDEL_MIN_STACK", "1152921504606846976", 1);  // 2^60 bytes: no thread gets that
    // Slow enough that the refused thread creation is met before the loop could end alone.
    auto ran = parallel_for_each_index(64, [](std::size_t) -> std::expected<void, int> {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return {};
    });
    std::exit(ran ? 0 : 1);
  };
  EXPECT_EXIT(unstartable_workers(), testing::ExitedWithCode(101),
              "internal error: .*pthread_create");
}

}  // namespace
