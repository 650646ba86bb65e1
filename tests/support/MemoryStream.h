// MemoryStream: an in-memory ByteStream for tests and fuzz targets only; the program never uses
// one.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "GException.h"

// Keeps its bytes in a growing vector with one position shared by reads and writes, so reading
// back what was just written needs a seek to the start first. Writes overwrite from the position
// and extend the vector past its end, while reads stop there. The write limit counts bytes
// accepted over the stream's whole life, so seeking back frees no room.
class MemoryStream : public ByteStream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
  explicit MemoryStream(const std::string& bytes) : bytes_(bytes.begin(), bytes.end()) {}
  MemoryStream(const void* data, size_t size)
      : bytes_(static_cast<const unsigned char*>(data),
               static_cast<const unsigned char*>(data) + size) {}

  long read(void* buffer, size_t count) override {
    // A seek may leave the position past the end; the test keeps the unsigned subtraction from
    // wrapping.
    const size_t available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    const size_t n = std::min(count, available);
    if (n > 0) std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return static_cast<long>(n);
  }

  // Accepts at most `write_limit` bytes in all, then reports 0 bytes written.
  long write(const void* buffer, size_t count) override {
    // With a limit of 10 and 8 bytes written, a write of 5 accepts 2. A limit lowered below the
    // count gives 0.
    const size_t room = write_limit_ > written_ ? write_limit_ - written_ : 0;
    const size_t n = std::min(count, room);
    // After a seek past the end, the resize fills the gap with zeros.
    if (position_ + n > bytes_.size()) bytes_.resize(position_ + n);
    if (n > 0) std::memcpy(bytes_.data() + position_, buffer, n);
    position_ += n;
    written_ += n;
    return static_cast<long>(n);
  }

  int64_t position() override { return static_cast<int64_t>(position_); }

  // Origin 1 counts from the position, 2 from the end. A target before the start leaves the
  // position unchanged.
  int64_t seek(int64_t offset, int origin = 0, bool quiet = false) override {
    int64_t target = offset;
    if (origin == 1) target += static_cast<int64_t>(position_);
    if (origin == 2) target += static_cast<int64_t>(bytes_.size());
    if (target < 0) {
      if (quiet) return -1;
      G_THROW("MemoryStream: seek before the start");
    }
    position_ = static_cast<size_t>(target);
    return static_cast<int64_t>(position_);
  }

  void set_write_limit(size_t limit) { write_limit_ = limit; }
  const std::vector<unsigned char>& bytes() const { return bytes_; }
  std::string text() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<unsigned char> bytes_;
  size_t position_ = 0;
  size_t written_ = 0;
  size_t write_limit_ = static_cast<size_t>(-1);
};
