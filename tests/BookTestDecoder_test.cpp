// Tests of the book test decoder, on which the tests of bundled documents rely: the two-page
// example read back to its shapes, every reader check failing on a document that breaks it,
// and quillo's single pages decoded to their input pixels (cross-checked with minidjvu).
#include "BookTestDecoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BZZEncoder.h"
#include "GBitmap.h"
#include "IndependentDecoder.h"
#include "JB2EncodeCodec.h"
#include "JB2Image.h"
#include "MemoryStream.h"
#include "PageEncoder.h"
#include "PageImage.h"
#include "TestSupport.h"
#include "TwoPageDocument.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the half-open range [begin, end), so the indices are plain file offsets and the length is
// end - begin: 78 to 107 gives 29 bytes. The bounds are not checked, so both must lie within b.
Bytes slice(const Bytes& b, size_t begin, size_t end) {
  return Bytes(b.begin() + long(begin), b.begin() + long(end));
}

// ---- Writing documents piece by piece ----

void put_be32(Bytes& b, uint32_t v) {
  // Most significant byte first, as IFF sizes and the directory's offsets need: 0x0000006c is
  // appended as 0, 0, 0, 0x6c.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(uint8_t(v >> shift));
}

// Takes the characters without a terminating zero. The directory, which needs one after each id,
// adds it by hand.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The size field counts the data alone, neither the 8-byte header nor a pad byte. No pad is added
// here even when the data is odd: form() and bundle() put it in front of whatever comes next,
// because the last chunk must stay unpadded.
Bytes chunk(const std::string& id, const Bytes& data) {
  Bytes b = text(id);
  put_be32(b, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// A FORM of the given chunks, padded as a writer pads them (the FORM starts at an even offset).
Bytes form(const std::string& type, const std::vector<Bytes>& chunks) {
  Bytes body = text(type);
  for (const Bytes& c : chunks) {
    // Parity within body equals parity in the file, because the FORM starts at an even offset and
    // its header is 8 bytes. Padding before a chunk instead of after it leaves the last one bare,
    // so a FORM can have an odd length: the example dictionary is 12 + 8 + 9 = 29 bytes.
    if (body.size() % 2 == 1) body.push_back(0);
    body.insert(body.end(), c.begin(), c.end());
  }
  Bytes b = text("FORM");
  put_be32(b, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Width and height are written high byte first but dpi low byte first, so 300 (0x012c) becomes
// 0x2c, 0x01. The byte at index 8, here 22, is the gamma that the info_gamma case alters.
Bytes info(int width, int height, int dpi = 300) {
  return {uint8_t(width >> 8),
          uint8_t(width),
          uint8_t(height >> 8),
          uint8_t(height),
          0x18,
          0x00,
          uint8_t(dpi),
          uint8_t(dpi >> 8),
          22,
          0x01};
}

// An empty `included` leaves the INCL chunk out altogether instead of writing one with no id. For
// page 1 of the example the result is 12 + 18 + 20 + 16 = 66 bytes.
Bytes page_form(const Bytes& info_bytes, const std::string& included, const Bytes& sjbz) {
  std::vector<Bytes> chunks = {chunk("INFO", info_bytes)};
  if (!included.empty()) chunks.push_back(chunk("INCL", text(included)));
  chunks.push_back(chunk("Sjbz", sjbz));
  return form("DJVU", chunks);
}

// `form` holds the complete FORM with its 8-byte header, since its length is used both as the
// directory's size and as the step from one offset to the next.
struct Part {
  std::string id;
  uint8_t flags;  // 0 dictionary, 1 page
  Bytes form;
};

// The records are stored column by column: all 3-byte sizes, then all flags, then the
// zero-terminated ids. For the example's three parts the sizes fill bytes 0 to 8, the flags 9 to
// 11, and the ids start at 12. The fault cases below edit these positions directly, so a change of
// layout here breaks them.
Bytes directory_records(const std::vector<Part>& parts) {
  Bytes b;
  for (const Part& p : parts) {
    const uint32_t size = uint32_t(p.form.size());
    // Only the low 24 bits are kept, so a part must be smaller than 16 MiB for its size to
    // survive.
    b.insert(b.end(), {uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
  }
  for (const Part& p : parts) b.push_back(p.flags);
  for (const Part& p : parts) {
    b.insert(b.end(), p.id.begin(), p.id.end());
    b.push_back(0);
  }
  return b;
}

// The directory's records are stored BZZ coded, so their length in the file is known only after
// this call. That is why bundle() codes them before it computes any offset.
Bytes bzz(const Bytes& data) {
  GSmartPointer<MemoryStream> memory = new MemoryStream();
  bzz_encode(data.data(), data.size(), memory);
  return memory->bytes();
}

// A bundled document of `parts` whose directory holds `records`; the offsets are computed
// from the BZZ length as a writer computes them.
Bytes bundle(const std::vector<Part>& parts, const Bytes& records) {
  const Bytes stream = bzz(records);
  const size_t n = parts.size();
  // The bytes before the first component: the AT&T mark (4), the FORM header with its type (12),
  // the DIRM header (8), the flag byte and count (3), one 4-byte offset per part, and the coded
  // records. With three parts the coded records therefore begin at byte 39.
  size_t offset = 4 + 12 + 8 + 3 + 4 * n + stream.size();
  // The high bit of 0x81 marks the document as bundled and the low bits give version 1. The
  // not_bundled and version_2 cases change just these: 0x01 and 0x82.
  Bytes dirm = {0x81, uint8_t(n >> 8), uint8_t(n)};
  for (const Part& p : parts) {
    // Rounds up to the even offset where the FORM will stand, 107 becoming 108. The size added
    // afterwards excludes the pad, so the next round can again start from an odd value.
    offset += offset % 2;
    put_be32(dirm, uint32_t(offset));
    offset += p.form.size();
  }
  dirm.insert(dirm.end(), stream.begin(), stream.end());
  Bytes body = text("DJVM");
  const Bytes dirm_chunk = chunk("DIRM", dirm);
  body.insert(body.end(), dirm_chunk.begin(), dirm_chunk.end());
  for (const Part& p : parts) {
    // Must pad exactly where the offset loop above rounded up, or the directory would point one
    // byte off. The two parities agree because body starts at file offset 12, an even number.
    if (body.size() % 2 == 1) body.push_back(0);
    body.insert(body.end(), p.form.begin(), p.form.end());
  }
  Bytes file = text("AT&T");
  const Bytes whole = chunk("FORM", body);
  file.insert(file.end(), whole.begin(), whole.end());
  return file;
}

// Describes the parts truthfully. The other overload takes records of its own so that a test can
// let the directory contradict the components.
Bytes bundle(const std::vector<Part>& parts) { return bundle(parts, directory_records(parts)); }

// The components of the two-page example.
const Bytes example_dictionary = slice(two_page_document, 78, 107);
// The dictionary ends at 107 and this page starts at 108, so byte 107 is the pad between them.
// Page 1 is 66 bytes long, which is even, and page 2 follows it without a pad.
const Bytes example_page_1 = slice(two_page_document, 108, 174);
const Bytes example_page_2 = slice(two_page_document, 174, 242);
// The coded data alone, without its chunk header: 108 plus the FORM header (12), INFO (18), INCL
// (20) and the Sjbz header (8) gives 166.
const Bytes example_page_1_sjbz = slice(two_page_document, 166, 174);
const Bytes example_djbz = slice(two_page_document, 98, 107);

// Returns a fresh vector on each call, so a fault case can change or reorder the parts without
// affecting another case.
std::vector<Part> example_parts() {
  return {{"dict0001.iff", 0, example_dictionary},
          {"p0001.djvu", 1, example_page_1},
          {"p0002.djvu", 1, example_page_2}};
}

// JB2 records written one by one through the encoder's number coder, for streams that the
// encoder itself never writes.
class StreamWriter {
 public:
  StreamWriter() : zp_(ZPCodec::open_encoder(memory_)), jb2_(zp_) {}

  // Must come before start(): the same record type read after the start of the image means a reset
  // of the number coder, not an inherited dictionary.
  void inherit(int32_t k) {
    record(jb2_dictionary_or_reset);
    jb2_.code_number(k, 0, jb2_max_size, inherited_count_);
  }
  // Width and height go through one shared context, in this order, followed by a single flag bit
  // coded as 0. A dictionary has no page area and is started with 0 by 0.
  void start(int32_t width, int32_t height) {
    record(jb2_start_of_image);
    jb2_.code_number(width, 0, jb2_max_size, page_size_);
    jb2_.code_number(height, 0, jb2_max_size, page_size_);
    zp_->encode_bit(0, start_flag_);
  }
  // Adds the shape to the library without placing it, the one kind of shape record a dictionary
  // may hold. Rows keep their numbering from TestBitmap to GBitmap, and GBitmap::make takes the
  // height before the width.
  void library_shape(const TestBitmap& shape) {
    record(jb2_new_glyph_library_only);
    jb2_.code_number(shape.width, 0, jb2_max_size, abs_width_);
    jb2_.code_number(shape.height, 0, jb2_max_size, abs_height_);
    const GSmartPointer<GBitmap> bitmap = GBitmap::make(shape.height, shape.width, 0);
    for (int32_t y = 0; y < shape.height; y++)
      for (int32_t x = 0; x < shape.width; x++) bitmap->row(y)[x] = uint8_t(shape.at(x, y));
    jb2_.code_direct(*bitmap);
  }
  // The end record must be coded before the arithmetic coder is finished, and the bytes taken only
  // after that, because the coder holds back bits until it is flushed. Nothing can be written to
  // the stream afterwards.
  Bytes finish() {
    record(jb2_end_of_image);
    zp_->finish();
    return memory_->bytes();
  }

 private:
  // One context serves all the record types of a stream, so the coding of each type depends on
  // those before it. The decoder reads them with the same range, 0 to 11, and both must agree on
  // it.
  void record(int32_t type) { jb2_.code_number(type, 0, 11, record_type_); }

  // Members are initialised in the order of declaration, and each of the first three needs the one
  // before: the ZP coder writes into memory_, and the JB2 coder writes through zp_. Reordering
  // them would hand a null pointer to a constructor.
  GSmartPointer<MemoryStream> memory_ = new MemoryStream();
  GSmartPointer<ZPCodec> zp_;
  JB2EncodeCodec jb2_;
  // Contexts adapt as values are coded and start from 0 in a new stream, so one StreamWriter
  // serves one stream. Page width and height share page_size_, while shape width and height have a
  // context each. Merging or splitting them would change the coded bytes and break the comparison
  // with example_djbz.
  uint32_t record_type_ = 0, page_size_ = 0, inherited_count_ = 0, abs_width_ = 0, abs_height_ = 0;
  ZPContext start_flag_ = 0;
};

// An empty 24 × 12 page stream inheriting k shapes (none when k < 0).
Bytes empty_page_stream(int32_t k, int32_t width = 24, int32_t height = 12) {
  StreamWriter w;
  // A k of 0 still writes the record, with a count of zero, and the inherits_zero case needs that.
  // Only a negative k leaves the record out.
  if (k >= 0) w.inherit(k);
  w.start(width, height);
  return w.finish();
}

// The shapes' order is their numbering: pages that inherit them refer to them by index, from 0.
Bytes dictionary_form(const std::vector<TestBitmap>& shapes) {
  StreamWriter w;
  w.start(0, 0);
  for (const TestBitmap& s : shapes) w.library_shape(s);
  return form("DJVI", {chunk("Djbz", w.finish())});
}

// Returns a copy, which the caller must keep in a variable before taking pointers to its shapes.
std::vector<TestBitmap> example_shapes() {
  return inspect_bundled_document(two_page_document).dictionaries.at(0).shapes;
}

// ---- The two-page example ----

// A 24 × 12 page at 300 dpi with `shapes` put at `columns`, bottom rows on page row 3.
DecodedPage example_page(const std::vector<const TestBitmap*>& shapes,
                         const std::vector<int>& columns) {
  DecodedPage page;
  page.width = 24;
  page.height = 12;
  page.dpi = 300;
  page.pixels.assign(24 * 12, 0);
  // Shape rows count up from the bottom but page pixels are stored from the top row down, hence 11
  // - (3 + y). The bottom row of a shape at column 2 starts at index 8 * 24 + 2 = 194, and its top
  // row, y = 4, falls on stored row 4.
  for (size_t k = 0; k < shapes.size(); k++)
    for (int32_t y = 0; y < shapes[k]->height; y++)
      for (int32_t x = 0; x < shapes[k]->width; x++)
        if (shapes[k]->at(x, y)) page.pixels[size_t((11 - (3 + y)) * 24 + columns[k] + x)] = 1;
  return page;
}

TEST(BookExample, DirectoryListsTheDictionaryAndBothPages) {
  const BookTestDocument doc = inspect_bundled_document(two_page_document);
  EXPECT_TRUE(doc.bundled);
  ASSERT_EQ(doc.components.size(), 3u);
  // Each entry gives id, type, offset and size, where the size leaves out the pad: 78 + 29 is 107,
  // yet page 1 starts at 108. The last entry ends at 174 + 68 = 242, the end of the file.
  const BookComponent expected[] = {
      {"dict0001.iff", 0, 78, 29}, {"p0001.djvu", 1, 108, 66}, {"p0002.djvu", 1, 174, 68}};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(doc.components[i].id, expected[i].id);
    EXPECT_EQ(doc.components[i].type, expected[i].type);
    EXPECT_EQ(doc.components[i].offset, expected[i].offset);
    EXPECT_EQ(doc.components[i].size, expected[i].size);
  }
  ASSERT_EQ(doc.page_streams.size(), 2u);
  for (const BookPageStream& page : doc.page_streams) {
    EXPECT_EQ(page.included, "dict0001.iff");
    EXPECT_EQ(page.stream.inherited_count, 2);
  }
}

TEST(BookExample, PagesShowTheDictionaryShapesWhereTheyArePlaced) {
  const BookTestDocument doc = inspect_bundled_document(two_page_document);
  ASSERT_EQ(doc.dictionaries.size(), 1u);
  const std::vector<TestBitmap>& shapes = doc.dictionaries[0].shapes;
  ASSERT_EQ(shapes.size(), 2u);
  const TestBitmap& a = shapes[0];
  const TestBitmap& b = shapes[1];
  for (const TestBitmap* s : {&a, &b}) {
    EXPECT_EQ(s->width, 4);
    EXPECT_EQ(s->height, 5);
  }
  // If the two shapes were equal, the page comparisons below could not tell a wrong shape index
  // from a right one.
  EXPECT_FALSE(a == b);
  ASSERT_EQ(doc.pages.size(), 2u);
  EXPECT_EQ(doc.pages[0], example_page({&a, &b}, {2, 9}));
  EXPECT_EQ(doc.pages[1], example_page({&b, &a, &a}, {2, 9, 16}));
  // The shorter entry point, which the fault cases use, has to return the same pages as the
  // inspecting one.
  EXPECT_EQ(decode_bundled_document(two_page_document), doc.pages);
}

TEST(BookExample, WriterHelpersRebuildTheExampleExactly) {
  // The fault cases below are built with these helpers, so they must agree with the notes.
  EXPECT_EQ(bundle(example_parts()), two_page_document);
  // Rebuilds the dictionary stream from shapes the decoder itself read. Equal bytes show that the
  // records, their order and their contexts match those of the example.
  StreamWriter dictionary;
  dictionary.start(0, 0);
  for (const TestBitmap& s : example_shapes()) dictionary.library_shape(s);
  EXPECT_EQ(dictionary.finish(), example_djbz);
}

// ---- Every check fails on a document that breaks it ----

Bytes changed(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

// The document is held as a function, so it is built when its own case runs and not when the list
// of cases is made.
struct FaultCase {
  std::string name;
  std::function<Bytes()> document;
  std::string message;  // a part of the expected text
};

std::vector<FaultCase> fault_cases() {
  // Puts one changed FORM in place and lets bundle() recompute sizes and offsets, so the directory
  // still fits and the reader gets as far as the fault inside the component.
  const auto parts_with = [](size_t index, Bytes form_bytes) {
    std::vector<Part> parts = example_parts();
    parts[index].form = std::move(form_bytes);
    return bundle(parts);
  };
  // The reverse of parts_with: the components stay correct and the edit touches the records before
  // they are BZZ coded. The offsets are computed from the edited stream's length, so they remain
  // right even when the edit adds bytes.
  const auto records_with = [](const std::function<void(Bytes&)>& edit) {
    Bytes records = directory_records(example_parts());
    edit(records);
    return bundle(example_parts(), records);
  };
  TestBitmap loose(5, 5);  // a black 4 × 5 block with a blank column on the right
  for (int32_t y = 0; y < 5; y++)
    for (int32_t x = 0; x < 4; x++) loose.set(x, y, 1);
  // Offsets edited in the raw file: 11 is the low byte of the document's FORM size, 19 the last
  // letter of DIRM, 24 the flag byte, and 107 the pad after the dictionary. Byte 34 is the low
  // byte of the second offset (27 + 4 + 3): 0x6e turns 108 into 110, and 0x6b gives the odd 107.
  return {
      {"no_mark", [] { return changed(two_page_document, 0, 'B'); }, "AT&T"},
      {"document_size", [] { return changed(two_page_document, 11, 0xe8); }, "FORM has size"},
      {"trailing_byte",
       [] {
         Bytes b = two_page_document;
         // The FORM size stays as it was and still fits its contents, so only a comparison with
         // the length of the file can notice the extra byte.
         b.push_back(0);
         return b;
       },
       "file length"},
      {"dirm_not_first", [] { return changed(two_page_document, 19, 'X'); }, "not DIRM"},
      {"not_bundled", [] { return changed(two_page_document, 24, 0x01); }, "not a bundled"},
      {"version_2", [] { return changed(two_page_document, 24, 0x82); }, "version 2"},
      {"offset_misses_the_component", [] { return changed(two_page_document, 34, 0x6e); },
       "offset 110"},
      {"odd_offset", [] { return changed(two_page_document, 34, 0x6b); }, "odd offset"},
      {"nonzero_pad", [] { return changed(two_page_document, 107, 0x01); }, "not zero"},
      {"directory_size", [=] { return records_with([](Bytes& r) { r[2] = 0x1e; }); }, "size 30"},
      {"duplicate_id", [=] { return records_with([](Bytes& r) { r[r.size() - 7] = '1'; }); },
       "same id p0001.djvu"},
      {"name_flag_with_the_id_as_name",
       [=] {
         return records_with([](Bytes& r) {
           // Flag bit 0x80 says that a name string follows the id. The name is built with length
           // 13 to include its terminating zero, and goes in at 12 + 13 = 25, right behind the
           // first id and its own zero.
           r[9] = 0x80;
           const std::string name("dict0001.iff", 13);
           r.insert(r.begin() + 12 + 13, name.begin(), name.end());
         });
       },
       "name equals its id"},
      {"bytes_after_the_strings",
       [=] { return records_with([](Bytes& r) {
               // One more zero-terminated string than the flags announce, two bytes long, which is
               // the count the message must give.
               r.insert(r.end(), {'x', 0});
             }); },
       "2 bytes follow"},
      {"too_many_components_listed",
       [] {
         // The last page cut off, the document's size mended.
         Bytes b = slice(two_page_document, 0, 174);
         // The FORM size leaves out the first 12 bytes of the file, so it becomes 162. It fits in
         // one byte, as did the old value 230, so the three bytes above it stay zero.
         b[11] = 174 - 12;
         return b;
       },
       "lists 3 components, FORM:DJVM holds 2"},
      {"page_flagged_as_dictionary", [=] { return records_with([](Bytes& r) { r[10] = 0; }); },
       "must be FORM:DJVI"},
      {"dictionary_flagged_as_page", [=] { return records_with([](Bytes& r) { r[9] = 1; }); },
       "must be FORM:DJVU"},
      {"incl_names_no_component",
       [=] { return parts_with(1, page_form(info(24, 12), "dict0002.iff", example_page_1_sjbz)); },
       "INCL names \"dict0002.iff\""},
      {"incl_names_a_page",
       [=] { return parts_with(2, page_form(info(24, 12), "p0001.djvu", empty_page_stream(2))); },
       "INCL names \"p0001.djvu\""},
      {"dictionary_after_its_page",
       [] {
         std::vector<Part> parts = example_parts();
         // The directory and offsets are built from the swapped order and are consistent. What is
         // wrong is only that page 1 comes before the dictionary it includes.
         std::swap(parts[0], parts[1]);
         return bundle(parts);
       },
       "no dictionary listed before"},
      {"inherits_more_than_the_dictionary",
       [=] { return parts_with(1, page_form(info(24, 12), "dict0001.iff", empty_page_stream(3))); },
       "inherits 3 shapes, the dictionary has 2"},
      {"inherits_zero",
       [=] { return parts_with(1, page_form(info(24, 12), "dict0001.iff", empty_page_stream(0))); },
       "K = 0"},
      {"inherits_unused_shapes",
       [=] { return parts_with(1, page_form(info(24, 12), "dict0001.iff", empty_page_stream(1))); },
       "inherits K = 1 shapes but uses dictionary shapes up to index -1"},
      {"inherits_without_incl",
       [=] { return parts_with(1, page_form(info(24, 12), "", example_page_1_sjbz)); },
       "no dictionary is included"},
      {"incl_without_inheritance",
       [=] {
         // With -1 the stream has no inheritance record at all, while the page still includes the
         // dictionary.
         return parts_with(1, page_form(info(24, 12), "dict0001.iff", empty_page_stream(-1)));
       },
       "inherits nothing"},
      {"jb2_size_differs_from_info",
       [=] { return parts_with(1, page_form(info(24, 12), "", empty_page_stream(-1, 25, 12))); },
       "INFO says 24 x 12"},
      {"info_gamma",
       [=] {
         Bytes i = info(24, 12);
         i[8] = 23;
         return parts_with(1, page_form(i, "dict0001.iff", example_page_1_sjbz));
       },
       "gamma"},
      {"info_not_first",
       [=] {
         // Built by hand because page_form() puts INFO first whatever its arguments.
         return parts_with(
             1, form("DJVU", {chunk("INCL", text("dict0001.iff")), chunk("INFO", info(24, 12)),
                              chunk("Sjbz", example_page_1_sjbz)}));
       },
       "INCL INFO Sjbz"},
      {"dictionary_shape_not_tight",
       [=] {
         std::vector<TestBitmap> shapes = example_shapes();
         // Appended third, so it has index 2, the number in the message, and the two shapes before
         // it are unchanged.
         shapes.push_back(loose);
         return parts_with(0, dictionary_form(shapes));
       },
       "dictionary shape 2 is not tight: a 5 x 5 bitmap with a black area of 4 x 5"},
      {"dictionary_places_a_shape",
       [=] {
         const GSmartPointer<JB2Image> image = JB2Image::make();
         image->set_dimensions(8, 8);
         JB2Glyph glyph;
         glyph.bitmap = GBitmap::make(2, 2, 0);
         glyph.bitmap->row(0)[0] = 1;
         image->add_glyph(glyph);
         // A shape that is placed as well as added is coded as record type 1. StreamWriter has no
         // call for that, so this case goes through the real encoder, writing a page stream into a
         // Djbz chunk.
         image->add_placement(JB2Placement{1, 1, 0});
         GSmartPointer<MemoryStream> memory = new MemoryStream();
         image->encode_to(memory);
         return parts_with(0, form("DJVI", {chunk("Djbz", memory->bytes())}));
       },
       "record type 1 in a dictionary"},
  };
}

class BookFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BookFault, IsRefusedWithItsReason) {
  // Built outside the try block, so that an error thrown while building the document is not
  // mistaken for a refusal by the decoder.
  const Bytes document = GetParam().document();
  try {
    (void)decode_bundled_document(document);
    ADD_FAILURE() << "decoded without complaint";
  } catch (const std::runtime_error& e) {
    // Matching part of the text shows that the intended check fired, and not an earlier one that
    // happens to refuse the same document. An exception of another type is not caught here and
    // fails the test.
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Book, BookFault, ::testing::ValuesIn(fault_cases()), CaseName());

// ---- quillo's single pages ----

Bytes quillo_page(const PageImage& image) {
  GSmartPointer<MemoryStream> input = new MemoryStream(pbm_raw(image));
  const EncoderOptions options;
  const AnalysedPage page = analyse_page(input, options);
  GSmartPointer<MemoryStream> output = new MemoryStream();
  write_document(output, page, page.dpi);
  return output->bytes();
}

struct SinglePageCase {
  std::string name;
  PageImage image;
};

PageImage white_page() { return PageImage(100, 50); }

PageImage repeated_letters() {
  // The same shape many times: copies of one library entry.
  PageImage page(200, 60);
  // Twelve blocks of 9 x 14, one each 16 columns; the last covers columns 181 to 189 of 200. The
  // white pixel sits at the same place in each block, column 3 and row 4, so all twelve are
  // identical.
  for (int k = 0; k < 12; k++) {
    page.fill_rect(5 + 16 * k, 10, 9, 14);
    page.at(8 + 16 * k, 14) = 0;
  }
  return page;
}

const SinglePageCase single_page_cases[] = {
    {"white", white_page()},
    {"repeated_letters", repeated_letters()},
    {"text_like_small", random_text_page(160, 120, 1)},
    {"text_like_page", random_text_page(1200, 900, 2)},
};

class BookSinglePage : public ::testing::TestWithParam<SinglePageCase> {};

TEST_P(BookSinglePage, DecodesToTheInputPixels) {
  const PageImage& image = GetParam().image;
  // A single page is a plain FORM:DJVU without a directory, so this also covers the decoder's path
  // for files that are not bundled.
  const std::vector<DecodedPage> pages = decode_bundled_document(quillo_page(image));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].width, image.width);
  EXPECT_EQ(pages[0].height, image.height);
  EXPECT_EQ(pages[0].dpi, 300);
  EXPECT_TRUE(pages[0].pixels == image.pixels);
}

TEST_P(BookSinglePage, AgreesWithMinidjvu) {
  const PageImage& image = GetParam().image;
  const Bytes document = quillo_page(image);
  const TempDirectory dir;
  write_whole_file(dir.file("page.djvu"), std::string(document.begin(), document.end()));
  PageImage by_minidjvu;
  // Stops the test here on failure, since by_minidjvu would hold no page worth comparing.
  ASSERT_TRUE(decode_djvu(dir.file("page.djvu"), dir.file("page.pbm"), by_minidjvu));
  // Comparing the two decoders with each other, and not only with the input, guards against a
  // mistake that the encoder and the test decoder have in common.
  const DecodedPage ours = decode_bundled_document(document).at(0);
  EXPECT_EQ(by_minidjvu.width, ours.width);
  EXPECT_EQ(by_minidjvu.height, ours.height);
  EXPECT_TRUE(by_minidjvu.pixels == ours.pixels);
}

TEST(BookMixed, PagesWithAndWithoutDictionaryAndOfDifferentSizes) {
  // A single page's FORM stands unchanged as a component that includes nothing.
  const PageImage image = random_text_page(300, 200, 3);
  const Bytes single = quillo_page(image);
  // Starting at 4 drops the AT&T mark, which stands once at the head of a file and not before a
  // component. The dictionary may come second because page 1 does not include it; it only has to
  // precede page 2.
  const std::vector<Part> parts = {{"p0001.djvu", 1, slice(single, 4, single.size())},
                                   {"dict0001.iff", 0, example_dictionary},
                                   {"p0002.djvu", 1, example_page_2}};
  const BookTestDocument doc = inspect_bundled_document(bundle(parts));
  ASSERT_EQ(doc.pages.size(), 2u);
  EXPECT_EQ(doc.page_streams[0].included, "");
  // A stream without an inheritance record is reported as a count of 0, the same number that is
  // refused when a record states it explicitly.
  EXPECT_EQ(doc.page_streams[0].stream.inherited_count, 0);
  EXPECT_TRUE(doc.pages[0].pixels == image.pixels);
  EXPECT_EQ(doc.pages[0].width, 300);
  const std::vector<TestBitmap> shapes = example_shapes();
  EXPECT_EQ(doc.pages[1], example_page({&shapes[1], &shapes[0], &shapes[0]}, {2, 9, 16}));
}

INSTANTIATE_TEST_SUITE_P(Book, BookSinglePage, ::testing::ValuesIn(single_page_cases), CaseName());

}  // namespace
