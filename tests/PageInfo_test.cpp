// PageInfo: the initial record and the ten bytes of the INFO chunk, field by field.
#include "PageInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MemoryStream.h"
#include "TestSupport.h"

namespace {

// Each call encodes into a fresh stream, so the result holds the bytes of this one record and
// nothing from an earlier call.
std::vector<unsigned char> encoded(const PageInfo& info) {
  MemoryStream stream;
  info.encode(stream);
  return stream.bytes();
}

TEST(PageInfo, ANewRecordDescribesAnEmpty300DpiPage) {
  const GSmartPointer<PageInfo> info = PageInfo::make();
  EXPECT_EQ(info->width, 0);
  EXPECT_EQ(info->height, 0);
  EXPECT_EQ(info->version, 24);
  EXPECT_EQ(info->dpi, 300);
  EXPECT_DOUBLE_EQ(info->gamma, 2.2);
  EXPECT_FALSE(info->flag_bit7);
  EXPECT_EQ(info->flags, 1);
  // The resolution 300 is 0x012C, stored as 0x2C, 1. Gamma 2.2 is stored as 22 tenths, which is
  // 0x16.
  EXPECT_EQ(encoded(*info), (std::vector<unsigned char>{0, 0, 0, 0, 0x18, 0, 0x2C, 1, 0x16, 1}));
}

struct InfoCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing. A new
  // case must not capture either, or it will no longer convert.
  void (*change)(PageInfo&);
  std::vector<unsigned char> bytes;
};

void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

// Sizes are big-endian, version and resolution little-endian, gamma is rounded to tenths.
const InfoCase info_cases[] = {
    {"AllWhite100x50",
     [](PageInfo& i) { i.width = 100, i.height = 50; },
     {0x00, 0x64, 0x00, 0x32, 0x18, 0x00, 0x2C, 0x01, 0x16, 0x01}},
    {"LargestSizes",
     [](PageInfo& i) { i.width = 65535, i.height = 0x1234; },
     {0xFF, 0xFF, 0x12, 0x34, 0x18, 0x00, 0x2C, 0x01, 0x16, 0x01}},
    {"Dpi600LeastSignificantByteFirst",
     [](PageInfo& i) { i.dpi = 600; },
     {0, 0, 0, 0, 0x18, 0x00, 0x58, 0x02, 0x16, 0x01}},
    {"Dpi25", [](PageInfo& i) { i.dpi = 25; }, {0, 0, 0, 0, 0x18, 0x00, 0x19, 0x00, 0x16, 0x01}},
    {"Dpi1200",
     [](PageInfo& i) { i.dpi = 1200; },
     {0, 0, 0, 0, 0x18, 0x00, 0xB0, 0x04, 0x16, 0x01}},
    {"VersionLeastSignificantByteFirst",
     [](PageInfo& i) { i.version = 0x0211; },
     {0, 0, 0, 0, 0x11, 0x02, 0x2C, 0x01, 0x16, 0x01}},
    {"GammaHalfTenthRoundsUp",
     [](PageInfo& i) { i.gamma = 2.25; },
     {0, 0, 0, 0, 0x18, 0x00, 0x2C, 0x01, 23, 0x01}},
    {"GammaBelowHalfTenthRoundsDown",
     [](PageInfo& i) { i.gamma = 1.84; },
     {0, 0, 0, 0, 0x18, 0x00, 0x2C, 0x01, 18, 0x01}},
    {"FlagBit7AddsToFlags",
     [](PageInfo& i) { i.flag_bit7 = true; },
     {0, 0, 0, 0, 0x18, 0x00, 0x2C, 0x01, 0x16, 0x81}},
    {"OnlyTheLowByteOfFlags",
     [](PageInfo& i) { i.flags = 0x1FE; },
     {0, 0, 0, 0, 0x18, 0x00, 0x2C, 0x01, 0x16, 0xFE}},
};

class InfoBytes : public ::testing::TestWithParam<InfoCase> {};

TEST_P(InfoBytes, FollowTheFields) {
  // Each case starts from a new record, so its lambda names only the fields that differ, and the
  // other expected bytes are the initial values.
  const GSmartPointer<PageInfo> info = PageInfo::make();
  GetParam().change(*info);
  // Examples from the table: gamma 2.25 is 22.5 tenths and gives 23, while 1.84 gives 18. The flag
  // adds 0x80 to the initial flags 1, giving 0x81, and flags 0x1FE lose their high byte and give
  // 0xFE.
  EXPECT_EQ(encoded(*info), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(Fields, InfoBytes, ::testing::ValuesIn(info_cases), CaseName());

TEST(PageInfo, AFailedWriteRaisesAndWritesNoMore) {
  MemoryStream stream;
  // The limit falls inside the record: four bytes of sizes and the low byte of the version fit,
  // the sixth byte does not. A stream of exactly 5 bytes afterwards shows that no later field was
  // written.
  stream.set_write_limit(5);
  const GSmartPointer<PageInfo> info = PageInfo::make();
  EXPECT_NE(message_of([&] { info->encode(stream); }), "");
  EXPECT_EQ(stream.bytes().size(), 5u);
}

}  // namespace
