// PageReader: the one boundary between page files and what is made of them. A reader reads a
// file's header when it is made (facts) and then hands the page's rows to a PageSink (read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

class GBitmap;

// The header of a page file as the file states it. Nothing here is a decision: the front
// end chooses the resolution in force from these values and its own settings.
struct PageFacts {
  int32_t width = 0;
  int32_t height = 0;
  // Pixel rows hold levels 0 (white) … gray_levels − 1 (black); 2 for a bitonal page.
  int32_t gray_levels = 2;
  // The resolution fields as stored, unchecked; empty when the file has no such field.
  std::optional<float> x_resolution;
  std::optional<float> y_resolution;
};

// Columns first … last (first ≤ last) of a row are black.
struct BlackRun {
  int32_t first;
  int32_t last;
};

// Receives the rows of one page from PageReader::read. The contract every reader keeps:
// - every row r of the page is handed over exactly once, r counting from the bottom
//   (r = 0 is the bottom row), the top row (height − 1) first and row 0 last;
// - a row comes in one of three forms, whichever the reader has at hand; the data is valid
//   only during the call;
// - nothing is handed over for a page of width 0 (its rows have nothing to show);
// - when the body cannot be read, read raises after the rows it has handed over.
// A sink that overrides only take_pixel_row receives every row as pixels: the other two
// forms are expanded for it (black as 1).
class PageSink {
 public:
  virtual ~PageSink() = default;
  // `width` pixel bytes: 0 white, gray_levels − 1 black, grey levels between.
  virtual void take_pixel_row(int32_t r, const unsigned char* pixels) = 0;
  // (width + 7) / 8 bytes, most significant bit first, 1 = black; the bits beyond the width
  // are undefined.
  virtual void take_bit_row(int32_t r, const unsigned char* bits);
  // The black runs of a bitonal row, left to right, each maximal (two runs never touch),
  // all within 0 … width − 1; `count` may be 0.
  virtual void take_run_row(int32_t r, const BlackRun* runs, size_t count);

 protected:
  // The width the default expansions fill; the reader's facts().width.
  explicit PageSink(int32_t width);
  [[nodiscard]] int32_t sink_width() const { return width_; }

 private:
  // A white row of the width for the expansions (with 8 spare bytes).
  unsigned char* white_row();

  int32_t width_;
  std::vector<unsigned char> expanded_;
};

// A new input format is a PageReader that reads its header in its constructor (into
// facts_, raising the format's messages) and keeps the PageSink contract in read; its
// PageFormat entry goes into the table of tools/PageFormats.cpp.
class PageReader {
 public:
  virtual ~PageReader() = default;
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // What the header says; read when the reader was made.
  [[nodiscard]] const PageFacts& facts() const { return facts_; }
  // Hands every row of the page to `sink` as PageSink describes, raising the format's
  // messages for a body it cannot read. Called at most once.
  virtual void read(PageSink& sink) = 0;

 protected:
  PageReader() = default;
  PageFacts facts_;
};

// Makes `bitmap` the reader's page: its size with the given margin and gray_levels, every
// row from the reader ("GBitmap.too_large" for a page beyond GBitmap's limits).
void read_page_into(PageReader& reader, GBitmap& bitmap, int32_t margin);
