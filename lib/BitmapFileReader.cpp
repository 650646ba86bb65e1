// BitmapFileReader: the PBM, PGM and R4 headers and bodies, read in blocks, rows to a sink.
#include "BitmapFileReader.h"

#include <algorithm>
#include <cstring>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GException.h"

namespace {

// Header numbers above a 16-bit value are refused by every caller, so reading stops growing.
constexpr uint64_t kNumberCap = 65536;
constexpr size_t kReadBlockBytes = 64 * 1024;

const char* const kTooLarge = ERR_MSG("GBitmap.too_large");
const char* const kShortData = ERR_MSG("GBitmap.short_data");

}  // namespace

// Buffers the stream in blocks so that headers, plain bodies and runs do not cost one
// virtual read per byte; raw bodies go through take() in large pieces.
class BitmapFileReader::ByteReader {
 public:
  explicit ByteReader(ByteStream& stream)
      : stream_(stream), block_buffer_(block_, kReadBlockBytes) {}

  // The next byte, or −1 at the end of the stream.
  [[nodiscard]] int next() {
    if (begin_ == end_ && !refill()) return -1;
    return block_[begin_++];
  }
  [[nodiscard]] int next_or_zero() {
    const int byte = next();
    return byte < 0 ? 0 : byte;
  }

  // Copies up to `count` bytes, the buffered ones first; fewer only at the end of the stream.
  [[nodiscard]] size_t take(unsigned char* out, size_t count) {
    size_t done = std::min(count, end_ - begin_);
    std::memcpy(out, block_ + begin_, done);
    begin_ += done;
    if (done < count && !at_end_) {
      const size_t wanted = count - done;
      const size_t got = stream_.read_fully(out + done, wanted);
      if (got < wanted) at_end_ = true;
      done += got;
    }
    return done;
  }

  // Bytes still to come, or −1 when the stream cannot tell without harm. A seekable stream
  // answers a relative seek with its position (past the header, so above 0); the forward-only
  // default answers 0 and would read itself to the end to find its size, and a pipe answers
  // −1 and would fail seeking back, so neither is asked.
  [[nodiscard]] int64_t known_remaining() {
    const int64_t buffered = static_cast<int64_t>(end_ - begin_);
    if (at_end_) return buffered;
    const int64_t here = stream_.seek(0, 1, true);
    if (here <= 0) return -1;
    const int64_t size = stream_.stream_size();
    if (size <= 0) return -1;
    return buffered + std::max<int64_t>(0, size - here);
  }

 private:
  bool refill() {
    if (at_end_) return false;
    begin_ = 0;
    end_ = stream_.read_fully(block_, kReadBlockBytes);
    if (end_ < kReadBlockBytes) at_end_ = true;
    return end_ > 0;
  }

  ByteStream& stream_;
  unsigned char* block_ = nullptr;
  GRawBuffer<unsigned char> block_buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool at_end_ = false;
};

