// The system's containers: GVector<T>, GLinkedList<T>, GHashMap<K,V> and their cursor GCursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "GException.h"
#include "GSmartPointer.h"

// h = h XOR ((h << 6) XOR c) over the bytes of a NUL-terminated string; null hashes as "".
[[nodiscard]] uint32_t string_hash(const char* text);

// Hash of a GHashMap key: integers and enums hash to themselves, class keys through their
// `uint32_t hash() const` (GStringUTF8: string_hash of its bytes).
template <class K>
[[nodiscard]] uint32_t hash_key(const K& key) {
  if constexpr (std::is_integral_v<K> || std::is_enum_v<K>)
    return static_cast<uint32_t>(key);
  else
    return key.hash();
}

namespace gcontainer_detail {

[[noreturn]] void raise_bad_args();
[[noreturn]] void raise_illegal_subscript();
[[noreturn]] void raise_bad_pos_cont();
[[noreturn]] void raise_bad_pos_null();

// Zero-filled storage for count × size bytes; raises out_of_memory_text on failure.
[[nodiscard]] void* allocate_zeroed(size_t count, size_t size);

struct StorageRange {
  int32_t low;
  int32_t high;
};
// The storage range that holds [low, high]: from no storage it starts at [low, low], else at
// [alloc_low, alloc_high]; the low end goes down, then the high end up, in steps of the
// current span clamped to 8 … 32768 elements.
[[nodiscard]] StorageRange grown_storage(bool has_storage, int32_t alloc_low, int32_t alloc_high,
                                         int32_t low, int32_t high);

// Calls piece(from, to) for the parts of [low, high] that lie outside [keep_low, keep_high]
// (at most two; an empty keep range [k, k − 1] splits [low, high] without losing any index).
template <class Piece>
void for_each_piece_outside(int64_t low, int64_t high, int64_t keep_low, int64_t keep_high,
                            Piece piece) {
  const int64_t below_end = keep_low - 1 < high ? keep_low - 1 : high;
  if (low <= below_end) piece(low, below_end);
  const int64_t above_start = keep_high + 1 > low ? keep_high + 1 : low;
  if (above_start <= high) piece(above_start, high);
}

// Destroys `count` elements; every element is destroyed even when one of them raises, and
// the first exception is passed on afterwards.
template <class T>
void destroy_elements(T* first, size_t count) {
  if constexpr (std::is_nothrow_destructible_v<T>) {
    if constexpr (!std::is_trivially_destructible_v<T>)
      for (size_t i = 0; i < count; i++) first[i].~T();
  } else {
    std::exception_ptr failure;
    for (size_t i = 0; i < count; i++) {
      try {
        first[i].~T();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
  }
}

// Default-constructs `count` elements; when one raises, the ones before it are destroyed.
template <class T>
void construct_elements(T* first, size_t count) {
  size_t built = 0;
  try {
    for (; built < count; built++) new (first + built) T();
  } catch (...) {
    destroy_elements(first, built);
    throw;
  }
}

// Types whose value-initialised state is all zero bytes and that need no destruction.
template <class T>
constexpr bool zero_bytes_initialise =
    std::is_trivially_default_constructible_v<T>&& std::is_trivially_destructible_v<T> &&
    !std::is_member_pointer_v<T>;

// Value-initialises the elements of [low, high] outside [keep_low, keep_high] in `storage`
// (whose first element has index `base`); on failure, the ones already made are destroyed.
template <class T>
void construct_outside(T* storage, int64_t base, int64_t low, int64_t high, int64_t keep_low,
                       int64_t keep_high) {
  T* made = nullptr;  // the first piece, destroyed again when the second one fails
  size_t made_count = 0;
  try {
    for_each_piece_outside(low, high, keep_low, keep_high, [&](int64_t from, int64_t to) {
      T* const first = storage + (from - base);
      construct_elements(first, static_cast<size_t>(to - from + 1));
      made = first;
      made_count = static_cast<size_t>(to - from + 1);
    });
  } catch (...) {
    destroy_elements(made, made_count);
    throw;
  }
}

// Destroys the elements of [low, high] outside [keep_low, keep_high] in `storage` (whose
// first element has index `base`), all of them even when one raises.
template <class T>
void destroy_outside(T* storage, int64_t base, int64_t low, int64_t high, int64_t keep_low,
                     int64_t keep_high) {
  std::exception_ptr failure;
  for_each_piece_outside(low, high, keep_low, keep_high, [&](int64_t from, int64_t to) {
    try {
      destroy_elements(storage + (from - base), static_cast<size_t>(to - from + 1));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

// The iteration links shared by list and map nodes, so that one cursor type serves both.
struct Link {
  Link* next = nullptr;
  Link* prev = nullptr;
};

// Deletes a chain of nodes linked through `next`; like destroy_elements, it deletes every node
// before passing on the first exception.
template <class Node>
void delete_chain(Link* first) {
  std::exception_ptr failure;
  while (first != nullptr) {
    Link* const next = first->next;
    if constexpr (std::is_nothrow_destructible_v<Node>) {
      delete static_cast<Node*>(first);
    } else {
      try {
        delete static_cast<Node*>(first);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    first = next;
  }
  if (failure) std::rethrow_exception(failure);
}

// Destroys `count` elements from storage[first] and frees the storage, also when a
// destructor raises (the exception then continues).
template <class T>
void destroy_and_free(T* storage, int64_t first, size_t count) {
  try {
    destroy_elements(storage + first, count);
  } catch (...) {
    std::free(storage);
    throw;
  }
  std::free(storage);
}

}  // namespace gcontainer_detail

// A growable array whose valid index range [low_bound, high_bound] may start anywhere.
// Storage grows in steps of its current span, at least 8 and at most 32768 elements, so
// page-sized arrays never double without bound: appending from 0 gives room for 1, 9, 17,
// 33, 65, … elements. Elements that come into the range are value-initialised (zero for
// plain types). Growing moves the elements, so pointers into a vector do not survive it.
template <class T>
class GVector {
 public:
  GVector() = default;
  // `count` value-initialised elements at 0 … count − 1.
  explicit GVector(int32_t count) { set_bounds(0, count - 1); }
  GVector(const GVector& other) { copy_from(other); }
  GVector(GVector&& other) noexcept { take_from(other); }
  GVector& operator=(const GVector& other) {
    if (this != &other) {
      clear();
      copy_from(other);
    }
    return *this;
  }
  GVector& operator=(GVector&& other) {
    take_from(other);
    return *this;
  }
  // Never raises: an exception from an element's destructor is discarded.
  ~GVector() {
    try {
      clear();
    } catch (...) {
    }
  }

  [[nodiscard]] int32_t low_bound() const { return low_bound_; }
  [[nodiscard]] int32_t high_bound() const { return high_bound_; }
  [[nodiscard]] int32_t size() const { return high_bound_ - low_bound_ + 1; }
  [[nodiscard]] bool is_empty() const { return high_bound_ < low_bound_; }
  // Number of elements the current storage has room for.
  [[nodiscard]] int64_t capacity() const { return int64_t{alloc_high_} - alloc_low_ + 1; }

  // Makes [low, high] the valid range, keeping the elements inside both ranges.
  // A range of size 0 (any high = low − 1) empties the vector, frees the storage and resets
  // the bounds to [0, −1]. Raises "GContainer.bad_args" when high < low − 1.
  void set_bounds(int32_t low, int32_t high);
  // Widens the range to contain index (an empty vector becomes [index, index]).
  void include(int32_t index) {
    if (is_empty())
      set_bounds(index, index);
    else if (index < low_bound_)
      set_bounds(index, high_bound_);
    else if (index > high_bound_)
      set_bounds(low_bound_, index);
  }
  // Destroys every element and frees the storage: the same as set_bounds(0, −1).
  void clear() { set_bounds(0, -1); }
  // Stores a copy of value at high_bound + 1 and returns it (`value` may be an element of
  // this vector). Raises "GContainer.bad_args" when high_bound is already the largest index.
  T& append(const T& value) {
    T copy(value);
    if (high_bound_ == INT32_MAX) gcontainer_detail::raise_bad_args();
    if (!is_empty() && high_bound_ < alloc_high_) {
      new (slot(high_bound_ + 1)) T();
      high_bound_ += 1;
    } else {
      include(high_bound_ + 1);
    }
    T& added = *slot(high_bound_);
    added = std::move(copy);
    return added;
  }
  // Clears this vector and takes over the other's storage and bounds without copying any
  // element; the other ends empty.
  void take_from(GVector& other) {
    if (this == &other) return;
    clear();
    elements_ = std::exchange(other.elements_, nullptr);
    alloc_low_ = std::exchange(other.alloc_low_, 0);
    alloc_high_ = std::exchange(other.alloc_high_, -1);
    low_bound_ = std::exchange(other.low_bound_, 0);
    high_bound_ = std::exchange(other.high_bound_, -1);
  }

  // Checked access: "GContainer.illegal_subscript" outside [low_bound, high_bound].
  T& operator[](int32_t index) {
    if (index < low_bound_ || index > high_bound_) gcontainer_detail::raise_illegal_subscript();
    return *slot(index);
  }
  const T& operator[](int32_t index) const {
    if (index < low_bound_ || index > high_bound_) gcontainer_detail::raise_illegal_subscript();
    return *slot(index);
  }
  // Unchecked access for hot loops: the element at low_bound, followed by the others in
  // index order (null when empty).
  [[nodiscard]] T* data() { return is_empty() ? nullptr : slot(low_bound_); }
  [[nodiscard]] const T* data() const { return is_empty() ? nullptr : slot(low_bound_); }

 private:
  T* slot(int64_t index) const { return elements_ + (index - alloc_low_); }
  void free_storage();
  void rebound_in_place(int32_t low, int32_t high);
  void regrow(int32_t low, int32_t high);
  void copy_from(const GVector& other) {
    if (other.is_empty()) return;
    set_bounds(other.low_bound_, other.high_bound_);
    for (int32_t i = low_bound_; i <= high_bound_; i++) *slot(i) = *other.slot(i);
  }

  T* elements_ = nullptr;
  int32_t alloc_low_ = 0;
  int32_t alloc_high_ = -1;
  int32_t low_bound_ = 0;
  int32_t high_bound_ = -1;
};

// A position in one GLinkedList or GHashMap: a node and the container it belongs to. A cursor
// with no node is "no position". Removing the node a cursor points at invalidates it.
class GCursor {
 public:
  GCursor() = default;
  // True when the cursor points at a node.
  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const GCursor& other) const {
    return node_ == other.node_ && container_ == other.container_;
  }
  bool operator!=(const GCursor& other) const { return !(*this == other); }

 private:
  template <class>
  friend class GLinkedList;
  template <class, class>
  friend class GHashMap;

  GCursor(gcontainer_detail::Link* node, const void* container)
      : node_(node), container_(container) {}
  // The node, for reading through `container`. A cursor of another container raises
  // "GContainer.bad_pos_cont"; a cursor without a node (of this container, or of none)
  // raises "GContainer.bad_pos_null".
  [[nodiscard]] gcontainer_detail::Link* checked_node(const void* container) const {
    if (container_ != container && container_ != nullptr) gcontainer_detail::raise_bad_pos_cont();
    if (node_ == nullptr) gcontainer_detail::raise_bad_pos_null();
    return node_;
  }

  gcontainer_detail::Link* node_ = nullptr;
  const void* container_ = nullptr;
};

// A doubly linked list of values.
//   for (GCursor c = list.first_position(); c; list.next(c)) use(list.value(c));
template <class T>
class GLinkedList {
 public:
  GLinkedList() = default;
  GLinkedList(const GLinkedList& other) { add_all(other); }
  // Clears this list, then copies the other's values in order.
  GLinkedList& operator=(const GLinkedList& other) {
    if (this != &other) {
      clear();
      add_all(other);
    }
    return *this;
  }
  // Never raises: an exception from an element's destructor is discarded.
  ~GLinkedList() {
    try {
      clear();
    } catch (...) {
    }
  }

  [[nodiscard]] int32_t size() const { return node_count_; }
  [[nodiscard]] bool is_empty() const { return node_count_ == 0; }

  // Links a copy of value after the last node.
  void add_last(const T& value) {
    Node* const node = new Node(value);
    node->prev = last_;
    if (last_ != nullptr)
      last_->next = node;
    else
      first_ = node;
    last_ = node;
    node_count_ += 1;
  }
  // Unlinks and destroys the cursor's node and nulls the cursor. A cursor without a node or
  // of another container is ignored.
  void remove_at(GCursor& cursor) {
    if (cursor.container_ != this || cursor.node_ == nullptr) return;
    gcontainer_detail::Link* const node = std::exchange(cursor.node_, nullptr);
    (node->prev != nullptr ? node->prev->next : first_) = node->next;
    (node->next != nullptr ? node->next->prev : last_) = node->prev;
    node->next = nullptr;
    node_count_ -= 1;
    gcontainer_detail::delete_chain<Node>(node);
  }
  // Destroys every node.
  void clear() {
    gcontainer_detail::Link* const chain = std::exchange(first_, nullptr);
    last_ = nullptr;
    node_count_ = 0;
    gcontainer_detail::delete_chain<Node>(chain);
  }

  // The first node (no position when the list is empty).
  [[nodiscard]] GCursor first_position() const { return GCursor(first_, this); }
  // Steps to the following node (no position after the last). Raises like value().
  void next(GCursor& cursor) const { cursor.node_ = cursor.checked_node(this)->next; }
  // The value at the cursor. Raises "GContainer.bad_pos_cont" for a cursor of another
  // container and "GContainer.bad_pos_null" for a cursor without a node.
  [[nodiscard]] T& value(const GCursor& cursor) { return node_at(cursor)->value; }
  [[nodiscard]] const T& value(const GCursor& cursor) const { return node_at(cursor)->value; }

 private:
  struct Node : gcontainer_detail::Link {
    explicit Node(const T& v) : value(v) {}
    T value;
  };
  Node* node_at(const GCursor& cursor) const {
    return static_cast<Node*>(cursor.checked_node(this));
  }
  void add_all(const GLinkedList& other) {
    for (const gcontainer_detail::Link* n = other.first_; n != nullptr; n = n->next)
      add_last(static_cast<const Node*>(n)->value);
  }

  int32_t node_count_ = 0;
  gcontainer_detail::Link* first_ = nullptr;
  gcontainer_detail::Link* last_ = nullptr;
};

// A chained hash map (keys hashed with hash_key and compared with ==) that also keeps all its
// nodes in one iteration list. It starts with 17 buckets; before a key is added to a map
// whose 3 × size exceeds 2 × buckets, the buckets are rebuilt with 2 × buckets − 1 (17, 33,
// 65, 129, …). Iteration order: the nodes of one bucket stay together, newest last; a key
// whose bucket was empty goes to the front. A rebuild, and a copy, link the nodes again in
// the previous iteration order under that rule. Nodes are never moved, so values keep their
// addresses until the map is cleared.
template <class K, class V>
class GHashMap {
 public:
  GHashMap() : bucket_buffer_(buckets_, kInitialBucketCount) { bucket_buffer_.fill(0); }
  GHashMap(const GHashMap& other) : GHashMap() { copy_from(other); }
  // Clears this map, takes the other's bucket count and links copies of its nodes in its
  // iteration order.
  GHashMap& operator=(const GHashMap& other) {
    if (this != &other) copy_from(other);
    return *this;
  }
  // Never raises: an exception from a key's or value's destructor is discarded.
  ~GHashMap() {
    try {
      clear();
    } catch (...) {
    }
  }

  [[nodiscard]] int32_t size() const { return element_count_; }
  [[nodiscard]] bool is_empty() const { return element_count_ == 0; }
  [[nodiscard]] int32_t bucket_count() const { return bucket_count_; }

  // The value of key; when there is none, a copy of the key with a value-initialised value
  // is added first.
  V& lookup_or_add(const K& key) {
    const uint32_t hash = hash_key(key);
    if (Node* const found = find_node(key, hash)) return found->value;
    if (3 * int64_t{element_count_} > 2 * int64_t{bucket_count_})
      rebuild_buckets(2 * bucket_count_ - 1);
    Node* const node = new Node(key, hash);
    link(node);
    return node->value;
  }
  // The value of key, or null when the key is absent.
  [[nodiscard]] V* find(const K& key) {
    Node* const node = find_node(key, hash_key(key));
    return node != nullptr ? &node->value : nullptr;
  }
  [[nodiscard]] const V* find(const K& key) const {
    const Node* const node = find_node(key, hash_key(key));
    return node != nullptr ? &node->value : nullptr;
  }
  // The position of key (no position when the key is absent).
  [[nodiscard]] GCursor contains(const K& key) const {
    return GCursor(find_node(key, hash_key(key)), this);
  }
  // Destroys every node; the bucket count stays.
  void clear() {
    gcontainer_detail::Link* const chain = std::exchange(first_, nullptr);
    element_count_ = 0;
    bucket_buffer_.fill(0);
    gcontainer_detail::delete_chain<Node>(chain);
  }

  // The first node in iteration order (no position when the map is empty).
  [[nodiscard]] GCursor first_position() const { return GCursor(first_, this); }
  // Steps to the following node in iteration order. Raises like value().
  void next(GCursor& cursor) const { cursor.node_ = cursor.checked_node(this)->next; }
  // The key and value at the cursor. Raise "GContainer.bad_pos_cont" for a cursor of another
  // container and "GContainer.bad_pos_null" for a cursor without a node.
  [[nodiscard]] const K& key(const GCursor& cursor) const { return node_at(cursor)->key; }
  [[nodiscard]] V& value(const GCursor& cursor) { return node_at(cursor)->value; }
  [[nodiscard]] const V& value(const GCursor& cursor) const { return node_at(cursor)->value; }

 private:
  static constexpr int32_t kInitialBucketCount = 17;

  struct Node : gcontainer_detail::Link {
    Node(const K& k, uint32_t h) : hash(h), key(k), value() {}
    Node(const K& k, uint32_t h, const V& v) : hash(h), key(k), value(v) {}
    Node* bucket_prev = nullptr;  // previous (older) node of the same bucket
    uint32_t hash;
    K key;
    V value;
  };

  Node* node_at(const GCursor& cursor) const {
    return static_cast<Node*>(cursor.checked_node(this));
  }
  Node* find_node(const K& key, uint32_t hash) const {
    for (Node* n = buckets_[hash % static_cast<uint32_t>(bucket_count_)]; n != nullptr;
         n = n->bucket_prev) {
      if (n->hash == hash && n->key == key) return n;
    }
    return nullptr;
  }
  // Registers node as the newest of its bucket: right after the bucket's previous newest
  // node in the iteration list, or at its front when the bucket was empty.
  void link(Node* node) {
    Node*& bucket = buckets_[node->hash % static_cast<uint32_t>(bucket_count_)];
    Node* const q = bucket;
    node->bucket_prev = q;
    gcontainer_detail::Link*& successor = q != nullptr ? q->next : first_;
    node->prev = q;
    node->next = successor;
    if (successor != nullptr) successor->prev = node;
    successor = node;
    bucket = node;
    element_count_ += 1;
  }
  void rebuild_buckets(int32_t count) {
    bucket_buffer_.resize(static_cast<size_t>(count));
    bucket_buffer_.fill(0);
    bucket_count_ = count;
    gcontainer_detail::Link* n = std::exchange(first_, nullptr);
    element_count_ = 0;
    while (n != nullptr) {
      gcontainer_detail::Link* const following = n->next;
      link(static_cast<Node*>(n));
      n = following;
    }
  }
  void copy_from(const GHashMap& other) {
    clear();
    rebuild_buckets(other.bucket_count_);
    for (const gcontainer_detail::Link* n = other.first_; n != nullptr; n = n->next) {
      const Node* const source = static_cast<const Node*>(n);
      link(new Node(source->key, source->hash, source->value));
    }
  }

  Node** buckets_ = nullptr;
  GRawBuffer<Node*> bucket_buffer_;  // owns buckets_
  int32_t bucket_count_ = kInitialBucketCount;
  int32_t element_count_ = 0;
  gcontainer_detail::Link* first_ = nullptr;
};

template <class T>
void GVector<T>::set_bounds(int32_t low, int32_t high) {
  const int64_t count = int64_t{high} - low + 1;
  if (count < 0) gcontainer_detail::raise_bad_args();
  if (count == 0)
    free_storage();
  else if (low >= alloc_low_ && high <= alloc_high_)
    rebound_in_place(low, high);
  else
    regrow(low, high);
}

template <class T>
void GVector<T>::free_storage() {
  T* const storage = std::exchange(elements_, nullptr);
  const int64_t first = low_bound_ - int64_t{alloc_low_};
  const size_t count = static_cast<size_t>(size());
  alloc_low_ = 0;
  alloc_high_ = -1;
  low_bound_ = 0;
  high_bound_ = -1;
  gcontainer_detail::destroy_and_free(storage, first, count);
}

template <class T>
void GVector<T>::rebound_in_place(int32_t low, int32_t high) {
  gcontainer_detail::construct_outside(elements_, alloc_low_, low, high, low_bound_, high_bound_);
  const int32_t old_low = std::exchange(low_bound_, low);
  const int32_t old_high = std::exchange(high_bound_, high);
  gcontainer_detail::destroy_outside(elements_, alloc_low_, old_low, old_high, low, high);
}

template <class T>
void GVector<T>::regrow(int32_t low, int32_t high) {
  const gcontainer_detail::StorageRange range =
      gcontainer_detail::grown_storage(elements_ != nullptr, alloc_low_, alloc_high_, low, high);
  const size_t count = static_cast<size_t>(int64_t{range.high} - range.low + 1);
  T* const storage = static_cast<T*>(gcontainer_detail::allocate_zeroed(count, sizeof(T)));
  // Fresh storage is zero-filled, which already is the value-initialised state of a plain
  // type (numbers and structs of numbers; no pointers to members are ever stored). Writing
  // the zeros again would touch every page of a large reserve before it is used.
  if constexpr (!gcontainer_detail::zero_bytes_initialise<T>) {
    try {
      gcontainer_detail::construct_outside(storage, range.low, low, high, low_bound_, high_bound_);
    } catch (...) {
      std::free(storage);
      throw;
    }
  }
  // Survivors move over one by one (a single byte copy for plain types).
  const int32_t keep_low = low > low_bound_ ? low : low_bound_;
  const int32_t keep_high = high < high_bound_ ? high : high_bound_;
  if (keep_low <= keep_high) {
    T* const to = storage + (int64_t{keep_low} - range.low);
    T* const from = slot(keep_low);
    const size_t kept = static_cast<size_t>(int64_t{keep_high} - keep_low + 1);
    if constexpr (std::is_trivially_copyable_v<T>) {
      std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), kept * sizeof(T));
    } else {
      for (size_t i = 0; i < kept; i++) {
        new (to + i) T(std::move(from[i]));
        from[i].~T();
      }
    }
  }
  T* const old_storage = std::exchange(elements_, storage);
  const int32_t old_alloc_low = std::exchange(alloc_low_, range.low);
  alloc_high_ = range.high;
  const int32_t old_low = std::exchange(low_bound_, low);
  const int32_t old_high = std::exchange(high_bound_, high);
  // The elements that left the range die with the old storage.
  try {
    gcontainer_detail::destroy_outside(old_storage, old_alloc_low, old_low, old_high, low, high);
  } catch (...) {
    std::free(old_storage);
    throw;
  }
  std::free(old_storage);
}
