// IFFByteStream: chunk headers, alignment and size patching over a seekable stream.
#include "IFFByteStream.h"

#include <cassert>
#include <cstring>

#include "GException.h"

// Open chunks form a stack of ChunkFrames: open_frames_ is the innermost, and each frame owns the
// one around it. begin_chunk() writes a header with a zero size and pushes a frame, write()
// forwards data to inner_ and advances current_offset_, and end_chunk() seeks back to fill in the
// size before it pops. The offset is counted here and not asked of inner_, so every byte put on
// the stream must be added to current_offset_, or later sizes and seeks go astray.
struct IFFByteStream::ChunkFrame {
  std::unique_ptr<ChunkFrame> outer;
  int64_t data_start = 0;  // the size field lies just before, at data_start − 4
  int64_t data_end = 0;    // 0 while open
  char chunk_id[4] = {};
  char form_type[4] = {};
  bool is_composite = false;
};

namespace {

constexpr size_t kIdLength = 4;
constexpr size_t kCompositeNameLength = 9;  // "FORM:DJVU"

const char* const kCompositeIds[] = {"FORM", "LIST", "PROP", "CAT "};
// With a digit 1–9 after them these prefixes are reserved.
const char* const kReservedPrefixes[] = {"FOR", "LIS", "CAT"};

bool is_printable_id_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte <= 0x7E;
}

// The scan stops after ten bytes, so an overlong name fails both length tests. "INFO" and
// "FORM:DJVU" pass; "FORM" alone fails for want of a form type, and "FORM:LIST" because its form
// type is itself composite.
bool is_accepted_name(const char* name) {
  if (name == nullptr) return false;
  const size_t length = strnlen(name, kCompositeNameLength + 1);
  const int kind = IFFByteStream::classify_chunk_id(name);
  if (kind == 0) return length == kIdLength;
  if (kind == 1) {
    return length == kCompositeNameLength && name[kIdLength] == ':' &&
           IFFByteStream::classify_chunk_id(name + kIdLength + 1) == 0;
  }
  return false;
}

}  // namespace

GSmartPointer<IFFByteStream> IFFByteStream::make(const GSmartPointer<ByteStream>& stream) {
  assert(stream != nullptr);
  // Padding follows this offset, not the distance from the first chunk: starting at offset 7, the
  // first header is preceded by a pad byte.
  const int64_t start = stream->position();
  return new IFFByteStream(stream, start);
}

IFFByteStream::IFFByteStream(const GSmartPointer<ByteStream>& stream, int64_t start)
    : ForwardingStream(stream), current_offset_(start), data_floor_(start) {}

// The destructor may run while an earlier stream failure unwinds; a second failure here
// must neither replace that exception nor escape a destructor, so each chunk that cannot be
// ended is dropped and the rest are still tried.
IFFByteStream::~IFFByteStream() {
  while (open_frames_ != nullptr) {
    try {
      end_chunk();
    } catch (...) {
      // end_chunk() pops only after the size is written, so a throw leaves the frame in place and
      // the loop would never finish without this.
      pop_frame();
    }
  }
}

int IFFByteStream::classify_chunk_id(const char* id) {
  if (id == nullptr) return -1;
  for (size_t i = 0; i < kIdLength; i++) {
    if (!is_printable_id_byte(id[i])) return -1;
  }
  for (const char* composite : kCompositeIds) {
    if (std::memcmp(id, composite, kIdLength) == 0) return 1;
  }
  // "FOR1" is refused here, while "FOR0" and "FORK" count as plain identifiers.
  for (const char* prefix : kReservedPrefixes) {
    if (std::memcmp(id, prefix, kIdLength - 1) == 0 && id[3] >= '1' && id[3] <= '9') return -1;
  }
  return 0;
}

