// JB2EncodeCodec: record order, number coding, positions and the two pixel-template loops.
#include "JB2EncodeCodec.h"

#include <cstring>
#include <optional>
#include <vector>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GException.h"
#include "JB2Image.h"

namespace {

constexpr uint32_t initial_cell_capacity = 20500;
constexpr uint32_t cell_growth = 20000;

[[noreturn]] void raise_bad_number() { G_THROW(ERR_MSG("JB2Image.bad_number")); }

// Median of the three stored bottoms, compared in the order the ring holds them.
int32_t median_of_three(int32_t a, int32_t b, int32_t c) {
  if (a >= b) {
    if (a <= c) return a;
    return b >= c ? b : c;
  }
  if (a >= c) return a;
  return b < c ? b : c;
}

// Full 10-bit direct template at column 0 of a row.
inline uint32_t direct_row_start(const unsigned char* up2, const unsigned char* up1,
                                 const unsigned char* cur) {
  return (uint32_t{up2[-1]} << 9) | (uint32_t{up2[0]} << 8) | (uint32_t{up2[1]} << 7) |
         (uint32_t{up1[-2]} << 6) | (uint32_t{up1[-1]} << 5) | (uint32_t{up1[0]} << 4) |
         (uint32_t{up1[1]} << 3) | (uint32_t{up1[2]} << 2) | (uint32_t{cur[-2]} << 1) |
         uint32_t{cur[-1]};
}

// Full 11-bit refinement template at column 0; the reference rows are already shifted by
// the horizontal alignment.
inline uint32_t refine_row_start(const unsigned char* up1, const unsigned char* cur,
                                 const unsigned char* ref_up, const unsigned char* ref,
                                 const unsigned char* ref_down) {
  return (uint32_t{up1[-1]} << 10) | (uint32_t{up1[0]} << 9) | (uint32_t{up1[1]} << 8) |
         (uint32_t{cur[-1]} << 7) | (uint32_t{ref_up[0]} << 6) | (uint32_t{ref[-1]} << 5) |
         (uint32_t{ref[0]} << 4) | (uint32_t{ref[1]} << 3) | (uint32_t{ref_down[-1]} << 2) |
         (uint32_t{ref_down[0]} << 1) | uint32_t{ref_down[1]};
}

// Reference offset that puts point n − 1 − n/2 of a size-n bitmap over point
// high_edge − (high_edge − low_edge + 1)/2 of the reference's black area: middle over middle.
int32_t alignment(int32_t n, int32_t low_edge, int32_t high_edge) {
  return (n / 2 - n + 1) - ((high_edge - low_edge + 1) / 2 - high_edge);
}

// Gathers the bounding box of the black runs.
class RectVisitor : public GBitmapRunVisitor {
 public:
  void black_run(int r, int first, int last) override {
    // Rows come top row first: the first row seen is the top, the last the bottom.
    if (rect.top < 0) {
      rect.top = r;
      rect.left = first;
    }
    rect.bottom = r;
    if (first < rect.left) rect.left = first;
    if (last > rect.right) rect.right = last;
  }
  JB2Rect rect;
};

}  // namespace

JB2Rect library_rect_of(GBitmap& bitmap) {
  RectVisitor visitor;
  bitmap.visit_runs(visitor);
  return visitor.rect;
}

// The rows of one bitmap, top row first, each with `margin` white pixels on both sides. A
// ring of four rows is decoded ahead of the loops, which hold at most three of them; rows
// outside the bitmap read white. The buffers are kept from bitmap to bitmap.
class JB2EncodeCodec::RowRing {
 public:
  void start(GBitmap& bitmap, int32_t margin) {
    rows_ = bitmap.row_count();
    margin_ = margin;
    stride_ = static_cast<size_t>(bitmap.column_count()) + 2 * static_cast<size_t>(margin);
    // The ring rows and one blank row; every byte is cleared because the margins of this
    // bitmap may lie where an earlier one had pixels.
    const size_t bytes = (kRingRows + 1) * stride_;
    if (store_.size() < bytes) store_.resize(bytes);
    std::memset(store_.data(), 0, bytes);
    reader_.reset();
    reader_.emplace(bitmap);
    next_row_ = rows_ - 1;
  }
  // Row r, which must not lie above a row asked for before by more than two rows.
  const unsigned char* row(int32_t r) {
    if (r < 0 || r >= rows_) return store_.data() + kRingRows * stride_ + margin_;
    while (next_row_ >= r) {
      reader_->read_row(slot(next_row_) + margin_);
      next_row_--;
    }
    return slot(r) + margin_;
  }

