// TiffInput: libtiff client procedures over a ByteStream, the tag checks, strips and tiles.
#include "TiffInput.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "ByteStream.h"
#include "GException.h"
#include "PageFormats.h"

namespace {

ByteStream& stream_of(thandle_t data) { return *static_cast<ByteStream*>(data); }

// libtiff is C: an exception must never unwind through its frames. Every procedure that
// can raise catches everything and reports a plain I/O failure, which libtiff turns into a
// failed open or a failed scanline read.
//
// A failed read reports 0 bytes, not −1: libtiff 4.5 pads short strip reads by the byte
// count it got, and −1 makes it write one byte in front of its buffer.
tmsize_t read_procedure(thandle_t data, void* buffer, tmsize_t size) {
  if (size <= 0) return 0;
  try {
    return static_cast<tmsize_t>(stream_of(data).read_fully(buffer, static_cast<size_t>(size)));
  } catch (...) {
    return 0;
  }
}

tmsize_t write_procedure(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_procedure(thandle_t data, toff_t offset, int origin) {
  constexpr toff_t failed = static_cast<toff_t>(-1);
  // A relative seek backwards arrives as a wrapped unsigned value and is taken back as negative.
  const auto signed_offset = static_cast<int64_t>(offset);
  try {
    ByteStream& stream = stream_of(data);
    stream.seek(signed_offset, origin, false);
    const int64_t position = stream.position();
    return position < 0 ? failed : static_cast<toff_t>(position);
  } catch (...) {
    return failed;
  }
}

int close_procedure(thandle_t) { return 0; }  // the stream's owner closes it

toff_t size_procedure(thandle_t data) {
  try {
    return static_cast<toff_t>(stream_of(data).stream_size());
  } catch (...) {
    return static_cast<toff_t>(-1);
  }
}

// libtiff takes a non-zero result as a successful mapping; "rm" never asks for one, and
// should it ever, 0 says that nothing was mapped.
int map_procedure(thandle_t, void**, toff_t*) { return 0; }

void unmap_procedure(thandle_t, void*, toff_t) {}

TIFF* open_client(const GSmartPointer<ByteStream>& stream) {
  return TIFFClientOpen("libtiff", "rm", static_cast<thandle_t>(stream.get()), read_procedure,
                        write_procedure, seek_procedure, close_procedure, size_procedure,
                        map_procedure, unmap_procedure);
}

void check_bitonal(TIFF* tiff) {
  uint16_t bits = 0;
  uint16_t samples = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  if (bits != 1 || samples != 1) G_THROW("Tiff image is not bitonal");
}

// libtiff's 32-bit sizes, limited so that oversized pages stay oversized as int32 values.
int32_t page_dimension(uint32_t value) {
  return static_cast<int32_t>(std::min<uint32_t>(value, INT32_MAX));
}

// A resolution field, when the file has one.
std::optional<float> resolution_field(TIFF* tiff, uint32_t tag) {
  float value = 0;
  if (TIFFGetFieldDefaulted(tiff, tag, &value) == 0) return std::nullopt;
  return value;
}

// Tile sizes as libtiff states them, limited so that a band of tiles never needs much more
// memory than the page itself.
struct TileShape {
  uint32_t width;
  uint32_t length;
};

constexpr uint32_t kLargestSmallTile = 4096;

TileShape tile_shape(TIFF* tiff, int32_t page_width, int32_t page_height) {
  uint32_t width = 0;
  uint32_t length = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_TILEWIDTH, &width);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_TILELENGTH, &length);
  const auto fits = [](uint32_t side, int32_t page_side) {
    return side <= kLargestSmallTile || side <= static_cast<uint32_t>(page_side) + 15;
  };
  if (width == 0 || width % 16 != 0 || length == 0 || !fits(width, page_width) ||
      !fits(length, page_height))
    G_THROW("Tiff file is corrupted (TIFFReadTile)");
  return {width, length};
}

// Relative brightness of a colour-map entry (ITU-R BT.601 weights).
uint64_t luminance(const uint16_t* red, const uint16_t* green, const uint16_t* blue, int index) {
  return uint64_t{299} * red[index] + uint64_t{587} * green[index] + uint64_t{114} * blue[index];
}

