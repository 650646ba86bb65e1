// IndependentDecoder: reads a document back through minidjvu, a separate decoder, so that the
// end-to-end tests check the encoder against a program that shares none of its code.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "PageImage.h"
#include "RunProgram.h"

// Decodes a DjVu file with minidjvu (a separate, independent decoder). A missing decoder is a
// failure like any other, never a reason to skip.
inline testing::AssertionResult decode_djvu(const std::string& djvu_path,
                                            const std::string& work_pbm, PageImage& page) {
  constexpr const char* decoder = "/usr/bin/minidjvu";
  if (!file_exists(decoder))
    return testing::AssertionFailure()
           << decoder << " is missing; scripts/install-deps --test installs it";
  const ProgramResult result = run_program(decoder, {djvu_path, work_pbm});
  if (result.status != 0)
    return testing::AssertionFailure() << "minidjvu failed on " << djvu_path << " (status "
                                       << result.status << "): " << result.err;
  if (!read_pbm(work_pbm, page))
    return testing::AssertionFailure() << "minidjvu wrote no readable PBM for " << djvu_path;
  return testing::AssertionSuccess();
}
