// Helpers shared by the unit tests: message keys, raised messages and table case names.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "GException.h"

// A message key as raising points store it: the key marker followed by the name.
inline std::string key(const char* name) { return std::string(G_KEY_MARKER) + name; }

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

// Names a table case after its `name` field.
struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& param_info) const {
    return param_info.param.name;
  }
};
