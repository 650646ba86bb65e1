// TiffInput: TIFF files written with libtiff (and a few crafted byte by byte) read back into
// runs, the format checks and their messages, the resolution rule, and hostile streams.
#include "TiffInput.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "ComponentImage.h"
#include "GException.h"
#include "GString.h"
#include "GURL.h"
#include "MemoryStream.h"
#include "PageFormats.h"
#include "PagePipeline.h"
#include "TestSupport.h"

namespace {

// Rows top first (the first scanline), true = black.
using Bits = std::vector<std::vector<bool>>;

// One horizontal black run. Both ends are inclusive, so a single pixel has x_first equal to
// x_last, and y counts upwards from the bottom line, which is 0.
struct Run {
  int32_t y, x_first, x_last;
  // Lets EXPECT_EQ compare whole vectors of runs, so a difference in order fails a test just as a
  // difference in position does.
  bool operator==(const Run& o) const {
    return y == o.y && x_first == o.x_first && x_last == o.x_last;
  }
};

// gtest finds this operator when it prints a failed comparison, so the message shows coordinates
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Run& run) {
  return out << "(y " << run.y << ": " << run.x_first << "…" << run.x_last << ")";
}

// The runs of a plain bit-by-bit scan, top line first, each line left to right.
std::vector<Run> expected_runs(const Bits& bits) {
  // This is the reference the reader is measured against, so it stays a plain scan and shares no
  // code with TiffInput. For a page 37 rows high, the row 0 1 1 0 1 at r = 0 gives (y 36: 1…2) and
  // (y 36: 4…4).
  std::vector<Run> runs;
  const int32_t height = static_cast<int32_t>(bits.size());
  for (int32_t r = 0; r < height; r++) {
    const auto& row = bits[r];
    const int32_t width = static_cast<int32_t>(row.size());
    for (int32_t x = 0; x < width;) {
      if (!row[x]) {
        x++;
        continue;
      }
      // row[x] is black here, so end moves at least one pixel past x. That keeps the pushed run
      // from being empty and makes the outer loop advance.
      int32_t end = x;
      while (end < width && row[end]) end++;
      // Rows are stored top first while y counts from the bottom, hence height - 1 - r. end is one
      // past the last black pixel, hence end - 1.
      runs.push_back({height - 1 - r, x, end - 1});
      x = end;
    }
  }
  return runs;
}

// Copies the runs out in the order the image holds them, without sorting, so comparing with
// expected_runs also checks top-to-bottom, left-to-right order. Label 0 is expected on each run
// because these tests look at the image straight after loading.
std::vector<Run> runs_of(const ComponentImage& image) {
  std::vector<Run> runs;
  for (int32_t n = 0; n < image.run_count(); n++) {
    const RunSegment& run = image.run(n);
    EXPECT_EQ(run.label, 0);
    runs.push_back({run.y, run.x_first, run.x_last});
  }
  return runs;
}

// Runs of random lengths, long enough for whole white and black bytes.
Bits random_bits(std::mt19937& random, int32_t width, int32_t height) {
  Bits bits(static_cast<size_t>(height), std::vector<bool>(static_cast<size_t>(width)));
  // The distribution has a mean of 0.94 / 0.06, about 15.7, so with the 1 added below a run
  // averages nearly 17 pixels. That often covers a whole byte, yet leaves plenty of short runs
  // that begin and end inside one.
  std::geometric_distribution<int32_t> length(0.06);
  for (auto& row : bits) {
    bool black = std::bernoulli_distribution(0.3)(random);
    for (int32_t x = 0; x < width;) {
      // Adding 1 rules out a run of length zero, which would silently join its two neighbours of
      // the other colour.
      const int32_t n = 1 + length(random);
      // x advances together with i, and the test against width cuts the last run at the end of the
      // row.
      for (int32_t i = 0; i < n && x < width; i++, x++) row[x] = black;
      black = !black;
    }
  }
  return bits;
}

