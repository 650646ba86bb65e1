// IFFByteStream: writes IFF chunks (identifier, big-endian size, data) onto a seekable stream.
#pragma once

#include <cstdint>
#include <memory>

#include "ByteStream.h"
#include "GSmartPointer.h"

// Write-only chunk writer. The caller begins a chunk by name, writes its data through this
// stream, and ends it; headers, even alignment (one zero pad byte before a header at an odd
// offset) and the size fields, patched by seeking back, are handled here. Composite chunks
// ("FORM", "LIST", "PROP", "CAT ") are named with their form type, e.g. "FORM:DJVU".
//
// Ending chunks: end_chunk() and close_chunks() report failures to the caller. Releasing the
// last reference ends whatever is still open but discards any failure while doing so, so a
// write failure that is already unwinding is never replaced and the process never aborts.
// On the success path, call close_chunks() (or end every chunk) before letting go.
class IFFByteStream : public ForwardingStream {
 public:
  // A chunk writer over `stream`, which must be non-null and able to seek backwards.
  // Offsets count from the stream's current position.
  [[nodiscard]] static GSmartPointer<IFFByteStream> make(const GSmartPointer<ByteStream>& stream);

  // Ends the open chunks, discarding failures (see above); then releases the stream.
  ~IFFByteStream() override;
  IFFByteStream(const IFFByteStream&) = delete;
  IFFByteStream& operator=(const IFFByteStream&) = delete;

  // −1 for an invalid or reserved identifier (a byte outside 0x20–0x7E, or "FOR", "LIS",
  // "CAT" followed by 1–9), 1 for "FORM", "LIST", "PROP", "CAT ", 0 for a plain chunk.
  // Reads at most four bytes and stops at the first invalid one (so a NUL ends the scan).
  [[nodiscard]] static int classify_chunk_id(const char* id);

  // Starts a chunk: "ABCD" for a plain one, "FORM:ABCD" for a composite one; `with_mark`
  // writes "AT&T" before the header. Raises "IFFByteStream.not_ready2" inside a plain chunk,
  // "IFFByteStream.bad_chunk" for a name that is not accepted; stream failures pass through.
  void begin_chunk(const char* name, bool with_mark = false);
  // Ends the innermost chunk and writes its size. Raises "IFFByteStream.cant_close" when no
  // chunk is open; stream failures (including seeking back) pass through.
  void end_chunk();
  // Ends every open chunk, innermost first; failures reach the caller.
  void close_chunks();
  // Number of chunks begun and not yet ended.
  [[nodiscard]] int open_chunk_count() const;

  // This object as a plain byte stream, for writers of chunk data.
  [[nodiscard]] GSmartPointer<ByteStream> as_stream();

  // Never supported: raises "IFFByteStream.not_ready3".
  long read(void* buffer, size_t count) override;
  // Chunk data; raises "IFFByteStream.not_ready4" when no chunk is open.
  long write(const void* buffer, size_t count) override;
  // The offset up to which chunk data has been written (never before the current chunk's data).
  int64_t position() override;

 private:
  struct ChunkFrame;

  IFFByteStream(const GSmartPointer<ByteStream>& stream, int64_t start);
  void write_size_field(const ChunkFrame& frame);
  void pop_frame();

  std::unique_ptr<ChunkFrame> open_frames_;
  int64_t current_offset_;
  int64_t data_floor_;
  bool writing_ = false;
};
