// ByteStream: the abstract byte stream, FileStream over stdio, ForwardingStream, error output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "GSmartPointer.h"

class GURL;
class GStringUTF8;

class ByteStream : public GRefCounted {
 public:
  // How write_text encodes text.
  enum TextEncoding : int32_t { text_undecided = 1, text_native = 2, text_utf8 = 3 };

  ByteStream() = default;
  ~ByteStream() override = default;

  // Bytes read, 0 at the end. Default: raises "ByteStream.cant_read".
  virtual long read(void* buffer, size_t count);
  // Bytes written. Default: raises "ByteStream.cant_write".
  virtual long write(const void* buffer, size_t count);
  // Positions and sizes are 64-bit: inputs may be larger than 2 GiB.
  virtual int64_t position() = 0;
  // origin 0: from the start, 1: from the current position, 2: from the end. With `quiet`,
  // returns −1 instead of raising where the operation allows it. The default only moves
  // forward, by reading ("ByteStream.backward", "ByteStream.bad_arg", "EOF", "ByteStream.seek").
  virtual int64_t seek(int64_t offset, int origin = 0, bool quiet = false);
  virtual void flush() {}

  // Size in bytes, or −1 (also for an empty file, and for forward-only streams); the
  // position is kept when a size is found.
  int64_t stream_size();
  // Reads up to `count` bytes at `offset`, then returns to the current position.
  int64_t read_at(void* buffer, size_t count, int64_t offset);

  // Reads until `count` bytes or the end; raises the C error text on a failed read.
  size_t read_fully(void* buffer, size_t count);
  // Raises "ByteStream.write_error" when the stream accepts nothing.
  size_t write_fully(const void* buffer, size_t count);
  // The low 8 bits; raises the C error text unless exactly one byte is written.
  void write_byte(unsigned value);
  // The low 16 bits as two bytes, most significant first.
  void write_u16(unsigned value);
  // UTF-8 as it stands (deciding text_utf8 on a new stream), or converted to the native code
  // page once set to text_native. No NUL is written; returns the byte count.
  size_t write_text(const GStringUTF8& text);

  int32_t text_encoding = text_undecided;
};

// A stream over a C stdio stream: a file, or standard input, output or error. Closes the
// C stream on destruction when it owns it.
class FileStream : public ByteStream {
 public:
  FileStream() = default;
  ~FileStream() override;
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Raises "ByteStream.no_read" unless opened for reading, the C error text on failure. Once
  // a stream that cannot seek (pipe, terminal) has reached its end, it stays there.
  long read(void* buffer, size_t count) override;
  // Raises "ByteStream.no_write" unless opened for writing, the C error text on failure.
  long write(const void* buffer, size_t count) override;
  // What the C library reports, or the last position it reported (pipes, terminals).
  int64_t position() override;
  // The new position. Seeking to the current position (origin 0) makes no library call and
  // returns 0. Failure: −1 when quiet, else the C error text.
  int64_t seek(int64_t offset, int origin = 0, bool quiet = false) override;
  // Raises the C error text when the C library cannot flush.
  void flush() override;
  // Flushes and closes an owned C stream now, so that a deferred write failure is seen;
  // raises the C error text. Later reads and writes raise "ByteStream.no_read"/"no_write".
  void close();
  // Whether the attached descriptor can seek (false for pipes, FIFOs and terminals).
  [[nodiscard]] bool can_seek() const;

  // Opens the URL's file ("-" attaches standard input or output); returns the mode's
  // message, empty on success. Raises "ByteStream.open_fail" TAB leaf TAB C error text.
  GStringUTF8 open_url(const GURL& url, const char* mode);
  // Attaches an already open C stream, closed by this object when `owns`.
  void attach(FILE* file, bool owns);
  // Scans the mode characters ("r", "w", "a", "b", "+"); returns "ByteStream.bad_mode"
  // (keyed) or an empty text. A refused mode leaves no C stream attached (an owned one is
  // closed), so every later read or write raises "ByteStream.no_read"/"ByteStream.no_write".
  GStringUTF8 apply_mode(const char* mode);

 private:
  bool can_read_ = false;
  bool can_write_ = false;
  bool owns_file_ = true;
  FILE* file_ = nullptr;
  int64_t last_position_ = 0;
  bool ended_ = false;
};

// Passes every operation on to a held stream; IFFByteStream derives from it.
class ForwardingStream : public ByteStream {
 public:
  explicit ForwardingStream(const GSmartPointer<ByteStream>& inner);
  ~ForwardingStream() override;

  long read(void* buffer, size_t count) override;
  long write(const void* buffer, size_t count) override;
  int64_t position() override;
  int64_t seek(int64_t offset, int origin = 0, bool quiet = false) override;
  void flush() override;

 protected:
  GSmartPointer<ByteStream> keep_alive_;
  ByteStream* inner_;
};

// Opens the URL's file with a C-library style mode ("rb" by default); a leaf "-" means
// standard input or output. Raises "ByteStream.open_fail" + TAB + encoded leaf + TAB + system
// text, or "ByteStream.bad_mode" (leaving nothing open).
GSmartPointer<ByteStream> open_url(const GURL& url, const char* mode = "rb");
// A stream over an open descriptor (mode "rb" when null). Unless `owns`, 0, 1 and 2 attach
// the standard streams (when the mode fits) and other descriptors are duplicated; with
// `owns`, the descriptor itself is used and closed with the stream. Raises
// "ByteStream.open_fail2" when no C stream can be opened (closing what was duplicated or
// owned), "ByteStream.bad_mode" for a refused mode.
GSmartPointer<ByteStream> open_descriptor(int descriptor, const char* mode, bool owns);

// A FileStream over a descriptor the caller has just opened; the stream owns it and closes it.
// A descriptor 0, 1 or 2 (free only because a standard stream was closed) is first moved
// above 2, so that writing standard output can never reach this file. Raises the C error
// text when no C stream can be opened (the descriptor is then closed).
GSmartPointer<FileStream> adopt_descriptor(int descriptor, const char* mode);
// An unnamed read-write file in $TMPDIR (or /tmp); it disappears when the stream is released.
// Raises the C error text when none can be created.
GSmartPointer<FileStream> open_temporary_file();
// Copies the rest of `from` (until a read gives 0) to `to` in blocks, so memory stays flat
// however long it is.
void copy_stream(ByteStream& from, ByteStream& to);
// open_url(url, "rb"), except that a stream which cannot seek (standard input or a named file
// that is a pipe, FIFO or terminal) is first copied whole to open_temporary_file(), which is
// returned at its start. A regular file is read directly.
GSmartPointer<ByteStream> open_seekable_url(const GURL& url);

// The process-wide standard-error stream, created on first use; null if creation failed.
GSmartPointer<ByteStream> error_stream();
// Formats and writes to the error stream in the native code page; never raises.
void error_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
