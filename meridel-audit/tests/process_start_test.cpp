#include "process_start.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <climits>
#include <cstdint>
#include <thread>

namespace {

// Each frame keeps a page alive, so the stack runs out quickly; the bound is never reached.
[[gnu::noinline]] unsigned recurse(unsigned depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == UINT_MAX) return 0;
  return recurse(depth + 1) + static_cast<unsigned>(frame[0]);
}

// A write to an address nothing is mapped at; opaque so the compiler cannot see the bad address.
[[gnu::noinline]] void fault_at(std::uintptr_t address) {
  static volatile std::uintptr_t opaque;
  opaque = address;
  *reinterpret_cast<volatile int*>(opaque) = 1;
}

TEST(StackGuardDeathTest, OverflowOfTheMainThreadIsNamedAndAborts) {
  EXPECT_EXIT(
      {
        meridel_audit::guard_thread_stack("<main>");
        std::exit(static_cast<int>(recurse(0)));
      },
      testing::KilledBySignal(SIGABRT), "thread '<main>' has overflowed its stack");
}

TEST(StackGuardDeathTest, OverflowOfAnotherThreadIsNamed) {
  EXPECT_EXIT(
      {
        meridel_audit::guard_thread_stack("<main>");
        std::thread worker([] {
          meridel_audit::guard_thread_stack("<unnamed>");
          std::exit(static_cast<int>(recurse(0)));
        });
        worker.join();
      },
      testing::KilledBySignal(SIGABRT), "thread '<unnamed>' has overflowed its stack");
}

TEST(StackGuardDeathTest, OtherFaultsKeepTheirDefaultAction) {
  EXPECT_EXIT(
      {
        meridel_audit::guard_thread_stack("<main>");
        fault_at(16);
      },
      testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(
      {
        meridel_audit::guard_thread_stack("<main>");
        raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGSEGV), "");
}

}  // namespace