// Photometric 0 (white is zero) stores black as 1; so does a palette image whose colour map
// makes entry 0 the brighter one. Every other image, a palette without a readable colour map
// included, stores black as 0.
bool ones_are_black(TIFF* tiff, uint16_t photometric) {
  if (photometric == PHOTOMETRIC_MINISWHITE) return true;
  if (photometric != PHOTOMETRIC_PALETTE) return false;
  uint16_t* red = nullptr;
  uint16_t* green = nullptr;
  uint16_t* blue = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue) == 0 || red == nullptr ||
      green == nullptr || blue == nullptr)
    return false;
  return luminance(red, green, blue, 0) > luminance(red, green, blue, 1);
}

// ---- Fax lines as runs ----------------------------------------------------------------------

// libtiff's CCITT decoders hand each decoded line to a fill procedure as run lengths; taking
// the runs there spares turning them into bits and the bits back into runs.
bool is_fax_compression(uint16_t compression) {
  return compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4 ||
         compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW;
}

// The line being decoded: its black runs as the bit path would find them, and how far the
// decoder filled it.
struct FaxRow {
  bool ones_are_black = true;  // a fax black run (1 bits) is black, else a fax white run
  int32_t width = 0;
  BlackRun* runs = nullptr;  // room for width / 2 + 2 runs
  size_t count = 0;
  int64_t filled_to = 0;  // columns the decoder wrote
};

// libtiff gives the fill procedure no client data; the row being decoded on this thread.
thread_local FaxRow* current_fax_row = nullptr;

class CurrentFaxRow {
 public:
  explicit CurrentFaxRow(FaxRow& row) { current_fax_row = &row; }
  ~CurrentFaxRow() { current_fax_row = nullptr; }
  CurrentFaxRow(const CurrentFaxRow&) = delete;
  CurrentFaxRow& operator=(const CurrentFaxRow&) = delete;
};

// Appends columns first … last, joining a run that touches the one before (an empty run
// of the other colour lies between them).
inline void append_run(FaxRow& row, int32_t first, int32_t last) {
  if (row.count > 0 && row.runs[row.count - 1].last + 1 == first) {
    row.runs[row.count - 1].last = last;
    return;
  }
  row.runs[row.count++] = BlackRun{first, last};
}

// Treats the lengths exactly as libtiff's default fill procedure does, because the decoder
// reads them back as the reference line of the next 2-D line: an odd count gets an empty
// black run, and a run that passes the line end is cut there, in place. The runs of the
// visible colour become the row's black runs.
void collect_fax_runs(unsigned char*, uint32_t* runs, uint32_t* erun, uint32_t lastx) {
  if ((erun - runs) & 1) *erun++ = 0;
  FaxRow* const row = current_fax_row;
  uint32_t x = 0;
  if (row == nullptr) {
    for (; runs < erun; runs++) {
      if (x + *runs > lastx || *runs > lastx) *runs = lastx - x;
      x += *runs;
    }
    return;
  }
  row->count = 0;
  const uint32_t width = static_cast<uint32_t>(row->width);
  // Even positions are white (0 bits), odd ones black (1 bits).
  const size_t visible = row->ones_are_black ? 1 : 0;
  for (size_t i = 0; runs < erun; runs++, i++) {
    if (x + *runs > lastx || *runs > lastx) *runs = lastx - x;
    const uint32_t end = std::min(x + *runs, width);
    if ((i & 1) == visible && x < end)
      append_run(*row, static_cast<int32_t>(x), static_cast<int32_t>(end - 1));
    x += *runs;
  }
  row->filled_to = x;
}

// Columns the decoder left unwritten (it always completes a line, so this is only for
// safety) keep what the bit path's line buffer held there: the previous line, complemented
// again unless ones are black.
void complete_fax_row(FaxRow& row, const BlackRun* previous, size_t previous_count) {
  if (row.filled_to >= row.width) return;
  const int32_t from = static_cast<int32_t>(row.filled_to);
  int32_t gap_start = from;
  for (size_t i = 0; i < previous_count; i++) {
    const BlackRun& run = previous[i];
    if (run.last < from) continue;
    const int32_t first = std::max(run.first, from);
    if (row.ones_are_black)
      append_run(row, first, run.last);
    else if (gap_start < first)
      append_run(row, gap_start, first - 1);
    gap_start = run.last + 1;
  }
  if (!row.ones_are_black && gap_start < row.width) append_run(row, gap_start, row.width - 1);
}

}  // namespace

