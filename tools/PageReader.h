// PageReader: what a page file states about itself, before any pixel is read.
#pragma once

#include <cstdint>
#include <optional>

// The header of a page file as the file states it. Nothing here is a decision: the front
// end chooses the resolution in force from these values and its own settings.
struct PageFacts {
  int32_t width = 0;
  int32_t height = 0;
  // The resolution fields as stored, unchecked; empty when the file has no such field.
  std::optional<float> x_resolution;
  std::optional<float> y_resolution;
};
