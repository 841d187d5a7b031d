#include "common/number_reader.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/convert.h"
#include "common/errors.h"
#include "common/files.h"

namespace kestrin {
namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The powers of ten that a long double holds exactly: 10^q = 5^q * 2^q, and
// 5^27 < 2^64.
constexpr int kExactPowers = 27;
constexpr std::array<long double, kExactPowers + 1> kPowersOfTen = [] {
  std::array<long double, kExactPowers + 1> p{};
  long double v = 1;
  for (long double& x : p) {
    x = v;
    v *= 10;
  }
  return p;
}();

// The value of a plain decimal token, [sign] digits [. digits] [E|e [sign]
// digits], whose significant digits make a whole number m of at most 19
// digits and whose value is m * 10^q with |q| <= 27, as every number the
// programs write is. Both m and 10^|q| are exact in a long double, so one
// multiplication or division rounds the exact value once, to the nearest:
// the value strtold gives, to the bit, at a fraction of its cost (Mape.txt's
// 500 scores are read while the school waits). nullopt for any other token,
// which strtold reads.
std::optional<long double> ShortDecimal(std::string_view t) {
  std::size_t i = 0;
  const bool negative = i < t.size() && t[i] == '-';
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::uint64_t m = 0;
  int digits = 0;  // significant digits in m
  int scale = 0;   // digits after the point
  bool any = false;
  bool point = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    any = true;
    if (m == 0 && c == '0') {  // a leading zero
      if (point) ++scale;
      continue;
    }
    if (++digits > 19) return std::nullopt;
    m = m * 10 + static_cast<std::uint64_t>(c - '0');
    if (point) ++scale;
  }
  if (!any) return std::nullopt;
  int exponent = 0;
  if (i < t.size() && (t[i] == 'E' || t[i] == 'e')) {
    ++i;
    const bool below = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == t.size()) return std::nullopt;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9' || exponent > 100000) return std::nullopt;
      exponent = exponent * 10 + (t[i] - '0');
    }
    if (below) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;
  long double value = 0;
  if (m != 0) {
    const int q = exponent - scale;
    if (q < -kExactPowers || q > kExactPowers) return std::nullopt;
    value = static_cast<long double>(m);
    value = q >= 0 ? value * kPowersOfTen[static_cast<std::size_t>(q)]
                   : value / kPowersOfTen[static_cast<std::size_t>(-q)];
  }
  return negative ? -value : value;
}

}  // namespace

NumberReader NumberReader::Open(const std::string& path, ReadLimit limit) {
  return NumberReader(path, ReadWholeFile(path, limit));
}

NumberReader::NumberReader(std::string name, std::string text)
    : name_(std::move(name)), text_(std::move(text)) {}

// Skips separators and returns the next token (empty at the end), counting
// line ends; tokenLine receives the line the token is on.
static std::string_view NextToken(const std::string& text, std::size_t& pos, int& line,
                                  int& tokenLine) {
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
  if (const std::optional<long double> value = ShortDecimal(token)) return *value;
  bool ok = LooksDecimal(token);
  long double value = 0;
  if (ok) {
    std::string copy(token);
    char* end = nullptr;
    value = std::strtold(copy.c_str(), &end);
    ok = end == copy.c_str() + copy.size() && std::isfinite(value);
  }
  if (!ok) {
    throw IoError(name_ + ":" + std::to_string(tokenLine) + ": expected a number, found '" +
                  std::string(token) + "'");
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
  const unsigned long long limit =
      negative ? 1ULL + std::numeric_limits<long long>::max()
               : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (; ok && i < token.size(); ++i) {
    const char c = token[i];
    const unsigned digit = static_cast<unsigned>(c - '0');
    ok = c >= '0' && c <= '9' && magnitude <= (limit - digit) / 10;
    if (ok) magnitude = magnitude * 10 + digit;
  }
  if (!ok) {
    throw IoError(name_ + ":" + std::to_string(tokenLine) + ": expected an integer, found '" +
                  std::string(token) + "'");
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