void IFFByteStream::begin_chunk(const char* name, bool with_mark) {
  if (open_frames_ != nullptr && !open_frames_->is_composite)
    G_THROW(ERR_MSG("IFFByteStream.not_ready2"));
  writing_ = true;
  if (!is_accepted_name(name)) G_THROW(ERR_MSG("IFFByteStream.bad_chunk"));
  const bool composite = classify_chunk_id(name) == 1;

  // The pad belongs to the enclosing chunk's size, not to the chunk just ended. Five data bytes
  // from offset 24 end at 29; the next header starts at 30, and the ended chunk's size stays 5.
  if ((current_offset_ & 1) != 0) {
    const unsigned char pad = 0;
    const long put = inner_->write(&pad, 1);
    if (put > 0) current_offset_ += static_cast<int64_t>(put);
  }
  if (with_mark) {
    inner_->write_fully("AT&T", kIdLength);
    current_offset_ += kIdLength;
  }
  unsigned char header[8] = {};
  std::memcpy(header, name, kIdLength);
  inner_->write_fully(header, sizeof header);
  current_offset_ += sizeof header;
  // Set before the form type is written, so those four bytes count in a composite chunk's size.
  // With the mark at offset 0, data starts at 12 and the first inner header at 16.
  data_floor_ = current_offset_;
  if (composite) {
    inner_->write_fully(name + kIdLength + 1, kIdLength);
    current_offset_ += kIdLength;
  }

  // The frame is pushed only once the header is out, so a failed write leaves the stack unchanged.
  auto frame = std::make_unique<ChunkFrame>();
  frame->data_start = data_floor_;
  std::memcpy(frame->chunk_id, name, kIdLength);
  if (composite) std::memcpy(frame->form_type, name + kIdLength + 1, kIdLength);
  frame->is_composite = composite;
  frame->outer = std::move(open_frames_);
  open_frames_ = std::move(frame);
}

void IFFByteStream::end_chunk() {
  if (open_frames_ == nullptr) G_THROW(ERR_MSG("IFFByteStream.cant_close"));
  if (writing_) {
    open_frames_->data_end = current_offset_;
    write_size_field(*open_frames_);
  }
  data_floor_ = open_frames_->data_end;
  pop_frame();
}

void IFFByteStream::close_chunks() {
  while (open_frames_ != nullptr) end_chunk();
}

int IFFByteStream::open_chunk_count() const {
  int count = 0;
  for (const ChunkFrame* frame = open_frames_.get(); frame != nullptr; frame = frame->outer.get())
    count++;
  return count;
}

void IFFByteStream::write_size_field(const ChunkFrame& frame) {
  const auto size = static_cast<uint32_t>(frame.data_end - frame.data_start);
  const unsigned char field[4] = {
      static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
      static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  inner_->seek(frame.data_start - 4, 0, false);
  inner_->write_fully(field, sizeof field);
  // Return to the end of the data; otherwise the next write would overwrite what follows the size
  // field.
  inner_->seek(current_offset_, 0, false);
}

void IFFByteStream::pop_frame() {
  // Needs an open frame. The outer frames are moved back before `ended` is destroyed, so only the
  // innermost one is freed.
  std::unique_ptr<ChunkFrame> ended = std::move(open_frames_);
  open_frames_ = std::move(ended->outer);
}

GSmartPointer<ByteStream> IFFByteStream::as_stream() { return GSmartPointer<ByteStream>(this); }

long IFFByteStream::read(void*, size_t) { G_THROW(ERR_MSG("IFFByteStream.not_ready3")); }

long IFFByteStream::write(const void* buffer, size_t count) {
  if (open_frames_ == nullptr) G_THROW(ERR_MSG("IFFByteStream.not_ready4"));
  // The stream may take fewer bytes than asked; only those taken are counted, and the caller must
  // handle the rest.
  const long put = inner_->write(buffer, count);
  if (put > 0) current_offset_ += static_cast<int64_t>(put);
  return put;
}

int64_t IFFByteStream::position() {
  return current_offset_ > data_floor_ ? current_offset_ : data_floor_;
}
