// BitmapPictures: pictures of bitmaps, the bitmap files that hold them and streams of every
// kind, for the tests of GBitmap and of the bitmap-file reader.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "BitmapFileReader.h"
#include "ByteStream.h"
#include "GBitmap.h"
#include "GException.h"
#include "MemoryStream.h"
#include "TestSupport.h"

namespace bitmap_pictures {

using Bytes = std::vector<unsigned char>;
// Pixels from the top row down, as the files store them.
using Picture = std::vector<std::vector<int>>;

// Two uppercase digits per byte with single spaces between them: {0xC1, 0x2C} gives "C1 2C", and
// no bytes give an empty string.
inline std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : bytes) {
    if (!text.empty()) text += ' ';
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// A key of the bitmap module, as raising points store it.
inline std::string bitmap_key(const char* reason) {
  return key((std::string("GBitmap.") + reason).c_str());
}

// Rows given as strings from the top, '1' black; anything else white.
inline GSmartPointer<GBitmap> bitmap_of(const std::vector<std::string>& top_first, int margin = 0) {
  const int rows = static_cast<int>(top_first.size());
  // The first string sets the width, so every later one must be at least as long.
  const int columns = rows == 0 ? 0 : static_cast<int>(top_first[0].size());
  GSmartPointer<GBitmap> bitmap = GBitmap::make(rows, columns, margin);
  for (int k = 0; k < rows; k++) {
    // Bitmap row 0 is the bottom one: of three strings, the first fills row 2.
    unsigned char* row = bitmap->row(rows - 1 - k);
    for (int x = 0; x < columns; x++) row[x] = top_first[k][x] == '1' ? 1 : 0;
  }
  return bitmap;
}

// Walks down from the highest row and keeps pixel values as stored, so a black pixel of 7 stays 7;
// use as_bitonal where only the colour counts.
inline Picture picture_of(GBitmap& bitmap) {
  Picture picture;
  for (int r = bitmap.row_count() - 1; r >= 0; r--) {
    const unsigned char* row = bitmap.row(r);
    picture.emplace_back(row, row + bitmap.column_count());
  }
  return picture;
}

inline Picture picture_of(const std::vector<std::string>& top_first) {
  Picture picture;
  for (const std::string& line : top_first) {
    std::vector<int> row;
    for (char c : line) row.push_back(c == '1' ? 1 : 0);
    picture.push_back(row);
  }
  return picture;
}

// write_runs hands back its buffer through `data`; the bytes are copied out before std::free
// releases it.
inline Bytes runs_of(GBitmap& bitmap) {
  unsigned char* data = nullptr;
  const int32_t length = bitmap.write_runs(data);
  Bytes bytes(data, data + length);
  std::free(data);
  return bytes;
}

inline GSmartPointer<GBitmap> load_bytes(const std::string& file, int margin = 0) {
  MemoryStream stream(file);
  return read_bitmap_file(stream, margin);
}

// A stream that can only move forward (the default seek) and so cannot tell its size.
class ForwardOnlyStream : public ByteStream {
 public:
  explicit ForwardOnlyStream(const std::string& bytes) : bytes_(bytes) {}
  long read(void* buffer, size_t count) override {
    read_calls++;
    // position_ never passes the size, so the subtraction cannot wrap; at the end n is 0, and so
    // is the result.
    const size_t n = std::min(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<long>(n);
  }
  int64_t position() override { return static_cast<int64_t>(position_); }
  int read_calls = 0;

 private:
  std::string bytes_;
  size_t position_ = 0;
};

// Like standard input on a pipe: every seek fails, quietly when asked to.
class PipeLikeStream : public ForwardOnlyStream {
 public:
  using ForwardOnlyStream::ForwardOnlyStream;
  int64_t seek(int64_t, int, bool quiet) override {
    if (quiet) return -1;
    G_THROW("Illegal seek");
  }
};

class CountingMemoryStream : public MemoryStream {
 public:
  using MemoryStream::MemoryStream;
  long read(void* buffer, size_t count) override {
    read_calls++;
    // The qualified call reaches the base version; an unqualified one would recurse.
    return MemoryStream::read(buffer, count);
  }
  int read_calls = 0;
};

// Run-length encoding written straight from the rules, one pixel at a time.
inline void append_reference_run(Bytes& out, long n) {
  // 16383 is the most two bytes can hold (FF FF). The 00 after it is an empty run of the other
  // colour, so the rest keeps its colour: 20000 gives FF FF 00 CE 21.
  while (n > 16383) {
    out.insert(out.end(), {0xFF, 0xFF, 0x00});
    n -= 16383;
  }
  // One byte serves up to 191, because a first byte from C0 up marks the two-byte form: 192 gives
  // C0 C0, 300 gives C1 2C.
  if (n < 192) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    out.push_back(static_cast<unsigned char>(0xC0 + (n >> 8)));
    out.push_back(static_cast<unsigned char>(n & 0xFF));
  }
}

// Each row starts afresh with a white run, so one that begins black gets a zero first: 1 1 0 gives
// 00 02 01. A row without columns adds nothing.
inline Bytes reference_runs(const Picture& picture) {
  Bytes out;
  for (const std::vector<int>& row : picture) {
    size_t x = 0;
    bool black = false;
    while (x < row.size()) {
      long n = 0;
      while (x < row.size() && (row[x] != 0) == black) {
        n++;
        x++;
      }
      append_reference_run(out, n);
      black = !black;
    }
  }
  return out;
}

// Runs of mixed lengths, some of them longer than one run-length chunk; black pixels get
// arbitrary non-zero values.
inline Picture random_picture(int rows, int columns, unsigned seed) {
  // The standard fixes this generator's sequence, and plain remainders replace library
  // distributions, so a seed gives the same picture everywhere.
  std::mt19937 random(seed);
  Picture picture(rows, std::vector<int>(columns, 0));
  for (std::vector<int>& row : picture) {
    int x = 0;
    bool black = random() % 2 == 0;
    while (x < columns) {
      const unsigned kind = random() % 10;
      // Lengths are 1 to 12, 150 to 449 or 10000 to 39999; the last two ranges straddle the
      // encoding's limits at 192 and 16383.
      int n = kind < 6   ? 1 + random() % 12
              : kind < 9 ? 150 + random() % 300
                         : 10000 + random() % 30000;
      // Cuts the last run at the row's end: with 100 columns, 300 pixels from x = 40 become 60.
      n = std::min(n, columns - x);
      for (int k = 0; k < n; k++) row[x + k] = black ? 1 + static_cast<int>(random() % 255) : 0;
      x += n;
      black = !black;
    }
  }
  return picture;
}

// Keeps each value instead of reducing it to 0 or 1; values must lie in 0 to 255, since the cast
// would turn 256 into white.
inline GSmartPointer<GBitmap> bitmap_of(const Picture& picture, int margin = 0) {
  const int rows = static_cast<int>(picture.size());
  const int columns = rows == 0 ? 0 : static_cast<int>(picture[0].size());
  GSmartPointer<GBitmap> bitmap = GBitmap::make(rows, columns, margin);
  for (int k = 0; k < rows; k++) {
    unsigned char* row = bitmap->row(rows - 1 - k);
    for (int x = 0; x < columns; x++) row[x] = static_cast<unsigned char>(picture[k][x]);
  }
  return bitmap;
}

// Works on its own copy, leaving the caller's picture with its original values.
inline Picture as_bitonal(Picture picture) {
  for (std::vector<int>& row : picture)
    for (int& p : row) p = p != 0 ? 1 : 0;
  return picture;
}

// The final newline ends the header; raw data must follow it directly.
inline std::string header(const char* magic, int width, int height) {
  return std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
}

inline std::string raw_pbm(const Picture& picture) {
  // Reads the first row for the width, so the picture needs at least one row.
  const int columns = static_cast<int>(picture[0].size());
  std::string file = header("P4", columns, static_cast<int>(picture.size()));
  for (const std::vector<int>& row : picture) {
    // Each row takes whole bytes, its spare low bits left zero: 10 columns need 2 bytes, and x = 9
    // sets 0x40 in the second.
    std::string bits(static_cast<size_t>((columns + 7) / 8), '\0');
    for (int x = 0; x < columns; x++)
      if (row[x] != 0) bits[x / 8] = static_cast<char>(bits[x / 8] | (0x80 >> (x % 8)));
    file += bits;
  }
  return file;
}

inline std::string plain_pbm(const Picture& picture) {
  std::string file =
      header("P1", static_cast<int>(picture[0].size()), static_cast<int>(picture.size()));
  for (const std::vector<int>& row : picture) {
    // Only zeros get a space after them, so 1 1 0 1 becomes "110 1": digits both joined and
    // separated.
    for (int p : row) file += p != 0 ? "1" : "0 ";
    file += "\n";
  }
  return file;
}

inline std::string raw_runs(const Picture& picture) {
  // Building the string from iterators keeps zero bytes, which a C string would end at.
  const Bytes body = reference_runs(picture);
  return header("R4", static_cast<int>(picture[0].size()), static_cast<int>(picture.size())) +
         std::string(body.begin(), body.end());
}

// Table rows carry their own readable names.
template <class Case>
std::string name_of_case(const testing::TestParamInfo<Case>& info) {
  // GoogleTest needs these names unique within a suite and made of letters, digits or underscores.
  return info.param.name;
}

}  // namespace bitmap_pictures
