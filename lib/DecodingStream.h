// DecodingStream: reads another stream and hands out its text as UTF-8, up to a stop character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ByteStream.h"
#include "GString.h"
#include "TextDecoding.h"

// A stream over `inner` that decodes what it reads (decode_text, chunk by chunk, the bytes of
// a character cut by a chunk end carried over) and counts the LF characters it hands out.
// Errors of the inner stream pass through unchanged; undecodable text simply ends.
class DecodingStream : public ByteStream {
 public:
  // Bytes read per chunk by read_until.
  static constexpr int32_t chunk_size = 0x50000;

  // Decodes `inner` from its current position with `kind`.
  static GSmartPointer<DecodingStream> make(const GSmartPointer<ByteStream>& inner,
                                            EncodingKind kind);
  DecodingStream(const GSmartPointer<ByteStream>& inner, EncodingKind kind);
  ~DecodingStream() override;
  DecodingStream(const DecodingStream&) = delete;
  DecodingStream& operator=(const DecodingStream&) = delete;

  // Reads up to `count` raw bytes of the inner stream into `buffer` and makes their decoding
  // (continuing the previous chunk) the new text buffer. Returns the raw byte count.
  long read(void* buffer, size_t count) override;
  // Writing, seeking and flushing act on the inner stream and discard the text buffer, keeping
  // its encoding.
  long write(const void* buffer, size_t count) override;
  int64_t seek(int64_t offset, int origin = 0, bool quiet = false) override;
  void flush() override;
  // The inner stream's position.
  int64_t position() override;

  // The text from the current point up to the next `stop` (included when `include_stop`), or
  // to the end of the input; empty at the end. With a non-zero `limit`, the piece taken from
  // the chunk where `stop` is found is at most `limit` bytes long.
  [[nodiscard]] GStringUTF8 read_until(int32_t limit, char stop, bool include_stop);
  // Restarts the text at start_offset, decoding it by `name` from there ("UTF-8", "UTF-16",
  // "UCS-4" and their spellings; any other name decodes nothing). A UTF-16 or UCS-4 name keeps
  // the byte order already in force when it is of the same family. lines_read is kept.
  void set_encoding(const GStringUTF8& name);

  // LF characters handed out by read_until so far.
  [[nodiscard]] int32_t lines_read() const { return lines_read_; }
  // Where the text starts in the inner stream (after a skipped byte-order mark).
  [[nodiscard]] int64_t start_offset() const { return start_offset_; }

 protected:
  // Replaces the text buffer (used by XMLDecodingStream for its first bytes).
  void start_buffer(const GStringUTF8& decoded, int64_t start_offset);

 private:
  // Reads chunks until the buffer holds text (true) or the input ends (false).
  bool refill_buffer();
  void discard_buffer();

  GSmartPointer<ByteStream> inner_;
  GStringUTF8 buffer_;
  int32_t buffer_position_ = 0;
  int32_t lines_read_ = 0;
  int64_t start_offset_ = 0;
  std::unique_ptr<unsigned char[]> chunk_;  // read_until's chunk, allocated on first use
};

// A DecodingStream whose encoding is chosen from the first four bytes of an XML document:
// a byte-order mark (UCS-4, UTF-8, UTF-16, skipped), or the shape of "<?" in UCS-4, UTF-16
// or the single-byte form 4C 6F A7 94; UTF-8 otherwise.
class XMLDecodingStream : public DecodingStream {
 public:
  static GSmartPointer<XMLDecodingStream> make(const GSmartPointer<ByteStream>& inner);
  explicit XMLDecodingStream(const GSmartPointer<ByteStream>& inner);
};
