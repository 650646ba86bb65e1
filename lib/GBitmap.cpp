// GBitmap: sizing, the shared blank rows and run-length packing.
#include "GBitmap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "GException.h"
#include "GThreads.h"

namespace {

// Counts are 16-bit fields.
constexpr int64_t kMaxRows = 65535;
constexpr size_t kBuiltinBlankSize = 4096;
constexpr size_t kBlankGranule = 4096;
constexpr size_t kMaxBlankSize = size_t{1} << 31;
constexpr uint32_t kLongestRunChunk = 16383;

const char* const kTooLarge = ERR_MSG("GBitmap.too_large");
const char* const kShortData = ERR_MSG("GBitmap.short_data");

// Serves every bitmap until some bitmap needs more than 4096 blank bytes.
alignas(64) const unsigned char builtin_blank[kBuiltinBlankSize] = {};

// The current blank area: the built-in block while `current` is null.
struct BlankState {
  size_t size = kBuiltinBlankSize;
  // Released at exit; bitmaps that still hold a replaced buffer keep it alive themselves.
  GSmartPointer<BlankBuffer> current;
};

GLockMonitor& blank_monitor() {
  static GLockMonitor monitor;
  return monitor;
}

BlankState& blank_state() {
  static BlankState state;
  return state;
}

[[nodiscard]] int64_t store_bytes(int64_t rows, int64_t columns, int64_t margin) {
  return rows * (columns + margin) + margin;
}

}  // namespace

// Checked in 64 bits so that header numbers (at most 65537) and negative arguments
// cannot wrap before the comparison.
void GBitmap::check_size(int64_t rows, int64_t columns, int64_t margin) {
  if (rows < 0 || columns < 0 || margin < 0) G_THROW(kTooLarge);
  if (rows > kMaxRows || columns + margin > GBitmap::max_stride) G_THROW(kTooLarge);
  if (store_bytes(rows, columns, margin) > GBitmap::max_store_bytes) G_THROW(kTooLarge);
}

namespace {

[[nodiscard]] unsigned char* allocate_zeroed(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* block = std::calloc(bytes, 1);
  if (block == nullptr) raise_out_of_memory();
  return static_cast<unsigned char*>(block);
}

// A malloc block that is freed unless handed over with release().
class MallocBlock {
 public:
  explicit MallocBlock(size_t bytes) : bytes_(static_cast<unsigned char*>(std::malloc(bytes))) {
    if (bytes_ == nullptr) raise_out_of_memory();
  }
  ~MallocBlock() { std::free(bytes_); }
  MallocBlock(const MallocBlock&) = delete;
  MallocBlock& operator=(const MallocBlock&) = delete;

  [[nodiscard]] unsigned char* data() const { return bytes_; }
  void resize(size_t bytes) {
    void* block = std::realloc(bytes_, bytes);
    if (block == nullptr) raise_out_of_memory();
    bytes_ = static_cast<unsigned char*>(block);
  }
  [[nodiscard]] unsigned char* release() {
    unsigned char* block = bytes_;
    bytes_ = nullptr;
    return block;
  }

