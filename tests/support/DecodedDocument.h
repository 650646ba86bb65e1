// DecodedDocument: reads back a single-page DjVu document with the test JB2 decoder.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "JB2TestDecoder.h"
#include "PageImage.h"
#include "TestSupport.h"

inline uint32_t big_endian_32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; i++)
    value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
  return value;
}

// The payload of the first chunk named `id` inside "AT&T" FORM:DJVU; throws when there is none.
inline std::string chunk_payload(const std::string& document, const std::string& id) {
  if (document.compare(0, 8, "AT&TFORM") != 0 || document.compare(12, 4, "DJVU") != 0)
    throw std::runtime_error("not a single-page DjVu document");
  for (size_t at = 16; at + 8 <= document.size();) {
    const uint32_t size = big_endian_32(document, at + 4);
    if (document.compare(at, 4, id) == 0) return document.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  throw std::runtime_error("no " + id + " chunk");
}

// Decodes the Sjbz chunk of a document: the page, its records and its shape library.
inline JB2TestPage decode_document(const std::string& document) {
  const std::string sjbz = chunk_payload(document, "Sjbz");
  return JB2TestDecoder(std::vector<uint8_t>(sjbz.begin(), sjbz.end())).decode();
}

// The decoded page as a PageImage (top row first).
inline PageImage page_image_of(const TestBitmap& page) {
  PageImage image(page.width, page.height);
  for (int y = 0; y < page.height; y++)
    for (int x = 0; x < page.width; x++)
      image.at(x, page.height - 1 - y) = static_cast<uint8_t>(page.at(x, y));
  return image;
}
