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
  EXPECT_EQ(memo.Find(known), nullptr);
  memo.Add(known, 0.25L);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long double* score = memo.Find(c.list);
    if (c.found) {
      ASSERT_NE(score, nullptr);
      EXPECT_EQ(*score, 0.25L);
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
    const int lists = 3000 + 1000 * round;  // more than its first table holds
    for (int i = 0; i < lists; ++i) {
      memo.Add(List({{1, static_cast<long double>(i)}, {static_cast<std::uint8_t>(i % 7), 0}}),
               i + 0.5L * round);
    }
    ASSERT_EQ(memo.size(), lists);
    for (int i = 0; i < lists; ++i) {
      const long double* score =
          memo.Find(List({{1, static_cast<long double>(i)}, {static_cast<std::uint8_t>(i % 7), 0}}));
      ASSERT_NE(score, nullptr) << i;
      ASSERT_EQ(*score, i + 0.5L * round) << i;
    }
    memo.Clear();
  }
}

}  // namespace
}  // namespace kestrin::school
