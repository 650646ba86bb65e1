// BookEncoder: groups of pages analysed side by side, their dictionary, their pages coded
// side by side.
#include "BookEncoder.h"

#include <mutex>
#include <string>

#include "BufferStream.h"
#include "ByteStream.h"
#include "GException.h"
#include "GString.h"
#include "GThreads.h"
#include "JB2Image.h"
#include "PageInfo.h"
#include "SharedShapes.h"

namespace {

// The failure of page `number`, naming the page and its file, with the original message
// nested after it (its first line; further lines follow as they were).
[[noreturn]] void raise_page_failure(const GException& failure, int32_t number, const GURL& url) {
  const std::string original = failure.message();
  const size_t line_end = original.find('\n');
  std::string text = std::string(G_KEY_MARKER) + "quillo-book.page_failed\t" +
                     std::to_string(number) + "\t" + url.leaf_decoded().c_str() + "\v" +
                     original.substr(0, line_end);
  if (line_end != std::string::npos) text += original.substr(line_end);
  GException::raise(GException(text.c_str(), failure.source_file(), failure.source_line()));
}

std::vector<uint8_t> coded_bytes(
    const std::function<void(const GSmartPointer<ByteStream>&)>& code) {
  const GSmartPointer<BufferStream> buffer = BufferStream::make();
  code(buffer);
  return buffer->take_bytes();
}

struct AnalysedGroupPage {
  GroupPage shapes;
  int32_t width = 0;
  int32_t height = 0;
  int32_t dpi = 0;
  int32_t components = 0;
};

class GroupEncoder {
 public:
  GroupEncoder(const std::vector<GURL>& pages, const BookSettings& settings,
               const BookListener& listener)
      : pages_(pages), settings_(settings), listener_(listener) {}

  // Pages first … end − 1 as one group, appended to `components`.
  void encode_group(int32_t first, int32_t end, std::vector<DocumentComponent>& components) {
    const int32_t count = end - first;
    std::vector<AnalysedGroupPage> group(static_cast<size_t>(count));
    run_each_in_parallel(count, settings_.threads,
                         [&](int32_t i) { analyse(first + i, group[static_cast<size_t>(i)]); });

    std::vector<GroupPage*> shapes;
    for (AnalysedGroupPage& page : group) shapes.push_back(&page.shapes);
    // Lossy pages are classified on their own and share nothing yet.
    const ShapeDictionary dictionary =
        settings_.page.loss_level > 1 ? ShapeDictionary() : build_shape_dictionary(shapes);
    std::string dictionary_id;
    if (!dictionary.is_empty()) {
      dictionary_count_++;
      dictionary_id = dictionary_component_id(dictionary_count_, page_count());
      components.push_back(make_dictionary_component(
          dictionary_id, coded_bytes([&](const GSmartPointer<ByteStream>& out) {
            dictionary.image->encode_dictionary_to(out);
          })));
    }

    std::vector<DocumentComponent> coded(static_cast<size_t>(count));
    std::vector<PageReport> reports(static_cast<size_t>(count));
    run_each_in_parallel(count, settings_.threads, [&](int32_t i) {
      code(first + i, group[static_cast<size_t>(i)], dictionary, dictionary_id,
           coded[static_cast<size_t>(i)], reports[static_cast<size_t>(i)]);
    });
    for (int32_t i = 0; i < count; i++) {
      components.push_back(std::move(coded[static_cast<size_t>(i)]));
      if (listener_.page_coded) listener_.page_coded(reports[static_cast<size_t>(i)]);
    }
  }

 private:
  [[nodiscard]] int32_t page_count() const { return static_cast<int32_t>(pages_.size()); }

  void analyse(int32_t index, AnalysedGroupPage& out) {
    try {
      EncoderOptions options = settings_.page;
      options.verbose = false;
      AnalysedPage page;
      {
        const GSmartPointer<ByteStream> input =
            open_seekable_url(pages_[static_cast<size_t>(index)]);
        page = find_page_components(input, options);
      }
      out.width = page.width;
      out.height = page.height;
      out.dpi = page.dpi;
      out.components = page.image->glyph_count();
      out.shapes = make_group_page(page.image);
    } catch (const GException& failure) {
      raise_page_failure(failure, index + 1, pages_[static_cast<size_t>(index)]);
    }
    if (listener_.page_analysed) {
      const std::lock_guard<std::mutex> guard(progress_lock_);
      listener_.page_analysed(++analysed_, page_count());
    }
  }

  void code(int32_t index, AnalysedGroupPage& page, const ShapeDictionary& dictionary,
            const std::string& dictionary_id, DocumentComponent& component, PageReport& report) {
    try {
      PageAgainstDictionary tuned;
      if (settings_.page.loss_level > 1) {
        // Lossy pages are classified on their own and share nothing.
        AnalysedPage alone{page.shapes.image, page.width, page.height, page.dpi};
        page.shapes.image = nullptr;
        EncoderOptions options = settings_.page;
        options.verbose = false;
        tune_page(alone, options);
        tuned.image = alone.image;
      } else {
        tuned = tune_page_against(page.shapes, dictionary);
      }
      GSmartPointer<PageInfo> info = PageInfo::make();
      info->width = page.width;
      info->height = page.height;
      info->dpi = page.dpi;
      const std::vector<uint8_t> sjbz = coded_bytes([&](const GSmartPointer<ByteStream>& out) {
        tuned.image->encode_to(out, tuned.inherited);
      });
      component = make_page_component(page_component_id(index + 1, page_count()), *info,
                                      tuned.inherited > 0 ? dictionary_id : std::string(), sjbz);
      report.number = index + 1;
      report.width = page.width;
      report.height = page.height;
      report.dpi = page.dpi;
      report.components = page.components;
      report.dictionary_shapes = tuned.inherited;
      report.bytes = 12 + component.chunks.size();
    } catch (const GException& failure) {
      raise_page_failure(failure, index + 1, pages_[static_cast<size_t>(index)]);
    }
  }

  const std::vector<GURL>& pages_;
  const BookSettings& settings_;
  const BookListener& listener_;
  int32_t dictionary_count_ = 0;
  std::mutex progress_lock_;
  int32_t analysed_ = 0;
};

}  // namespace

std::vector<DocumentComponent> encode_book(const std::vector<GURL>& pages,
                                           const BookSettings& settings,
                                           const BookListener& listener) {
  std::vector<DocumentComponent> components;
  GroupEncoder encoder(pages, settings, listener);
  const auto count = static_cast<int32_t>(pages.size());
  const int32_t group = settings.pages_per_dictionary > 0 ? settings.pages_per_dictionary : count;
  for (int32_t first = 0; first < count; first += group)
    encoder.encode_group(first, first + group < count ? first + group : count, components);
  return components;
}
