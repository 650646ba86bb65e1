// JB2TestDecoder: a test-only ZP decoder and JB2 stream decoder that reads back what the encoder
// writes.
//
// Written from the decoding side of the format, independently of the encoder's loops: the
// templates are computed pixel by pixel with bounds checks, the library keeps shapes
// cropped to their black area as a decoder does, and the number tree has its own cells.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ZPCodec.h"

// A plain bitonal image, rows from the bottom; pixels outside read white.
struct TestBitmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;

  TestBitmap() = default;
  TestBitmap(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * size_t(h), 0) {}

  [[nodiscard]] int at(int32_t x, int32_t y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    return pixels[size_t(y) * size_t(width) + size_t(x)];
  }
  void set(int32_t x, int32_t y, int value) {
    pixels[size_t(y) * size_t(width) + size_t(x)] = uint8_t(value);
  }
  bool operator==(const TestBitmap& other) const {
    return width == other.width && height == other.height && pixels == other.pixels;
  }

  // The black area as its own bitmap (0 × 0 when blank), with its offset in this bitmap.
  [[nodiscard]] TestBitmap cropped(int32_t* left = nullptr, int32_t* bottom = nullptr) const {
    int32_t x0 = width, x1 = -1, y0 = height, y1 = -1;
    for (int32_t y = 0; y < height; y++)
      for (int32_t x = 0; x < width; x++)
        if (at(x, y) != 0) {
          x0 = std::min(x0, x);
          x1 = std::max(x1, x);
          y0 = std::min(y0, y);
          y1 = std::max(y1, y);
        }
    if (x1 < 0) {
      if (left) *left = 0;
      if (bottom) *bottom = 0;
      return TestBitmap();
    }
    TestBitmap out(x1 - x0 + 1, y1 - y0 + 1);
    for (int32_t y = y0; y <= y1; y++)
      for (int32_t x = x0; x <= x1; x++) out.set(x - x0, y - y0, at(x, y));
    if (left) *left = x0;
    if (bottom) *bottom = y0;
    return out;
  }

  // ORs `shape` into this bitmap with its bottom-left pixel at (left, bottom), clipped.
  void stamp(const TestBitmap& shape, int32_t left, int32_t bottom) {
    for (int32_t y = 0; y < shape.height; y++)
      for (int32_t x = 0; x < shape.width; x++) {
        const int32_t px = left + x, py = bottom + y;
        if (shape.at(x, y) != 0 && px >= 0 && py >= 0 && px < width && py < height) set(px, py, 1);
      }
  }
};

// The ZP decoder: a 16-bit code register fed one bit at a time, 1 bits past the end.
class ZPTestDecoder {
 public:
  explicit ZPTestDecoder(std::vector<uint8_t> bytes, bool standard_table = true)
      : bytes_(std::move(bytes)) {
    for (int i = 0; i < 256; i++) {
      p_[i] = zp_standard_table[i].probability;
      m_[i] = zp_standard_table[i].threshold;
      up_[i] = zp_standard_table[i].next_mps;
      dn_[i] = zp_standard_table[i].next_lps;
    }
    if (!standard_table) adapt_table();
    for (int i = 0; i < 256; i++) {
      const double lps = std::min(p_[i] / 65536.0, 0.5);
      mps_bits_[i] = -std::log2(1 - lps);
      lps_bits_[i] = -std::log2(lps);
    }
    code_ = (next_byte() << 8) | next_byte();
    update_fence();
  }

  int decode_bit(ZPContext& ctx) {
    const ZPContext before = ctx;
    const int bit = decode_adapting(ctx);
    bits_spent_ += bit == (before & 1) ? mps_bits_[before] : lps_bits_[before];
    return bit;
  }

  // Bits the decisions so far cost, as the probabilities of their contexts estimate them.
  [[nodiscard]] double bits_spent() const { return bits_spent_; }

