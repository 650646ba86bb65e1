// BitmapFileReader: the bitmap files "P1" and "P4" (PBM), "P2" and "P5" (PGM) and "R4" (runs).
#pragma once

#include <cstdint>
#include <memory>

#include "GSmartPointer.h"
#include "PageReader.h"

class ByteStream;
class GBitmap;

// All five start with two magic bytes and two decimal numbers, width first. A "P2" or "P5"
// header adds the maxval; the facts' gray_levels is maxval + 1 (at most 256 for "P5").
// Rows reach the sink as pixels (PBM "P1" and PGM), as bits ("P4") or as runs ("R4").
class BitmapFileReader : public PageReader {
 public:
  // Reads the header from the stream's current position; the stream must outlive the
  // reader. `margin` is the margin of the bitmap the caller will fill, which counts for the
  // size limits. Raises, in the order of the checks: "GBitmap.not_int" (width or height
  // missing), "GBitmap.too_large" (beyond GBitmap's limits), "GBitmap.bad_format" (a magic
  // other than the five), the plain text "Cannot read PGM with depth greater than 8 bits."
  // (a "P2" maxval above 255), "GBitmap.too_large" (a "P5" maxval above 65535), and, when a
  // seekable stream holds fewer bytes than the smallest body of that size, the key that
  // reading the body would raise.
  explicit BitmapFileReader(ByteStream& stream, int32_t margin = 0);
  ~BitmapFileReader() override;

  // Raises "GBitmap.bad_PBM" (a "P1" pixel that is not "0" or "1"), "GBitmap.not_int" (a
  // "P2" sample missing), "GBitmap.lost_sync" (an "R4" run past its row end) and
  // "GBitmap.short_data" (a "P4", "P5" or "R4" body that ends early). Grey samples become
  // the level maxval − sample modulo 256; a two-byte "P5" sample (maxval above 255, most
  // significant byte first) is scaled to 0 … 255, maxval itself being white.
  void read(PageSink& sink) override;

  class ByteReader;

 private:
  std::unique_ptr<ByteReader> reader_;
  int format_ = 0;
  uint32_t maxval_ = 1;
};

// Replaces the bitmap's content with the image of a bitmap file, with the reader's messages;
// a header that fails to read leaves the bitmap empty (no rows, no columns).
void load_bitmap_file(GBitmap& bitmap, ByteStream& stream, int32_t margin);
// The image of a bitmap file as a new bitmap.
GSmartPointer<GBitmap> read_bitmap_file(ByteStream& stream, int32_t margin = 0);
