// GSmartPointer: counting, the destruction protocol, "GSmartPointer.suspicious", and GRawBuffer.
#include "GSmartPointer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "GException.h"
#include "TestSupport.h"

namespace {

// Counts its destructions in a counter owned by the test.
class Counted : public GRefCounted {
 public:
  // The counter must outlive the object, because the destructor writes to it.
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  ~Counted() override { *destroyed_ += 1; }

 private:
  int* destroyed_;
};

// GoogleTest builds a new fixture for each test, so destroyed_ starts at zero every time.
class CountedPointer : public ::testing::Test {
 protected:
  // The object comes back with count zero and no owner; the first GSmartPointer that takes it
  // becomes responsible for deleting it.
  Counted* make_counted() { return new Counted(&destroyed_); }
  int destroyed_ = 0;
};

TEST_F(CountedPointer, CopiesAndResetsMoveTheCount) {
  Counted* object = make_counted();
  EXPECT_EQ(object->ref_count(), 0);
  GSmartPointer<Counted> first = object;
  EXPECT_EQ(object->ref_count(), 1);
  {
    GSmartPointer<Counted> second(first);
    GSmartPointer<GRefCounted> as_base = second;  // an upcast shares the same count
    // One reference each from first, second and as_base. The latter two end with the block, which
    // brings the count back to 1.
    EXPECT_EQ(object->ref_count(), 3);
  }
  EXPECT_EQ(object->ref_count(), 1);
  EXPECT_EQ(destroyed_, 0);
}

TEST_F(CountedPointer, SelfAssignmentKeepsTheObjectAlive) {
  GSmartPointer<Counted> p = make_counted();
  GSmartPointer<Counted>& same = p;
  p = same;
  EXPECT_EQ(destroyed_, 0);
  p = p.get();  // from the plain pointer: counted before the old reference goes
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(p->ref_count(), 1);
}

TEST_F(CountedPointer, TheLastOfTwoPointersDeletesTheObject) {
  GSmartPointer<Counted> first = make_counted();
  GSmartPointer<Counted> second = first;
  // The count goes from 2 to 1, so the object lives on through second.
  first.reset();
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(destroyed_, 0);
  EXPECT_EQ(second->ref_count(), 1);
  second = nullptr;
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(CountedPointer, AssignmentReleasesThePreviousTarget) {
  GSmartPointer<Counted> p = make_counted();
  GSmartPointer<Counted> other = make_counted();
  // The first object's count falls from 1 to 0 and it is deleted, while the second object now has
  // two references.
  p = other;
  EXPECT_EQ(destroyed_, 1);
  // Only drops the second object from 2 to 1, since other still holds it, so the number of
  // destructions stays at 1.
  p = make_counted();
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(other->ref_count(), 1);
}

// Tries to take a new reference to itself while it is being destroyed.
class Reviver : public GRefCounted {
 public:
  // The result goes to a variable of the test, since the object itself is gone by the time it is
  // checked.
  explicit Reviver(bool* revived) : revived_(revived) {}
  ~Reviver() override {
    // The pointer has to come out null. If it counted the dying object, its own end would bring
    // the count back to zero and start a second destruction.
    GSmartPointer<Reviver> again = this;
    *revived_ = again != nullptr;
  }

 private:
  bool* revived_;
};

TEST(DestructionProtocol, APlainPointerToADyingObjectBecomesNull) {
  // Starts as true, so a false at the end proves that the destructor ran and got a null pointer.
  bool revived = true;
  GSmartPointer<Reviver> p = new Reviver(&revived);
  p.reset();
  EXPECT_FALSE(revived);
}

// A counted object with a counted member that is never handed to a pointer.
class Holder : public GRefCounted {
 public:
  explicit Holder(int* destroyed) : member(destroyed) {}
  Counted member;
};

TEST_F(CountedPointer, MemberObjectsOfCountZeroDieQuietly) {
  GSmartPointer<Holder> p = new Holder(&destroyed_);
  // An empty result from message_of means that nothing was thrown.
  EXPECT_EQ(message_of([&] { p.reset(); }), "");
  // The one destruction counted is the member's, because Holder itself does not touch the counter.
  EXPECT_EQ(destroyed_, 1);
}

TEST_F(CountedPointer, DeletingAnObjectThatIsStillReferencedIsSuspicious) {
  Counted* object = make_counted();
  // The pointer's storage is never destroyed: after the failed delete it would dangle.
  alignas(GSmartPointer<Counted>) unsigned char storage[sizeof(GSmartPointer<Counted>)];
  // Placement new raises the count to 1 without scheduling a destructor call, so the delete below
  // meets an object that is still referenced.
  new (storage) GSmartPointer<Counted>(object);
  EXPECT_EQ(message_of([&] { delete object; }), ERR_MSG("GSmartPointer.suspicious"));
}

TEST_F(CountedPointer, SelfDestroyBeforeTheCountDroppedIsSuspicious) {
  Counted* object = make_counted();
  // The count is 0 here because no pointer has taken the object yet. A zero alone is not enough
  // for self_destroy; it must refuse and leave the object whole.
  EXPECT_EQ(message_of([&] { object->self_destroy(); }), ERR_MSG("GSmartPointer.suspicious"));
  EXPECT_EQ(destroyed_, 0);
  // The object is still usable after the refusal. This pointer raises the count to 1, which
  // self_destroy refuses as well, and then deletes the object at the end of the test.
  GSmartPointer<Counted> p = object;
  EXPECT_EQ(message_of([&] { object->self_destroy(); }), ERR_MSG("GSmartPointer.suspicious"));
  EXPECT_EQ(destroyed_, 0);
}

// Each round adds two references and drops two, so 4 threads of 50000 rounds make 400000
// increments and as many decrements. One lost update would leave a count other than 1 or delete
// the object early.
TEST_F(CountedPointer, CountsStayExactUnderConcurrentCopies) {
  const GSmartPointer<Counted> shared = make_counted();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 50000; i++) {
        GSmartPointer<Counted> copy = shared;
        GSmartPointer<Counted> other;
        other = copy;
      }
    });
  }
  // All threads must be finished before the count is read, and before shared, which they hold by
  // reference, goes away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(shared->ref_count(), 1);
  EXPECT_EQ(destroyed_, 0);
}

