// JB2EncodeCodec: the JB2 record encoder — number coder, shape library, positions and pixel
// templates.
#pragma once

#include <cstdint>
#include <memory>

#include "GContainer.h"
#include "GSmartPointer.h"
#include "ZPCodec.h"

class GBitmap;
class JB2Image;
struct JB2Glyph;
struct JB2Placement;

// The twelve record types of a JB2 stream (types 3, 6, 8 and 10 are never written here).
enum JB2RecordType : int32_t {
  jb2_start_of_image = 0,
  jb2_new_glyph = 1,
  jb2_new_glyph_library_only = 2,
  jb2_new_glyph_page_only = 3,
  jb2_refined_glyph = 4,
  jb2_refined_glyph_library_only = 5,
  jb2_refined_glyph_page_only = 6,
  jb2_glyph_copy = 7,
  jb2_non_glyph_data = 8,
  jb2_dictionary_or_reset = 9,
  jb2_comment = 10,
  jb2_end_of_image = 11,
};

// Largest magnitudes of the coded sizes and differences.
constexpr int32_t jb2_max_size = 262142;
constexpr int32_t jb2_min_difference = -262143;
// The number coder is reset once more cells than this have been allocated.
constexpr uint32_t jb2_cell_reset_limit = 20000;

// The black area of a glyph bitmap in the bitmap's own coordinates (rows from the bottom).
// A blank bitmap has right = top = −1 and left = bottom = 0, so width and height are 0.
struct JB2Rect {
  int32_t top = -1;
  int32_t left = 0;
  int32_t right = -1;
  int32_t bottom = 0;
  [[nodiscard]] int32_t width() const { return right - left + 1; }
  [[nodiscard]] int32_t height() const { return top - bottom + 1; }
};

// The library rectangle of a bitmap: the bounding box of its non-zero pixels. A packed bitmap
// is read in place and stays packed.
[[nodiscard]] JB2Rect library_rect_of(GBitmap& bitmap);

// The walk of one number in [low, high] down the binary decision tree: a sign decision,
// then doubling cutoffs 1, 3, 7, … to find the magnitude class, then bisection. A decision
// whose outcome the range already fixes is implied and not coded.
class JB2NumberWalk {
 public:
  JB2NumberWalk(int32_t low, int32_t high) : low_(low), high_(high) {}

  [[nodiscard]] bool is_done() const { return range_ == 1; }
  [[nodiscard]] int64_t cutoff() const { return cutoff_; }
  // The decision at the current cutoff is coded only when the range leaves it open.
  [[nodiscard]] bool is_coded() const { return low_ < cutoff_ && cutoff_ <= high_; }
  // The decision that sends `value` on its way at the current cutoff.
  [[nodiscard]] bool decision_for(int32_t value) const {
    return (negative_ ? ~value : value) >= cutoff_;
  }
  // Moves down one level after `decision`.
  void step(bool decision);
  // The number that the decisions taken so far select (final once is_done()).
  [[nodiscard]] int32_t result() const {
    return static_cast<int32_t>(negative_ ? ~cutoff_ : cutoff_);
  }

 private:
  int32_t low_;
  int32_t high_;
  // 64 bits, so that doubling past the top of a range near the int32 limits cannot overflow.
  int64_t cutoff_ = 0;
  int32_t phase_ = 1;
  int64_t range_ = -1;
  bool negative_ = false;
};

// Encodes one JB2 image onto one ZP encoder. Holds every adaptive context of the stream;
// one object per image.
class JB2EncodeCodec {
 public:
  // The roots of the number contexts (0 = no cell allocated yet).
  struct NumberContexts {
    uint32_t record_type = 0;
    uint32_t page_size = 0;
    uint32_t match = 0;
    uint32_t abs_width = 0;
    uint32_t abs_height = 0;
    uint32_t rel_width = 0;
    uint32_t rel_height = 0;
    uint32_t row_start_x = 0;
    uint32_t row_start_y = 0;
    uint32_t in_row_x = 0;
    uint32_t in_row_y = 0;
    uint32_t inherited_count = 0;
  };

  // Codes through `zp`, which the caller finishes after the last record.
  explicit JB2EncodeCodec(const GSmartPointer<ZPCodec>& zp);
  ~JB2EncodeCodec();
  JB2EncodeCodec(const JB2EncodeCodec&) = delete;
  JB2EncodeCodec& operator=(const JB2EncodeCodec&) = delete;

