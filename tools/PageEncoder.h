// encode_page: one input image in, one single-page DjVu document out.
#pragma once

#include <cstdint>

#include "GSmartPointer.h"

class ByteStream;
class GURL;
class JB2Image;
struct PageFacts;

struct EncoderOptions {
  int32_t dpi = 300;       // stored in INFO; scales the component thresholds
  int32_t dpi_given = 0;   // non-zero: "-dpi" was given, the TIFF resolution is ignored
  int32_t loss_level = 0;  // 0 lossless, 1 lossless after speck removal, 2…200 lossy
  bool verbose = false;    // print the statistics lines
};

// The page after analysis and tuning, ready to be written.
struct AnalysedPage {
  GSmartPointer<JB2Image> image;
  int32_t width = 0;
  int32_t height = 0;
  int32_t dpi = 0;  // the resolution in force (effective_dpi)
};

// The resolution the page is encoded with: "-dpi" when given, else the file's resolution
// when it states one, else options.dpi. Prints "quillo: X- and Y-resolution do not match"
// when the file's two fields differ (also with "-dpi").
[[nodiscard]] int32_t effective_dpi(const PageFacts& facts, const EncoderOptions& options);

// Reads a TIFF or bitmap page from `input`, finds its components and tunes the shapes;
// prints the first three statistics lines and, after tuning, the fourth.
AnalysedPage analyse_page(const GSmartPointer<ByteStream>& input, const EncoderOptions& options);
// The first half of analyse_page: reads the page and runs the component steps (speck
// removal when options.loss_level > 0), leaving one glyph and one placement per component
// and no parents; prints the first three statistics lines.
AnalysedPage find_page_components(const GSmartPointer<ByteStream>& input,
                                  const EncoderOptions& options);
// The second half: the lossless or lossy tuning for options.loss_level at the page's
// resolution, then the fourth statistics line.
void tune_page(AnalysedPage& page, const EncoderOptions& options);

// Writes "AT&T", FORM:DJVU with INFO and Sjbz onto a stream that can seek backwards.
void write_document(const GSmartPointer<ByteStream>& output, const AnalysedPage& page, int32_t dpi);

// Reads the input (standard input or another stream that cannot seek is copied to a temporary
// file first), analyses and tunes it, and only then writes the document through an OutputFile.
// Raises GException on any failure; a failed run leaves the output as it was.
void encode_page(const GURL& input, const GURL& output, const EncoderOptions& options);