 private:
  static constexpr size_t kRingRows = 4;
  unsigned char* slot(int32_t r) { return store_.data() + (static_cast<size_t>(r) & 3) * stride_; }

  std::vector<unsigned char> store_;
  std::optional<GBitmapRowReader> reader_;
  int32_t rows_ = 0;
  int32_t margin_ = 0;
  size_t stride_ = 0;
  int32_t next_row_ = -1;
};

void JB2NumberWalk::step(bool decision) {
  if (phase_ == 1) {
    // Sign: negatives are coded as the magnitude class of ~value in the mirrored range.
    negative_ = !decision;
    if (negative_) {
      const int32_t old_low = low_;
      low_ = ~high_;
      high_ = ~old_low;
    }
    phase_ = 2;
    cutoff_ = 1;
  } else if (phase_ == 2) {
    if (decision) {
      cutoff_ = 2 * cutoff_ + 1;
      return;
    }
    phase_ = 3;
    range_ = (cutoff_ + 1) / 2;
    if (range_ == 1)
      cutoff_ = 0;
    else
      cutoff_ -= range_ / 2;
  } else {
    range_ /= 2;
    if (range_ == 1) {
      if (!decision) cutoff_ -= 1;
      return;
    }
    cutoff_ += decision ? range_ / 2 : -(range_ / 2);
  }
}

JB2EncodeCodec::JB2EncodeCodec(const GSmartPointer<ZPCodec>& zp)
    : zp_(zp),
      glyph_rows_(std::make_unique<RowRing>()),
      reference_rows_(std::make_unique<RowRing>()),
      cell_ctx_store_(cell_ctx_, initial_cell_capacity),
      cell_low_store_(cell_low_, initial_cell_capacity),
      cell_high_store_(cell_high_, initial_cell_capacity),
      capacity_(initial_cell_capacity) {
  cell_ctx_[0] = 0;
  cell_low_[0] = 0;
  cell_high_[0] = 0;
}

JB2EncodeCodec::~JB2EncodeCodec() = default;

uint32_t JB2EncodeCodec::allocate_cell() {
  if (next_cell_ >= capacity_) {
    // Existing cells keep their values; the bytes beyond are set as cells are allocated.
    capacity_ += cell_growth;
    cell_ctx_store_.resize(capacity_);
    cell_low_store_.resize(capacity_);
    cell_high_store_.resize(capacity_);
  }
  const uint32_t cell = next_cell_++;
  cell_ctx_[cell] = 0;
  cell_low_[cell] = 0;
  cell_high_[cell] = 0;
  return cell;
}

void JB2EncodeCodec::code_number(int32_t value, int32_t low, int32_t high, uint32_t& context) {
  if (value < low || value > high) raise_bad_number();
  if (context >= next_cell_) G_THROW(ERR_MSG("JB2Image.bad_numcontext"));
  JB2NumberWalk walk(low, high);
  ZPCodec::Burst zp(*zp_);
  // The link to fill when the walk reaches an unallocated cell: the root, or a child link
  // of `parent`. Kept as indices because allocation may move the arrays.
  uint32_t parent = 0;
  bool parent_high = false;
  uint32_t cell = context;
  while (!walk.is_done()) {
    if (cell == 0) {
      cell = allocate_cell();
      if (parent == 0)
        context = cell;
      else
        (parent_high ? cell_high_ : cell_low_)[parent] = cell;
    }
    const bool decision = walk.decision_for(value);
    if (walk.is_coded()) zp.encode_bit(decision ? 1 : 0, cell_ctx_[cell]);
    walk.step(decision);
    parent = cell;
    parent_high = decision;
    cell = decision ? cell_high_[cell] : cell_low_[cell];
  }
}

void JB2EncodeCodec::reset_number_coder() {
  numbers_ = NumberContexts();
  cell_ctx_store_.fill(0);
  cell_low_store_.fill(0);
  cell_high_store_.fill(0);
  next_cell_ = 1;
}

