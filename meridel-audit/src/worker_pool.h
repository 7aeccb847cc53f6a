// The process-wide worker pool and the parallel loop the schedule audit runs on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace meridel_audit {

namespace detail {
/// Runs task(i) for every i in [0, n) on the pool, starting it on first use. A task returning
/// false stops the loop: indices not yet started are skipped, running ones finish. Returns when
/// every started task has returned.
void run_indices(std::size_t n, const std::function<bool(std::size_t)>& task);
}  // namespace detail

/// Runs task(i) for every i in [0, weights.size()) on the pool and waits. A free worker takes the
/// lowest index not yet taken whose weight fits beside the weights of the tasks running, within
/// `budget`; a task runs alone when it fits nowhere else. So tasks in descending weight start
/// heaviest first, and what they hold at once stays within the budget. `task` is called
/// concurrently and must not share mutable state.
void run_weighted(std::span<const std::uint64_t> weights, std::uint64_t budget,
                  const std::function<void(std::size_t)>& task);

/// Starts the pool if it is not running: worker_count() workers (the calling thread among them)
/// with worker_stack_bytes() of stack each. Never torn down; its threads end with the process.
/// When the count is exactly the number of CPUs the process may run on, every thread is pinned to
/// a CPU of its own: each worker as it starts, the calling thread after its first loop or wake.
void start_worker_pool();

/// Starts the pool if needed and keeps its workers awake, spinning on their cores, until the next
/// loop starts or `for_at_most` has passed. A worker that sleeps, or one not yet started, takes
/// milliseconds to run once work comes (on a virtual machine's idle processors up to tens), which
/// would cost a loop of tens of milliseconds a good part of its workers' time.
void wake_worker_pool(std::chrono::milliseconds for_at_most);

/// Runs `fn(i)` (returning std::expected<void, E>) for every i in [0, n) on the pool and waits.
/// Once a task fails, tasks not yet started are skipped. A failed task offers its error to one
/// slot without blocking: it is kept only when the slot is empty and not being written at that
/// moment, so with several failures which error is returned depends on timing, but some failure
/// is always returned. `fn` is called concurrently and must not share mutable state.
template <class Fn>
auto parallel_for_each_index(std::size_t n, Fn&& fn)
    -> std::expected<void, typename std::invoke_result_t<Fn&, std::size_t>::error_type> {
  using Error = typename std::invoke_result_t<Fn&, std::size_t>::error_type;
  // The slot's lock. std::mutex::try_lock may fail spuriously, which could leave a failed loop
  // with no error to return; test_and_set fails only while another task holds the flag.
  std::atomic_flag slot_lock;
  std::optional<Error> slot;
  detail::run_indices(n, [&](std::size_t i) {
    auto result = fn(i);
    if (result) return true;
    if (!slot_lock.test_and_set(std::memory_order_acquire)) {
      if (!slot) slot.emplace(std::move(result).error());
      slot_lock.clear(std::memory_order_release);
    }
    return false;
  });
  if (slot) return std::unexpected(std::move(*slot));
  return {};
}

/// Like parallel_for_each_index for `fn(i)` returning std::expected<T, E>; on success returns the
/// values in index order, whatever order the tasks finished in.
template <class Fn>
auto parallel_map_indices(std::size_t n, Fn&& fn)
    -> std::expected<std::vector<typename std::invoke_result_t<Fn&, std::size_t>::value_type>,
                     typename std::invoke_result_t<Fn&, std::size_t>::error_type> {
  using Result = std::invoke_result_t<Fn&, std::size_t>;
  using Value = typename Result::value_type;
  std::vector<std::optional<Value>> slots(n);
  auto ran = parallel_for_each_index(
      n, [&](std::size_t i) -> std::expected<void, typename Result::error_type> {
        auto result = fn(i);
        if (!result) return std::unexpected(std::move(result).error());
        slots[i].emplace(std::move(*result));
        return {};
      });
  if (!ran) return std::unexpected(std::move(ran).error());
  std::vector<Value> values;
  values.reserve(n);
  for (auto& value : slots) values.push_back(std::move(*value));
  return values;
}

}  // namespace meridel_audit
