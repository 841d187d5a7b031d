// Reading numbers from the system's text files, as the programs read them.
//
// Every number is a token: blanks, tabs and line ends before it are skipped,
// and the token ends at the next blank, tab or line end. At the end of the
// file a read gives 0. A token that is not a number throws IoError whose text
// names the file and the line:
//   <file>:<line>: expected a number, found '<token>'
//
// The reader holds the whole file in memory (the files it reads are small),
// so rewinding and testing for the end cost nothing.
#pragma once

#include <cstddef>
#include <string>

#include "common/files.h"

namespace kestrin {

class NumberReader {
 public:
  // Reads the whole file with ReadWholeFile (limit bounds it). Throws
  // IoError naming the file when it cannot be opened or read, is not a
  // regular file or holds more than limit.
  static NumberReader Open(const std::string& path, ReadLimit limit);
  // A reader over text already in memory; name is used in error messages.
  NumberReader(std::string name, std::string text);

  // The next number (0 at the end of the file).
  long double ReadNumber();
  // The next number converted to an integer; a token with a fraction or an
  // exponent is an error, as it is for an integer read:
  //   <file>:<line>: expected an integer, found '<token>'
  // A token that is not a decimal number (hexadecimal, "inf", "nan", a value
  // beyond the range of long double) is an error for ReadNumber too.
  long long ReadInteger();
  // Discards the rest of the current line, its line end included.
  void SkipLine();
  // True when no character is left.
  [[nodiscard]] bool AtEnd() const { return pos_ >= text_.size(); }
  // True when a token is left (something other than blanks and line ends):
  // the next read gives a number of the file rather than the 0 of its end.
  [[nodiscard]] bool HasToken() const;
  // Back to the first character.
  void Rewind() {
    pos_ = 0;
    line_ = 1;
  }
  // Reads one character (the tree-file reader uses it); '\0' at the end.
  char ReadChar();

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] int line() const { return line_; }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string name_;
  std::string text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace kestrin
