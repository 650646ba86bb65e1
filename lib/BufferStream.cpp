// BufferStream: memory reads, writes and seeks.
#include "BufferStream.h"

#include <cstring>

#include "GException.h"

namespace {
// Positions are reported in 32 bits, as by every other stream.
constexpr size_t kMaxBytes = 0x7fffffff;
}  // namespace

long BufferStream::read(void* buffer, size_t count) {
  // Seeks and writes grow the bytes to reach `position_`, so at the end this is 0 and the read
  // returns 0.
  const size_t available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  const size_t n = count < available ? count : available;
  if (n > 0) std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return static_cast<long>(n);
}

long BufferStream::write(const void* buffer, size_t count) {
  // Compared with the room left because `position_ + count` could wrap for a huge count;
  // `position_` never exceeds kMaxBytes, so the subtraction cannot.
  if (count > kMaxBytes - position_) G_THROW(ERR_MSG("ByteStream.write_error"));
  if (position_ + count > bytes_.size()) bytes_.resize(position_ + count);
  if (count > 0) std::memcpy(bytes_.data() + position_, buffer, count);
  position_ += count;
  return static_cast<long>(count);
}

int64_t BufferStream::seek(int64_t offset, int origin, bool quiet) {
  int64_t target = offset;
  if (origin == 1) target += static_cast<int64_t>(position_);
  if (origin == 2) target += static_cast<int64_t>(bytes_.size());
  // Checked before `position_` changes, so a refused seek leaves the stream where it was.
  if (target < 0 || target > static_cast<int64_t>(kMaxBytes)) {
    if (quiet) return -1;
    G_THROW(ERR_MSG("ByteStream.seek"));
  }
  position_ = static_cast<size_t>(target);
  // The gap is filled by the seek itself: seeking to 10 in 4 bytes appends six zeros, even if no
  // write follows.
  if (position_ > bytes_.size()) bytes_.resize(position_);
  return static_cast<int64_t>(position_);
}

std::vector<uint8_t> BufferStream::take_bytes() {
  std::vector<uint8_t> out;
  out.swap(bytes_);
  position_ = 0;
  return out;
}
