// BookEncoder: groups of pages analysed side by side, their dictionary, their pages coded
// side by side.
#include "BookEncoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "BufferStream.h"
#include "ByteStream.h"
#include "GException.h"
#include "GString.h"
#include "GThreads.h"
#include "JB2Image.h"
#include "LossyShapes.h"
#include "PageFormats.h"
#include "PageInfo.h"
#include "ShapePrototypes.h"
#include "SharedShapes.h"

namespace {

// A file that can be opened again for each of its pages ("-" is standard input).
bool is_regular_file(const GURL& url) {
  if (url.leaf() == "-") return false;
  struct stat info;
  return stat(url.to_native_path().c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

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

// One page of the book: image `image` of file `file`; `held` keeps a file that can be read
// only once (standard input, a pipe), whose pages are then read one at a time.
struct PageSource {
  size_t file = 0;
  int32_t image = 0;
  GSmartPointer<ByteStream> held;
};

struct AnalysedGroupPage {
  GroupPage shapes;
  int32_t width = 0;
  int32_t height = 0;
  int32_t dpi = 0;
  int32_t components = 0;
};

class GroupEncoder {
 public:
  GroupEncoder(const std::vector<GURL>& files, const BookSettings& settings,
               const BookListener& listener)
      : files_(files), settings_(settings), listener_(listener) {}

  // Counts the pages of every file; returns the page count.
  int32_t list_pages() {
    for (size_t f = 0; f < files_.size(); f++) {
      try {
        GSmartPointer<ByteStream> stream = open_seekable_url(files_[f]);
        const bool regular = is_regular_file(files_[f]);
        const int32_t images = count_pages(stream);
        for (int32_t image = 0; image < images; image++)
          pages_.push_back(PageSource{f, image, regular ? nullptr : stream});
      } catch (const GException& failure) {
        raise_page_failure(failure, page_count() + 1, files_[f]);
      }
    }
    return page_count();
  }

  // Encodes the pages in groups of `group_size` (the last one may be shorter), appending each
  // group's dictionary and pages to `document`. The next group's pages are analysed while
  // this group's are coded, queued after them, so that no thread waits for the last pages of
  // a group; at most two groups are held at once.
  void encode_groups(int32_t group_size, BundledDocumentWriter& document) {
    Group current = group_from(0, group_size);
    run_each_in_parallel(current.size(), settings_.threads, [&](int32_t i) {
      analyse(current.first + i, current.pages[static_cast<size_t>(i)]);
    });
    while (current.size() > 0) {
      share_shapes(current, document);
      Group next = group_from(current.first + current.size(), group_size);
      code_pages_analysing_next(current, next, document);
      current = std::move(next);
    }
  }

 private:
  // The pages of one dictionary group and, once they are analysed, the dictionary they share.
  struct Group {
    int32_t first = 0;
    std::vector<AnalysedGroupPage> pages;
    ShapeDictionary dictionary;
    std::string dictionary_id;  // empty when the group has no dictionary
    [[nodiscard]] int32_t size() const { return static_cast<int32_t>(pages.size()); }
  };

  // The group of up to `group_size` pages from page `first`, not yet analysed; empty past
  // the last page.
  [[nodiscard]] Group group_from(int32_t first, int32_t group_size) const {
    Group group;
    group.first = first;
    group.pages.resize(
        static_cast<size_t>(std::max(0, std::min(group_size, page_count() - first))));
    return group;
  }

  // Codes the group's pages and analyses the next group's side by side, and appends the coded
  // pages in page order.
  void code_pages_analysing_next(Group& group, Group& next, BundledDocumentWriter& document) {
    const int32_t count = group.size();
    std::vector<DocumentComponent> coded(static_cast<size_t>(count));
    std::vector<PageReport> reports(static_cast<size_t>(count));
    // Coding first: a failure there, in the earlier group, is the one reported.
    run_each_in_parallel(count + next.size(), settings_.threads, [&](int32_t i) {
      if (i < count)
        code(group.first + i, group.pages[static_cast<size_t>(i)], group.dictionary,
             group.dictionary_id, coded[static_cast<size_t>(i)], reports[static_cast<size_t>(i)]);
      else
        analyse(next.first + i - count, next.pages[static_cast<size_t>(i - count)]);
    });
    for (int32_t i = 0; i < count; i++) {
      document.add(coded[static_cast<size_t>(i)]);
      if (listener_.page_coded) listener_.page_coded(reports[static_cast<size_t>(i)]);
    }
  }

  // Builds the analysed group's dictionary and appends its component, when it has shapes.
  void share_shapes(Group& group, BundledDocumentWriter& document) {
    std::vector<GroupPage*> shapes;
    for (AnalysedGroupPage& page : group.pages) shapes.push_back(&page.shapes);
    const int32_t level = settings_.page.loss_level;
    // Shapes are compared at the resolution of the group's first page.
    const int resolution = group.pages.empty() ? 300 : group.pages[0].dpi;
    ShapeDictionary& dictionary = group.dictionary;
    if (level > 1)
      dictionary = build_lossy_dictionary(shapes, resolution, level, settings_.threads);
    else if (refines_lossless())
      dictionary = build_prototype_dictionary(shapes, resolution, settings_.threads);
    else
      dictionary = build_shape_dictionary(shapes);
    if (dictionary.is_empty()) return;
    dictionary_count_++;
    group.dictionary_id = dictionary_component_id(dictionary_count_, page_count());
    document.add(make_dictionary_component(group.dictionary_id,
                                           coded_bytes([&](const GSmartPointer<ByteStream>& out) {
                                             dictionary.image->encode_dictionary_to(out);
                                           })));
  }

  [[nodiscard]] int32_t page_count() const { return static_cast<int32_t>(pages_.size()); }
  [[nodiscard]] bool refines_lossless() const {
    return settings_.refine_from_similar && settings_.page.loss_level <= 1;
  }
  [[nodiscard]] const GURL& file_of(int32_t index) const {
    return files_[pages_[static_cast<size_t>(index)].file];
  }

  AnalysedPage find_components(const PageSource& source, const PageSettings& settings) {
    if (source.held == nullptr)
      return find_page_components(
          open_page_reader(open_seekable_url(files_[source.file]), source.image), settings);
    // One stream serves all the pages of its file, one page at a time.
    const std::lock_guard<std::mutex> guard(held_lock_);
    source.held->seek(0, 0, false);
    return find_page_components(open_page_reader(source.held, source.image), settings);
  }

  void analyse(int32_t index, AnalysedGroupPage& out) {
    try {
      PageSettings settings = settings_.page;
      settings.verbose = false;
      const AnalysedPage page = find_components(pages_[static_cast<size_t>(index)], settings);
      out.width = page.width;
      out.height = page.height;
      out.dpi = page.dpi;
      out.components = page.image->glyph_count();
      out.shapes =
          make_group_page(refines_lossless() ? with_fragments_absorbed(*page.image) : page.image);
    } catch (const GException& failure) {
      raise_page_failure(failure, index + 1, file_of(index));
    }
    if (listener_.page_analysed) {
      const std::lock_guard<std::mutex> guard(progress_lock_);
      listener_.page_analysed(++analysed_, page_count());
    }
  }

  void code(int32_t index, AnalysedGroupPage& page, const ShapeDictionary& dictionary,
            const std::string& dictionary_id, DocumentComponent& component, PageReport& report) {
    try {
      const PageAgainstDictionary tuned = tune_page_against(page.shapes, dictionary);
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
      raise_page_failure(failure, index + 1, file_of(index));
    }
  }

  const std::vector<GURL>& files_;
  std::vector<PageSource> pages_;
  std::mutex held_lock_;
  const BookSettings& settings_;
  const BookListener& listener_;
  int32_t dictionary_count_ = 0;
  std::mutex progress_lock_;
  int32_t analysed_ = 0;
};

}  // namespace

void encode_book(const std::vector<GURL>& files, const BookSettings& settings,
                 const BookListener& listener, BundledDocumentWriter& document) {
  GroupEncoder encoder(files, settings, listener);
  const int32_t count = encoder.list_pages();
  encoder.encode_groups(
      settings.pages_per_dictionary > 0 ? settings.pages_per_dictionary : std::max(count, 1),
      document);
}
