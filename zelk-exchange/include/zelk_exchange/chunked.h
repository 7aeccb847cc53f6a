// Chunked<T>: a copy-on-write sequence whose fixed-size chunks are shared between its copies, so
// that cloning a tile schedule or an encoding costs one reference per chunk.
#pragma once

#include <sys/single_threaded.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "zelk_support/check.h"

namespace zelk_exchange::chunked {

/// The elements of a range of a `Chunked`, either borrowed from one of its chunks or copied into
/// a list of their own. A borrowed slice refers into the `Chunked` it came from and is valid only
/// until that sequence is next changed or destroyed.
template <class T>
class Slice {
 public:
  /// An empty borrowed slice.
  Slice() = default;
  static Slice borrowed(std::span<const T> view) {
    Slice s;
    s.view_ = view;
    return s;
  }
  static Slice owned(std::vector<T> elements) {
    Slice s;
    s.owned_ = std::move(elements);
    s.view_ = s.owned_;
    s.is_owned_ = true;
    return s;
  }
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;
  // A moved vector keeps its buffer, so an owned view stays valid across the move.
  Slice(Slice&& other) noexcept
      : owned_(std::move(other.owned_)), view_(other.view_), is_owned_(other.is_owned_) {}
  Slice& operator=(Slice&&) = delete;

  std::span<const T> span() const { return view_; }
  bool is_borrowed() const { return !is_owned_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const T& operator[](std::size_t i) const { return view_[i]; }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }

 private:
  std::vector<T> owned_;
  std::span<const T> view_;
  bool is_owned_ = false;
};

/// One chunk: its reference count, length and room in the same block as its elements, so that a
/// chunk is one allocation and one pointer step away from the sequence that holds it (a shared
/// pointer to a list takes two of each, and made the allocator a fifth of a schedule audit).
/// Copies of a handle share the chunk; the last one to go destroys the elements and frees the
/// block.
template <class T>
class Chunk {
  struct alignas(std::max(alignof(T), alignof(std::uint32_t))) Header {
    std::atomic<std::uint32_t> refs{1};
    std::uint16_t size = 0;
    std::uint16_t room = 0;
  };
  static_assert(sizeof(Header) % alignof(T) == 0, "elements follow the header aligned");
  static_assert(alignof(Header) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "a block is newed aligned");

 public:
  /// The bytes of a chunk's block before its elements: 8 for the element types of a phase.
  static constexpr std::size_t header_bytes = sizeof(Header);

  Chunk() = default;
  /// An empty chunk with room for `room` elements.
  static Chunk with_room(std::size_t room) {
    Chunk c;
    c.header_ = new (::operator new(sizeof(Header) + room * sizeof(T))) Header{};
    c.header_->room = static_cast<std::uint16_t>(room);
    return c;
  }
  Chunk(const Chunk& other) noexcept : header_(other.header_) {
    if (header_ != nullptr) take_reference();
  }
  Chunk& operator=(const Chunk& other) noexcept {
    Chunk(other).swap(*this);
    return *this;
  }
  Chunk(Chunk&& other) noexcept : header_(std::exchange(other.header_, nullptr)) {}
  Chunk& operator=(Chunk&& other) noexcept {
    Chunk(std::move(other)).swap(*this);
    return *this;
  }
  ~Chunk() {
    if (header_ == nullptr || !drop_reference()) return;
    std::destroy_n(data(), header_->size);
    header_->~Header();
    ::operator delete(header_);
  }
  void swap(Chunk& other) noexcept { std::swap(header_, other.header_); }

  /// How many handles share the chunk; read relaxed (see `Chunked::make_unique`).
  long use_count() const {
    return header_ == nullptr ? 0 : header_->refs.load(std::memory_order_relaxed);
  }
  std::size_t size() const { return header_->size; }
  std::size_t room() const { return header_->room; }
  T* data() const { return reinterpret_cast<T*>(header_ + 1); }
  std::span<const T> elements() const { return {data(), size()}; }
  const T& operator[](std::size_t i) const { return data()[i]; }

