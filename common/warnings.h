// Warnings of the GP engine and other conditions a program reports and then
// goes on from (the desktop original showed them as message boxes).
//
// A warning is written to the sink (standard error by default). Identical
// warnings repeated one after the other are not written again: the sink
// counts them and writes one summary line ("(the last warning repeated N
// times)") when a different warning arrives or Flush is called.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace kestrin {

class Warnings {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Writes to stderr.
  Warnings();
  // Writes to sink (tests record the lines).
  explicit Warnings(Sink sink);
  ~Warnings();
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;

  void Warn(std::string_view text);
  void Flush();
  // Warnings received in all, repeated ones included.
  [[nodiscard]] long long count() const { return count_; }

 private:
  Sink sink_;
  std::string last_;
  long long repeats_ = 0;
  long long count_ = 0;
};

}  // namespace kestrin
