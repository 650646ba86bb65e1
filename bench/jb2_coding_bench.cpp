// jb2_coding_bench: coded pixels per second of the JB2 direct and refinement loops on real pages.
//
// Usage: jb2_coding_bench CORPUS_DIR_OR_PAGE...   (for example ../shared/corpus)
// Each page is cut into glyph-sized tiles (cropped to their black area, blank tiles
// dropped), which are coded directly and by refinement — against an identical reference
// and against one shifted by a pixel — through one encoder per pass, as a page would be.
// The whole page coded directly as one bitmap is measured too.
#include <dirent.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BitmapFileReader.h"
#include "ByteStream.h"
#include "GBitmap.h"
#include "GException.h"
#include "JB2EncodeCodec.h"
#include "ZPCodec.h"

namespace {

// The grid step in pixels. Tiles are cropped after cutting, so a coded glyph can be smaller than
// this but not larger.
constexpr int tile_columns = 40;
constexpr int tile_rows = 48;
// Timed work that each measurement must gather before it stops; the untimed first pass does not
// count towards it.
constexpr double minimum_seconds = 0.5;

// Reads from a byte buffer (for read_bitmap_file).
class BufferReader : public ByteStream {
 public:
  // Takes the buffer by value so that a caller can move its bytes in without a copy.
  explicit BufferReader(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  long read(void* buffer, size_t count) override {
    // Gives fewer bytes than asked near the end and 0 at the end. Because n is capped here,
    // position_ never passes the size, and the unsigned subtraction cannot wrap.
    const size_t n = std::min(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<long>(n);
  }
  int64_t position() override { return static_cast<int64_t>(position_); }

 private:
  std::vector<unsigned char> bytes_;
  size_t position_ = 0;
};

// Counts what the coder writes and keeps nothing.
class CountingSink : public ByteStream {
 public:
  // Claims to have written everything, so the coder runs as with a real output but storage does
  // not weigh on the timing.
  long write(const void*, size_t count) override {
    written += count;
    return static_cast<long>(count);
  }
  int64_t position() override { return static_cast<int64_t>(written); }
  size_t written = 0;
};

// Appends to the vector without clearing it, so the caller passes an empty one. False means that
// the file could not be opened.
bool read_file(const std::string& path, std::vector<unsigned char>& bytes) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  unsigned char block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0)
    bytes.insert(bytes.end(), block, block + n);
  std::fclose(f);
  return true;
}

// Null for a file that cannot be opened, which main reports as an unreadable page before going on
// to the next.
GSmartPointer<GBitmap> load_pbm(const std::string& path) {
  std::vector<unsigned char> bytes;
  if (!read_file(path, bytes)) return nullptr;
  BufferReader reader(std::move(bytes));
  return read_bitmap_file(reader, 0);
}

GSmartPointer<GBitmap> load_tiff(const std::string& path) {
  // Silences libtiff's warnings for the whole process, so they do not mix with the table.
  TIFFSetWarningHandler(nullptr);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) return nullptr;
  uint32_t width = 0, height = 0;
  // These hold if a lookup sets nothing; for the two tags below, the Defaulted call also supplies
  // the TIFF default when the tag is absent.
  uint16_t bits = 1, photometric = PHOTOMETRIC_MINISWHITE;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  GSmartPointer<GBitmap> page;
  // Only one-bit images with both sides from 1 to 65534 are read. Anything else leaves page null,
  // yet still reaches TIFFClose.
  if (bits == 1 && width > 0 && height > 0 && width < 65535 && height < 65535) {
    page = GBitmap::make(static_cast<int>(height), static_cast<int>(width), 0);
    std::vector<unsigned char> line(static_cast<size_t>(TIFFScanlineSize(tif)));
    // The bit value that means black: 1 when the file says that 0 is white, otherwise 0. The loop
    // below turns either kind into 1 for black.
    const unsigned char black = photometric == PHOTOMETRIC_MINISWHITE ? 1 : 0;
    for (uint32_t y = 0; y < height; y++) {
      if (TIFFReadScanline(tif, line.data(), y, 0) < 0) break;
      unsigned char* row = page->row(static_cast<int>(height - 1 - y));
      // Unpacks one bit per pixel, leftmost in the high bit: pixel 10 is in byte 1, shifted down
      // by 7 - 2 = 5.
      for (uint32_t x = 0; x < width; x++)
        row[x] = ((line[x / 8] >> (7 - x % 8)) & 1) == black ? 1 : 0;
    }
  }
  TIFFClose(tif);
  return page;
}

