// Tests of the ZP encoder: the table, the delay and flush, write errors, and round trips
// through the test decoder.
#include "ZPCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "GException.h"
#include "JB2TestDecoder.h"
#include "MemoryStream.h"
#include "TestSupport.h"

namespace {

struct Decision {
  int bit;
  int context;
};

// A coder over a memory stream; the stream outlives the coder so its bytes can be read.
struct EncoderFixture {
  GSmartPointer<MemoryStream> memory = new MemoryStream();
  GSmartPointer<ZPCodec> zp;
  explicit EncoderFixture(bool standard_table = true)
      : zp(ZPCodec::open_encoder(memory, standard_table)) {}
  [[nodiscard]] std::vector<uint8_t> bytes() const { return memory->bytes(); }
};

std::vector<uint8_t> encode(const std::vector<Decision>& decisions, int contexts,
                            bool standard_table = true) {
  EncoderFixture f(standard_table);
  std::vector<ZPContext> ctx(size_t(contexts), 0);
  for (const Decision& d : decisions) f.zp->encode_bit(d.bit, ctx[size_t(d.context)]);
  f.zp->finish();
  return f.bytes();
}

// Codes MPS decisions in state 1 (probability one half, MPS 1) with the context put back
// to state 1 each time: from interval 0 each one renormalises exactly once and sends
// exactly one 1 bit towards the output.
void code_one_bit_decisions(ZPCodec& zp, int count) {
  for (int i = 0; i < count; i++) {
    ZPContext ctx = 1;
    zp.encode_bit(1, ctx);
  }
}

TEST(ZPTable, QuotedRowsMatch) {
  struct Row {
    int state;
    ZPTableEntry entry;
  };
  const Row rows[] = {
      {0, {0x8000, 0x0000, 84, 145}},    {1, {0x8000, 0x0000, 3, 4}},
      {2, {0x8000, 0x0000, 4, 3}},       {3, {0x6bbd, 0x10a5, 5, 1}},
      {4, {0x6bbd, 0x10a5, 6, 2}},       {5, {0x5d45, 0x1f28, 7, 3}},
      {81, {0x0001, 0x7fff, 81, 79}},    {82, {0x0001, 0x7fff, 82, 80}},
      {83, {0x5695, 0x0000, 9, 85}},     {84, {0x24ee, 0x0000, 86, 226}},
      {85, {0x8000, 0x0000, 5, 6}},      {247, {0x8000, 0x0000, 249, 250}},
      {248, {0x5695, 0x0000, 10, 2}},    {249, {0x481a, 0x0000, 89, 143}},
      {250, {0x481a, 0x0000, 230, 246}},
  };
  for (const Row& row : rows) {
    const ZPTableEntry& e = zp_standard_table[row.state];
    SCOPED_TRACE(row.state);
    EXPECT_EQ(e.probability, row.entry.probability);
    EXPECT_EQ(e.threshold, row.entry.threshold);
    EXPECT_EQ(e.next_mps, row.entry.next_mps);
    EXPECT_EQ(e.next_lps, row.entry.next_lps);
  }
}

TEST(ZPTable, WholeTableMatchesThePublishedChecksum) {
  // FNV-1a over probability and threshold (big-endian) and both next states of every row,
  // computed from the published table file.
  uint32_t h = 0x811c9dc5;
  for (const ZPTableEntry& e : zp_standard_table) {
    const uint8_t bytes[] = {uint8_t(e.probability >> 8),
                             uint8_t(e.probability),
                             uint8_t(e.threshold >> 8),
                             uint8_t(e.threshold),
                             e.next_mps,
                             e.next_lps};
    for (uint8_t b : bytes) h = (h ^ b) * 0x01000193u;
  }
  EXPECT_EQ(h, 0x28bdbfa9u);
}

TEST(ZPTable, HasThePublishedShape) {
  for (int s = 1; s <= 81; s += 2) {
    SCOPED_TRACE(s);
    EXPECT_EQ(zp_standard_table[s].probability, zp_standard_table[s + 1].probability);
    EXPECT_EQ(zp_standard_table[s].threshold, zp_standard_table[s + 1].threshold);
    // Pairs step together and keep their MPS value (odd: 1, even: 0) after an MPS.
    EXPECT_EQ(zp_standard_table[s].next_mps % 2, 1);
    EXPECT_EQ(zp_standard_table[s + 1].next_mps % 2, 0);
  }
  for (int s : {0, 1, 2}) EXPECT_EQ(zp_standard_table[s].threshold, 0) << s;
  for (int s = 83; s <= 250; s++) EXPECT_EQ(zp_standard_table[s].threshold, 0) << s;
  for (int s = 3; s <= 82; s++) EXPECT_GT(zp_standard_table[s].threshold, 0) << s;
  for (int s = 0; s <= 250; s++) {
    EXPECT_GT(zp_standard_table[s].probability, 0) << s;
    EXPECT_LE(zp_standard_table[s].next_mps, 250) << s;
    EXPECT_LE(zp_standard_table[s].next_lps, 250) << s;
  }
  for (int s = 251; s <= 255; s++) {
    const ZPTableEntry& e = zp_standard_table[s];
    EXPECT_EQ(e.probability + e.threshold + e.next_mps + e.next_lps, 0) << s;
  }
}

TEST(ZPTable, AdjustmentSkipsOneLpsStateWhereTheThresholdIsMet) {
  const GSmartPointer<MemoryStream> memory = new MemoryStream();
  const GSmartPointer<ZPCodec> standard = ZPCodec::open_encoder(memory, true);
  const GSmartPointer<ZPCodec> adjusted = ZPCodec::open_encoder(memory, false);
  // The states whose LPS successor changes, worked out by hand from the table.
  const int changed[][2] = {{3, 4},  {4, 3},   {5, 1},   {6, 2},   {7, 3},   {8, 4},   {9, 5},
                            {10, 6}, {19, 15}, {20, 16}, {21, 17}, {22, 18}, {41, 37}, {42, 38}};
  std::vector<int> expected(256);
  for (int s = 0; s < 256; s++) expected[size_t(s)] = zp_standard_table[s].next_lps;
  for (const auto& c : changed) expected[size_t(c[0])] = c[1];
  for (int s = 0; s < 256; s++) {
    EXPECT_EQ(standard->next_after_lps(s), zp_standard_table[s].next_lps) << s;
    EXPECT_EQ(adjusted->next_after_lps(s), expected[size_t(s)]) << s;
    EXPECT_EQ(adjusted->next_after_mps(s), zp_standard_table[s].next_mps) << s;
  }
  standard->finish();
  adjusted->finish();
  EXPECT_TRUE(memory->bytes().empty());
}

TEST(ZPEncoder, FinishedWithoutDecisionsWritesNothing) {
  EncoderFixture f;
  f.zp->finish();
  EXPECT_TRUE(f.bytes().empty());
}

TEST(ZPEncoder, FirstByteFollowsTheTwentyFiveDroppedBits) {
  EncoderFixture f;
  f.memory->set_write_limit(0);
  // 25 dropped bits and 7 more bits fit before the first byte is complete.
  code_one_bit_decisions(*f.zp, 32);
  EXPECT_TRUE(f.bytes().empty());
  EXPECT_EQ(message_of([&] { code_one_bit_decisions(*f.zp, 1); }), ERR_MSG("ZPCodec.write_error"))
      << "the first completed byte must reach the refusing stream";
}

TEST(ZPEncoder, OneBitDecisionsFillBytesWithOnes) {
  EncoderFixture f;
  code_one_bit_decisions(*f.zp, 33);
  EXPECT_EQ(f.bytes(), std::vector<uint8_t>{0xff});
  code_one_bit_decisions(*f.zp, 8);
  EXPECT_EQ(f.bytes(), (std::vector<uint8_t>{0xff, 0xff}));
}

TEST(ZPEncoder, SmallProbabilityMpsEmitsNothingAndKeepsItsState) {
  EncoderFixture f;
  f.memory->set_write_limit(0);
  // State 81 has probability 1: the interval creeps up without reaching 0x8000.
  ZPContext ctx = 81;
  for (int i = 0; i < 20000; i++) f.zp->encode_bit(1, ctx);
  EXPECT_EQ(ctx, 81);
  EXPECT_TRUE(f.bytes().empty());
}

TEST(ZPEncoder, ContextsFollowTheTable) {
  EncoderFixture f;
  ZPContext ctx = 0;
  // From interval 0 an MPS in state 0 renormalises and 0 is at its threshold.
  f.zp->encode_bit(0, ctx);
  EXPECT_EQ(ctx, zp_standard_table[0].next_mps);
  ctx = 0;
  f.zp->encode_bit(1, ctx);
  EXPECT_EQ(ctx, zp_standard_table[0].next_lps);
}

TEST(ZPEncoder, FinishRunsOnceAndLaterDecisionsWriteNothing) {
  EncoderFixture f;
  code_one_bit_decisions(*f.zp, 100);
  f.zp->finish();
  const std::vector<uint8_t> after_finish = f.bytes();
  EXPECT_FALSE(after_finish.empty());
  EXPECT_TRUE(f.zp->is_finished());
  f.zp->finish();
  code_one_bit_decisions(*f.zp, 100);
  std::vector<ZPContext> ctx(4, 0);
  for (int i = 0; i < 1000; i++) f.zp->encode_bit(i % 3 == 0, ctx[size_t(i % 4)]);
  f.zp.reset();
  EXPECT_EQ(f.bytes(), after_finish);
}

TEST(ZPEncoder, ReleaseFlushesLikeFinish) {
  std::mt19937 rng(7);
  std::vector<Decision> decisions;
  for (int i = 0; i < 5000; i++) decisions.push_back({int(rng() % 5 == 0), int(rng() % 8)});
  const std::vector<uint8_t> finished = encode(decisions, 8);
  const GSmartPointer<MemoryStream> memory = new MemoryStream();
  {
    GSmartPointer<ZPCodec> zp = ZPCodec::open_encoder(memory, true);
    std::vector<ZPContext> ctx(8, 0);
    for (const Decision& d : decisions) zp->encode_bit(d.bit, ctx[size_t(d.context)]);
  }
  EXPECT_EQ(memory->bytes(), finished);
}

TEST(ZPEncoder, WriteErrorDuringTheFlushReachesFinishButNotTheRelease) {
  std::vector<Decision> decisions;
  for (int i = 0; i < 3000; i++) decisions.push_back({(i * 7) % 11 == 0, i % 3});
  const size_t full = encode(decisions, 3).size();
  ASSERT_GT(full, 2u);
  for (bool explicit_finish : {true, false}) {
    SCOPED_TRACE(explicit_finish);
    EncoderFixture f;
    f.memory->set_write_limit(full - 1);
    std::vector<ZPContext> ctx(3, 0);
    for (const Decision& d : decisions) f.zp->encode_bit(d.bit, ctx[size_t(d.context)]);
    if (explicit_finish) {
      EXPECT_THROW(f.zp->finish(), GException);
    }
    EXPECT_NO_THROW(f.zp.reset());
    EXPECT_EQ(f.bytes().size(), full - 1);
  }
}

TEST(ZPEncoder, WriteErrorMidStreamStopsAllWriting) {
  std::mt19937 rng(5);
  EncoderFixture f;
  f.memory->set_write_limit(3);
  std::vector<ZPContext> ctx(6, 0);
  int failures = 0;
  for (int i = 0; i < 20000; i++) {
    const std::string message =
        message_of([&] { f.zp->encode_bit(int(rng() % 3 == 0), ctx[size_t(i % 6)]); });
    if (message.empty()) continue;
    EXPECT_EQ(message, ERR_MSG("ZPCodec.write_error"));
    failures++;
  }
  // One refusal; afterwards nothing is written, neither by decisions nor by the flush.
  EXPECT_EQ(failures, 1);
  EXPECT_NO_THROW(f.zp->finish());
  EXPECT_NO_THROW(f.zp.reset());
  EXPECT_EQ(f.bytes().size(), 3u);
}

TEST(ZPEncoder, IsDeterministic) {
  std::mt19937 rng(99);
  std::vector<Decision> decisions;
  for (int i = 0; i < 20000; i++) decisions.push_back({int(rng() & 1), int(rng() % 16)});
  EXPECT_EQ(encode(decisions, 16), encode(decisions, 16));
}

TEST(ZPEncoder, BurstsCodeTheSameBytesAsSingleDecisions) {
  std::mt19937 rng(17);
  std::vector<Decision> decisions;
  // Mostly skewed contexts, as in pixel loops, with a few balanced ones for LPS runs.
  for (int i = 0; i < 50000; i++) {
    const int context = int(rng() % 8);
    const int bit = context < 2 ? int(rng() & 1) : int(rng() % 16 == 0);
    decisions.push_back({bit, context});
  }
  EncoderFixture f;
  std::vector<ZPContext> ctx(8, 0);
  size_t i = 0;
  // Bursts of every length from 0, with single decisions between them, so that the interval
  // passes in and out of bursts in every state.
  for (size_t length = 0; i < decisions.size(); length++) {
    {
      ZPCodec::Burst burst(*f.zp);
      for (size_t k = 0; k < length && i < decisions.size(); k++, i++)
        burst.encode_bit(decisions[i].bit, ctx[size_t(decisions[i].context)]);
    }
    if (i < decisions.size()) {
      f.zp->encode_bit(decisions[i].bit, ctx[size_t(decisions[i].context)]);
      i++;
    }
  }
  f.zp->finish();
  EXPECT_EQ(f.bytes(), encode(decisions, 8));
}

// Random decisions: each context has its own bias, so the states wander over the table.
struct RoundTripCase {
  const char* name;
  uint32_t seed;
  int decisions;
  int contexts;
  bool standard_table;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class ZPRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ZPRoundTrip, DecoderReadsBackEveryDecision) {
  const RoundTripCase& c = GetParam();
  std::mt19937 rng(c.seed);
  std::vector<double> bias(size_t(c.contexts));
  for (double& b : bias) {
    const int kind = int(rng() % 4);
    b = kind == 0 ? 0.5 : kind == 1 ? 0.02 : kind == 2 ? 0.98 : (rng() % 1000) / 1000.0;
  }
  std::vector<Decision> decisions;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < c.decisions; i++) {
    const int ctx = int(rng() % uint32_t(c.contexts));
    decisions.push_back({unit(rng) < bias[size_t(ctx)] ? 1 : 0, ctx});
  }
  const std::vector<uint8_t> bytes = encode(decisions, c.contexts, c.standard_table);
  ZPTestDecoder decoder(bytes, c.standard_table);
  std::vector<ZPContext> ctx(size_t(c.contexts), 0);
  for (size_t i = 0; i < decisions.size(); i++) {
    const int bit = decoder.decode_bit(ctx[size_t(decisions[i].context)]);
    ASSERT_EQ(bit, decisions[i].bit) << "decision " << i;
  }
}

