// ZPCodec: decision coding, carry resolution and byte packing of the ZP encoder.
#include "ZPCodec.h"

#include "ByteStream.h"
#include "GException.h"

// Transcribed from the published ZP-Coder table: probability, threshold, next state after
// MPS, next state after LPS. States 251 to 255 are never reached.
const ZPTableEntry zp_standard_table[256] = {
    {0x8000, 0x0000, 84, 145},   // 0
    {0x8000, 0x0000, 3, 4},      // 1
    {0x8000, 0x0000, 4, 3},      // 2
    {0x6bbd, 0x10a5, 5, 1},      // 3
    {0x6bbd, 0x10a5, 6, 2},      // 4
    {0x5d45, 0x1f28, 7, 3},      // 5
    {0x5d45, 0x1f28, 8, 4},      // 6
    {0x51b9, 0x2bd3, 9, 5},      // 7
    {0x51b9, 0x2bd3, 10, 6},     // 8
    {0x4813, 0x36e3, 11, 7},     // 9
    {0x4813, 0x36e3, 12, 8},     // 10
    {0x3fd5, 0x408c, 13, 9},     // 11
    {0x3fd5, 0x408c, 14, 10},    // 12
    {0x38b1, 0x48fd, 15, 11},    // 13
    {0x38b1, 0x48fd, 16, 12},    // 14
    {0x3275, 0x505d, 17, 13},    // 15
    {0x3275, 0x505d, 18, 14},    // 16
    {0x2cfd, 0x56d0, 19, 15},    // 17
    {0x2cfd, 0x56d0, 20, 16},    // 18
    {0x2825, 0x5c71, 21, 17},    // 19
    {0x2825, 0x5c71, 22, 18},    // 20
    {0x23ab, 0x615b, 23, 19},    // 21
    {0x23ab, 0x615b, 24, 20},    // 22
    {0x1f87, 0x65a5, 25, 21},    // 23
    {0x1f87, 0x65a5, 26, 22},    // 24
    {0x1bbb, 0x6962, 27, 23},    // 25
    {0x1bbb, 0x6962, 28, 24},    // 26
    {0x1845, 0x6ca2, 29, 25},    // 27
    {0x1845, 0x6ca2, 30, 26},    // 28
    {0x1523, 0x6f74, 31, 27},    // 29
    {0x1523, 0x6f74, 32, 28},    // 30
    {0x1253, 0x71e6, 33, 29},    // 31
    {0x1253, 0x71e6, 34, 30},    // 32
    {0x0fcf, 0x7404, 35, 31},    // 33
    {0x0fcf, 0x7404, 36, 32},    // 34
    {0x0d95, 0x75d6, 37, 33},    // 35
    {0x0d95, 0x75d6, 38, 34},    // 36
    {0x0b9d, 0x7768, 39, 35},    // 37
    {0x0b9d, 0x7768, 40, 36},    // 38
    {0x09e3, 0x78c2, 41, 37},    // 39
    {0x09e3, 0x78c2, 42, 38},    // 40
    {0x0861, 0x79ea, 43, 39},    // 41
    {0x0861, 0x79ea, 44, 40},    // 42
    {0x0711, 0x7ae7, 45, 41},    // 43
    {0x0711, 0x7ae7, 46, 42},    // 44
    {0x05f1, 0x7bbe, 47, 43},    // 45
    {0x05f1, 0x7bbe, 48, 44},    // 46
    {0x04f9, 0x7c75, 49, 45},    // 47
    {0x04f9, 0x7c75, 50, 46},    // 48
    {0x0425, 0x7d0f, 51, 47},    // 49
    {0x0425, 0x7d0f, 52, 48},    // 50
    {0x0371, 0x7d91, 53, 49},    // 51
    {0x0371, 0x7d91, 54, 50},    // 52
    {0x02d9, 0x7dfe, 55, 51},    // 53
    {0x02d9, 0x7dfe, 56, 52},    // 54
    {0x0259, 0x7e5a, 57, 53},    // 55
    {0x0259, 0x7e5a, 58, 54},    // 56
    {0x01ed, 0x7ea6, 59, 55},    // 57
    {0x01ed, 0x7ea6, 60, 56},    // 58
    {0x0193, 0x7ee6, 61, 57},    // 59
    {0x0193, 0x7ee6, 62, 58},    // 60
    {0x0149, 0x7f1a, 63, 59},    // 61
    {0x0149, 0x7f1a, 64, 60},    // 62
    {0x010b, 0x7f45, 65, 61},    // 63
    {0x010b, 0x7f45, 66, 62},    // 64
    {0x00d5, 0x7f6b, 67, 63},    // 65
    {0x00d5, 0x7f6b, 68, 64},    // 66
    {0x00a5, 0x7f8d, 69, 65},    // 67
    {0x00a5, 0x7f8d, 70, 66},    // 68
    {0x007b, 0x7faa, 71, 67},    // 69
    {0x007b, 0x7faa, 72, 68},    // 70
    {0x0057, 0x7fc3, 73, 69},    // 71
    {0x0057, 0x7fc3, 74, 70},    // 72
    {0x003b, 0x7fd7, 75, 71},    // 73
    {0x003b, 0x7fd7, 76, 72},    // 74
    {0x0023, 0x7fe7, 77, 73},    // 75
    {0x0023, 0x7fe7, 78, 74},    // 76
    {0x0013, 0x7ff2, 79, 75},    // 77
    {0x0013, 0x7ff2, 80, 76},    // 78
    {0x0007, 0x7ffa, 81, 77},    // 79
    {0x0007, 0x7ffa, 82, 78},    // 80
    {0x0001, 0x7fff, 81, 79},    // 81
    {0x0001, 0x7fff, 82, 80},    // 82
    {0x5695, 0x0000, 9, 85},     // 83
    {0x24ee, 0x0000, 86, 226},   // 84
    {0x8000, 0x0000, 5, 6},      // 85
    {0x0d30, 0x0000, 88, 176},   // 86
    {0x481a, 0x0000, 89, 143},   // 87
    {0x0481, 0x0000, 90, 138},   // 88
    {0x3579, 0x0000, 91, 141},   // 89
    {0x017a, 0x0000, 92, 112},   // 90
    {0x24ef, 0x0000, 93, 135},   // 91
    {0x007b, 0x0000, 94, 104},   // 92
    {0x1978, 0x0000, 95, 133},   // 93
    {0x0028, 0x0000, 96, 100},   // 94
    {0x10ca, 0x0000, 97, 129},   // 95
    {0x000d, 0x0000, 82, 98},    // 96
    {0x0b5d, 0x0000, 99, 127},   // 97
    {0x0034, 0x0000, 76, 72},    // 98
    {0x078a, 0x0000, 101, 125},  // 99
    {0x00a0, 0x0000, 70, 102},   // 100
    {0x050f, 0x0000, 103, 123},  // 101
    {0x0117, 0x0000, 66, 60},    // 102
    {0x0358, 0x0000, 105, 121},  // 103
    {0x01ea, 0x0000, 106, 110},  // 104
    {0x0234, 0x0000, 107, 119},  // 105
    {0x0144, 0x0000, 66, 108},   // 106
    {0x0173, 0x0000, 109, 117},  // 107
    {0x0234, 0x0000, 60, 54},    // 108
    {0x00f5, 0x0000, 111, 115},  // 109
    {0x0353, 0x0000, 56, 48},    // 110
    {0x00a1, 0x0000, 69, 113},   // 111
    {0x05c5, 0x0000, 114, 134},  // 112
    {0x011a, 0x0000, 65, 59},    // 113
    {0x03cf, 0x0000, 116, 132},  // 114
    {0x01aa, 0x0000, 61, 55},    // 115
    {0x0285, 0x0000, 118, 130},  // 116
    {0x0286, 0x0000, 57, 51},    // 117
    {0x01ab, 0x0000, 120, 128},  // 118
    {0x03d3, 0x0000, 53, 47},    // 119
    {0x011a, 0x0000, 122, 126},  // 120
    {0x05c5, 0x0000, 49, 41},    // 121
    {0x00ba, 0x0000, 124, 62},   // 122
    {0x08ad, 0x0000, 43, 37},    // 123
    {0x007a, 0x0000, 72, 66},    // 124
    {0x0ccc, 0x0000, 39, 31},    // 125
    {0x01eb, 0x0000, 60, 54},    // 126
    {0x1302, 0x0000, 33, 25},    // 127
    {0x02e6, 0x0000, 56, 50},    // 128
    {0x1b81, 0x0000, 29, 131},   // 129
    {0x045e, 0x0000, 52, 46},    // 130
    {0x24ef, 0x0000, 23, 17},    // 131
    {0x0690, 0x0000, 48, 40},    // 132
    {0x2865, 0x0000, 23, 15},    // 133
    {0x09de, 0x0000, 42, 136},   // 134
    {0x3987, 0x0000, 137, 7},    // 135
    {0x0dc8, 0x0000, 38, 32},    // 136
    {0x2c99, 0x0000, 21, 139},   // 137
    {0x10ca, 0x0000, 140, 172},  // 138
    {0x3b5f, 0x0000, 15, 9},     // 139
    {0x0b5d, 0x0000, 142, 170},  // 140
    {0x5695, 0x0000, 9, 85},     // 141
    {0x078a, 0x0000, 144, 168},  // 142
    {0x8000, 0x0000, 141, 248},  // 143
    {0x050f, 0x0000, 146, 166},  // 144
    {0x24ee, 0x0000, 147, 247},  // 145
    {0x0358, 0x0000, 148, 164},  // 146
    {0x0d30, 0x0000, 149, 197},  // 147
    {0x0234, 0x0000, 150, 162},  // 148
    {0x0481, 0x0000, 151, 95},   // 149
    {0x0173, 0x0000, 152, 160},  // 150
    {0x017a, 0x0000, 153, 173},  // 151
    {0x00f5, 0x0000, 154, 158},  // 152
    {0x007b, 0x0000, 155, 165},  // 153
    {0x00a1, 0x0000, 70, 156},   // 154
    {0x0028, 0x0000, 157, 161},  // 155
    {0x011a, 0x0000, 66, 60},    // 156
    {0x000d, 0x0000, 81, 159},   // 157
    {0x01aa, 0x0000, 62, 56},    // 158
    {0x0034, 0x0000, 75, 71},    // 159
    {0x0286, 0x0000, 58, 52},    // 160
    {0x00a0, 0x0000, 69, 163},   // 161
    {0x03d3, 0x0000, 54, 48},    // 162
    {0x0117, 0x0000, 65, 59},    // 163
    {0x05c5, 0x0000, 50, 42},    // 164
    {0x01ea, 0x0000, 167, 171},  // 165
    {0x08ad, 0x0000, 44, 38},    // 166
    {0x0144, 0x0000, 65, 169},   // 167
    {0x0ccc, 0x0000, 40, 32},    // 168
    {0x0234, 0x0000, 59, 53},    // 169
    {0x1302, 0x0000, 34, 26},    // 170
    {0x0353, 0x0000, 55, 47},    // 171
    {0x1b81, 0x0000, 30, 174},   // 172
    {0x05c5, 0x0000, 175, 193},  // 173
    {0x24ef, 0x0000, 24, 18},    // 174
    {0x03cf, 0x0000, 177, 191},  // 175
    {0x2b74, 0x0000, 178, 222},  // 176
    {0x0285, 0x0000, 179, 189},  // 177
    {0x201d, 0x0000, 180, 218},  // 178
    {0x01ab, 0x0000, 181, 187},  // 179
    {0x1715, 0x0000, 182, 216},  // 180
    {0x011a, 0x0000, 183, 185},  // 181
    {0x0fb7, 0x0000, 184, 214},  // 182
    {0x00ba, 0x0000, 69, 61},    // 183
    {0x0a67, 0x0000, 186, 212},  // 184
    {0x01eb, 0x0000, 59, 53},    // 185
    {0x06e7, 0x0000, 188, 210},  // 186
    {0x02e6, 0x0000, 55, 49},    // 187
    {0x0496, 0x0000, 190, 208},  // 188
    {0x045e, 0x0000, 51, 45},    // 189
    {0x030d, 0x0000, 192, 206},  // 190
    {0x0690, 0x0000, 47, 39},    // 191
    {0x0206, 0x0000, 194, 204},  // 192
    {0x09de, 0x0000, 41, 195},   // 193
    {0x0155, 0x0000, 196, 202},  // 194
    {0x0dc8, 0x0000, 37, 31},    // 195
    {0x00e1, 0x0000, 198, 200},  // 196
    {0x2b74, 0x0000, 199, 243},  // 197
    {0x0094, 0x0000, 72, 64},    // 198
    {0x201d, 0x0000, 201, 239},  // 199
    {0x0188, 0x0000, 62, 56},    // 200
    {0x1715, 0x0000, 203, 237},  // 201
    {0x0252, 0x0000, 58, 52},    // 202
    {0x0fb7, 0x0000, 205, 235},  // 203
    {0x0383, 0x0000, 54, 48},    // 204
    {0x0a67, 0x0000, 207, 233},  // 205
    {0x0547, 0x0000, 50, 44},    // 206
    {0x06e7, 0x0000, 209, 231},  // 207
    {0x07e2, 0x0000, 46, 38},    // 208
    {0x0496, 0x0000, 211, 229},  // 209
    {0x0bc0, 0x0000, 40, 34},    // 210
    {0x030d, 0x0000, 213, 227},  // 211
    {0x1178, 0x0000, 36, 28},    // 212
    {0x0206, 0x0000, 215, 225},  // 213
    {0x19da, 0x0000, 30, 22},    // 214
    {0x0155, 0x0000, 217, 223},  // 215
    {0x24ef, 0x0000, 26, 16},    // 216
    {0x00e1, 0x0000, 219, 221},  // 217
    {0x320e, 0x0000, 20, 220},   // 218
    {0x0094, 0x0000, 71, 63},    // 219
    {0x432a, 0x0000, 14, 8},     // 220
    {0x0188, 0x0000, 61, 55},    // 221
    {0x447d, 0x0000, 14, 224},   // 222
    {0x0252, 0x0000, 57, 51},    // 223
    {0x5ece, 0x0000, 8, 2},      // 224
    {0x0383, 0x0000, 53, 47},    // 225
    {0x8000, 0x0000, 228, 87},   // 226
    {0x0547, 0x0000, 49, 43},    // 227
    {0x481a, 0x0000, 230, 246},  // 228
    {0x07e2, 0x0000, 45, 37},    // 229
    {0x3579, 0x0000, 232, 244},  // 230
    {0x0bc0, 0x0000, 39, 33},    // 231
    {0x24ef, 0x0000, 234, 238},  // 232
    {0x1178, 0x0000, 35, 27},    // 233
    {0x1978, 0x0000, 138, 236},  // 234
    {0x19da, 0x0000, 29, 21},    // 235
    {0x2865, 0x0000, 24, 16},    // 236
    {0x24ef, 0x0000, 25, 15},    // 237
    {0x3987, 0x0000, 240, 8},    // 238
    {0x320e, 0x0000, 19, 241},   // 239
    {0x2c99, 0x0000, 22, 242},   // 240
    {0x432a, 0x0000, 13, 7},     // 241
    {0x3b5f, 0x0000, 16, 10},    // 242
    {0x447d, 0x0000, 13, 245},   // 243
    {0x5695, 0x0000, 10, 2},     // 244
    {0x5ece, 0x0000, 7, 1},      // 245
    {0x8000, 0x0000, 244, 83},   // 246
    {0x8000, 0x0000, 249, 250},  // 247
    {0x5695, 0x0000, 10, 2},     // 248
    {0x481a, 0x0000, 89, 143},   // 249
    {0x481a, 0x0000, 230, 246},  // 250
    {0x0000, 0x0000, 0, 0},      // 251
    {0x0000, 0x0000, 0, 0},      // 252
    {0x0000, 0x0000, 0, 0},      // 253
    {0x0000, 0x0000, 0, 0},      // 254
    {0x0000, 0x0000, 0, 0},      // 255
};

