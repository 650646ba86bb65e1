// GException: the copy rule of the text, the raise helper and the allocation hook.
#include "GException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <ostream>
#include <string>

namespace {

// Which text an exception is built from.
enum class TextKind { kLiteral, kOutOfMemory, kNull };

// The name ends up both in the generated test name and, through PrintTo, in failure output. The
// kind is turned into a pointer by text_of when the test runs.
struct CopyCase {
  const char* name;
  TextKind kind;
};

// An array has one address, so the tests can tell this very text from a copy with equal
// characters. The octal escape ends before the G, which is not an octal digit.
const char literal_text[] = "\003GBitmap.bad_format\tpage.pbm";

const char* text_of(TextKind kind) {
  switch (kind) {
    case TextKind::kLiteral:
      return literal_text;
    case TextKind::kOutOfMemory:
      return out_of_memory_text;
    case TextKind::kNull:
      return nullptr;
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return nullptr;
}

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class ExceptionCopies : public ::testing::TestWithParam<CopyCase> {};

// Under AddressSanitizer a free of the shared constant, or a double free, fails the run.
TEST_P(ExceptionCopies, OwnTheirTextExceptTheSharedOutOfMemoryText) {
  const TextKind kind = GetParam().kind;
  const char* const given = text_of(kind);
  const GException original(given, "lib/GBitmap.cpp", 12);
  const GException copy(original);
  GException assigned("something else", nullptr, 0);
  assigned = copy;
  // Self-assignment must keep the text; freeing the old text before copying would read released
  // memory.
  assigned = assigned;

  const GException* const all[] = {&original, &copy, &assigned};
  for (const GException* e : all) {
    switch (kind) {
      case TextKind::kLiteral:
        EXPECT_STREQ(e->message(), literal_text);
        // STREQ compares characters while NE compares addresses, so the pair demands equal text in
        // separate storage.
        EXPECT_NE(e->message(), literal_text);
        break;
      case TextKind::kOutOfMemory:
        // Compares addresses: copies and assignments must hand on the shared constant itself.
        EXPECT_EQ(e->message(), out_of_memory_text);
        break;
      case TextKind::kNull:
        // A null text is replaced by this fixed one, so message() can be read as a string even
        // then.
        EXPECT_STREQ(e->message(), "Invalid exception");
        break;
    }
    EXPECT_STREQ(e->source_file(), "lib/GBitmap.cpp");
    EXPECT_EQ(e->source_line(), 12);
  }
  // The three objects are still alive here, so differing addresses prove separate copies. The
  // out-of-memory text is left out because its address is meant to be the same.
  if (kind == TextKind::kLiteral) {
    EXPECT_NE(copy.message(), original.message());
    EXPECT_NE(assigned.message(), copy.message());
  }
}

const CopyCase copy_cases[] = {
    {"Literal", TextKind::kLiteral},
    {"OutOfMemory", TextKind::kOutOfMemory},
    {"Null", TextKind::kNull},
};
INSTANTIATE_TEST_SUITE_P(Texts, ExceptionCopies, ::testing::ValuesIn(copy_cases),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(ExceptionTexts, KeysCarryTheMarkerByte) {
  EXPECT_STREQ(ERR_MSG("GBitmap.not_int"), "\003GBitmap.not_int");
  EXPECT_STREQ(out_of_memory_text, "\003GException.outofmemory");
}

TEST(ExceptionRaising, TheHelperRecordsFileAndLineAndThrowsACopy) {
  char text[] = "changed later";
  // Gives the line of G_THROW, two lines below this one. Anything inserted between them has to
  // change the offset too.
  const int line = __LINE__ + 2;
  try {
    G_THROW(text);
  } catch (const GException& e) {
    text[0] = 'X';  // the exception owns its own copy
    EXPECT_STREQ(e.message(), "changed later");
    EXPECT_STREQ(e.source_file(), "tests/GException_test.cpp");
    EXPECT_EQ(e.source_line(), line);
    return;
  }
  FAIL() << "no exception";
}

TEST(ExceptionRaising, RethrowCurrentPassesTheSameFailureOn) {
  const GException* inner = nullptr;
  try {
    try {
      G_THROW(ERR_MSG("GBitmap.bad_format"));
    } catch (...) {
      try {
        // Rethrows the active exception so that its address can be taken through a typed handler.
        // The object outlives that handler because the enclosing catch (...) is still handling it.
        throw;
      } catch (const GException& e) {
        inner = &e;
      }
      // Must run inside the catch (...) block, where there is a current exception to pass on.
      GException::rethrow_current();
    }
  } catch (const GException& e) {
    EXPECT_EQ(&e, inner);  // the same object, not a new copy
    EXPECT_STREQ(e.message(), ERR_MSG("GBitmap.bad_format"));
    return;
  }
  FAIL() << "no exception";
}

TEST(AllocationFailure, TheInstalledHandlerRaisesTheSharedText) {
  // The test installs nothing itself, so the handler has to be in place before the test body
  // starts.
  const std::new_handler handler = std::get_new_handler();
  ASSERT_NE(handler, nullptr);
  try {
    // Operator new tries the allocation again whenever its handler returns, so this handler has to
    // leave by throwing.
    handler();
  } catch (const GException& e) {
    EXPECT_EQ(e.message(), out_of_memory_text);
    EXPECT_NE(e.source_file(), nullptr);
    return;
  }
  FAIL() << "the handler returned";
}

#if !defined(__SANITIZE_ADDRESS__)
// Left out where __SANITIZE_ADDRESS__ is defined, because AddressSanitizer by default ends the run
// on so large a request. Otherwise the failed allocation calls the new-handler, and its GException
// comes out of operator new in place of std::bad_alloc.
TEST(AllocationFailure, AFailedNewRaisesTheSharedText) {
  volatile size_t huge = SIZE_MAX / 4;  // volatile: the request must reach the allocator
  try {
    void* const block = ::operator new(huge);  // a new-expression might be elided
    ::operator delete(block);
  } catch (const GException& e) {
    EXPECT_EQ(e.message(), out_of_memory_text);
    return;
  }
  FAIL() << "allocation did not fail";
}
#endif

}  // namespace
