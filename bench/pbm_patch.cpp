// Puts the pixels of one page image back into another inside given boxes, so that
// bench/book-ocr can tell whether a word reads differently because of its own pixels.
// Usage: pbm_patch BASE.pbm SOURCE.pbm OUTPUT.pbm < boxes    (one box a line: "x y width height",
// top-left origin, as tesseract gives them). Both images are raw PBM (P4) of one size; boxes
// are clipped to the page. Exits 1 with a message on unreadable or mismatched images, 10 on a
// bad command line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Pbm {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rows;  // rows padded to whole bytes, leftmost pixel in the high bit
  [[nodiscard]] size_t row_bytes() const { return (size_t(width) + 7) / 8; }
};

// The next header number, past white space and comments.
int32_t header_number(std::istream& in) {
  for (;;) {
    const int c = in.peek();
    if (c == '#') {
      std::string comment;
      std::getline(in, comment);
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      in.get();
    } else {
      break;
    }
  }
  int64_t value = -1;
  if (!(in >> value) || value <= 0 || value > 1000000) throw std::runtime_error("bad PBM header");
  return int32_t(value);
}

Pbm read_pbm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  char magic[2] = {};
  if (!in.read(magic, 2) || magic[0] != 'P' || magic[1] != '4')
    throw std::runtime_error(path + " is not a raw PBM (P4)");
  Pbm pbm;
  pbm.width = header_number(in);
  pbm.height = header_number(in);
  in.get();  // the single white space before the pixels
  pbm.rows.resize(pbm.row_bytes() * size_t(pbm.height));
  if (!in.read(reinterpret_cast<char*>(pbm.rows.data()), std::streamsize(pbm.rows.size())))
    throw std::runtime_error(path + " is cut short");
  return pbm;
}

void write_pbm(const Pbm& pbm, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P4\n" << pbm.width << ' ' << pbm.height << '\n';
  out.write(reinterpret_cast<const char*>(pbm.rows.data()), std::streamsize(pbm.rows.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

void copy_box(const Pbm& source, Pbm& base, int64_t x, int64_t y, int64_t w, int64_t h) {
  const int64_t left = std::max<int64_t>(x, 0);
  const int64_t top = std::max<int64_t>(y, 0);
  const int64_t right = std::min<int64_t>(x + w, base.width);
  const int64_t bottom = std::min<int64_t>(y + h, base.height);
  for (int64_t row = top; row < bottom; row++)
    for (int64_t column = left; column < right; column++) {
      const size_t at = size_t(row) * base.row_bytes() + size_t(column) / 8;
      const auto bit = uint8_t(0x80U >> (column % 8));
      base.rows[at] = uint8_t((base.rows[at] & ~bit) | (source.rows[at] & bit));
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pbm_patch BASE.pbm SOURCE.pbm OUTPUT.pbm < boxes\n");
    return 10;
  }
  try {
    Pbm base = read_pbm(argv[1]);
    const Pbm source = read_pbm(argv[2]);
    if (base.width != source.width || base.height != source.height)
      throw std::runtime_error("the two images differ in size");
    int64_t x = 0, y = 0, w = 0, h = 0;
    while (std::cin >> x >> y >> w >> h) copy_box(source, base, x, y, w, h);
    if (!std::cin.eof()) throw std::runtime_error("a box is not four numbers");
    write_pbm(base, argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pbm_patch: %s\n", e.what());
    return 1;
  }
  return 0;
}
