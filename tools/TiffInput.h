// TiffInput: reads the first image of a bitonal TIFF file into a ComponentImage through libtiff.
#pragma once

#include <cstddef>

#include "GSmartPointer.h"
#include "PageReader.h"

class ByteStream;
class ComponentImage;
struct tiff;

// True when the stream starts with a TIFF byte-order mark ("II" or "MM"); a shorter stream
// is no TIFF. Leaves the stream at offset 0 (the stream's seek errors pass on).
[[nodiscard]] bool looks_like_tiff(ByteStream& stream);

// The first image of a bitonal TIFF file. All input goes through the stream, which stays
// open and must outlive the reader.
class TiffReader {
 public:
  // Opens the file and reads the image's header. Raises "Tiff file is corrupted
  // (TIFFClientOpen)" (no readable TIFF), "Tiff image is not bitonal" and "Tiff image size
  // is not defined".
  explicit TiffReader(const GSmartPointer<ByteStream>& stream);
  ~TiffReader();
  TiffReader(const TiffReader&) = delete;
  TiffReader& operator=(const TiffReader&) = delete;

  // Size and resolution fields as the file states them.
  [[nodiscard]] const PageFacts& facts() const { return facts_; }

  // Resets `image` to the page size at `dpi` and fills it with the page's black runs, the
  // first scanline being the top row. Raises the page size errors of ComponentImage::reset
  // (wider than 32767 or taller than 65535 pixels) before any scanline is read, and
  // "Tiff file is corrupted (TIFFReadScanline)" (or "(TIFFReadTile)" for a tiled image).
  void read_runs(ComponentImage& image, int32_t dpi);

 private:
  // Calls visit(r, bits) for each row r of the page, r = 0 being the first scanline (the top
  // of the page): the row's bits, most significant first, 1 = black, at least
  // (width + 7) / 8 bytes, valid during the call.
  template <class Visit>
  void for_each_bit_row(Visit&& visit);
  template <class Visit>
  void for_each_scanline(Visit& visit);
  template <class Visit>
  void for_each_tiled_row(Visit& visit);
  void make_one_black(unsigned char* bits, size_t count) const;

  GSmartPointer<ByteStream> stream_;
  struct tiff* handle_ = nullptr;
  bool ones_are_black_ = true;
  PageFacts facts_;
};