// Callers get an encoder only through here, as the constructor is private. The raw pointer goes
// straight into the returned smart pointer, so the coder is destroyed, and flushed if need be,
// when its last handle goes.
GSmartPointer<ZPCodec> ZPCodec::open_encoder(const GSmartPointer<ByteStream>& stream,
                                             bool standard_table) {
  return new ZPCodec(stream, standard_table);
}

// Each coder owns its copy of the table, because adjust_table rewrites successors and the
// published table is shared by all coders. The member defaults matter as much as the copy:
// interval and offset start at 0 and the window full of ones, which is also the state that
// finish() flushes towards.
ZPCodec::ZPCodec(const GSmartPointer<ByteStream>& stream, bool standard_table) : stream_(stream) {
  // Widened copies, so that the decision path needs no unpacking.
  for (int i = 0; i < 256; i++) {
    probability_[i] = zp_standard_table[i].probability;
    threshold_[i] = zp_standard_table[i].threshold;
    next_mps_[i] = zp_standard_table[i].next_mps;
    next_lps_[i] = zp_standard_table[i].next_lps;
  }
  // This must follow the copy, which would otherwise overwrite the adjusted successors.
  if (!standard_table) adjust_table();
}

ZPCodec::~ZPCodec() {
  // A destructor must not throw: the flush's errors reach only callers of finish().
  try {
    finish();
  } catch (...) {
  }
}

