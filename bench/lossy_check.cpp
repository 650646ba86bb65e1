// Compares a lossy decoded page with the clean decoded page of the same input: pixels may
// differ only around the connected components of the clean page (where a shape can have
// been replaced by a similar one). Prints the counts; exits 1 when a difference lies elsewhere.
// Usage: lossy_check CLEAN.pbm LOSSY.pbm
#include <algorithm>
#include <cstdio>
#include <vector>

#include "BitmapFileReader.h"
#include "ByteStream.h"
#include "ComponentImage.h"
#include "DjVuMessage.h"
#include "GBitmap.h"
#include "GException.h"
#include "GURL.h"

namespace {

GSmartPointer<GBitmap> load_page(const char* path) {
  GSmartPointer<ByteStream> stream = open_url(GURL::from_utf8_path(path), "rb");
  return read_bitmap_file(*stream, 0);
}

// Marks each component's box, widened by an eighth of its size and 2 pixels on every side:
// a replacing shape is at most 10 % larger and is centred and baseline-aligned on the old one.
std::vector<unsigned char> allowed_area(GBitmap& clean) {
  const int width = clean.column_count();
  const int height = clean.row_count();
  ComponentImage image;
  image.reset(width, height, 300);
  image.add_runs_from_bitmap(clean, 0, 0, 0);
  image.label_runs();
  image.build_components();
  std::vector<unsigned char> allowed(static_cast<size_t>(width) * height, 0);
  for (int k = 0; k < image.component_count(); k++) {
    const Component& c = image.component(k);
    const int dx = (c.x_end - c.x_min) / 8 + 2;
    const int dy = (c.y_end - c.y_min) / 8 + 2;
    for (int y = std::max(0, c.y_min - dy); y < std::min(height, c.y_end + dy); y++)
      for (int x = std::max(0, c.x_min - dx); x < std::min(width, c.x_end + dx); x++)
        allowed[static_cast<size_t>(y) * width + x] = 1;
  }
  return allowed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lossy_check CLEAN.pbm LOSSY.pbm\n");
    return 2;
  }
  try {
    GSmartPointer<GBitmap> clean = load_page(argv[1]);
    GSmartPointer<GBitmap> lossy = load_page(argv[2]);
    if (clean->column_count() != lossy->column_count() ||
        clean->row_count() != lossy->row_count()) {
      std::printf("page sizes differ\n");
      return 1;
    }
    const std::vector<unsigned char> allowed = allowed_area(*clean);
    const int width = clean->column_count();
    long differing = 0, outside = 0;
    for (int y = 0; y < clean->row_count(); y++) {
      const unsigned char* a = clean->row(y);
      const unsigned char* b = lossy->row(y);
      for (int x = 0; x < width; x++) {
        if ((a[x] != 0) == (b[x] != 0)) continue;
        differing++;
        if (!allowed[static_cast<size_t>(y) * width + x]) outside++;
      }
    }
    std::printf("%ld %ld\n", differing, outside);
    return outside == 0 ? 0 : 1;
  } catch (const GException& failure) {
    print_report(failure);
    return 1;
  }
}