  // A decision without context: the interval splits at 0x8000 + interval / 2, 1 above.
  int decode_pass_through() {
    uint32_t z = 0x8000 + (a_ >> 1);
    int bit;
    if (z > code_) {
      bit = 1;
      z = 0x10000 - z;
      a_ += z;
      code_ += z;
      while (a_ >= 0x8000) shift();
    } else {
      bit = 0;
      a_ = z;
      shift();
    }
    update_fence();
    return bit;
  }

  // Bytes taken from the input so far, counting those read past its end.
  [[nodiscard]] size_t bytes_read() const { return pos_; }

 private:
  int decode_adapting(ZPContext& ctx) {
    uint32_t z = a_ + p_[ctx];
    if (z <= fence_) {
      a_ = z;
      return ctx & 1;
    }
    const uint32_t d = 0x6000 + ((z + a_) >> 2);
    if (z > d) z = d;
    int bit;
    if (z > code_) {
      bit = 1 - (ctx & 1);
      z = 0x10000 - z;
      a_ += z;
      code_ += z;
      ctx = dn_[ctx];
      while (a_ >= 0x8000) shift();
    } else {
      bit = ctx & 1;
      if (a_ >= m_[ctx]) ctx = up_[ctx];
      a_ = z;
      shift();
    }
    update_fence();
    return bit;
  }

  void adapt_table() {
    for (int i = 0; i < 256; i++) {
      if (m_[i] == 0) continue;
      uint32_t a = 0x10000 - p_[i];
      a &= 0xffff;
      while (a >= 0x8000) a = (a << 1) & 0xffff;
      if (a + p_[i] >= 0x8000 && a >= m_[i])
        dn_[i] = zp_standard_table[zp_standard_table[i].next_lps].next_lps;
    }
  }
  uint32_t next_byte() { return pos_ < bytes_.size() ? bytes_[pos_++] : (pos_++, 0xffu); }
  uint32_t next_bit() {
    if (bit_count_ == 0) {
      bit_buffer_ = next_byte();
      bit_count_ = 8;
    }
    bit_count_ -= 1;
    return (bit_buffer_ >> bit_count_) & 1;
  }
  void shift() {
    a_ = (a_ << 1) & 0xffff;
    code_ = ((code_ << 1) & 0xffff) | next_bit();
  }
  void update_fence() { fence_ = code_ >= 0x8000 ? 0x7fff : code_; }

  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  uint32_t bit_buffer_ = 0;
  int bit_count_ = 0;
  uint32_t a_ = 0;
  uint32_t code_ = 0;
  uint32_t fence_ = 0;
  uint32_t p_[256], m_[256];
  uint8_t up_[256], dn_[256];
  double mps_bits_[256], lps_bits_[256];
  double bits_spent_ = 0;
};

// The JB2 number decoder: a tree of cells grown on demand, one context per cell.
class NumberTestDecoder {
 public:
  explicit NumberTestDecoder(ZPTestDecoder& zp) : zp_(zp) { reset(); }

  // Roots are indices into the cells; 0 means not yet allocated.
  int32_t decode(int32_t low, int32_t high, uint32_t& root) {
    int32_t cutoff = 0;
    int phase = 1;
    int32_t range = -1;
    bool negative = false;
    if (root == 0) root = new_cell();
    uint32_t cell = root;
    for (;;) {
      bool decision;
      if (low >= cutoff)
        decision = true;
      else if (high < cutoff)
        decision = false;
      else
        decision = zp_.decode_bit(cells_[cell].ctx) != 0;
      if (phase == 1) {
        negative = !decision;
        if (negative) {
          const int32_t t = -low - 1;
          low = -high - 1;
          high = t;
        }
        phase = 2;
        cutoff = 1;
      } else if (phase == 2) {
        if (decision) {
          cutoff = 2 * cutoff + 1;
        } else {
          phase = 3;
          range = (cutoff + 1) / 2;
          cutoff = range == 1 ? 0 : cutoff - range / 2;
        }
      } else {
        range /= 2;
        if (range != 1)
          cutoff += decision ? range / 2 : -(range / 2);
        else if (!decision)
          cutoff -= 1;
      }
      if (range == 1) break;
      uint32_t next = decision ? cells_[cell].high : cells_[cell].low;
      if (next == 0) {
        next = new_cell();
        (decision ? cells_[cell].high : cells_[cell].low) = next;
      }
      cell = next;
    }
    return negative ? -cutoff - 1 : cutoff;
  }

