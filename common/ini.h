// Settings-file access shared by all four programs (Kestrin.ini, KestrinA.ini).
//
// The file is the usual sectioned text: "[Section]" lines open sections, and
// "Key=Value" lines follow. Section and key names match without regard to
// case, blanks around a value are not part of it, and CRLF and LF files both
// read. Lines starting with ";" or "#" are comments. Every call opens the
// file afresh; nothing is cached, so a value that another program wrote is
// seen at the next read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.h"

namespace kestrin {

// A settings file holds a few dozen keys.
inline constexpr ReadLimit kSettingsFileLimit{std::size_t{1} << 20, "a settings file"};

// Checks a settings file before a program reads its keys, so that a file
// the key reads cannot use is named for what it is rather than reported as
// keys without values. Throws ConfigError naming the file:
//   <path> Not Found!
//   <path>: not a regular file (a directory)        (or a FIFO, a device)
//   <path>: holds N bytes, more than a settings file can (1048576)
//   <path>: starts with a UTF-8 byte-order mark: ...
//   <path>: is UTF-16 text (little-endian): ...
//   <path>: its lines end with CR alone (classic Mac OS line ends): ...
// and returns a warning (one text each) for every line the key reads
// never look at:
//   <path>:<line>: warning: section [S] appears again (first at line N): ...
//   <path>:<line>: warning: key K appears again in [S] (first at line N): ...
std::vector<std::string> CheckSettingsFile(const std::string& path);

// Returns the value of key in section of the settings file at path. A missing
// file, section or key, and a value that is literally "Not_Found", all give
// the empty text.
std::string ReadIniString(std::string_view section, std::string_view key, const std::string& path);

// Writes one key. The file is replaced atomically (a temporary file in the
// same directory, then a rename over the old one), so a reader never sees
// half a file and a crash never leaves it damaged. Every other line of the
// file is kept as it was (only the value of the first matching key changes;
// a new key goes after the last line of its section, a new section at the
// end, with the file's own line ends, CR LF in a new file). A missing file is
// created. Writers serialise on an advisory lock of the file, so concurrent
// writes of different keys by several programs are all kept.
//
// On a full disk there is no room for the new copy, yet the control flags
// must still reach the other programs (Exit = 1 is how a failing program
// stops its partner): when the disk refuses the copy, the changed part of
// the text is written over the file in place, as long as the file's own
// storage holds the new text (a flag's "0" to "1" changes one byte). A
// reader then sees the old text or the new one for a one-byte change, and
// may see a mix of the two for a longer one.
// On failure throws IoError naming the file (DiskError when the disk
// refused both ways).
void WriteIniString(std::string_view section, std::string_view key, std::string_view value,
                    const std::string& path, Durability durability = Durability::Cached);

// Writes several keys of one section as WriteIniString writes one, in one
// replace of the file: a reader, and a process killed at any instant of the
// write, see all of the new values or none of them.
void WriteIniStrings(std::string_view section,
                     const std::vector<std::pair<std::string_view, std::string_view>>& keys,
                     const std::string& path);

}  // namespace kestrin