namespace {

using ByteReader = BitmapFileReader::ByteReader;

enum class FileFormat { plain_pbm, plain_pgm, raw_pbm, raw_pgm, raw_runs };

[[nodiscard]] FileFormat format_of_magic(int first, int second) {
  if (first == 'P' && second == '1') return FileFormat::plain_pbm;
  if (first == 'P' && second == '2') return FileFormat::plain_pgm;
  if (first == 'P' && second == '4') return FileFormat::raw_pbm;
  if (first == 'P' && second == '5') return FileFormat::raw_pgm;
  if (first == 'R' && second == '4') return FileFormat::raw_runs;
  G_THROW(ERR_MSG("GBitmap.bad_format"));
}

[[nodiscard]] inline bool is_blank(int byte) {
  return byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n';
}

[[nodiscard]] inline bool is_digit(int byte) { return byte >= '0' && byte <= '9'; }

// `capped` stops growing past kNumberCap (so huge numbers never wrap); `low_byte` is the
// exact value modulo 256, which is all a grey sample needs.
struct DecimalNumber {
  uint64_t capped = 0;
  uint8_t low_byte = 0;
};

DecimalNumber read_decimal(ByteReader& reader, int& lookahead) {
  while (is_blank(lookahead) || lookahead == '#') {
    if (lookahead == '#') {
      int byte;
      do {
        byte = reader.next();
      } while (byte >= 0 && byte != '\r' && byte != '\n');
    }
    lookahead = reader.next_or_zero();
  }
  if (!is_digit(lookahead)) G_THROW(ERR_MSG("GBitmap.not_int"));
  DecimalNumber number;
  while (is_digit(lookahead)) {
    const unsigned digit = static_cast<unsigned>(lookahead - '0');
    if (number.capped <= kNumberCap)
      number.capped = std::min(number.capped * 10 + digit, kNumberCap + 1);
    number.low_byte = static_cast<uint8_t>(number.low_byte * 10 + digit);
    lookahead = reader.next_or_zero();
  }
  return number;
}

[[nodiscard]] size_t raw_pbm_row_bytes(size_t columns) { return (columns + 7) / 8; }
[[nodiscard]] size_t raw_pgm_sample_bytes(uint32_t maxval) { return maxval > 255 ? 2 : 1; }

// The fewest body bytes an image of this size can have, and what reading a shorter body
// raises. A plain PGM needs a digit per sample and a separator between samples; an "R4"
// row at least one length byte.
struct BodyNeed {
  uint64_t bytes = 0;
  const char* failure = nullptr;
};

[[nodiscard]] BodyNeed minimum_body(FileFormat format, uint64_t rows, uint64_t columns,
                                    uint32_t maxval) {
  const uint64_t pixels = rows * columns;
  switch (format) {
    case FileFormat::plain_pbm:
      return {pixels, ERR_MSG("GBitmap.bad_PBM")};
    case FileFormat::plain_pgm:
      return {pixels == 0 ? 0 : 2 * pixels - 1, ERR_MSG("GBitmap.not_int")};
    case FileFormat::raw_pbm:
      return {rows * raw_pbm_row_bytes(columns), kShortData};
    case FileFormat::raw_pgm:
      return {pixels * raw_pgm_sample_bytes(maxval), kShortData};
    case FileFormat::raw_runs:
      return {columns == 0 ? 0 : rows, kShortData};
  }
  return {};
}

// Level = (gray_levels − 1 − sample) mod 256, with gray_levels − 1 = maxval.
[[nodiscard]] inline unsigned char narrow_level(uint32_t maxval, unsigned sample) {
  return static_cast<unsigned char>((maxval - sample) & 0xFF);
}

// Reads a raw body of `rows` rows a block of whole rows at a time, top row first, and calls
// visit(r, bytes) for each row.
template <class Visit>
void for_each_raw_row(ByteReader& reader, int rows, size_t row_bytes, Visit visit) {
  if (rows == 0 || row_bytes == 0) return;
  const size_t rows_per_block = std::max<size_t>(1, kReadBlockBytes / row_bytes);
  unsigned char* block = nullptr;
  GRawBuffer<unsigned char> block_buffer(block, rows_per_block * row_bytes);
  int r = rows - 1;
  while (r >= 0) {
    const size_t count = std::min(rows_per_block, static_cast<size_t>(r) + 1);
    if (reader.take(block, count * row_bytes) < count * row_bytes) G_THROW(kShortData);
    for (size_t k = 0; k < count; k++, r--) visit(r, block + k * row_bytes);
  }
}

// A two-byte sample scaled to 0…255 and turned round as in the one-byte case, so that the
// same picture at maxval 255 and at maxval 65535 loads alike; only maxval itself is white.
[[nodiscard]] inline unsigned char wide_level(uint32_t maxval, uint32_t sample) {
  if (sample == maxval) return 0;
  if (sample > maxval) return 255;
  return static_cast<unsigned char>(255 - sample * 255 / maxval);
}

struct FileHeader {
  FileFormat format = FileFormat::raw_pbm;
  int rows = 0;
  int columns = 0;
  uint32_t maxval = 1;
  int gray_levels = 2;
};

// Reads the magic, the size and the maxval, and checks them against the limits and, where
// the stream knows its size, against the bytes really there, before anything is allocated.
FileHeader read_header(ByteReader& reader, int32_t margin) {
  const int magic_first = reader.next_or_zero();
  const int magic_second = reader.next_or_zero();
  int lookahead = '\n';
  const uint64_t width = read_decimal(reader, lookahead).capped;
  const uint64_t height = read_decimal(reader, lookahead).capped;
  // Both numbers come before the magic is looked at.
  GBitmap::check_size(static_cast<int64_t>(height), static_cast<int64_t>(width), margin);
  FileHeader header;
  header.format = format_of_magic(magic_first, magic_second);
  header.rows = static_cast<int>(height);
  header.columns = static_cast<int>(width);
  if (header.format == FileFormat::plain_pgm) {
    const uint64_t value = read_decimal(reader, lookahead).capped;
    if (value + 1 > 256) G_THROW("Cannot read PGM with depth greater than 8 bits.");
    header.maxval = static_cast<uint32_t>(value);
    header.gray_levels = static_cast<int>(header.maxval + 1);
  } else if (header.format == FileFormat::raw_pgm) {
    const uint64_t value = read_decimal(reader, lookahead).capped;
    if (value > 65535) G_THROW(kTooLarge);
    header.maxval = static_cast<uint32_t>(value);
    header.gray_levels = static_cast<int>(std::min<uint32_t>(header.maxval + 1, 256));
  }
  const BodyNeed need = minimum_body(header.format, height, width, header.maxval);
  if (need.bytes > 0) {
    const int64_t remaining = reader.known_remaining();
    if (remaining >= 0 && static_cast<uint64_t>(remaining) < need.bytes) G_THROW(need.failure);
  }
  return header;
}

// One zeroed row of pixels, reused for every row and handed to the sink when complete.
class PixelRow {
 public:
  explicit PixelRow(int32_t columns) : buffer_(row_, static_cast<size_t>(columns) + 8) {}
  unsigned char* fresh() {
    buffer_.fill(0);
    return row_;
  }
  [[nodiscard]] const unsigned char* bytes() const { return row_; }

