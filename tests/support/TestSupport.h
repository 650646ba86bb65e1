// Helpers shared by the tests: message keys and how they print, raised messages, table case
// names.
#pragma once

#include <gtest/gtest.h>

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

// Names a table case after its `name` field.
struct CaseName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& param_info) const {
    return param_info.param.name;
  }
};
