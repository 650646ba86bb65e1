// encode_page: one input image in, one single-page DjVu document out.
#pragma once

#include <cstdint>

#include "GSmartPointer.h"
#include "PagePipeline.h"

class ByteStream;
class GURL;

struct EncoderOptions {
  int32_t dpi = 300;       // stored in INFO; scales the component thresholds
  int32_t dpi_given = 0;   // non-zero: "-dpi" was given, the TIFF resolution is ignored
  int32_t loss_level = 0;  // 0 lossless, 1 lossless after speck removal, 2…200 lossy
  bool verbose = false;    // print the statistics lines
};

// quillo's options as the page pipeline takes them.
[[nodiscard]] PageSettings page_settings(const EncoderOptions& options);

// The pipeline's steps on the first image of a TIFF or bitmap page read from `input`, with
// quillo's options (see PagePipeline).
[[nodiscard]] AnalysedPage analyse_page(const GSmartPointer<ByteStream>& input,
                                        const EncoderOptions& options);
[[nodiscard]] AnalysedPage find_page_components(const GSmartPointer<ByteStream>& input,
                                                const EncoderOptions& options);
void tune_page(AnalysedPage& page, const EncoderOptions& options);

// Writes "AT&T", FORM:DJVU with INFO and Sjbz onto a stream that can seek backwards.
void write_document(const GSmartPointer<ByteStream>& output, const AnalysedPage& page, int32_t dpi);

// Reads the input (standard input or another stream that cannot seek is copied to a temporary
// file first), analyses and tunes it, and only then writes the document through an OutputFile.
// Raises GException on any failure; a failed run leaves the output as it was.
void encode_page(const GURL& input, const GURL& output, const EncoderOptions& options);
