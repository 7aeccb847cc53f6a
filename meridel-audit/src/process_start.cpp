// Descriptor, signal and stack-overflow setup of the process and its threads.
#include "process_start.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "zelk_support/check.h"

namespace meridel_audit {
namespace {

// The fault window of the calling thread's stack guard; empty for an unguarded thread.
// Thread-locals of the executable use static TLS, which a signal handler may read.
thread_local std::uintptr_t guard_low = 0;
thread_local std::uintptr_t guard_high = 0;
thread_local const char* thread_name = nullptr;

// A deep frame can jump well past the guard page before touching memory. Below the main thread's
// stack the kernel keeps a gap of 256 pages (stack_guard_gap) that nothing else is mapped into.
constexpr std::uintptr_t main_stack_gap_bytes = 256 * 4096;

void on_fault(int signal, siginfo_t* info, void*) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (guard_low <= address && address < guard_high) {
    // Nothing to do about a failed write: the abort says enough.
    static_cast<void>(write_all(STDERR_FILENO, "\nthread '"));
    static_cast<void>(write_all(STDERR_FILENO, thread_name != nullptr ? thread_name : "<unknown>"));
    static_cast<void>(write_all(
        STDERR_FILENO, "' has overflowed its stack\nfatal runtime error: stack overflow\n"));
    std::abort();
  }
  // Not an overflow: the default action ends the process once the handler returns. The signal
  // is blocked while its handler runs, so raising it again only leaves it pending; a signal sent
  // by kill() would not come back by itself as a faulting instruction does.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

void install_fault_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGBUS, &action, nullptr);
}

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// An alternate stack with a guard page of its own below it, so that an overflow of the handler
// cannot go unnoticed either.
bool install_alternate_stack() {
  const long minimum = sysconf(_SC_SIGSTKSZ);
  const std::size_t page = page_size();
  std::size_t size = std::max<std::size_t>(minimum > 0 ? static_cast<std::size_t>(minimum) : 0,
                                           std::size_t{64} << 10);
  size = (size + page - 1) / page * page;
  void* memory = mmap(nullptr, size + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return false;
  mprotect(memory, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(memory) + page;
  stack.ss_size = size;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, size + page);
    return false;
  }
  return true;
}

void record_guard() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  std::size_t guard = 0;
  pthread_attr_getstack(&attributes, &base, &size);
  pthread_attr_getguardsize(&attributes, &guard);
  pthread_attr_destroy(&attributes);
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  const std::uintptr_t page = page_size();
  if (getpid() == gettid()) {
    guard_low = low > main_stack_gap_bytes ? low - main_stack_gap_bytes : 0;
    guard_high = low + page;
  } else {
    // Depending on the C library version the guard lies just below the reported stack or
    // inside its lowest pages; accept either.
    const std::uintptr_t window = std::max<std::uintptr_t>(guard, page);
    guard_low = low > window ? low - window : 0;
    guard_high = low + window;
  }
}

[[noreturn]] void on_terminate() {
  try {
    if (auto current = std::current_exception()) std::rethrow_exception(current);
  } catch (const std::bad_alloc&) {
    std::abort();
  } catch (const std::exception& e) {
    zelk_support::fail(e.what());
  } catch (...) {
  }
  zelk_support::fail("terminated without a known exception");
}

}  // namespace

std::expected<void, zelk_support::IoError> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    // A non-blocking descriptor (the caller's, shared with whoever reads it) takes what its
    // reader leaves room for; giving up there would leave half a report behind.
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      if (poll(&writable, 1, -1) < 0 && errno != EINTR) {
        return std::unexpected(zelk_support::IoError{errno});
      }
      continue;
    }
    // A write that takes nothing from a non-empty buffer would loop forever.
    if (written <= 0) return std::unexpected(zelk_support::IoError{written < 0 ? errno : EIO});
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void reopen_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free descriptor, which is `fd` since the lower ones are open.
    if (::open("/dev/null", O_RDWR) != fd) std::abort();
  }
}

void ignore_broken_pipe() { signal(SIGPIPE, SIG_IGN); }

void report_uncaught_exceptions() { std::set_terminate(on_terminate); }

void guard_thread_stack(const char* name) {
  static std::once_flag handler_installed;
  std::call_once(handler_installed, install_fault_handler);
  if (!install_alternate_stack()) return;
  thread_name = name;
  record_guard();
}

}  // namespace meridel_audit
