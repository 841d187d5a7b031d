// The version of the programs, from `git describe --tags --always --dirty`
// of the checkout they were built from ("unknown" outside a git checkout).
// The build regenerates it whenever HEAD moves.
#pragma once

#include <string_view>

namespace kestrin {

std::string_view ProgramVersion();

}  // namespace kestrin