// Only next_lps_ changes, and only for states with a threshold. Example, state 3: 0x10000 - 0x6bbd
// = 0x9443, shifted once to 0x2886. Adding 0x6bbd gives 0x9443, at least 0x8000, and 0x2886 is
// above the threshold 0x10a5, so the successor 1 is replaced by that state's own LPS successor, 4.
void ZPCodec::adjust_table() {
  // Where an LPS from state i would leave an interval that still meets its threshold, the
  // coder skips one LPS state further.
  for (int i = 0; i < 256; i++) {
    if (threshold_[i] == 0) continue;
    // This is the interval after an LPS that the limit did not touch: encode_lps adds 0x10000 -
    // (interval + probability) to the interval, so the old interval cancels out. The loop then
    // applies the same shifts as renormalisation; zeros enter from below, so it ends, at 0 for
    // state 81.
    uint32_t a = (0x10000 - probability_[i]) & 0xffff;
    while (a >= 0x8000) a = (a << 1) & 0xffff;
    // Both halves are needed: the next MPS must reach 0x8000, or no renormalisation would consult
    // the threshold at all. The successor is looked up in the published table, not in next_lps_,
    // so entries already adjusted in this loop do not add up and the order of states is
    // irrelevant.
    if (a + probability_[i] >= 0x8000 && a >= threshold_[i])
      next_lps_[i] = zp_standard_table[zp_standard_table[i].next_lps].next_lps;
  }
}