// A private directory for one test. The destructor deletes what was registered through file() and
// then the directory, so a test has to get its paths from file(): rmdir fails on a directory that
// still holds something.
class TempDir {
 public:
  TempDir() {
    std::string pattern = testing::TempDir() + "tiffinput-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of pattern, and path_
    // can be taken only afterwards. ADD_FAILURE is used because the ASSERT macros return from the
    // function and cannot stand in a constructor.
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    // A name asked for twice is listed twice. The second remove then finds nothing, and its result
    // is ignored.
    for (const std::string& file : files_) std::remove(file.c_str());
    rmdir(path_.c_str());
  }
  // A copy would delete the same files and directory a second time, possibly while the first owner
  // still uses them.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Registers the path before the file exists and returns a copy, so earlier results stay valid
  // when files_ grows.
  std::string file(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// What write_tiff needs to know besides the pixels. The defaults describe an uncompressed bitonal
// page in strips, without resolution tags, and a test changes just the fields it is about.
struct TiffLayout {
  uint16_t compression = COMPRESSION_NONE;
  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  uint16_t bits_per_sample = 1;
  uint16_t samples = 1;
  float x_resolution = 0;  // 0: tag not written
  float y_resolution = 0;
  uint32_t tile_width = 0;  // 0: strips of 16 rows
  // Read only when tile_width is not 0. TIFF wants both tile sides to be multiples of 16, which
  // also makes a tile row a whole number of bytes.
  uint32_t tile_length = 0;
  // Palette images: the grey of colour-map entries 0 and 1 (0 black … 65535 white).
  uint16_t palette[2] = {65535, 0};
  // Used only with COMPRESSION_CCITTFAX3; write_tiff ignores it for other codecs.
  uint32_t group3_options = 0;  // GROUP3OPT_2DENCODING for 2-D G3
};

// Whether a 1 bit means black in a file of this layout.
bool black_is_one(const TiffLayout& layout) {
  // The darker entry is black, whatever the exact greys. With 50000 and 9000, entry 0 is the
  // lighter one, so a 1 bit is black; with 0 and 65535 it is the other way round.
  if (layout.photometric == PHOTOMETRIC_PALETTE) return layout.palette[0] > layout.palette[1];
  return layout.photometric == PHOTOMETRIC_MINISWHITE;
}

// The stored bytes of each scanline. In 1-bit files the padding bits of each scanline's last
// byte are set to the value that would mean black, so reading them would show.
std::vector<std::vector<unsigned char>> stored_lines(const Bits& bits, const TiffLayout& layout,
                                                     size_t line_bytes) {
  // Real pixels are stored for bitonal layouts only. Other layouts get a fixed fill, since the
  // tests that use them expect a refusal and do not look at pixels.
  const bool one_bit = layout.bits_per_sample == 1 && layout.samples == 1;
  const bool one_black = black_is_one(layout);
  std::vector<std::vector<unsigned char>> lines;
  for (const std::vector<bool>& row : bits) {
    // Starting from the black value leaves the bits after the last pixel black. For 10 pixels with
    // 1 as black, the second byte keeps its low six bits, 0x3F, set.
    std::vector<unsigned char> line(line_bytes, one_bit ? (one_black ? 0xFF : 0x00) : 0x55);
    if (one_bit) {
      for (size_t x = 0; x < row.size(); x++) {
        // Pixels are packed from the most significant bit down: x = 9 lies in byte 1 under mask
        // 0x40.
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (x % 8));
        // The bit must be 1 when the pixel is black and 1 means black, or when it is white and 1
        // means white. Equality covers both, and the other branch clears the bit because the fill
        // may have set it.
        if (row[x] == one_black)
          line[x / 8] |= mask;
        else
          line[x / 8] &= static_cast<unsigned char>(~mask);
      }
    }
    lines.push_back(line);
  }
  return lines;
}

// Tiles cut from the scanlines; what lies beyond the page is the black padding value.
void write_tiles(TIFF* tiff, const std::vector<std::vector<unsigned char>>& lines, uint32_t width,
                 const TiffLayout& layout) {
  // Tiles and scanlines are both packed 8 pixels to a byte, and tile edges fall on byte borders,
  // so whole bytes can be copied without shifting.
  const size_t tile_row_bytes = layout.tile_width / 8;
  const unsigned char padding = black_is_one(layout) ? 0xFF : 0x00;
  std::vector<unsigned char> tile(static_cast<size_t>(TIFFTileSize(tiff)));
  for (uint32_t top = 0; top < lines.size(); top += layout.tile_length) {
    for (uint32_t left = 0; left < width; left += layout.tile_width) {
      // The buffer is reused, so it is refilled for each tile. Otherwise a tile at the right or
      // bottom edge would carry pixels of the previous tile outside the page instead of the
      // padding.
      std::fill(tile.begin(), tile.end(), padding);
      // Stops at the end of the tile or of the page, whichever comes first. With 37 rows and tiles
      // 16 high, the last band starts at row 32 and copies 5 rows.
      for (uint32_t k = 0; k < layout.tile_length && top + k < lines.size(); k++) {
        const std::vector<unsigned char>& line = lines[top + k];
        // The limit is the stored line, which is one byte longer than the scanline. That extra
        // byte holds the same black value as the padding, so copying it changes nothing.
        for (size_t i = 0; i < tile_row_bytes && left / 8 + i < line.size(); i++)
          tile[k * tile_row_bytes + i] = line[left / 8 + i];
      }
      ASSERT_GE(TIFFWriteTile(tiff, tile.data(), left, top, 0, 0), 0);
    }
  }
}

// Writes `bits` as the only image of a TIFF file.
void write_tiff(const std::string& path, const Bits& bits, const TiffLayout& layout) {
  // The tags must be in place before TIFFScanlineSize or a write call, because libtiff derives
  // buffer sizes and the strip or tile layout from them. ASSERT returns from this function only,
  // so the calling test carries on after a failure here.
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  const uint32_t height = static_cast<uint32_t>(bits.size());
  // The width is taken from the first row, so all rows must have the same length. An empty page
  // has no first row to ask and gets width 1.
  const uint32_t width = height > 0 ? static_cast<uint32_t>(bits[0].size()) : 1;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits_per_sample);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
  // Must follow TIFFTAG_COMPRESSION: the Group 3 options belong to the codec, and libtiff knows
  // the tag only once that codec is chosen.
  if (layout.compression == COMPRESSION_CCITTFAX3)
    TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, layout.group3_options);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // An image is organised in tiles or in strips, so just one set of tags is written. The same test
  // on tile_width below picks the matching write calls.
  if (layout.tile_width != 0) {
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, layout.tile_width);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, layout.tile_length);
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16u);
  }
  if (layout.x_resolution > 0) TIFFSetField(tiff, TIFFTAG_XRESOLUTION, layout.x_resolution);
  if (layout.y_resolution > 0) TIFFSetField(tiff, TIFFTAG_YRESOLUTION, layout.y_resolution);
  // The unit is written when at least one resolution is, so that the values are read as dots per
  // inch.
  if (layout.x_resolution > 0 || layout.y_resolution > 0)
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (layout.photometric == PHOTOMETRIC_PALETTE) {
    // libtiff takes 2^bits entries per channel from these pointers, so the map must be that long:
    // 2 for a 1-bit image. Passing one array for red, green and blue makes each entry a grey.
    std::vector<uint16_t> map(size_t{1} << layout.bits_per_sample, 0);
    map[0] = layout.palette[0];
    map[1] = layout.palette[1];
    TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
  }

  // The extra byte lies beyond what libtiff takes for a scanline. It is filled with the black
  // padding value like the other unused bits.
  const size_t line_bytes = static_cast<size_t>(TIFFScanlineSize(tiff)) + 1;
  const std::vector<std::vector<unsigned char>> lines = stored_lines(bits, layout, line_bytes);
  if (layout.tile_width != 0) {
    write_tiles(tiff, lines, width, layout);
  } else {
    for (uint32_t r = 0; r < height; r++) {
      // TIFFWriteScanline takes a non-const buffer and may change it while encoding, so it is
      // given a copy and lines stays as built.
      std::vector<unsigned char> line = lines[r];
      ASSERT_GE(TIFFWriteScanline(tiff, line.data(), r, 0), 0);
    }
  }
  // Closing flushes the last strip or tile and writes the directory. Before this the file cannot
  // be read back.
  TIFFClose(tiff);
}

