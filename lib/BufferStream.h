// BufferStream: a growable, seekable byte stream held in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "ByteStream.h"

// Reads and writes at its position like a file; writing past the end extends the bytes,
// a gap left by seeking past the end reads as zeros. Used to build chunks whose sizes are
// patched by seeking back before they are copied out.
class BufferStream : public ByteStream {
 public:
  [[nodiscard]] static GSmartPointer<BufferStream> make() { return new BufferStream(); }

  long read(void* buffer, size_t count) override;
  // Raises "ByteStream.write_error" when the bytes would exceed 2^31 − 1.
  long write(const void* buffer, size_t count) override;
  int64_t position() override { return static_cast<int64_t>(position_); }
  // Raises "ByteStream.seek" (−1 when quiet) for a target before the start or beyond 2^31 − 1.
  int64_t seek(int64_t offset, int origin = 0, bool quiet = false) override;

  [[nodiscard]] const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Hands the bytes over, leaving the stream empty at position 0.
  [[nodiscard]] std::vector<uint8_t> take_bytes();

 private:
  BufferStream() = default;

  std::vector<uint8_t> bytes_;
  size_t position_ = 0;
};
