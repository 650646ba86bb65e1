// Writes small valid TIFF pages into a directory, as seeds for the tiff fuzz target.
#include <string>

#include "PageImage.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  const PageImage text = random_text_page(48, 30, 1);
  PageImage dot(3, 2);
  dot.at(1, 1) = 1;
  write_tiff(dir + "/g4-min-is-white.tif", text, false, COMPRESSION_CCITTFAX4, 300, 300);
  write_tiff(dir + "/plain-min-is-black.tif", text, true, COMPRESSION_NONE);
  write_tiff(dir + "/packbits.tif", text, false, COMPRESSION_PACKBITS, 200, 400);
  write_tiff(dir + "/g3.tif", dot, false, COMPRESSION_CCITTFAX3);
  write_tiff(dir + "/lzw.tif", dot, true, COMPRESSION_LZW);
  return 0;
}
