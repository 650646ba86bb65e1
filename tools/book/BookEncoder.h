// BookEncoder: page images in, the components of one bundled document out, one dictionary
// group at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "BundledDocument.h"
#include "GURL.h"
#include "PagePipeline.h"

struct BookSettings {
  PageSettings page;                  // loss level and resolution of every page; verbose unused
  int32_t pages_per_dictionary = 10;  // pages that share one dictionary; 0: the whole book
  int32_t threads = 1;                // pages analysed and coded side by side
  // Lossless and clean only: the dictionary holds the prototypes of classes of similar shapes
  // found on several pages (ShapePrototypes), which page shapes may refine from, instead of
  // the exact copies of several pages. Off: the fixed policy.
  bool refine_from_similar = false;
};

// What became of one page.
struct PageReport {
  int32_t number = 0;  // from 1
  int32_t width = 0;
  int32_t height = 0;
  int32_t dpi = 0;
  int32_t components = 0;         // glyphs the component steps found
  int32_t dictionary_shapes = 0;  // shapes inherited from the group's dictionary
  size_t bytes = 0;               // of the page's FORM, header included
};

struct BookListener {
  // Called once per page as soon as its image has been read and analysed, from any thread
  // but never from two at once; `done` counts the pages analysed so far.
  std::function<void(int32_t done, int32_t page_count)> page_analysed;
  // Called in page order, from any thread but never from two at once, once a page has been
  // coded and added to the document.
  std::function<void(const PageReport&)> page_coded;
};

// Reads, analyses and codes every page of the files, in the order given (every image of a
// TIFF file, in file order), and adds the document's components to `document` as each group
// is done: each group's dictionary (when its pages share a shape) before the group's pages. The
// threads analyse, choose dictionaries and code pages of up to two groups at once; the result is
// the same for any number of threads. A page that fails raises "quillo-book.page_failed"
// with the page number, its file name and the failure as a nested message; the lowest failing page
// of the first failing group is reported (a file whose pages cannot be counted fails as the page it
// would start with, before any page is read).
void encode_book(const std::vector<GURL>& files, const BookSettings& settings,
                 const BookListener& listener, BundledDocumentWriter& document);
