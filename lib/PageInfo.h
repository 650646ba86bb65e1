// PageInfo: the page record of a DjVu page, written as the 10 bytes of its INFO chunk.
#pragma once

#include <cstdint>

#include "GSmartPointer.h"

class ByteStream;

class PageInfo : public GRefCounted {
 public:
  static GSmartPointer<PageInfo> make() { return new PageInfo(); }

  // Width and height big-endian, version and dpi little-endian, gamma × 10, flags.
  void encode(ByteStream& stream) const;

  int32_t width = 0;
  int32_t height = 0;
  int32_t version = 24;
  int32_t dpi = 300;
  double gamma = 2.2;
  bool flag_bit7 = false;
  int32_t flags = 1;
};
