/*
 * Feeds a fixed run of texts to Warnings through a recording sink and compares the lines that come
 * out. It covers the three events that release a summary: a different warning, an explicit Flush
 * and destruction.
 */
#include "common/warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrin {
namespace {

TEST(Warnings, RepeatsAreCountedNotWritten) {
  // Declared outside the block because the destructor still writes its summary through the sink.
  std::vector<std::string> lines;
  {
    Warnings warnings([&](std::string_view line) { lines.emplace_back(line); });
    for (const char* text :
         {"Incorrect operator !", "Incorrect operator !", "Incorrect operator !",
          "Stack underfollow !! ", "Incorrect operator !", "Incorrect operator !"}) {
      warnings.Warn(text);
    }
    EXPECT_EQ(warnings.count(), 6);
    warnings.Flush();
    warnings.Warn("Incorrect operator !");  // still the last one: counted again
  }                                         // the destructor flushes
  // The first of the three equal texts is written itself, so the summary counts 2.
  const std::vector<std::string> expected = {"Incorrect operator !",
                                             "(the last warning repeated 2 times)",
                                             "Stack underfollow !! ",
                                             "Incorrect operator !",
                                             "(the last warning repeated 1 times)",
                                             "(the last warning repeated 1 times)"};
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace kestrin
