/*
 * Checks that the memo matches lists bit for bit, that it loses nothing while its table grows or
 * is cleared and refilled, and that StepScores keeps, ages or forgets scores according to how the
 * data moved. The first and last tests run tables of cases, with SCOPED_TRACE naming the case that
 * fails.
 */
#include "school/score_memo.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrin::school {
namespace {

gp::TokenList List(std::initializer_list<gp::TokenCell> cells) { return gp::TokenList(cells); }

TEST(ScoreMemo, ListsShareAScoreOnlyWhenTheirCellsAreTheSameBits) {
  // Symbols 1 and 2 stand for any two; what matters is the comparison.
  const gp::TokenList known = List({{1, 0}, {2, 1.5L}, {3, 0}});
  struct Case {
    const char* what;
    gp::TokenList list;
    bool found;
  };
  // The closest value above 1.5 that a long double can hold, so a comparison with a tolerance or
  // in double precision would wrongly find the list.
  const long double next = std::nextafter(1.5L, 2.0L);
  const Case cases[] = {
      {"the same cells", List({{1, 0}, {2, 1.5L}, {3, 0}}), true},
      {"a constant one bit apart", List({{1, 0}, {2, next}, {3, 0}}), false},
      {"another symbol", List({{1, 0}, {4, 1.5L}, {3, 0}}), false},
      {"a value where the other has -0", List({{1, -0.0L}, {2, 1.5L}, {3, 0}}), false},
      {"a prefix", List({{1, 0}, {2, 1.5L}}), false},
      {"a longer list", List({{1, 0}, {2, 1.5L}, {3, 0}, {3, 0}}), false},
  };
  ScoreMemo memo;
  // Nothing was added yet, so this also covers a lookup in a memo that has no table.
  EXPECT_EQ(memo.Find(known), nullptr);
  memo.Add(known, {0.25L});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KnownScore* score = memo.Find(c.list);
    if (c.found) {
      ASSERT_NE(score, nullptr);
      EXPECT_EQ(score->score, 0.25L);
    } else {
      EXPECT_EQ(score, nullptr);
    }
  }
  memo.Clear();
  EXPECT_EQ(memo.Find(known), nullptr);
  EXPECT_EQ(memo.size(), 0);
}

TEST(ScoreMemo, KeepsEveryScoreWhileItGrowsAndAfterClears) {
  ScoreMemo memo;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Round 0 adds 3000 lists and grows the table from 1024 to 8192 entries. Round 1 fits its 4000
    // into that, and round 2 grows it again at list 4097, when entries of earlier rounds may still
    // lie in it.
    const int lists = 3000 + 1000 * round;  // more than its first table holds
    for (int i = 0; i < lists; ++i) {
      // The value i makes each list of a round distinct, as Add requires. The score also depends
      // on the round, so one left over from an earlier round would show.
      memo.Add(List({{1, static_cast<long double>(i)}, {static_cast<std::uint8_t>(i % 7), 0}}),
               {i + 0.5L * round});
    }
    ASSERT_EQ(memo.size(), lists);
    for (int i = 0; i < lists; ++i) {
      const KnownScore* score = memo.Find(
          List({{1, static_cast<long double>(i)}, {static_cast<std::uint8_t>(i % 7), 0}}));
      ASSERT_NE(score, nullptr) << i;
      ASSERT_EQ(score->score, i + 0.5L * round) << i;
    }
    memo.Clear();
  }
}

TEST(StepScores, KeepOrAgeOrForgetTheScoresByHowTheDataMoved) {
  gp::History first;
  for (int i = 1; i <= 111; ++i) {
    first.DimA[i] = 100 + i;
    first.DimB[i] = 50 + i * 0.5L;
    first.DimC[i] = 200 - i;
  }
  gp::History next = first;  // one point on
  for (int i = 1; i <= 110; ++i) {
    next.DimA[i] = first.DimA[i + 1];
    next.DimB[i] = first.DimB[i + 1];
    next.DimC[i] = first.DimC[i + 1];
  }
  // Breaks the pattern of DimA on purpose: the newest point may be anything and the data still
  // count as one point on.
  next.DimA[111] = 7;
  gp::History changed = next;
  // Point 3 lies inside the overlap of the two windows, so even its last bit has to prevent the
  // ageing.
  changed.DimC[3] = std::nextafter(changed.DimC[3], 0.0L);
  const std::vector<long double> noExtra = {0};
  const std::vector<long double> otherExtra = {1};
  struct Case {
    const char* what;
    const gp::History* dims;
    const std::vector<long double>* extra;
    bool kept;   // the first step's score is still a score now
    bool older;  // ... or a score on the older data
  };
  const Case cases[] = {
      {"the same data", &first, &noExtra, true, false},
      {"one point on", &next, &noExtra, false, true},
      {"one point on, other extra values", &next, &otherExtra, false, false},
      {"one point on, one value one bit apart", &changed, &noExtra, false, false},
  };
  const gp::TokenList list = {{1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StepScores scores;
    scores.BeginStep(first, noExtra);
    EXPECT_EQ(scores.older(), nullptr);
    scores.now().Add(list, {0.5L});
    scores.BeginStep(*c.dims, *c.extra);
    EXPECT_EQ(scores.now().Find(list) != nullptr, c.kept);
    EXPECT_EQ(scores.older() != nullptr && scores.older()->Find(list) != nullptr, c.older);
  }
}

}  // namespace
}  // namespace kestrin::school
