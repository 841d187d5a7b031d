// The series the BDS tool reads: one number per line, as the analysis writes
// it (the shortest text that reads back as the same double) or as a user
// writes it by hand.
//
// Blanks and tabs around a number are allowed, a line may end in "\n" or
// "\r\n", and the last line end may be missing. Anything else is an error
// (IoError) naming the file and the line:
//   <name>:<line>: expected a number, found '<text>'
//   <name>:<line>: expected a number, found an empty line
//   <name>:<line>: expected a finite number, found '<text>'
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::bds {

// The largest input read: about 30 bytes for each of the most points the
// test takes.
inline constexpr std::size_t kMaxSeriesBytes = 64u << 20;

// The numbers of text; name names it in error messages.
[[nodiscard]] std::vector<double> ReadSeries(std::string_view name, std::string_view text);

// The text of the file at path, or of standard input when path is "-".
// Throws IoError naming the file when it cannot be opened or read, is not a
// regular file (standard input may be a pipe), or holds more than
// kMaxSeriesBytes.
[[nodiscard]] std::string ReadSeriesText(const std::string& path);

}  // namespace kestrin::bds
