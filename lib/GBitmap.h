// GBitmap: one byte per pixel, rows bottom-up with a blank margin, or packed as run lengths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "GSmartPointer.h"

// A zero-filled block that serves the rows outside every bitmap.
class BlankBuffer : public GRefCounted {
 public:
  // Raises out_of_memory_text when the block cannot be allocated.
  explicit BlankBuffer(size_t size);
  ~BlankBuffer() override;
  BlankBuffer(const BlankBuffer&) = delete;
  BlankBuffer& operator=(const BlankBuffer&) = delete;
  [[nodiscard]] const unsigned char* bytes() const { return bytes_; }
  [[nodiscard]] size_t size() const { return size_; }

 private:
  unsigned char* bytes_ = nullptr;
  size_t size_ = 0;
};

// Receives the black runs of a bitmap (GBitmap::visit_runs).
class GBitmapRunVisitor {
 public:
  virtual ~GBitmapRunVisitor() = default;
  // Columns first … last (first ≤ last) of row r (0 = bottom) are black. Rows come top row
  // first, each from left to right; two runs of a row may touch.
  virtual void black_run(int r, int first, int last) = 0;
};

// One length of the run-length encoding (see GBitmap), read with source.next(), which gives
// a byte or −1 at the end; −1 when the bytes end before the length is complete.
template <class Source>
[[nodiscard]] inline int32_t next_run_length(Source& source) {
  const int first = source.next();
  if (first < 0xC0) return first;
  const int second = source.next();
  if (second < 0) return -1;
  return ((first - 0xC0) << 8) | second;
}

// Pixels are 0 (white) to gray_levels − 1 (black); row 0 is the bottom row. The unpacked
// store holds `margin` zero bytes, then each row's pixels followed by `margin` zero bytes.
// The packed form holds run lengths instead, top row first: each row alternates white and
// black runs starting with white, a length below 192 is one byte, up to 16383 two bytes
// (0xC0 + high part, low byte), longer ones are cut into 16383 and an empty run of the
// other colour. Bitmap files are read by BitmapFileReader.
//
// Limits: column_count + margin ≤ 65535 and row_count × row_stride + margin < 2^31. Every
// sizing operation refuses larger (or negative) dimensions with "GBitmap.too_large" before
// it allocates anything.
class GBitmap : public GRefCounted {
 public:
  static constexpr int32_t max_stride = 65535;
  static constexpr int64_t max_store_bytes = (int64_t{1} << 31) - 1;

  GBitmap() = default;
  // Each constructor releases what it allocated and passes the exception on when it fails.
  GBitmap(int rows, int columns, int margin = 0);
  GBitmap(GBitmap& source, int margin);
  ~GBitmap() override;
  GBitmap(const GBitmap&) = delete;
  GBitmap& operator=(const GBitmap&) = delete;

  static GSmartPointer<GBitmap> make(int rows, int columns, int margin = 0);
  // A packed bitmap that takes over `runs`, a malloc block of `length` run-length bytes for
  // rows × columns pixels (length > 0, rows and columns > 0; the bytes are checked when they
  // are read). Raises "GBitmap.too_large" as set_size, freeing the block.
  static GSmartPointer<GBitmap> adopt_packed(int rows, int columns, int margin, unsigned char* runs,
                                             int32_t length);
  // Raises "GBitmap.too_large" unless a rows × columns bitmap with this margin is within
  // the limits.
  static void check_size(int64_t rows, int64_t columns, int64_t margin);

  [[nodiscard]] int row_count() const { return row_count_; }
  [[nodiscard]] int column_count() const { return column_count_; }
  [[nodiscard]] int margin() const { return margin_; }
  [[nodiscard]] int row_stride() const { return row_stride_; }
  [[nodiscard]] int gray_levels() const { return gray_levels_; }
  [[nodiscard]] bool is_packed() const { return pixels_ == nullptr && run_data_ != nullptr; }

  // Pixels of row r (0 = bottom row), unpacking first. Rows outside the bitmap read a
  // shared blank (all-zero, never to be written) row; every row may be indexed from
  // −margin to columns + margin − 1. The pointer stays valid until the bitmap is resized,
  // packed or destroyed.
  unsigned char* row(int r) {
    // Inline for the loops over the rows of an unpacked bitmap; the rest is out of line.
    if (pixels_ != nullptr && static_cast<unsigned>(r) < row_count_)
      return pixels_ + margin_ + static_cast<size_t>(r) * row_stride_;
    return unpacked_row_or_blank(r);
  }

