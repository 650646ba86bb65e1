// BundledDocument: a multi-page DjVu document in one file — FORM:DJVM with its DIRM
// directory, shared shape dictionaries (FORM:DJVI) and pages (FORM:DJVU).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "GSmartPointer.h"

class ByteStream;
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

// The DIRM payload for components laid out in this order: flags 0x81, the count, every
// component's file offset, and the BZZ-coded sizes, flags and ids. Raises "Too many
// components for one document" beyond 32767 components and "A page is too large for a
// bundled document" for a component of 16 MiB or more.
[[nodiscard]] std::vector<uint8_t> make_directory(const std::vector<DocumentComponent>& components);

// Writes "AT&T", FORM:DJVM holding DIRM and every component FORM in order onto `output`,
// which must be able to seek backwards; each component's bytes are released once written, so
// a book is not held twice. Raises as make_directory, the stream's failures, and
// "Internal error (component offset)" should a component not land where the directory says.
// Returns the number of bytes written.
size_t write_bundled_document(const GSmartPointer<ByteStream>& output,
                              std::vector<DocumentComponent> components);