// Doubles the scale of interval and offset and passes the offset's leading part on to emit_bit.
// The bit has to be taken before the shift, which discards it. If the emission raises, neither
// value has been shifted.
void ZPCodec::renormalise_once() {
  // The bit is inverted and can be negative: offset 0x4000 gives 1, 0x9000 gives 0, and 0x12000,
  // which has overflowed 16 bits, gives -1. That -1 is how an overflow reaches the bits already in
  // the window.
  emit_bit(1 - static_cast<int32_t>(offset_ >> 15));
  offset_ = (offset_ << 1) & 0xffff;
  interval_ = (interval_ << 1) & 0xffff;
}

// Takes the part of the interval above z: offset and interval both grow by 0x10000 - z, then shift
// until the interval is below 0x8000 again, the range both callers rely on. Example from context 0
// with interval 0x7000: z is 0xf000 and the limit 0xb800, so w is 0x4800, the interval becomes
// 0xb800 and one shift brings it back to 0x7000. The context moves to 145, whose odd number makes
// 1 the more probable symbol.
void ZPCodec::encode_lps(ZPContext& context, uint32_t z) {
  // A decoder has to apply the same limit to split at the same point. It never binds for z below
  // 0x8000, since a quarter of z plus 0x6000 is then no less than z, so the LPS path needs no test
  // for that case.
  const uint32_t limit = 0x6000 + ((z + interval_) >> 2);
  if (z > limit) z = limit;
  context = next_lps_[context];
  const uint32_t w = 0x10000 - z;
  offset_ += w;
  interval_ += w;
  while (interval_ >= 0x8000) renormalise_once();
}

