// SyntheticPages: seeded pages that stress shape matching — many distinct small glyphs, many
// near-identical letters, random noise. The same seed gives the same page on every platform
// (only std::mt19937 and integer arithmetic are used).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "PageImage.h"

namespace synthetic {

constexpr int kCell = 14;  // side of the cell that holds one distinct glyph

// A connected blob: a random walk of w × h / 2 steps inside a w × h box, so that it is one
// component whatever the seed.
inline PageImage random_blob(std::mt19937& random, int w, int h) {
  PageImage blob(w, h);
  int x = w / 2, y = h / 2;
  for (int step = 0; step < w * h / 2; step++) {
    blob.at(x, y) = 1;
    switch (random() % 4) {
      case 0:
        x = x + 1 < w ? x + 1 : x;
        break;
      case 1:
        x = x > 0 ? x - 1 : x;
        break;
      case 2:
        y = y + 1 < h ? y + 1 : y;
        break;
      default:
        y = y > 0 ? y - 1 : y;
        break;
    }
  }
  return blob;
}

inline void draw(PageImage& page, const PageImage& glyph, int left, int top) {
  for (int y = 0; y < glyph.height; y++)
    for (int x = 0; x < glyph.width; x++)
      if (glyph.at(x, y)) page.at(left + x, top + y) = 1;
}

// `count` random blobs of 4 to 10 pixels a side, one per cell of a square grid: nearly all of
// them distinct, most of them close enough in size to be compared with each other.
inline PageImage distinct_glyph_page(int count, unsigned seed) {
  std::mt19937 random(seed);
  int columns = 1;
  while (columns * columns < count) columns++;
  const int rows = (count + columns - 1) / columns;
  PageImage page(columns * kCell, rows * kCell);
  for (int k = 0; k < count; k++) {
    const int w = 4 + static_cast<int>(random() % 7), h = 4 + static_cast<int>(random() % 7);
    draw(page, random_blob(random, w, h), (k % columns) * kCell + 2, (k / columns) * kCell + 2);
  }
  return page;
}

// Lines of letters drawn from an alphabet of `alphabet` random blobs of 8 to 20 pixels a side;
// each letter has up to three pixels on or off, as a scan would, so classes are near-identical
// shapes rather than exact copies.
inline PageImage near_identical_page(int width, int height, int alphabet, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<PageImage> letters;
  for (int k = 0; k < alphabet; k++)
    letters.push_back(random_blob(random, 8 + static_cast<int>(random() % 13),
                                  8 + static_cast<int>(random() % 13)));
  PageImage page(width, height);
  for (int top = 2; top + 24 < height; top += 26)
    for (int left = 2; left + 24 < width; left += 24) {
      PageImage letter = letters[random() % letters.size()];
      const int flips = static_cast<int>(random() % 4);
      for (int f = 0; f < flips; f++) {
        uint8_t& pixel = letter.at(static_cast<int>(random() % letter.width),
                                   static_cast<int>(random() % letter.height));
        pixel = pixel ? 0 : 1;
      }
      draw(page, letter, left + static_cast<int>(random() % 3),
           top + static_cast<int>(random() % 3));
    }
  return page;
}

// Every pixel black with a chance of `percent` in 100.
inline PageImage noise_page(int width, int height, int percent, unsigned seed) {
  std::mt19937 random(seed);
  PageImage page(width, height);
  for (uint8_t& pixel : page.pixels) pixel = static_cast<int>(random() % 100) < percent ? 1 : 0;
  return page;
}

}  // namespace synthetic
