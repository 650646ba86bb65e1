// TiffInput: reads the images of a bitonal TIFF file through libtiff, behind PageReader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "GSmartPointer.h"
#include "PageReader.h"

class ByteStream;
struct tiff;

// One image of a bitonal TIFF file (the first unless asked otherwise). All input goes
// through the stream, which stays open; the reader keeps a reference to it.
class TiffReader : public PageReader {
 public:
  // Opens the file and reads the header of image `image` (0 is the first, in file order).
  // Raises "Tiff file is corrupted (TIFFClientOpen)" (no readable TIFF), "Tiff file is
  // corrupted (TIFFSetDirectory)" (no such image), "Tiff image is not bitonal" and
  // "Tiff image size is not defined". Sizes above INT32_MAX are stated as INT32_MAX.
  explicit TiffReader(const GSmartPointer<ByteStream>& stream, int32_t image = 0);
  ~TiffReader() override;

  // The number of images in the file ("Tiff file is corrupted (TIFFClientOpen)").
  [[nodiscard]] static int32_t count_images(const GSmartPointer<ByteStream>& stream);

  // Hands the rows over as bits (the first scanline is the top row), with 1 = black: a
  // palette image's colour map decides which index is white, the brighter one. Tiled images
  // are read tile by tile into the same rows. Raises "Tiff file is corrupted
  // (TIFFReadScanline)", or "(TIFFReadTile)" for a tiled image.
  // CCITT-coded lines (G3, G4 and the RLE variants) reach the sink as runs, taken from
  // libtiff's decoder; every other codec gives bit rows.
  void read(PageSink& sink) override;

  // Makes read give bit rows for CCITT-coded lines too, as for every other codec (to compare
  // the two ways).
  void read_fax_lines_as_bits() { fax_runs_ = false; }

 private:
  // The fax path of read; false (nothing read) when libtiff does not let it take the runs.
  bool read_fax_runs(PageSink& sink);
  // Calls visit(r, bits) for each row r of the page, r = 0 being the first scanline (the top
  // of the page): the row's bits, most significant first, 1 = black, at least
  // (width + 7) / 8 bytes, valid during the call.
  template <class Visit>
  void for_each_scanline(Visit& visit);
  template <class Visit>
  void for_each_tiled_row(Visit& visit);
  void make_one_black(unsigned char* bits, size_t count) const;

  GSmartPointer<ByteStream> stream_;
  struct tiff* handle_ = nullptr;
  bool ones_are_black_ = true;
  bool fax_runs_ = true;
};