void JB2EncodeCodec::code_direct(GBitmap& bitmap) {
  const int32_t rows = bitmap.row_count();
  const int32_t columns = bitmap.column_count();
  if (rows == 0 || columns == 0) return;
  RowRing& glyph = *glyph_rows_;
  glyph.start(bitmap, 3);
  ZPContext* const contexts = direct_ctx_;
  const unsigned char* up2 = glyph.row(rows + 1);
  const unsigned char* up1 = glyph.row(rows);
  const unsigned char* cur = glyph.row(rows - 1);
  ZPCodec::Burst zp(*zp_);
  for (int32_t y = rows - 1; y >= 0; y--) {
    uint32_t t = direct_row_start(up2, up1, cur);
    for (int32_t x = 0; x < columns; x++) {
      const uint32_t pixel = cur[x];
      // The mask only guards the array against pixel bytes other than 0 and 1.
      zp.encode_bit(static_cast<int>(pixel), contexts[t & 0x3ff]);
      // Keep the seven pixels that stay in the template; read the three that enter.
      t = ((t & 0x1bd) << 1) | (uint32_t{up2[x + 2]} << 7) | (uint32_t{up1[x + 3]} << 2) | pixel;
    }
    up2 = up1;
    up1 = cur;
    cur = glyph.row(y - 1);
  }
}

void JB2EncodeCodec::code_refined(GBitmap& bitmap, GBitmap& reference, const JB2Rect& rect) {
  const int32_t rows = bitmap.row_count();
  const int32_t columns = bitmap.column_count();
  if (rows == 0 || columns == 0) return;
  const int32_t dx = alignment(columns, rect.left, rect.right);
  const int32_t dy = alignment(rows, rect.bottom, rect.top);
  RowRing& glyph = *glyph_rows_;
  glyph.start(bitmap, 2);
  // The template reads reference columns dx − 1 … columns + dx + 1.
  const int32_t ref_columns = reference.column_count();
  int32_t ref_margin = 2 - dx;
  if (2 + columns + dx - ref_columns > ref_margin) ref_margin = 2 + columns + dx - ref_columns;
  RowRing& ref_rows = *reference_rows_;
  ref_rows.start(reference, ref_margin > 0 ? ref_margin : 0);
  ZPContext* const contexts = refine_ctx_;
  const unsigned char* up1 = glyph.row(rows);
  const unsigned char* cur = glyph.row(rows - 1);
  int32_t ref_y = rows - 1 + dy;
  const unsigned char* ref_up = ref_rows.row(ref_y + 1) + dx;
  const unsigned char* ref = ref_rows.row(ref_y) + dx;
  const unsigned char* ref_down = ref_rows.row(ref_y - 1) + dx;
  ZPCodec::Burst zp(*zp_);
  for (int32_t y = rows - 1; y >= 0; y--) {
    uint32_t t = refine_row_start(up1, cur, ref_up, ref, ref_down);
    for (int32_t x = 0; x < columns; x++) {
      const uint32_t pixel = cur[x];
      zp.encode_bit(static_cast<int>(pixel), contexts[t & 0x7ff]);
      // Keep the six pixels that stay in the template; read the five that enter.
      t = ((t & 0x31b) << 1) | (uint32_t{up1[x + 2]} << 8) | (pixel << 7) |
          (uint32_t{ref_up[x + 1]} << 6) | (uint32_t{ref[x + 2]} << 3) | uint32_t{ref_down[x + 2]};
    }
    up1 = cur;
    cur = glyph.row(y - 1);
    ref_y -= 1;
    ref_up = ref;
    ref = ref_down;
    ref_down = ref_rows.row(ref_y - 1) + dx;
  }
}

void JB2EncodeCodec::start_library(JB2Image& image) {
  image_ = &image;
  const int32_t glyphs = image.glyph_count();
  glyph_to_library_.set_bounds(0, glyphs - 1);
  for (int32_t i = 0; i < glyphs; i++) glyph_to_library_[i] = -1;
}

void JB2EncodeCodec::encode_image(JB2Image& image) { encode_image(image, 0); }

void JB2EncodeCodec::encode_image(JB2Image& image, int32_t inherited) {
  start_library(image);
  if (inherited > 0) code_inherited_shapes(inherited);
  code_record(jb2_start_of_image, -1, nullptr);
  const int32_t placements = image.placement_count();
  for (int32_t i = 0; i < placements; i++) {
    const JB2Placement placement = image.placement(i);
    encode_placement(placement);
    check_reset();
  }
  code_record(jb2_end_of_image, -1, nullptr);
  image_ = nullptr;
}

void JB2EncodeCodec::code_inherited_shapes(int32_t inherited) {
  // Before the start record this type asks for shapes of the included dictionary; it is no
  // reset, and the cells its numbers allocate stay allocated.
  if (inherited > image_->glyph_count()) G_THROW(ERR_MSG("JB2Image.bad_number"));
  code_number(jb2_dictionary_or_reset, jb2_start_of_image, jb2_end_of_image, numbers_.record_type);
  code_number(inherited, 0, jb2_max_size, numbers_.inherited_count);
  for (int32_t i = 0; i < inherited; i++) add_to_library(i, image_->glyph(i));
}

