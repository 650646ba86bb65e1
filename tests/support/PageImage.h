// PageImage: small page pictures for end-to-end tests, written in every input format we read
// and read back from the PBM that the independent decoder (minidjvu) produces.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "RunProgram.h"

// Holds a page at one byte per pixel: the generators draw on it, the writers turn it into PBM,
// PGM, R4 or TIFF data, and the readers rebuild it so that a test can compare both with ==. The
// PBM, PGM and R4 writers return the bytes as a string, while TIFF goes straight to a file through
// libtiff. The readers replace the page they are given and return false on failure, when its
// content may be partial. The ink count and the comparison rely on pixels being exactly 0 or 1.
struct PageImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // row-major from the top row, 1 = black

  PageImage() = default;
  PageImage(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h, 0) {}
  // The caller keeps x and y inside the page: an x equal to width would land on the first pixel of
  // the next row.
  uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
  [[nodiscard]] uint8_t at(int x, int y) const {
    return pixels[static_cast<size_t>(y) * width + x];
  }
  bool operator==(const PageImage& other) const {
    return width == other.width && height == other.height && pixels == other.pixels;
  }
  // The far edges are exclusive and nothing is clipped, so the whole rectangle must lie on the
  // page.
  void fill_rect(int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; y++)
      for (int x = x0; x < x0 + w; x++) at(x, y) = 1;
  }
  [[nodiscard]] long black_count() const {
    long n = 0;
    for (uint8_t p : pixels) n += p;
    return n;
  }
};

// Text-like random page: blobs of ink of a few repeated shapes plus isolated specks.
inline PageImage random_text_page(int width, int height, unsigned seed) {
  PageImage page(width, height);
  std::mt19937 random(seed);
  std::vector<PageImage> letters;
  for (int k = 0; k < 6; k++) {
    // Letters are 8 to 17 pixels wide and 10 to 17 high, which the 20-pixel margins of the
    // placement loops below rely on.
    PageImage letter(8 + static_cast<int>(random() % 10), 10 + static_cast<int>(random() % 8));
    for (uint8_t& p : letter.pixels) p = (random() % 100) < 55 ? 1 : 0;
    letters.push_back(letter);
  }
  // Lines are 24 rows apart and letters at most 17 high, so letters of neighbouring lines never
  // touch; within a line the step of 14 to 19 columns lets wide letters join.
  for (int top = 4; top + 20 < height; top += 24)
    for (int left = 3; left + 20 < width; left += 14 + static_cast<int>(random() % 6)) {
      const PageImage& letter = letters[random() % letters.size()];
      for (int y = 0; y < letter.height; y++)
        for (int x = 0; x < letter.width; x++)
          if (letter.at(x, y)) page.at(left + x, top + y) = 1;
    }
  // One speck per 2000 pixels plus one, so even a tiny page gets ink; a speck may fall on a letter
  // and vanish in it.
  for (int k = 0; k < width * height / 2000 + 1; k++)
    page.at(static_cast<int>(random() % width), static_cast<int>(random() % height)) = 1;
  return page;
}

inline std::string pbm_raw(const PageImage& page) {
  std::string bytes =
      "P4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
  // Each row starts on a fresh byte: a width of 10 takes 2 bytes, and the 6 spare bits stay 0.
  const int row_bytes = (page.width + 7) / 8;
  for (int y = 0; y < page.height; y++) {
    std::string row(static_cast<size_t>(row_bytes), '\0');
    for (int x = 0; x < page.width; x++)
      if (page.at(x, y)) row[static_cast<size_t>(x >> 3)] |= static_cast<char>(0x80 >> (x & 7));
    bytes += row;
  }
  return bytes;
}

// The comment line after the magic number makes a reader prove that it skips comments before the
// dimensions.
inline std::string pbm_plain(const PageImage& page) {
  std::string bytes =
      "P1\n# plain\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
  for (int y = 0; y < page.height; y++) {
    for (int x = 0; x < page.width; x++) bytes += page.at(x, y) ? "1 " : "0 ";
    bytes += "\n";
  }
  return bytes;
}

// Grey form: black pixels get a random grey below white, white pixels are maxval.
inline std::string pgm(const PageImage& page, bool raw, int maxval, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes = std::string(raw ? "P5" : "P2") + "\n" + std::to_string(page.width) + " " +
                      std::to_string(page.height) + "\n" + std::to_string(maxval) + "\n";
  for (int y = 0; y < page.height; y++)
    for (int x = 0; x < page.width; x++) {
      // The remainder is at most maxval - 1, so ink never equals white; maxval must be positive.
      // Only black pixels draw a random number.
      const int sample = page.at(x, y) ? static_cast<int>(random() % maxval) : maxval;
      if (!raw) {
        bytes += std::to_string(sample) + ((x + 1 == page.width) ? "\n" : " ");
      } else if (maxval > 255) {
        // Samples above one byte go high byte first: 1000 becomes 0x03 0xE8.
        bytes += static_cast<char>(sample >> 8);
        bytes += static_cast<char>(sample & 0xFF);
      } else {
        bytes += static_cast<char>(sample);
      }
    }
  return bytes;
}

// Appends one run in one or two bytes, splitting runs that exceed the 14 bits of the long form.
// For example, 20000 gives FF FF 00 for the first 16383 pixels, then CE 21 for the remaining 3617.
inline void append_run_length(std::string& bytes, int n) {
  while (n > 16383) {
    bytes += "\xFF\xFF";
    // A zero-length run of the other colour keeps the alternation right between two pieces of one
    // run. It is appended as a char because a string literal would end at the NUL.
    bytes += '\0';
    n -= 16383;
  }
  // A first byte of 0xC0 or more marks the long form, so 191 is the longest one-byte run and 192
  // becomes C0 C0.
  if (n < 192) {
    bytes += static_cast<char>(n);
  } else {
    bytes += static_cast<char>(0xC0 + (n >> 8));
    bytes += static_cast<char>(n & 0xFF);
  }
}