std::string read_file_bytes(const std::string& path) {
  std::string bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives an empty string rather than a test failure, so a caller has
  // to notice that itself.
  if (file == nullptr) return bytes;
  char block[4096];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) bytes.append(block, n);
  std::fclose(file);
  return bytes;
}

// Opens the file anew on each call, so two readers of one file do not share a read position.
GSmartPointer<ByteStream> open_file(const std::string& path) {
  return open_url(GURL::from_utf8_path(GStringUTF8(path.c_str())), "rb");
}

// Reads the page as the encoder does; returns the resolution in force.
int32_t load_tiff(ComponentImage& image, const GSmartPointer<ByteStream>& stream,
                  const PageSettings& options) {
  // The order matters: the reader has to supply the facts of the page before the resolution can be
  // settled, and read_page_runs needs that resolution. Errors from any of the three steps reach
  // the caller, where message_of picks them up.
  TiffReader reader(stream);
  const int32_t dpi = effective_dpi(reader.facts(), options);
  read_page_runs(reader, image, dpi);
  return dpi;
}

// ---------------------------------------------------------------------------------------
// Pictures through every supported layout.

struct FormatCase {
  // Also becomes the test name, so it has to be unique in the list and made of letters and digits.
  const char* name;
  uint16_t compression;
  uint16_t photometric;
  uint16_t palette_zero = 65535;  // grey of colour-map entries 0 and 1 (palette images)
  uint16_t palette_one = 0;
  // The last field of the aggregate, so a case with tiles must spell out both palette greys before
  // it, even when the image has no palette.
  uint32_t tile_side = 0;  // square tiles; 0: strips
};

TiffLayout layout_of(const FormatCase& c) {
  TiffLayout layout;
  layout.compression = c.compression;
  layout.photometric = c.photometric;
  layout.palette[0] = c.palette_zero;
  layout.palette[1] = c.palette_one;
  layout.tile_width = layout.tile_length = c.tile_side;
  return layout;
}

// gtest calls this to describe the parameter; without it the struct would be printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class TiffPictures : public testing::TestWithParam<FormatCase> {};

TEST_P(TiffPictures, GiveTheRunsOfABitByBitScan) {
  const FormatCase& c = GetParam();
  TempDir dir;
  // A fixed seed makes a failure repeatable, and mixing in the layout gives different codecs
  // different pictures.
  std::mt19937 random(1234 + c.compression * 7 + c.photometric);
  // The widths lie on and around byte borders, where the last byte of a line is full, nearly empty
  // or one bit short: 7, 8 and 9 pixels take 1, 1 and 2 bytes.
  const int32_t widths[] = {1, 7, 8, 9, 16, 77, 200, 1001};
  for (const int32_t width : widths) {
    Bits bits = random_bits(random, width, 37);
    // Edge rows: all black (a run to width − 1), black tail, all white, last pixel only.
    bits[0].assign(width, true);
    // The left half stays random, so the black tail may join a run that began earlier;
    // expected_runs sees the same bits and accounts for it. For width 1 the loop starts at 0 and
    // blackens the whole row.
    for (int32_t x = width / 2; x < width; x++) bits[1][x] = true;
    bits[2].assign(width, false);
    bits[3].assign(width, false);
    bits[3][width - 1] = true;
    const std::string path = dir.file(c.name + std::to_string(width) + ".tif");
    write_tiff(path, bits, layout_of(c));

    ComponentImage image;
    PageSettings options;
    // The layouts here write no resolution tags and no dpi is given, so the default of 300 must be
    // in force.
    EXPECT_EQ(load_tiff(image, open_file(path), options), 300);
    EXPECT_EQ(image.width(), width);
    EXPECT_EQ(image.height(), 37);
    EXPECT_EQ(runs_of(image), expected_runs(bits)) << "width " << width;
  }
}

