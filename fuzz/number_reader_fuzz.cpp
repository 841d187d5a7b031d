// The number reader over any text: the first byte chooses the mix of reads
// (numbers, integers, skipped lines, characters, rewinds), the rest is the
// file. A read either gives a value or throws IoError naming the file and
// the line; it never reads outside the text and always moves on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "common/number_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mix = data[0];
  kestrin::NumberReader reader("Data.txt",
                               std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  int rewinds = 0;
  for (int step = 0; step < 10000 && !reader.AtEnd(); ++step) {
    const bool hadToken = reader.HasToken();
    try {
      switch ((mix >> (2 * (step % 4))) & 3U) {
        case 0:
          (void)reader.ReadNumber();
          break;
        case 1:
          (void)reader.ReadInteger();
          break;
        case 2:
          reader.SkipLine();
          break;
        default:
          (void)reader.ReadChar();
          if (step % 97 == 0 && rewinds++ < 2) reader.Rewind();
          break;
      }
    } catch (const kestrin::IoError& error) {
      // Only a token can be damaged, and the message names the file.
      if (!hadToken || std::string(error.what()).rfind("Data.txt:", 0) != 0) std::abort();
      return 0;
    }
  }
  return 0;
}