 private:
  unsigned char* row_ = nullptr;
  GRawBuffer<unsigned char> buffer_;
};

void read_plain_pbm(ByteReader& reader, const PageFacts& facts, PageSink& sink) {
  PixelRow pixels(facts.width);
  for (int32_t r = facts.height - 1; r >= 0; r--) {
    unsigned char* const row = pixels.fresh();
    for (int32_t x = 0; x < facts.width; x++) {
      int byte;
      do {
        byte = reader.next();
      } while (is_blank(byte));
      if (byte == '1')
        row[x] = 1;
      else if (byte != '0')
        G_THROW(ERR_MSG("GBitmap.bad_PBM"));
    }
    sink.take_pixel_row(r, row);
  }
}

void read_plain_pgm(ByteReader& reader, const PageFacts& facts, uint32_t maxval, PageSink& sink) {
  PixelRow pixels(facts.width);
  int lookahead = '\n';
  for (int32_t r = facts.height - 1; r >= 0; r--) {
    unsigned char* const row = pixels.fresh();
    for (int32_t x = 0; x < facts.width; x++)
      row[x] = narrow_level(maxval, read_decimal(reader, lookahead).low_byte);
    sink.take_pixel_row(r, row);
  }
}

// A raw PBM body is handed over as it is stored: rows of bits.
void read_raw_pbm(ByteReader& reader, const PageFacts& facts, PageSink& sink) {
  for_each_raw_row(reader, facts.height, raw_pbm_row_bytes(static_cast<size_t>(facts.width)),
                   [&](int r, const unsigned char* bits) { sink.take_bit_row(r, bits); });
}

void read_raw_pgm(ByteReader& reader, const PageFacts& facts, uint32_t maxval, PageSink& sink) {
  const size_t columns = static_cast<size_t>(facts.width);
  PixelRow pixels(facts.width);
  if (raw_pgm_sample_bytes(maxval) == 2) {
    for_each_raw_row(reader, facts.height, 2 * columns, [&](int r, const unsigned char* samples) {
      unsigned char* const row = pixels.fresh();
      for (size_t x = 0; x < columns; x++)
        row[x] = wide_level(maxval, (uint32_t{samples[2 * x]} << 8) | samples[2 * x + 1]);
      sink.take_pixel_row(r, row);
    });
    return;
  }
  // Byte arithmetic wraps modulo 256 by itself, and the loop vectorises.
  const auto top = static_cast<unsigned char>(maxval);
  for_each_raw_row(reader, facts.height, columns, [&](int r, const unsigned char* samples) {
    unsigned char* const row = pixels.fresh();
    for (size_t x = 0; x < columns; x++) row[x] = static_cast<unsigned char>(top - samples[x]);
    sink.take_pixel_row(r, row);
  });
}

// An "R4" body goes to the sink as runs. A zero-length white run joins the black runs on
// either side of it (that is how runs longer than 16383 are written), so that every run
// handed over is maximal.
void read_raw_runs(ByteReader& reader, const PageFacts& facts, PageSink& sink) {
  const int32_t columns = facts.width;
  std::vector<BlackRun> runs;
  for (int32_t r = facts.height - 1; r >= 0; r--) {
    runs.clear();
    int32_t x = 0;
    bool black = false;
    while (x < columns) {
      const int32_t length = next_run_length(reader);
      if (length < 0) G_THROW(kShortData);
      if (length > columns - x) G_THROW(ERR_MSG("GBitmap.lost_sync"));
      if (black && length > 0) {
        if (!runs.empty() && runs.back().last + 1 == x)
          runs.back().last = x + length - 1;
        else
          runs.push_back(BlackRun{x, x + length - 1});
      }
      x += length;
      black = !black;
    }
    sink.take_run_row(r, runs.data(), runs.size());
  }
}

}  // namespace