TEST_P(TiffPictures, AnAllWhitePageHasNoRuns) {
  const FormatCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("white.tif");
  // 45 pixels fill five bytes and five bits of a sixth. The three bits left over are stored as
  // black, as is the rest of a tile, so a reader that went past the width would report a run here.
  write_tiff(path, Bits(20, std::vector<bool>(45, false)), layout_of(c));
  ComponentImage image;
  PageSettings options;
  load_tiff(image, open_file(path), options);
  EXPECT_EQ(image.run_count(), 0);
  EXPECT_EQ(image.width(), 45);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffPictures,
    testing::Values(
        FormatCase{"RawMinIsWhite", COMPRESSION_NONE, PHOTOMETRIC_MINISWHITE},
        FormatCase{"RawMinIsBlack", COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK},
        FormatCase{"G4MinIsWhite", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE},
        FormatCase{"G4MinIsBlack", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISBLACK},
        FormatCase{"PackBitsMinIsWhite", COMPRESSION_PACKBITS, PHOTOMETRIC_MINISWHITE},
        FormatCase{"LzwMinIsBlack", COMPRESSION_LZW, PHOTOMETRIC_MINISBLACK},
        // The colour map says which index is white: the brighter entry.
        FormatCase{"PaletteZeroIsWhite", COMPRESSION_NONE, PHOTOMETRIC_PALETTE},
        FormatCase{"PaletteZeroIsBlack", COMPRESSION_NONE, PHOTOMETRIC_PALETTE, 0, 65535},
        FormatCase{"PaletteDarkGreyOnLightGrey", COMPRESSION_PACKBITS, PHOTOMETRIC_PALETTE, 50000,
                   9000},
        // Tiles narrower than the page, larger than it, and of one row band.
        FormatCase{"Tiles16MinIsWhite", COMPRESSION_NONE, PHOTOMETRIC_MINISWHITE, 65535, 0, 16},
        FormatCase{"Tiles64G4MinIsBlack", COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISBLACK, 65535, 0,
                   64},
        FormatCase{"Tiles1024Lzw", COMPRESSION_LZW, PHOTOMETRIC_MINISWHITE, 65535, 0, 1024},
        FormatCase{"Tiles32Palette", COMPRESSION_PACKBITS, PHOTOMETRIC_PALETTE, 0, 65535, 32}),
    [](const testing::TestParamInfo<FormatCase>& param_info) {
      // Turns the name field into the test's suffix in place of gtest's running number.
      return std::string(param_info.param.name);
    });

TEST(TiffPictures, BothPhotometricInterpretationsGiveIdenticalRuns) {
  TempDir dir;
  std::mt19937 random(99);
  const Bits bits = random_bits(random, 123, 50);
  TiffLayout white_is_zero;
  white_is_zero.photometric = PHOTOMETRIC_MINISWHITE;
  TiffLayout black_is_zero;
  black_is_zero.photometric = PHOTOMETRIC_MINISBLACK;
  write_tiff(dir.file("w.tif"), bits, white_is_zero);
  write_tiff(dir.file("b.tif"), bits, black_is_zero);
  ComponentImage a;
  ComponentImage b;
  PageSettings options;
  load_tiff(a, open_file(dir.file("w.tif")), options);
  load_tiff(b, open_file(dir.file("b.tif")), options);
  EXPECT_EQ(runs_of(a), runs_of(b));
  // Two empty lists would also be equal, so this makes sure that the comparison above had
  // something to compare.
  EXPECT_FALSE(runs_of(a).empty());
}

TEST(TiffPictures, TiledPagesGiveTheRunsOfTheSamePageInStrips) {
  TempDir dir;
  std::mt19937 random(2024);
  // 333 × 101 is not a multiple of any tile size used below, so there are cut tiles at the right
  // and bottom edges.
  const Bits bits = random_bits(random, 333, 101);
  TiffLayout strips;
  strips.compression = COMPRESSION_CCITTFAX4;
  write_tiff(dir.file("strips.tif"), bits, strips);
  ComponentImage reference;
  load_tiff(reference, open_file(dir.file("strips.tif")), PageSettings{});
  for (const uint32_t side : {16u, 48u, 112u, 512u}) {
    TiffLayout tiles = strips;
    tiles.tile_width = side;
    // One size is made oblong, 48 wide and 16 high, so that swapping tile width and length would
    // show. The 512 tiles cover the whole page with one tile.
    tiles.tile_length = side == 48u ? 16u : side;
    const std::string path = dir.file("tiles" + std::to_string(side) + ".tif");
    write_tiff(path, bits, tiles);
    ComponentImage image;
    load_tiff(image, open_file(path), PageSettings{});
    EXPECT_EQ(runs_of(image), runs_of(reference)) << "tiles of " << side;
  }
}

// CCITT lines are taken as runs from libtiff's decoder; the bit path must give the same.
struct FaxCase {
  const char* name;
  uint16_t compression;
  uint32_t group3_options;
  uint16_t photometric;
};

void PrintTo(const FaxCase& c, std::ostream* os) { *os << c.name; }

class FaxLines : public testing::TestWithParam<FaxCase> {};

