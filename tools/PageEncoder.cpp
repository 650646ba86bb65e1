// encode_page: input, component analysis, tuning, and only then the output document.
#include "PageEncoder.h"

#include <optional>

#include "ByteStream.h"
#include "ComponentImage.h"
#include "DjVuMessage.h"
#include "GBitmap.h"
#include "GException.h"
#include "GURL.h"
#include "IFFByteStream.h"
#include "JB2Image.h"
#include "OutputFile.h"
#include "PageInfo.h"
#include "PageReader.h"
#include "ShapeTuning.h"
#include "TiffInput.h"

namespace {

// A document of an empty page is one that decoders refuse to open.
void refuse_empty_page(int32_t width, int32_t height) {
  if (width == 0 || height == 0) G_THROW("Page is empty (its width or height is 0)");
}

// Turns each row of a bitmap file into runs as it is read, so the page is never held as one
// byte per pixel: the runs are those of the whole bitmap, in another order.
class PageRunSink : public GBitmapRowSink {
 public:
  PageRunSink(ComponentImage& image, int32_t dpi) : image_(image), dpi_(dpi) {}
  void begin(int rows, int columns) override {
    refuse_empty_page(columns, rows);
    image_.reset(columns, rows, dpi_);
    columns_ = columns;
  }
  void take_row(int r, const unsigned char* pixels) override {
    image_.add_runs_from_row(pixels, columns_, r, 0);
  }
  [[nodiscard]] bool takes_bit_rows() const override { return true; }
  void take_bit_row(int r, const unsigned char* bits) override {
    image_.add_runs_from_bits(bits, columns_, r, 0);
  }

 private:
  ComponentImage& image_;
  int32_t dpi_;
  int columns_ = 0;
};

// Bitmap files state no resolution.
int32_t load_bitmap_page(ComponentImage& image, ByteStream& input, const EncoderOptions& options) {
  const int32_t dpi = effective_dpi(PageFacts{}, options);
  PageRunSink sink(image, dpi);
  GBitmap::scan(input, sink);
  return dpi;
}

int32_t load_tiff_page(ComponentImage& image, const GSmartPointer<ByteStream>& input,
                       const EncoderOptions& options) {
  TiffReader reader(input);
  refuse_empty_page(reader.facts().width, reader.facts().height);
  const int32_t dpi = effective_dpi(reader.facts(), options);
  reader.read_runs(image, dpi);
  return dpi;
}

// Glyphs with a bitmap, and of those the ones with a parent.
void print_shape_statistics(JB2Image& jimg) {
  int with_bitmap = 0;
  int with_parent = 0;
  for (int i = 0; i < jimg.glyph_count(); i++) {
    const JB2Glyph& glyph = jimg.glyph(i);
    if (glyph.bitmap == nullptr) continue;
    with_bitmap++;
    if (glyph.parent >= 0) with_parent++;
  }
  print_error_format("%s\t%d\t%d", ERR_MSG("quillo.shapes"), with_bitmap, with_parent);
}

// A resolution the INFO record can hold: at least 1 and at most 65535 once truncated.
bool usable_resolution(float value) { return value >= 1.0f && value < 65536.0f; }

}  // namespace

int32_t effective_dpi(const PageFacts& facts, const EncoderOptions& options) {
  std::optional<float> x = facts.x_resolution;
  std::optional<float> y = facts.y_resolution;
  // libtiff reads a missing half of the pair as 0: then the other field stands alone.
  if (x && y && *y == 0 && usable_resolution(*x)) y.reset();
  if (x && y && *x == 0 && usable_resolution(*y)) x.reset();
  bool warned = false;
  for (std::optional<float>* field : {&x, &y}) {
    if (!*field || usable_resolution(**field)) continue;
    if (!warned)
      error_printf("quillo: resolution %g in the file is not usable and is ignored\n",
                   static_cast<double>(**field));
    warned = true;
    field->reset();
  }
  if (x && y && *x != *y) error_printf("quillo: X- and Y-resolution do not match\n");
  if (options.dpi_given != 0 || (!x && !y)) return options.dpi;
  // Both values lie below 65536, so neither the sum nor its truncation can overflow.
  if (x && y) return static_cast<int32_t>(*x + *y) / 2;
  return static_cast<int32_t>(x ? *x : *y);
}

AnalysedPage analyse_page(const GSmartPointer<ByteStream>& input, const EncoderOptions& options) {
  AnalysedPage page = find_page_components(input, options);
  tune_page(page, options);
  return page;
}

AnalysedPage find_page_components(const GSmartPointer<ByteStream>& input,
                                  const EncoderOptions& options) {
  ComponentImage image;
  const int32_t dpi = looks_like_tiff(*input) ? load_tiff_page(image, input, options)
                                              : load_bitmap_page(image, *input, options);
  if (options.verbose) print_error_format("%s\t%d", ERR_MSG("quillo.runs"), image.run_count());

  image.label_runs();
  image.build_components();
  if (options.verbose)
    print_error_format("%s\t%d", ERR_MSG("quillo.ccs_before"), image.component_count());
  if (options.loss_level > 0) image.erase_specks();
  image.regroup_components();
  image.order_for_reading();
  if (options.verbose)
    print_error_format("%s\t%d", ERR_MSG("quillo.ccs_after"), image.component_count());

  AnalysedPage page;
  page.image = image.make_jb2_image();
  page.width = image.width();
  page.height = image.height();
  page.dpi = dpi;
  image.clear_arrays();
  return page;
}

void tune_page(AnalysedPage& page, const EncoderOptions& options) {
  if (options.loss_level > 1)
    tune_lossy(*page.image, page.dpi, options.loss_level);
  else
    tune_lossless(*page.image);
  if (options.verbose) print_shape_statistics(*page.image);
}

void write_document(const GSmartPointer<ByteStream>& output, const AnalysedPage& page,
                    int32_t dpi) {
  GSmartPointer<IFFByteStream> iff = IFFByteStream::make(output);
  iff->begin_chunk("FORM:DJVU", true);

  GSmartPointer<PageInfo> info = PageInfo::make();
  info->width = page.width;
  info->height = page.height;
  info->dpi = dpi;
  iff->begin_chunk("INFO", false);
  info->encode(*iff->as_stream());
  iff->end_chunk();

  iff->begin_chunk("Sjbz", false);
  page.image->encode_to(iff->as_stream());
  iff->end_chunk();
  iff->end_chunk();
  output->flush();
}

void encode_page(const GURL& input_url, const GURL& output_url, const EncoderOptions& options) {
  AnalysedPage page;
  {
    // The input is closed before the output is created.
    const GSmartPointer<ByteStream> input = open_seekable_url(input_url);
    page = analyse_page(input, options);
  }
  OutputFile output(output_url);
  write_document(output.stream(), page, page.dpi);
  output.commit();
}
