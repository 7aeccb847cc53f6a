// The oneTBB-backed worker pool.
#include "worker_pool.h"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "process_start.h"
#include "settings.h"
#include "zelk_support/check.h"

namespace meridel_audit {
namespace {

// Puts the calling thread on `cpu` alone. A failure leaves it where the system puts it: the
// placement changes how fast the pool runs, never what it computes.
void pin_to_cpu(int cpu) {
  const auto index = static_cast<std::size_t>(cpu);
  cpu_set_t* set = CPU_ALLOC(index + 1);
  if (set == nullptr) return;
  const std::size_t size = CPU_ALLOC_SIZE(index + 1);
  CPU_ZERO_S(size, set);
  CPU_SET_S(index, size, set);
  sched_setaffinity(0, size, set);
  CPU_FREE(set);
}

// A pool as wide as the CPUs the process may run on gets one CPU per thread, the calling thread
// on the first. Left to the system, threads woken together are often put on one CPU and moved
// apart only milliseconds later, and a worker that lands on a busy CPU starts its first task late:
// measured at 15 workers on 15 CPUs, the tasks of a short audit took 1.8-1.9 times their time on
// one worker, 1.45 times when pinned. A narrower pool is left unpinned, since several processes
// would then pin their threads to the same first CPUs and leave the others idle. A new thread
// starts with its creator's CPUs, and the calling thread creates the first workers: it is pinned
// only once it has asked for them, or they would all start queued on its CPU.
std::vector<int> cpus_to_pin(std::size_t workers) {
  std::vector<int> cpus = affinity_cpus();
  if (workers < 2 || cpus.size() != workers) cpus.clear();
  return cpus;
}

// Worker threads get the same stack-overflow message as the main thread, and a CPU of their own
// when the pool pins its threads.
class WorkerSetup : public tbb::task_scheduler_observer {
 public:
  WorkerSetup(tbb::task_arena& arena, std::vector<int> cpus)
      : tbb::task_scheduler_observer(arena), cpus_(std::move(cpus)) {
    observe(true);
  }
  void on_scheduler_entry(bool is_worker) override {
    thread_local bool guarded = false;
    if (is_worker && !guarded) {
      guarded = true;
      guard_thread_stack("<unnamed>");
      if (!cpus_.empty()) {
        const std::size_t k = next_worker_.fetch_add(1, std::memory_order_relaxed);
        pin_to_cpu(cpus_[1 + k % (cpus_.size() - 1)]);
      }
    }
  }
  // Pins the calling thread, once, when the pool pins its threads.
  void pin_calling_thread() {
    std::call_once(calling_thread_pinned_, [&] {
      if (!cpus_.empty()) pin_to_cpu(cpus_.front());
    });
  }

 private:
  const std::vector<int> cpus_;  // the calling thread's first, then the workers'; or none
  std::atomic<std::size_t> next_worker_{0};
  std::once_flag calling_thread_pinned_;
};

// Below this the threads cannot start; it is also the granularity the system wants.
std::size_t usable_stack_bytes(std::size_t requested) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t bytes = std::max(requested, static_cast<std::size_t>(PTHREAD_STACK_MIN));
  return bytes > SIZE_MAX - page ? SIZE_MAX / page * page : (bytes + page - 1) / page * page;
}

// The pool's controls and arena, never released: the pool lives as long as the process. Kept
// in globals so that leak checkers see them as reachable.
tbb::global_control* parallelism_control = nullptr;
tbb::global_control* stack_control = nullptr;
tbb::task_arena* arena = nullptr;
WorkerSetup* worker_setup = nullptr;

// Set while the workers are kept awake for the next loop; that loop clears it as it starts.
std::atomic<bool> keeping_awake{false};

void end_wake() { keeping_awake.store(false, std::memory_order_relaxed); }

// Runs `loop` in the pool's arena. The pool reports a thread the system refused, and a task's
// exception, by throwing; no exception leaves this library, so either ends the run like a failed
// check, except exhausted memory, which aborts.
template <class Loop>
void run_in_arena(const Loop& loop) {
  try {
    arena->execute(loop);
    worker_setup->pin_calling_thread();
  } catch (const std::bad_alloc&) {
    std::abort();
  } catch (const std::exception& e) {
    zelk_support::fail(fmt::format("the worker pool failed: {}", e.what()));
  }
}

}  // namespace