  void reset() { cells_.assign(1, Cell()); }
  [[nodiscard]] size_t cell_count() const { return cells_.size(); }

 private:
  struct Cell {
    ZPContext ctx = 0;
    uint32_t low = 0;
    uint32_t high = 0;
  };
  uint32_t new_cell() {
    cells_.push_back(Cell());
    return uint32_t(cells_.size() - 1);
  }

  ZPTestDecoder& zp_;
  std::vector<Cell> cells_;
};

// Context of pixel (x, y) for direct coding, read straight from the template's table.
inline int direct_context_at(const TestBitmap& b, int32_t x, int32_t y) {
  return (b.at(x - 1, y + 2) << 9) | (b.at(x, y + 2) << 8) | (b.at(x + 1, y + 2) << 7) |
         (b.at(x - 2, y + 1) << 6) | (b.at(x - 1, y + 1) << 5) | (b.at(x, y + 1) << 4) |
         (b.at(x + 1, y + 1) << 3) | (b.at(x + 2, y + 1) << 2) | (b.at(x - 2, y) << 1) |
         b.at(x - 1, y);
}

// Context of pixel (x, y) for refinement, the reference pixel (x + dx, y + dy) lying under it.
inline int refine_context_at(const TestBitmap& b, const TestBitmap& r, int32_t x, int32_t y,
                             int32_t dx, int32_t dy) {
  const int32_t rx = x + dx, ry = y + dy;
  return (b.at(x - 1, y + 1) << 10) | (b.at(x, y + 1) << 9) | (b.at(x + 1, y + 1) << 8) |
         (b.at(x - 1, y) << 7) | (r.at(rx, ry + 1) << 6) | (r.at(rx - 1, ry) << 5) |
         (r.at(rx, ry) << 4) | (r.at(rx + 1, ry) << 3) | (r.at(rx - 1, ry - 1) << 2) |
         (r.at(rx, ry - 1) << 1) | r.at(rx + 1, ry - 1);
}

// Alignment of a w × h bitmap over a cropped reference of cw × ch: middles over middles.
inline std::pair<int32_t, int32_t> refine_alignment(int32_t w, int32_t h, int32_t cw, int32_t ch) {
  return {(w / 2 - w + 1) - (cw / 2 - cw + 1), (h / 2 - h + 1) - (ch / 2 - ch + 1)};
}

inline TestBitmap decode_direct(ZPTestDecoder& zp, ZPContext* ctx, int32_t w, int32_t h) {
  TestBitmap b(w, h);
  for (int32_t y = h - 1; y >= 0; y--)
    for (int32_t x = 0; x < w; x++) b.set(x, y, zp.decode_bit(ctx[direct_context_at(b, x, y)]));
  return b;
}

// `reference` is the cropped library shape.
inline TestBitmap decode_refined(ZPTestDecoder& zp, ZPContext* ctx, int32_t w, int32_t h,
                                 const TestBitmap& reference) {
  TestBitmap b(w, h);
  const auto [dx, dy] = refine_alignment(w, h, reference.width, reference.height);
  for (int32_t y = h - 1; y >= 0; y--)
    for (int32_t x = 0; x < w; x++)
      b.set(x, y, zp.decode_bit(ctx[refine_context_at(b, reference, x, y, dx, dy)]));
  return b;
}

// One decoded record: its type and, for records that put a shape on the page, where and
// how large the shape is.
struct JB2TestRecord {
  int32_t type = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t columns = 0;
  int32_t rows = 0;
  int32_t match = -1;
  // Estimated bits of the record's parts (bits_spent of the ZP decoder).
  double type_bits = 0;
  double match_bits = 0;
  double size_bits = 0;
  double pixel_bits = 0;
  double position_bits = 0;
};

