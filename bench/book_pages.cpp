// book_pages: writes every page of a bundled document as a raw PBM file, through the test
// decoder, so that pages can be looked at or read by OCR.
// Usage: book_pages DOCUMENT.djvu PREFIX      (writes PREFIX-0001.pbm, PREFIX-0002.pbm, …)
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BookTestDecoder.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: book_pages DOCUMENT.djvu PREFIX\n");
    return 10;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  try {
    const std::vector<DecodedPage> pages = decode_bundled_document(file);
    for (size_t p = 0; p < pages.size(); p++) {
      const DecodedPage& page = pages[p];
      char name[32];
      std::snprintf(name, sizeof name, "-%04d.pbm", static_cast<int>(p + 1));
      std::ofstream out(std::string(argv[2]) + name, std::ios::binary);
      out << "P4\n" << page.width << " " << page.height << "\n";
      std::vector<char> row(static_cast<size_t>((page.width + 7) / 8));
      for (int32_t y = 0; y < page.height; y++) {
        std::fill(row.begin(), row.end(), 0);
        for (int32_t x = 0; x < page.width; x++)
          if (page.at(x, y)) row[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
      }
    }
    std::printf("%zu pages\n", pages.size());
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "book_pages: %s\n", failure.what());
    return 1;
  }
  return 0;
}