// Reached only when z is 0x8000 or more; smaller steps merely store z in the caller and leave both
// context and output alone. The offset is not increased, because an MPS keeps the lower part of
// the interval. The limit keeps z below 0xc000, so a single doubling, with the top bit dropped,
// lands below 0x8000.
void ZPCodec::encode_mps(ZPContext& context, uint32_t z) {
  const uint32_t limit = 0x6000 + ((z + interval_) >> 2);
  if (z > limit) z = limit;
  // The test needs the interval from before this decision, so it must stand ahead of the
  // assignment of z. State 25 has the threshold 0x6962: interval 0x6500 gives z = 0x80bb and stays
  // in 25, while 0x6a00 moves on to 27. States with threshold 0 move on every time.
  if (interval_ >= threshold_[context]) context = next_mps_[context];
  // z is at least 0x8000 here, so exactly one renormalisation step follows.
  interval_ = z;
  renormalise_once();
}

// Any nonzero bit counts as 1. The split is at the middle, so a decision costs about one output
// bit and nearly restores the interval: 0x3000 gives z = 0x9800, and either branch shifts 0x9800
// back to 0x3000.
void ZPCodec::encode_pass_through(int bit) {
  const uint32_t z = 0x8000 + (interval_ >> 1);
  if (bit != 0) {
    // The upper part, as for an LPS but without the limit of encode_lps.
    const uint32_t w = 0x10000 - z;
    // An odd interval rounds up here, which is why a loop follows and not a single step: 0x7fff
    // becomes 0xc000, then 0x8000, which needs a second shift to reach 0.
    offset_ += w;
    interval_ += w;
    while (interval_ >= 0x8000) renormalise_once();
  } else {
    // z is at least 0x8000, so one step always brings the interval back below it.
    interval_ = z;
    renormalise_once();
  }
}