const RoundTripCase round_trip_cases[] = {
    {"OneDecision", 1, 1, 1, true},       {"FewDecisions", 2, 7, 2, true},
    {"OneContext", 3, 20000, 1, true},    {"ManyContexts", 4, 100000, 300, true},
    {"Skewed", 5, 200000, 4, true},       {"AdjustedTable", 6, 100000, 40, false},
    {"LongStream", 8, 1000000, 64, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ZPRoundTrip, ::testing::ValuesIn(round_trip_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ZPRoundTrip, AllOnesAndAllZerosInEveryPair) {
  // Long runs drive a context to the far ends of the table (states 81/82 and beyond).
  for (int bit : {0, 1}) {
    std::vector<Decision> decisions(300000, Decision{bit, 0});
    decisions.push_back({1 - bit, 0});
    decisions.push_back({bit, 0});
    const std::vector<uint8_t> bytes = encode(decisions, 1);
    ZPTestDecoder decoder(bytes);
    ZPContext ctx = 0;
    for (size_t i = 0; i < decisions.size(); i++)
      ASSERT_EQ(decoder.decode_bit(ctx), decisions[i].bit) << bit << " at " << i;
  }
}

TEST(ZPRoundTrip, PassThroughDecisionsInterleaveWithContextDecisions) {
  // Pass-through decisions split the interval at its middle whatever its size, so they are
  // read back only when the decoder splits at the same point after any context decision.
  std::mt19937 rng(12);
  struct Step {
    bool pass_through;
    int bit;
    int context;
  };
  std::vector<Step> steps;
  for (int i = 0; i < 24; i++) steps.push_back({true, 0, 0});
  for (int i = 0; i < 50000; i++) {
    const bool pass_through = rng() % 3 == 0;
    const int context = int(rng() % 8);
    // Context decisions are skewed, so the interval is often large when a raw bit follows.
    const int bit = pass_through ? int(rng() & 1) : int(rng() % 16 == 0) ^ (context & 1);
    steps.push_back({pass_through, bit, context});
  }
  EncoderFixture f;
  std::vector<ZPContext> ctx(8, 0);
  for (const Step& s : steps) {
    if (s.pass_through)
      f.zp->encode_pass_through(s.bit);
    else
      f.zp->encode_bit(s.bit, ctx[size_t(s.context)]);
  }
  f.zp->finish();
  ZPTestDecoder decoder(f.bytes());
  std::vector<ZPContext> dctx(8, 0);
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    const int bit = s.pass_through ? decoder.decode_pass_through()
                                   : decoder.decode_bit(dctx[size_t(s.context)]);
    ASSERT_EQ(bit, s.bit) << "decision " << i;
  }
  EXPECT_EQ(ctx, dctx);
}

TEST(ZPEncoder, PassThroughBitsCostOneBitEach) {
  std::mt19937 rng(13);
  EncoderFixture f;
  for (int i = 0; i < 8000; i++) f.zp->encode_pass_through(int(rng() & 1));
  f.zp->finish();
  // 8000 bits, less the 25 dropped ones, plus the flush.
  EXPECT_GE(f.bytes().size(), 996u);
  EXPECT_LE(f.bytes().size(), 1003u);
}

}  // namespace
