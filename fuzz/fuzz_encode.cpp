// Fuzz target: the whole encoding of small PBM/R4 pages; the first byte picks the mode.
#include <cstddef>
#include <cstdint>

#include "GException.h"
#include "MemoryStream.h"
#include "PageEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int32_t levels[] = {0, 1, 100, 2, 200, 50};
  EncoderOptions options;
  options.loss_level = levels[data[0] % 6];
  options.dpi = 100 + (data[0] / 6) * 25;
  try {
    GSmartPointer<ByteStream> input = new MemoryStream(data + 1, size - 1);
    const AnalysedPage page = analyse_page(input, options);
    write_document(new MemoryStream(), page, page.dpi);
  } catch (const GException&) {
  }
  return 0;
}