BitmapFileReader::BitmapFileReader(ByteStream& stream, int32_t margin)
    : reader_(std::make_unique<ByteReader>(stream)) {
  const FileHeader header = read_header(*reader_, margin);
  format_ = static_cast<int>(header.format);
  maxval_ = header.maxval;
  facts_.width = header.columns;
  facts_.height = header.rows;
  facts_.gray_levels = header.gray_levels;
}

BitmapFileReader::~BitmapFileReader() = default;

void BitmapFileReader::read(PageSink& sink) {
  if (facts_.width == 0) return;
  ByteReader& reader = *reader_;
  switch (static_cast<FileFormat>(format_)) {
    case FileFormat::plain_pbm:
      read_plain_pbm(reader, facts_, sink);
      break;
    case FileFormat::plain_pgm:
      read_plain_pgm(reader, facts_, maxval_, sink);
      break;
    case FileFormat::raw_pbm:
      read_raw_pbm(reader, facts_, sink);
      break;
    case FileFormat::raw_pgm:
      read_raw_pgm(reader, facts_, maxval_, sink);
      break;
    case FileFormat::raw_runs:
      read_raw_runs(reader, facts_, sink);
      break;
  }
}

GSmartPointer<GBitmap> read_bitmap_file(ByteStream& stream, int32_t margin) {
  GSmartPointer<GBitmap> bitmap = GBitmap::make(0, 0, margin);
  load_bitmap_file(*bitmap, stream, margin);
  return bitmap;
}

void load_bitmap_file(GBitmap& bitmap, ByteStream& stream, int32_t margin) {
  bitmap.set_size(0, 0, margin);
  BitmapFileReader reader(stream, margin);
  read_page_into(reader, bitmap, margin);
}
