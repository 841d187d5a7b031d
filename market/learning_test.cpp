#include "market/learning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/errors.h"
#include "common/format.h"
#include "gp/gp_test_util.h"
#include "gp/metrics.h"
#include "market/model_test_fixture.h"

namespace kestrin::market {
namespace {

using gp::testing::DrawList;
using kestrin::testing::WriteText;
using testing::ModelFixture;

// ---- The learning decision -------------------------------------------------

struct DecisionFixture : ModelFixture {
  bool Decide(std::uint32_t seed, int ranking, long double incomeSum, long double prev) {
    MarketState& s = state();
    s.Ranking[s.First + 1] = ranking;
    s.IncomeSum[1] = incomeSum;
    s.PrevIncomeSum[1] = prev;
    market->random.Seed(seed);
    return LearningDecision(*market, 1);
  }
};

TEST(LearningDecisionTest, ForcedByTheRankingEntryOtherwiseByTheIncomeTest) {
  DecisionFixture f;
  for (std::uint32_t seed = 1; seed <= 3000; seed += 7) {
    DrawList draws(seed);
    const std::uint32_t k1 = draws.Next(1000);
    const std::uint32_t k2 = draws.Next(1000);
    // Entry 500 always learns, drawing k1 only.
    EXPECT_TRUE(f.Decide(seed, 500, 0, 0));
    Random oneDraw(seed);
    oneDraw(1000);
    EXPECT_EQ(f.market->random.seed(), oneDraw.seed());
    // Entry 1 is forced for k1 = 0 or 1; otherwise the income test:
    const bool forced = k1 <= 1;
    // unchanged income: p = 0.5, learns when k2 <= 500
    EXPECT_EQ(f.Decide(seed, 1, 100, 100), forced || k2 <= 500) << seed;
    // income grown far (g = 20): learns only when k2 = 0
    EXPECT_EQ(f.Decide(seed, 1, 2100, 100), forced || k2 == 0) << seed;
    // income fallen far (g = -20): learns always
    EXPECT_TRUE(f.Decide(seed, 1, -1900, 100)) << seed;
  }
}

TEST(LearningDecisionTest, TheIncomeTestFaultsOnAZeroOrOverflowingReference) {
  DecisionFixture f;
  std::uint32_t seed = 1;
  while (DrawList(seed).Next(1000) <= 1) ++seed;  // not forced
  struct Case {
    long double incomeSum, prev;
    const char* text;
  };
  for (const Case& c : {Case{5, 0, "PrevIncomeSum is 0"}, Case{1e6L, 1, "overflows"}}) {
    try {
      f.Decide(seed, 1, c.incomeSum, c.prev);
      ADD_FAILURE() << "no fault for " << c.text;
    } catch (const ArithmeticFault& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("learning decision of trader 1"), std::string::npos) << text;
      EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
  }
  // A forced trader never reaches the income test.
  EXPECT_TRUE(f.Decide(seed, 500, 5, 0));
}

// ---- The replay ------------------------------------------------------------

// A hand-made history: a variance window of 10/9 everywhere (DimA alternates
// 9 and 11); a tree of constant 0 forecasts DimC[k - 1]:
//   k = 109: forecast DimC[108] = 100 at price DimB[109] = 50, then DimC[110] = 60
//   k = 110: forecast DimC[109] = 80 at price DimB[110] = 40, then DimC[111] = 50
// History1: trader 2 starts from wealth 10000 (forecast 79), trader 3 from 100.
struct ReplayFixture : ModelFixture {
  explicit ReplayFixture(const std::function<void(MarketSettings&)>& adjust = {})
      : ModelFixture([&](MarketSettings& s) {
          s.G_Gap = 2;
          s.Theta3 = 0;
          s.Lambda = 0.9L;
          if (adjust) adjust(s);
        }) {
    gp::History& h = state().dims;
    for (int k = 1; k <= 111; ++k) {
      h.DimA[k] = k % 2 == 0 ? 9 : 11;
      h.DimB[k] = 70;
      h.DimC[k] = 70;
    }
    h.DimC[108] = 100;
    h.DimB[109] = 50;
    h.DimC[109] = 80;
    h.DimB[110] = 40;
    h.DimC[110] = 60;
    h.DimC[111] = 50;
    WriteSet("History1", {"5", "10000", "100"}, {"1", "79", "1"});
    WriteSet("Historyk", {"5", "20000", "100"}, {"1", "79", "1"});
  }
  // Writes the five files of a set; wealth and forecast lines as given, the
  // others hold values that must not matter.
  void WriteSet(const std::string& name, const std::vector<std::string>& wealth,
                const std::vector<std::string>& forecast) {
    auto lines = [](const std::vector<std::string>& values) {
      std::string text;
      for (const std::string& v : values) text += " " + v + "\r\n";
      return text;
    };
    WriteText(Own(name + ".h"), lines({"7", "7", "7"}));
    WriteText(Own(name + ".m"), lines({"-3", "-3", "-3"}));
    WriteText(Own(name + ".w"), lines(wealth));
    WriteText(Own(name + ".s"), lines({"1E+0009", "1E+0009", "1E+0009"}));
    WriteText(Own(name + ".v"), lines(forecast));
  }
  std::optional<long double> Replay(int i, std::string_view tree = "R(0.00 )") {
    ReplayHistory history(market->settings.Tree_Path1, market->settings.G_Gap);
    return ReplayIncome(*market, i, Tokens(tree), history);
  }
};

TEST(ReplayIncomeTest, EarnsTheIncomeOfTheIntervalFromTheHistoryLine) {
  struct Case {
    const char* what;
    int G_Gap;
    long double Theta3, Lambda;
    int trader;
    long double expected;
  };
  const Case cases[] = {
      // 109: h = 100 - 55 = 45, money 7750, income 775 + 450 = 1225, wealth 11225
      // 110: h = 80 - 44 = 36, money 9785, income 978.5 + 360 = 1338.5
      {"two steps", 2, 0, 0.9L, 2, 1225 + 1338.5L},
      // the budget binds: h = 100 / 50 = 2, income 20; h = 120 / 40 = 3, income 30
      {"budget binds", 2, 0, 0.9L, 3, 20 + 30},
      // Theta3 = 1: Sigma = (80 - 79)^2 = 1, then (60 - 100)^2 = 1600: h = 0.0225,
      // income 0.1 * (11225 - 0.9) + 0.0225 * 10
      {"forecast error", 2, 1, 1, 2, 1225 + 1122.635L},
      // G_Gap = 1: the set Historyk and the step 110 only: money 18560, income 1856 + 360
      {"one step", 1, 0, 0.9L, 2, 2216},
  };
  for (const Case& c : cases) {
    ReplayFixture f([&](MarketSettings& s) {
      s.G_Gap = c.G_Gap;
      s.Theta3 = c.Theta3;
      s.Lambda = c.Lambda;
    });
    const MarketState before = f.state();
    const std::optional<long double> income = f.Replay(c.trader);
    ASSERT_TRUE(income.has_value()) << c.what;
    EXPECT_NEAR(*income, c.expected, 1e-9L) << c.what;
    EXPECT_EQ(f.state().Wealth, before.Wealth) << c.what;  // the tables are not touched
    EXPECT_EQ(f.state().Forecast, before.Forecast) << c.what;
  }
}

TEST(ReplayIncomeTest, FaultsAndMissingDataStopTheReplay) {
  {  // Lambda * Sigma of 0
    ReplayFixture f([](MarketSettings& s) { s.Lambda = 0; });
    EXPECT_THROW(f.Replay(2), ArithmeticFault);
  }
  {  // the budget rule at a price of 0 with no wealth
    ReplayFixture f;
    f.state().dims.DimB[109] = 0;
    f.WriteSet("History1", {"5", "0", "0"}, {"1", "79", "1"});
    EXPECT_THROW(f.Replay(2), ArithmeticFault);
  }
  {  // a damaged line fails the traders from it on; a missing file fails all
    ReplayFixture f;
    f.WriteSet("History1", {"5", "10000", "x1"}, {"1", "79", "1"});
    EXPECT_TRUE(f.Replay(2).has_value());
    EXPECT_THROW(f.Replay(3), IoError);
    std::filesystem::remove(f.Own("History1.s"));
    EXPECT_THROW(f.Replay(1), IoError);
  }
  {  // a candidate without a forecast earns nothing that could be judged
    ReplayFixture f;
    EXPECT_FALSE(f.Replay(2, "X00X01").has_value());
  }
}

// ---- Learning tries --------------------------------------------------------

// Trader j's tree in slot First + j is the constant j / 100, so a copied
// tree names its trader.
struct TriesFixture : ReplayFixture {
  explicit TriesFixture(const std::function<void(MarketSettings&)>& adjust)
      : ReplayFixture(adjust) {
    for (int j = 1; j <= kTraders; ++j) SetTree(state().First + j, TraderTree(j));
    state().Stop_No = 21;
  }
  static std::string TraderTree(int j) { return "R(" + FormatFixed(j / 100.0L, 4, 2) + " )"; }
  void Learn(int i, std::uint32_t seed) {
    state().flags = TraderFlags{};
    market->random.Seed(seed);
    ReplayHistory history(market->settings.Tree_Path1, market->settings.G_Gap);
    gp::TokenList list;
    LearnTrader(*market, i, history, list);
  }
};

TEST(LearnTraderTest, AReproductionOfAnEqualIncomeIsAccepted) {
  TriesFixture f([](MarketSettings& s) { s.Reproduct = 500; });
  const std::uint32_t seed = 99;
  DrawList draws(seed);
  draws.Next(100);                    // school or operators
  draws.Next(500);                    // the operator
  const int a = draws.Next(500) + 1;  // tournament: equal sums, a wins
  f.Learn(7, seed);
  EXPECT_EQ(f.TreeText(f.state().Second + 7), TriesFixture::TraderTree(a));
  EXPECT_EQ(f.state().flags.Succeeded, 1);
  EXPECT_EQ(f.state().flags.VisitedGen, 1);
  EXPECT_EQ(f.state().flags.VisitedLib, 0);
  EXPECT_EQ(f.state().TreeNodes[7], 1);
  EXPECT_EQ(f.state().TreeDepth[7], 1);
}

TEST(LearnTraderTest, WithoutSuccessTheOldTreeStaysAfterTryNoTriesAndAtLeastOne) {
  const int learner = 7;
  for (int tryNo : {0, 1, 3}) {
    TriesFixture f([&](MarketSettings& s) {
      s.Reproduct = 500;
      s.TryNo = static_cast<std::uint8_t>(tryNo);
    });
    f.state().IncomeSum[learner] = 1;  // better than everybody else
    const int tries = std::max(tryNo, 1);
    // A seed whose tournaments never draw the learner itself.
    std::uint32_t seed = 1;
    for (;; ++seed) {
      DrawList d(seed);
      bool drawsLearner = false;
      for (int t = 0; t < tries; ++t) {
        d.Next(100);
        d.Next(500);
        drawsLearner |= d.Next(500) + 1 == learner;
        drawsLearner |= d.Next(500) + 1 == learner;
      }
      if (!drawsLearner) break;
    }
    f.Learn(learner, seed);
    // The tries' draws and nothing else.
    Random check(seed);
    for (int t = 0; t < tries * 4; ++t) check(2);
    EXPECT_EQ(f.market->random.seed(), check.seed()) << tryNo;
    EXPECT_EQ(f.TreeText(f.state().Second + learner), TriesFixture::TraderTree(learner)) << tryNo;
    EXPECT_EQ(f.state().flags.Succeeded, 0) << tryNo;
  }
}

TEST(LearnTraderTest, AMutatedCandidateIsJudgedByItsReplayedIncome) {
  // MutProb 0: the point mutation copies the tournament's winner. Every tree is
  // the constant 0, so trader 2's replay earns 2563.5 (see ReplayFixture).
  for (const long double incomeSum : {2563.0L, 2564.0L}) {
    TriesFixture f([](MarketSettings& s) {
      s.Reproduct = 0;
      s.Mutation = 500;
      s.MutProb = 0;
      s.TryNo = 1;
    });
    for (int j = 1; j <= kTraders; ++j) f.SetTree(f.state().First + j, "R(0.00 )");
    f.state().IncomeSum[2] = incomeSum;
    f.Learn(2, 5);
    EXPECT_EQ(f.state().flags.Succeeded, incomeSum < 2563.5L ? 1 : 0) << incomeSum;
    EXPECT_EQ(f.state().flags.VisitedGen, 1);
  }
}

TEST(LearnTraderTest, ASchoolCandidateMustBeatTheOldTreesSchoolScore) {
  struct Case {
    const char* oldTree;
    const char* schoolTree;
    int stopNo;
    bool visitsSchool, succeeds;
  };
  // DimA = DimC = 100: the constant 0 forecasts exactly (score 0), 9.99 does not.
  const Case cases[] = {
      {"R(9.99 )", "R(0.00 )", 3, true, true},
      {"R(0.00 )", "R(9.99 )", 3, true, false},
      {"R(9.99 )", "R(9.99 )", 3, true, false},  // an equal score is rejected
      {"R(9.99 )", "R(0.00 )", 2, false, true},  // no school before generation 3
  };
  for (const Case& c : cases) {
    TriesFixture f([](MarketSettings& s) {
      s.LibraryProb = 100;
      s.Reproduct = 500;
      s.TryNo = 1;
    });
    MarketState& s = f.state();
    s.Stop_No = c.stopNo;
    for (int k = 1; k <= 111; ++k) s.dims.DimA[k] = s.dims.DimB[k] = s.dims.DimC[k] = 100;
    for (int m = 1; m <= kTraders; ++m) f.SetSchoolTree(s.First + m, c.schoolTree);
    for (int j = 1; j <= kTraders; ++j) f.SetTree(s.First + j, c.oldTree);
    f.Learn(4, 11);
    EXPECT_EQ(s.flags.VisitedLib, c.visitsSchool ? 1 : 0) << c.schoolTree << c.stopNo;
    EXPECT_EQ(s.flags.VisitedGen, c.visitsSchool ? 0 : 1);
    EXPECT_EQ(s.flags.Succeeded, c.succeeds ? 1 : 0) << c.oldTree << " vs " << c.schoolTree;
    if (c.visitsSchool) {
      EXPECT_EQ(f.TreeText(s.Second + 4), c.succeeds ? c.schoolTree : c.oldTree);
    }
  }
}

// Values beyond the draws keep their meaning. LibraryProb 100 or more sends
// every try from generation 3 on to the school, a negative one none;
// Reproduct + Mutation beyond 32 bits does not wrap: with Mutation at its
// largest no try is a crossover (a point mutation that changes nothing,
// MutProb 0, draws its tournament and one r per cell: here one cell).
TEST(LearnTraderTest, ValuesBeyondTheDrawsKeepTheirMeaning) {
  struct Case {
    int LibraryProb;
    int stopNo;
    bool school;
  };
  for (const Case c : {Case{150, 3, true}, Case{150, 2, false}, Case{-5, 3, false}}) {
    TriesFixture f([&c](MarketSettings& s) {
      s.LibraryProb = c.LibraryProb;
      s.Reproduct = 2147483647;
      s.TryNo = 1;
    });
    MarketState& s = f.state();
    s.Stop_No = c.stopNo;
    for (int k = 1; k <= 111; ++k) s.dims.DimA[k] = s.dims.DimB[k] = s.dims.DimC[k] = 100;
    for (int m = 1; m <= kTraders; ++m) f.SetSchoolTree(s.First + m, "R(0.00 )");
    f.Learn(4, 11);
    EXPECT_EQ(s.flags.VisitedLib, c.school ? 1 : 0) << c.LibraryProb << " " << c.stopNo;
    EXPECT_EQ(s.flags.VisitedGen, c.school ? 0 : 1) << c.LibraryProb << " " << c.stopNo;
  }
  TriesFixture f([](MarketSettings& s) {
    s.Reproduct = 10;
    s.Mutation = 2147483647;
    s.MutProb = 0;
    s.TryNo = 1;
  });
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    DrawList draws(seed);
    draws.Next(100);
    const std::uint32_t u = draws.Next(500) + 1;
    if (u <= 10) continue;                      // a reproduction
    for (int d = 0; d < 3; ++d) draws.Next(1);  // tournament, then r of the one cell
    f.Learn(7, seed);
    EXPECT_EQ(f.market->random(1000), draws.Next(1000)) << "seed " << seed << ", u " << u;
  }
}

// A school try takes its parent from the school's store (Tree_Path2) at slot
// First + m, m the winner of a tournament on MapeTable in which the lower
// score wins: by reproduction, and by a point mutation that mutates nothing.
TEST(LearnTraderTest, SchoolTriesCopyTheLowerScoredModelFromTheSchoolsFirstBuffer) {
  struct Case {
    const char* what;
    int Reproduct, Mutation;
  };
  const Case cases[] = {{"reproduction", 500, 0}, {"point mutation", 0, 500}};
  for (const Case& c : cases) {
    TriesFixture f([&c](MarketSettings& s) {
      s.LibraryProb = 100;
      s.Reproduct = c.Reproduct;
      s.Mutation = c.Mutation;
      s.MutProb = 0;
      s.TryNo = 1;
    });
    MarketState& s = f.state();
    for (int k = 1; k <= 111; ++k) s.dims.DimA[k] = s.dims.DimB[k] = s.dims.DimC[k] = 100;
    // School model m is the constant m / 100 in the buffer at First; the
    // other buffer holds what must not be read.
    for (int m = 1; m <= kTraders; ++m) {
      f.SetSchoolTree(s.First + m, TriesFixture::TraderTree(m));
      f.SetSchoolTree(s.Second + m, "X00");
      s.MapeTable[m] = 5;
    }
    // The traders' own trees are not what a school try may copy.
    for (int j = 1; j <= kTraders; ++j) f.SetTree(s.First + j, "Y00");
    f.SetTree(s.First + 4, "R(9.99 )");  // scores worse than every school model
    std::uint32_t seed = 7;
    int a = 0;
    int b = 0;
    for (;; ++seed) {
      DrawList draws(seed);
      draws.Next(100);  // school or operators
      draws.Next(500);  // the operator
      a = draws.Next(500) + 1;
      b = draws.Next(500) + 1;
      if (a != b) break;
    }
    s.MapeTable[a] = 2;
    s.MapeTable[b] = 1;  // drawn second, but lower
    f.Learn(4, seed);
    EXPECT_EQ(s.flags.VisitedLib, 1) << c.what;
    EXPECT_EQ(s.flags.Succeeded, 1) << c.what;
    EXPECT_EQ(f.TreeText(s.Second + 4), TriesFixture::TraderTree(b)) << c.what;
  }
}

// ---- The passes ------------------------------------------------------------

TEST(TraderPassTest, PlainPassCarriesTreesAndCountsOnlyMartingales) {
  ModelFixture f;
  MarketState& s = f.state();
  s.XValues[1] = 80;
  s.YValues[1] = 90;
  for (int k = 1; k <= 111; ++k) s.dims.DimA[k] = k % 2 == 0 ? 9 : 11;
  // Trees that parse (a tree file that does not is refused when read).
  const char* trees[] = {"R(0.00 )", "X00X01+", "X00X01+Y00*", "X00ABS", "Y00", "X01COS"};
  for (int j = 1; j <= kTraders; ++j) f.SetTree(s.First + j, trees[j % 6]);
  s.SucceedNo = s.VisitGenNo = s.VisitLibNo = 9;
  PlainPass(*f.market);
  EXPECT_EQ(s.SucceedNo + s.VisitGenNo + s.VisitLibNo, 0);
  EXPECT_GE(s.MartingaleNo, 83);  // the constant-0 traders at least
  for (int j = 1; j <= 6; ++j) {
    EXPECT_EQ(f.TreeText(s.Second + j), f.TreeText(s.First + j));
    int nodes = 0, terminals = 0;
    const gp::Tree tree = f.market->store->LoadTree(s.Second + j, nodes, terminals);
    EXPECT_EQ(s.TreeDepth[j], gp::MeasureDepth(tree.get())) << trees[j % 6];
    EXPECT_EQ(s.TreeNodes[j], gp::CountNodes(tree.get())) << trees[j % 6];
  }
}

TEST(TraderPassTest, LearningPassSumsTheFlagsAndRollsTheIncomeSums) {
  TriesFixture f([](MarketSettings& s) { s.Reproduct = 500; });
  MarketState& s = f.state();
  for (int i = 1; i <= kTraders; ++i) {
    s.Ranking[s.First + i] = 500;  // everybody learns
    s.IncomeSum[i] = 3;
  }
  LearningPass(*f.market);
  EXPECT_EQ(s.SucceedNo, 500);  // equal sums: every reproduction is accepted
  EXPECT_EQ(s.VisitGenNo, 500);
  EXPECT_EQ(s.VisitLibNo, 0);
  EXPECT_EQ(s.PrevIncomeSum[250], 3);
  EXPECT_EQ(s.IncomeSum[250], 0);
}

}  // namespace
}  // namespace kestrin::market
