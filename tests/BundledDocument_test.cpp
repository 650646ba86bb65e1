// Tests of the bundled document: ids, component framing, the directory and its offsets, and
// the worked two-page example byte for byte.
#include "BundledDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "BZZTestDecoder.h"
#include "BookPages.h"
#include "BufferStream.h"
#include "PageInfo.h"
#include "SharedShapes.h"
#include "TestSupport.h"
#include "TwoPageDocument.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes to memory what a caller would write to a file, so the tests can address the result by
// file offset.
Bytes document_bytes(const std::vector<DocumentComponent>& components) {
  const GSmartPointer<BufferStream> out = BufferStream::make();
  write_bundled_document(out, components);
  return out->bytes();
}

// Reads a big-endian number. Each byte is widened to uint32_t first, because a plain byte would
// become an int and a high byte of 0x80 or more would be shifted into its sign bit. The caller
// makes sure that at + 3 is within bytes.
uint32_t u32_at(const Bytes& bytes, size_t at) {
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) |
         (uint32_t{bytes[at + 2]} << 8) | uint32_t{bytes[at + 3]};
}

GSmartPointer<PageInfo> page_info(int width, int height, int dpi) {
  GSmartPointer<PageInfo> info = PageInfo::make();
  info->width = width;
  info->height = height;
  info->dpi = dpi;
  return info;
}

// The worked example, from the pages through the policy to the file.
TEST(BundledDocument, WorkedTwoPageExampleIsReproducedByteForByte) {
  std::vector<GroupPage> pages;
  pages.push_back(analysed_group_page(line_page(24, 12, {letter_a(), letter_b()})));
  pages.push_back(analysed_group_page(line_page(24, 12, {letter_b(), letter_a(), letter_a()})));
  // These pointers refer to elements of `pages`, so the vector must not grow once they are taken.
  std::vector<GroupPage*> group = {&pages[0], &pages[1]};
  // The dictionary is built from both pages before either is tuned, since tuning refers to its
  // finished shapes by index.
  const ShapeDictionary dictionary = build_shape_dictionary(group);

  std::vector<DocumentComponent> components;
  const std::string dictionary_id = dictionary_component_id(1, 2);
  const GSmartPointer<BufferStream> djbz = BufferStream::make();
  dictionary.image->encode_dictionary_to(djbz);
  components.push_back(make_dictionary_component(dictionary_id, djbz->bytes()));
  for (int p = 0; p < 2; p++) {
    const PageAgainstDictionary page = tune_page_against(pages[static_cast<size_t>(p)], dictionary);
    const GSmartPointer<BufferStream> sjbz = BufferStream::make();
    // The inherited count goes into the stream and must match the dictionary that the component's
    // INCL chunk names, or the page's shape numbers would point to the wrong shapes.
    page.image->encode_to(sjbz, page.inherited);
    components.push_back(make_page_component(page_component_id(p + 1, 2), *page_info(24, 12, 300),
                                             dictionary_id, sjbz->bytes()));
  }
  EXPECT_EQ(document_bytes(components), two_page_document);
}

struct IdCase {
  const char* name;
  int32_t number;
  int32_t page_count;
  const char* page_id;
  const char* dictionary_id;
};

class ComponentIds : public ::testing::TestWithParam<IdCase> {};

// The width is the larger of four and the number of digits in the page count, not in the number
// itself: page 12 of 123456 gets six digits, p000012, while page 1 of 1 gets four.
TEST_P(ComponentIds, AreZeroPaddedToAtLeastFourDigitsAndThePageCountsDigits) {
  const IdCase& c = GetParam();
  EXPECT_EQ(page_component_id(c.number, c.page_count), c.page_id);
  EXPECT_EQ(dictionary_component_id(c.number, c.page_count), c.dictionary_id);
}

INSTANTIATE_TEST_SUITE_P(BundledDocument, ComponentIds,
                         ::testing::ValuesIn(std::vector<IdCase>{
                             {"first_of_one", 1, 1, "p0001.djvu", "dict0001.iff"},
                             {"last_of_9999", 9999, 9999, "p9999.djvu", "dict9999.iff"},
                             {"first_of_10000", 1, 10000, "p00001.djvu", "dict00001.iff"},
                             {"twelfth_of_123456", 12, 123456, "p000012.djvu", "dict000012.iff"},
                         }),
                         CaseName());

TEST(BundledDocument, PageWithoutDictionaryHasNoInclude) {
  const DocumentComponent page =
      make_page_component("p0001.djvu", *page_info(100, 50, 600), "", {1, 2, 3});
  // `chunks` starts at INFO, without the FORM header. Width and height are high byte first, but
  // 600 dpi (0x0258) is low byte first: 0x58, 2. The odd Sjbz data comes last and gets no pad.
  const Bytes expected = {'I', 'N', 'F', 'O', 0,   0,   0,   10, 0, 100, 0, 50, 0x18, 0, 0x58,
                          2,   22,  1,   'S', 'j', 'b', 'z', 0,  0, 0,   3, 1,  2,    3};
  EXPECT_EQ(page.chunks, expected);
  EXPECT_EQ(page.type, ComponentType::page);
}

