// The secret that guards the page's Exit action: made at start-up from the
// system's random source, shown only in the address printed on the console
// and in an owner-only file of the run directory.
#pragma once

#include <string>
#include <string_view>

namespace kestrin::window {

// 128 bits from /dev/urandom as 32 lower-case hex digits. Throws IoError when
// the random source cannot be read in full.
[[nodiscard]] std::string MakeToken();

// Writes token and a line end to path, readable and writable by the owner
// only (0600, also when the file existed with wider rights). A symbolic link
// at path is refused. Throws IoError naming the file.
void WriteTokenFile(const std::string& path, const std::string& token);

// True when given equals expected. The time taken depends on the length of
// expected only, not on where the texts differ.
[[nodiscard]] bool TokensEqual(std::string_view given, std::string_view expected);

}  // namespace kestrin::window