  // Codes the whole record stream of `image`, start_of_image to end_of_image; does not
  // finish the coder. Raises "JB2Image.bad_number" for a size or position beyond its range,
  // "JB2Image.bad_parent_shape" for a cycle of parents, the subscript error for a glyph
  // index outside the image, and "ZPCodec.write_error".
  void encode_image(JB2Image& image);
  // The same for a page whose glyphs 0 … inherited − 1 are the first shapes of its
  // dictionary: the stream starts with the record that asks for them, and they enter the
  // library before the start record, never coded. 0 codes exactly as encode_image(image).
  void encode_image(JB2Image& image, int32_t inherited);
  // Codes every glyph of `image` into the library, in index order, as a dictionary stream:
  // start_of_image with the image's size, one library-only record per glyph (refined when it
  // has a parent, which must be an earlier glyph), end_of_image. Placements are ignored.
  // Raises as encode_image.
  void encode_dictionary(JB2Image& image);

  // Codes `value` in [low, high] with the number context whose root is `context`.
  // Raises "JB2Image.bad_number" (nothing coded) when value is outside the range,
  // "JB2Image.bad_numcontext" when the root names a cell that was never allocated.
  void code_number(int32_t value, int32_t low, int32_t high, uint32_t& context);
  // Clears every cell and the codec's own number contexts; next_cell() returns to 1.
  void reset_number_coder();
  [[nodiscard]] uint32_t next_cell() const { return next_cell_; }
  [[nodiscard]] uint32_t cell_capacity() const { return capacity_; }

  // Codes every pixel of `bitmap` (values 0 or 1) with the 10-bit template, top row
  // first. The rows are read a few at a time into the codec's own buffers, so the bitmap
  // is left as it is (a packed one stays packed). Raises "ZPCodec.write_error" and the
  // errors of GBitmapRowReader.
  void code_direct(GBitmap& bitmap);
  // Codes every pixel of `bitmap` with the 11-bit template over `reference` (may be the
  // same bitmap), aligned by the reference's library rectangle `rect`. Reads both as
  // code_direct does and raises as it.
  void code_refined(GBitmap& bitmap, GBitmap& reference, const JB2Rect& rect);

  // The 1024 direct and 2048 refinement contexts, for inspection.
  [[nodiscard]] const ZPContext* direct_contexts() const { return direct_ctx_; }
  [[nodiscard]] const ZPContext* refine_contexts() const { return refine_ctx_; }

 private:
  void code_record(int32_t type, int32_t glyph_index, const JB2Placement* placement);
  void code_start_of_image();
  void code_new_glyph(GBitmap* bitmap, const JB2Placement* placement);
  void code_refined_glyph(int32_t glyph_index, GBitmap* bitmap, const JB2Placement* placement);
  void code_glyph_copy(int32_t glyph_index, const JB2Placement& placement);
  void code_position(int32_t left, int32_t bottom, int32_t rows, int32_t columns);
  void encode_placement(const JB2Placement& placement);
  void encode_library_only(int32_t glyph_index);
  void start_library(JB2Image& image);
  void code_inherited_shapes(int32_t inherited);
  int32_t add_to_library(int32_t glyph_index, JB2Glyph& glyph);
  void check_reset();
  [[nodiscard]] bool is_in_library(int32_t glyph_index) const {
    return glyph_to_library_[glyph_index] >= 0;
  }
  uint32_t allocate_cell();

  GSmartPointer<ZPCodec> zp_;
  JB2Image* image_ = nullptr;

  // The rows of the bitmap being coded and of its reference, a few at a time.
  class RowRing;
  std::unique_ptr<RowRing> glyph_rows_;
  std::unique_ptr<RowRing> reference_rows_;

  // Number-coder cell pool: three parallel arrays indexed by cell number.
  ZPContext* cell_ctx_ = nullptr;
  uint32_t* cell_low_ = nullptr;
  uint32_t* cell_high_ = nullptr;
  GRawBuffer<ZPContext> cell_ctx_store_;
  GRawBuffer<uint32_t> cell_low_store_;
  GRawBuffer<uint32_t> cell_high_store_;
  uint32_t capacity_ = 0;
  uint32_t next_cell_ = 1;
  NumberContexts numbers_;

  ZPContext start_flag_ctx_ = 0;
  ZPContext new_row_ctx_ = 0;
  ZPContext direct_ctx_[1024] = {};
  ZPContext refine_ctx_[2048] = {};

  // Shape library.
  GVector<int32_t> glyph_to_library_;
  GVector<int32_t> library_to_glyph_;
  GVector<JB2Rect> library_rects_;

  // Position state, in page coordinates counted from 1.
  int32_t last_left_ = 0;
  int32_t last_right_ = 0;
  int32_t last_bottom_ = 0;
  int32_t row_left_ = 0;
  int32_t row_bottom_ = 0;
  int32_t recent_bottoms_[3] = {0, 0, 0};
  int32_t recent_pos_ = 0;
  bool start_seen_ = false;
};
