// Fuzz target: bitmap files (P1, P2, P4, P5, R4) of arbitrary bytes, then pack and unpack.
#include <cstddef>
#include <cstdint>

#include "BitmapFileReader.h"
#include "GBitmap.h"
#include "GException.h"
#include "MemoryStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    MemoryStream stream(data, size);
    GSmartPointer<GBitmap> bitmap = read_bitmap_file(stream, 0);
    if (bitmap->gray_levels() <= 2) {
      bitmap->pack();
      bitmap->unpack();
      bitmap->ensure_margin(3);
      if (bitmap->row_count() > 0) (void)bitmap->row(bitmap->row_count() - 1)[0];
    }
  } catch (const GException&) {
  }
  return 0;
}
