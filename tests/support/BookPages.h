// BookPages: small pages made of letter-like shapes for the book tests, their analysis into
// the glyphs the cross-page policy starts from, and what the encoders make of pages.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "BookEncoder.h"
#include "BookTestDecoder.h"
#include "BufferStream.h"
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

// A random letter-like shape of about w × h pixels (not always one component).
inline ShapePicture random_shape(std::mt19937& random, int w, int h) {
  ShapePicture shape(static_cast<size_t>(h), std::string(static_cast<size_t>(w), '.'));
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if (random() % 100 < 55) shape[static_cast<size_t>(y)][static_cast<size_t>(x)] = '#';
  return shape;
}

// A page of text-like lines drawn from the book's shared letters and a few of its own, with
// single-pixel specks; pages of one book share letters, pages of different seeds share none.
inline PageImage book_page(int width, int height, const std::vector<ShapePicture>& letters,
                           unsigned seed) {
  std::mt19937 random(seed);
  std::vector<ShapePicture> own;
  for (int k = 0; k < 3; k++)
    own.push_back(random_shape(random, 6 + static_cast<int>(random() % 8), 9 + k));
  PageImage page(width, height);
  for (int top = 3; top + 22 < height; top += 22)
    for (int left = 2; left + 18 < width; left += 16 + static_cast<int>(random() % 4)) {
      const bool shared = random() % 4 != 0;
      const ShapePicture& shape =
          shared ? letters[random() % letters.size()] : own[random() % own.size()];
      draw(page, shape, left, top);
    }
  for (int k = 0; k < width * height / 1500 + 1; k++)
    page.at(static_cast<int>(random() % width), static_cast<int>(random() % height)) = 1;
  return page;
}

inline std::vector<ShapePicture> book_letters(unsigned seed, int count = 8) {
  std::mt19937 random(seed);
  std::vector<ShapePicture> letters;
  for (int k = 0; k < count; k++)
    letters.push_back(random_shape(random, 7 + static_cast<int>(random() % 8),
                                   10 + static_cast<int>(random() % 8)));
  return letters;
}

// Writes the pages as the images of one multi-page TIFF file (CCITT G4, min-is-white), each
// stating `dpi` when it is above 0.
inline void write_multipage_tiff(const std::string& path, const std::vector<PageImage>& pages,
                                 float dpi = 0) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  for (const PageImage& page : pages) {
    write_tiff_image(tiff, page, false, COMPRESSION_CCITTFAX4, dpi, dpi);
    TIFFWriteDirectory(tiff);
  }
  TIFFClose(tiff);
}

// The shape as a GBitmap (rows from the bottom, as glyph bitmaps are).
inline GSmartPointer<GBitmap> bitmap_of_picture(const ShapePicture& picture) {
  const int h = static_cast<int>(picture.size());
  const int w = h > 0 ? static_cast<int>(picture[0].size()) : 0;
  GSmartPointer<GBitmap> bitmap = GBitmap::make(h, w, 0);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      bitmap->row(h - 1 - y)[x] = picture[static_cast<size_t>(y)][static_cast<size_t>(x)] == '#';
  return bitmap;
}

// The shape with `flips` pixels of its outline changed at random: another printing of it.
inline ShapePicture reprinted(const ShapePicture& shape, std::mt19937& random, int flips) {
  ShapePicture out = shape;
  const int h = static_cast<int>(shape.size()), w = static_cast<int>(shape[0].size());
  for (int done = 0, tries = 0; done < flips && tries < 1000; tries++) {
    const int x = 1 + static_cast<int>(random() % (w - 2)),
              y = 1 + static_cast<int>(random() % (h - 2));
    const char here = out[y][x];
    // Only pixels beside the other colour, so the letter keeps its strokes and holes.
    if (out[y][x - 1] == here && out[y][x + 1] == here && out[y - 1][x] == here &&
        out[y + 1][x] == here)
      continue;
    out[y][x] = here == '#' ? '.' : '#';
    done++;
  }
  return out;
}

// The bundled document that quillo-book writes for these files.
inline std::vector<uint8_t> coded_book(const std::vector<GURL>& files, const BookSettings& settings,
                                       const BookListener& listener = BookListener()) {
  BundledDocumentWriter document;
  encode_book(files, settings, listener, document);
  const GSmartPointer<BufferStream> out = BufferStream::make();
  document.write_to(out);
  return out->bytes();
}

// The page as quillo encodes it alone, decoded: the reference for -clean.
inline DecodedPage decoded_alone(const GSmartPointer<ByteStream>& input, int loss_level) {
  EncoderOptions options;
  options.loss_level = loss_level;
  const AnalysedPage page = analyse_page(input, options);
  const GSmartPointer<BufferStream> out = BufferStream::make();
  write_document(out, page, page.dpi);
  return decode_bundled_document(out->bytes()).at(0);
}
