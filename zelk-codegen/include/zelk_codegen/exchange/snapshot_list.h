// The list type of the snapshot records: a vector that keeps short lists inside itself, so that
// the typical transfer (one source address, one destination) costs no allocation of its own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace zelk_codegen::exchange {

/// An owning list of small trivially copyable values with the vector operations the records
/// need. Up to `inline_capacity` elements live in the list object itself; longer lists live on
/// the heap. A snapshot holds millions of these, so the object is 16 bytes: the pointer's bytes
/// double as the inline storage, and sizes are 32-bit (growing past 2^32 - 1 elements throws
/// std::length_error, as a vector does past its max_size). Iterators and references are
/// invalidated by every operation that changes the size or capacity, and by moves of an inline
/// list.
template <class T>
class SnapshotList {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(T*) &&
                    alignof(T) <= alignof(T*),
                "elements are copied as bytes and at least one fits in the pointer's place");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  static constexpr std::size_t inline_capacity = sizeof(T*) / sizeof(T);

  SnapshotList() noexcept = default;
  SnapshotList(std::initializer_list<T> items) { assign(items.begin(), items.end()); }
  /// Implicit, like the vectors that records are built from elsewhere. Copies.
  SnapshotList(const std::vector<T>& items) { assign(items.data(), items.data() + items.size()); }
  SnapshotList(const SnapshotList& other) { assign(other.begin(), other.end()); }
  SnapshotList(SnapshotList&& other) noexcept
      : storage_(other.storage_), size_(other.size_), capacity_(other.capacity_) {
    other.forget();
  }
  SnapshotList& operator=(const SnapshotList& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  SnapshotList& operator=(SnapshotList&& other) noexcept {
    if (this != &other) {
      release();
      storage_ = other.storage_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.forget();
    }
    return *this;
  }
  SnapshotList& operator=(std::initializer_list<T> items) {
    assign(items.begin(), items.end());
    return *this;
  }
  ~SnapshotList() { release(); }

  /// Replaces the contents by a copy of [first, last), which must not lie inside this list.
  /// Allocates only when the new size exceeds the capacity.
  void assign(const T* first, const T* last) {
    const std::uint32_t n = checked_size(static_cast<std::size_t>(last - first));
    if (n > capacity_) reallocate(n, 0);
    copy(data(), first, n);
    size_ = n;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  T* data() { return on_heap() ? storage_.heap : inline_data(); }
  const T* data() const { return on_heap() ? storage_.heap : inline_data(); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  const T* cbegin() const { return begin(); }
  const T* cend() const { return end(); }
  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  /// Amortised O(1): the capacity doubles when it runs out.
  void push_back(const T& item) {
    const T copy_of_item = item;  // `item` may be an element that the growth moves
    if (size_ == capacity_) reallocate(grown_capacity(size_ + std::size_t{1}), size_);
    data()[size_++] = copy_of_item;
  }
  /// New elements are value-initialised.
  void resize(std::size_t n) {
    if (n > capacity_) reallocate(grown_capacity(n), size_);
    T* items = data();
    for (std::size_t i = size_; i < n; ++i) ::new (static_cast<void*>(items + i)) T();
    size_ = static_cast<std::uint32_t>(n);
  }
  void reserve(std::size_t n) {
    if (n > capacity_) reallocate(n, size_);
  }
  /// Keeps the capacity.
  void clear() { size_ = 0; }

  friend bool operator==(const SnapshotList& a, const SnapshotList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool on_heap() const { return capacity_ > inline_capacity; }
  T* inline_data() { return reinterpret_cast<T*>(storage_.bytes); }
  const T* inline_data() const { return reinterpret_cast<const T*>(storage_.bytes); }

  static void copy(T* to, const T* from, std::size_t n) {
    if (n != 0) std::memcpy(static_cast<void*>(to), from, n * sizeof(T));
  }
  static std::uint32_t checked_size(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max()) {
      throw std::length_error("snapshot list longer than 2^32 - 1 elements");
    }
    return static_cast<std::uint32_t>(n);
  }
  std::uint32_t grown_capacity(std::size_t needed) const {
    return checked_size(std::max<std::size_t>(needed, std::size_t{capacity_} * 2));
  }
  /// Moves the first `keep` elements into a heap block of `n` elements (n > capacity_).
  void reallocate(std::size_t n, std::size_t keep) {
    const std::uint32_t capacity = checked_size(n);
    T* block = std::allocator<T>().allocate(capacity);
    copy(block, data(), keep);
    release();
    storage_.heap = block;
    capacity_ = capacity;
  }
  void release() {
    if (on_heap()) std::allocator<T>().deallocate(storage_.heap, capacity_);
  }
  void forget() {
    size_ = 0;
    capacity_ = inline_capacity;
  }

  // Invariant: capacity_ > inline_capacity exactly when the elements live in the heap block
  // storage_.heap of capacity_ elements; otherwise they live in storage_.bytes.
  union Storage {
    T* heap;
    alignas(T) unsigned char bytes[sizeof(T*)];
  } storage_{};
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = inline_capacity;
};

}  // namespace zelk_codegen::exchange