 private:
  unsigned char* bytes_;
};

// ---- Run-length coding ------------------------------------------------------------------

// Lengths of 192 or more are rare on pages; keep them out of the row loop.
[[nodiscard]] unsigned char* emit_long_run(unsigned char* out, uint32_t n) {
  if (n > kLongestRunChunk) {
    // Longest run, then an empty run of the other colour, until at most 16383 remain.
    const uint32_t chunks = (n - 1) / kLongestRunChunk;
    for (uint32_t k = 0; k < chunks; k++) {
      *out++ = 0xFF;
      *out++ = 0xFF;
      *out++ = 0x00;
    }
    n -= chunks * kLongestRunChunk;
    if (n < 192) {
      *out++ = static_cast<unsigned char>(n);
      return out;
    }
  }
  *out++ = static_cast<unsigned char>(0xC0 + (n >> 8));
  *out++ = static_cast<unsigned char>(n & 0xFF);
  return out;
}

[[nodiscard]] inline unsigned char* emit_run(unsigned char* out, uint32_t n) {
  if (n >= 192) return emit_long_run(out, n);
  *out++ = static_cast<unsigned char>(n);
  return out;
}

constexpr uint64_t kLow7Bits = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

[[nodiscard]] inline uint64_t load_word(const unsigned char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The high bit of every non-zero byte, exactly (no carry crosses a byte).
[[nodiscard]] inline uint64_t nonzero_byte_marks(uint64_t word) {
  return (((word & kLow7Bits) + kLow7Bits) | word) & kHighBits;
}

// Memory position of the first marked byte of a non-zero mark word.
[[nodiscard]] inline size_t first_marked_byte(uint64_t marks) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return static_cast<size_t>(__builtin_clzll(marks)) >> 3;
#else
  return static_cast<size_t>(__builtin_ctzll(marks)) >> 3;
#endif
}

// Both scans look at a word at a time and find the colour change inside it without a
// branch per pixel; the last few bytes of a row go one by one.
[[nodiscard]] inline size_t white_run_end(const unsigned char* p, size_t x, size_t end) {
  for (; x + 8 <= end; x += 8) {
    const uint64_t marks = nonzero_byte_marks(load_word(p + x));
    if (marks != 0) return x + first_marked_byte(marks);
  }
  while (x < end && p[x] == 0) x++;
  return x;
}

[[nodiscard]] inline size_t black_run_end(const unsigned char* p, size_t x, size_t end) {
  for (; x + 8 <= end; x += 8) {
    const uint64_t marks = nonzero_byte_marks(load_word(p + x)) ^ kHighBits;
    if (marks != 0) return x + first_marked_byte(marks);
  }
  while (x < end && p[x] != 0) x++;
  return x;
}

// A row of `columns` (> 0) pixels as runs white, black, white, ...; at most columns + 1 bytes.
[[nodiscard]] unsigned char* emit_row_runs(const unsigned char* row, size_t columns,
                                           unsigned char* out) {
  size_t x = 0;
  for (;;) {
    size_t end = white_run_end(row, x, columns);
    out = emit_run(out, static_cast<uint32_t>(end - x));
    x = end;
    if (x == columns) return out;
    end = black_run_end(row, x, columns);
    out = emit_run(out, static_cast<uint32_t>(end - x));
    x = end;
    if (x == columns) return out;
  }
}

// Run-length bytes held in memory.
class MemorySource {
 public:
  MemorySource(const unsigned char* data, size_t length) : next_(data), end_(data + length) {}
  [[nodiscard]] int next() { return next_ < end_ ? *next_++ : -1; }
  [[nodiscard]] const unsigned char* position() const { return next_; }

 private:
  const unsigned char* next_;
  const unsigned char* end_;
};

// One decoded length, or −1 when the bytes end inside or before it.

// Where the loaders put pixels: the rows of a bitmap, written in place.
class BitmapRows {
 public:
  explicit BitmapRows(GBitmap& bitmap) : bitmap_(bitmap) {}
  [[nodiscard]] int row_count() const { return bitmap_.row_count(); }
  [[nodiscard]] int column_count() const { return bitmap_.column_count(); }
  unsigned char* begin_row(int r) { return bitmap_.row(r); }
  void end_row(int) {}
  [[nodiscard]] static bool takes_bit_rows() { return false; }
  void take_bit_row(int, const unsigned char*) {}

