// BookPages: small pages made of letter-like shapes for the book tests, and their analysis
// into the glyphs the cross-page policy starts from.
#pragma once

#include <string>
#include <vector>

#include "MemoryStream.h"
#include "PageEncoder.h"
#include "PageImage.h"
#include "SharedShapes.h"

using ShapePicture = std::vector<std::string>;  // top row first, '#' black

// The two 4 × 5 shapes of the worked two-page example.
inline const ShapePicture& letter_a() {
  static const ShapePicture a = {".##.", "#..#", "####", "#..#", "#..#"};
  return a;
}
inline const ShapePicture& letter_b() {
  static const ShapePicture b = {"###.", "#..#", "###.", "#..#", "###."};
  return b;
}

// Draws `shape` with its top-left pixel at column x, row y (rows from the top).
inline void draw(PageImage& page, const ShapePicture& shape, int x, int y) {
  for (size_t r = 0; r < shape.size(); r++)
    for (size_t c = 0; c < shape[r].size(); c++)
      if (shape[r][c] == '#') page.at(x + static_cast<int>(c), y + static_cast<int>(r)) = 1;
}

// A page of the given shapes in one line, 3 white columns apart, starting at column 2, their
// bottom rows on page row 3 counted from the bottom.
inline PageImage line_page(int width, int height, const std::vector<ShapePicture>& shapes) {
  PageImage page(width, height);
  int x = 2;
  for (const ShapePicture& shape : shapes) {
    draw(page, shape, x, height - 4 - static_cast<int>(shape.size()) + 1);
    x += static_cast<int>(shape[0].size()) + 3;
  }
  return page;
}

// The page as the component steps leave it (lossless, or after speck removal with
// loss_level 1), with the keys of its candidates.
inline GroupPage analysed_group_page(const PageImage& page, int loss_level = 0) {
  EncoderOptions options;
  options.loss_level = loss_level;
  const GSmartPointer<ByteStream> input = new MemoryStream(pbm_raw(page));
  return make_group_page(find_page_components(input, options).image);
}