// Turns the digits 1, 0 and -1 into plain bits. A digit leaving the window is either settled with
// the run before it or added to pending_run_, so the run records only a length, however long it
// grows.
void ZPCodec::emit_bit(int32_t bit) {
  // The window holds 24 unsettled bits; the bit leaving it on top is 1 after a carry,
  // 0xff after a borrow, 0 while the run before it can still change.
  window_ = window_ * 2 + static_cast<uint32_t>(bit);
  // With an empty window a digit of -1 wraps the unsigned sum to 0xffffffff and gives 0xff here.
  // Otherwise the top is 0 or 1, as twice 0xffffff plus 1 is 0x1ffffff.
  const uint32_t top = window_ >> 24;
  window_ &= 0xffffff;
  // A nonzero delay_ must take the slow path, since only output_bit drops bits.
  if (top <= 1 && pending_run_ < 48 && delay_ == 0) {
    // The common case without a branch on the data: top 1 settles the bit 1 and the
    // pending zeros at once, top 0 holds one more bit back. The run limit keeps every
    // held bit within the 64-bit out_byte.
    const uint32_t count = (pending_run_ + 1) & (0u - top);
    // With three zeros pending and top 1, count is 4 and the bits 1000 are appended. With top 0,
    // count is 0 and nothing changes. At most 7 bits are left over and at most 48 are added, 55 in
    // all.
    out_byte_ = (out_byte_ << count) | (uint64_t{top} << pending_run_);
    out_bits_ += count;
    // The mask top - 1 is 0 for top 1, which clears the run, and all ones for top 0, which keeps
    // the increment.
    pending_run_ = (pending_run_ + 1) & (top - 1);
    while (out_bits_ >= 8) write_out_byte();
    return;
  }
  if (top == 1) {
    output_bit(1);
    for (; pending_run_ > 0; pending_run_--) output_bit(0);
  } else if (top == 0xff) {
    output_bit(0);
    // The borrow turns the held 1 followed by zeros into 0 followed by ones: a run of three comes
    // out as 0111.
    for (; pending_run_ > 0; pending_run_--) output_bit(1);
  } else if (top == 0) {
    pending_run_ += 1;
  }
}