struct JB2TestPage {
  int32_t width = 0;
  int32_t height = 0;
  int start_flag = 0;
  TestBitmap page;
  std::vector<JB2TestRecord> records;
  std::vector<TestBitmap> library;  // cropped shapes, the inherited ones first
  int32_t inherited_count = 0;      // K of a leading inheritance record, else 0
};

// Decodes a whole Sjbz or Djbz payload made of the record types 0, 1, 2, 4, 5, 7, 9 and 11.
// A type 9 before the start record inherits the first K shapes of `dictionary` (the library
// of the included dictionary); type 9 after it resets the number coder. Throws
// std::runtime_error on anything else, on an inheritance without a dictionary or beyond
// its size, and on anything but the start record after the inheritance.
class JB2TestDecoder {
 public:
  explicit JB2TestDecoder(std::vector<uint8_t> bytes,
                          const std::vector<TestBitmap>* dictionary = nullptr)
      : zp_(std::move(bytes)), numbers_(zp_), dictionary_(dictionary) {}

  JB2TestPage decode() {
    JB2TestPage out;
    for (size_t guard = 0;; guard++) {
      if (guard > 50000000) throw std::runtime_error("runaway record stream");
      JB2TestRecord rec;
      double mark = zp_.bits_spent();
      const auto spent = [&] {
        const double before = mark;
        mark = zp_.bits_spent();
        return mark - before;
      };
      rec.type = numbers_.decode(0, 11, roots_.record_type);
      rec.type_bits = spent();
      if (!started_ && rec.type == 9 && out.records.empty()) {
        inherit_shapes(out);
        out.records.push_back(rec);
        continue;
      }
      if (!started_ && rec.type != 0)
        throw std::runtime_error(out.records.empty()
                                     ? "no start record"
                                     : "no start record after the inherited-shape record");
      switch (rec.type) {
        case 0: {
          if (started_) throw std::runtime_error("second start record");
          started_ = true;
          out.width = numbers_.decode(0, 262142, roots_.page_size);
          out.height = numbers_.decode(0, 262142, roots_.page_size);
          out.start_flag = zp_.decode_bit(start_flag_ctx_);
          // Pages beyond 2^28 pixels are not drawn (size tests only look at the records).
          if (int64_t(out.width) * out.height <= (int64_t(1) << 28))
            out.page = TestBitmap(out.width, out.height);
          last_left_ = out.width + 1;
          row_left_ = 0;
          row_bottom_ = out.height;
          last_right_ = 0;
          ring_[0] = ring_[1] = ring_[2] = out.height;
          ring_pos_ = 0;
          break;
        }
        case 1:
        case 2: {
          rec.columns = numbers_.decode(0, 262142, roots_.abs_width);
          rec.rows = numbers_.decode(0, 262142, roots_.abs_height);
          rec.size_bits = spent();
          const TestBitmap shape = decode_direct(zp_, direct_ctx_, rec.columns, rec.rows);
          rec.pixel_bits = spent();
          finish_shape(out, rec, shape);
          rec.position_bits = spent();
          break;
        }
        case 4:
        case 5: {
          rec.match = decode_match(out);
          rec.match_bits = spent();
          const TestBitmap& parent = out.library[size_t(rec.match)];
          rec.columns = numbers_.decode(-262143, 262142, roots_.rel_width) + parent.width;
          rec.rows = numbers_.decode(-262143, 262142, roots_.rel_height) + parent.height;
          rec.size_bits = spent();
          const TestBitmap shape = decode_refined(zp_, refine_ctx_, rec.columns, rec.rows, parent);
          rec.pixel_bits = spent();
          finish_shape(out, rec, shape);
          rec.position_bits = spent();
          break;
        }
        case 7: {
          rec.match = decode_match(out);
          rec.match_bits = spent();
          const TestBitmap& shape = out.library[size_t(rec.match)];
          rec.columns = shape.width;
          rec.rows = shape.height;
          decode_position(rec);
          rec.position_bits = spent();
          out.page.stamp(shape, rec.left, rec.bottom);
          break;
        }
        case 9:
          numbers_.reset();
          roots_ = Roots();
          break;
        case 11:
          out.records.push_back(rec);
          return out;
        default:
          throw std::runtime_error("unexpected record type " + std::to_string(rec.type));
      }
      out.records.push_back(rec);
    }
  }