// Copies columns [x0, x0 + w) and rows [y0, y0 + h) of the page, shifted right by `shift`.
GSmartPointer<GBitmap> cut(GBitmap& page, int x0, int y0, int w, int h, int shift) {
  GSmartPointer<GBitmap> tile = GBitmap::make(h, w, 0);
  for (int y = 0; y < h; y++) {
    // Rows are not checked against the page, unlike columns, so the caller must keep y0 + h within
    // the row count.
    const unsigned char* src = page.row(y0 + y);
    unsigned char* dst = tile->row(y);
    for (int x = 0; x < w; x++) {
      // With shift 1, column 0 takes the pixel just left of the window, so the neighbouring ink
      // comes in rather than a blank. Only columns off the page become white.
      const int sx = x0 + x - shift;
      dst[x] = sx >= 0 && sx < page.column_count() ? src[sx] : 0;
    }
  }
  return tile;
}

// A glyph with its displaced reference of the same size. The rectangles are computed once here, so
// that finding them is not part of the timed loop.
struct Tile {
  GSmartPointer<GBitmap> glyph;
  GSmartPointer<GBitmap> shifted;
  JB2Rect glyph_rect;
  JB2Rect shifted_rect;
};

std::vector<Tile> cut_tiles(GBitmap& page) {
  std::vector<Tile> tiles;
  // Only whole tiles are taken: on a page 100 columns wide they start at 0 and 40, and columns 80
  // to 99 are left out.
  for (int y0 = 0; y0 + tile_rows <= page.row_count(); y0 += tile_rows)
    for (int x0 = 0; x0 + tile_columns <= page.column_count(); x0 += tile_columns) {
      const GSmartPointer<GBitmap> raw = cut(page, x0, y0, tile_columns, tile_rows, 0);
      const JB2Rect r = library_rect_of(*raw);
      if (r.width() == 0) continue;
      Tile t;
      // The rectangle is relative to the tile, so its left and bottom are added to the tile's
      // origin. Both cuts use the same window, and differ only in the shift.
      t.glyph = cut(page, x0 + r.left, y0 + r.bottom, r.width(), r.height(), 0);
      t.shifted = cut(page, x0 + r.left, y0 + r.bottom, r.width(), r.height(), 1);
      // Measured again on the cropped bitmaps, since r refers to the uncropped tile and the shift
      // can move the black area inside the window.
      t.glyph_rect = library_rect_of(*t.glyph);
      t.shifted_rect = library_rect_of(*t.shifted);
      tiles.push_back(t);
    }
  return tiles;
}

// The modes differ in the reference alone: none, the glyph itself, or its shifted neighbour.
enum class Mode { direct, refine_same, refine_shifted };

// pixels and seconds add up over the timed passes and give the speed, whereas pass_pixels and
// bytes describe a single pass.
struct Result {
  double pass_pixels = 0;
  double pixels = 0;
  double seconds = 0;
  size_t bytes = 0;
};

// One pass codes every tile through one fresh encoder; passes repeat until enough time.
Result measure(std::vector<Tile>& tiles, Mode mode) {
  Result result;
  for (const Tile& t : tiles)
    result.pass_pixels += double(t.glyph->row_count()) * t.glyph->column_count();
  // Margins grow on first use; one untimed pass keeps that out of the figures.
  for (int pass = 0; result.seconds < minimum_seconds || pass < 2; pass++) {
    // A new sink, coder and codec for each pass let every pass start from the same state, so that
    // passes do the same work and bytes stays the size of one pass.
    const GSmartPointer<CountingSink> sink = new CountingSink();
    const GSmartPointer<ZPCodec> zp = ZPCodec::open_encoder(sink, true);
    JB2EncodeCodec codec(zp);
    // The clock starts after the objects are set up and stops after finish(), so ending the stream
    // counts as coding time but construction does not.
    const auto start = std::chrono::steady_clock::now();
    for (Tile& t : tiles) {
      if (mode == Mode::direct)
        codec.code_direct(*t.glyph);
      else if (mode == Mode::refine_same)
        codec.code_refined(*t.glyph, *t.glyph, t.glyph_rect);
      else
        codec.code_refined(*t.glyph, *t.shifted, t.shifted_rect);
    }
    zp->finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pass == 0) continue;
    result.seconds += seconds;
    result.pixels += result.pass_pixels;
    result.bytes = sink->written;
  }
  return result;
}

// Times like measure(), but codes the page in one call, including the white areas and edges that
// the tiles leave out.
Result measure_page(GBitmap& page) {
  Result result;
  result.pass_pixels = double(page.row_count()) * page.column_count();
  // If a pass takes 0.2 s, four are made: the first is discarded, and the next three bring the sum
  // to 0.6 s, past the minimum of 0.5.
  for (int pass = 0; result.seconds < minimum_seconds || pass < 2; pass++) {
    const GSmartPointer<CountingSink> sink = new CountingSink();
    const GSmartPointer<ZPCodec> zp = ZPCodec::open_encoder(sink, true);
    JB2EncodeCodec codec(zp);
    const auto start = std::chrono::steady_clock::now();
    codec.code_direct(page);
    zp->finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (pass == 0) continue;
    result.seconds += seconds;
    result.pixels += result.pass_pixels;
    result.bytes = sink->written;
  }
  return result;
}

