// Writes a seeded synthetic page as raw PBM, for the scaling benchmark:
//   synthetic_page distinct COUNT SEED OUT.pbm           COUNT distinct small glyphs
//   synthetic_page noise WIDTH HEIGHT PERCENT SEED OUT.pbm   random black pixels
//   synthetic_page letters WIDTH HEIGHT ALPHABET SEED OUT.pbm near-identical letters
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PageImage.h"
#include "SyntheticPages.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: synthetic_page distinct COUNT SEED OUT.pbm\n"
               "       synthetic_page noise WIDTH HEIGHT PERCENT SEED OUT.pbm\n"
               "       synthetic_page letters WIDTH HEIGHT ALPHABET SEED OUT.pbm\n");
  return 2;
}

int number(const char* text) { return std::atoi(text); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  PageImage page;
  const char* out = nullptr;
  if (std::strcmp(argv[1], "distinct") == 0 && argc == 5) {
    page = synthetic::distinct_glyph_page(number(argv[2]), static_cast<unsigned>(number(argv[3])));
    out = argv[4];
  } else if (std::strcmp(argv[1], "noise") == 0 && argc == 7) {
    page = synthetic::noise_page(number(argv[2]), number(argv[3]), number(argv[4]),
                                 static_cast<unsigned>(number(argv[5])));
    out = argv[6];
  } else if (std::strcmp(argv[1], "letters") == 0 && argc == 7) {
    page = synthetic::near_identical_page(number(argv[2]), number(argv[3]), number(argv[4]),
                                          static_cast<unsigned>(number(argv[5])));
    out = argv[6];
  } else {
    return usage();
  }
  const std::string bytes = pbm_raw(page);
  FILE* file = std::fopen(out, "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::fprintf(stderr, "synthetic_page: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