  // The changes below are made only to a chunk that this handle alone holds, with room for one
  // more element where one is added.
  void push_back(T value) {
    std::construct_at(data() + header_->size, std::move(value));
    ++header_->size;
  }
  T pop_back() {
    T* last = data() + header_->size - 1;
    T value = std::move(*last);
    std::destroy_at(last);
    --header_->size;
    return value;
  }
  void insert(std::size_t position, T value) {
    T* first = data();
    const std::size_t n = header_->size;
    if (position == n) {
      push_back(std::move(value));
      return;
    }
    std::construct_at(first + n, std::move(first[n - 1]));
    std::move_backward(first + position, first + n - 1, first + n);
    first[position] = std::move(value);
    ++header_->size;
  }
  T take_front() {
    T* first = data();
    T value = std::move(first[0]);
    std::move(first + 1, first + header_->size, first);
    std::destroy_at(first + header_->size - 1);
    --header_->size;
    return value;
  }
  void erase(std::size_t position) {
    T* first = data();
    std::move(first + position + 1, first + header_->size, first + position);
    std::destroy_at(first + header_->size - 1);
    --header_->size;
  }
  void truncate(std::size_t length) {
    std::destroy(data() + length, data() + header_->size);
    header_->size = static_cast<std::uint16_t>(length);
  }
  /// Moves the elements into a new block with room `room` (at least the length).
  void move_to_room(std::size_t room) {
    Chunk grown = with_room(room);
    std::uninitialized_move_n(data(), header_->size, grown.data());
    grown.header_->size = header_->size;
    swap(grown);
  }
  /// A new chunk, held by this handle alone, with room `room` and a copy of the elements.
  Chunk copy_with_room(std::size_t room) const {
    Chunk copy = with_room(room);
    std::uninitialized_copy_n(data(), header_->size, copy.data());
    copy.header_->size = header_->size;
    return copy;
  }