// Reads each file twice, once with the default path and once with read_fax_lines_as_bits, and
// compares both the two results with each other and the first with the known picture.
TEST_P(FaxLines, GiveTheRunsOfTheBitPath) {
  const FaxCase& c = GetParam();
  TempDir dir;
  std::mt19937 random(31 + c.compression * 3 + c.group3_options + c.photometric);
  // Fax codes split a run into a multiple of 64 and a rest from 0 to 63, so 63, 64 and 65 sit
  // around that border. 1728 is the usual fax line width, and 2500 goes beyond it.
  for (const int32_t width : {1, 8, 63, 64, 65, 200, 1728, 2500}) {
    Bits bits = random_bits(random, width, 40);
    // An all-black line begins with a white run of length zero in one-dimensional coding, and the
    // next line, all white, is a single run across the width.
    bits[0].assign(width, true);
    bits[1].assign(width, false);
    bits[2][width - 1] = true;
    TiffLayout layout;
    layout.compression = c.compression;
    layout.group3_options = c.group3_options;
    layout.photometric = c.photometric;
    const std::string path = dir.file(c.name + std::to_string(width) + ".tif");
    write_tiff(path, bits, layout);

    ComponentImage as_runs;
    TiffReader fast(open_file(path));
    read_page_runs(fast, as_runs, 300);
    ComponentImage as_bits;
    TiffReader generic(open_file(path));
    // Has to be called after the reader is built and before the lines are read, because it selects
    // how read_page_runs gets them.
    generic.read_fax_lines_as_bits();
    read_page_runs(generic, as_bits, 300);
    EXPECT_EQ(runs_of(as_runs), runs_of(as_bits)) << "width " << width;
    // Agreement between the two paths would not reveal an error they share, so the runs are also
    // checked against the source bits.
    EXPECT_EQ(runs_of(as_runs), expected_runs(bits)) << "width " << width;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, FaxLines,
    testing::Values(FaxCase{"G4MinIsWhite", COMPRESSION_CCITTFAX4, 0, PHOTOMETRIC_MINISWHITE},
                    FaxCase{"G4MinIsBlack", COMPRESSION_CCITTFAX4, 0, PHOTOMETRIC_MINISBLACK},
                    FaxCase{"G3OneDimensional", COMPRESSION_CCITTFAX3, 0, PHOTOMETRIC_MINISWHITE},
                    FaxCase{"G3TwoDimensional", COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING,
                            PHOTOMETRIC_MINISBLACK},
                    FaxCase{"ModifiedHuffman", COMPRESSION_CCITTRLE, 0, PHOTOMETRIC_MINISBLACK}),
    CaseName());

// Damaged codes make libtiff's decoder repair lines (cut runs, pad short lines) or give up;
// the runs path must end as the bit path does, with the same runs or the same message.
TEST(FaxLines, DamagedCodesEndAsInTheBitPath) {
  TempDir dir;
  std::mt19937 random(8);
  for (const uint16_t compression : {COMPRESSION_CCITTFAX4, COMPRESSION_CCITTFAX3}) {
    TiffLayout layout;
    layout.compression = compression;
    // Applies to the Group 3 file only; write_tiff skips it for Group 4.
    layout.group3_options = GROUP3OPT_2DENCODING;
    layout.photometric = PHOTOMETRIC_MINISBLACK;
    const std::string path = dir.file("fax" + std::to_string(compression) + ".tif");
    write_tiff(path, random_bits(random, 300, 64), layout);
    // The undamaged file is read once and copied for each round, so damage does not add up from
    // one round to the next.
    const std::string good = read_file_bytes(path);
    for (int damage = 0; damage < 24; damage++) {
      // libtiff writes the strips right after the 8-byte header.
      std::string bytes = good;
      // The start lies after the header and in the first half of the file. libtiff puts the
      // directory after the strips here, so the damage is aimed at coded data rather than tags.
      std::uniform_int_distribution<size_t> at(8, good.size() / 2);
      const size_t from = at(random);
      // The damage is 1 + 3 × damage bytes long, from 1 byte in round 0 to 70 in round 23, and is
      // cut at the end of the file. The value rotates with the round: 0xFF, then zero, then random
      // bytes.
      for (size_t i = from; i < from + 1 + damage * 3 && i < bytes.size(); i++)
        bytes[i] = damage % 3 == 0 ? '\xFF' : damage % 3 == 1 ? '\0' : static_cast<char>(random());
      ComponentImage fast_image;
      ComponentImage bit_image;
      // message_of gives the text of the exception, or an empty string when nothing was thrown, so
      // one comparison covers both success and failure.
      const std::string fast = message_of([&] {
        TiffReader reader(new MemoryStream(bytes));
        read_page_runs(reader, fast_image, 300);
      });
      const std::string generic = message_of([&] {
        TiffReader reader(new MemoryStream(bytes));
        reader.read_fax_lines_as_bits();
        read_page_runs(reader, bit_image, 300);
      });
      EXPECT_EQ(fast, generic) << compression << " damage " << damage;
      // Runs are compared only after a complete read. When reading ends in an error, the message
      // is the result that has to match.
      if (fast.empty()) {
        EXPECT_EQ(runs_of(fast_image), runs_of(bit_image)) << compression << " damage " << damage;
      }
    }
  }
}

// Pages of different sizes, one image each, G4-coded, in file order.
void write_tiff_pages(const std::string& path, const std::vector<Bits>& pages) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  for (const Bits& bits : pages) {
    const uint32_t width = static_cast<uint32_t>(bits[0].size());
    // TIFFWriteDirectory starts a new, empty directory, so the full set of tags is written again
    // for each page.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(bits.size()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16u);
    std::vector<unsigned char> line(static_cast<size_t>(TIFFScanlineSize(tiff)));
    for (uint32_t r = 0; r < bits.size(); r++) {
      // The line buffer is reused within a page, and the loop below only sets bits. Without
      // clearing it, black pixels of the row above would remain.
      std::fill(line.begin(), line.end(), 0);
      for (uint32_t x = 0; x < width; x++)
        if (bits[r][x]) line[x / 8] |= static_cast<unsigned char>(0x80u >> (x % 8));
      ASSERT_GE(TIFFWriteScanline(tiff, line.data(), r, 0), 0);
    }
    // Ends the current image, so that the next round of the loop describes a new one instead of
    // changing this one.
    ASSERT_NE(TIFFWriteDirectory(tiff), 0);
  }
  TIFFClose(tiff);
}

