// The market's checkpoint loader over any text written as Backup1.txt of a
// small market: a damaged file is refused with IoError (naming the file),
// never read past a table.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/seed_clock.h"
#include "common/test_files.h"
#include "common/warnings.h"
#include "market/checkpoint.h"
#include "market/market.h"
#include "market/model_test_fixture.h"
#include "market/settings.h"

namespace {

using namespace kestrin;

// The small market of the model tests, with the reference vocabulary (the
// seed is a checkpoint of the reference example: 10 X and 10 Y lags).
market::MarketSettings Settings(const std::string& root) {
  market::MarketSettings s = market::testing::SmallSettings(root);
  s.symbols = {"+\\-\\*\\%\\",
               "SIN\\COS\\EXP\\LOG\\ABS\\SQRT\\",
               "X00\\X01\\X02\\X03\\X04\\X05\\X06\\X07\\X08\\X09\\",
               "Y00\\Y01\\Y02\\Y03\\Y04\\Y05\\Y06\\Y07\\Y08\\Y09\\",
               "",
               "R"};
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const testing::TempDir dir;
  static Warnings warnings([](std::string_view) {});
  static const std::unique_ptr<market::Market> m = [] {
    std::filesystem::create_directories(dir / "own");
    return market::MakeMarket(Settings(dir.path()), SeedClock(1u), warnings);
  }();
  testing::WriteText(market::Backup1Path(m->settings),
                     std::string(reinterpret_cast<const char*>(data), size));
  m->state.Stop_No = 5;
  try {
    (void)market::LoadMarketCheckpoint(*m);
  } catch (const IoError& error) {
    if (std::string(error.what()).find("Backup1.txt") == std::string::npos) __builtin_trap();
  }
  return 0;
}
