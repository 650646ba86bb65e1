// Prints where the bits of a DjVu document (bundled or single-page) go: per JB2 stream kind
// (dictionaries, pages) and record type, the records and the estimated bits of their type,
// match number, sizes, pixels and position, from the probabilities the decoder's contexts
// held. Usage: bit_breakdown DOCUMENT.djvu
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BookTestDecoder.h"

namespace {

// The stream buffer iterators copy raw bytes without skipping white space, which binary data
// needs; an empty file gives an empty vector.
std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Running sums for one row of the table. The fields other than records are in bits, fractional
// because they are estimates, so a reader of total() divides by 8 to get bytes.
struct Sums {
  int64_t records = 0;
  double type = 0, match = 0, size = 0, pixels = 0, position = 0;
  void add(const JB2TestRecord& r) {
    records++;
    type += r.type_bits;
    match += r.match_bits;
    size += r.size_bits;
    pixels += r.pixel_bits;
    position += r.position_bits;
  }
  [[nodiscard]] double total() const { return type + match + size + pixels + position; }
};

// The label doubles as the key of the maps in main, so types that fall to "other" share one row,
// and the rows print in alphabetical order. The flag matters only for types 4 and 7, which refer
// to an existing shape.
const char* type_name(int32_t type, bool from_dictionary) {
  switch (type) {
    case 1:
      return "direct";
    case 2:
      return "direct, library only";
    case 4:
      return from_dictionary ? "refined from the dictionary" : "refined from the page";
    case 5:
      return "refined, library only";
    case 7:
      return from_dictionary ? "copy of a dictionary shape" : "copy of a page shape";
    default:
      return "other";
  }
}

// Adds up the rows first, because the heading shows the grand total before any row is printed.
void print(const std::string& title, const std::map<std::string, Sums>& rows) {
  Sums all;
  for (const auto& [name, s] : rows) {
    all.records += s.records;
    all.type += s.type;
    all.match += s.match;
    all.size += s.size;
    all.pixels += s.pixels;
    all.position += s.position;
  }
  std::printf("%s: %.0f bytes estimated\n", title.c_str(), all.total() / 8);
  std::printf("  %-30s %8s %9s %7s %7s %7s %7s %7s %7s\n", "records", "count", "bytes", "b/rec",
              "type", "match", "sizes", "pixels", "place");
  const auto line = [](const std::string& name, const Sums& s) {
    // A map without rows leaves the sum at 0 records; dividing by 1 then prints averages of 0
    // instead of 0/0.
    const double n = s.records > 0 ? double(s.records) : 1;
    std::printf("  %-30s %8lld %9.0f %7.1f %7.1f %7.1f %7.1f %7.1f %7.1f\n", name.c_str(),
                static_cast<long long>(s.records), s.total() / 8, s.total() / n, s.type / n,
                s.match / n, s.size / n, s.pixels / n, s.position / n);
  };
  for (const auto& [name, s] : rows) line(name, s);
  line("all", all);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bit_breakdown DOCUMENT.djvu\n");
    return 10;
  }
  try {
    const BookTestDocument doc = inspect_bundled_document(read_file(argv[1]));
    std::map<std::string, Sums> dictionaries, pages;
    for (const BookDictionary& d : doc.dictionaries)
      for (const JB2TestRecord& r : d.stream.records) dictionaries[type_name(r.type, false)].add(r);
    // Match numbers from 0 up to inherited_count - 1 count as dictionary shapes, higher ones as
    // shapes of the page. The lower bound keeps a negative match, a record without one, from
    // passing as inherited.
    for (const BookPageStream& p : doc.page_streams)
      for (const JB2TestRecord& r : p.stream.records)
        pages[type_name(r.type, r.match >= 0 && r.match < p.stream.inherited_count)].add(r);
    // Match numbers of the page records by magnitude, with their mean bits.
    std::map<int, std::pair<int64_t, double>> by_magnitude;
    for (const BookPageStream& p : doc.page_streams)
      for (const JB2TestRecord& r : p.stream.records) {
        if (r.match < 0) continue;
        // Finds the largest m with 2^m <= match + 1, so bucket 0 holds match 0, bucket 1 holds 1
        // and 2, bucket 2 holds 3 to 6. For match 5, 2 and 4 are within 6 but 8 is not, giving 2.
        // The 64-bit arithmetic keeps match + 1 from overflowing.
        int magnitude = 0;
        while ((int64_t(1) << (magnitude + 1)) <= int64_t(r.match) + 1) magnitude++;
        by_magnitude[magnitude].first++;
        by_magnitude[magnitude].second += r.match_bits;
      }
    std::printf("match numbers of the pages: from, count, mean bits\n");
    // The first column is the smallest match of the bucket: bucket 2 prints 4 - 1 = 3. A bucket
    // exists only once a record was counted in it, so the mean never divides by zero.
    for (const auto& [m, v] : by_magnitude)
      std::printf("  %6lld %8lld %6.1f\n", (1LL << m) - 1, static_cast<long long>(v.first),
                  v.second / double(v.first));
    print("dictionaries", dictionaries);
    print("pages", pages);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bit_breakdown: %s\n", e.what());
    return 1;
  }
  return 0;
}
