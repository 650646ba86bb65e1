// encode_page: quillo's options mapped onto the page pipeline, and the output document.
#include "PageEncoder.h"

#include <memory>

#include "ByteStream.h"
#include "GURL.h"
#include "IFFByteStream.h"
#include "JB2Image.h"
#include "OutputFile.h"
#include "PageFormats.h"
#include "PageInfo.h"
#include "PageReader.h"

PageSettings page_settings(const EncoderOptions& options) {
  PageSettings settings;
  settings.loss_level = options.loss_level;
  settings.dpi = options.dpi;
  // Any non-zero value, not just 1, makes options.dpi win over a resolution stated in the file.
  settings.dpi_given = options.dpi_given != 0;
  settings.verbose = options.verbose;
  return settings;
}

// The reader and PageSettings arguments select the PagePipeline overload, so this does not call
// itself.
AnalysedPage analyse_page(const GSmartPointer<ByteStream>& input, const EncoderOptions& options) {
  return analyse_page(open_page_reader(input), page_settings(options));
}

AnalysedPage find_page_components(const GSmartPointer<ByteStream>& input,
                                  const EncoderOptions& options) {
  return find_page_components(open_page_reader(input), page_settings(options));
}

void tune_page(AnalysedPage& page, const EncoderOptions& options) {
  tune_page(page, page_settings(options));
}

// page.image must be set, as it is dereferenced unchecked.
void write_document(const GSmartPointer<ByteStream>& output, const AnalysedPage& page,
                    int32_t dpi) {
  GSmartPointer<IFFByteStream> iff = IFFByteStream::make(output);
  // The FORM stays open around INFO and Sjbz, so two end_chunk calls follow the image data: Sjbz
  // closes first, then FORM.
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
  // Created only after analysis, so unreadable or empty input raises before any temporary file
  // exists.
  OutputFile output(output_url);
  // page.dpi may differ from options.dpi: without "-dpi", a file stating 200 and 201 gives 401 / 2
  // = 200.
  write_document(output.stream(), page, page.dpi);
  // If writing raises, this is skipped and the destructor discards the temporary file.
  output.commit();
}
