// Out-of-line parts of the containers: the string hash, the growth rule and the error raisers.
#include "GContainer.h"

#include <cstdlib>

uint32_t string_hash(const char* text) {
  uint32_t h = 0;
  if (text == nullptr) return h;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++)
    h = h ^ ((h << 6) ^ *p);
  return h;
}

namespace gcontainer_detail {

namespace {

constexpr int64_t kMinimumStep = 8;
constexpr int64_t kMaximumStep = 32768;

// The span so far, so storage doubles while small and grows linearly once large.
int64_t growth_step(int64_t span) {
  if (span < kMinimumStep) return kMinimumStep;
  if (span > kMaximumStep) return kMaximumStep;
  return span;
}

}  // namespace

void raise_bad_args() { G_THROW(ERR_MSG("GContainer.bad_args")); }
void raise_illegal_subscript() { G_THROW(ERR_MSG("GContainer.illegal_subscript")); }
void raise_bad_pos_cont() { G_THROW(ERR_MSG("GContainer.bad_pos_cont")); }
void raise_bad_pos_null() { G_THROW(ERR_MSG("GContainer.bad_pos_null")); }

void* allocate_zeroed(size_t count, size_t size) {
  void* const block = std::calloc(count, size);
  if (block == nullptr) raise_out_of_memory();
  return block;
}

StorageRange grown_storage(bool has_storage, int32_t alloc_low, int32_t alloc_high, int32_t low,
                           int32_t high) {
  // 64-bit arithmetic: near the ends of the index range a step may overshoot, and the result
  // is clamped to the indices that exist.
  int64_t new_low = low;
  int64_t new_high = low;
  if (has_storage) {
    new_low = alloc_low;
    new_high = alloc_high;
    while (new_low > low) new_low -= growth_step(new_high - new_low);
  }
  while (new_high < high) new_high += growth_step(new_high - new_low);
  if (new_low < INT32_MIN) new_low = INT32_MIN;
  if (new_high > INT32_MAX) new_high = INT32_MAX;
  return {static_cast<int32_t>(new_low), static_cast<int32_t>(new_high)};
}

}  // namespace gcontainer_detail