  // All-white rows × columns bitmap with 2 grey levels ("GBitmap.too_large").
  void set_size(int rows, int columns, int margin);
  // A copy of source (unpacked first) with the given margin; copy_from(*this, n) is
  // ensure_margin(n) ("GBitmap.too_large").
  void copy_from(GBitmap& source, int margin);
  // Pixel values up to levels − 1 are grey levels; 2 (the default) is bitonal.
  void set_gray_levels(int levels) { gray_levels_ = static_cast<uint16_t>(levels); }
  // Makes the margin at least n, keeping the pixels ("GBitmap.too_large").
  void ensure_margin(int n);
  // Switches to the run-length form; a bitmap with no rows or no columns stays unpacked.
  // Raises "GBitmap.cant_compress" for more than 2 grey levels.
  void pack();
  void unpack();
  // The run-length bytes of the whole bitmap, top row first (every non-zero pixel counts as
  // black). The block that `out` held (null or from malloc) is freed first; the new one is
  // null for an empty result, otherwise the caller frees it with free(). Raises
  // "GBitmap.too_large" when the bytes would not fit the 32-bit count.
  [[nodiscard]] int32_t write_runs(unsigned char*& out);
  // Hands every run of non-zero pixels to `visitor`. A packed bitmap stays packed: its
  // run-length bytes are read in place, with the checks of read_runs ("GBitmap.lost_sync2",
  // "GBitmap.short_data").
  void visit_runs(GBitmapRunVisitor& visitor);
  // Fills the pixels from `length` run-length bytes ("GBitmap.not_init", "GBitmap.null_arg",
  // "GBitmap.lost_sync2", and "GBitmap.short_data" when the bytes end before row 0).
  void read_runs(const unsigned char* data, size_t length);

  // Makes the current blank area at least n bytes; null while the built-in block serves.
  // The area only grows (4096, 8192, ... bytes); a replaced buffer lives on while bitmaps
  // hold it. Raises "GBitmap.too_large" for n above 2^31.
  static GSmartPointer<BlankBuffer> shared_blank(size_t n);

 private:
  friend class GBitmapRowReader;
  void release_storage();
  unsigned char* unpacked_row_or_blank(int r);
  [[nodiscard]] unsigned char* blank_row() const;

  uint16_t row_count_ = 0;
  uint16_t column_count_ = 0;
  uint16_t margin_ = 0;
  uint16_t row_stride_ = 0;
  uint16_t gray_levels_ = 0;
  unsigned char* pixels_ = nullptr;
  unsigned char* pixel_store_ = nullptr;
  unsigned char* run_data_ = nullptr;
  int32_t run_data_length_ = 0;
  GSmartPointer<BlankBuffer> blank_ref_;
};

// Reads the rows of a bitmap one at a time, top row first, without changing it: a packed
// bitmap's run-length bytes are decoded in place, row by row, with the checks of read_runs.
// The bitmap must not change while the reader lives.
class GBitmapRowReader {
 public:
  explicit GBitmapRowReader(GBitmap& bitmap);
  GBitmapRowReader(const GBitmapRowReader&) = delete;
  GBitmapRowReader& operator=(const GBitmapRowReader&) = delete;

  // Writes the next row's column_count() pixels to pixels[0 …]: 0 or 1 from a packed bitmap,
  // the stored values from an unpacked one. Raises "GBitmap.short_data" when every row has
  // been read or the bytes end early, "GBitmap.lost_sync2" when a row's lengths overrun it.
  void read_row(unsigned char* pixels);

 private:
  GBitmap& bitmap_;
  int next_row_;
  // The next run-length byte of a packed bitmap; null for an unpacked one.
  const unsigned char* next_byte_ = nullptr;
  const unsigned char* end_ = nullptr;
};

// Builds a packed bitmap from its black runs, never holding it as pixels: the result is the
// bitmap that setting those pixels and calling pack() would give, byte for byte.
class GBitmapPacker {
 public:
  // A rows × columns bitmap with the given margin ("GBitmap.too_large" as set_size).
  GBitmapPacker(int rows, int columns, int margin);
  GBitmapPacker(const GBitmapPacker&) = delete;
  GBitmapPacker& operator=(const GBitmapPacker&) = delete;

  // Columns first … last of row r are black. Rows come top row first, each from left to
  // right; runs of a row may touch or overlap. Raises "Internal error (run order)" for a run
  // outside the bitmap or out of order.
  void add_run(int r, int first, int last);
  // The bitmap; a bitmap without rows or columns stays unpacked and white, as pack() leaves it.
  [[nodiscard]] GSmartPointer<GBitmap> finish();

 private:
  void end_row();
  void emit(uint32_t length);

  int rows_;
  int columns_;
  int margin_;
  int row_ = 0;           // the row being written
  int written_to_ = 0;    // columns of the row already written
  int black_first_ = -1;  // the black run not yet written, if any
  int black_last_ = -1;
  unsigned char* bytes_ = nullptr;
  GRawBuffer<unsigned char> byte_store_;
  size_t used_ = 0;
};
