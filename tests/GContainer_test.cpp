// GContainer: vector bounds and growth, list and map cursors, map buckets and iteration order.
#include "GContainer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "GString.h"
#include "TestSupport.h"

namespace {

// The two overloads let the templates below read plain integers and counted elements in the same
// way.
int value_of(int v) { return v; }
int value_of(const Tracked& t) { return t.value; }

// ---------------------------------------------------------------------------------------
// GVector bounds

class VectorBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(VectorBounds, SetBoundsGivesTheRangeOrRaises) {
  const BoundsCase& c = GetParam();
  GVector<int> v;
  v.set_bounds(1, 3);  // a non-empty start, so emptying really resets
  v[2] = 7;
  // The case that raises expects the old bounds 1 to 3 afterwards, so a refused change must leave
  // the vector as it was.
  EXPECT_EQ(message_of([&] { v.set_bounds(c.low, c.high); }), c.error);
  EXPECT_EQ(v.low_bound(), c.expected_low);
  EXPECT_EQ(v.high_bound(), c.expected_high);
  // An empty vector has the bounds 0 and -1, for which the formula gives 0.
  EXPECT_EQ(v.size(), c.expected_high - c.expected_low + 1);
  if (v.size() == 0) {
    // Emptying also gives the storage back; a merely shorter range makes no such promise.
    EXPECT_EQ(v.capacity(), 0);
  }
}

// A high bound just under the low one, as in 5 and 4, means empty and is stored as 0 and -1; one
// lower is an error. The start 1 to 3 has storage for 1 to 9 by the growth steps tested below, so
// 6 to 8 fits into it and 10 to 12 does not.
const BoundsCase bounds_cases[] = {
    {"EmptyRangeResets", 5, 4, 0, -1, ""},
    {"ZeroMinusOneEmpties", 0, -1, 0, -1, ""},
    {"HighBelowLowMinusOneRaises", 5, 3, 1, 3, ERR_MSG("GContainer.bad_args")},
    {"NegativeLow", -3, 2, -3, 2, ""},
    {"DisjointAboveInsideStorage", 6, 8, 6, 8, ""},
    {"DisjointAbove", 10, 12, 10, 12, ""},
    {"DisjointBelow", -40, -38, -40, -38, ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, VectorBounds, ::testing::ValuesIn(bounds_cases), CaseName());

struct SubscriptCase {
  int32_t index;
  bool valid;
};

void PrintTo(const SubscriptCase& c, std::ostream* os) { *os << "index " << c.index; }

class VectorSubscript : public ::testing::TestWithParam<SubscriptCase> {};

TEST_P(VectorSubscript, AccessOutsideTheBoundsRaises) {
  GVector<int> v;
  v.set_bounds(-3, 2);
  // The const and the non-const subscript are separate operators, so both are checked with the
  // same index.
  const GVector<int>& view = v;
  const char* expected = GetParam().valid ? "" : ERR_MSG("GContainer.illegal_subscript");
  EXPECT_EQ(message_of([&] { v[GetParam().index] = 1; }), expected);
  EXPECT_EQ(message_of([&] { (void)view[GetParam().index]; }), expected);
}

// -4 and 3 are the nearest indices outside. The two extreme values would overflow if a bound were
// subtracted from them in 32 bits.
INSTANTIATE_TEST_SUITE_P(BoundsMinus3To2, VectorSubscript,
                         ::testing::Values(SubscriptCase{-4, false}, SubscriptCase{-3, true},
                                           SubscriptCase{0, true}, SubscriptCase{2, true},
                                           SubscriptCase{3, false}, SubscriptCase{INT32_MIN, false},
                                           SubscriptCase{INT32_MAX, false}),
                         [](const auto& test_case) {
                           // The wider type is needed because INT32_MIN has no positive
                           // counterpart in 32 bits. The sign is spelled out since a test name may
                           // not contain a minus.
                           const int64_t i = test_case.param.index;
                           return (i < 0 ? "Minus" : "") + std::to_string(i < 0 ? -i : i);
                         });

TEST(VectorSubscriptEmpty, EveryIndexRaises) {
  GVector<int> v;
  EXPECT_EQ(message_of([&] { v[0] = 1; }), ERR_MSG("GContainer.illegal_subscript"));
  // The refused access must not have created storage: a subscript never extends the vector.
  EXPECT_EQ(v.data(), nullptr);
}

// ---------------------------------------------------------------------------------------
// GVector growth

struct GrowthCase {
  int32_t appended;
  int64_t capacity;
};

void PrintTo(const GrowthCase& c, std::ostream* os) {
  *os << c.appended << " appended, capacity " << c.capacity;
}

class VectorGrowth : public ::testing::TestWithParam<GrowthCase> {};

// The span is the capacity less one, and each step adds the span, but at least 8 and at most
// 32768. So 1 grows to 9, 9 to 17, 17 to 33, and 65537 to 98305. The cases pair a count that just
// fits with the next one, such as 9 and 10.
TEST_P(VectorGrowth, AppendingFromZeroFollowsTheStepRule) {
  GVector<uint8_t> v;
  for (int32_t i = 0; i < GetParam().appended; i++) v.append(static_cast<uint8_t>(i));
  EXPECT_EQ(v.capacity(), GetParam().capacity);
  EXPECT_EQ(v.size(), GetParam().appended);
}

// 1, 9, 17, 33, 65, … doubling until the span reaches 32768, then +32768 per step.
INSTANTIATE_TEST_SUITE_P(
    Checkpoints, VectorGrowth,
    ::testing::Values(GrowthCase{1, 1}, GrowthCase{2, 9}, GrowthCase{9, 9}, GrowthCase{10, 17},
                      GrowthCase{17, 17}, GrowthCase{18, 33}, GrowthCase{34, 65},
                      GrowthCase{32769, 32769}, GrowthCase{32770, 65537}, GrowthCase{65537, 65537},
                      GrowthCase{65538, 98305}, GrowthCase{98306, 131073}),
    [](const auto& test_case) { return "Appended" + std::to_string(test_case.param.appended); });

TEST(VectorGrowthDownward, LowEndGrowsByTheSameSteps) {
  GVector<int> v;
  v.include(0);
  v[0] = 42;
  v.include(-1);  // storage [0, 0] grows down by 8
  EXPECT_EQ(v.capacity(), 9);
  v.include(-9);  // span 8, step 8 again
  EXPECT_EQ(v.capacity(), 17);
  EXPECT_EQ(v.low_bound(), -9);
  EXPECT_EQ(v.high_bound(), 0);
  EXPECT_EQ(v[0], 42);
  // Index -9 was never assigned; elements added by growth start at zero.
  EXPECT_EQ(v[-9], 0);
}

TEST(VectorGrowthLimits, SetBoundsFromEmptyGrowsFromTheLowIndex) {
  GVector<int> v;
  v.set_bounds(0, 9);
  // Growth starts with index 0 alone and goes on until 9 fits: 1, then 9, then 17 elements.
  EXPECT_EQ(v.capacity(), 17);
  GVector<char> near_top;
  // From INT32_MAX - 20 the capacities 1, 9, 17 and 33 would end 12 past the largest index, so the
  // last step has to be cut off there instead of wrapping round.
  near_top.set_bounds(INT32_MAX - 20, INT32_MAX);  // steps overshoot the index range
  EXPECT_EQ(near_top.size(), 21);
  near_top[INT32_MAX] = 'x';
  EXPECT_EQ(near_top.data()[20], 'x');
  // There is no index after INT32_MAX, so the append must raise and not continue at the negative
  // end.
  EXPECT_EQ(message_of([&] { near_top.append('y'); }), ERR_MSG("GContainer.bad_args"));
  GVector<char> bottom;
  bottom.set_bounds(INT32_MIN, INT32_MIN);
  EXPECT_EQ(bottom.capacity(), 1);
  EXPECT_EQ(message_of([&] { bottom[INT32_MIN + 1] = 0; }),
            ERR_MSG("GContainer.illegal_subscript"));
}

// ---------------------------------------------------------------------------------------
// GVector contents under random changes of bounds, against a plain model

template <class T>
class VectorContents : public ::testing::Test {
 protected:
  // After each test as many Tracked elements must have been destroyed as were made. The vectors of
  // a test are locals and are gone by now.
  void TearDown() override { EXPECT_EQ(Tracked::live, 0); }
};
using ElementTypes = ::testing::Types<int, Tracked>;
TYPED_TEST_SUITE(VectorContents, ElementTypes);

TYPED_TEST(VectorContents, ElementsInsideOldAndNewBoundsSurviveOthersStartAtZero) {
  // The fixed seed repeats the same 3000 steps in each run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> index(-60, 60);
  {
    GVector<TypeParam> v;
    std::map<int32_t, int> model;  // index -> value
    for (int step = 0; step < 3000; step++) {
      if (random() % 4 == 0) {
        int32_t low = index(random), high = index(random);
        // Only pairs that set_bounds would refuse are swapped. A low bound exactly one above the
        // high one is left, because it is the valid way to empty the vector.
        if (low > high + 1) std::swap(low, high);
        v.set_bounds(low, high);
        std::map<int32_t, int> kept;
        // `model` still has the old range here: an index in both ranges keeps its value, a new one
        // gets 0, and one that falls outside is forgotten. If it comes back later it must read 0,
        // not its former value.
        for (int32_t i = low; i <= high; i++) kept[i] = model.count(i) ? model[i] : 0;
        model.swap(kept);
      } else if (!model.empty()) {
        // The model has one entry for each index in bounds, so the remainder added to the low
        // bound stays inside.
        const int32_t i = v.low_bound() + static_cast<int32_t>(random() % model.size());
        v[i] = TypeParam(step);
        model[i] = step;
      }
      ASSERT_EQ(v.size(), static_cast<int32_t>(model.size()));
      if (!model.empty()) {
        ASSERT_EQ(v.low_bound(), model.begin()->first);
      }
      for (const auto& [i, value] : model) ASSERT_EQ(value_of(v[i]), value) << "index " << i;
      if constexpr (std::is_same_v<TypeParam, Tracked>) {
        // Spare storage must not hold live elements: exactly those within the bounds count as
        // constructed.
        ASSERT_EQ(Tracked::live, v.size());
      }
    }
  }
}

TYPED_TEST(VectorContents, DataListsTheElementsInIndexOrder) {
  GVector<TypeParam> v;
  v.set_bounds(-2, 1);
  for (int32_t i = -2; i <= 1; i++) v[i] = TypeParam(i * 10);
  const TypeParam* data = v.data();
  // data() points to the lowest index, not to index 0. With a low bound of -2, data[0] is v[-2] =
  // -20 and data[2] is v[0] = 0.
  for (int32_t k = 0; k < 4; k++) EXPECT_EQ(value_of(data[k]), (k - 2) * 10);
}

TYPED_TEST(VectorContents, AppendingAnElementOfTheSameVectorSurvivesRegrowth) {
  GVector<TypeParam> v;
  v.append(TypeParam(5));
  // The argument refers to the very block that the append replaces, so its value has to be saved
  // or copied before the old block goes. The loop crosses further growth steps, at the 10th and
  // the 18th element.
  v.append(v[0]);  // capacity 1: the append moves the storage
  for (int k = 0; k < 20; k++) v.append(v[v.high_bound()]);
  EXPECT_EQ(v.size(), 22);
  EXPECT_EQ(value_of(v[21]), 5);
}

TYPED_TEST(VectorContents, CopyIsIndependentAndTakeFromEmptiesTheSource) {
  GVector<TypeParam> v;
  v.set_bounds(-3, 2);
  v[-3] = TypeParam(1);
  v[2] = TypeParam(2);
  GVector<TypeParam> copy(v);
  copy[-3] = TypeParam(9);
  EXPECT_EQ(value_of(v[-3]), 1);
  EXPECT_EQ(copy.low_bound(), -3);
  EXPECT_EQ(value_of(copy[2]), 2);

  GVector<TypeParam> taker;
  taker.set_bounds(0, 40);
  // The 41 elements that taker had are dropped, and it gets both bounds along with the contents.
  // The source is left empty and without storage.
  taker.take_from(v);
  EXPECT_TRUE(v.is_empty());
  EXPECT_EQ(v.capacity(), 0);
  EXPECT_EQ(taker.low_bound(), -3);
  EXPECT_EQ(taker.high_bound(), 2);
  EXPECT_EQ(value_of(taker[-3]), 1);

  copy = copy;  // self-assignment keeps the contents
  EXPECT_EQ(value_of(copy[-3]), 9);
  copy = taker;
  EXPECT_EQ(value_of(copy[-3]), 1);
}

// An element whose destructor raises once armed.
struct RaisingOnDestroy {
  static int destroyed;
  bool armed = false;
  // Destructors are noexcept by default, and an exception leaving one would end the program;
  // noexcept(false) lets it out.
  ~RaisingOnDestroy() noexcept(false) {
    // Counted before the throw, so an element that raises counts as destroyed too.
    destroyed++;
    if (armed) G_THROW("element destructor");
  }
};
int RaisingOnDestroy::destroyed = 0;

TEST(VectorDestruction, ElementExceptionsPassClearButNeverLeaveTheDestructor) {
  RaisingOnDestroy::destroyed = 0;
  {
    GVector<RaisingOnDestroy> v;
    v.set_bounds(0, 4);
    // Two elements raise, yet clear can pass on only one exception. It must hold the first back,
    // destroy the rest, and raise at the end.
    v[1].armed = v[3].armed = true;
    EXPECT_EQ(message_of([&] { v.clear(); }), "element destructor");
    EXPECT_EQ(RaisingOnDestroy::destroyed, 5);  // every element went, not just the first two
    EXPECT_TRUE(v.is_empty());
    // The vector must be usable again after a clear that raised.
    v.set_bounds(0, 2);
    v[0].armed = true;
  }  // the destructor swallows the exception
  // Five from clear and three from the destructor. The sum also shows that no element was
  // destroyed twice.
  EXPECT_EQ(RaisingOnDestroy::destroyed, 8);
}

// ---------------------------------------------------------------------------------------
// string_hash

struct HashCase {
  const char* text;
  uint32_t hash;
};

void PrintTo(const HashCase& c, std::ostream* os) { *os << "hash " << c.hash; }

class StringHash : public ::testing::TestWithParam<HashCase> {};

// For "ab" the hash starts as 0x61; 0x61 shifted left by 6 is 0x1840, and 0x1840 ^ 0x61 ^ 0x62
// gives 0x1843. A null pointer hashes to 0 like the empty string.
TEST_P(StringHash, MatchesTheShiftXorRule) {
  EXPECT_EQ(string_hash(GetParam().text), GetParam().hash);
}

INSTANTIATE_TEST_SUITE_P(Texts, StringHash,
                         ::testing::Values(HashCase{"", 0}, HashCase{nullptr, 0},
                                           HashCase{"a", 0x61}, HashCase{"ab", 0x1843},
                                           HashCase{"\xff\x01", 0x3f3e},  // bytes are unsigned
                                           HashCase{"GContainer.illegal_subscript", 0x9670633c},
                                           HashCase{"messages.xml", 0x108d960f}));

// ---------------------------------------------------------------------------------------
// GLinkedList

template <class T>
std::vector<int> values_of(const GLinkedList<T>& list) {
  std::vector<int> values;
  // A cursor turns false once it has stepped past the last node, which ends the loop.
  for (GCursor c = list.first_position(); c; list.next(c))
    values.push_back(value_of(list.value(c)));
  return values;
}

GLinkedList<int> list_of(std::initializer_list<int> values) {
  GLinkedList<int> list;
  for (int v : values) list.add_last(v);
  return list;
}

// The cursor at position `n` (0-based) of the list.
template <class T>
GCursor cursor_at(const GLinkedList<T>& list, int n) {
  // With n equal to the size this gives the cursor past the end, which is false but still belongs
  // to its list. A larger n would raise in next.
  GCursor c = list.first_position();
  while (n-- > 0) list.next(c);
  return c;
}

TEST(LinkedList, AddLastKeepsOrderAndCount) {
  const GLinkedList<int> list = list_of({3, 1, 2});
  EXPECT_EQ(list.size(), 3);
  EXPECT_EQ(values_of(list), (std::vector<int>{3, 1, 2}));
  EXPECT_FALSE(GLinkedList<int>().first_position());
}

class LinkedListRemove : public ::testing::TestWithParam<int> {};

TEST_P(LinkedListRemove, RemovingAnyNodeRelinksBothNeighboursAndTheEnds) {
  GLinkedList<int> list = list_of({10, 11, 12});
  GCursor c = cursor_at(list, GetParam());
  list.remove_at(c);
  // remove_at clears the caller's cursor, so it cannot go on pointing to the deleted node.
  EXPECT_FALSE(c);
  std::vector<int> expected{10, 11, 12};
  expected.erase(expected.begin() + GetParam());
  EXPECT_EQ(values_of(list), expected);
  list.add_last(13);  // the last link must be right after removing the last node
  expected.push_back(13);
  EXPECT_EQ(values_of(list), expected);
  EXPECT_EQ(list.size(), 3);
}

INSTANTIATE_TEST_SUITE_P(FirstMiddleLast, LinkedListRemove, ::testing::Values(0, 1, 2));

TEST(LinkedList, RemoveAtIgnoresNullAndForeignCursors) {
  GLinkedList<int> list = list_of({1, 2});
  // Both lists hold equal values, so only the identity of the list can tell the foreign cursor
  // apart.
  GLinkedList<int> other = list_of({1, 2});
  GCursor foreign = other.first_position();
  GCursor past_end = cursor_at(list, 2);
  GCursor none;
  list.remove_at(foreign);
  list.remove_at(past_end);
  list.remove_at(none);
  EXPECT_EQ(values_of(list), (std::vector<int>{1, 2}));
  EXPECT_EQ(values_of(other), (std::vector<int>{1, 2}));
  // An ignored cursor is not cleared either, and it still works with its own list.
  EXPECT_TRUE(foreign);
  EXPECT_EQ(other.value(foreign), 1);
}

TEST(LinkedList, SingleNodeRemovalEmptiesTheList) {
  GLinkedList<int> list = list_of({7});
  GCursor c = list.first_position();
  list.remove_at(c);
  EXPECT_EQ(list.size(), 0);
  EXPECT_FALSE(list.first_position());
  // Removing the only node must reset both ends; a stale last link would hang the new node onto a
  // deleted one.
  list.add_last(8);
  EXPECT_EQ(values_of(list), std::vector<int>{8});
}

struct CursorErrorCase {
  const char* name;
  int which;  // index into the cursors of the test below
  const char* error;
};

void PrintTo(const CursorErrorCase& c, std::ostream* os) { *os << c.name; }

class ListCursorErrors : public ::testing::TestWithParam<CursorErrorCase> {};

TEST_P(ListCursorErrors, ReadingOrSteppingThroughABadCursorRaises) {
  GLinkedList<int> list = list_of({1});
  const GLinkedList<int> other = list_of({1});
  // The order matters, since the cases pick by index: a node of another list, past the end of this
  // list, no list at all, and past the end of another list. The last expects the wrong-container
  // error, so the container is checked before the position, but a cursor without a list counts as
  // null.
  const GCursor cursors[] = {other.first_position(), cursor_at(list, 1), GCursor(),
                             cursor_at(other, 1)};
  GCursor c = cursors[GetParam().which];
  EXPECT_EQ(message_of([&] { (void)list.value(c); }), GetParam().error);
  EXPECT_EQ(message_of([&] { list.next(c); }), GetParam().error);
}

const CursorErrorCase cursor_error_cases[] = {
    {"OtherContainer", 0, ERR_MSG("GContainer.bad_pos_cont")},
    {"PastTheEnd", 1, ERR_MSG("GContainer.bad_pos_null")},
    {"NoPosition", 2, ERR_MSG("GContainer.bad_pos_null")},
    {"OtherContainerPastTheEnd", 3, ERR_MSG("GContainer.bad_pos_cont")},
};
INSTANTIATE_TEST_SUITE_P(Cases, ListCursorErrors, ::testing::ValuesIn(cursor_error_cases),
                         CaseName());

TEST(LinkedList, CopyAndAssignmentCopyEveryNodeInOrder) {
  // The counter is shared by all tests, so it is set to zero before the exact counts below.
  Tracked::live = 0;
  {
    GLinkedList<Tracked> list;
    for (int v : {4, 5, 6}) list.add_last(Tracked(v));
    GLinkedList<Tracked> copy(list);
    copy.value(copy.first_position()).value = 40;
    EXPECT_EQ(values_of(list), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(values_of(copy), (std::vector<int>{40, 5, 6}));
    GLinkedList<Tracked> assigned;
    assigned.add_last(Tracked(99));
    assigned = copy;
    assigned = assigned;
    EXPECT_EQ(values_of(assigned), (std::vector<int>{40, 5, 6}));
    // Three lists with three nodes each. The node 99 is gone, and the self-assignment neither lost
    // nor doubled a node.
    EXPECT_EQ(Tracked::live, 9);
    assigned.clear();
    EXPECT_EQ(Tracked::live, 6);
  }
  EXPECT_EQ(Tracked::live, 0);
}

// ---------------------------------------------------------------------------------------
// GHashMap

template <class K, class V>
std::vector<K> keys_of(const GHashMap<K, V>& map) {
  // The keys come in iteration order, which the order tests below rely on.
  std::vector<K> keys;
  for (GCursor c = map.first_position(); c; map.next(c)) keys.push_back(map.key(c));
  return keys;
}

// Integer keys hash to themselves, so key % buckets is the bucket.
GHashMap<int, int> map_of(std::initializer_list<int> keys) {
  GHashMap<int, int> map;
  for (int k : keys) map.lookup_or_add(k) = k * 100;
  return map;
}

struct BucketCase {
  int keys;
  int32_t buckets;
};

void PrintTo(const BucketCase& c, std::ostream* os) {
  *os << c.keys << " keys, " << c.buckets << " buckets";
}

class MapBuckets : public ::testing::TestWithParam<BucketCase> {};

// The rule is applied before a new key is added, with the count so far. With 33 buckets, 22 keys
// give 66, which is not more than 66, so the 23rd still fits; 23 give 69, and the 24th rebuilds.
// Each rebuild takes twice the buckets less one.
TEST_P(MapBuckets, RebuildsWhenThreeTimesTheCountExceedsTwiceTheBuckets) {
  GHashMap<int, int> map;
  for (int k = 0; k < GetParam().keys; k++) map.lookup_or_add(k * 7) = k;
  EXPECT_EQ(map.bucket_count(), GetParam().buckets);
  EXPECT_EQ(map.size(), GetParam().keys);
  // Each key must still be found with its own value after the nodes have been moved to other
  // buckets.
  for (int k = 0; k < GetParam().keys; k++) ASSERT_EQ(*map.find(k * 7), k);
}

// With 17 buckets the 13th key (12 counted: 36 > 34) triggers 33; then 24th -> 65, 45th -> 129.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, MapBuckets,
    ::testing::Values(BucketCase{0, 17}, BucketCase{12, 17}, BucketCase{13, 33}, BucketCase{23, 33},
                      BucketCase{24, 65}, BucketCase{44, 65}, BucketCase{45, 129}),
    [](const auto& test_case) { return "Keys" + std::to_string(test_case.param.keys); });

TEST(HashMap, LookingUpAnExistingKeyNeitherAddsNorRebuilds) {
  GHashMap<int, int> map;
  for (int k = 0; k < 12; k++) map.lookup_or_add(k);
  // Twelve keys are the most that 17 buckets take. The map must look for the key before it
  // considers growing, or this second pass would rebuild to 33.
  for (int k = 0; k < 12; k++) map.lookup_or_add(k);
  EXPECT_EQ(map.size(), 12);
  EXPECT_EQ(map.bucket_count(), 17);
}

struct OrderCase {
  const char* name;
  std::vector<int> inserted;
  std::vector<int> order;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class MapOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MapOrder, BucketsStayTogetherNewestLastEmptyBucketsToTheFront) {
  GHashMap<int, int> map;
  for (int k : GetParam().inserted) map.lookup_or_add(k);
  EXPECT_EQ(keys_of(map), GetParam().order);
}

// The last key is included, so zero_to(12) gives 13 keys, just enough for a rebuild.
std::vector<int> zero_to(int last) {
  std::vector<int> keys;
  for (int k = 0; k <= last; k++) keys.push_back(k);
  return keys;
}
std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// In the second case 18 follows 1 in its bucket, and 2 opens a new bucket in front: 2, 1, 18. Then
// 35 joins behind 18, and 3 goes to the front: 3, 2, 1, 18, 35.
const OrderCase order_cases[] = {
    // 1, 18 and 35 share bucket 1 of 17.
    {"SharedBucketKeepsInsertionOrder", {1, 18, 35}, {1, 18, 35}},
    {"NewBucketGoesFirst", {1, 18, 2, 35, 3}, {3, 2, 1, 18, 35}},
    // Keys 0..11 stand newest first; the rebuild for key 12 relinks them in that order, each
    // into an empty bucket of 33 and so to the front, which reverses them; 12 then goes first.
    {"RebuildRelinksInOldOrder", zero_to(12), concat({12}, zero_to(11))},
    // After the rebuild, 33 shares bucket 0 with key 0 and follows it.
    {"RebuildThenSharedBucket",
     concat(zero_to(11), {33}),
     {0, 33, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
};
INSTANTIATE_TEST_SUITE_P(Cases, MapOrder, ::testing::ValuesIn(order_cases), CaseName());

TEST(HashMap, CopyTakesTheBucketCountAndRelinksInIterationOrder) {
  GHashMap<int, int> map = map_of({1, 18, 2});  // order 2, 1, 18
  ASSERT_EQ(keys_of(map), (std::vector<int>{2, 1, 18}));
  GHashMap<int, int> copy(map);
  // 2 goes in first; 1 finds its bucket empty and goes before it; 18 follows 1.
  EXPECT_EQ(keys_of(copy), (std::vector<int>{1, 18, 2}));
  EXPECT_EQ(*copy.find(18), 1800);
  // Writing through the copy must not reach the original, so the nodes are copied and not shared.
  copy.lookup_or_add(18) = 5;
  EXPECT_EQ(*map.find(18), 1800);

  GHashMap<int, int> big;
  for (int k = 0; k < 13; k++) big.lookup_or_add(k);
  GHashMap<int, int> assigned = map_of({40});
  assigned = big;
  // Assignment takes over the 33 buckets of the source and drops the key 40 that was there before.
  EXPECT_EQ(assigned.bucket_count(), 33);
  EXPECT_EQ(assigned.size(), 13);
  EXPECT_EQ(assigned.find(40), nullptr);
  assigned = assigned;
  EXPECT_EQ(assigned.size(), 13);
}

TEST(HashMap, FindContainsAndCursorsReadKeysAndValues) {
  // 5 and 22 share bucket 5 of 17, so finding either of them means telling the keys of one bucket
  // apart.
  GHashMap<int, int> map = map_of({5, 22});
  EXPECT_EQ(map.find(6), nullptr);
  EXPECT_FALSE(map.contains(6));
  // contains returns a cursor, not a truth value: it is false for an absent key and otherwise
  // gives access to the key and the value.
  const GCursor c = map.contains(22);
  ASSERT_TRUE(c);
  EXPECT_EQ(map.key(c), 22);
  EXPECT_EQ(map.value(c), 2200);
  map.value(c) = 1;
  EXPECT_EQ(*map.find(22), 1);
  // Callers may keep a pointer to a value while keys are added. A rebuild must therefore relink
  // the nodes and not copy them.
  int* address = map.find(5);
  for (int k = 100; k < 200; k++) map.lookup_or_add(k);  // several rebuilds
  EXPECT_EQ(map.find(5), address);                       // nodes never move
  EXPECT_EQ(map.lookup_or_add(300), 0);                  // a new value is value-initialised
}

TEST(HashMap, ClearKeepsTheBucketCount) {
  GHashMap<int, int> map;
  for (int k = 0; k < 13; k++) map.lookup_or_add(k);
  // The buckets stay but must all be emptied, or the lookup and the new key below would follow
  // links to deleted nodes.
  map.clear();
  EXPECT_EQ(map.size(), 0);
  EXPECT_EQ(map.bucket_count(), 33);
  EXPECT_FALSE(map.first_position());
  EXPECT_EQ(map.find(3), nullptr);
  map.lookup_or_add(3) = 4;
  EXPECT_EQ(keys_of(map), std::vector<int>{3});
}

TEST(HashMap, BadCursorsRaiseForKeyValueAndNext) {
  GHashMap<int, int> map = map_of({1});
  const GHashMap<int, int> other = map_of({1});
  GCursor foreign = other.first_position();
  // The key 2 is absent, so this cursor has no position. It gives the null error, while a cursor
  // from another map gives the container error.
  GCursor absent = map.contains(2);
  EXPECT_EQ(message_of([&] { (void)map.key(foreign); }), ERR_MSG("GContainer.bad_pos_cont"));
  EXPECT_EQ(message_of([&] { (void)map.value(foreign); }), ERR_MSG("GContainer.bad_pos_cont"));
  EXPECT_EQ(message_of([&] { map.next(foreign); }), ERR_MSG("GContainer.bad_pos_cont"));
  EXPECT_EQ(message_of([&] { (void)map.key(absent); }), ERR_MSG("GContainer.bad_pos_null"));
  EXPECT_EQ(message_of([&] { (void)map.value(absent); }), ERR_MSG("GContainer.bad_pos_null"));
  GLinkedList<int> list = list_of({1});
  // The check is by the container itself, so a cursor of a map is refused by a list as well,
  // although both use the same cursor type.
  EXPECT_EQ(message_of([&] { (void)list.value(map.first_position()); }),
            ERR_MSG("GContainer.bad_pos_cont"));
}

// A class key hashed through its hash() member; `colliding` makes every key share one hash,
// so lookups must compare the keys themselves.
struct NameKey {
  std::string text;
  bool colliding = false;
  uint32_t hash() const { return colliding ? 7u : string_hash(text.c_str()); }
  // `colliding` takes no part in the comparison. Keys used in one map must agree in it, since
  // equal keys need equal hashes.
  bool operator==(const NameKey& other) const { return text == other.text; }
};

TEST(HashMap, ClassKeysHashThroughTheirMemberAndCompareByValue) {
  // The first pass spreads the keys over the buckets. In the second all 40 stand in a single
  // bucket, through the rebuilds as well, and only the comparison tells them apart.
  for (const bool colliding : {false, true}) {
    GHashMap<NameKey, std::string> map;
    for (int k = 0; k < 40; k++)
      map.lookup_or_add(NameKey{"key" + std::to_string(k), colliding}) = std::to_string(k);
    EXPECT_EQ(map.size(), 40);
    for (int k = 0; k < 40; k++)
      ASSERT_EQ(*map.find(NameKey{"key" + std::to_string(k), colliding}), std::to_string(k));
    // "key40" was never added. In the colliding pass the search has to walk through the whole
    // bucket before it gives up.
    EXPECT_EQ(map.find(NameKey{"key40", colliding}), nullptr);
    EXPECT_EQ(hash_key(NameKey{"a"}), 0x61u);
  }
}

TEST(HashMap, StringKeysOfTheSystemWork) {
  GHashMap<GStringUTF8, GStringUTF8> map;
  // The literal is converted to a GStringUTF8 key; the next line passes one directly, and both
  // must be found by text.
  map.lookup_or_add("lt") = "<";
  map.lookup_or_add(GStringUTF8("amp")) = "&";
  // 0x61 is also what string_hash gives for "a", so the string class hashes by the same rule.
  EXPECT_EQ(hash_key(GStringUTF8("a")), 0x61u);
  ASSERT_NE(map.find("lt"), nullptr);
  EXPECT_STREQ(map.find("lt")->c_str(), "<");
  EXPECT_EQ(map.find("gt"), nullptr);
  // The empty string is a key like any other: absent here, and found once it has been added below.
  EXPECT_EQ(map.find(""), nullptr);
  map.lookup_or_add("") = "empty";  // hash 0, bucket 0
  const GHashMap<GStringUTF8, GStringUTF8> copy(map);
  EXPECT_STREQ(copy.find("")->c_str(), "empty");
  EXPECT_EQ(copy.size(), 3);
}

TEST(HashMap, NodesAreDestroyedExactlyOnce) {
  Tracked::live = 0;
  {
    GHashMap<int, Tracked> map;
    for (int k = 0; k < 50; k++) map.lookup_or_add(k).value = k;
    GHashMap<int, Tracked> copy(map);
    // 50 nodes in each map. The rebuilds on the way to 50 keys must not have left extra elements
    // behind.
    EXPECT_EQ(Tracked::live, 100);
    copy.clear();
    EXPECT_EQ(Tracked::live, 50);
    // Assigning to a map that was just cleared has to build the nodes anew, and leaving the block
    // then destroys both sets once.
    copy = map;
    EXPECT_EQ(copy.find(49)->value, 49);
  }
  EXPECT_EQ(Tracked::live, 0);
}

}  // namespace
