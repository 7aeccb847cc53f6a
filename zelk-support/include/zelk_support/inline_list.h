// InlineList: a list of at most N values kept in place, for the short lists that hot paths make by
// the million (the controls of a send, the events of a receiver row), where a heap list each
// would cost more than the values.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "zelk_support/check.h"

namespace zelk_support {

/// At most `N` values of T in order. `full` is what the crash report of a push past `N` says
/// (a bound that the input cannot break, so passing it is a bug).
template <class T, std::size_t N, const char* full>
class InlineList {
  static_assert(N <= UINT8_MAX, "the count is kept in a byte");

 public:
  static constexpr std::size_t capacity = N;

  InlineList() = default;
  /// At most `capacity` values, else the process ends (status 101).
  InlineList(std::initializer_list<T> values) {
    for (const T& value : values) push_back(value);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// Below `capacity` values before the call, else the process ends (status 101).
  void push_back(const T& value) {
    check(size_ < capacity, full);
    values_[size_++] = value;
  }
  /// Drops every value for which `pred` holds, keeping the order of the others.
  template <class Pred>
  void erase_if(Pred pred) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size_; ++i) {
      if (!pred(std::as_const(values_[i]))) values_[kept++] = values_[i];
    }
    size_ = static_cast<std::uint8_t>(kept);
  }

  T& operator[](std::size_t i) { return values_[i]; }
  const T& operator[](std::size_t i) const { return values_[i]; }
  T* begin() { return values_.data(); }
  T* end() { return values_.data() + size_; }
  const T* begin() const { return values_.data(); }
  const T* end() const { return values_.data() + size_; }

  friend bool operator==(const InlineList& a, const InlineList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<T, N> values_{};
  std::uint8_t size_ = 0;
};

}  // namespace zelk_support