 private:
  GBitmap& bitmap_;
};

// Fills one row of `columns` (> 0) pixels from the next lengths. Away from the row end every
// run starts with one 8-byte store of its colour: a short run needs nothing more, and the
// bytes it spills over are rewritten by the following runs. Past the first 8 bytes a white
// run finds a zeroed row still zero; in any other row (`zeroed` false) it is written too.
template <bool zeroed, class Source>
void decode_row(Source& source, unsigned char* row, int columns, const char* lost_sync_key) {
  constexpr uint64_t kWhiteWord = 0;
  constexpr uint64_t kBlackWord = 0x0101010101010101ULL;
  int x = 0;
  bool black = false;
  while (x < columns) {
    const int32_t length = next_run_length(source);
    if (length < 0) G_THROW(kShortData);
    if (length > columns - x) G_THROW(lost_sync_key);
    unsigned char* const at = row + x;
    if (x + 8 <= columns) {
      const uint64_t colour = black ? kBlackWord : kWhiteWord;
      std::memcpy(at, &colour, 8);
      if ((black || !zeroed) && length > 8) {
        // Eight bytes at a time while they stay in the row: what passes the run's end is
        // rewritten by the next run's first store. Glyph runs are short, so no memset call.
        int i = 8;
        for (; i < length && x + i + 8 <= columns; i += 8) std::memcpy(at + i, &colour, 8);
        if (i < length) std::memset(at + i, black ? 1 : 0, static_cast<size_t>(length - i));
      }
    } else {
      std::memset(at, black ? 1 : 0, static_cast<size_t>(length));
    }
    x += length;
    black = !black;
  }
}

// Fills zeroed rows from the top row down.
template <class Source, class Rows>
void decode_runs(Source& source, Rows& rows, const char* lost_sync_key) {
  const int columns = rows.column_count();
  if (columns == 0) return;
  for (int r = rows.row_count() - 1; r >= 0; r--) {
    decode_row<true>(source, rows.begin_row(r), columns, lost_sync_key);
    rows.end_row(r);
  }
}

}  // namespace

// ---- BlankBuffer --------------------------------------------------------------------------

BlankBuffer::BlankBuffer(size_t size) : bytes_(allocate_zeroed(size)), size_(size) {}

BlankBuffer::~BlankBuffer() { std::free(bytes_); }

namespace {

// The blank area for rows of n bytes: none when the built-in block is large enough, so that
// the many small bitmaps that threads make side by side take no lock and share no count.
GSmartPointer<BlankBuffer> blank_area_for(size_t n) {
  return n <= kBuiltinBlankSize ? GSmartPointer<BlankBuffer>() : GBitmap::shared_blank(n);
}

}  // namespace

GSmartPointer<BlankBuffer> GBitmap::shared_blank(size_t n) {
  GMonitorLock guard(blank_monitor());
  BlankState& state = blank_state();
  if (state.size < n) {
    if (n > kMaxBlankSize) G_THROW(kTooLarge);
    size_t size = state.size;
    while (size < n) size *= 2;
    size = (size + kBlankGranule - 1) / kBlankGranule * kBlankGranule;
    GSmartPointer<BlankBuffer> fresh = new BlankBuffer(size);
    state.current = fresh;
    state.size = size;
  }
  return state.current;
}

// ---- GBitmap ------------------------------------------------------------------------------

GBitmap::GBitmap(int rows, int columns, int margin) {
  try {
    set_size(rows, columns, margin);
  } catch (...) {
    release_storage();
    GException::rethrow_current();
  }
}

GBitmap::GBitmap(GBitmap& source, int margin) {
  try {
    copy_from(source, margin);
  } catch (...) {
    release_storage();
    GException::rethrow_current();
  }
}

GBitmap::~GBitmap() { release_storage(); }

GSmartPointer<GBitmap> GBitmap::make(int rows, int columns, int margin) {
  return new GBitmap(rows, columns, margin);
}