TEST(TiffImages, EveryImageOfAMultiPageFileCanBeRead) {
  TempDir dir;
  std::mt19937 random(77);
  // The three pages differ in width and height, so reading the wrong image shows up in the facts
  // as well as in the runs.
  const std::vector<Bits> pages = {random_bits(random, 40, 9), random_bits(random, 123, 31),
                                   random_bits(random, 7, 2)};
  const std::string path = dir.file("pages.tif");
  write_tiff_pages(path, pages);
  EXPECT_EQ(TiffReader::count_images(open_file(path)), 3);
  for (int32_t n = 0; n < 3; n++) {
    TiffReader reader(open_file(path), n);
    EXPECT_EQ(reader.facts().width, static_cast<int32_t>(pages[n][0].size()));
    ComponentImage image;
    read_page_runs(reader, image, 300);
    EXPECT_EQ(runs_of(image), expected_runs(pages[n])) << "image " << n;
  }
  // Without a number the first image is read, as quillo reads it.
  ComponentImage first;
  load_tiff(first, open_file(path), PageSettings{});
  EXPECT_EQ(runs_of(first), expected_runs(pages[0]));
  // Images are numbered from 0, so 3 is one past the last. A number out of range on either side
  // must fail in the constructor instead of falling back to some other image.
  EXPECT_EQ(message_of([&] { TiffReader reader(open_file(path), 3); }),
            "Tiff file is corrupted (TIFFSetDirectory)");
  EXPECT_EQ(message_of([&] { TiffReader reader(open_file(path), -1); }),
            "Tiff file is corrupted (TIFFSetDirectory)");
}

// ---------------------------------------------------------------------------------------
// Format checks.

