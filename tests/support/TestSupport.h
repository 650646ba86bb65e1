// Helpers shared by the tests: message keys and how they print, raised messages, big-endian
// sizes, bounds cases, a counted element type and table case names.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "GException.h"

// A message key as raising points store it: the key marker followed by the name.
inline std::string key(const char* name) { return std::string(G_KEY_MARKER) + name; }

// How the catalogue shows a keyed line without message files: the key with its marker, then
// one line per parameter.
inline std::string unrecognized(const std::string& name,
                                const std::vector<std::string>& parameters = {}) {
  std::string text = "** Unrecognized DjVu Message:\n\t** Message name:  " + key(name.c_str());
  for (const std::string& p : parameters) text += "\n\t   Parameter: " + p;
  return text;
}

// Runs `action` and returns the message of the GException it raises ("" when none).
template <class Action>
std::string message_of(Action&& action) {
  try {
    action();
  } catch (const GException& e) {
    return e.message();
  }
  return "";
}

// The big-endian 32-bit number at `offset` of a byte string or vector (IFF sizes).
template <class Bytes>
uint32_t big_endian_32(const Bytes& bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; i++)
    value = value << 8 | static_cast<unsigned char>(bytes.at(offset + i));
  return value;
}

// A set_bounds case of the containers with index bounds: the range asked for, the bounds
// afterwards, and the message raised ("" when the call succeeds).
struct BoundsCase {
  const char* name;
  int32_t low;
  int32_t high;
  int32_t expected_low;
  int32_t expected_high;
  const char* error;
};

inline void PrintTo(const BoundsCase& c, std::ostream* os) { *os << c.name; }

// An element type with real constructors and destructors that counts the live objects, so
// that a container's missed or repeated construction or destruction shows up.
struct Tracked {
  static inline int live = 0;
  Tracked() { live++; }
  explicit Tracked(int v) : value(v) { live++; }
  Tracked(const Tracked& other) : value(other.value) { live++; }
  Tracked& operator=(const Tracked& other) = default;
  ~Tracked() { live--; }
  int value = 0;
};

// Names a table case after its `name` field.
struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& param_info) const {
    return param_info.param.name;
  }
};