// Appends one bit, first bit highest in the byte. No bit is held while delay_ is nonzero, so the
// padding loop of finish() cannot spin on dropped bits.
void ZPCodec::output_bit(uint32_t bit) {
  if (delay_ != 0) {
    // The first 25 bits carry no information; 255 means finished.
    if (delay_ < 255) delay_ -= 1;
    return;
  }
  out_byte_ = (out_byte_ << 1) | bit;
  out_bits_ += 1;
  if (out_bits_ == 8) write_out_byte();
}

// Needs at least 8 held bits, which both callers check; with fewer, the unsigned subtraction would
// wrap.
void ZPCodec::write_out_byte() {
  if (!encoding_) G_THROW(ERR_MSG("ZPCodec.no_encoding"));
  // The oldest 8 of the held bits.
  out_bits_ -= 8;
  // With 11 bits held, the shift by 3 yields the oldest eight, and the mask below keeps the last
  // three.
  const unsigned char byte = static_cast<unsigned char>(out_byte_ >> out_bits_);
  out_byte_ &= (uint64_t{1} << out_bits_) - 1;
  if (stream_->write(&byte, 1) < 1) {
    // Nothing more is written once the stream has refused a byte; no bits stay held, so
    // the flush that may still run has nothing to pad.
    delay_ = 255;
    out_byte_ = 0;
    out_bits_ = 0;
    G_THROW(ERR_MSG("ZPCodec.write_error"));
  }
}

// Settles the offset, pushes the window's contents out, closes the pending run and fills the last
// byte. A coder that has coded nothing skips the loop, and its single closing bit falls within the
// delay, so the stream stays empty.
void ZPCodec::finish() {
  if (finished_) return;
  // Set before any output, so that a flush which raises is not started again by the destructor.
  finished_ = true;
  // Rounding up leaves at most one digit other than 1 to emit: 0x10000 gives -1, 0x8000 gives 0,
  // and after one shift the offset is 0.
  if (offset_ > 0x8000)
    offset_ = 0x10000;
  else if (offset_ > 0)
    offset_ = 0x8000;
  // Once the offset is 0 the loop feeds ones, and 24 of them fill the window whatever it held, so
  // it ends.
  while (window_ != 0xffffff || offset_ != 0) {
    emit_bit(1 - static_cast<int32_t>(offset_ >> 15));
    offset_ = (offset_ << 1) & 0xffff;
  }
  // Settles the held run as a top of 1 would in emit_bit; otherwise its zeros would be lost.
  output_bit(1);
  for (; pending_run_ > 0; pending_run_--) output_bit(0);
  // Pads the last byte on its low end with ones.
  while (out_bits_ > 0) output_bit(1);
  // From here on output_bit discards whatever a late decision emits.
  delay_ = 255;
}
