// BookTestDecoder: a test-only reader of bundled multi-page documents (FORM:DJVM with its
// DIRM directory, shared FORM:DJVI dictionaries and pages that include them) and of
// single-page documents.
//
// It checks what a reader relies on and throws std::runtime_error with a text that names
// the component and the fault: the "AT&T" mark and FORM sizes; chunk framing (zero pad bytes
// only before a chunk header at an odd offset, none after the last chunk); DIRM first,
// bundled, version 1, its offsets naming each component's "FORM" in directory order, its
// BZZ records holding exactly n sizes (each the FORM's length with its header), n flags and
// the announced strings, ids unique and not empty; dictionaries as FORM:DJVI { Djbz } with
// only library records and tight shapes; pages as FORM:DJVU { INFO [INCL] Sjbz } with the
// single-page INFO bytes, an INCL naming a dictionary listed before the page, a stream that
// inherits exactly when the page includes, 1 ≤ K ≤ the dictionary's shape count, K = 1 +
// the highest dictionary index the page uses, and the JB2 page size equal to INFO's.
// Stricter than a reader where the writer's rules fix the layout: no other chunk than
// these, at most one INCL.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BZZTestDecoder.h"
#include "JB2TestDecoder.h"

// One decoded page: row-major, top row first, 1 = black, 0 = white.
struct DecodedPage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t dpi = 0;
  std::vector<uint8_t> pixels;

  [[nodiscard]] int at(int32_t x, int32_t y_from_top) const {
    return pixels[size_t(y_from_top) * size_t(width) + size_t(x)];
  }
  bool operator==(const DecodedPage& other) const {
    return width == other.width && height == other.height && dpi == other.dpi &&
           pixels == other.pixels;
  }
};

// One entry of the directory.
struct BookComponent {
  std::string id;
  int type = 0;         // 0 shared dictionary, 1 page, 2 thumbnails
  uint32_t offset = 0;  // of the component's "FORM"
  uint32_t size = 0;    // FORM length including its 8-byte header
};

struct BookDictionary {
  std::string id;
  std::vector<TestBitmap> shapes;  // in library order (tight, so as coded)
  JB2TestPage stream;              // the decoded Djbz records
};

struct BookPageStream {
  std::string id;        // component id ("" for a single-page document)
  std::string included;  // id of the included dictionary, "" when none
  JB2TestPage stream;    // the decoded Sjbz (inherited_count is K)
};

struct BookTestDocument {
  bool bundled = false;                   // false: a single-page FORM:DJVU
  std::vector<BookComponent> components;  // directory order (empty for a single page)
  std::vector<BookDictionary> dictionaries;
  std::vector<BookPageStream> page_streams;  // one per page, page order
  std::vector<DecodedPage> pages;
};