TEST(BundledDocument, IncludeWithAnOddIdIsPaddedBeforeTheNextChunk) {
  const DocumentComponent page =
      make_page_component("p0001.djvu", *page_info(1, 1, 300), "odd", {9});
  // INFO (18 bytes), INCL header and "odd" (11), the pad byte, then Sjbz.
  ASSERT_EQ(page.chunks.size(), 18u + 11u + 1u + 9u);
  EXPECT_EQ(page.chunks[18], 'I');
  // The size field still says 3: the pad at index 29 belongs to no chunk, and a reader skips it
  // because 18 + 11 is odd.
  EXPECT_EQ(u32_at(page.chunks, 22), 3u);
  EXPECT_EQ(page.chunks[29], 0);
  EXPECT_EQ(std::string(page.chunks.begin() + 30, page.chunks.begin() + 34), "Sjbz");
}

TEST(BundledDocument, OffsetsNameEveryComponentAndOddComponentsArePadded) {
  std::vector<DocumentComponent> components;
  components.push_back(make_dictionary_component("dict0001.iff", {1, 2, 3}));  // odd length
  components.push_back(
      make_page_component("p0001.djvu", *page_info(5, 5, 300), "dict0001.iff", {4, 5}));
  components.push_back(make_page_component("p0002.djvu", *page_info(5, 5, 300), "", {6}));
  const Bytes file = document_bytes(components);

  // The FORM size leaves out the AT&T mark and the FORM's own 8-byte header, 12 bytes in all.
  EXPECT_EQ(u32_at(file, 8), file.size() - 12);
  EXPECT_EQ(std::string(file.begin() + 16, file.begin() + 20), "DIRM");
  const uint32_t dirm_size = u32_at(file, 20);
  EXPECT_EQ(file[24], 0x81);
  ASSERT_EQ(file[25] * 256 + file[26], 3);
  for (size_t i = 0; i < 3; i++) {
    // The offset table starts at 27, behind the flag byte and the two count bytes. Offsets count
    // from the start of the file, the AT&T mark included.
    const uint32_t offset = u32_at(file, 27 + 4 * i);
    EXPECT_EQ(offset % 2, 0u);
    // Stops before the header of a component is read, as a wrong offset could lead past the end of
    // the file.
    ASSERT_LT(offset + 12, file.size());
    EXPECT_EQ(std::string(file.begin() + offset, file.begin() + offset + 4), "FORM") << i;
    EXPECT_EQ(std::string(file.begin() + offset + 8, file.begin() + offset + 12),
              i == 0 ? "DJVI" : "DJVU");
    EXPECT_EQ(u32_at(file, offset + 4), 4 + components[i].chunks.size());
  }

  // The coded records: 3-byte sizes with headers, flags, ids.
  const Bytes coded(file.begin() + 39, file.begin() + 24 + dirm_size);
  const Bytes records = bzz_decode(coded);
  Bytes expected;
  for (const DocumentComponent& component : components) {
    // The directory's size covers the FORM header and type (12) but no pad: the dictionary counts
    // 12 + 8 + 3 = 23 even though the next component starts one byte later than that.
    const size_t size = 12 + component.chunks.size();
    expected.insert(expected.end(), {uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
  }
  expected.insert(expected.end(), {0, 1, 1});
  for (const char* id : {"dict0001.iff", "p0001.djvu", "p0002.djvu"}) {
    expected.insert(expected.end(), id, id + std::string(id).size());
    expected.push_back(0);
  }
  EXPECT_EQ(records, expected);
}

TEST(BundledDocument, RefusesComponentsTheDirectoryCannotDescribe) {
  // The size field has three bytes and includes the 12-byte header, so 0xffffff - 11 comes to
  // 0x1000000, one too many. With 0xffffff - 12 the sum is exactly 0xffffff and is accepted; the
  // empty message means that nothing was thrown.
  std::vector<ComponentEntry> too_large = {{ComponentType::page, "p0001.djvu", 0xffffff - 11}};
  EXPECT_EQ(message_of([&] { (void)make_directory(too_large); }),
            "A page is too large for a bundled document");
  too_large[0].chunk_bytes = 0xffffff - 12;
  EXPECT_EQ(message_of([&] { (void)make_directory(too_large); }), "");

  std::vector<ComponentEntry> too_many(32768);
  // Distinct ids keep the entries free of duplicates, so their number, 32768, is the only thing to
  // refuse.
  for (size_t i = 0; i < too_many.size(); i++) too_many[i].id = std::to_string(i);
  EXPECT_EQ(message_of([&] { (void)make_directory(too_many); }),
            "Too many components for one document");
}

// Components travel through a temporary file in blocks: one spanning several blocks, with an
// odd length, arrives whole and in its place between its neighbours.
TEST(BundledDocument, ComponentsLongerThanACopyBlockArriveWholeAndInOrder) {
  std::vector<DocumentComponent> components(3);
  for (size_t i = 0; i < components.size(); i++) {
    components[i].id = "c" + std::to_string(i);
    components[i].chunks.resize(i == 1 ? 200001 : 5);
    // The writer copies chunk bytes as they are, so they need not form real chunks. Adding i gives
    // each component its own pattern, and a block copied from a neighbour would not match.
    for (size_t b = 0; b < components[i].chunks.size(); b++)
      components[i].chunks[b] = static_cast<uint8_t>(b * 7 + i);
  }
  const Bytes file = document_bytes(components);
  for (size_t i = 0; i < components.size(); i++) {
    const uint32_t offset = u32_at(file, 27 + 4 * i);
    // Must hold before the comparison below, which reads chunks.size() bytes from offset + 12,
    // just behind the component's FORM header and type.
    ASSERT_LE(offset + 12 + components[i].chunks.size(), file.size()) << i;
    EXPECT_TRUE(std::equal(components[i].chunks.begin(), components[i].chunks.end(),
                           file.begin() + offset + 12))
        << i;
  }
}

}  // namespace