GSmartPointer<GBitmap> GBitmap::adopt_packed(int rows, int columns, int margin, unsigned char* runs,
                                             int32_t length) {
  GSmartPointer<GBitmap> bitmap;
  try {
    bitmap = make(0, 0, margin);
    check_size(rows, columns, margin);
    bitmap->blank_ref_ =
        blank_area_for(static_cast<size_t>(columns) + 2 * static_cast<size_t>(margin));
  } catch (...) {
    std::free(runs);
    GException::rethrow_current();
  }
  bitmap->release_storage();
  bitmap->row_count_ = static_cast<uint16_t>(rows);
  bitmap->column_count_ = static_cast<uint16_t>(columns);
  bitmap->row_stride_ = static_cast<uint16_t>(columns + margin);
  bitmap->run_data_ = runs;
  bitmap->run_data_length_ = length;
  return bitmap;
}

void GBitmap::release_storage() {
  std::free(pixel_store_);
  std::free(run_data_);
  pixel_store_ = nullptr;
  pixels_ = nullptr;
  run_data_ = nullptr;
  run_data_length_ = 0;
}

// blank_ref_ was sized for this bitmap; when it is null the built-in block was large enough.
unsigned char* GBitmap::blank_row() const {
  const unsigned char* blank = blank_ref_ != nullptr ? blank_ref_->bytes() : builtin_blank;
  return const_cast<unsigned char*>(blank) + margin_;
}

unsigned char* GBitmap::unpacked_row_or_blank(int r) {
  if (pixels_ == nullptr) {
    if (run_data_ != nullptr) unpack();
    if (pixels_ == nullptr) return blank_row();
  }
  if (r < 0 || r >= row_count_) return blank_row();
  return pixels_ + margin_ + static_cast<size_t>(r) * row_stride_;
}

void GBitmap::set_size(int rows, int columns, int margin) {
  check_size(rows, columns, margin);
  // Everything that can fail comes before the old content is let go.
  GSmartPointer<BlankBuffer> blank =
      blank_area_for(static_cast<size_t>(columns) + 2 * static_cast<size_t>(margin));
  unsigned char* store = allocate_zeroed(static_cast<size_t>(store_bytes(rows, columns, margin)));
  release_storage();
  row_count_ = static_cast<uint16_t>(rows);
  column_count_ = static_cast<uint16_t>(columns);
  margin_ = static_cast<uint16_t>(margin);
  row_stride_ = static_cast<uint16_t>(columns + margin);
  gray_levels_ = 2;
  pixel_store_ = store;
  pixels_ = store;
  blank_ref_ = blank;
}

void GBitmap::copy_from(GBitmap& source, int margin) {
  if (&source == this) {
    ensure_margin(margin);
    return;
  }
  set_size(source.row_count(), source.column_count(), margin);
  gray_levels_ = source.gray_levels_;
  if (column_count_ == 0) return;
  for (int r = 0; r < row_count_; r++)
    std::memcpy(row(r), source.row(r), static_cast<size_t>(column_count_));
}

void GBitmap::ensure_margin(int n) {
  if (n <= margin_) return;
  check_size(row_count_, column_count_, n);
  GSmartPointer<BlankBuffer> blank =
      blank_area_for(static_cast<size_t>(column_count_) + 2 * static_cast<size_t>(n));
  const int stride = column_count_ + n;
  if (!is_packed()) {
    unsigned char* store =
        allocate_zeroed(static_cast<size_t>(store_bytes(row_count_, column_count_, n)));
    if (pixels_ != nullptr && column_count_ > 0) {
      for (int r = 0; r < row_count_; r++)
        std::memcpy(store + n + static_cast<size_t>(r) * stride, row(r),
                    static_cast<size_t>(column_count_));
    }
    std::free(pixel_store_);
    pixel_store_ = store;
    pixels_ = store;
  }
  // A packed bitmap takes the new layout when it is unpacked.
  margin_ = static_cast<uint16_t>(n);
  row_stride_ = static_cast<uint16_t>(stride);
  blank_ref_ = blank;
}

