// Fuzz target: the TIFF reader and the component steps, encoding into a discarded stream.
// A page larger than kMostPixels is only opened: a header of a few bytes may state a page of
// a hundred million pixels whose work, though sound, grows with its area and would run into
// the fuzzer's time limit instead of finding faults.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "GException.h"
#include "MemoryStream.h"
#include "PageEncoder.h"
#include "PageFormats.h"

namespace {

constexpr int64_t kMostPixels = int64_t{1} << 25;  // four times a letter page at 300 dpi

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    GSmartPointer<ByteStream> input = new MemoryStream(data, size);
    std::unique_ptr<PageReader> reader = open_page_reader(input);
    const PageFacts& facts = reader->facts();
    if (int64_t{facts.width} * facts.height > kMostPixels) return 0;
    const AnalysedPage page = analyse_page(std::move(reader), page_settings(EncoderOptions()));
    write_document(new MemoryStream(), page, page.dpi);
  } catch (const GException&) {
  }
  return 0;
}