inline std::string r4(const PageImage& page) {
  std::string bytes =
      "R4\n" + std::to_string(page.width) + " " + std::to_string(page.height) + "\n";
  for (int y = 0; y < page.height; y++) {
    int x = 0;
    // Every row starts with a white run, even an empty one: the row 1 1 0 gives the lengths 0, 2,
    // 1. Only that first run can be empty, so the loop always advances.
    uint8_t colour = 0;
    while (x < page.width) {
      int n = 0;
      while (x + n < page.width && page.at(x + n, y) == colour) n++;
      append_run_length(bytes, n);
      x += n;
      colour ^= 1;
    }
  }
  return bytes;
}

// Writes the page as the current image of an open TIFF; min_is_black stores inverted bits.
inline void write_tiff_image(TIFF* tiff, const PageImage& page, bool min_is_black,
                             uint16_t compression, float xres = 0, float yres = 0) {
  // The tags describe the layout of the rows, so they must all be set before the first scanline is
  // written.
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
               min_is_black ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
  // The whole image is one strip; an empty page still gets a non-zero strip height.
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP,
               static_cast<uint32_t>(page.height > 0 ? page.height : 1));
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (xres > 0) {
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, xres);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, yres);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  }
  std::vector<unsigned char> row(static_cast<size_t>((page.width + 7) / 8));
  for (int y = 0; y < page.height; y++) {
    // The row starts all white in the chosen polarity, and the XOR below flips ink bits either
    // way: 0xFF loses them, 0x00 gains them. Padding bits stay white.
    std::fill(row.begin(), row.end(), min_is_black ? 0xFF : 0x00);
    for (int x = 0; x < page.width; x++)
      if (page.at(x, y))
        row[static_cast<size_t>(x >> 3)] ^= static_cast<unsigned char>(0x80 >> (x & 7));
    TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0);
  }
}

// Writes a 1-bit TIFF of one image; min_is_black stores inverted bits.
inline void write_tiff(const std::string& path, const PageImage& page, bool min_is_black,
                       uint16_t compression, float xres = 0, float yres = 0) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  write_tiff_image(tiff, page, min_is_black, compression, xres, yres);
  // Closing flushes the strip and writes the directory, without which the file cannot be read
  // back.
  TIFFClose(tiff);
}

// Reads a 1-bit TIFF (first image) with libtiff; black is 1 whatever the photometric.
inline bool read_tiff(const std::string& path, PageImage& page) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return false;
  uint32_t w = 0, h = 0;
  uint16_t photometric = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  page = PageImage(static_cast<int>(w), static_cast<int>(h));
  std::vector<unsigned char> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
  bool ok = true;
  for (uint32_t y = 0; y < h && ok; y++) {
    ok = TIFFReadScanline(tiff, row.data(), y, 0) >= 0;
    for (uint32_t x = 0; x < w; x++) {
      // The leftmost pixel is the top bit: x = 10 is bit 5 of byte 1.
      const int bit = (row[x >> 3] >> (7 - (x & 7))) & 1;
      // Photometric 0 is min-is-white, where a set bit is already ink; otherwise the bit is
      // inverted.
      page.at(static_cast<int>(x), static_cast<int>(y)) =
          static_cast<uint8_t>(photometric == 0 ? bit : !bit);
    }
  }
  TIFFClose(tiff);
  return ok;
}

// Reads a PBM (P1 or P4) file.
inline bool read_pbm(const std::string& path, PageImage& page) {
  const std::string bytes = read_whole_file(path);
  // A file that cannot be opened reads as an empty string and fails here on its size.
  if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '4' && bytes[1] != '1')) return false;
  size_t pos = 2;
  // Advances the shared cursor past white space and # comments, then past the digits, stopping on
  // the character after them. Without digits the value is 0.
  auto next_number = [&](int& value) {
    while (pos < bytes.size() &&
           (isspace(static_cast<unsigned char>(bytes[pos])) || bytes[pos] == '#')) {
      if (bytes[pos] == '#')
        while (pos < bytes.size() && bytes[pos] != '\n') pos++;
      else
        pos++;
    }
    value = 0;
    while (pos < bytes.size() && isdigit(static_cast<unsigned char>(bytes[pos])))
      value = value * 10 + (bytes[pos++] - '0');
  };
  int w = 0, h = 0;
  next_number(w);
  next_number(h);
  page = PageImage(w, h);
  if (bytes[1] == '4') {
    // Exactly one separator follows the height in P4. Skipping more could swallow pixel bytes that
    // happen to look like white space.
    pos++;
    const int row_bytes = (w + 7) / 8;
    if (bytes.size() < pos + static_cast<size_t>(row_bytes) * h) return false;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        page.at(x, y) = (static_cast<unsigned char>(
                             bytes[pos + static_cast<size_t>(y) * row_bytes + (x >> 3)]) >>
                         (7 - (x & 7))) &
                        1;
  } else {
    // P1 samples need no separators, so each one is a single digit and not a number to parse.
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        while (pos < bytes.size() && bytes[pos] != '0' && bytes[pos] != '1') pos++;
        if (pos >= bytes.size()) return false;
        page.at(x, y) = bytes[pos++] == '1';
      }
  }
  return true;
}