void GBitmap::pack() {
  if (gray_levels_ > 2) G_THROW(ERR_MSG("GBitmap.cant_compress"));
  if (pixels_ == nullptr) return;
  std::free(run_data_);
  run_data_ = nullptr;
  run_data_length_ = write_runs(run_data_);
  if (run_data_length_ != 0) {
    std::free(pixel_store_);
    pixel_store_ = nullptr;
    pixels_ = nullptr;
  }
}

void GBitmap::unpack() {
  if (pixels_ == nullptr && run_data_ != nullptr)
    read_runs(run_data_, static_cast<size_t>(run_data_length_));
}

int32_t GBitmap::write_runs(unsigned char*& out) {
  unsigned char* result = nullptr;
  int32_t length = 0;
  if (row_count_ == 0 || column_count_ == 0) {
    // Nothing to write: the result stays empty.
  } else if (is_packed()) {
    length = run_data_length_;
    MallocBlock copy(static_cast<size_t>(length));
    std::memcpy(copy.data(), run_data_, static_cast<size_t>(length));
    result = copy.release();
  } else {
    const size_t columns = column_count_;
    const size_t step = 2 * columns + 1024;
    size_t capacity = step;
    size_t used = 0;
    MallocBlock work(capacity);
    for (int r = row_count_ - 1; r >= 0; r--) {
      // A row takes at most columns + 1 bytes. Growing by at least half the capacity keeps
      // large bitmaps from copying the buffer over and over.
      if (capacity < used + 2 * columns + 2) {
        capacity += std::max(step, capacity / 2);
        work.resize(capacity);
      }
      used = static_cast<size_t>(emit_row_runs(row(r), columns, work.data() + used) - work.data());
      if (used > INT32_MAX) G_THROW(kTooLarge);
    }
    work.resize(used);
    length = static_cast<int32_t>(used);
    result = work.release();
  }
  std::free(out);
  out = result;
  return length;
}

void GBitmap::read_runs(const unsigned char* data, size_t length) {
  if (row_count_ == 0 || column_count_ == 0) G_THROW(ERR_MSG("GBitmap.not_init"));
  row_stride_ = static_cast<uint16_t>(margin_ + column_count_);
  if (data == nullptr) G_THROW(ERR_MSG("GBitmap.null_arg"));
  const size_t bytes = static_cast<size_t>(store_bytes(row_count_, column_count_, margin_));
  if (pixel_store_ == nullptr) {
    pixel_store_ = allocate_zeroed(bytes);
    pixels_ = pixel_store_;
  } else {
    std::memset(pixel_store_, 0, bytes);
  }
  blank_ref_ = blank_area_for(static_cast<size_t>(row_stride_) + margin_);
  MemorySource source(data, length);
  BitmapRows rows(*this);
  decode_runs(source, rows, ERR_MSG("GBitmap.lost_sync2"));
  std::free(run_data_);
  run_data_ = nullptr;
  run_data_length_ = 0;
}

void GBitmap::visit_runs(GBitmapRunVisitor& visitor) {
  if (row_count_ == 0 || column_count_ == 0) return;
  const int columns = column_count_;
  if (is_packed()) {
    MemorySource source(run_data_, static_cast<size_t>(run_data_length_));
    for (int r = row_count_ - 1; r >= 0; r--) {
      bool black = false;
      for (int x = 0; x < columns; black = !black) {
        const int32_t length = next_run_length(source);
        if (length < 0) G_THROW(kShortData);
        if (length > columns - x) G_THROW(ERR_MSG("GBitmap.lost_sync2"));
        if (black && length > 0) visitor.black_run(r, x, x + length - 1);
        x += length;
      }
    }
    return;
  }
  for (int r = row_count_ - 1; r >= 0; r--) {
    const unsigned char* const pixels = row(r);
    const size_t end = static_cast<size_t>(columns);
    for (size_t x = white_run_end(pixels, 0, end); x < end;) {
      const size_t black_end = black_run_end(pixels, x, end);
      visitor.black_run(r, static_cast<int>(x), static_cast<int>(black_end) - 1);
      x = white_run_end(pixels, black_end, end);
    }
  }
}

