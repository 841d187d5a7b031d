// The scores file "Mape.txt" as the market reads it: any text gives 500
// scores or an IoError that names the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "protocol/scores.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin;
  protocol::ScoreTable scores{};
  try {
    protocol::ParseScores("Mape.txt", std::string(reinterpret_cast<const char*>(data), size),
                          scores);
  } catch (const IoError& error) {
    if (std::string(error.what()).rfind("Mape.txt", 0) != 0) __builtin_trap();
  }
  return 0;
}
