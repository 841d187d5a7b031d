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
#include "market/settings.h"

namespace {

using namespace kestrin;

market::MarketSettings Settings(const std::string& root) {
  market::MarketSettings s;
  s.H0 = 1;
  s.M0 = 100;
  s.Irate = 0.1L;
  s.Full = s.Grow = 50;
  s.Reproduct = 50;
  s.Mutation = 100;
  s.MutProb = 3.3L;
  s.DepthLimit = 17;
  s.LeaveProb = 5;
  s.MaxExp = 1700;
  s.G_Gap = 20;
  s.Lambda = 0.5L;
  s.Theta1 = 0.5L;
  s.Theta2 = 0.0001L;
  s.Theta3 = 0.0133L;
  s.TryNo = 5;
  s.symbols = {"+\\-\\*\\%\\", "SIN\\COS\\EXP\\LOG\\ABS\\SQRT\\",
               "X00\\X01\\X02\\X03\\X04\\X05\\X06\\X07\\X08\\X09\\",
               "Y00\\Y01\\Y02\\Y03\\Y04\\Y05\\Y06\\Y07\\Y08\\Y09\\", "", "R"};
  s.Tree_Path1 = root + "/Market/";
  s.Tree_Path2 = root + "/School/";
  s.Gen_No = 100;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const testing::TempDir dir;
  static Warnings warnings([](std::string_view) {});
  static const std::unique_ptr<market::Market> m = [] {
    std::filesystem::create_directories(dir / "Market");
    return market::MakeMarket(Settings(dir.path()), SeedClock(1u), warnings);
  }();
  testing::WriteText(market::Backup1Path(m->settings), std::string(reinterpret_cast<const char*>(data), size));
  m->state.Stop_No = 5;
  try {
    (void)market::LoadMarketCheckpoint(*m);
  } catch (const IoError& error) {
    if (std::string(error.what()).find("Backup1.txt") == std::string::npos) __builtin_trap();
  }
  return 0;
}
