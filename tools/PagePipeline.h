// PagePipeline: one page from its reader to a tuned JB2 image, for every front end.
#pragma once

#include <cstdint>
#include <memory>

#include "GSmartPointer.h"

class ComponentImage;
class JB2Image;
class PageReader;
struct PageFacts;

// How a page is analysed; a front end maps its own options onto these.
struct PageSettings {
  int32_t loss_level = 0;  // 0 lossless, 1 lossless after speck removal, 2…200 lossy
  int32_t dpi = 300;       // the resolution unless the file states a usable one
  bool dpi_given = false;  // dpi holds even when the file states a resolution
  bool verbose = false;    // print the statistics lines ("quillo.runs" and the others)
};

// The page after analysis and tuning, ready to be written.
struct AnalysedPage {
  GSmartPointer<JB2Image> image;
  int32_t width = 0;
  int32_t height = 0;
  int32_t dpi = 0;  // the resolution in force (effective_dpi)
};

// The resolution the page is encoded with: settings.dpi when given, else the file's
// resolution when it states a usable one (1 … 65535 once truncated; the mean of the two
// fields, or the one field there is), else settings.dpi. An unusable field is ignored with
// the warning "quillo: resolution <value> in the file is not usable and is ignored"; two
// usable fields that differ print "quillo: X- and Y-resolution do not match" (also when
// dpi is given).
[[nodiscard]] int32_t effective_dpi(const PageFacts& facts, const PageSettings& settings);

// Resets `image` to the reader's page at `dpi` and fills it with the page's black runs.
// Raises the page size errors of ComponentImage::reset before any row is read, then the
// reader's messages.
void read_page_runs(PageReader& reader, ComponentImage& image, int32_t dpi);

// Reads the page, finds its components and tunes the shapes: find_page_components, then
// tune_page.
[[nodiscard]] AnalysedPage analyse_page(std::unique_ptr<PageReader> reader,
                                        const PageSettings& settings);
// The first half of analyse_page: reads the page (the reader is released as soon as the
// page is read) and runs the component steps (speck removal when loss_level > 0), leaving
// one glyph and one placement per component and no parents; with verbose, prints the first
// three statistics lines. Raises "Page is empty (its width or height is 0)" before any row
// is read, and every failure of the steps.
[[nodiscard]] AnalysedPage find_page_components(std::unique_ptr<PageReader> reader,
                                                const PageSettings& settings);
// The second half: the lossless or lossy tuning for loss_level at the page's resolution;
// with verbose, the fourth statistics line.
void tune_page(AnalysedPage& page, const PageSettings& settings);
