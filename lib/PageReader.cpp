// PageReader: the expansions that let a sink take every row as pixels.
#include "PageReader.h"

#include <algorithm>
#include <cstring>

#include "GBitmap.h"

// Turns page rows that arrive as packed bits or black runs into one byte per pixel, 1 for black.
// By default a sink expands such a row into its own buffer and hands it to take_pixel_row; the
// bitmap filler overrides this and writes directly into the bitmap's rows.
PageSink::PageSink(int32_t width) : width_(width) {}

unsigned char* PageSink::white_row() {
  // Refilled with zeros on every call, so no black survives from the previous row; the next call
  // overwrites the row returned here.
  expanded_.assign(static_cast<size_t>(std::max(width_, 0)) + 8, 0);
  return expanded_.data();
}

namespace {

struct BitExpansion {
  unsigned char pixels[256][8];
};

// The high bit is the leftmost pixel: byte 0xA0 expands to 1, 0, 1, 0, 0, 0, 0, 0.
constexpr BitExpansion make_bit_expansion() {
  BitExpansion table{};
  for (int byte = 0; byte < 256; byte++)
    for (int bit = 0; bit < 8; bit++)
      table.pixels[byte][bit] = static_cast<unsigned char>((byte >> (7 - bit)) & 1);
  return table;
}

constexpr BitExpansion kBitExpansion = make_bit_expansion();

// Bits to pixel bytes (0 or 1), eight at a time.
void expand_bits(const unsigned char* bits, int32_t columns, unsigned char* row) {
  const size_t whole_bytes = static_cast<size_t>(columns) / 8;
  const size_t tail_bits = static_cast<size_t>(columns) % 8;
  for (size_t i = 0; i < whole_bytes; i++)
    std::memcpy(row + 8 * i, kBitExpansion.pixels[bits[i]], 8);
  // With 13 columns, one whole byte is expanded and then 5 pixels of the second; with 16 there is
  // no third byte to read.
  if (tail_bits != 0)
    std::memcpy(row + 8 * whole_bytes, kBitExpansion.pixels[bits[whole_bytes]], tail_bits);
}

// Both ends of a run are included, so first 3 and last 5 set three pixels. Only black is written:
// the other pixels keep what the row held.
void draw_runs(const BlackRun* runs, size_t count, unsigned char* row) {
  for (size_t i = 0; i < count; i++)
    std::memset(row + runs[i].first, 1, static_cast<size_t>(runs[i].last - runs[i].first + 1));
}

// Writes each row straight into the bitmap's own rows.
class BitmapFiller : public PageSink {
 public:
  explicit BitmapFiller(GBitmap& bitmap) : PageSink(bitmap.column_count()), bitmap_(bitmap) {}
  void take_pixel_row(int32_t r, const unsigned char* pixels) override {
    std::memcpy(bitmap_.row(r), pixels, static_cast<size_t>(sink_width()));
  }
  void take_bit_row(int32_t r, const unsigned char* bits) override {
    expand_bits(bits, sink_width(), bitmap_.row(r));
  }
  void take_run_row(int32_t r, const BlackRun* runs, size_t count) override {
    draw_runs(runs, count, bitmap_.row(r));
  }

 private:
  GBitmap& bitmap_;
};

}  // namespace

void PageSink::take_bit_row(int32_t r, const unsigned char* bits) {
  unsigned char* const row = white_row();
  expand_bits(bits, width_, row);
  take_pixel_row(r, row);
}

void PageSink::take_run_row(int32_t r, const BlackRun* runs, size_t count) {
  unsigned char* const row = white_row();
  draw_runs(runs, count, row);
  take_pixel_row(r, row);
}

void read_page_into(PageReader& reader, GBitmap& bitmap, int32_t margin) {
  const PageFacts& facts = reader.facts();
  // The size must be set before the filler is built, because the filler takes its width from the
  // bitmap's column count at construction.
  bitmap.set_size(facts.height, facts.width, margin);
  bitmap.set_gray_levels(facts.gray_levels);
  BitmapFiller filler(bitmap);
  reader.read(filler);
}