void JB2EncodeCodec::encode_dictionary(JB2Image& image) {
  start_library(image);
  code_record(jb2_start_of_image, -1, nullptr);
  for (int32_t i = 0; i < image.glyph_count(); i++) encode_library_only(i);
  code_record(jb2_end_of_image, -1, nullptr);
  image_ = nullptr;
}

void JB2EncodeCodec::encode_placement(const JB2Placement& placement) {
  // An index beyond int32 reads as negative and meets the subscript check too.
  const int32_t g = static_cast<int32_t>(placement.glyph);
  if (is_in_library(g)) {
    code_record(jb2_glyph_copy, g, &placement);
    return;
  }
  JB2Glyph& glyph = image_->glyph(g);
  if (glyph.bitmap == nullptr) return;
  const int32_t parent = glyph.parent;
  if (parent >= 0 && !is_in_library(parent)) encode_library_only(parent);
  code_record(parent >= 0 ? jb2_refined_glyph : jb2_new_glyph, g, &placement);
  add_to_library(g, image_->glyph(g));
}

void JB2EncodeCodec::encode_library_only(int32_t glyph_index) {
  // Ancestors not yet in the library, nearest first; coded oldest first. A chain longer
  // than the glyph list can only be a cycle.
  std::vector<int32_t> chain{glyph_index};
  for (int32_t p = image_->glyph(glyph_index).parent; p >= 0 && !is_in_library(p);
       p = image_->glyph(p).parent) {
    if (static_cast<int32_t>(chain.size()) >= image_->glyph_count())
      G_THROW(ERR_MSG("JB2Image.bad_parent_shape"));
    chain.push_back(p);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const int32_t i = *it;
    if (is_in_library(i)) continue;
    const bool refined = image_->glyph(i).parent >= 0;
    code_record(refined ? jb2_refined_glyph_library_only : jb2_new_glyph_library_only, i, nullptr);
    add_to_library(i, image_->glyph(i));
    check_reset();
  }
}

int32_t JB2EncodeCodec::add_to_library(int32_t glyph_index, JB2Glyph& glyph) {
  const int32_t index = library_to_glyph_.size();
  library_to_glyph_.append(glyph_index);
  glyph_to_library_[glyph_index] = index;
  library_rects_.append(glyph.bitmap != nullptr ? library_rect_of(*glyph.bitmap) : JB2Rect());
  return index;
}

void JB2EncodeCodec::check_reset() {
  if (next_cell_ <= jb2_cell_reset_limit) return;
  code_record(jb2_dictionary_or_reset, -1, nullptr);
  reset_number_coder();
}

void JB2EncodeCodec::code_record(int32_t type, int32_t glyph_index, const JB2Placement* placement) {
  code_number(type, jb2_start_of_image, jb2_end_of_image, numbers_.record_type);
  switch (type) {
    case jb2_start_of_image:
      code_start_of_image();
      break;
    case jb2_new_glyph:
    case jb2_new_glyph_library_only:
      code_new_glyph(image_->glyph(glyph_index).bitmap, placement);
      break;
    case jb2_refined_glyph:
    case jb2_refined_glyph_library_only:
      code_refined_glyph(glyph_index, image_->glyph(glyph_index).bitmap, placement);
      break;
    case jb2_glyph_copy:
      code_glyph_copy(glyph_index, *placement);
      break;
    default:
      // dictionary_or_reset and end_of_image carry no fields.
      break;
  }
}

void JB2EncodeCodec::code_start_of_image() {
  const int32_t width = image_->width();
  const int32_t height = image_->height();
  code_number(width, 0, jb2_max_size, numbers_.page_size);
  code_number(height, 0, jb2_max_size, numbers_.page_size);
  zp_->encode_bit(0, start_flag_ctx_);
  last_left_ = width + 1;
  row_left_ = 0;
  row_bottom_ = height;
  last_right_ = 0;
  recent_bottoms_[0] = recent_bottoms_[1] = recent_bottoms_[2] = height;
  recent_pos_ = 0;
  start_seen_ = true;
}

void JB2EncodeCodec::code_new_glyph(GBitmap* bitmap, const JB2Placement* placement) {
  // A library-only ancestor without a bitmap is coded as an empty shape.
  const int32_t columns = bitmap != nullptr ? bitmap->column_count() : 0;
  const int32_t rows = bitmap != nullptr ? bitmap->row_count() : 0;
  code_number(columns, 0, jb2_max_size, numbers_.abs_width);
  code_number(rows, 0, jb2_max_size, numbers_.abs_height);
  if (bitmap != nullptr) code_direct(*bitmap);
  if (placement != nullptr) code_position(placement->left, placement->bottom, rows, columns);
}