// The pixel and byte columns are for one pass; the speed divides the pixels of all timed passes by
// their time, in millions per second.
void print(const std::string& page, const char* mode, size_t bitmaps, const Result& r) {
  std::printf("%-20s %-16s %8zu %12.0f %9zu %10.1f\n", page.c_str(), mode, bitmaps, r.pass_pixels,
              r.bytes, r.pixels / r.seconds / 1e6);
}

// The .pbm and .tif files of each directory argument (sorted) and every other argument as a
// page; empty when an argument names nothing that exists.
std::vector<std::string> page_files(int argc, char** argv) {
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Opening as a directory is the test for one; an argument that fails it is tried as a file.
    DIR* dir = opendir(a.c_str());
    if (dir == nullptr) {
      if (std::FILE* page = std::fopen(a.c_str(), "rb")) {
        std::fclose(page);
        files.push_back(a);
        continue;
      }
      std::fprintf(stderr, "jb2_coding_bench: no such page or directory: %s\n", a.c_str());
      // One bad argument discards the files already collected, so main stops before measuring
      // anything.
      return {};
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      // The length test also keeps the subtraction from wrapping on names shorter than the suffix,
      // and it skips a file named just ".pbm".
      if (name.size() > 4 &&
          (name.substr(name.size() - 4) == ".pbm" || name.substr(name.size() - 4) == ".tif"))
        names.push_back(a + "/" + name);
    }
    closedir(dir);
    // readdir gives no fixed order, so the names are sorted within each directory; the directories
    // themselves stay in the order of the arguments.
    std::sort(names.begin(), names.end());
    files.insert(files.end(), names.begin(), names.end());
  }
  return files;
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: jb2_coding_bench CORPUS_DIR_OR_PAGE... (e.g. ../shared/corpus)\n");
    return 2;
  }
  const std::vector<std::string> pages = page_files(argc, argv);
  if (pages.empty()) {
    std::fprintf(stderr, "jb2_coding_bench: no pages (*.pbm, *.tif) to measure\n");
    return 1;
  }
  std::printf("%-20s %-16s %8s %12s %9s %10s\n", "page", "mode", "bitmaps", "pixels/pass", "bytes",
              "Mpixel/s");
  // One sum per mode, indexed in the same order as results and both names arrays; a change to one
  // order must be made in all.
  Result totals[4];
  for (const std::string& path : pages) {
    // The try block is inside the loop, so a GException from one page costs only that page, and
    // the others are still measured.
    try {
      const bool tiff = path.size() > 4 && path.substr(path.size() - 4) == ".tif";
      GSmartPointer<GBitmap> page = tiff ? load_tiff(path) : load_pbm(path);
      if (page == nullptr) {
        std::printf("%-20s (not readable as a bitonal page)\n", base_name(path).c_str());
        continue;
      }
      std::vector<Tile> tiles = cut_tiles(*page);
      // The elements of a braced list are evaluated from left to right, so the measurements run
      // one after another in the order of the names.
      const Result results[4] = {measure(tiles, Mode::direct), measure(tiles, Mode::refine_same),
                                 measure(tiles, Mode::refine_shifted), measure_page(*page)};
      const char* names[4] = {"direct", "refine-same", "refine-shifted", "direct-page"};
      // Index 3 is the whole page, which counts as one bitmap instead of the number of tiles.
      for (int m = 0; m < 4; m++) {
        print(base_name(path), names[m], m == 3 ? 1 : tiles.size(), results[m]);
        // Summing pixels and time separately makes the final figure total pixels over total time,
        // not a mean of the speeds of the pages.
        totals[m].pixels += results[m].pixels;
        totals[m].seconds += results[m].seconds;
      }
    } catch (const GException& e) {
      std::printf("%-20s failed: %s\n", base_name(path).c_str(), e.message());
    }
  }
  const char* names[4] = {"direct", "refine-same", "refine-shifted", "direct-page"};
  // A mode without any timed work, as when every page failed, is left out, which also avoids
  // dividing by zero.
  for (int m = 0; m < 4; m++)
    if (totals[m].seconds > 0)
      std::printf("%-20s %-16s %8s %12s %9s %10.1f\n", "all pages", names[m], "", "", "",
                  totals[m].pixels / totals[m].seconds / 1e6);
  return 0;
}
