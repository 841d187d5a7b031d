#include "common/warnings.h"

#include <string>
#include <utility>

namespace kestrin {

Warnings::Warnings()
    : Warnings([](std::string_view line) {
        std::string text(line);
        text += '\n';
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
      }) {}

Warnings::Warnings(Sink sink) : sink_(std::move(sink)) {}

Warnings::~Warnings() { Flush(); }

void Warnings::Warn(std::string_view text) {
  ++count_;
  if (count_ > 1 && text == last_) {
    ++repeats_;
    return;
  }
  Flush();
  last_ = text;
  sink_(text);
}

// The last warning stays the one to compare with, so a warning that goes on
// repeating after a Flush is counted again rather than written again.
void Warnings::Flush() {
  if (repeats_ == 0) return;
  sink_("(the last warning repeated " + std::to_string(repeats_) + " times)");
  repeats_ = 0;
}

}  // namespace kestrin
