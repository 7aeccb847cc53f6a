// TileList: a per-tile list that stores only the entries that differ from an idle value, since
// most tiles of a phase take no part in it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "zelk_support/check.h"

namespace zelk_codegen::exchange {

/// The value-initialised T: the idle entry of a TileList unless it names another.
template <class T>
const T& value_initialized() {
  static const T value{};
  return value;
}

/// One entry per tile, in tile order, as a vector would hold them; an entry equal to `Idle()` is
/// idle. A list without any other entry allocates nothing; otherwise each entry costs one bit, each
/// 64 entries a 4-byte count, and each entry that is not idle its own value. Entries are read
/// through const references and written whole (`set`, `push_back`), so an idle value is never
/// stored and two lists with equal entries have equal members.
template <class T, const T& (*Idle)() = value_initialized<T>>
class TileList {
 public:
  class const_iterator;
  using value_type = T;
  using iterator = const_iterator;
  using size_type = std::size_t;
  /// Entries are counted in 32 bits, far above any tile count.
  static constexpr std::size_t max_size = std::numeric_limits<std::uint32_t>::max();

  TileList() = default;
  /// `size` idle entries; allocates nothing.
  explicit TileList(std::size_t size) { resize(size); }
  /// The entries of `entries`, in order. O(n).
  TileList(std::vector<T> entries) {
    for (T& entry : entries) push_back(std::move(entry));
  }
  TileList(std::initializer_list<T> entries) {
    for (const T& entry : entries) push_back(entry);
  }
  TileList(const TileList&) = default;
  TileList& operator=(const TileList&) = default;
  /// Leaves `other` empty.
  TileList(TileList&& other) noexcept
      : present_(std::exchange(other.present_, {})),
        rank_(std::exchange(other.rank_, {})),
        stored_(std::exchange(other.stored_, {})),
        size_(std::exchange(other.size_, 0)) {}
  /// Leaves `other` empty.
  TileList& operator=(TileList&& other) noexcept {
    present_ = std::exchange(other.present_, {});
    rank_ = std::exchange(other.rank_, {});
    stored_ = std::exchange(other.stored_, {});
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  /// Entry `i`, which must be below size(). O(1); valid until this list is next changed.
  const T& operator[](std::size_t i) const {
    zelk_support::check(i < size_, "a tile list entry is read inside the list");
    if (present_.empty() || (present_[i / 64] & bit(i)) == 0) return Idle();
    return stored_[position(i)];
  }

  /// Appends `value`. Amortised O(1) besides moving `value`.
  void push_back(T value) {
    zelk_support::check(size_ < max_size, "a tile list stays within its 32-bit count");
    const std::size_t i = size_;
    resize(size_ + 1);
    if (value == Idle()) return;
    if (present_.empty()) allocate_bits();
    present_[i / 64] |= bit(i);
    stored_.push_back(std::move(value));
  }

  /// Drops the last entry, of which there must be one.
  void pop_back() {
    zelk_support::check(size_ > 0, "a tile list entry is dropped from a list that has one");
    resize(size_ - 1);
  }

  /// Idle entries appended, or the entries from `size` on dropped. O(size / 64) besides the
  /// dropped values.
  void resize(std::size_t size) {
    zelk_support::check(size <= max_size, "a tile list stays within its 32-bit count");
    if (size < size_ && !present_.empty()) {
      stored_.erase(stored_.begin() + static_cast<std::ptrdiff_t>(position(size)), stored_.end());
      present_.resize(words_for(size));
      rank_.resize(present_.size());
      if (size % 64 != 0) present_.back() &= bit(size) - 1;
    }
    size_ = size;
    if (stored_.empty()) {
      release_bits();
    } else {
      // Words added at the end follow every stored entry.
      rank_.resize(words_for(size_), static_cast<std::uint32_t>(stored_.size()));
      present_.resize(words_for(size_), 0);
    }
  }

  /// Replaces entry `i`, which must be below size(). O(1) when the entry stays idle or stays
  /// stored, O(stored entries + size / 64) when it changes between the two.
  void set(std::size_t i, T value) {
    zelk_support::check(i < size_, "a tile list entry is written inside the list");
    const bool idle = value == Idle();
    if (present_.empty()) {
      if (idle) return;
      allocate_bits();
    }
    const std::size_t word = i / 64;
    const auto at = stored_.begin() + static_cast<std::ptrdiff_t>(position(i));
    if ((present_[word] & bit(i)) != 0) {
      if (!idle) {
        *at = std::move(value);
        return;
      }
      stored_.erase(at);
      present_[word] &= ~bit(i);
      for (std::size_t w = word + 1; w < rank_.size(); ++w) --rank_[w];
      if (stored_.empty()) release_bits();
      return;
    }
    if (idle) return;
    stored_.insert(at, std::move(value));
    present_[word] |= bit(i);
    for (std::size_t w = word + 1; w < rank_.size(); ++w) ++rank_[w];
  }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  friend bool operator==(const TileList&, const TileList&) = default;

 private:
  static std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << (i % 64); }
  static std::size_t words_for(std::size_t size) { return (size + 63) / 64; }

  // Stored entries before entry `i`, for i below size_ while the bits are allocated.
  std::size_t position(std::size_t i) const {
    const std::size_t word = i / 64;
    return rank_[word] + static_cast<std::size_t>(std::popcount(present_[word] & (bit(i) - 1)));
  }

  void allocate_bits() {
    present_.assign(words_for(size_), 0);
    rank_.assign(present_.size(), 0);
  }
  // Assigning from a fresh vector frees the buffer; `= {}` would keep it.
  void release_bits() {
    present_ = std::vector<std::uint64_t>();
    rank_ = std::vector<std::uint32_t>();
  }

  // Invariant: either nothing is stored and present_ and rank_ are empty, or present_ has one word
  // per 64 entries, bit i % 64 of word i / 64 set exactly when entry i is not idle (none at or
  // after size_), and rank_[w] counts the set bits of the words before w; entry i is then
  // stored_[position(i)], and stored_ holds no idle value.
  std::vector<std::uint64_t> present_;
  std::vector<std::uint32_t> rank_;
  std::vector<T> stored_;
  std::size_t size_ = 0;
};

/// Reads the entries in order; valid while the list is unchanged.
template <class T, const T& (*Idle)()>
class TileList<T, Idle>::const_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;

  const_iterator() = default;
  const T& operator*() const { return (*list_)[i_]; }
  const T* operator->() const { return &**this; }
  const_iterator& operator++() {
    ++i_;
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator before = *this;
    ++i_;
    return before;
  }
  friend bool operator==(const const_iterator& a, const const_iterator& b) {
    return a.list_ == b.list_ && a.i_ == b.i_;
  }

 private:
  friend class TileList;
  const_iterator(const TileList* list, std::size_t i) : list_(list), i_(i) {}
  const TileList* list_ = nullptr;  // the list iterated
  std::size_t i_ = 0;
};

}  // namespace zelk_codegen::exchange
