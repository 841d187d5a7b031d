#include "common/number_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "common/convert.h"
#include "common/errors.h"
#include "common/files.h"

namespace kestrin {
namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

NumberReader NumberReader::Open(const std::string& path) { return NumberReader(path, ReadWholeFile(path)); }

NumberReader::NumberReader(std::string name, std::string text) : name_(std::move(name)), text_(std::move(text)) {}

// Skips separators and returns the next token (empty at the end), counting
// line ends; tokenLine receives the line the token is on.
static std::string_view NextToken(const std::string& text, std::size_t& pos, int& line, int& tokenLine) {
  while (pos < text.size() && IsSeparator(text[pos])) {
    if (text[pos] == '\n') ++line;
    ++pos;
  }
  const std::size_t start = pos;
  while (pos < text.size() && !IsSeparator(text[pos])) ++pos;
  tokenLine = line;
  return std::string_view(text).substr(start, pos - start);
}

bool NumberReader::HasToken() const {
  for (std::size_t i = pos_; i < text_.size(); ++i) {
    if (!IsSeparator(text_[i])) return true;
  }
  return false;
}

long double NumberReader::ReadNumber() {
  int tokenLine = line_;
  std::string_view token = NextToken(text_, pos_, line_, tokenLine);
  if (token.empty()) return 0;
  bool ok = LooksDecimal(token);
  long double value = 0;
  if (ok) {
    std::string copy(token);
    char* end = nullptr;
    value = std::strtold(copy.c_str(), &end);
    ok = end == copy.c_str() + copy.size() && std::isfinite(value);
  }
  if (!ok) {
    throw IoError(name_ + ":" + std::to_string(tokenLine) + ": expected a number, found '" + std::string(token) +
                  "'");
  }
  return value;
}

long long NumberReader::ReadInteger() {
  int tokenLine = line_;
  std::string_view token = NextToken(text_, pos_, line_, tokenLine);
  if (token.empty()) return 0;
  std::size_t i = 0;
  bool negative = false;
  if (token[0] == '+' || token[0] == '-') negative = token[i++] == '-';
  bool ok = i < token.size();
  unsigned long long magnitude = 0;
  const unsigned long long limit = negative ? 1ULL + std::numeric_limits<long long>::max()
                                            : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (; ok && i < token.size(); ++i) {
    const char c = token[i];
    const unsigned digit = static_cast<unsigned>(c - '0');
    ok = c >= '0' && c <= '9' && magnitude <= (limit - digit) / 10;
    if (ok) magnitude = magnitude * 10 + digit;
  }
  if (!ok) {
    throw IoError(name_ + ":" + std::to_string(tokenLine) + ": expected an integer, found '" + std::string(token) +
                  "'");
  }
  return negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
}

void NumberReader::SkipLine() {
  while (pos_ < text_.size()) {
    if (text_[pos_++] == '\n') {
      ++line_;
      return;
    }
  }
}

char NumberReader::ReadChar() {
  if (pos_ >= text_.size()) return '\0';
  const char c = text_[pos_++];
  if (c == '\n') ++line_;
  return c;
}

}  // namespace kestrin
