// BundledDocument: a multi-page DjVu document in one file — FORM:DJVM with its DIRM
// directory, shared shape dictionaries (FORM:DJVI) and pages (FORM:DJVU).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "GSmartPointer.h"

class ByteStream;
class FileStream;
class PageInfo;

// Component types of the directory.
enum class ComponentType : uint8_t { included = 0, page = 1 };

// One component: its type, its id and the chunks inside its FORM (the FORM's data after the
// form type, padded as if the FORM began at an even offset).
struct DocumentComponent {
  ComponentType type = ComponentType::page;
  std::string id;
  std::vector<uint8_t> chunks;
};

// Ids: "p0001.djvu", "dict0001.iff", … with the number zero padded to
// max(4, digits of page_count).
[[nodiscard]] std::string page_component_id(int32_t page_number, int32_t page_count);
[[nodiscard]] std::string dictionary_component_id(int32_t dictionary_number, int32_t page_count);

// A FORM:DJVI holding one Djbz chunk with the given JB2 dictionary stream.
[[nodiscard]] DocumentComponent make_dictionary_component(std::string id,
                                                          const std::vector<uint8_t>& djbz);
// A FORM:DJVU holding INFO, then INCL with `included_id` unless it is empty, then Sjbz.
[[nodiscard]] DocumentComponent make_page_component(std::string id, const PageInfo& info,
                                                    const std::string& included_id,
                                                    const std::vector<uint8_t>& sjbz);

// What the directory records of one component: its type, its id and the length of its chunks.
struct ComponentEntry {
  ComponentType type = ComponentType::page;
  std::string id;
  size_t chunk_bytes = 0;
};

// The DIRM payload for components laid out in this order: flags 0x81, the count, every
// component's file offset, and the BZZ-coded sizes, flags and ids. Raises "Too many
// components for one document" beyond 32767 components and "A page is too large for a
// bundled document" for a component of 16 MiB or more.
[[nodiscard]] std::vector<uint8_t> make_directory(const std::vector<ComponentEntry>& entries);

// A bundled document gathered component by component. Each component's chunks go to an
// unnamed temporary file as it is added, and memory keeps only its directory entry, so a long
// book costs no more memory than its largest component.
class BundledDocumentWriter {
 public:
  // Raises the C error text when the temporary file cannot be created.
  BundledDocumentWriter();
  ~BundledDocumentWriter();
  BundledDocumentWriter(const BundledDocumentWriter&) = delete;
  BundledDocumentWriter& operator=(const BundledDocumentWriter&) = delete;

  // Appends the component after those added before; raises the temporary file's failures.
  void add(const DocumentComponent& component);
  [[nodiscard]] size_t component_count() const { return entries_.size(); }

  // Writes "AT&T", FORM:DJVM holding DIRM and every component FORM in order onto `output`,
  // which must be able to seek backwards. Raises as make_directory, the streams' failures,
  // and "Internal error (component offset)" should a component not land where the directory
  // says. Returns the number of bytes written. Call it once.
  size_t write_to(const GSmartPointer<ByteStream>& output);

 private:
  GSmartPointer<FileStream> chunks_;  // every component's chunks, in order
  std::vector<ComponentEntry> entries_;
};

// The document of these components, through a BundledDocumentWriter.
size_t write_bundled_document(const GSmartPointer<ByteStream>& output,
                              const std::vector<DocumentComponent>& components);
