// PageInfo: byte layout of the INFO chunk.
#include "PageInfo.h"

#include "ByteStream.h"

void PageInfo::encode(ByteStream& stream) const {
  stream.write_u16(static_cast<unsigned>(width));
  stream.write_u16(static_cast<unsigned>(height));
  stream.write_byte(static_cast<unsigned>(version) & 0xFF);
  stream.write_byte((static_cast<unsigned>(version) >> 8) & 0xFF);
  // The resolution is stored least significant byte first, unlike the sizes.
  stream.write_byte(static_cast<unsigned>(dpi) & 0xFF);
  stream.write_byte((static_cast<unsigned>(dpi) >> 8) & 0xFF);
  stream.write_byte(static_cast<unsigned>(static_cast<int>(gamma * 10 + 0.5)));
  stream.write_byte((static_cast<unsigned>(flags) & 0xFF) | (flag_bit7 ? 0x80u : 0u));
}
