// ByteStream: shared stream operations, the stdio-backed FileStream, forwarding and error output.
#include "ByteStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GException.h"
#include "GString.h"
#include "GURL.h"

namespace {

// The forward-only seek and the size probe read and discard in blocks of this size.
constexpr size_t kSkipBlock = 1024;
// Copies between streams go in blocks of this size.
constexpr size_t kCopyBlock = 64 * 1024;

// Closes va_list on every path out of error_printf, including exceptions.
class VaListGuard {
 public:
  explicit VaListGuard(va_list& list) : list_(list) {}
  ~VaListGuard() { va_end(list_); }
  VaListGuard(const VaListGuard&) = delete;
  VaListGuard& operator=(const VaListGuard&) = delete;

 private:
  va_list& list_;
};

// Which standard stream, if any, open_descriptor may attach without duplicating.
FILE* standard_stream_for(int descriptor, const char* mode, const char** default_mode) {
  if (descriptor == 0) {
    *default_mode = "r";
    if (mode == nullptr || mode[0] == 'r') return stdin;
    return nullptr;
  }
  if (descriptor == 1 || descriptor == 2) {
    *default_mode = "a";
    if (mode == nullptr || mode[0] == 'a' || mode[0] == 'w')
      return descriptor == 1 ? stdout : stderr;
    return nullptr;
  }
  return nullptr;
}

std::string temporary_directory() {
  const char* directory = std::getenv("TMPDIR");
  return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

GSmartPointer<ByteStream> make_error_stream() {
  try {
    return open_descriptor(2, nullptr, false);
  } catch (...) {
    return GSmartPointer<ByteStream>();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ByteStream defaults and shared operations

long ByteStream::read(void*, size_t) { G_THROW(ERR_MSG("ByteStream.cant_read")); }

long ByteStream::write(const void*, size_t) { G_THROW(ERR_MSG("ByteStream.cant_write")); }

int64_t ByteStream::seek(int64_t offset, int origin, bool quiet) {
  int64_t current = position();
  char scratch[kSkipBlock];
  if (origin == 2) {
    if (offset != 0) {
      if (quiet) return -1;
      G_THROW(ERR_MSG("ByteStream.backward"));
    }
    while (read(scratch, sizeof scratch) > 0) {
    }
    return 0;
  }
  int64_t target = 0;
  if (origin == 0) {
    target = offset;
  } else if (origin == 1) {
    target = current + offset;
  } else {
    G_THROW(ERR_MSG("ByteStream.bad_arg"));
  }
  if (target < current) {
    if (quiet) return -1;
    G_THROW(ERR_MSG("ByteStream.backward"));
  }
  while (current < target) {
    const size_t wanted = static_cast<size_t>(std::min<int64_t>(kSkipBlock, target - current));
    const long got = read(scratch, wanted);
    if (got <= 0) G_THROW("EOF");
    current += got;
    if (position() != current) G_THROW(ERR_MSG("ByteStream.seek"));
  }
  return 0;
}

int64_t ByteStream::stream_size() {
  const int64_t start = position();
  // A FileStream answers with the new position, so 0 means an empty file (or a forward-only
  // stream); the start position is deliberately not restored then.
  if (seek(0, 2, true) == 0) return -1;
  const int64_t size = position();
  seek(start, 0, false);
  return size;
}

int64_t ByteStream::read_at(void* buffer, size_t count, int64_t offset) {
  const int64_t start = position();
  seek(offset, 0, true);
  const size_t got = read_fully(buffer, count);
  seek(start, 0, true);
  return static_cast<int64_t>(got);
}

size_t ByteStream::read_fully(void* buffer, size_t count) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const long got = read(bytes + done, count - done);
    if (got < 0) G_THROW(std::strerror(errno));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

size_t ByteStream::write_fully(const void* buffer, size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const long put = write(bytes + done, count - done);
    if (put <= 0) G_THROW(ERR_MSG("ByteStream.write_error"));
    done += static_cast<size_t>(put);
  }
  return count;
}

void ByteStream::write_byte(unsigned value) {
  const unsigned char byte = static_cast<unsigned char>(value & 0xFFu);
  if (write(&byte, 1) != 1) G_THROW(std::strerror(errno));
}

void ByteStream::write_u16(unsigned value) {
  const unsigned char bytes[2] = {static_cast<unsigned char>((value >> 8) & 0xFFu),
                                  static_cast<unsigned char>(value & 0xFFu)};
  write_fully(bytes, sizeof bytes);
}

size_t ByteStream::write_text(const GStringUTF8& text) {
  if (text_encoding == text_native) {
    const GStringNative native(text);
    return write_fully(native.c_str(), static_cast<size_t>(native.length()));
  }
  const size_t written = write_fully(text.c_str(), static_cast<size_t>(text.length()));
  if (text_encoding == text_undecided) text_encoding = text_utf8;
  return written;
}

// ---------------------------------------------------------------------------------------------
// FileStream

FileStream::~FileStream() {
  if (file_ != nullptr && owns_file_) std::fclose(file_);
}

// A detached stream (its mode was refused) reads and writes nothing: it answers like one that
// was never opened in that direction instead of handing a null FILE to the C library.
long FileStream::read(void* buffer, size_t count) {
  if (!can_read_ || file_ == nullptr) G_THROW(ERR_MSG("ByteStream.no_read"));
  if (ended_) return 0;
  std::clearerr(file_);
  const size_t got = std::fread(buffer, 1, count, file_);
  if (got == 0 && std::ferror(file_)) G_THROW(std::strerror(errno));
  // A file may grow, so its end is asked again next time; a terminal would wait for a second
  // end-of-file (^D) instead, and a pipe has nothing more to give.
  if (got < count && std::feof(file_) && !can_seek()) ended_ = true;
  last_position_ += static_cast<int64_t>(got);
  return static_cast<long>(got);
}

long FileStream::write(const void* buffer, size_t count) {
  if (!can_write_ || file_ == nullptr) G_THROW(ERR_MSG("ByteStream.no_write"));
  std::clearerr(file_);
  const size_t put = std::fwrite(buffer, 1, count, file_);
  if (put == 0 && std::ferror(file_)) G_THROW(std::strerror(errno));
  last_position_ += static_cast<int64_t>(put);
  return static_cast<long>(put);
}

void FileStream::flush() {
  // fflush(nullptr) would flush every stream of the process.
  if (file_ == nullptr) return;
  if (std::fflush(file_) < 0) G_THROW(std::strerror(errno));
}

void FileStream::close() {
  FILE* const file = file_;
  const bool owned = owns_file_;
  file_ = nullptr;
  can_read_ = false;
  can_write_ = false;
  if (file == nullptr) return;
  // A standard stream stays open for the rest of the process; only its buffer is pushed out.
  if (!owned) {
    if (std::fflush(file) != 0) G_THROW(std::strerror(errno));
    return;
  }
  if (std::fclose(file) != 0) G_THROW(std::strerror(errno));
}

bool FileStream::can_seek() const {
  return file_ != nullptr && lseek(fileno(file_), 0, SEEK_CUR) >= 0;
}

int64_t FileStream::position() {
  if (file_ == nullptr) return last_position_;
  const off_t reported = ftello(file_);
  if (reported >= 0) last_position_ = static_cast<int64_t>(reported);
  return last_position_;
}

int64_t FileStream::seek(int64_t offset, int origin, bool quiet) {
  if (file_ == nullptr) {
    if (quiet) return -1;
    G_THROW(std::strerror(EBADF));
  }
  // Staying put costs no library seek: that keeps pipes and terminals usable.
  if (origin == 0 && offset >= 0 && offset == ftello(file_)) return 0;
  std::clearerr(file_);
  if (fseeko(file_, static_cast<off_t>(offset), origin) != 0) {
    if (quiet) return -1;
    G_THROW(std::strerror(errno));
  }
  return position();
}

// POSIX has a single open call for file names (no wide-character form), so the native path is
// the only one tried.
GStringUTF8 FileStream::open_url(const GURL& url, const char* mode) {
  if (mode == nullptr) mode = "rb";
  if (url.leaf_decoded() != "-") {
    const GStringNative path = url.to_native_path();
    FILE* file = std::fopen(path.c_str(), mode);
    if (file == nullptr) {
      const int error_number = errno;
      const GStringUTF8 system_text = GStringUTF8(GStringNative(std::strerror(error_number)));
      const GStringUTF8 message =
          GStringUTF8(ERR_MSG("ByteStream.open_fail")) + "\t" + url.leaf() + "\t" + system_text;
      G_THROW(message.c_str());
    }
    attach(file, true);
  }
  return apply_mode(mode);
}

void FileStream::attach(FILE* file, bool owns) {
  file_ = file;
  owns_file_ = owns;
}

GStringUTF8 FileStream::apply_mode(const char* mode) {
  if (file_ == nullptr) owns_file_ = false;
  GStringUTF8 message;
  bool binary = false;
  for (const char* c = mode == nullptr ? "" : mode; *c != '\0'; ++c) {
    switch (*c) {
      case '+':
        can_read_ = true;
        can_write_ = true;
        break;
      case 'a':
      case 'w':
        can_write_ = true;
        if (file_ == nullptr) file_ = stdout;
        break;
      case 'r':
        can_read_ = true;
        if (file_ == nullptr) file_ = stdin;
        break;
      case 'b':
        binary = true;
        break;
      default:
        message = ERR_MSG("ByteStream.bad_mode");
        break;
    }
  }
  // POSIX streams never translate bytes, so binary mode needs no switch here.
  static_cast<void>(binary);
  if (!message.is_empty()) {
    // A refused stream keeps no C stream at all, so it cannot read standard input or write
    // standard output that the scan attached; only an owned stream is closed.
    if (file_ != nullptr && owns_file_) std::fclose(file_);
    file_ = nullptr;
    owns_file_ = false;
  } else {
    position();
  }
  return message;
}

// ---------------------------------------------------------------------------------------------
// ForwardingStream

ForwardingStream::ForwardingStream(const GSmartPointer<ByteStream>& inner)
    : keep_alive_(inner), inner_(inner.get()) {}

ForwardingStream::~ForwardingStream() = default;

long ForwardingStream::read(void* buffer, size_t count) { return inner_->read(buffer, count); }

long ForwardingStream::write(const void* buffer, size_t count) {
  return inner_->write(buffer, count);
}

int64_t ForwardingStream::position() { return inner_->position(); }

int64_t ForwardingStream::seek(int64_t offset, int origin, bool quiet) {
  return inner_->seek(offset, origin, quiet);
}

void ForwardingStream::flush() { inner_->flush(); }

// ---------------------------------------------------------------------------------------------
// Factories and error output

GSmartPointer<ByteStream> open_url(const GURL& url, const char* mode) {
  GSmartPointer<FileStream> stream = new FileStream();
  const GStringUTF8 message = stream->open_url(url, mode == nullptr ? "rb" : mode);
  if (!message.is_empty()) G_THROW(message.c_str());
  return stream;
}

GSmartPointer<ByteStream> open_descriptor(int descriptor, const char* mode, bool owns) {
  const char* default_mode = "rb";
  FILE* file = owns ? nullptr : standard_stream_for(descriptor, mode, &default_mode);
  const bool standard = file != nullptr;
  if (!standard) default_mode = "rb";
  int used_descriptor = -1;
  if (!standard) {
    used_descriptor = owns ? descriptor : dup(descriptor);
    if (used_descriptor >= 0) file = fdopen(used_descriptor, mode == nullptr ? "rb" : mode);
  }
  if (file == nullptr) {
    if (used_descriptor >= 0) close(used_descriptor);
    G_THROW(ERR_MSG("ByteStream.open_fail2"));
  }
  GSmartPointer<FileStream> stream = new FileStream();
  stream->attach(file, !standard);
  const GStringUTF8 message = stream->apply_mode(mode == nullptr ? default_mode : mode);
  if (!message.is_empty()) G_THROW(message.c_str());
  return stream;
}

GSmartPointer<FileStream> adopt_descriptor(int descriptor, const char* mode) {
  if (descriptor < 0) G_THROW(std::strerror(errno));
  if (descriptor <= 2) {
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    const int error_number = errno;
    ::close(descriptor);
    if (moved < 0) G_THROW(std::strerror(error_number));
    descriptor = moved;
  }
  FILE* const file = fdopen(descriptor, mode);
  if (file == nullptr) {
    const int error_number = errno;
    ::close(descriptor);
    G_THROW(std::strerror(error_number));
  }
  GSmartPointer<FileStream> stream = new FileStream();
  stream->attach(file, true);
  const GStringUTF8 message = stream->apply_mode(mode);
  if (!message.is_empty()) G_THROW(message.c_str());
  return stream;
}

GSmartPointer<FileStream> open_temporary_file() {
  const std::string directory = temporary_directory();
  int descriptor = -1;
#ifdef O_TMPFILE
  descriptor = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (descriptor < 0) {
    // File systems without unnamed files: a named one, removed at once.
    std::string name = directory + "/quillo-XXXXXX";
    descriptor = mkostemp(name.data(), O_CLOEXEC);
    if (descriptor >= 0) unlink(name.c_str());
  }
  return adopt_descriptor(descriptor, "w+b");
}

void copy_stream(ByteStream& from, ByteStream& to) {
  std::vector<unsigned char> block(kCopyBlock);
  for (;;) {
    const long got = from.read(block.data(), block.size());
    if (got < 0) G_THROW(std::strerror(errno));
    if (got == 0) return;
    to.write_fully(block.data(), static_cast<size_t>(got));
  }
}

GSmartPointer<ByteStream> open_seekable_url(const GURL& url) {
  GSmartPointer<FileStream> stream = new FileStream();
  const GStringUTF8 message = stream->open_url(url, "rb");
  if (!message.is_empty()) G_THROW(message.c_str());
  if (stream->can_seek()) return stream;
  // The TIFF reader seeks anywhere and the bitmap reader asks for the size, so a pipe is
  // read to its end first, into a file rather than memory: inputs can be gigabytes.
  GSmartPointer<FileStream> copy = open_temporary_file();
  copy_stream(*stream, *copy);
  copy->seek(0, 0, false);
  return copy;
}

GSmartPointer<ByteStream> error_stream() {
  // Built once; a failed creation stays null for the rest of the run. Released at exit with
  // the other function-local statics (the count monitor it needs is never destroyed).
  static GSmartPointer<ByteStream> stream = make_error_stream();
  return stream;
}

void error_printf(const char* format, ...) {
  try {
    const GSmartPointer<ByteStream> stream = error_stream();
    if (stream == nullptr) return;
    stream->text_encoding = ByteStream::text_native;
    va_list arguments;
    va_start(arguments, format);
    const VaListGuard guard(arguments);
    const GStringUTF8 text = GStringUTF8::vformat(format, arguments);
    stream->write_text(text);
  } catch (...) {
    // Printing diagnostics must never become a failure of its own.
  }
}
