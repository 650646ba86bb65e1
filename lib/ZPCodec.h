// ZPCodec: the adaptive binary arithmetic encoder of the DjVu format (the ZP-Coder).
#pragma once

#include <cstdint>

#include "GSmartPointer.h"

class ByteStream;

// One adaptation state (0 … 250); its lowest bit is the more probable symbol. Contexts
// start at 0 and belong to the caller, which passes them by reference.
using ZPContext = uint8_t;

// One row of the adaptation table.
struct ZPTableEntry {
  uint16_t probability;  // share of the less probable symbol, 0x10000 = whole interval
  uint16_t threshold;    // interval at or above which an MPS renormalisation advances
  uint8_t next_mps;
  uint8_t next_lps;
};

// The published adaptation table, 256 entries indexed by state.
extern const ZPTableEntry zp_standard_table[256];

class ZPCodec : public GRefCounted {
 public:
  // An encoder writing onto `stream`, which it keeps alive. `standard_table` false adapts
  // the coder's copy of the table first (the published table never changes).
  [[nodiscard]] static GSmartPointer<ZPCodec> open_encoder(const GSmartPointer<ByteStream>& stream,
                                                           bool standard_table = true);
  // Runs the flush when finish() has not run; errors raised by it are swallowed here, so
  // callers that need them call finish() explicitly.
  ~ZPCodec() override;
  ZPCodec(const ZPCodec&) = delete;
  ZPCodec& operator=(const ZPCodec&) = delete;

  // Codes one decision (bit 0 or 1) with `context` and moves the context on when the table
  // says so. Raises "ZPCodec.write_error" when the stream refuses a completed byte.
  void encode_bit(int bit, ZPContext& context) {
    const uint32_t z = interval_ + probability_[context];
    if (bit != (context & 1))
      encode_lps(context, z);
    else if (z >= 0x8000)
      encode_mps(context, z);
    else
      interval_ = z;
  }

  // Codes a burst of decisions, as encode_bit does, with the interval kept in a local
  // variable instead of the coder, so that a pixel loop does not store and reload it for
  // every decision. The coder must not be used otherwise while a burst lives; the burst
  // gives the interval back when it ends. After a write error the coder writes nothing
  // more, so the interval it is left with does not matter.
  class Burst {
   public:
    explicit Burst(ZPCodec& zp) : zp_(zp), interval_(zp.interval_) {}
    ~Burst() { zp_.interval_ = interval_; }
    Burst(const Burst&) = delete;
    Burst& operator=(const Burst&) = delete;

    void encode_bit(int bit, ZPContext& context) {
      const uint32_t z = interval_ + zp_.probability_[context];
      if (bit != (context & 1)) {
        zp_.interval_ = interval_;
        zp_.encode_lps(context, z);
        interval_ = zp_.interval_;
      } else if (z >= 0x8000) {
        zp_.interval_ = interval_;
        zp_.encode_mps(context, z);
        interval_ = zp_.interval_;
      } else {
        interval_ = z;
      }
    }

   private:
    ZPCodec& zp_;
    uint32_t interval_;
  };

  // Codes one decision without a context: the interval is split at 0x8000 + interval / 2,
  // whatever was coded before, and nothing adapts. Used for the raw fields of BZZ streams.
  // Raises "ZPCodec.write_error" like encode_bit.
  void encode_pass_through(int bit);

  // Writes the last bytes; runs once, later calls do nothing. Raises "ZPCodec.write_error".
  void finish();
  [[nodiscard]] bool is_finished() const { return finished_; }

  // The coder's own copy of the table (differs from the published one only after the
  // adjustment of open_encoder(stream, false)).
  [[nodiscard]] uint8_t next_after_lps(int state) const { return next_lps_[state]; }
  [[nodiscard]] uint8_t next_after_mps(int state) const { return next_mps_[state]; }

 private:
  ZPCodec(const GSmartPointer<ByteStream>& stream, bool standard_table);
  void adjust_table();
  void encode_lps(ZPContext& context, uint32_t z);
  void encode_mps(ZPContext& context, uint32_t z);
  void renormalise_once();
  void emit_bit(int32_t bit);
  void output_bit(uint32_t bit);
  void write_out_byte();

  GSmartPointer<ByteStream> stream_;
  bool encoding_ = true;
  bool finished_ = false;
  uint32_t interval_ = 0;
  uint32_t offset_ = 0;
  uint32_t window_ = 0xffffff;
  uint32_t pending_run_ = 0;
  uint8_t delay_ = 25;
  // Settled bits not yet written, oldest highest; fewer than 8 between emissions.
  uint64_t out_byte_ = 0;
  uint32_t out_bits_ = 0;
  uint32_t probability_[256];
  uint32_t threshold_[256];
  uint8_t next_mps_[256];
  uint8_t next_lps_[256];
};