TiffReader::TiffReader(const GSmartPointer<ByteStream>& stream, int32_t image)
    : stream_(stream), handle_(open_client(stream)) {
  if (handle_ == nullptr) G_THROW("Tiff file is corrupted (TIFFClientOpen)");
  try {
    if (image != 0 && (image < 0 || TIFFSetDirectory(handle_, static_cast<tdir_t>(image)) == 0))
      G_THROW("Tiff file is corrupted (TIFFSetDirectory)");
    check_bitonal(handle_);
    uint16_t photometric = 0;
    TIFFGetFieldDefaulted(handle_, TIFFTAG_PHOTOMETRIC, &photometric);
    ones_are_black_ = ones_are_black(handle_, photometric);
    uint32_t width = 0;
    uint32_t height = 0;
    const int has_width = TIFFGetFieldDefaulted(handle_, TIFFTAG_IMAGEWIDTH, &width);
    const int has_height = TIFFGetFieldDefaulted(handle_, TIFFTAG_IMAGELENGTH, &height);
    if (has_width == 0 || has_height == 0) G_THROW("Tiff image size is not defined");
    facts_.width = page_dimension(width);
    facts_.height = page_dimension(height);
    facts_.x_resolution = resolution_field(handle_, TIFFTAG_XRESOLUTION);
    facts_.y_resolution = resolution_field(handle_, TIFFTAG_YRESOLUTION);
  } catch (...) {
    TIFFClose(handle_);
    GException::rethrow_current();
  }
}

TiffReader::~TiffReader() { TIFFClose(handle_); }

int32_t TiffReader::count_images(const GSmartPointer<ByteStream>& stream) {
  TIFF* const handle = open_client(stream);
  if (handle == nullptr) G_THROW("Tiff file is corrupted (TIFFClientOpen)");
  const tdir_t count = TIFFNumberOfDirectories(handle);
  TIFFClose(handle);
  return static_cast<int32_t>(count);
}

void TiffReader::read(PageSink& sink) {
  if (facts_.width == 0) return;
  const int32_t rows = facts_.height;
  auto hand_over = [&](int32_t r, const unsigned char* bits) {
    sink.take_bit_row(rows - 1 - r, bits);
  };
  if (TIFFIsTiled(handle_) != 0)
    for_each_tiled_row(hand_over);
  else if (!fax_runs_ || !read_fax_runs(sink))
    for_each_scanline(hand_over);
}

bool TiffReader::read_fax_runs(PageSink& sink) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(handle_, TIFFTAG_COMPRESSION, &compression);
  if (!is_fax_compression(compression)) return false;
  if (TIFFSetField(handle_, TIFFTAG_FAXFILLFUNC, collect_fax_runs) == 0) return false;
  // The line buffer is never written (the fill procedure takes the runs instead), but
  // libtiff still wants one of the scanline size.
  const tmsize_t reported = TIFFScanlineSize(handle_);
  unsigned char* line = nullptr;
  GRawBuffer<unsigned char> line_store(
      line, std::max<size_t>(reported > 0 ? static_cast<size_t>(reported) : 0, 1));
  line_store.fill(0);
  // Two rows of runs: the one being decoded and the one before it.
  const size_t room = static_cast<size_t>(facts_.width) / 2 + 2;
  BlackRun* store = nullptr;
  GRawBuffer<BlackRun> run_store(store, 2 * room);
  FaxRow row;
  row.ones_are_black = ones_are_black_;
  row.width = facts_.width;
  BlackRun* runs = store;
  BlackRun* previous = store + room;
  size_t previous_count = 0;
  const int32_t rows = facts_.height;
  for (int32_t r = 0; r < rows; r++) {
    // A line the decoder never filled leaves the buffer as the line before left it.
    row.runs = runs;
    row.count = 0;
    row.filled_to = 0;
    const CurrentFaxRow current(row);
    if (TIFFReadScanline(handle_, line, static_cast<uint32_t>(r), 0) < 0)
      G_THROW("Tiff file is corrupted (TIFFReadScanline)");
    complete_fax_row(row, previous, previous_count);
    sink.take_run_row(rows - 1 - r, row.runs, row.count);
    std::swap(runs, previous);
    previous_count = row.count;
  }
  return true;
}

