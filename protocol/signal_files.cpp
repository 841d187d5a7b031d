/*
 * Joins and recognises signal-file names without touching the disk.
 */
#include "protocol/signal_files.h"

#include <strings.h>

namespace kestrin::protocol {

// The 11 leaves room for the longest int32, "-2147483648".
std::string SignalFileName(std::string_view exchange, std::int32_t n) {
  std::string name;
  name.reserve(exchange.size() + kSignalFilePrefix.size() + 11);
  name += exchange;
  name += kSignalFilePrefix;
  name += std::to_string(n);
  return name;
}

// The size test keeps strncasecmp inside a short, unterminated view; "general.txt" matches too.
bool IsSignalFileName(std::string_view name) {
  return name.size() >= kSignalFilePrefix.size() &&
         ::strncasecmp(name.data(), kSignalFilePrefix.data(), kSignalFilePrefix.size()) == 0;
}

}  // namespace kestrin::protocol
