// quillo-book: encodes page images into one bundled multi-page DjVu document whose recurring
// shapes live in shared dictionaries.
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <utility>
#include <vector>

#include "BookEncoder.h"
#include "BundledDocument.h"
#include "ByteStream.h"
#include "CommandLine.h"
#include "DjVuMessage.h"
#include "GContainer.h"
#include "GException.h"
#include "GString.h"
#include "GThreads.h"
#include "GURL.h"
#include "OutputFile.h"

namespace {

// Turns the command line into book settings, page files and an output, then encodes the pages into
// a document writer and saves the result. parse_arguments gathers everything in one CommandLine,
// from which make_listener derives the progress callbacks that encode_book is given. Usage errors
// leave through show_usage, which does not return. A GException from parsing, encoding or writing
// is reported in main and ends the program with status 1.
constexpr const char* usage_text =
    "Bundled multi-page encoder\n"
    "\n"
    "Usage: quillo-book [options] -o <output-djvu> <page-image>...\n"
    "Options are:\n"
    " -verbose             Displays statistics for every page.\n"
    " -dpi <n>             Specify image resolution (default 300).\n"
    " -lossless            Lossless compression (the default).\n"
    " -clean               Cleanup image by remove small flyspecs.\n"
    " -lossy               Lossy compression (implies -clean as well)\n"
    " -losslevel <n>       Loss factor (implies -lossy, default 100)\n"
    " -pages-per-dict <n>  Pages sharing one dictionary (default 10, 0: the whole book).\n"
    " -refine              Lossless pages refine similar shapes shared by several pages.\n"
    " -j <n>               Pages encoded side by side (default: the processors available).\n"
    " -o <file>            The output document; - writes it to standard output.\n"
    "Every image of a multi-page TIFF file is a page. Encoding is lossless unless a lossy\n"
    "option is selected.\n";

constexpr long kMaxThreads = 256;
constexpr long kMaxPagesPerDictionary = 65535;

// The leading :: is needed: inside this namespace the plain name finds this function first and
// hides the shared one that takes the text.
[[noreturn]] void show_usage() { ::show_usage(usage_text); }

// An empty value is refused too: it would read as 0.
int32_t parse_bounded_number(const GStringUTF8& argument, long low, long high) {
  if (argument.length() == 0) show_usage();
  return ::parse_bounded_number(argument, low, high, usage_text);
}

struct CommandLine {
  BookSettings settings;
  bool verbose = false;
  GURL output;
  // Tells whether the last -o gave a usable path; an -o whose value yields an empty URL resets it
  // to false.
  bool has_output = false;
  std::vector<GURL> pages;
};

CommandLine parse_arguments(const GVector<GStringUTF8>& arguments) {
  CommandLine line;
  // Set before the options are read, so that -j can replace it. The minimum holds the default to
  // the same limit as -j: 400 processors give 256 threads.
  line.settings.threads = static_cast<int32_t>(std::min<long>(usable_processors(), kMaxThreads));
  PageSettings& options = line.settings.page;
  const int count = arguments.size();
  for (int j = 1; j < count; j++) {
    const GStringUTF8& argument = arguments[j];
    // An option at the very end of the line fails this test, skips the branch that would read its
    // value and so never indexes past the last argument.
    const bool has_value = j + 1 < count;
    if (argument == "-dpi" && has_value) {
      // The increment consumes the value: for "-dpi 600 scan.tif" j goes from 1 to 2 here and the
      // loop's own step moves it to 3, the page name.
      options.dpi = parse_bounded_number(arguments[++j], 25, 1200);
      // Keeps an explicit "-dpi 300" distinguishable from the default of the same value.
      options.dpi_given = true;
    } else if (argument == "-losslevel" && has_value) {
      options.loss_level = parse_bounded_number(arguments[++j], 0, 200);
    } else if (argument == "-pages-per-dict" && has_value) {
      line.settings.pages_per_dictionary =
          parse_bounded_number(arguments[++j], 0, kMaxPagesPerDictionary);
    } else if (argument == "-j" && has_value) {
      line.settings.threads = parse_bounded_number(arguments[++j], 1, kMaxThreads);
    } else if (argument == "-o" && has_value) {
      line.output = GURL::from_utf8_path(arguments[++j]);
      line.has_output = !line.output.is_empty();
    } else if (argument == "-refine") {
      line.settings.refine_from_similar = true;
    } else if (const int32_t level = loss_level_of_mode(argument); level >= 0) {
      // Level 0 is valid, so only a negative result means that the argument names no mode. The
      // last loss option wins: -lossy after "-losslevel 50" overwrites the 50.
      options.loss_level = level;
    } else if (argument == "-verbose" || argument == "-v") {
      line.verbose = true;
    } else if (argument.length() >= 2 && argument.at(0) == '-') {
      show_usage();  // unknown option, or an option without its value
    } else {
      // A lone "-" is too short for the option test above and arrives here as a page path. Pages
      // keep their command line order.
      const GURL page = GURL::from_utf8_path(argument);
      if (page.is_empty()) show_usage();
      line.pages.push_back(page);
    }
  }
  // Tested after the loop because -o may stand before, between or after the pages.
  if (!line.has_output || line.pages.empty()) show_usage();
  return line;
}

// Sets a callback only when its output is wanted and leaves the other members at their defaults.
// The lambdas capture nothing, so the listener does not depend on the lifetime of line.
BookListener make_listener(const CommandLine& line) {
  BookListener listener;
  // Descriptor 2 is standard error. The progress line rewrites itself with control characters,
  // which would clutter a log file, so it is shown on a terminal only.
  if (isatty(2) == 1)
    listener.page_analysed = [](int32_t done, int32_t page_count) {
      error_printf("\rpage %d of %d", static_cast<int>(done), static_cast<int>(page_count));
      // After the last page the cursor returns to the first column and the escape sequence erases
      // the line, leaving it free for later messages.
      if (done == page_count) error_printf("\r\033[K");
    };
  if (line.verbose)
    listener.page_coded = [](const PageReport& page) {
      // The casts make each argument match its conversion, since a variadic call does not check or
      // adapt the integer types.
      error_printf(
          "page %d: %d x %d pixels, %d dpi, %d components, %d dictionary shapes, %lu bytes\n",
          static_cast<int>(page.number), static_cast<int>(page.width),
          static_cast<int>(page.height), static_cast<int>(page.dpi),
          static_cast<int>(page.components), static_cast<int>(page.dictionary_shapes),
          static_cast<unsigned long>(page.bytes));
    };
  return listener;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // The page-sized buffers of reading a page (its runs) go back to the system when freed,
  // while smaller ones stay in the heap for the next page instead of being mapped and faulted
  // in anew each time. Left to itself, the allocator raises this threshold after the first
  // page-sized buffer and then keeps those in each thread's heap, which a long book grows far
  // beyond what one group needs.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
#endif
  std::setlocale(LC_ALL, "");
  set_program_name(argv[0]);
  // Created here, before any worker thread may print.
  (void)error_stream();

  const GVector<GStringUTF8> arguments = utf8_arguments(argc, argv);

  try {
    const CommandLine line = parse_arguments(arguments);
    BundledDocumentWriter document;
    encode_book(line.pages, line.settings, make_listener(line), document);
    const size_t component_count = document.component_count();
    // Every page is encoded before the output is opened; it reaches its name only whole.
    OutputFile output(line.output);
    const size_t bytes = document.write_to(output.stream());
    output.commit();
    if (line.verbose)
      error_printf("document: %d components, %lu bytes\n", static_cast<int>(component_count),
                   static_cast<unsigned long>(bytes));
  } catch (const GException& failure) {
    print_report(failure);
    std::exit(1);
  }
  return 0;
}
