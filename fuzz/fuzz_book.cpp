// Fuzz target: a small book encoded and decoded again. Lossless pages must come back exactly,
// -clean pages as the single-page encoder cleans them, lossy pages at their size; any other
// outcome aborts, as does a document that three threads code differently from one. The first
// byte picks the mode, the page count, the grouping and whether threads are tried; the next
// three the page size and how far apart the pages read the remaining bytes, the pixels.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "BookPages.h"
#include "GException.h"

namespace {

struct Mode {
  int32_t loss_level;
  bool refine;
};

// A PBM (P4) page of `width` × `height` whose rows are read from `pixels` from `start` on,
// wrapping round.
std::string pbm_page(const uint8_t* pixels, size_t count, size_t start, int width, int height) {
  const size_t row_bytes = (static_cast<size_t>(width) + 7) / 8;
  std::string bytes = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
  for (size_t i = 0; i < row_bytes * static_cast<size_t>(height); i++)
    bytes += static_cast<char>(pixels[(start + i) % count]);
  return bytes;
}

// The pixels of such a page, top row first, 1 for black, as the decoder gives them.
std::vector<uint8_t> pixels_of(const uint8_t* pixels, size_t count, size_t start, int width,
                               int height) {
  const size_t row_bytes = (static_cast<size_t>(width) + 7) / 8;
  std::vector<uint8_t> out;
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      const uint8_t byte = pixels[(start + static_cast<size_t>(y) * row_bytes + x / 8) % count];
      out.push_back((byte >> (7 - x % 8)) & 1);
    }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  static const Mode modes[] = {{0, false}, {1, false}, {100, false}, {200, false},
                               {2, false}, {0, true},  {1, true},    {50, false}};
  static TempDirectory dir;  // the page files, for the whole run
  const Mode mode = modes[data[0] & 7];
  const size_t page_count = 2 + ((data[0] >> 3) & 3);
  BookSettings settings;
  settings.page.loss_level = mode.loss_level;
  settings.refine_from_similar = mode.refine;
  settings.pages_per_dictionary = (data[0] >> 5) & 3;  // 0: one dictionary for all
  settings.threads = 1;
  const int width = 16 + data[1] % 112, height = 16 + data[2] % 112;
  const size_t step = data[3];
  const uint8_t* pixels = data + 4;
  const size_t count = size - 4;

  std::vector<std::string> pages;
  std::vector<GURL> urls;
  for (size_t p = 0; p < page_count; p++) {
    pages.push_back(pbm_page(pixels, count, p * step, width, height));
    const std::string path = dir.file("page" + std::to_string(p) + ".pbm");
    write_whole_file(path, pages.back());
    urls.push_back(GURL::from_utf8_path(GStringUTF8(path.c_str())));
  }
  std::vector<uint8_t> book;
  try {
    book = coded_book(urls, settings);
    if (data[0] & 0x80) {
      settings.threads = 3;
      if (coded_book(urls, settings) != book) std::abort();
    }
  } catch (const GException&) {
    return 0;  // a page the encoder refuses (none of these should be) is not the target here
  }
  // The decoder raises on anything malformed: that too is a finding.
  const std::vector<DecodedPage> decoded = decode_bundled_document(book);
  if (decoded.size() != page_count) std::abort();
  for (size_t p = 0; p < page_count; p++) {
    if (decoded[p].width != width || decoded[p].height != height) std::abort();
    if (mode.loss_level == 0 &&
        decoded[p].pixels != pixels_of(pixels, count, p * step, width, height))
      std::abort();
    if (mode.loss_level == 1 &&
        decoded[p].pixels != decoded_alone(new MemoryStream(pages[p]), 1).pixels)
      std::abort();
  }
  return 0;
}
