// The generation signal files through which the market hands a generation to
// the school.
//
// Life cycle of the signal file of generation n (n = 1, 2, ...):
//   1. The market rewrites the data file and the window files, then creates
//      the empty file SignalFileName(exchange, n), where exchange is the
//      market's Tree_Path1 followed by "/" and the school's Data_Path (the
//      two must name one directory).
//   2. The school waits for it, reads the data, does its generation, replaces
//      the scores file, saves its checkpoint and only then deletes it.
//   3. The market waits for it to go (reading Exit meanwhile) and then reads
//      the scores file; at that point it creates the file of n + 1.
// The file of generation n - 1 may appear again while the school waits for
// n (a market resumed one checkpoint behind publishes it a second time): the
// school deletes it whenever it sees it. Primerp deletes every file whose name
// begins with the prefix, so a fresh run starts with none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrin::protocol {

// The names of the signal files begin with this text.
inline constexpr std::string_view kSignalFilePrefix = "Gen";

// exchange + "Gen" + n, plain concatenation (exchange ends with a separator).
[[nodiscard]] std::string SignalFileName(std::string_view exchange, std::int32_t n);

// True when a file name (without directory) begins with "Gen", letters
// compared without regard to case: the files Primerp deletes.
[[nodiscard]] bool IsSignalFileName(std::string_view name);

}  // namespace kestrin::protocol
