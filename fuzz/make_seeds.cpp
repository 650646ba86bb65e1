// Writes small valid TIFF pages into a directory, as seeds for the tiff fuzz target.
#include <string>
#include <vector>

#include "PageImage.h"

namespace {

// The page in 16 × 16 tiles, or in strips with a two-entry colour map whose entry 0 is white.
void write_layout(const std::string& path, const PageImage& page, bool tiled,
                  uint16_t compression) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Pixels beyond the page read as white, which pads tiles that overhang it: with a height of 30
  // the second tile row covers y 16 … 31, and its last two rows stay blank.
  const auto bit = [&](int x, int y) {
    return x < page.width && y < page.height && page.at(x, y) != 0;
  };
  if (tiled) {
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16u);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16u);
    // The size is computed from the fields set above, so it is asked for after them: 16 rows of 2
    // bytes give 32.
    std::vector<unsigned char> tile(static_cast<size_t>(TIFFTileSize(tiff)));
    for (int top = 0; top < page.height; top += 16)
      for (int left = 0; left < page.width; left += 16) {
        std::fill(tile.begin(), tile.end(), 0);
        // Each tile row is 2 bytes, leftmost pixel in the high bit: x = 10, y = 3 sets 0x20 in
        // byte 7.
        for (int y = 0; y < 16; y++)
          for (int x = 0; x < 16; x++)
            if (bit(left + x, top + y))
              tile[static_cast<size_t>(y * 2 + x / 8)] |=
                  static_cast<unsigned char>(0x80 >> (x % 8));
        TIFFWriteTile(tiff, tile.data(), static_cast<uint32_t>(left), static_cast<uint32_t>(top), 0,
                      0);
      }
  } else {
    // One map serves red, green and blue, so a set bit, index 1, comes out black.
    uint16_t map[2] = {65535, 0};
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tiff, TIFFTAG_COLORMAP, map, map, map);
    // The whole page forms a single strip.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(page.height));
    std::vector<unsigned char> row(static_cast<size_t>((page.width + 7) / 8));
    for (int y = 0; y < page.height; y++) {
      // The buffer is reused and bits are only ORed in, so the previous row must be cleared first.
      std::fill(row.begin(), row.end(), 0);
      for (int x = 0; x < page.width; x++)
        if (bit(x, y))
          row[static_cast<size_t>(x >> 3)] |= static_cast<unsigned char>(0x80 >> (x & 7));
      TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0);
    }
  }
  // Closing also writes out the buffered data and the directory of tags.
  TIFFClose(tiff);
}

}  // namespace

// Expects one argument, a directory that already exists, and returns 2 otherwise. The pages vary
// in layout, compression and photometric meaning so that the seeds start the reader on different
// paths.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const PageImage text = random_text_page(48, 30, 1);
  PageImage dot(3, 2);
  dot.at(1, 1) = 1;
  write_tiff(dir + "/g4-min-is-white.tif", text, false, COMPRESSION_CCITTFAX4, 300, 300);
  write_tiff(dir + "/plain-min-is-black.tif", text, true, COMPRESSION_NONE);
  write_tiff(dir + "/packbits.tif", text, false, COMPRESSION_PACKBITS, 200, 400);
  write_tiff(dir + "/g3.tif", dot, false, COMPRESSION_CCITTFAX3);
  write_tiff(dir + "/lzw.tif", dot, true, COMPRESSION_LZW);
  write_layout(dir + "/tiled-g4.tif", text, true, COMPRESSION_CCITTFAX4);
  write_layout(dir + "/palette.tif", text, false, COMPRESSION_PACKBITS);
  return 0;
}
