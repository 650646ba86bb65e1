// Fuzz target: the TIFF reader and the component steps, encoding into a discarded stream.
#include <cstddef>
#include <cstdint>

#include "GException.h"
#include "MemoryStream.h"
#include "PageEncoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    GSmartPointer<ByteStream> input = new MemoryStream(data, size);
    EncoderOptions options;
    const AnalysedPage page = analyse_page(input, options);
    write_document(new MemoryStream(), page, page.dpi);
  } catch (const GException&) {
  }
  return 0;
}
