#include "school/evolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/errors.h"
#include "common/format.h"
#include "gp/generate.h"
#include "school/test_school.h"

namespace kestrin::school {
namespace {

using testing::SchoolFixture;

// Parents in slots 1..500 (First = 0), children go to 501..1000.
void UseBuffers(School& school) {
  school.First = 0;
  school.Second = 500;
}

// A random first population in slots 1..500, scored on the fixture's data.
void FirstPopulation(SchoolFixture& f, std::uint32_t seed) {
  School& school = f.school;
  school.random.Seed(seed);
  gp::InitialPopulation(school.random, school.symbols, f.warnings, 0, 50, 50,
                        [&](int slot, gp::Tree tree) {
                          school.store->SaveTree(tree, slot);
                          school.TreeNo[slot] = slot;
                          school.MapeTable[slot] = ScoreTreeFile(school, slot);
                        });
}

TEST(EvolveStep, ChildWithAnEqualScoreIsRejectedAfterTryNoAttempts) {
  // Every attempt is a reproduction (Reproduct = 499); odd positions hold
  // R(1.00 ), even ones R(-1.00 ): different trees with the same score, so
  // every child ties with the model it would replace. An attempt draws the
  // operator choice and a tournament's two positions: three draws.
  struct Case {
    int TryNo;
    int attempts;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.TryNo);
    SchoolFixture f;
    School& school = f.school;
    school.settings.Reproduct = 499;
    school.settings.TryNo = static_cast<std::uint8_t>(c.TryNo);
    UseBuffers(school);
    for (int k = 1; k <= kModels; ++k) f.PutTree(k, k % 2 == 1 ? "R(1.00 )" : "R(-1.00 )");
    const long double score = ScoreTreeFile(school, 1);
    ASSERT_EQ(ScoreTreeFile(school, 2), score);
    for (int k = 1; k <= kModels; ++k) school.MapeTable[k] = score;
    school.random.Seed(4242);
    Random expected(4242);
    for (int i = 0; i < kModels * c.attempts * 3; ++i) expected(500);

    EvolveStep(school);

    EXPECT_EQ(school.random.seed(), expected.seed());
    for (int k = 1; k <= kModels; ++k) {
      ASSERT_EQ(f.TreeText(500 + k), f.TreeText(k)) << "position " << k;
      ASSERT_EQ(school.TreeNo[500 + k], 500 + k);
      ASSERT_EQ(school.MapeTable[k], score);
    }
  }
}

TEST(EvolveStep, KeepsOnlyStrictlyBetterChildrenWithEveryOperator) {
  // A random first population bred with the reference mix of operators:
  // each position ends with its old model or with a child scoring strictly
  // better, and MapeTable holds the score of what the child buffer holds.
  SchoolFixture f;
  School& school = f.school;
  FirstPopulation(f, 99);
  const auto oldScores = school.MapeTable;
  UseBuffers(school);

  EvolveStep(school);

  int improved = 0;
  for (int k = 1; k <= kModels; ++k) {
    const long double childScore = ScoreTreeFile(school, 500 + k);
    ASSERT_EQ(school.MapeTable[k], childScore) << "position " << k;
    if (f.TreeText(500 + k) == f.TreeText(k)) {
      ASSERT_EQ(childScore, oldScores[k]) << "position " << k;
    } else {
      ASSERT_LT(childScore, oldScores[k]) << "position " << k;
      ++improved;
    }
  }
  EXPECT_GT(improved, 0);
  EXPECT_LT(improved, kModels);
}

TEST(EvolveStep, AcceptedReproductionCopiesABetterModel) {
  // Odd positions score 0 (R(0.00 )), even ones 5 tanh 2 (R(2.00 )). Nothing
  // beats 0, so odd positions keep their model; an even position either
  // keeps its own or takes a copy of a good one.
  SchoolFixture f;
  School& school = f.school;
  school.settings.Reproduct = 499;
  school.settings.TryNo = 2;
  UseBuffers(school);
  for (int k = 1; k <= kModels; ++k) f.PutTree(k, k % 2 == 1 ? "R(0.00 )" : "R(2.00 )");
  const long double badScore = ScoreTreeFile(school, 2);
  ASSERT_EQ(ScoreTreeFile(school, 1), 0);
  for (int k = 1; k <= kModels; ++k) school.MapeTable[k] = k % 2 == 1 ? 0 : badScore;
  school.random.Seed(7);

  EvolveStep(school);

  int copied = 0, kept = 0;
  for (int k = 1; k <= kModels; ++k) {
    const std::string child = f.TreeText(500 + k);
    if (k % 2 == 1) {
      ASSERT_EQ(child, "R(0.00 )");
      ASSERT_EQ(school.MapeTable[k], 0);
    } else if (child == "R(0.00 )") {
      ASSERT_EQ(school.MapeTable[k], 0);
      ++copied;
    } else {
      ASSERT_EQ(child, "R(2.00 )");
      ASSERT_EQ(school.MapeTable[k], badScore);
      ++kept;
    }
  }
  EXPECT_GT(copied, 0);
  EXPECT_GT(kept, 0);
}

TEST(CopyStep, MovesEveryModelAndScoresItOnTheNewData) {
  SchoolFixture f;
  School& school = f.school;
  UseBuffers(school);
  const long double constants[] = {0, 1.5L, -2.25L, 9.99L};
  for (int k = 1; k <= kModels; ++k) {
    const long double c = constants[k % 4];
    f.PutTree(k, "R(" + FormatFixed(c, 4, 2) + " )");
    school.MapeTable[k] = -1;  // last generation's score, to be replaced
  }
  // New data: the base is now twice the actual value, so the relative error
  // of a constant c is |2 (1 + 0.5 tanh c) - 1| = |1 + tanh c| at each point.
  f.SetHistory(2);

  CopyStep(school);

  for (int k = 1; k <= kModels; ++k) {
    const long double c = constants[k % 4];
    ASSERT_EQ(f.TreeText(500 + k), f.TreeText(k)) << "position " << k;
    ASSERT_EQ(school.TreeNo[500 + k], 500 + k);
    ASSERT_NEAR(static_cast<double>(school.MapeTable[k]),
                10 * std::fabs(1 + std::tanh(static_cast<double>(c))), 1e-12)
        << "position " << k;
  }
}

TEST(CopyStep, ScoresAsEachModelScoredOnItsOwn) {
  // Many models are the same tree; a step scores a tree once and hands its
  // score to the copies. (A tree file that would make the evaluation warn,
  // one that does not parse, is refused when it is read.)
  SchoolFixture f;
  School& school = f.school;
  UseBuffers(school);
  const char* trees[] = {"R(1.50 )X00*", "R(1.50 )X00*", "R(-0.25 )Y03+",
                         "X00ABS",       "R(1.50 )X00*", "X00SIN"};
  for (int k = 1; k <= kModels; ++k) f.PutTree(k, trees[k % 6]);
  f.SetHistory(2);
  Table<long double, kModels> alone{};
  const long long before = f.warnings.count();
  for (int k = 1; k <= kModels; ++k) alone[k] = ScoreTreeFile(school, k);

  CopyStep(school);

  EXPECT_EQ(f.warnings.count(), before);
  EXPECT_EQ(school.scoreMemo.now().size(), 4);  // the four trees
  for (int k = 1; k <= kModels; ++k) ASSERT_EQ(school.MapeTable[k], alone[k]) << "position " << k;
}

TEST(Steps, ScoreEachModelAsAFullEvaluationGenerationAfterGeneration) {
  // The second step finds every model scored on the data one point older
  // and evaluates only the newest point; the scores are those of full
  // evaluations to the last bit. An evolve step between copy steps writes
  // new children over files whose lists were scored in the step before:
  // none of them may keep the old list's score.
  SchoolFixture f;
  School& school = f.school;
  school.settings.TryNo = 2;
  FirstPopulation(f, 5);
  gp::History& h = school.dims;
  const auto point = [](int t) {
    return std::array<long double, 3>{90 + 4 * std::sin(0.61L * t), 88 + std::cos(0.29L * t),
                                      91 + 3 * std::sin(0.43L * t)};
  };
  for (int generation = 0; generation < 6; ++generation) {
    SCOPED_TRACE(generation);
    for (int i = 1; i <= 111; ++i) {
      const auto p = point(i + generation);
      h.DimA[i] = p[0];
      h.DimB[i] = p[1];
      h.DimC[i] = p[2];
    }
    school.First = std::abs(500 - school.First);
    school.Second = std::abs(500 - school.Second);
    if (generation == 2 || generation == 3) {
      EvolveStep(school);
    } else {
      CopyStep(school);
    }
    if (generation > 0) {
      ASSERT_NE(school.scoreMemo.older(), nullptr);
    }
    for (int k = 1; k <= kModels; ++k) {
      ASSERT_EQ(school.MapeTable[k], ScoreTreeFile(school, school.Second + k)) << "position " << k;
    }
  }
}

TEST(CopyStep, ScoreOfAZeroActualValueFailsTheGeneration) {
  SchoolFixture f;
  School& school = f.school;
  UseBuffers(school);
  for (int k = 1; k <= kModels; ++k) f.PutTree(k, "R(1.00 )");
  school.dims.DimA[105] = 0;
  EXPECT_THROW(CopyStep(school), ArithmeticFault);
}

TEST(IsEvolveGeneration, EveryGGapGenerationsStartingAfterTheFirst) {
  struct Case {
    int G_Gap;
    std::vector<int> evolving;  // among generations 2..10
  };
  for (const Case& c :
       {Case{1, {2, 3, 4, 5, 6, 7, 8, 9, 10}}, Case{2, {3, 5, 7, 9}}, Case{3, {4, 7, 10}}}) {
    std::vector<int> evolving;
    for (int n = 2; n <= 10; ++n) {
      if (IsEvolveGeneration(n, c.G_Gap)) evolving.push_back(n);
    }
    EXPECT_EQ(evolving, c.evolving) << "G_Gap " << c.G_Gap;
  }
  EXPECT_THROW(IsEvolveGeneration(2, 0), ArithmeticFault);
}

}  // namespace
}  // namespace kestrin::school

namespace kestrin::school {
namespace {

// A tree file that cannot be read or written: the school warns, naming its
// generation and the file, and the error goes on to the generation's guard.
TEST(SchoolStore, WarnsNamingTheGenerationBeforeAFileError) {
  testing::SchoolFixture f;
  std::vector<std::string> lines;
  Warnings warnings([&](std::string_view line) { lines.emplace_back(line); });
  School school(warnings);
  school.settings = f.school.settings;
  ParseVocabulary(school);
  MakeEngine(school);
  school.Stop_No = 17;
  gp::TokenList list;
  EXPECT_THROW(school.store->LoadTokenList(42, list), IoError);
  std::filesystem::remove_all(f.dir / "T/3");
  EXPECT_THROW(school.store->SaveTokenList(list, 301), IoError);
  warnings.Flush();
  const std::string prefix = f.dir / "T/";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "KestrinA: File(17) Open Fail, Mode=0File Name=" + prefix + "0/T0042.dat",
                       "KestrinA: File(17) Open Fail, Mode=1File Name=" + prefix + "3/T0301.dat"}));
}

}  // namespace
}  // namespace kestrin::school
