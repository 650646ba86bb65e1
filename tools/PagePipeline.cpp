// PagePipeline: the resolution in force, runs from any reader, components, tuning.
#include "PagePipeline.h"

#include <optional>
#include <utility>

#include "ByteStream.h"
#include "ComponentImage.h"
#include "DjVuMessage.h"
#include "GException.h"
#include "JB2Image.h"
#include "PageReader.h"
#include "ShapeTuning.h"

namespace {

// A document of an empty page is one that decoders refuse to open.
void refuse_empty_page(const PageFacts& facts) {
  if (facts.width == 0 || facts.height == 0) G_THROW("Page is empty (its width or height is 0)");
}

// Every row becomes runs as it arrives, so the page is never held as pixels.
class PageRunSink : public PageSink {
 public:
  explicit PageRunSink(ComponentImage& image) : PageSink(image.width()), image_(image) {}
  void take_pixel_row(int32_t r, const unsigned char* pixels) override {
    image_.add_runs_from_row(pixels, sink_width(), r, 0);
  }
  void take_bit_row(int32_t r, const unsigned char* bits) override {
    image_.add_runs_from_bits(bits, sink_width(), r, 0);
  }
  void take_run_row(int32_t r, const BlackRun* runs, size_t count) override {
    for (size_t i = 0; i < count; i++) image_.add_run(r, runs[i].first, runs[i].last, 0);
  }

 private:
  ComponentImage& image_;
};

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

int32_t effective_dpi(const PageFacts& facts, const PageSettings& settings) {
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
  if (settings.dpi_given || (!x && !y)) return settings.dpi;
  // Both values lie below 65536, so neither the sum nor its truncation can overflow.
  if (x && y) return static_cast<int32_t>(*x + *y) / 2;
  return static_cast<int32_t>(x ? *x : *y);
}

void read_page_runs(PageReader& reader, ComponentImage& image, int32_t dpi) {
  image.reset(reader.facts().width, reader.facts().height, dpi);
  PageRunSink sink(image);
  reader.read(sink);
}

AnalysedPage analyse_page(std::unique_ptr<PageReader> reader, const PageSettings& settings) {
  AnalysedPage page = find_page_components(std::move(reader), settings);
  tune_page(page, settings);
  return page;
}

AnalysedPage find_page_components(std::unique_ptr<PageReader> reader,
                                  const PageSettings& settings) {
  refuse_empty_page(reader->facts());
  const int32_t dpi = effective_dpi(reader->facts(), settings);
  ComponentImage image;
  read_page_runs(*reader, image, dpi);
  reader.reset();
  if (settings.verbose) print_error_format("%s\t%d", ERR_MSG("quillo.runs"), image.run_count());
  image.label_runs();
  image.build_components();
  if (settings.verbose)
    print_error_format("%s\t%d", ERR_MSG("quillo.ccs_before"), image.component_count());
  if (settings.loss_level > 0) image.erase_specks();
  image.regroup_components();
  image.order_for_reading();
  if (settings.verbose)
    print_error_format("%s\t%d", ERR_MSG("quillo.ccs_after"), image.component_count());

  AnalysedPage page;
  page.image = image.make_jb2_image();
  page.width = image.width();
  page.height = image.height();
  page.dpi = dpi;
  image.clear_arrays();
  return page;
}

void tune_page(AnalysedPage& page, const PageSettings& settings) {
  if (settings.loss_level > 1)
    tune_lossy(*page.image, page.dpi, settings.loss_level);
  else
    tune_lossless(*page.image);
  if (settings.verbose) print_shape_statistics(*page.image);
}