// ---------------------------------------------------------------------------------------
// GRawBuffer

struct ResizeCase {
  size_t from;
  size_t to;
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.from << " to " << c.to; }

class RawBufferResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(RawBufferResize, KeepsTheCommonPrefixAndRebindsTheVariable) {
  // The buffer is bound to this variable and rewrites it whenever the block moves, so it is
  // declared first and outlives the buffer.
  int32_t* block = nullptr;
  GRawBuffer<int32_t> buffer(block, GetParam().from);
  // A buffer of zero elements leaves the variable null.
  EXPECT_EQ(block == nullptr, GetParam().from == 0);
  for (size_t i = 0; i < GetParam().from; i++) block[i] = static_cast<int32_t>(100 + i);
  buffer.resize(GetParam().to);
  EXPECT_EQ(buffer.size(), GetParam().to);
  EXPECT_EQ(block == nullptr, GetParam().to == 0);
  // For 10 to 4, the values 100 to 103 must survive; for 4 to 10, the same four survive and
  // elements 4 to 9 have no promised content.
  const size_t kept = std::min(GetParam().from, GetParam().to);
  for (size_t i = 0; i < kept; i++) EXPECT_EQ(block[i], static_cast<int32_t>(100 + i));
  for (size_t i = kept; i < GetParam().to; i++) block[i] = 0;  // the rest is writable
}

// Covers shrinking, growing, emptying, staying empty, starting from empty and an unchanged size.
INSTANTIATE_TEST_SUITE_P(Sizes, RawBufferResize,
                         ::testing::Values(ResizeCase{10, 4}, ResizeCase{4, 10}, ResizeCase{10, 0},
                                           ResizeCase{0, 0}, ResizeCase{0, 5}, ResizeCase{7, 7}),
                         [](const auto& test_case) {
                           return "From" + std::to_string(test_case.param.from) + "To" +
                                  std::to_string(test_case.param.to);
                         });

TEST(RawBuffer, FillSetsEveryByteOfEveryElement) {
  uint16_t* block = nullptr;
  GRawBuffer<uint16_t> buffer(block, 5);
  buffer.fill(0xAB);
  // Both bytes of an element are 0xAB, so the value is 0xABAB in either byte order.
  for (int i = 0; i < 5; i++) EXPECT_EQ(block[i], 0xABAB);
}

TEST(RawBuffer, SwapExchangesBlocksAndCountsOfTheBoundVariables) {
  char* a = nullptr;
  char* b = nullptr;
  GRawBuffer<char> first(a, 3);
  GRawBuffer<char> second(b, 0);
  first.fill('x');
  char* const block_of_first = a;
  // Each buffer stays bound to its own variable; the blocks and counts change places, and a and b
  // are rewritten to match.
  first.swap(second);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(first.size(), 0u);
  // The same address shows that the block was handed over and its elements were not copied.
  EXPECT_EQ(b, block_of_first);
  EXPECT_EQ(second.size(), 3u);
  EXPECT_EQ(b[2], 'x');
}

TEST(RawBuffer, OversizedRequestsRaiseOutOfMemoryWithoutAllocating) {
  uint64_t* block = nullptr;
  try {
    // The byte count, SIZE_MAX / 4 times 8, does not fit in size_t. It has to be refused before
    // the multiplication wraps to a smaller number.
    GRawBuffer<uint64_t> buffer(block, SIZE_MAX / 4);
    FAIL() << "no exception";
  } catch (const GException& e) {
    // Caught by hand because the address of the shared text is compared, not only its characters.
    EXPECT_EQ(e.message(), out_of_memory_text);
  }
  // The failed constructor leaves the variable free to be bound again.
  GRawBuffer<uint64_t> buffer(block, 2);
  buffer.fill(0);
  EXPECT_EQ(message_of([&] { buffer.resize(SIZE_MAX / 2); }), out_of_memory_text);
  // A refused resize keeps the old element count.
  EXPECT_EQ(buffer.size(), 2u);
  // The largest count of 8-byte elements that still fits: the product is SIZE_MAX - 7, so it must
  // be accepted.
  EXPECT_EQ(checked_byte_count(SIZE_MAX / 8, 8), SIZE_MAX / 8 * 8);
}

}  // namespace
