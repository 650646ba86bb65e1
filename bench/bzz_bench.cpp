// bzz_bench: BZZ compression speed and size on text, random and repetitive data, and on the
// directory records of a large book.
//
// Usage: bzz_bench [file...]
// Each named file is measured too (for example a few megabytes of real text).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "BZZEncoder.h"
#include "ByteStream.h"

namespace {

// Counts the bytes written and keeps none.
class CountingStream : public ByteStream {
 public:
  // Reports the full count as written, so the encoder sees a sink that accepts everything, and the
  // size is known without the cost of storing the output.
  long write(const void*, size_t count) override {
    written_ += count;
    return static_cast<long>(count);
  }
  int64_t position() override { return static_cast<int64_t>(written_); }
  [[nodiscard]] size_t written() const { return written_; }

 private:
  size_t written_ = 0;
};

using Bytes = std::vector<uint8_t>;

// Words drawn with Zipf-like frequencies, so the text has the skew of a natural language.
Bytes text_like(size_t n) {
  // The order matters: a word's place in the list sets its frequency. The words are all lower case
  // ASCII, which the capitalisation below relies on.
  static const char* const words[] = {
      "the",        "of",      "and",    "to",      "in",        "a",          "is",
      "that",       "for",     "it",     "as",      "was",       "with",       "be",
      "by",         "on",      "not",    "he",      "this",      "are",        "or",
      "his",        "from",    "at",     "which",   "but",       "have",       "an",
      "had",        "they",    "you",    "were",    "their",     "one",        "all",
      "we",         "can",     "her",    "has",     "there",     "been",       "if",
      "more",       "when",    "will",   "would",   "who",       "so",         "page",
      "shape",      "book",    "letter", "encoder", "printed",   "dictionary", "chapter",
      "between",    "through", "under",  "several", "different", "recurring",  "document",
      "compression"};
  const size_t count = sizeof words / sizeof words[0];
  // A fixed seed gives the same sequence of random numbers on each run, so that timings of
  // different builds compare like with like.
  std::mt19937 random(1);
  std::vector<double> weights(count);
  // Weights fall as 1, 1/2, 1/3 and so on: "the" is drawn twice as often as "of" and six times as
  // often as "a". The distribution normalises them, so they need not sum to 1.
  for (size_t i = 0; i < count; i++) weights[i] = 1.0 / double(i + 1);
  std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
  std::string text;
  size_t in_sentence = 0;
  while (text.size() < n) {
    std::string word = words[pick(random)];
    if (in_sentence == 0) word[0] = char(word[0] - 'a' + 'A');
    text += word;
    // The limit is drawn anew after each word. The smallest is 8, so a sentence has at least 9
    // words; the largest is 19, so the 20th word always ends it.
    if (++in_sentence > 8 + random() % 12) {
      text += random() % 6 == 0 ? ".\n" : ". ";
      in_sentence = 0;
    } else {
      text += random() % 9 == 0 ? ", " : " ";
    }
  }
  // The loop stops only after passing n or reaching it, so the surplus is cut off, possibly in the
  // middle of a word.
  text.resize(n);
  return Bytes(text.begin(), text.end());
}

// Keeps the low 8 bits of each 32-bit draw; the fixed seed makes the bytes repeatable.
Bytes random_bytes(size_t n) {
  std::mt19937 random(2);
  Bytes b(n);
  for (uint8_t& c : b) c = uint8_t(random());
  return b;
}

// The unit is 12 bytes long, so byte 12 is 'q' again; the data is one short repeat from start to
// end.
Bytes periodic_data(size_t n) {
  const std::string unit = "quillo book ";
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(unit[i % unit.size()]);
  return b;
}

// What the directory of a book with `pages` pages and a dictionary per 10 pages holds.
Bytes directory_records(int pages) {
  std::vector<std::string> ids;
  std::vector<uint8_t> flags;
  // Numbers are padded to four digits, or more when the page count itself is longer: 300 pages
  // give "0001", 12345 pages give "00001".
  const int digits = std::max(4, int(std::to_string(pages).size()));
  auto padded = [&](int k) {
    std::string s = std::to_string(k);
    return std::string(size_t(std::max(0, digits - int(s.size()))), '0') + s;
  };
  for (int p = 1; p <= pages; p++) {
    // A dictionary record goes before pages 1, 11, 21 and so on. For page 11 the number is 10 / 10
    // + 1 = 2, hence "dict0002.iff". With 300 pages this makes 330 records. Each id gets its flag
    // at the same index: 0 for a dictionary, 1 for a page.
    if ((p - 1) % 10 == 0) {
      ids.push_back("dict" + padded((p - 1) / 10 + 1) + ".iff");
      flags.push_back(0);
    }
    ids.push_back("p" + padded(p) + ".djvu");
    flags.push_back(1);
  }
  std::mt19937 random(3);
  Bytes b;
  for (size_t i = 0; i < ids.size(); i++) {
    // Sizes run from 2000 to 31999 and are stored in three bytes, highest first: 31999 becomes 00
    // 7C FF.
    const uint32_t size = 2000 + random() % 30000;
    b.push_back(uint8_t(size >> 16));
    b.push_back(uint8_t(size >> 8));
    b.push_back(uint8_t(size));
  }
  // The data is laid out by field, not by record: all sizes, then all flags, then all names, each
  // name ended by a zero byte.
  b.insert(b.end(), flags.begin(), flags.end());
  for (const std::string& id : ids) {
    b.insert(b.end(), id.begin(), id.end());
    b.push_back(0);
  }
  return b;
}

void measure(const char* name, const Bytes& data) {
  // Repeats small inputs so that every figure rests on at least 0.3 s of work.
  size_t stream_size = 0;
  int runs = 0;
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  do {
    // A new counter for each run makes stream_size the size of one compressed stream, not the sum
    // over the runs.
    GSmartPointer<CountingStream> out = new CountingStream();
    bzz_encode(data.data(), data.size(), out);
    stream_size = out->written();
    runs++;
    // The time is measured from the start of the first run, so it covers all runs and is divided
    // by their number below. The loop body runs at least once, so that number is never 0.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (seconds < 0.3);
  const double per_run = seconds / runs;
  std::printf("%-28s %10zu bytes -> %9zu bytes (%6.3f bits/byte)  %8.2f MB/s  %9.3f ms\n", name,
              data.size(), stream_size,
              data.empty() ? 0.0 : 8.0 * double(stream_size) / double(data.size()),
              double(data.size()) / per_run / 1e6, per_run * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  // Decimal megabytes, to agree with the division by 1e6 in the printed speed.
  constexpr size_t megabytes = 4 * 1000 * 1000;
  measure("text-like, 4 MB", text_like(megabytes));
  measure("random, 4 MB", random_bytes(megabytes));
  measure("periodic, 4 MB", periodic_data(megabytes));
  measure("equal bytes, 4 MB", Bytes(megabytes, 0));
  measure("directory, 300 pages", directory_records(300));
  measure("directory, 3000 pages", directory_records(3000));
  // The first file that cannot be opened ends the program, after the results before it have been
  // printed.
  for (int i = 1; i < argc; i++) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "bzz_bench: cannot read %s\n", argv[i]);
      return 1;
    }
    // The extra parentheses around the first argument keep the line from being parsed as the
    // declaration of a function.
    const Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    measure(argv[i], data);
  }
  return 0;
}
