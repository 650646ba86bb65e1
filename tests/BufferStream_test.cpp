// Tests of the in-memory stream: writes, seeks back over written bytes, reads, and its limits.
#include "BufferStream.h"

#include <gtest/gtest.h>

#include <vector>

#include "IFFByteStream.h"
#include "TestSupport.h"

namespace {

TEST(BufferStream, OverwritesAfterSeekingBackAndKeepsTheRest) {
  const GSmartPointer<BufferStream> stream = BufferStream::make();
  stream->write_fully("abcdef", 6);
  // A successful seek returns the new position. The two bytes written from there replace c and d
  // and leave the length at 6.
  EXPECT_EQ(stream->seek(2), 2);
  stream->write_fully("XY", 2);
  EXPECT_EQ(stream->position(), 4);
  EXPECT_EQ(stream->bytes(), (std::vector<uint8_t>{'a', 'b', 'X', 'Y', 'e', 'f'}));
  stream->seek(0);
  // Zero-filled and longer than the data, so the six bytes read end in a zero and can be compared
  // as a string.
  char back[8] = {};
  EXPECT_EQ(stream->read(back, sizeof back), 6);
  EXPECT_STREQ(back, "abXYef");
}

TEST(BufferStream, SeekingPastTheEndLeavesZeros) {
  const GSmartPointer<BufferStream> stream = BufferStream::make();
  // Whence 1 counts from the current position and 2 from the end, so the last seek lands on 4 - 2
  // = 2.
  stream->seek(3, 1);
  stream->write_byte('z');
  EXPECT_EQ(stream->bytes(), (std::vector<uint8_t>{0, 0, 0, 'z'}));
  EXPECT_EQ(stream->seek(-2, 2), 2);
}

TEST(BufferStream, SeekBeforeTheStartFails) {
  const GSmartPointer<BufferStream> stream = BufferStream::make();
  // With the third argument true a failed seek returns -1; without it the same failure throws.
  EXPECT_EQ(stream->seek(-1, 0, true), -1);
  EXPECT_EQ(message_of([&] { stream->seek(-1); }), key("ByteStream.seek"));
}

TEST(BufferStream, HoldsChunksWhoseSizesArePatchedBySeekingBack) {
  const GSmartPointer<BufferStream> stream = BufferStream::make();
  {
    const GSmartPointer<IFFByteStream> iff = IFFByteStream::make(stream);
    iff->begin_chunk("FORM:TEST");
    iff->begin_chunk("ABCD");
    iff->write_fully("xyz", 3);
    iff->close_chunks();
  }
  // The outer size is 4 + 8 + 3 = 15: type, inner header and data, with no pad after the odd last
  // chunk.
  const std::vector<uint8_t> expected = {'F', 'O', 'R', 'M', 0, 0, 0, 15, 'T', 'E', 'S', 'T',
                                         'A', 'B', 'C', 'D', 0, 0, 0, 3,  'x', 'y', 'z'};
  EXPECT_EQ(stream->take_bytes(), expected);
  // Taking the bytes leaves the stream empty and back at position 0.
  EXPECT_TRUE(stream->bytes().empty());
  EXPECT_EQ(stream->position(), 0);
}

}  // namespace
