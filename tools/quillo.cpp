// quillo: encodes one bitonal page image into a single-page DjVu document.
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "ByteStream.h"
#include "CommandLine.h"
#include "DjVuMessage.h"
#include "GContainer.h"
#include "GException.h"
#include "GString.h"
#include "GURL.h"
#include "PageEncoder.h"

namespace {

// Collects options and two file names from the command line and hands them to encode_page, which
// does the whole job. parse_arguments passes each argument that is no option to take_file_name, so
// the first becomes the input and the second the output, with options allowed anywhere around
// them. A GException from parsing or encoding is reported and gives exit status 1.
constexpr const char* usage_text =
    "Simple ZeVaViderid encoder\n"
    "\n"
    "Usage: quillot [options] <input-pbm-or-tiff> <output-djvu>\n"
    "Options are:\n"
    " -verbose        Displays additional messages.\n"
    " -dpi <n>        Specify image resolution (default 300).\n"
    " -clean          Cleanup image by remove small flyspecs.\n"
    " -lossy          Lossy compression (implies -clean as well)\n"
    " -losslevel <n>  Loss factor (implies -lossy, default 100)\n"
    "Encoding is lossless unless a lossy options is selected.\n";

[[noreturn]] void show_usage() { ::show_usage(usage_text); }

// Adds this program's usage text to the shared parser; without the leading :: the call would find
// this three-argument function and not compile.
int32_t parse_bounded_number(const GStringUTF8& argument, long low, long high) {
  return ::parse_bounded_number(argument, low, high, usage_text);
}

// Fills the first empty slot of input and output; a third file name is a usage error.
void take_file_name(const GStringUTF8& name, GURL& input, GURL& output) {
  // Emptiness is the only sign of a free slot, so a name that yields an empty URL leaves its slot
  // to the next name.
  if (input.is_empty())
    input = GURL::from_utf8_path(name);
  else if (output.is_empty())
    output = GURL::from_utf8_path(name);
  else
    show_usage();
}

void parse_arguments(const GVector<GStringUTF8>& arguments, EncoderOptions& options, GURL& input,
                     GURL& output) {
  const int count = arguments.size();
  for (int j = 1; j < count; j++) {
    const GStringUTF8& argument = arguments[j];
    const bool has_value = j + 1 < count;
    if (argument == "-dpi" && has_value) {
      options.dpi = parse_bounded_number(arguments[++j], 25, 1200);
      options.dpi_given = options.dpi;
    } else if (argument == "-losslevel" && has_value) {
      options.loss_level = parse_bounded_number(arguments[++j], 0, 200);
    } else if (argument == "-losslevel") {
      // Catches -losslevel as the last argument, before the mode lookup below gets to see it.
      show_usage();
    } else if (const int32_t level = loss_level_of_mode(argument); level >= 0) {
      // Overwrites the level of an earlier loss option, so the last one on the line counts.
      options.loss_level = level;
    } else if (argument == "-verbose" || argument == "-v") {
      options.verbose = true;
    } else if (argument.length() >= 2 && argument.at(0) == '-') {
      show_usage();
    } else {
      // A lone "-" also ends up here, as the option test above asks for at least two characters.
      take_file_name(argument, input, output);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  set_program_name(argv[0]);

  const GVector<GStringUTF8> arguments = utf8_arguments(argc, argv);

  try {
    EncoderOptions options;
    GURL input;
    GURL output;
    parse_arguments(arguments, options, input, output);
    // Covers a missing name as well as one that gave an empty URL; a surplus name was already
    // refused during parsing.
    if (input.is_empty() || output.is_empty()) show_usage();
    encode_page(input, output, options);
  } catch (const GException& failure) {
    print_report(failure);
    std::exit(1);
  }
  return 0;
}