void JB2EncodeCodec::code_refined_glyph(int32_t glyph_index, GBitmap* bitmap,
                                        const JB2Placement* placement) {
  const int32_t parent = image_->glyph(glyph_index).parent;
  const int32_t m = glyph_to_library_[parent];
  code_number(m, 0, library_to_glyph_.size() - 1, numbers_.match);
  const JB2Rect rect = library_rects_[m];
  const int32_t columns = bitmap != nullptr ? bitmap->column_count() : 0;
  const int32_t rows = bitmap != nullptr ? bitmap->row_count() : 0;
  code_number(columns - rect.width(), jb2_min_difference, jb2_max_size, numbers_.rel_width);
  code_number(rows - rect.height(), jb2_min_difference, jb2_max_size, numbers_.rel_height);
  GBitmap* const reference = image_->glyph(parent).bitmap;
  if (bitmap != nullptr && reference != nullptr) {
    code_refined(*bitmap, *reference, rect);
  } else if (bitmap != nullptr) {
    // An empty library shape: every reference pixel reads white.
    const GSmartPointer<GBitmap> blank = GBitmap::make(0, 0, 0);
    code_refined(*bitmap, *blank, rect);
  }
  if (placement != nullptr) code_position(placement->left, placement->bottom, rows, columns);
}

void JB2EncodeCodec::code_glyph_copy(int32_t glyph_index, const JB2Placement& placement) {
  const int32_t m = glyph_to_library_[glyph_index];
  code_number(m, 0, library_to_glyph_.size() - 1, numbers_.match);
  // The library holds the black area only, so the copy is placed by it.
  const JB2Rect rect = library_rects_[m];
  const uint16_t left = static_cast<uint16_t>(placement.left + rect.left);
  const uint16_t bottom = static_cast<uint16_t>(placement.bottom + rect.bottom);
  code_position(left, bottom, rect.height(), rect.width());
}

void JB2EncodeCodec::code_position(int32_t left, int32_t bottom, int32_t rows, int32_t columns) {
  if (!start_seen_) G_THROW(ERR_MSG("JB2Image.no_start"));
  const int32_t l = left + 1;
  const int32_t b = bottom + 1;
  const int32_t r = l + columns - 1;
  const int32_t t = b + rows - 1;
  const bool new_row = l < last_left_;
  zp_->encode_bit(new_row ? 1 : 0, new_row_ctx_);
  if (new_row) {
    code_number(l - row_left_, jb2_min_difference, jb2_max_size, numbers_.row_start_x);
    code_number(t - row_bottom_, jb2_min_difference, jb2_max_size, numbers_.row_start_y);
    row_left_ = last_left_ = l;
    last_right_ = r;
    row_bottom_ = last_bottom_ = b;
    recent_bottoms_[0] = recent_bottoms_[1] = recent_bottoms_[2] = b;
    recent_pos_ = 0;
  } else {
    code_number(l - last_right_, jb2_min_difference, jb2_max_size, numbers_.in_row_x);
    code_number(b - last_bottom_, jb2_min_difference, jb2_max_size, numbers_.in_row_y);
    last_left_ = l;
    last_right_ = r;
    recent_pos_ = recent_pos_ == 2 ? 0 : recent_pos_ + 1;
    recent_bottoms_[recent_pos_] = b;
    last_bottom_ = median_of_three(recent_bottoms_[0], recent_bottoms_[1], recent_bottoms_[2]);
  }
}

void JB2Image::encode_to(const GSmartPointer<ByteStream>& stream) { encode_to(stream, 0); }

void JB2Image::encode_to(const GSmartPointer<ByteStream>& stream, int32_t inherited) {
  const GSmartPointer<ZPCodec> zp = ZPCodec::open_encoder(stream, true);
  JB2EncodeCodec codec(zp);
  codec.encode_image(*this, inherited);
  // Explicitly, so that errors of the last writes reach the caller.
  zp->finish();
}

void JB2Image::encode_dictionary_to(const GSmartPointer<ByteStream>& stream) {
  const GSmartPointer<ZPCodec> zp = ZPCodec::open_encoder(stream, true);
  JB2EncodeCodec codec(zp);
  codec.encode_dictionary(*this);
  zp->finish();
}
