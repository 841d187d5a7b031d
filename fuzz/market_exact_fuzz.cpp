// The market's exact-state loader, driven through the first generation
// after the restore as a resume runs it: whatever the file holds, it is
// refused (IoError naming it), or the generation runs on values the model
// can take. The first byte of the input chooses what the rest is: 0, the
// whole file (header and values); otherwise the values alone, sealed here
// with a sound header, so that the checks of the values are reached past
// the digest.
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
#include "market/data_series.h"
#include "market/learning.h"
#include "market/market.h"
#include "market/model_test_fixture.h"
#include "market/price_formation.h"
#include "market/settings.h"
#include "protocol/checkpoint_files.h"

namespace {

using namespace kestrin;

// The small market of the model tests, every slot holding a tree.
market::Market& SmallMarket(const std::string& root) {
  static Warnings warnings([](std::string_view) {});
  static const std::unique_ptr<market::Market> m = [&root] {
    const market::MarketSettings settings = market::testing::SmallSettings(root);
    for (const std::string& base : {settings.Tree_Path1, settings.Tree_Path2}) {
      for (int d = 0; d <= 9; ++d) std::filesystem::create_directories(base + std::to_string(d));
    }
    auto made = market::MakeMarket(settings, SeedClock(1u), warnings);
    gp::TokenList list;
    gp::ParseTokenList("X00Y00+", made->symbols, "fuzz tree", list);
    for (int slot = 1; slot <= market::kSlots; ++slot) made->store->SaveTokenList(list, slot);
    return made;
  }();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const testing::TempDir dir;
  market::Market& m = SmallMarket(dir.path());
  if (size == 0) return 0;
  const std::string path = market::ExactStatePath(m.settings);
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    testing::WriteText(path, rest);
  } else {
    WriteExactState(path, {5, "fuzz", 0, kMarketExactLayout, rest});
  }
  const std::optional<ExactState> exact = ReadExactState(path, kMarketExactLayout);
  if (!exact) return 0;
  try {
    market::RestoreMarketExact(m, path, exact->bytes);
  } catch (const IoError& error) {
    if (std::string(error.what()).find("Backup1.exact") == std::string::npos) __builtin_trap();
    return 0;
  }
  // The first generation after a resume from the exact state (its lags
  // are shifted already).
  market::MarketState& st = m.state;
  try {
    market::UpdateHistory(st, 0);
    ++st.Stop_No;
    market::UpdateIncome(m);
    market::SwapBuffers(st);
    for (int i = 1; i <= market::kTraders; ++i) (void)market::LearningDecision(m, i);
    market::PlainPass(m);
    market::ClearMarket(m);
    market::RankTraders(st);
    (void)market::CheckpointText(st, m.symbols.XVarCount, m.symbols.YVarCount, 1);
  } catch (const ArithmeticFault&) {
  } catch (const IoError&) {
  }
  return 0;
}
