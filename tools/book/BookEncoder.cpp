// BookEncoder: groups of pages analysed side by side, their dictionary, their pages coded
// side by side.
#include "BookEncoder.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "BufferStream.h"
#include "ByteStream.h"
#include "GException.h"
#include "GOS.h"
#include "GString.h"
#include "GThreads.h"
#include "JB2Image.h"
#include "LossyShapes.h"
#include "PageFormats.h"
#include "PageInfo.h"
#include "ShapePrototypes.h"
#include "SharedShapes.h"

namespace {

// The size of a file that can be opened again for each of its pages, or −1 for standard input
// ("-"), a pipe or any other stream.
int64_t regular_file_size(const GURL& url) {
  if (url.leaf() == "-") return -1;
  struct stat info;
  if (stat(url.to_native_path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<int64_t>(info.st_size);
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
// only once (standard input, a pipe), whose pages are then read one at a time. `bytes`, its
// share of its file's bytes (0 for a held one), foretells how long it takes to read.
struct PageSource {
  size_t file = 0;
  int32_t image = 0;
  GSmartPointer<ByteStream> held;
  int64_t bytes = 0;
};

struct AnalysedGroupPage {
  GroupPage shapes;
  int32_t width = 0;
  int32_t height = 0;
  int32_t dpi = 0;
  int32_t components = 0;
  int32_t analysed_by = -1;  // the worker that read it
};

class GroupEncoder {
 public:
  GroupEncoder(const std::vector<GURL>& files, const BookSettings& settings,
               const BookListener& listener)
      : files_(files), settings_(settings), listener_(listener) {}

  // Counts the pages of every file, the regular files side by side; returns the page count.
  int32_t list_pages() {
    std::vector<FileListing> listings(files_.size());
    std::vector<int32_t> regular;
    std::vector<int64_t> sizes(files_.size());
    for (size_t f = 0; f < files_.size(); f++) {
      sizes[f] = regular_file_size(files_[f]);
      if (sizes[f] >= 0) regular.push_back(static_cast<int32_t>(f));
    }
    run_each_in_parallel(static_cast<int32_t>(regular.size()), settings_.threads, [&](int32_t i) {
      const auto f = static_cast<size_t>(regular[static_cast<size_t>(i)]);
      listings[f] = list_file(f, true);
    });
    for (size_t f = 0; f < files_.size(); f++) {
      // Standard input and pipes are read in order, and not after a file that fails.
      if (!listings[f].listed) listings[f] = list_file(f, false);
      const FileListing& listing = listings[f];
      if (listing.failure) {
        try {
          std::rethrow_exception(listing.failure);
        } catch (const GException& failure) {
          raise_page_failure(failure, page_count() + 1, files_[f]);
        }
      }
      const int64_t share = listing.held == nullptr ? sizes[f] / std::max(listing.images, 1) : 0;
      for (int32_t image = 0; image < listing.images; image++)
        pages_.push_back(PageSource{f, image, listing.held, share});
    }
    return page_count();
  }

  // Encodes the pages in groups of `group_size` (the last one may be shorter) on the settings'
  // threads, appending each group's dictionary and pages to `document` in that order. A free
  // thread takes, first, a group's dictionary choice once all its pages are analysed; else the
  // next page to analyse (reading_order), of at most the group after the one being added, and
  // while fewer pages than a group holds (or threads) and half the threads wait to be coded;
  // else a page to code, once the shapes of its group's dictionary are chosen, one it analysed
  // itself when it can.
  // Finished components are added in document order by whichever thread finishes the one that
  // is due; a page's component, which names its dictionary, is made then, once the
  // dictionaries of its group and of the groups before are numbered.
  void encode_groups(int32_t group_size, BundledDocumentWriter& document) {
    group_size_ = group_size;
    document_ = &document;
    groups_.resize(static_cast<size_t>((page_count() + group_size - 1) / group_size));
    reading_order_ = reading_order();
    spent_keys_.resize(static_cast<size_t>(settings_.threads));
    run_each_in_parallel(settings_.threads, settings_.threads,
                         [&](int32_t worker) { work(worker); });
    if (failure_) std::rethrow_exception(failure_);
    if (next_addition_ < group_count()) G_THROW("Internal error (pages left uncoded)");
  }

 private:
  // What a thread does next. Steps are ordered as one thread alone does them: a group's pages
  // are analysed, then its dictionary is chosen, then its pages are coded, then the next
  // group's pages are analysed. After a failure only the steps before it go on, so that the
  // failure reported is the first in that order, whatever the number of threads.
  enum class Step : int32_t { analyse = 0, choose = 1, code = 2 };
  struct Task {
    Step step = Step::analyse;
    int32_t group = 0;
    int32_t page = 0;  // in the book; the group's first page for choose
    [[nodiscard]] std::tuple<int32_t, int32_t, int32_t> order() const {
      return {group, static_cast<int32_t>(step), page};
    }
  };

  // One dictionary group in work, from its first analysis until its last component is added.
  struct Group {
    int32_t first = 0;
    std::vector<AnalysedGroupPage> pages;
    std::vector<bool> page_analysed;
    // Changed under lock_; the classification of pages taken reads it without, to stop.
    std::atomic<int32_t> analysed{0};
    // The pages are taken in order as they are analysed: the fixed policy looks for shared
    // shapes in them, the other modes number their shapes and classify them one by one while
    // further pages are analysed.
    SharedShapeFinder finder;
    std::unique_ptr<GroupClassification> classification;  // made with the first page
    int32_t pages_taken = 0;  // pages given to the finder or the classification, in order
    bool taking = false;      // a thread is giving them
    bool choosing = false;    // a thread chooses the dictionary
    bool shapes_chosen = false;
    bool chosen = false;  // and numbered, as those of the groups before
    ShapeDictionary dictionary;
    std::string dictionary_id;               // empty when the group has no dictionary
    std::vector<uint8_t> dictionary_stream;  // the coded dictionary
    bool dictionary_coded = false;
    std::vector<int32_t> coding_order;  // most components first
    std::vector<bool> coding_started;
    size_t first_unstarted = 0;  // in coding_order; the pages before it are all started
    std::vector<std::vector<uint8_t>> coded;  // per page its JB2 stream
    std::vector<PageReport> reports;          // all but the bytes until the page is added
    std::vector<bool> page_coded;
    int32_t added = -1;  // pages added to the document; -1 before the dictionary's turn
    [[nodiscard]] int32_t size() const { return static_cast<int32_t>(pages.size()); }
  };

  [[nodiscard]] int32_t group_count() const { return static_cast<int32_t>(groups_.size()); }

  // Takes tasks for `worker` until none is left or can come.
  void work(int32_t worker) {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      free_spent_keys(worker, lock);
      const std::optional<Task> task = take_task(worker);
      if (!task) {
        if (running_ == 0) break;
        changed_.wait(lock);
        continue;
      }
      running_++;
      lock.unlock();
      run(*task, worker);
      lock.lock();
      running_--;
      changed_.notify_all();
    }
    changed_.notify_all();
  }

  // Lets go of the keys that the dictionary choices handed back to `worker`, which analysed
  // their pages. Their memory came from this thread's heap: another thread freeing tens of
  // thousands of blocks of it would wait for that heap's lock on each, which its owner holds
  // while it works. `lock` holds lock_, and does again on return.
  void free_spent_keys(int32_t worker, std::unique_lock<std::mutex>& lock) {
    std::vector<PageKeys>& spent = spent_keys_[static_cast<size_t>(worker)];
    if (spent.empty()) return;
    std::vector<PageKeys> freed = std::exchange(spent, {});
    lock.unlock();
    freed.clear();
    lock.lock();
  }

  // Under lock_. The next group's pages are read before this group's are coded: its dictionary
  // choice waits for the last of them, and pages still to code keep the threads busy meanwhile.
  std::optional<Task> take_task(int32_t worker) {
    std::optional<Task> task = choice_task();
    if (!task) task = analysis_task();
    if (!task) task = coding_task(worker);
    return task;
  }

  [[nodiscard]] bool comes_before_failure(const Task& task) const {
    return !failure_ || task.order() < failure_order_;
  }

  std::optional<Task> choice_task() {
    const int32_t end = std::min(group_count(), next_addition_ + 2);
    for (int32_t g = next_choice_; g < end; g++) {
      Group* group = groups_[static_cast<size_t>(g)].get();
      if (group == nullptr || group->choosing || group->shapes_chosen) continue;
      if (group->analysed < group->size()) continue;
      // The finder needs every page; a classification, the thread that gives it pages and
      // classifies them meanwhile, which stops soon after the last page is analysed.
      if (finds_shapes_page_by_page() ? group->pages_taken < group->size() : group->taking)
        continue;
      const Task task{Step::choose, g, group->first};
      if (!comes_before_failure(task)) continue;
      group->choosing = true;
      return task;
    }
    return std::nullopt;
  }

  // Numbers the dictionaries chosen in a row from the first group not yet numbered, whose
  // components may then be added. Under lock_.
  void number_chosen_dictionaries() {
    for (; next_choice_ < group_count(); next_choice_++) {
      Group* group = groups_[static_cast<size_t>(next_choice_)].get();
      if (group == nullptr || !group->shapes_chosen) return;
      if (!group->dictionary.is_empty())
        group->dictionary_id = dictionary_component_id(++dictionary_count_, page_count());
      group->chosen = true;
    }
  }

  // The largest page not yet started of the groups whose dictionary shapes are chosen (a later
  // group's may be chosen first: its pages need not wait for the numbers), so that the last
  // pages to finish are small ones; of those, first the ones `worker` analysed: their
  // shapes are still in its processor's caches, and their memory goes back to the heap of the
  // thread that took it instead of one another thread is busy with.
  std::optional<Task> coding_task(int32_t worker) {
    for (;;) {
      std::optional<Task> largest;
      std::optional<Task> largest_own;
      int32_t largest_size = -1;
      int32_t largest_own_size = -1;
      const auto consider = [](std::optional<Task>& best, int32_t& best_size, const Group& group,
                               int32_t g, int32_t i) {
        const int32_t size = group.pages[static_cast<size_t>(i)].components;
        if (size <= best_size) return;
        best = Task{Step::code, g, group.first + i};
        best_size = size;
      };
      for (int32_t g = next_addition_; g < group_count(); g++) {
        if (groups_[static_cast<size_t>(g)] == nullptr) break;  // not analysed yet, nor the later
        Group& group = *groups_[static_cast<size_t>(g)];
        if (!group.shapes_chosen) continue;
        const std::vector<int32_t>& order = group.coding_order;
        size_t& k = group.first_unstarted;
        while (k < order.size() && group.coding_started[static_cast<size_t>(order[k])]) k++;
        if (k == order.size()) continue;
        consider(largest, largest_size, group, g, order[k]);
        for (size_t own = k; own < order.size(); own++) {
          const auto i = static_cast<size_t>(order[own]);
          if (group.coding_started[i] || group.pages[i].analysed_by != worker) continue;
          consider(largest_own, largest_own_size, group, g, order[own]);
          break;
        }
      }
      const std::optional<Task> task = largest_own ? largest_own : largest;
      if (!task) return std::nullopt;
      Group& group = *groups_[static_cast<size_t>(task->group)];
      group.coding_started[static_cast<size_t>(task->page - group.first)] = true;
      if (comes_before_failure(*task)) return task;
    }
  }

  std::optional<Task> analysis_task() {
    for (; next_analysis_ < page_count(); next_analysis_++) {
      const int32_t g = next_analysis_ / group_size_;
      if (g > next_addition_ + 1) return std::nullopt;
      // No more pages wait to be coded than a group holds (or one per thread), and half as
      // many as there are threads besides, so that memory stays that of about one group while
      // threads that would wait for the next choice read its pages; the pages of the group
      // being read always fit, so its choice always comes.
      if (pages_held_ >= std::max(group_size_, settings_.threads) + settings_.threads / 2)
        return std::nullopt;
      const Task task{Step::analyse, g, reading_order_[static_cast<size_t>(next_analysis_)]};
      // Pages of the group before the failure may still follow in the reading order.
      if (!comes_before_failure(task)) continue;
      std::unique_ptr<Group>& group = groups_[static_cast<size_t>(g)];
      if (group == nullptr) group = new_group(g);
      next_analysis_++;
      pages_held_++;
      return task;
    }
    return std::nullopt;
  }

  // The pages in the order they are read: group after group, in page order, except the first
  // group of the fixed policy, whose largest files come first (in page order among equals). It
  // is read with nothing else to do, and its dictionary choice waits for the last page read,
  // which is then a short one. A later group is read while the one before is coded, in page
  // order, so that the pages read ahead are of every size instead of the largest; the other
  // modes classify the pages in page order while more are read.
  [[nodiscard]] std::vector<int32_t> reading_order() const {
    std::vector<int32_t> order(static_cast<size_t>(page_count()));
    std::iota(order.begin(), order.end(), 0);
    if (!finds_shapes_page_by_page()) return order;
    std::stable_sort(order.begin(), order.begin() + std::min(group_size_, page_count()),
                     [this](int32_t a, int32_t b) {
                       return pages_[static_cast<size_t>(a)].bytes >
                              pages_[static_cast<size_t>(b)].bytes;
                     });
    return order;
  }

  [[nodiscard]] std::unique_ptr<Group> new_group(int32_t g) const {
    auto group = std::make_unique<Group>();
    group->first = g * group_size_;
    const auto size = static_cast<size_t>(std::min(group_size_, page_count() - group->first));
    group->pages.resize(size);
    group->page_analysed.assign(size, false);
    group->coded.resize(size);
    group->reports.resize(size);
    group->page_coded.assign(size, false);
    group->coding_started.assign(size, false);
    return group;
  }

  void run(const Task& task, int32_t worker) {
    Group& group = *groups_[static_cast<size_t>(task.group)];
    const auto i = static_cast<size_t>(task.page - group.first);
    try {
      switch (task.step) {
        case Step::analyse: {
          analyse(task.page, group.pages[i]);
          std::unique_lock<std::mutex> lock(lock_);
          group.pages[i].analysed_by = worker;
          group.page_analysed[i] = true;
          group.analysed++;
          take_pages_in_order(group, lock);
          break;
        }
        case Step::choose:
          choose_dictionary(group);
          add_finished_components();
          break;
        case Step::code:
          code(task.page, group.pages[i], group.dictionary, group.coded[i], group.reports[i]);
          {
            const std::lock_guard<std::mutex> guard(lock_);
            group.page_coded[i] = true;
            pages_held_--;
          }
          add_finished_components();
          break;
      }
    } catch (...) {
      record_failure(task, std::current_exception());
    }
  }

  void record_failure(const Task& task, std::exception_ptr failure) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (failure_ && failure_order_ < task.order()) return;
    failure_ = std::move(failure);
    failure_order_ = task.order();
  }

  [[nodiscard]] bool finds_shapes_page_by_page() const {
    return settings_.page.loss_level <= 1 && !refines_lossless();
  }

  // Gives the finder or the classification the analysed pages that are due, in group order,
  // unless another thread is giving them or the group's dictionary choice has begun (which
  // classifies the rest itself). The classification then classifies the pages it has, one
  // shape after another, until a further page is analysed; once the group's last page is, it
  // stops for the choice, which goes on with them on all threads. `lock` holds lock_.
  void take_pages_in_order(Group& group, std::unique_lock<std::mutex>& lock) {
    // One thread gains nothing from classifying between analyses, and loses the classifier's
    // tables from the caches each time.
    if (group.taking || (!finds_shapes_page_by_page() && settings_.threads < 2)) return;
    group.taking = true;
    try {
      for (;;) {
        if (group.pages_taken < group.size() &&
            group.page_analysed[static_cast<size_t>(group.pages_taken)] && !group.choosing) {
          GroupPage& page = group.pages[static_cast<size_t>(group.pages_taken)].shapes;
          lock.unlock();
          take_page(group, page);
          lock.lock();
          group.pages_taken++;
          continue;
        }
        const int32_t analysed = group.analysed;
        if (finds_shapes_page_by_page() || group.classification == nullptr ||
            analysed == group.size())
          break;
        lock.unlock();
        group.classification->classify_until(
            [&group, analysed] { return group.analysed != analysed; });
        lock.lock();
        if (group.analysed == analysed) break;  // all classified: the next analysis goes on
      }
    } catch (...) {
      // It fails as the group's choice would have, which then does not come.
      record_failure(Task{Step::choose, group.first / group_size_, group.first},
                     std::current_exception());
      lock.lock();
    }
    group.taking = false;
  }

  void take_page(Group& group, GroupPage& page) {
    if (finds_shapes_page_by_page()) {
      group.finder.add_page(page);
      return;
    }
    if (group.classification == nullptr) {
      // Shapes are compared at the resolution of the group's first page.
      const int32_t level = settings_.page.loss_level;
      group.classification = std::make_unique<GroupClassification>(
          group.pages[0].dpi, level > 1 ? lossy_class_level(level) : kPrototypeClassLevel);
    }
    group.classification->add_page(page);
  }

  // The group's pages, those with most components first (in page order among equals).
  [[nodiscard]] static std::vector<int32_t> coding_order_of(const Group& group) {
    std::vector<int32_t> order(group.pages.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<int32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
      return group.pages[static_cast<size_t>(a)].components >
             group.pages[static_cast<size_t>(b)].components;
    });
    return order;
  }

  // Chooses the analysed group's dictionary, lets its pages be coded, and codes its component
  // when it has shapes.
  void choose_dictionary(Group& group) {
    // Its signatures are done with once the dictionary is chosen; they are freed after the
    // pages may be coded, so that the threads waiting for them need not wait for that too.
    std::unique_ptr<GroupClassification> classification;
    std::vector<GroupPage*> shapes;
    for (AnalysedGroupPage& page : group.pages) shapes.push_back(&page.shapes);
    const int32_t level = settings_.page.loss_level;
    // Shapes are compared at the resolution of the group's first page.
    const int resolution = group.pages.empty() ? 300 : group.pages[0].dpi;
    ShapeDictionary& dictionary = group.dictionary;
    {
      // The other threads soon wait for this choice: it may use them all.
      const ParallelInsideItem all_threads;
      GroupClassification* started = group.classification.get();
      if (level > 1)
        dictionary = build_lossy_dictionary(shapes, resolution, level, settings_.threads, started);
      else if (refines_lossless())
        dictionary = build_prototype_dictionary(shapes, resolution, settings_.threads, started);
      else
        dictionary = group.finder.dictionary();
      classification = std::move(group.classification);
      // The pages take the parent choices among the dictionary's shapes from it.
      if (dictionary.image == nullptr && !dictionary.is_empty())
        dictionary.parents = code_dictionary_shapes(dictionary, settings_.threads);
    }
    std::vector<int32_t> coding_order = coding_order_of(group);
    // Once the pages may be coded, a group without a dictionary may be done and gone any time.
    const bool shares_shapes = !dictionary.is_empty();
    // The pages' keys served the choice alone. They go back to the threads that analysed the
    // pages, which let go of them before their next step (free_spent_keys) rather than as each
    // page is coded, so that the next group's pages, read meanwhile, do not add to all of them.
    {
      const std::lock_guard<std::mutex> guard(lock_);
      for (AnalysedGroupPage& page : group.pages) {
        std::vector<bool>().swap(page.shapes.is_candidate);
        if (page.analysed_by >= 0)
          spent_keys_[static_cast<size_t>(page.analysed_by)].push_back(
              std::exchange(page.shapes.keys, {}));
      }
      group.coding_order = std::move(coding_order);
      group.shapes_chosen = true;
      number_chosen_dictionaries();
    }
    changed_.notify_all();
    classification.reset();
    if (!shares_shapes) return;
    std::vector<uint8_t> stream = coded_bytes(
        [&](const GSmartPointer<ByteStream>& out) { dictionary.image->encode_dictionary_to(out); });
    const std::lock_guard<std::mutex> guard(lock_);
    group.dictionary_stream = std::move(stream);
    group.dictionary_coded = true;
  }

  // Adds the components that are due, in document order, unless another thread is adding
  // them; frees each group once it is all added.
  void add_finished_components() {
    std::unique_lock<std::mutex> lock(lock_);
    if (adding_) return;
    adding_ = true;
    while (next_addition_ < group_count() && !addition_failed_) {
      Group* group = groups_[static_cast<size_t>(next_addition_)].get();
      if (group == nullptr || !group->chosen) break;
      if (group->added == group->size()) {
        groups_[static_cast<size_t>(next_addition_++)].reset();
        changed_.notify_all();
        // While pages remain to be read, a finished group's memory goes back to the system:
        // each thread's heap would otherwise keep the most it ever held, and a long book's
        // peak would grow towards the sum of theirs.
        if (next_analysis_ < page_count()) {
          lock.unlock();
          GOS::release_free_memory();
          lock.lock();
        }
        continue;
      }
      if (group->added < 0 && group->dictionary_id.empty()) {
        group->added = 0;
        continue;
      }
      const bool dictionary_turn = group->added < 0;
      const auto i = static_cast<size_t>(std::max(0, group->added));
      if (dictionary_turn ? !group->dictionary_coded : !group->page_coded[i]) break;
      std::vector<uint8_t> stream =
          std::move(dictionary_turn ? group->dictionary_stream : group->coded[i]);
      const Task task{dictionary_turn ? Step::choose : Step::code, next_addition_,
                      group->first + static_cast<int32_t>(dictionary_turn ? 0 : i)};
      lock.unlock();
      try {
        if (dictionary_turn) {
          document_->add(make_dictionary_component(group->dictionary_id, stream));
        } else {
          PageReport& report = group->reports[i];
          const DocumentComponent component = page_component(report, group->dictionary_id, stream);
          report.bytes = 12 + component.chunks.size();
          document_->add(component);
          if (listener_.page_coded) listener_.page_coded(report);
        }
      } catch (...) {
        record_failure(task, std::current_exception());
        lock.lock();
        addition_failed_ = true;
        break;
      }
      lock.lock();
      group->added++;
    }
    adding_ = false;
  }

  // The images of one file, or why they could not be counted.
  struct FileListing {
    bool listed = false;
    int32_t images = 0;
    GSmartPointer<ByteStream> held;  // a file that can be read only once
    std::exception_ptr failure;
  };

  [[nodiscard]] FileListing list_file(size_t f, bool regular) const {
    FileListing listing;
    listing.listed = true;
    try {
      GSmartPointer<ByteStream> stream = open_seekable_url(files_[f]);
      listing.images = count_pages(stream);
      if (!regular) listing.held = stream;
    } catch (const GException&) {
      listing.failure = std::current_exception();
    }
    return listing;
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

  // Codes the page's JB2 stream against its group's dictionary; its component is made when it
  // is added (page_component).
  void code(int32_t index, AnalysedGroupPage& page, const ShapeDictionary& dictionary,
            std::vector<uint8_t>& sjbz, PageReport& report) {
    try {
      const PageAgainstDictionary tuned = tune_page_against(page.shapes, dictionary);
      sjbz = coded_bytes([&](const GSmartPointer<ByteStream>& out) {
        tuned.image->encode_to(out, tuned.inherited);
      });
      report.number = index + 1;
      report.width = page.width;
      report.height = page.height;
      report.dpi = page.dpi;
      report.components = page.components;
      report.dictionary_shapes = tuned.inherited;
    } catch (const GException& failure) {
      raise_page_failure(failure, index + 1, file_of(index));
    }
  }

  // The component of the page `report` tells of, with its JB2 stream `sjbz`; it includes the
  // group's dictionary `dictionary_id` when it inherits shapes from it.
  [[nodiscard]] DocumentComponent page_component(const PageReport& report,
                                                 const std::string& dictionary_id,
                                                 const std::vector<uint8_t>& sjbz) const {
    GSmartPointer<PageInfo> info = PageInfo::make();
    info->width = report.width;
    info->height = report.height;
    info->dpi = report.dpi;
    return make_page_component(page_component_id(report.number, page_count()), *info,
                               report.dictionary_shapes > 0 ? dictionary_id : std::string(), sjbz);
  }

  const std::vector<GURL>& files_;
  std::vector<PageSource> pages_;
  int32_t group_size_ = 1;
  BundledDocumentWriter* document_ = nullptr;
  // The state of the work, under lock_; changed_ tells the waiting threads of every change.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Group>> groups_;  // null before the first analysis, once added
  std::vector<int32_t> reading_order_;          // of the pages
  using PageKeys = std::vector<ShapeRuns>;
  std::vector<std::vector<PageKeys>> spent_keys_;  // per worker, of the pages it analysed
  int32_t next_analysis_ = 0;                   // in reading_order_
  int32_t next_choice_ = 0;                     // the first group not numbered
  int32_t pages_held_ = 0;                      // analysed or being analysed, not yet coded
  int32_t next_addition_ = 0;                   // the group whose components are being added
  bool adding_ = false;
  bool addition_failed_ = false;
  int32_t running_ = 0;
  std::exception_ptr failure_;
  std::tuple<int32_t, int32_t, int32_t> failure_order_;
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
