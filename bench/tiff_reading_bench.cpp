// Reading TIFF pages into runs: CCITT lines taken as runs from libtiff's decoder, next to the
// bit rows every other codec gives (bits, then bits back into runs), and to libtiff's own
// scanline loop, which decodes the bits and makes no runs. Prints the median time of each
// and the speed-up of the runs over the bits per page; the runs of the two must be the same.
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ByteStream.h"
#include "ComponentImage.h"
#include "DjVuMessage.h"
#include "GException.h"
#include "GString.h"
#include "GURL.h"
#include "PagePipeline.h"
#include "TiffInput.h"

namespace {

constexpr int kRounds = 15;

// Milliseconds of one read of the page into `image`.
double read_once(const char* path, bool as_runs, ComponentImage& image) {
  const auto start = std::chrono::steady_clock::now();
  const GSmartPointer<ByteStream> input = open_url(GURL::from_utf8_path(GStringUTF8(path)), "rb");
  TiffReader reader(input);
  if (!as_runs) reader.read_fax_lines_as_bits();
  read_page_runs(reader, image, 300);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Milliseconds of TIFFReadScanline over every line of the first image.
double scanline_loop_once(const char* path) {
  const auto start = std::chrono::steady_clock::now();
  TIFF* tiff = TIFFOpen(path, "rm");
  if (tiff == nullptr) return 0;
  uint32_t height = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_IMAGELENGTH, &height);
  std::vector<unsigned char> line(
      static_cast<size_t>(std::max<tmsize_t>(TIFFScanlineSize(tiff), 1)));
  for (uint32_t r = 0; r < height; r++)
    if (TIFFReadScanline(tiff, line.data(), r, 0) < 0) break;
  TIFFClose(tiff);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

template <class Once>
double median_ms(Once&& once) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; i++) times.push_back(once());
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool same_runs(const ComponentImage& a, const ComponentImage& b) {
  if (a.run_count() != b.run_count()) return false;
  for (int32_t i = 0; i < a.run_count(); i++) {
    const RunSegment& x = a.run(i);
    const RunSegment& y = b.run(i);
    if (x.y != y.y || x.x_first != y.x_first || x.x_last != y.x_last) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tiff_reading_bench PAGE.tif...\n");
    return 2;
  }
  std::printf("%-20s %7s %10s %9s %9s %7s\n", "page", "runs", "ms libtiff", "ms bits", "ms runs",
              "speedup");
  try {
    for (int i = 1; i < argc; i++) {
      ComponentImage by_runs;
      ComponentImage by_bits;
      const double libtiff_ms = median_ms([&] { return scanline_loop_once(argv[i]); });
      const double bits_ms = median_ms([&] { return read_once(argv[i], false, by_bits); });
      const double runs_ms = median_ms([&] { return read_once(argv[i], true, by_runs); });
      const char* slash = std::strrchr(argv[i], '/');
      const char* name = slash != nullptr ? slash + 1 : argv[i];
      std::printf("%-20s %7d %10.2f %9.2f %9.2f %6.2fx%s\n", name, by_runs.run_count(), libtiff_ms,
                  bits_ms, runs_ms, bits_ms / runs_ms,
                  same_runs(by_runs, by_bits) ? "" : "  RUNS DIFFER");
    }
  } catch (const GException& failure) {
    print_report(failure);
    return 1;
  }
  return 0;
}