namespace book_test {

using Bytes = std::vector<uint8_t>;

[[noreturn]] inline void fail(const std::string& text) { throw std::runtime_error(text); }

inline uint32_t be16(const Bytes& b, size_t at) { return (uint32_t(b[at]) << 8) | b[at + 1]; }
inline uint32_t be24(const Bytes& b, size_t at) { return (be16(b, at) << 8) | b[at + 2]; }
inline uint32_t be32(const Bytes& b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

struct Chunk {
  std::string id;
  std::string form_type;  // a FORM's form type, else ""
  size_t start = 0;       // offset of the identifier in the file
  size_t data = 0;        // first data byte (a FORM's form type included)
  size_t size = 0;        // the size field
  [[nodiscard]] size_t contents() const { return form_type.empty() ? data : data + 4; }
  [[nodiscard]] size_t end() const { return data + size; }
  [[nodiscard]] std::string name() const { return form_type.empty() ? id : id + ":" + form_type; }
};

// The chunks that fill [begin, end) exactly, in order.
inline std::vector<Chunk> read_chunks(const Bytes& file, size_t begin, size_t end,
                                      const std::string& where) {
  std::vector<Chunk> chunks;
  size_t pos = begin;
  while (pos < end) {
    if (pos % 2 == 1) {
      if (file[pos] != 0)
        fail(where + ": the pad byte at offset " + std::to_string(pos) + " is not zero");
      pos++;
      if (pos == end)
        fail(where + ": a pad byte after its last chunk, at offset " + std::to_string(pos - 1));
    }
    if (end - pos < 8) fail(where + ": a truncated chunk header at offset " + std::to_string(pos));
    Chunk c;
    c.id.assign(reinterpret_cast<const char*>(&file[pos]), 4);
    for (char ch : c.id)
      if (ch < 0x20 || ch > 0x7e)
        fail(where + ": no chunk identifier at offset " + std::to_string(pos) +
             " (a pad byte where none belongs?)");
    c.start = pos;
    c.size = be32(file, pos + 4);
    c.data = pos + 8;
    if (c.size > end - c.data)
      fail(where + ": chunk " + c.id + " at offset " + std::to_string(pos) + " has size " +
           std::to_string(c.size) + ", which runs past the end at " + std::to_string(end));
    if (c.id == "FORM") {
      if (c.size < 4) fail(where + ": a FORM without form type at offset " + std::to_string(pos));
      c.form_type.assign(reinterpret_cast<const char*>(&file[c.data]), 4);
    }
    chunks.push_back(c);
    pos = c.end();
  }
  return chunks;
}

inline Bytes payload(const Bytes& file, const Chunk& c) {
  return Bytes(file.begin() + long(c.data), file.begin() + long(c.end()));
}

// Runs `action`, prefixing the text of a failure with `where`.
template <class Action>
auto within(const std::string& where, Action&& action) -> decltype(action()) {
  try {
    return action();
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(where + ": " + e.what());
  }
}

struct Directory {
  std::vector<uint32_t> offsets;
  std::vector<BookComponent> components;
};

inline std::string read_string(const Bytes& records, size_t& pos, const std::string& what) {
  const size_t start = pos;
  while (pos < records.size() && records[pos] != 0) pos++;
  if (pos == records.size()) fail("the directory records end inside " + what);
  return std::string(records.begin() + long(start), records.begin() + long(pos++));
}

inline Directory read_directory(const Bytes& file, const Chunk& dirm) {
  const Bytes d = payload(file, dirm);
  if (d.size() < 3) fail("DIRM has " + std::to_string(d.size()) + " bytes");
  if ((d[0] & 0x80) == 0) fail("DIRM flags " + std::to_string(d[0]) + ": not a bundled document");
  if ((d[0] & 0x7f) != 1) fail("DIRM version " + std::to_string(d[0] & 0x7f) + " (1 expected)");
  const uint32_t n = be16(d, 1);
  if (n == 0) fail("DIRM lists no component");
  if (n > 32767) fail("DIRM lists " + std::to_string(n) + " components (at most 32767)");
  if (d.size() < 3 + 4 * size_t(n))
    fail("DIRM has " + std::to_string(d.size()) + " bytes, too few for " + std::to_string(n) +
         " offsets");
  Directory dir;
  for (uint32_t i = 0; i < n; i++) dir.offsets.push_back(be32(d, 3 + 4 * size_t(i)));
  const Bytes records = within("DIRM records", [&] {
    return bzz_decode(Bytes(d.begin() + long(3 + 4 * size_t(n)), d.end()));
  });
  if (records.size() < 4 * size_t(n))
    fail("the directory records have " + std::to_string(records.size()) + " bytes, too few for " +
         std::to_string(n) + " sizes and flags");
  size_t pos = 4 * size_t(n);
  std::map<std::string, uint32_t> seen;
  for (uint32_t i = 0; i < n; i++) {
    BookComponent c;
    c.offset = dir.offsets[i];
    c.size = be24(records, 3 * size_t(i));
    const uint8_t flags = records[3 * size_t(n) + i];
    c.type = flags & 0x3f;
    const std::string which = "component " + std::to_string(i);
    c.id = read_string(records, pos, "the id of " + which);
    if (c.id.empty()) fail(which + " has an empty id");
    if ((flags & 0x80) && read_string(records, pos, "the name of " + which) == c.id)
      fail(which + " (" + c.id + ") has a name flag but its name equals its id");
    if ((flags & 0x40) && read_string(records, pos, "the title of " + which) == c.id)
      fail(which + " (" + c.id + ") has a title flag but its title equals its id");
    if (!seen.emplace(c.id, i).second)
      fail("components " + std::to_string(seen[c.id]) + " and " + std::to_string(i) +
           " have the same id " + c.id);
    dir.components.push_back(c);
  }
  if (pos != records.size())
    fail(std::to_string(records.size() - pos) + " bytes follow the last directory string");
  return dir;
}

inline BookDictionary read_dictionary(const Bytes& file, const Chunk& form, const std::string& id) {
  if (form.form_type != "DJVI") fail("a dictionary must be FORM:DJVI, not " + form.name());
  const std::vector<Chunk> chunks = read_chunks(file, form.contents(), form.end(), form.name());
  if (chunks.size() != 1 || chunks[0].id != "Djbz")
    fail("a dictionary must hold exactly one Djbz chunk");
  BookDictionary dict;
  dict.id = id;
  dict.stream = within("Djbz", [&] { return JB2TestDecoder(payload(file, chunks[0])).decode(); });
  if (dict.stream.inherited_count != 0) fail("the dictionary inherits shapes");
  size_t shape = 0;
  for (const JB2TestRecord& rec : dict.stream.records) {
    if (rec.type == 2 || rec.type == 5) {
      const TestBitmap& b = dict.stream.library[shape];
      if (rec.columns == 0 || rec.rows == 0 || b.width != rec.columns || b.height != rec.rows)
        fail("dictionary shape " + std::to_string(shape) + " is not tight: a " +
             std::to_string(rec.columns) + " x " + std::to_string(rec.rows) +
             " bitmap with a black area of " + std::to_string(b.width) + " x " +
             std::to_string(b.height));
      shape++;
    } else if (rec.type != 0 && rec.type != 9 && rec.type != 11) {
      fail("record type " + std::to_string(rec.type) + " in a dictionary stream");
    }
  }
  dict.shapes = dict.stream.library;
  return dict;
}

inline DecodedPage to_top_first(const TestBitmap& bottom_first, int32_t dpi) {
  DecodedPage page;
  page.width = bottom_first.width;
  page.height = bottom_first.height;
  page.dpi = dpi;
  page.pixels.resize(size_t(page.width) * size_t(page.height));
  for (int32_t y = 0; y < page.height; y++)
    for (int32_t x = 0; x < page.width; x++)
      page.pixels[size_t(y) * size_t(page.width) + size_t(x)] =
          uint8_t(bottom_first.at(x, page.height - 1 - y));
  return page;
}

// Reads a FORM:DJVU; `dictionaries` are those listed before it, by id.
inline DecodedPage read_page(const Bytes& file, const Chunk& form,
                             const std::map<std::string, const BookDictionary*>& dictionaries,
                             BookPageStream& stream) {
  if (form.form_type != "DJVU") fail("a page must be FORM:DJVU, not " + form.name());
  const std::vector<Chunk> chunks = read_chunks(file, form.contents(), form.end(), form.name());
  std::string order;
  for (const Chunk& c : chunks) order += (order.empty() ? "" : " ") + c.name();
  const bool with_incl = order == "INFO INCL Sjbz";
  if (order != "INFO Sjbz" && !with_incl)
    fail("the page holds " + order + " (INFO, INCL when it uses a dictionary, Sjbz expected)");

  const Bytes info = payload(file, chunks[0]);
  if (info.size() != 10) fail("INFO has " + std::to_string(info.size()) + " bytes, not 10");
  if (info[4] != 0x18 || info[5] != 0x00 || info[8] != 22 || info[9] != 0x01)
    fail("INFO version, gamma or flags differ from a single page's (18 00 .. .. 16 01)");
  const int32_t width = int32_t(be16(info, 0));
  const int32_t height = int32_t(be16(info, 2));
  const int32_t dpi = int32_t(info[6]) | (int32_t(info[7]) << 8);

  const std::vector<TestBitmap>* inherited = nullptr;
  if (with_incl) {
    const Bytes target = payload(file, chunks[1]);
    stream.included.assign(target.begin(), target.end());
    const auto found = dictionaries.find(stream.included);
    if (found == dictionaries.end())
      fail("INCL names \"" + stream.included + "\", which is no dictionary listed before the page");
    inherited = &found->second->shapes;
  }
  const Chunk& sjbz = chunks[with_incl ? 2 : 1];
  stream.stream =
      within("Sjbz", [&] { return JB2TestDecoder(payload(file, sjbz), inherited).decode(); });
  const JB2TestPage& jb2 = stream.stream;
  const bool inherits = !jb2.records.empty() && jb2.records[0].type == 9;
  if (with_incl && !inherits)
    fail("the page includes a dictionary but its stream inherits nothing");
  if (inherits) {
    const int32_t k = jb2.inherited_count;
    if (k == 0) fail("the stream inherits K = 0 shapes");
    int32_t highest = -1;
    for (const JB2TestRecord& rec : jb2.records)
      if ((rec.type == 4 || rec.type == 5 || rec.type == 7) && rec.match < k)
        highest = std::max(highest, rec.match);
    if (highest + 1 != k)
      fail("the stream inherits K = " + std::to_string(k) +
           " shapes but uses dictionary shapes up to index " + std::to_string(highest));
  }
  if (jb2.width != width || jb2.height != height)
    fail("the JB2 page is " + std::to_string(jb2.width) + " x " + std::to_string(jb2.height) +
         ", INFO says " + std::to_string(width) + " x " + std::to_string(height));
  if (jb2.page.width != width || jb2.page.height != height)
    fail("the page is too large for the test decoder to draw");
  return to_top_first(jb2.page, dpi);
}

inline void read_bundled(const Bytes& file, const Chunk& djvm, BookTestDocument& doc) {
  doc.bundled = true;
  const std::vector<Chunk> chunks = read_chunks(file, djvm.contents(), djvm.end(), "FORM:DJVM");
  if (chunks.empty() || chunks[0].id != "DIRM")
    fail("the first chunk of FORM:DJVM is " + (chunks.empty() ? "missing" : chunks[0].name()) +
         ", not DIRM");
  const Directory dir = read_directory(file, chunks[0]);
  doc.components = dir.components;
  const size_t first = chunks.size() > 1 && chunks[1].id == "NAVM" ? 2 : 1;
  if (chunks.size() - first != dir.components.size())
    fail("DIRM lists " + std::to_string(dir.components.size()) + " components, FORM:DJVM holds " +
         std::to_string(chunks.size() - first) + " chunks after it");
  // Every dictionary's shapes stay put: pages point into them.
  doc.dictionaries.reserve(dir.components.size());
  std::map<std::string, const BookDictionary*> dictionaries;
  for (size_t i = 0; i < dir.components.size(); i++) {
    const BookComponent& c = dir.components[i];
    const Chunk& form = chunks[first + i];
    within("component " + std::to_string(i) + " (" + c.id + ")", [&] {
      if (form.id != "FORM") fail("a " + form.id + " chunk where a component FORM belongs");
      if (c.offset % 2 != 0) fail("DIRM gives the odd offset " + std::to_string(c.offset));
      if (c.offset != form.start)
        fail("DIRM gives offset " + std::to_string(c.offset) + ", the component's FORM is at " +
             std::to_string(form.start));
      if (c.size != form.size + 8)
        fail("DIRM gives size " + std::to_string(c.size) + ", the FORM with its header has " +
             std::to_string(form.size + 8) + " bytes");
      if (c.type == 0) {
        doc.dictionaries.push_back(read_dictionary(file, form, c.id));
        dictionaries[c.id] = &doc.dictionaries.back();
      } else if (c.type == 1) {
        BookPageStream stream;
        stream.id = c.id;
        doc.pages.push_back(read_page(file, form, dictionaries, stream));
        doc.page_streams.push_back(std::move(stream));
      } else if (c.type == 2) {
        if (form.form_type != "THUM") fail("a thumbnails component must be FORM:THUM");
      } else {
        fail("unknown component type " + std::to_string(c.type));
      }
      return 0;
    });
  }
}

}  // namespace book_test

// Reads a bundled document (or a single-page one) completely, with every check above.
inline BookTestDocument inspect_bundled_document(const std::vector<uint8_t>& file) {
  using namespace book_test;
  if (file.size() < 16 || std::memcmp(file.data(), "AT&T", 4) != 0)
    fail("the file does not start with \"AT&T\" and a FORM header");
  if (be32(file, 8) != file.size() - 12)
    fail("the document's FORM has size " + std::to_string(be32(file, 8)) +
         ", the file length less 12 is " + std::to_string(file.size() - 12));
  const std::vector<Chunk> top = read_chunks(file, 4, file.size(), "the file");
  const Chunk& form = top[0];
  BookTestDocument doc;
  if (form.id == "FORM" && form.form_type == "DJVM") {
    read_bundled(file, form, doc);
  } else if (form.id == "FORM" && form.form_type == "DJVU") {
    BookPageStream stream;
    doc.pages.push_back(within("the page", [&] { return read_page(file, form, {}, stream); }));
    doc.page_streams.push_back(std::move(stream));
  } else {
    fail("the document is " + form.name() + ", not FORM:DJVM or FORM:DJVU");
  }
  return doc;
}

// The pages of a bundled document in page order (one page for a single-page document).
inline std::vector<DecodedPage> decode_bundled_document(const std::vector<uint8_t>& file) {
  return inspect_bundled_document(file).pages;
}