 private:
  // While the process has one thread, a count needs no locked instruction (the standard
  // library's shared pointers reason the same way): the C library clears the flag before a
  // second thread starts, and that start orders what came before it.
  void take_reference() {
    if (__libc_single_threaded) {
      header_->refs.store(header_->refs.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    } else {
      header_->refs.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Whether this was the last reference.
  bool drop_reference() {
    if (__libc_single_threaded) {
      const std::uint32_t refs = header_->refs.load(std::memory_order_relaxed);
      header_->refs.store(refs - 1, std::memory_order_relaxed);
      return refs == 1;
    }
    return header_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  Header* header_ = nullptr;
};

/// An ordered sequence stored in shared chunks of `chunk_size` elements. Copies share every chunk;
/// a change first gives this sequence its own copy of each shared chunk that it writes (copy on
/// first change). Reference counts are atomic, so copies may live on different threads; one
/// value is changed by one thread at a time.
template <class T>
class Chunked {
 public:
  static constexpr std::size_t chunk_size = 128;

  /// Reads element by element through `operator[]`; stays valid while the sequence is unchanged.
  class Range;
  /// Walks the elements chunk by chunk.
  class const_iterator;

  Chunked() = default;
  /// O(chunk count): one reference per chunk, no element is copied.
  Chunked(const Chunked&) = default;
  Chunked& operator=(const Chunked&) = default;
  /// Leaves `other` empty.
  Chunked(Chunked&& other) noexcept
      : chunks_(std::move(other.chunks_)), size_(std::exchange(other.size_, 0)) {
    other.chunks_.clear();
  }
  Chunked& operator=(Chunked&& other) noexcept {
    if (this != &other) {
      chunks_ = std::move(other.chunks_);
      other.chunks_.clear();
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// O(1); never allocates. `i` below size(), else the process ends (status 101).
  const T& operator[](std::size_t i) const {
    zelk_support::check(i < size_, "assertion failed: index < self.len");
    return chunks_[i / chunk_size][i % chunk_size];
  }
  /// The last element of a sequence that is not empty.
  const T& back() const {
    zelk_support::check(size_ > 0, "assertion failed: !self.is_empty()");
    return (*this)[size_ - 1];
  }

  /// The number of leading elements for which `pred` holds, when it holds for a prefix and fails
  /// for the rest. O(log size) element reads by bisection.
  template <class Pred>
  std::size_t partition_point(Pred pred) const {
    std::size_t lo = 0;
    std::size_t hi = size_;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (pred((*this)[mid])) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  /// Amortised O(1); copies the last chunk first when it is shared.
  void push(T value) {
    if (size_ % chunk_size == 0) chunks_.push_back(new_chunk());
    grown(make_unique(chunks_.size() - 1)).push_back(std::move(value));
    ++size_;
  }

  /// Pushes each value in order.
  void extend(std::initializer_list<T> values) {
    for (const T& v : values) push(v);
  }

  /// Inserts before position `index` (index <= size()). A full chunk passes its last element to
  /// the front of the next one, so this writes (and copies, when shared) the chunk of `index` and
  /// every chunk the cascade reaches; a new last chunk appears only when the last one overflows.
  void insert(std::size_t index, T value) {
    zelk_support::check(index <= size_, "assertion failed: index <= self.len");
    if (index == size_) {
      push(std::move(value));
      return;
    }
    // A full chunk hands on its last element before taking the new one, not after: the same
    // elements end where they would, and the chunk never grows past its room of chunk_size.
    std::size_t c = index / chunk_size;
    std::size_t position = index % chunk_size;
    for (;;) {
      Chunk<T>& chunk = make_unique(c);
      if (chunk.size() < chunk_size) {
        grown(chunk).insert(position, std::move(value));
        break;
      }
      T carried = chunk.pop_back();
      chunk.insert(position, std::move(value));
      value = std::move(carried);
      position = 0;
      ++c;
      if (c == chunks_.size()) chunks_.push_back(new_chunk());
    }
    ++size_;
  }

  /// Deletes the element at `index` (index < size()). Every later chunk hands its first element
  /// back to the chunk before it, so this writes (and copies, when shared) the chunk of `index`
  /// and every later chunk; an emptied last chunk is dropped.
  void remove(std::size_t index) {
    zelk_support::check(index < size_, "assertion failed: index < self.len");
    const std::size_t c = index / chunk_size;
    make_unique(c).erase(index % chunk_size);
    for (std::size_t k = c + 1; k < chunks_.size(); ++k) {
      T moved = make_unique(k).take_front();
      grown(make_unique(k - 1)).push_back(std::move(moved));
    }
    --size_;
    if (size_ % chunk_size == 0) chunks_.pop_back();
  }

  /// Keeps the first `new_len` elements (new_len <= size()). Copies at most the last kept chunk,
  /// and does so whenever new_len is not a multiple of the chunk size and that chunk is shared,
  /// even if it already holds exactly the kept elements.
  void truncate(std::size_t new_len) {
    zelk_support::check(new_len <= size_, "assertion failed: len <= self.len");
    chunks_.resize((new_len + chunk_size - 1) / chunk_size);
    if (const std::size_t rest = new_len % chunk_size; rest != 0) {
      make_unique(chunks_.size() - 1).truncate(rest);
    }
    size_ = new_len;
  }

  /// The elements of [start, end), read through `operator[]`; start <= end <= size().
  Range range(std::size_t start, std::size_t end) const {
    check_range(start, end);
    return Range(*this, start, end);
  }

  /// The elements of [start, end) as one contiguous list (start <= end <= size()): borrowed from
  /// the chunk when the range is empty or lies inside one chunk, else an owned copy.
  Slice<T> slice(std::size_t start, std::size_t end) const {
    check_range(start, end);
    if (start == end) return Slice<T>::borrowed({});
    if (start / chunk_size == (end - 1) / chunk_size) {
      return Slice<T>::borrowed(
          chunks_[start / chunk_size].elements().subspan(start % chunk_size, end - start));
    }
    std::vector<T> copy;
    copy.reserve(end - start);
    for (const T& v : range(start, end)) copy.push_back(v);
    return Slice<T>::owned(std::move(copy));
  }

  const_iterator begin() const { return const_iterator(chunks_.data(), 0); }
  // The iterator steps to the next chunk as soon as it passes a chunk's last element.
  const_iterator end() const { return const_iterator(chunks_.data() + chunks_.size(), 0); }

  /// How many chunks there are (ceil(size / chunk_size)).
  std::size_t chunk_count() const { return chunks_.size(); }
  /// How many sequences hold chunk `c`: 1 when only this one does.
  long chunk_use_count(std::size_t c) const {
    zelk_support::check(c < chunks_.size(), "assertion failed: chunk < self.chunk_count()");
    return chunks_[c].use_count();
  }

 private:
  // Invariant: exactly ceil(size_ / chunk_size) chunks; all but the last hold chunk_size
  // elements, the last 1 to chunk_size; a chunk reachable from two Chunked values is never
  // written. use_count() is a sound uniqueness test: with no weak references, a count of one
  // means no other holder exists that could take a new reference. The count is read relaxed, so
  // an acquire fence orders the write after the last reads of a holder on another thread.

  // A chunk's block starts at 64 bytes and doubles until it holds chunk_size elements: most
  // sequences of a phase (a tile's rows, events, words and checkpoints) stay far below one chunk,
  // and every trial base of a run keeps four of them for each of its tiles. Blocks of a power of
  // two bytes fill the allocator's size classes, where rooms of a power of two elements beside
  // the header would take the next class up.
  static constexpr std::size_t room_of_block(std::size_t bytes) {
    return std::min(chunk_size,
                    std::max<std::size_t>(1, (bytes - Chunk<T>::header_bytes) / sizeof(T)));
  }

  // Room for `elements` and what the next appends need.
  static constexpr std::size_t room_for(std::size_t elements) {
    std::size_t bytes = 64;
    while (room_of_block(bytes) <= elements && room_of_block(bytes) < chunk_size) bytes *= 2;
    return room_of_block(bytes);
  }

  static Chunk<T> new_chunk() { return Chunk<T>::with_room(room_for(0)); }

  Chunk<T>& make_unique(std::size_t c) {
    Chunk<T>& chunk = chunks_[c];
    if (chunk.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      return chunk;
    }
    // Most copies are made to append to the chunk.
    chunk = chunk.copy_with_room(room_for(chunk.size()));
    return chunk;
  }

  // A unique chunk with room for one more element, which it takes only below chunk_size.
  static Chunk<T>& grown(Chunk<T>& chunk) {
    if (chunk.size() == chunk.room()) chunk.move_to_room(room_for(chunk.size()));
    return chunk;
  }

  void check_range(std::size_t start, std::size_t end) const {
    zelk_support::check(start <= end && end <= size_,
                        "assertion failed: range.start <= range.end && range.end <= self.len");
  }

  std::vector<Chunk<T>> chunks_;
  std::size_t size_ = 0;
};

template <class T>
class Chunked<T>::const_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;

  const_iterator() = default;
  reference operator*() const { return (*chunk_)[pos_]; }
  pointer operator->() const { return &**this; }
  const_iterator& operator++() {
    if (++pos_ == chunk_->size()) {
      ++chunk_;
      pos_ = 0;
    }
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const const_iterator&, const const_iterator&) = default;

 private:
  friend class Chunked;
  const_iterator(const Chunk<T>* chunk, std::size_t pos) : chunk_(chunk), pos_(pos) {}
  const Chunk<T>* chunk_ = nullptr;
  std::size_t pos_ = 0;
};

template <class T>
class Chunked<T>::Range {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator() = default;
    reference operator*() const { return (*seq_)[i_]; }
    pointer operator->() const { return &(*seq_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const iterator&, const iterator&) = default;

   private:
    friend class Range;
    iterator(const Chunked* seq, std::size_t i) : seq_(seq), i_(i) {}
    const Chunked* seq_ = nullptr;
    std::size_t i_ = 0;
  };

  iterator begin() const { return iterator(seq_, start_); }
  iterator end() const { return iterator(seq_, end_); }
  std::size_t size() const { return end_ - start_; }

 private:
  friend class Chunked;
  Range(const Chunked& seq, std::size_t start, std::size_t end)
      : seq_(&seq), start_(start), end_(end) {}
  const Chunked* seq_;  // the caller's
  std::size_t start_;
  std::size_t end_;
};

}  // namespace zelk_exchange::chunked

namespace zelk_exchange {
using chunked::Chunked;
}  // namespace zelk_exchange
