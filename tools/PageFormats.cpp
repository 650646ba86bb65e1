// PageFormats: the table of input formats and the probe of the first two bytes.
#include "PageFormats.h"

#include "BitmapFileReader.h"
#include "ByteStream.h"
#include "GException.h"
#include "TiffInput.h"

// Each reader's own file defines its entry.
extern const PageFormat tiff_format;

namespace {

bool is_bitmap_file_magic(unsigned char first, unsigned char second) {
  if (first == 'R') return second == '4';
  return first == 'P' && (second == '1' || second == '2' || second == '4' || second == '5');
}

std::unique_ptr<PageReader> open_bitmap_file(const GSmartPointer<ByteStream>& stream) {
  return std::make_unique<BitmapFileReader>(*stream);
}

// "P1", "P2", "P4", "P5" and "R4" (the formats of BitmapFileReader).
const PageFormat bitmap_file_format = {"bitmap file", is_bitmap_file_magic, open_bitmap_file};

// The formats in the order they are tried.
const PageFormat* const kFormats[] = {&tiff_format, &bitmap_file_format};

}  // namespace

const PageFormat& page_format_of(ByteStream& stream) {
  unsigned char magic[2] = {0, 0};
  stream.read_fully(magic, sizeof magic);
  stream.seek(0, 0, false);
  for (const PageFormat* format : kFormats)
    if (format->matches(magic[0], magic[1])) return *format;
  return bitmap_file_format;
}

std::unique_ptr<PageReader> open_page_reader(const GSmartPointer<ByteStream>& stream) {
  return page_format_of(*stream).open(stream);
}

int32_t count_pages(const GSmartPointer<ByteStream>& stream) {
  if (&page_format_of(*stream) != &tiff_format) return 1;
  const int32_t count = TiffReader::count_images(stream);
  stream->seek(0, 0, false);
  return count;
}

std::unique_ptr<PageReader> open_page_reader(const GSmartPointer<ByteStream>& stream,
                                             int32_t page) {
  const PageFormat& format = page_format_of(*stream);
  if (&format == &tiff_format) return std::make_unique<TiffReader>(stream, page);
  if (page != 0) G_THROW("Internal error (page of a single-page file)");
  return format.open(stream);
}
