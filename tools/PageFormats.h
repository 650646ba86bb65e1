// PageFormats: which reader reads a page file, decided in this one place from its first bytes.
#pragma once

#include <memory>

#include "GSmartPointer.h"
#include "PageReader.h"

class ByteStream;

// One input format. To add one, write its reader in a file of its own that defines its
// PageFormat entry, and list the entry in the table of PageFormats.cpp.
struct PageFormat {
  const char* name;
  // True for a file that starts with these two bytes (a missing byte reads as 0).
  bool (*matches)(unsigned char first, unsigned char second);
  // Makes the reader for a stream positioned at its first byte; raises the format's header
  // messages.
  std::unique_ptr<PageReader> (*open)(const GSmartPointer<ByteStream>& stream);
};

// The format of the stream's first two bytes; a file that matches no entry goes to the
// bitmap file reader, whose messages say what is wrong with it. Reads two bytes and seeks
// back to offset 0 (the stream's seek errors pass on).
[[nodiscard]] const PageFormat& page_format_of(ByteStream& stream);

// The reader of the stream's format, its header read.
[[nodiscard]] std::unique_ptr<PageReader> open_page_reader(const GSmartPointer<ByteStream>& stream);

// The pages the stream's file holds: every image of a TIFF file, in file order; 1 for the
// other formats. Raises the TIFF reader's "Tiff file is corrupted (TIFFClientOpen)".
[[nodiscard]] int32_t count_pages(const GSmartPointer<ByteStream>& stream);
// The reader of page `page` (0 is the first) of the stream's file, its header read; a page
// beyond the first exists only in a TIFF file ("Tiff file is corrupted (TIFFSetDirectory)").
[[nodiscard]] std::unique_ptr<PageReader> open_page_reader(const GSmartPointer<ByteStream>& stream,
                                                           int32_t page);