struct SampleCase {
  const char* name;
  uint16_t bits_per_sample;
  uint16_t samples;
  uint16_t photometric;
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class NotBitonal : public testing::TestWithParam<SampleCase> {};

// The cases vary the two conditions separately: one bit with three samples must be refused as well
// as one sample with two or eight bits, so checking the bit depth alone is not enough.
TEST_P(NotBitonal, IsRefused) {
  const SampleCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("grey.tif");
  TiffLayout layout;
  layout.bits_per_sample = c.bits_per_sample;
  layout.samples = c.samples;
  layout.photometric = c.photometric;
  // stored_lines ignores these pixels and writes its fixed fill; the bits merely give the page its
  // size.
  write_tiff(path, Bits(4, std::vector<bool>(10, false)), layout);
  ComponentImage image;
  PageSettings options;
  EXPECT_EQ(message_of([&] { load_tiff(image, open_file(path), options); }),
            "Tiff image is not bitonal");
}

INSTANTIATE_TEST_SUITE_P(Layouts, NotBitonal,
                         testing::Values(SampleCase{"EightBitsGrey", 8, 1, PHOTOMETRIC_MINISBLACK},
                                         SampleCase{"OneBitThreeSamples", 1, 3, PHOTOMETRIC_RGB},
                                         SampleCase{"TwoBitsGrey", 2, 1, PHOTOMETRIC_MINISBLACK}),
                         [](const testing::TestParamInfo<SampleCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// A little-endian classic TIFF with one directory at offset 8 and the given SHORT/LONG
// entries (sorted by tag), followed by `tail`; lets the tests state exact tag values.
struct Entry {
  // One directory entry with a single value. crafted_tiff writes the count 1 for it, so arrays
  // cannot be expressed.
  uint16_t tag;
  uint16_t type;  // 3 SHORT, 4 LONG
  uint32_t value;
};

std::string crafted_tiff(const std::vector<Entry>& entries, const std::string& tail = "") {
  // The explicit lengths are needed because both literals contain zero bytes, at which a plain C
  // string would end. The second one is the directory offset 8 in little-endian order.
  std::string bytes = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4);
  // Writes the low 16 bits, low byte first: 40000, which is 0x9C40, becomes 40 9C.
  const auto put16 = [&](uint32_t v) {
    bytes += static_cast<char>(v & 0xFF);
    bytes += static_cast<char>((v >> 8) & 0xFF);
  };
  const auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  put16(static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    put16(e.tag);
    put16(e.type);
    put32(1);
    // An entry has a four-byte value field. A SHORT takes its first two bytes, and the zero after
    // it fills the field so that the entry stays 12 bytes long.
    if (e.type == 3) {
      put16(e.value);
      put16(0);
    } else {
      put32(e.value);
    }
  }
  // A next-directory offset of 0 ends the chain, so the file has one image. The tail follows at
  // offset 8 + 2 + 12 × entries + 4.
  put32(0);
  return bytes + tail;
}

// Uncompressed, 1 bit, one strip at `strip_offset` of `strip_bytes` bytes.
std::string crafted_page(uint32_t width, uint32_t height, uint32_t strip_offset,
                         uint32_t strip_bytes, const std::string& tail = "") {
  // The tags must stay in ascending order. Rows per strip equals the height, which makes the page
  // a single strip, and photometric 0 means that zero bits are white. Neither the offset nor the
  // byte count is checked against the tail, so a caller can state values that do not fit the file.
  return crafted_tiff({{256, 4, width},
                       {257, 4, height},
                       {258, 3, 1},
                       {259, 3, 1},
                       {262, 3, 0},
                       {273, 4, strip_offset},
                       {277, 3, 1},
                       {278, 4, height},
                       {279, 4, strip_bytes}},
                      tail);
}

struct BadFileCase {
  const char* name;
  // A std::string with its own length, because the files contain zero bytes.
  std::string bytes;
  const char* message;
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class BadTiffFiles : public testing::TestWithParam<BadFileCase> {};

// The cases fail at different stages. A directory offset of 65535 in an 8-byte file already stops
// the open, while StripCutShort has a good directory but 10 of its 32 strip bytes, so it fails
// once lines are read. The message names the libtiff call at which that happened.
TEST_P(BadTiffFiles, EndWithTheirMessage) {
  const BadFileCase& c = GetParam();
  GSmartPointer<ByteStream> stream = new MemoryStream(c.bytes);
  ComponentImage image;
  PageSettings options;
  EXPECT_EQ(message_of([&] { load_tiff(image, stream, options); }), c.message);
}

// Directory entries take 8 + 2 + 9 × 12 + 4 = 122 bytes: data may start at 122.
INSTANTIATE_TEST_SUITE_P(
    Crafted, BadTiffFiles,
    testing::Values(BadFileCase{"LittleEndianGarbage", "II" + std::string(40, '\x5A'),
                                "Tiff file is corrupted (TIFFClientOpen)"},
                    BadFileCase{"BigEndianGarbage", "MM\x01\x02garbage",
                                "Tiff file is corrupted (TIFFClientOpen)"},
                    BadFileCase{"MarkOnly", "II", "Tiff file is corrupted (TIFFClientOpen)"},
                    BadFileCase{"DirectoryBeyondTheEnd", std::string("II*\0\xFF\xFF\0\0", 8),
                                "Tiff file is corrupted (TIFFClientOpen)"},
                    BadFileCase{"StripBeyondTheEnd", crafted_page(16, 4, 5000, 8),
                                "Tiff file is corrupted (TIFFReadScanline)"},
                    BadFileCase{"StripCutShort",
                                crafted_page(64, 4, 122, 32, std::string(10, '\0')),
                                "Tiff file is corrupted (TIFFReadScanline)"},
                    // The strips are missing, so refusing the size before reading is the only way
                    // to get this message.
                    BadFileCase{"WiderThan32767", crafted_page(40000, 2, 5000, 10000),
                                "Page is wider than 32767 pixels"},
                    BadFileCase{"TallerThan65535", crafted_page(8, 70000, 5000, 70000),
                                "Page is taller than 65535 pixels"}),
    [](const testing::TestParamInfo<BadFileCase>& param_info) {
      return std::string(param_info.param.name);
    });

// The counterpart of the two size refusals above: the limits themselves must be accepted. A line
// of 32767 pixels takes (32767 + 7) / 8 = 4096 bytes, so two lines need 8192, and the tall page
// has one byte per line.
TEST(BadTiffFiles, TheWidestAndTallestPagesAreRead) {
  // 32767 × 2 and 8 × 65535, all white, with the strip really present.
  const uint32_t wide_bytes = 2 * ((32767 + 7) / 8);
  GSmartPointer<ByteStream> wide =
      new MemoryStream(crafted_page(32767, 2, 122, wide_bytes, std::string(wide_bytes, '\0')));
  GSmartPointer<ByteStream> tall =
      new MemoryStream(crafted_page(8, 65535, 122, 65535, std::string(65535, '\0')));
  ComponentImage image;
  PageSettings options;
  load_tiff(image, wide, options);
  EXPECT_EQ(image.width(), 32767);
  // Loads into the same image on purpose or not, the second page must fully replace the first for
  // the height and run count below to hold.
  load_tiff(image, tall, options);
  EXPECT_EQ(image.height(), 65535);
  EXPECT_EQ(image.run_count(), 0);
}

// Streams that raise inside libtiff's calls: the exception must not cross libtiff's C
// frames, a failed strip read must not make libtiff pad outside its buffer (run under
// AddressSanitizer), and the read ends with a GException of its own.
class FailingStream : public MemoryStream {
 public:
  // fail_read chooses which of the two operations throws; the other one works normally. fail_after
  // is a byte offset in the stream, not a number of calls.
  FailingStream(const std::string& bytes, bool fail_read, int32_t fail_after)
      : MemoryStream(bytes), fail_read_(fail_read), fail_after_(fail_after) {}
  long read(void* buffer, size_t count) override {
    // The position at the start of the read decides, so a read that begins before the limit and
    // runs past it still succeeds.
    if (fail_read_ && position() >= fail_after_) G_THROW("read failed");
    return MemoryStream::read(buffer, count);
  }
  int64_t seek(int64_t offset, int origin, bool quiet) override {
    // Compares the offset as passed, whatever the origin, so it equals a stream position only for
    // seeks from the start.
    if (!fail_read_ && offset >= fail_after_) G_THROW("seek failed");
    return MemoryStream::seek(offset, origin, quiet);
  }

 private:
  bool fail_read_;
  int32_t fail_after_;
};

TEST(BadTiffFiles, StreamFailuresInsideLibtiffBecomeTiffErrors) {
  const std::string page = crafted_page(64, 4, 122, 32, std::string(32, '\x0F'));
  struct Case {
    bool fail_read;
    int32_t fail_after;
    const char* message;
  };
  // The offsets pick the stage: 0 is the header, 8 the directory and 122 the strip. With 122, the
  // header and directory are still readable, so the open succeeds and the error comes from the
  // first scanline.
  const Case cases[] = {{true, 0, "Tiff file is corrupted (TIFFClientOpen)"},
                        {false, 8, "Tiff file is corrupted (TIFFClientOpen)"},
                        {true, 122, "Tiff file is corrupted (TIFFReadScanline)"},
                        {false, 122, "Tiff file is corrupted (TIFFReadScanline)"}};
  for (const Case& c : cases) {
    GSmartPointer<ByteStream> stream = new FailingStream(page, c.fail_read, c.fail_after);
    ComponentImage image;
    PageSettings options;
    EXPECT_EQ(message_of([&] { load_tiff(image, stream, options); }), c.message)
        << (c.fail_read ? "read" : "seek") << " from " << c.fail_after;
  }
  // The same bytes through a healthy stream.
  GSmartPointer<ByteStream> stream = new MemoryStream(page);
  ComponentImage image;
  PageSettings options;
  load_tiff(image, stream, options);
  // A line is 8 bytes of 0x0F, each four white pixels followed by four black ones. The runs 4…7,
  // 12…15 and so on do not touch, which makes 8 per line over 4 lines.
  EXPECT_EQ(image.run_count(), 4 * 8);
}

// ---------------------------------------------------------------------------------------
// Resolution.

const char* const kMismatch = "quillo: X- and Y-resolution do not match\n";

struct ResolutionCase {
  const char* name;
  float x, y;  // 0: tag absent (libtiff then writes both fields, the missing one as 0)
  // 0 means that the user gave no resolution, so the file or the default decides.
  int32_t dpi_given;
  int32_t expected_dpi;
  const char* warning;
};

void PrintTo(const ResolutionCase& c, std::ostream* os) { *os << c.name; }

class Resolution : public testing::TestWithParam<ResolutionCase> {};

// Checks three effects of one load: the resolution returned, the exact text on stderr and the
// resolution handed on to the image.
TEST_P(Resolution, FollowsTheTagsUnlessGiven) {
  const ResolutionCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("res.tif");
  TiffLayout layout;
  layout.x_resolution = c.x;
  layout.y_resolution = c.y;
  write_tiff(path, Bits(3, std::vector<bool>(10, true)), layout);
  ComponentImage image;
  PageSettings options;
  // Both fields are set together, since the value alone does not say whether it came from the
  // user.
  if (c.dpi_given != 0) options.dpi = c.dpi_given, options.dpi_given = true;
  // Capturing starts after the file is written, so the text holds the output of reading alone. An
  // empty expected warning therefore also demands silence.
  testing::internal::CaptureStderr();
  const int32_t dpi = load_tiff(image, open_file(path), options);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dpi, c.expected_dpi);
  EXPECT_EQ(err, c.warning);
  // The page thresholds follow the resolution in force.
  ComponentImage reference;
  // The reference has the same 10 × 3 size and differs from the loaded image only if another
  // resolution was passed on, which speck_size would then show where it depends on it.
  reference.reset(10, 3, c.expected_dpi);
  EXPECT_EQ(image.speck_size(), reference.speck_size());
}

// Two usable values that differ are averaged and rounded down: (200 + 400) / 2 = 300, and 601 / 2
// gives 300. The warning appears even when a given dpi overrides the result. A value outside the
// usable range counts as absent, so 300 with 100000 gives 300 and no mismatch message.
INSTANTIATE_TEST_SUITE_P(
    Tags, Resolution,
    testing::Values(
        ResolutionCase{"None", 0, 0, 0, 300, ""},
        ResolutionCase{"NoneWithDpiGiven", 0, 0, 600, 600, ""},
        ResolutionCase{"Equal600", 600, 600, 0, 600, ""},
        ResolutionCase{"Equal72", 72, 72, 0, 72, ""},
        ResolutionCase{"Differ200And400", 200, 400, 0, 300, kMismatch},
        ResolutionCase{"DifferWithDpiGiven", 200, 400, 600, 600, kMismatch},
        ResolutionCase{"SumRoundsDown", 300, 301, 0, 300, kMismatch},
        ResolutionCase{"FractionsTruncated", 150.7f, 150.7f, 0, 150, ""},
        // XResolution alone stands for both: no halving, no mismatch.
        ResolutionCase{"XAlone", 400, 0, 0, 400, ""}, ResolutionCase{"YAlone", 0, 400, 0, 400, ""},
        ResolutionCase{"Largest", 65535, 65535, 0, 65535, ""},
        // Values the INFO record cannot hold are ignored with a warning.
        ResolutionCase{"Above65535", 70000, 70000, 0, 300,
                       "quillo: resolution 70000 in the file is not usable and is ignored\n"},
        ResolutionCase{"Above65535WithDpiGiven", 70000, 70000, 600, 600,
                       "quillo: resolution 70000 in the file is not usable and is ignored\n"},
        ResolutionCase{"BelowOne", 0.5f, 0.5f, 0, 300,
                       "quillo: resolution 0.5 in the file is not usable and is ignored\n"},
        ResolutionCase{"OneUnusableTheOtherStands", 300, 100000, 0, 300,
                       "quillo: resolution 100000 in the file is not usable and is ignored\n"}),
    CaseName());

// ---------------------------------------------------------------------------------------
// The format probe.

struct ProbeCase {
  const char* name;
  std::string bytes;
  bool is_tiff;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class LooksLikeTiff : public testing::TestWithParam<ProbeCase> {};

// The probe must leave the stream at its start, because the reader chosen afterwards begins there.
TEST_P(LooksLikeTiff, ChecksTheByteOrderMarkAndRewinds) {
  const ProbeCase& c = GetParam();
  MemoryStream stream(c.bytes);
  EXPECT_EQ(std::string(page_format_of(stream).name) == "TIFF", c.is_tiff);
  EXPECT_EQ(stream.position(), 0);
  unsigned char first = 0;
  // Reading a byte checks the rewind by its effect and not just by the reported position. An empty
  // stream has nothing to give, so 0 bytes are expected there.
  EXPECT_EQ(stream.read(&first, 1), c.bytes.empty() ? 0 : 1);
  if (!c.bytes.empty()) {
    EXPECT_EQ(first, static_cast<unsigned char>(c.bytes[0]));
  }
}

// The two-byte mark alone decides, so "MM" without a version number still counts as TIFF, and a
// broken rest is left for the reader to report. One letter, mixed letters and lower case do not
// count.
INSTANTIATE_TEST_SUITE_P(
    Bytes, LooksLikeTiff,
    testing::Values(ProbeCase{"LittleEndian", std::string("II*\0", 4), true},
                    ProbeCase{"BigEndian", std::string("MM\0*", 4), true},
                    ProbeCase{"MarkAlone", "MM", true}, ProbeCase{"Pbm", "P4\n8 8\n", false},
                    ProbeCase{"Empty", "", false}, ProbeCase{"OneByte", "I", false},
                    ProbeCase{"MixedMarks", "IM", false}, ProbeCase{"LowerCase", "ii", false}),
    [](const testing::TestParamInfo<ProbeCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
