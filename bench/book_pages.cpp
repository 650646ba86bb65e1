// Writes every page of a DjVu document (bundled multi-page or single-page) as a PBM file, so
// that page-image tools such as an OCR program can read the decoded pages.
// Usage: book_pages DOCUMENT.djvu OUTPUT_PREFIX    → OUTPUT_PREFIX-0001.pbm, -0002.pbm, ...
// Prints one line per page, "FILE DPI", since a PBM file cannot carry the resolution.
// Exits 1 with a message when the document cannot be read or a page cannot be written, 10 on a
// bad command line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "BookTestDecoder.h"

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  return bytes;
}

// A raw PBM (P4): rows padded to whole bytes, the leftmost pixel in the high bit, 1 = black.
void write_pbm(const DecodedPage& page, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P4\n" << page.width << ' ' << page.height << '\n';
  const size_t row_bytes = (size_t(page.width) + 7) / 8;
  std::vector<char> row(row_bytes);
  for (int32_t y = 0; y < page.height; y++) {
    std::fill(row.begin(), row.end(), 0);
    for (int32_t x = 0; x < page.width; x++)
      if (page.at(x, y)) row[size_t(x) / 8] |= char(0x80 >> (x % 8));
    out.write(row.data(), std::streamsize(row_bytes));
  }
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string page_path(const std::string& prefix, size_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "-%04zu.pbm", number);
  return prefix + digits;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: book_pages DOCUMENT.djvu OUTPUT_PREFIX\n");
    return 10;
  }
  std::vector<DecodedPage> pages;
  try {
    pages = decode_bundled_document(read_file(argv[1]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "book_pages: cannot read the document %s: %s\n", argv[1], e.what());
    return 1;
  }
  try {
    for (size_t i = 0; i < pages.size(); i++) {
      const std::string path = page_path(argv[2], i + 1);
      write_pbm(pages[i], path);
      std::printf("%s %d\n", path.c_str(), int(pages[i].dpi));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "book_pages: %s\n", e.what());
    return 1;
  }
  return 0;
}
