// Pure compute split over threads, as a yardstick for the audit's parallel speedup: what the
// machine gives N threads right now when they share nothing, neither memory nor locks.
// spin_anchor <threads> <tasks> <steps per task> runs the tasks, each a chain of dependent
// xorshift steps in registers, on the threads taking them one at a time like the audit's workers
// take problems, and prints the combined checksum so that no step can be dropped.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "zelk_support/env.h"

namespace {

std::uint64_t spin(std::uint64_t seed, std::uint64_t steps) {
  std::uint64_t x = seed | 1;
  for (std::uint64_t i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

int usage() {
  std::fputs("usage: spin_anchor <threads> <tasks> <steps per task>\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  const auto threads = zelk_support::parse_unsigned(argv[1]);
  const auto tasks = zelk_support::parse_unsigned(argv[2]);
  const auto steps = zelk_support::parse_unsigned(argv[3]);
  if (!threads || !tasks || !steps || *threads == 0 || *threads > 1024) return usage();

  std::atomic<std::uint64_t> next{0};
  std::vector<std::uint64_t> sums(*threads, 0);
  std::vector<std::thread> pool;
  for (std::uint64_t t = 0; t < *threads; ++t) {
    pool.emplace_back([&, t] {
      std::uint64_t sum = 0;
      for (std::uint64_t task; (task = next.fetch_add(1)) < *tasks;) sum += spin(task, *steps);
      sums[t] = sum;
    });
  }
  std::uint64_t total = 0;
  for (std::uint64_t t = 0; t < *threads; ++t) {
    pool[t].join();
    total += sums[t];
  }
  std::printf("%llu\n", static_cast<unsigned long long>(total));
  return 0;
}