void start_worker_pool() {
  static std::once_flag started;
  std::call_once(started, [] {
    const std::size_t workers = worker_count();
    // The parallelism control only caps the thread count: a loop outside an arena of its own
    // runs in the library's default arena, which is as wide as the CPUs the library saw at
    // start, so a larger count was cut to that. An arena as wide as the count, under a cap that
    // allows it, runs exactly that many threads, the calling one among them.
    parallelism_control =
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, workers);
    stack_control = new tbb::global_control(tbb::global_control::thread_stack_size,
                                            usable_stack_bytes(worker_stack_bytes()));
    arena = new tbb::task_arena(static_cast<int>(workers));
    worker_setup = new WorkerSetup(*arena, cpus_to_pin(workers));
  });
}

void wake_worker_pool(std::chrono::milliseconds for_at_most) {
  start_worker_pool();
  const int workers = arena->max_concurrency() - 1;  // besides the calling thread
  if (workers <= 0) return;
  keeping_awake.store(true, std::memory_order_relaxed);
  const auto until = std::chrono::steady_clock::now() + for_at_most;
  // One task per worker, each holding its worker until a loop starts: the library starts or
  // wakes the threads while the caller goes on, and they are in the arena when the loop comes.
  for (int i = 0; i < workers; ++i) {
    arena->enqueue([until] {
      while (keeping_awake.load(std::memory_order_relaxed) &&
             std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    });
  }
  worker_setup->pin_calling_thread();
}

namespace detail {

void run_indices(std::size_t n, const std::function<bool(std::size_t)>& task) {
  if (n == 0) return;
  start_worker_pool();
  end_wake();
  std::atomic<bool> stopped{false};
  run_in_arena([&] {
    // One index per task: each is a whole scheduling problem, and their costs differ widely.
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, 1),
        [&](const tbb::blocked_range<std::size_t>& range) {
          for (std::size_t i = range.begin(); i != range.end(); ++i) {
            if (stopped.load(std::memory_order_relaxed)) return;
            if (!task(i)) stopped.store(true, std::memory_order_relaxed);
          }
        },
        tbb::simple_partitioner());
  });
}

}  // namespace detail

void run_weighted(std::span<const std::uint64_t> weights, std::uint64_t budget,
                  const std::function<void(std::size_t)>& task) {
  if (weights.empty()) return;
  start_worker_pool();
  end_wake();
  std::mutex lock;
  std::condition_variable finished;
  std::vector<bool> taken(weights.size(), false);
  std::size_t first_open = 0;  // below it every task is taken
  std::uint64_t running = 0;   // weight of the tasks running
  std::size_t running_count = 0;
  // The next task this worker may start, or weights.size() when none is left to take.
  const auto take = [&](std::unique_lock<std::mutex>& held) {
    for (;;) {
      while (first_open < weights.size() && taken[first_open]) ++first_open;
      if (first_open == weights.size()) return weights.size();
      for (std::size_t i = first_open; i < weights.size(); ++i) {
        if (taken[i]) continue;
        if (running_count == 0 || (running <= budget && weights[i] <= budget - running)) {
          taken[i] = true;
          running += weights[i];
          ++running_count;
          return i;
        }
      }
      finished.wait(held);
    }
  };
  const auto work = [&] {
    std::unique_lock held(lock);
    for (std::size_t i; (i = take(held)) != weights.size();) {
      held.unlock();
      task(i);
      held.lock();
      running -= weights[i];
      --running_count;
      finished.notify_all();
    }
  };
  run_in_arena([&] {
    // One loop per worker, each taking tasks until none is left.
    const auto workers = static_cast<std::size_t>(arena->max_concurrency());
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, std::min(workers, weights.size()), 1),
        [&](const tbb::blocked_range<std::size_t>&) { work(); }, tbb::simple_partitioner());
  });
}

}  // namespace meridel_audit