// Bits are complemented unless a 1 bit already means black.
void TiffReader::make_one_black(unsigned char* bits, size_t count) const {
  if (ones_are_black_) return;
  for (size_t i = 0; i < count; i++) bits[i] = static_cast<unsigned char>(~bits[i]);
}

template <class Visit>
void TiffReader::for_each_scanline(Visit& visit) {
  TIFF* const tiff = handle_;
  // Never smaller than the bits the conversion reads, whatever libtiff reports.
  const tmsize_t reported = TIFFScanlineSize(tiff);
  const size_t line_size = std::max<size_t>({reported > 0 ? static_cast<size_t>(reported) : 0,
                                             static_cast<size_t>(facts_.width + 7) / 8, size_t{1}});
  unsigned char* line = nullptr;
  GRawBuffer<unsigned char> line_store(line, line_size);
  line_store.fill(0);
  for (int32_t r = 0; r < facts_.height; r++) {
    if (TIFFReadScanline(tiff, line, static_cast<uint32_t>(r), 0) < 0)
      G_THROW("Tiff file is corrupted (TIFFReadScanline)");
    make_one_black(line, line_size);
    visit(r, line);
  }
}

// A band of tiles side by side is put together into whole scanlines. Tile widths are
// multiples of 16 pixels, so every tile starts on a byte of the scanline.
template <class Visit>
void TiffReader::for_each_tiled_row(Visit& visit) {
  TIFF* const tiff = handle_;
  const TileShape shape = tile_shape(tiff, facts_.width, facts_.height);
  const size_t tile_row_bytes = shape.width / 8;
  const size_t tiles_across = (static_cast<size_t>(facts_.width) + shape.width - 1) / shape.width;
  const size_t band_row_bytes = tiles_across * tile_row_bytes;
  const tmsize_t reported = TIFFTileSize(tiff);
  const size_t tile_bytes = std::max(tile_row_bytes * shape.length,
                                     reported > 0 ? static_cast<size_t>(reported) : size_t{0});
  unsigned char* tile = nullptr;
  GRawBuffer<unsigned char> tile_store(tile, tile_bytes);
  unsigned char* band = nullptr;
  GRawBuffer<unsigned char> band_store(band, band_row_bytes * shape.length);
  for (uint32_t top = 0; top < static_cast<uint32_t>(facts_.height); top += shape.length) {
    for (size_t t = 0; t < tiles_across; t++) {
      tile_store.fill(0);
      const uint32_t left = static_cast<uint32_t>(t * shape.width);
      if (TIFFReadTile(tiff, tile, left, top, 0, 0) < 0)
        G_THROW("Tiff file is corrupted (TIFFReadTile)");
      for (uint32_t k = 0; k < shape.length; k++)
        std::memcpy(band + k * band_row_bytes + t * tile_row_bytes, tile + k * tile_row_bytes,
                    tile_row_bytes);
    }
    const uint32_t band_rows = std::min(shape.length, static_cast<uint32_t>(facts_.height) - top);
    for (uint32_t k = 0; k < band_rows; k++) {
      unsigned char* const bits = band + k * band_row_bytes;
      make_one_black(bits, band_row_bytes);
      visit(static_cast<int32_t>(top + k), bits);
    }
  }
}

namespace {

// The two byte-order marks; nothing else of the header is looked at here.
bool is_tiff_magic(unsigned char first, unsigned char second) {
  return (first == 'I' && second == 'I') || (first == 'M' && second == 'M');
}

std::unique_ptr<PageReader> open_tiff(const GSmartPointer<ByteStream>& stream) {
  return std::make_unique<TiffReader>(stream);
}

}  // namespace

extern const PageFormat tiff_format = {"TIFF", is_tiff_magic, open_tiff};
