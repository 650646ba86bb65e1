// Arrays: BoundedArray bounds, errors, growth and copy-on-write sharing.
#include "Arrays.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <random>
#include <string>

#include "TestSupport.h"

namespace {

// Counts live elements around a test. TearDown runs after the test body's arrays are gone, so a
// count above 0 means a leaked element and one below 0 a double destruction.
class ArraysTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::live = 0; }
  void TearDown() override { EXPECT_EQ(Tracked::live, 0); }
};

class BoundedArrayBounds : public ::testing::TestWithParam<BoundsCase> {};

// The array starts at 1 to 3, so a refused change can be told from an applied one: for 5 to 3 the
// old bounds must still be there. An empty message stands for no error.
TEST_P(BoundedArrayBounds, SetBoundsGivesTheRangeOrRaises) {
  const BoundsCase& c = GetParam();
  BoundedArray<int> a;
  a.set_bounds(1, 3);
  EXPECT_EQ(message_of([&] { a.set_bounds(c.low, c.high); }), c.error);
  EXPECT_EQ(a.low_bound(), c.expected_low);
  EXPECT_EQ(a.high_bound(), c.expected_high);
}

const BoundsCase bounds_cases[] = {
    // Unlike GVector, an empty range keeps the bounds it was given.
    {"EmptyRangeKeepsItsBounds", 5, 4, 5, 4, ""},
    {"HighBelowLowMinusOneRaises", 5, 3, 1, 3, ERR_MSG("arrays.resize")},
    {"NegativeLow", -3, 2, -3, 2, ""},
    {"Disjoint", 40, 41, 40, 41, ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, BoundedArrayBounds, ::testing::ValuesIn(bounds_cases), CaseName());

// Probes the first index beyond either end, through both the writing and the const operator, since
// the two are separate overloads. A default-constructed array has no valid index, not even 0.
TEST(BoundedArray, AccessOutsideTheBoundsRaises) {
  BoundedArray<int> a;
  a.set_bounds(-3, 2);
  const BoundedArray<int>& view = a;
  for (const int32_t index : {-4, 3}) {
    EXPECT_EQ(message_of([&] { a[index] = 1; }), ERR_MSG("arrays.ill_sub"));
    EXPECT_EQ(message_of([&] { (void)view[index]; }), ERR_MSG("arrays.ill_sub"));
  }
  a[-3] = 4;
  a[2] = 5;
  EXPECT_EQ(view[-3] + view[2], 9);
  EXPECT_EQ(message_of([&] { (void)BoundedArray<int>()[0]; }), ERR_MSG("arrays.ill_sub"));
}

// The live count follows the bounds exactly: 10 elements, none for the empty range 7 to 6, then 2.
// Emptying must therefore destroy elements at once and not keep them for reuse.
TEST_F(ArraysTest, EmptyingDestroysTheElementsAndGrowingAgainStartsFresh) {
  BoundedArray<Tracked> a;
  a.set_bounds(0, 9);
  a[3].value = 3;
  EXPECT_EQ(Tracked::live, 10);
  a.set_bounds(7, 6);
  EXPECT_EQ(Tracked::live, 0);
  a.set_bounds(7, 8);
  EXPECT_EQ(a[7].value, 0);
  EXPECT_EQ(Tracked::live, 2);
}

// Compares the array with a map that holds one entry per index in bounds. The fixed seed makes a
// failure repeatable with the same standard library.
TEST_F(ArraysTest, ElementsInsideOldAndNewBoundsSurviveRandomChanges) {
  std::mt19937 random(7001);
  std::uniform_int_distribution<int> index(-40, 40);
  BoundedArray<Tracked> a;
  std::map<int32_t, int> model;
  for (int step = 0; step < 2000; step++) {
    if (random() % 4 == 0) {
      int32_t low = index(random), high = index(random);
      // Swaps only ranges that would raise; low equal to high + 1 passes through, so empty ranges
      // are tried as well.
      if (low > high + 1) std::swap(low, high);
      a.set_bounds(low, high);
      std::map<int32_t, int> kept;
      // Indexes in both ranges keep their value, new ones start at 0.
      for (int32_t i = low; i <= high; i++) kept[i] = model.count(i) ? model[i] : 0;
      model.swap(kept);
    } else if (!model.empty()) {
      // The model's keys are contiguous from the low bound, so this offset stays in range; the
      // check for an empty model also avoids a modulo by zero.
      const int32_t i = a.low_bound() + static_cast<int32_t>(random() % model.size());
      a[i].value = step;
      model[i] = step;
    }
    ASSERT_EQ(a.size(), static_cast<int32_t>(model.size()));
    ASSERT_EQ(Tracked::live, a.size());
    for (const auto& [i, value] : model) ASSERT_EQ(a[i].value, value) << "index " << i;
  }
}

// What the copy does before the first handle is inspected.
enum class Change { kElement, kBounds, kEmpty, kNothing };

const char* change_name(Change change) {
  switch (change) {
    case Change::kElement:
      return "Element";
    case Change::kBounds:
      return "Bounds";
    case Change::kEmpty:
      return "Empty";
    case Change::kNothing:
      return "Nothing";
  }
  return "";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Change.
void PrintTo(Change change, std::ostream* os) { *os << change_name(change); }

class CopyOnWrite : public ::testing::TestWithParam<Change> {};

// The inner scope destroys both handles before the last count. This suite does not use ArraysTest,
// so it resets the counter itself.
TEST_P(CopyOnWrite, ChangingACopyLeavesTheOriginalUnchanged) {
  Tracked::live = 0;
  {
    BoundedArray<Tracked> original;
    original.set_bounds(-2, 2);
    for (int32_t i = -2; i <= 2; i++) original[i].value = i * 10;
    BoundedArray<Tracked> copy(original);
    EXPECT_EQ(original.share_count(), 2);
    EXPECT_EQ(Tracked::live, 5);  // shared, not copied

    switch (GetParam()) {
      case Change::kElement:
        copy[0].value = 99;
        EXPECT_EQ(copy[0].value, 99);
        break;
      case Change::kBounds:
        // Indexes 0 to 2 lie in both ranges, so the copy keeps 20 at index 2 while the original
        // must keep its own bounds.
        copy.set_bounds(0, 30);
        EXPECT_EQ(copy[2].value, 20);
        break;
      case Change::kEmpty:
        copy.set_bounds(0, -1);
        break;
      case Change::kNothing: {
        const BoundedArray<Tracked>& view = copy;  // reading does not detach
        EXPECT_EQ(view[1].value, 10);
        break;
      }
    }
    // Any change leaves the original as sole owner; only reading keeps both handles on one
    // representation.
    EXPECT_EQ(original.share_count(), GetParam() == Change::kNothing ? 2 : 1);
    EXPECT_EQ(original.low_bound(), -2);
    EXPECT_EQ(original.high_bound(), 2);
    // Read as const, because the writing operator may detach and would disturb what is being
    // checked.
    for (int32_t i = -2; i <= 2; i++) EXPECT_EQ(std::as_const(original)[i].value, i * 10);
  }
  EXPECT_EQ(Tracked::live, 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, CopyOnWrite,
                         ::testing::Values(Change::kElement, Change::kBounds, Change::kEmpty,
                                           Change::kNothing),
                         [](const auto& test_case) { return change_name(test_case.param); });

// Assigning frees b's six elements and leaves the four shared ones. Self-assignment must neither
// release the representation nor count it twice, and a handle that goes out of scope gives back
// its share.
TEST_F(ArraysTest, AssignmentSharesAndReleasesTheOldRepresentation) {
  BoundedArray<Tracked> a;
  a.set_bounds(0, 3);
  BoundedArray<Tracked> b;
  b.set_bounds(0, 5);
  b = a;
  EXPECT_EQ(Tracked::live, 4);
  EXPECT_EQ(a.share_count(), 2);
  b = b;
  EXPECT_EQ(a.share_count(), 2);
  {
    BoundedArray<Tracked> c = b;
    EXPECT_EQ(a.share_count(), 3);
  }
  EXPECT_EQ(a.share_count(), 2);
  a[0].value = 1;  // a detaches: two representations of four elements
  EXPECT_EQ(Tracked::live, 8);
  EXPECT_EQ(std::as_const(b)[0].value, 0);
}

// Grows the top by one index at a time, so every step has to carry over all earlier elements.
// Extending the low end then must not shift them: index 9 still holds 9 and the new index -1 holds
// 0.
TEST(BoundedArray, KeepsElementsWhileGrowingAtEitherEnd) {
  BoundedArray<int> a;
  for (int32_t i = 0; i < 10; i++) {
    a.set_bounds(0, i);
    a[i] = i;
  }
  for (int32_t i = 0; i < 10; i++) EXPECT_EQ(std::as_const(a)[i], i);
  a.set_bounds(-1, 9);
  EXPECT_EQ(a[-1], 0);
  EXPECT_EQ(a[9], 9);
}

}  // namespace