 private:
  struct Roots {
    uint32_t record_type = 0, page_size = 0, match = 0, abs_width = 0, abs_height = 0,
             rel_width = 0, rel_height = 0, row_start_x = 0, row_start_y = 0, in_row_x = 0,
             in_row_y = 0, inherited_count = 0;
  };

  void inherit_shapes(JB2TestPage& out) {
    if (dictionary_ == nullptr)
      throw std::runtime_error("the stream inherits shapes but no dictionary is included");
    const int32_t k = numbers_.decode(0, 262142, roots_.inherited_count);
    if (size_t(k) > dictionary_->size())
      throw std::runtime_error("the stream inherits " + std::to_string(k) +
                               " shapes, the dictionary has " +
                               std::to_string(dictionary_->size()));
    out.library.assign(dictionary_->begin(), dictionary_->begin() + k);
    out.inherited_count = k;
  }

  int32_t decode_match(const JB2TestPage& out) {
    if (out.library.empty()) throw std::runtime_error("match on an empty library");
    return numbers_.decode(0, int32_t(out.library.size()) - 1, roots_.match);
  }

  void finish_shape(JB2TestPage& out, JB2TestRecord& rec, const TestBitmap& shape) {
    const bool on_page = rec.type == 1 || rec.type == 4;
    if (on_page) {
      decode_position(rec);
      out.page.stamp(shape, rec.left, rec.bottom);
    }
    out.library.push_back(shape.cropped());
  }

  void decode_position(JB2TestRecord& rec) {
    const bool new_row = zp_.decode_bit(new_row_ctx_) != 0;
    int32_t l, b;
    if (new_row) {
      l = row_left_ + numbers_.decode(-262143, 262142, roots_.row_start_x);
      const int32_t t = row_bottom_ + numbers_.decode(-262143, 262142, roots_.row_start_y);
      b = t - rec.rows + 1;
      row_left_ = last_left_ = l;
      last_right_ = l + rec.columns - 1;
      row_bottom_ = last_bottom_ = b;
      ring_[0] = ring_[1] = ring_[2] = b;
      ring_pos_ = 0;
    } else {
      l = last_right_ + numbers_.decode(-262143, 262142, roots_.in_row_x);
      b = last_bottom_ + numbers_.decode(-262143, 262142, roots_.in_row_y);
      last_left_ = l;
      last_right_ = l + rec.columns - 1;
      ring_pos_ = (ring_pos_ + 1) % 3;
      ring_[ring_pos_] = b;
      int32_t sorted[3] = {ring_[0], ring_[1], ring_[2]};
      std::sort(sorted, sorted + 3);
      last_bottom_ = sorted[1];
    }
    rec.left = l - 1;
    rec.bottom = b - 1;
  }

  ZPTestDecoder zp_;
  NumberTestDecoder numbers_;
  const std::vector<TestBitmap>* dictionary_;
  bool started_ = false;
  Roots roots_;
  ZPContext start_flag_ctx_ = 0;
  ZPContext new_row_ctx_ = 0;
  ZPContext direct_ctx_[1024] = {};
  ZPContext refine_ctx_[2048] = {};
  int32_t last_left_ = 0, last_right_ = 0, last_bottom_ = 0, row_left_ = 0, row_bottom_ = 0;
  int32_t ring_[3] = {0, 0, 0};
  int ring_pos_ = 0;
};
