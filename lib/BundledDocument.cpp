// BundledDocument: component framing, the directory and its offsets, the document writer.
#include "BundledDocument.h"

#include <algorithm>
#include <cstdio>

#include "BZZEncoder.h"
#include "BufferStream.h"
#include "ByteStream.h"
#include "GException.h"
#include "IFFByteStream.h"
#include "PageInfo.h"

namespace {

constexpr int32_t kMaxComponents = 32767;  // readers may take the count as signed
constexpr size_t kMaxComponentBytes = 0xffffff;
// "AT&T", the FORM:DJVM header and form type, the DIRM header.
constexpr size_t kBytesBeforeDirectory = 4 + 12 + 8;

std::string numbered_id(const char* prefix, int32_t number, int32_t page_count,
                        const char* suffix) {
  int digits = 1;
  for (int32_t n = page_count; n >= 10; n /= 10) digits++;
  if (digits < 4) digits = 4;
  char text[32];
  std::snprintf(text, sizeof text, "%0*d", digits, static_cast<int>(number));
  return std::string(prefix) + text + suffix;
}

// The chunks written through `fill` onto an IFF stream that starts at offset 0.
template <class Fill>
std::vector<uint8_t> chunk_bytes(Fill fill) {
  const GSmartPointer<BufferStream> buffer = BufferStream::make();
  {
    const GSmartPointer<IFFByteStream> iff = IFFByteStream::make(buffer);
    fill(*iff);
    iff->close_chunks();
  }
  return buffer->take_bytes();
}

void write_chunk(IFFByteStream& iff, const char* name, const void* data, size_t size) {
  iff.begin_chunk(name, false);
  if (size > 0) iff.write_fully(data, size);
  iff.end_chunk();
}

// Bytes copied from the temporary file at a time.
constexpr size_t kCopyBlock = 1 << 16;

// Length of a component's FORM chunk with its header: header, form type, chunks.
size_t form_length(const ComponentEntry& entry) { return 12 + entry.chunk_bytes; }

size_t rounded_to_even(size_t n) { return n + (n & 1); }

void append_u24(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void append_u32(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  append_u24(out, value & 0xffffff);
}

// Sizes, flags and zero-terminated ids: the part of the directory that BZZ codes.
std::vector<uint8_t> directory_records(const std::vector<ComponentEntry>& entries) {
  std::vector<uint8_t> records;
  for (const ComponentEntry& entry : entries) append_u24(records, form_length(entry));
  for (const ComponentEntry& entry : entries) records.push_back(static_cast<uint8_t>(entry.type));
  for (const ComponentEntry& entry : entries) {
    records.insert(records.end(), entry.id.begin(), entry.id.end());
    records.push_back(0);
  }
  return records;
}

const char* form_name(const ComponentEntry& entry) {
  return entry.type == ComponentType::included ? "FORM:DJVI" : "FORM:DJVU";
}

// Copies the next `count` bytes of `from` to `to`; the temporary file ending sooner is a fault.
void copy_bytes(ByteStream& from, ByteStream& to, size_t count) {
  std::vector<uint8_t> block(std::min(count, kCopyBlock));
  while (count > 0) {
    const size_t want = std::min(count, block.size());
    if (from.read_fully(block.data(), want) != want)
      G_THROW("Internal error (temporary file too short)");
    to.write_fully(block.data(), want);
    count -= want;
  }
}

}  // namespace

std::string page_component_id(int32_t page_number, int32_t page_count) {
  return numbered_id("p", page_number, page_count, ".djvu");
}

std::string dictionary_component_id(int32_t dictionary_number, int32_t page_count) {
  return numbered_id("dict", dictionary_number, page_count, ".iff");
}

DocumentComponent make_dictionary_component(std::string id, const std::vector<uint8_t>& djbz) {
  DocumentComponent component;
  component.type = ComponentType::included;
  component.id = std::move(id);
  component.chunks =
      chunk_bytes([&](IFFByteStream& iff) { write_chunk(iff, "Djbz", djbz.data(), djbz.size()); });
  return component;
}

DocumentComponent make_page_component(std::string id, const PageInfo& info,
                                      const std::string& included_id,
                                      const std::vector<uint8_t>& sjbz) {
  DocumentComponent component;
  component.type = ComponentType::page;
  component.id = std::move(id);
  component.chunks = chunk_bytes([&](IFFByteStream& iff) {
    iff.begin_chunk("INFO", false);
    info.encode(*iff.as_stream());
    iff.end_chunk();
    // Before Sjbz: a reader decoding chunks in order needs the dictionary first.
    if (!included_id.empty()) write_chunk(iff, "INCL", included_id.data(), included_id.size());
    write_chunk(iff, "Sjbz", sjbz.data(), sjbz.size());
  });
  return component;
}

std::vector<uint8_t> make_directory(const std::vector<ComponentEntry>& entries) {
  const size_t count = entries.size();
  if (count > static_cast<size_t>(kMaxComponents)) G_THROW("Too many components for one document");
  for (const ComponentEntry& entry : entries)
    if (form_length(entry) > kMaxComponentBytes)
      G_THROW("A page is too large for a bundled document");

  // The coded records do not depend on the offsets, so their length fixes where the first
  // component starts.
  const std::vector<uint8_t> records = directory_records(entries);
  const GSmartPointer<BufferStream> coded = BufferStream::make();
  bzz_encode(records.data(), records.size(), coded);
  const std::vector<uint8_t>& bzz = coded->bytes();

  std::vector<uint8_t> payload;
  payload.push_back(0x81);  // bundled, version 1
  payload.push_back(static_cast<uint8_t>(count >> 8));
  payload.push_back(static_cast<uint8_t>(count));
  size_t offset = rounded_to_even(kBytesBeforeDirectory + 3 + 4 * count + bzz.size());
  for (const ComponentEntry& entry : entries) {
    append_u32(payload, offset);
    offset = rounded_to_even(offset + form_length(entry));
  }
  payload.insert(payload.end(), bzz.begin(), bzz.end());
  return payload;
}

BundledDocumentWriter::BundledDocumentWriter() : chunks_(open_temporary_file()) {}

BundledDocumentWriter::~BundledDocumentWriter() = default;

void BundledDocumentWriter::add(const DocumentComponent& component) {
  if (!component.chunks.empty())
    chunks_->write_fully(component.chunks.data(), component.chunks.size());
  entries_.push_back(ComponentEntry{component.type, component.id, component.chunks.size()});
}

size_t BundledDocumentWriter::write_to(const GSmartPointer<ByteStream>& output) {
  const std::vector<uint8_t> directory = make_directory(entries_);
  chunks_->flush();
  chunks_->seek(0, 0, false);
  const GSmartPointer<IFFByteStream> iff = IFFByteStream::make(output);
  const int64_t start = iff->position();
  iff->begin_chunk("FORM:DJVM", true);
  write_chunk(*iff, "DIRM", directory.data(), directory.size());
  for (size_t i = 0; i < entries_.size(); i++) {
    const ComponentEntry& entry = entries_[i];
    iff->begin_chunk(form_name(entry), false);
    // The offset table at bytes 3 + 4i of the directory names this FORM's identifier.
    const uint8_t* offset = directory.data() + 3 + 4 * i;
    const uint32_t expected = (uint32_t{offset[0]} << 24) | (uint32_t{offset[1]} << 16) |
                              (uint32_t{offset[2]} << 8) | uint32_t{offset[3]};
    if (static_cast<uint32_t>(iff->position() - start - 12) != expected)
      G_THROW("Internal error (component offset)");
    copy_bytes(*chunks_, *iff, entry.chunk_bytes);
    iff->end_chunk();
  }
  iff->close_chunks();
  output->flush();
  return static_cast<size_t>(iff->position() - start);
}

size_t write_bundled_document(const GSmartPointer<ByteStream>& output,
                              const std::vector<DocumentComponent>& components) {
  BundledDocumentWriter writer;
  for (const DocumentComponent& component : components) writer.add(component);
  return writer.write_to(output);
}