// ---- GBitmapRowReader -----------------------------------------------------------------------

GBitmapRowReader::GBitmapRowReader(GBitmap& bitmap)
    : bitmap_(bitmap), next_row_(bitmap.row_count() - 1) {
  if (bitmap.is_packed()) {
    next_byte_ = bitmap.run_data_;
    end_ = bitmap.run_data_ + bitmap.run_data_length_;
  }
}

void GBitmapRowReader::read_row(unsigned char* pixels) {
  const int columns = bitmap_.column_count();
  if (next_row_ < 0) G_THROW(kShortData);
  if (next_byte_ == nullptr) {
    std::memcpy(pixels, bitmap_.row(next_row_), static_cast<size_t>(columns));
  } else {
    MemorySource source(next_byte_, static_cast<size_t>(end_ - next_byte_));
    decode_row<false>(source, pixels, columns, ERR_MSG("GBitmap.lost_sync2"));
    next_byte_ = source.position();
  }
  next_row_--;
}

// ---- GBitmapPacker --------------------------------------------------------------------------

namespace {
// Bytes emit_run may write for one length (long lengths are cut into chunks).
constexpr size_t kLongestEmittedRun = 32;
}  // namespace

GBitmapPacker::GBitmapPacker(int rows, int columns, int margin)
    : rows_(rows), columns_(columns), margin_(margin), row_(rows - 1), byte_store_(bytes_, 0) {
  GBitmap::check_size(rows, columns, margin);
  if (rows > 0 && columns > 0) byte_store_.resize(2 * static_cast<size_t>(columns) + 1024);
}

void GBitmapPacker::emit(uint32_t length) {
  if (byte_store_.size() < used_ + kLongestEmittedRun)
    byte_store_.resize(std::max(2 * byte_store_.size(), used_ + kLongestEmittedRun));
  used_ = static_cast<size_t>(emit_run(bytes_ + used_, length) - bytes_);
  if (used_ > INT32_MAX) G_THROW(kTooLarge);
}

// Writes the pending black run and the white rest of the row, as emit_row_runs would.
void GBitmapPacker::end_row() {
  if (black_first_ >= 0) {
    emit(static_cast<uint32_t>(black_first_ - written_to_));
    emit(static_cast<uint32_t>(black_last_ - black_first_ + 1));
    written_to_ = black_last_ + 1;
    black_first_ = black_last_ = -1;
  }
  if (written_to_ < columns_) emit(static_cast<uint32_t>(columns_ - written_to_));
  written_to_ = 0;
  row_--;
}

void GBitmapPacker::add_run(int r, int first, int last) {
  if (r < 0 || r > row_ || first < 0 || first > last || last >= columns_)
    G_THROW("Internal error (run order)");
  while (row_ > r) end_row();
  if (black_first_ >= 0 && first <= black_last_ + 1) {
    if (first < black_first_) G_THROW("Internal error (run order)");
    black_last_ = std::max(black_last_, last);
    return;
  }
  if (black_first_ >= 0) {
    emit(static_cast<uint32_t>(black_first_ - written_to_));
    emit(static_cast<uint32_t>(black_last_ - black_first_ + 1));
    written_to_ = black_last_ + 1;
  }
  if (first < written_to_) G_THROW("Internal error (run order)");
  black_first_ = first;
  black_last_ = last;
}

GSmartPointer<GBitmap> GBitmapPacker::finish() {
  if (rows_ == 0 || columns_ == 0) return GBitmap::make(rows_, columns_, margin_);
  while (row_ >= 0) end_row();
  byte_store_.resize(used_);
  unsigned char* const runs = bytes_;
  bytes_ = nullptr;  // the bitmap owns the bytes now; the buffer frees nothing
  return GBitmap::adopt_packed(rows_, columns_, margin_, runs, static_cast<int32_t>(used_));
}
