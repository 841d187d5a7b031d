/*
 * Checks how the symbol lists become a numbered table and how names are found in it again. A table
 * of cases runs Parse on small lists and compares the stored names and the counts; separate tests
 * cover the number of the constant, the limit of 75 symbols, and lookups with odd tokens. The
 * tests share no state, as each builds its own tables from literal lists, so they can run in any
 * order. CheckVocabulary is not called here.
 */
#include "gp/symbols.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"

namespace kestrin::gp {
namespace {

// One row of the parse table: the input lists and what the parsed table must hold.
struct ParseCase {
  const char* what;
  // The initialisers give the six texts by position: BinarySet, UnarySet, X_Var, Y_Var, Extra_Var,
  // Const_Item. A text put in the wrong place still compiles but changes the expected counts.
  SymbolLists lists;
  std::vector<std::string> entries;  // 1..SymbolCount
  // terminals counts the constant too: one X variable and the constant R give x = 1 and terminals
  // = 2.
  int binary, unary, x, y, extra, terminals;
  std::string constItem;
};

class SymbolParse : public ::testing::TestWithParam<ParseCase> {};

// The checks are EXPECT, not ASSERT, so a failing row reports its wrong names and its wrong counts
// together.
TEST_P(SymbolParse, EntriesAndCounts) {
  const ParseCase& c = GetParam();
  const SymbolTable t = SymbolTable::Parse(c.lists);
  std::vector<std::string> entries;
  // Reading the names back by number tests the numbering as well as the texts: a name stored one
  // place too far would show up as a shifted list.
  for (int s = 1; s <= t.SymbolCount; ++s) entries.push_back(t.Name(s));
  EXPECT_EQ(entries, c.entries);
  EXPECT_EQ(t.BinaryCount, c.binary);
  EXPECT_EQ(t.UnaryCount, c.unary);
  // Worked out from the row, as the function count has no column of its own.
  EXPECT_EQ(t.FunctionCount, c.binary + c.unary);
  EXPECT_EQ(t.XVarCount, c.x);
  EXPECT_EQ(t.YVarCount, c.y);
  EXPECT_EQ(t.ExtraVarCount, c.extra);
  EXPECT_EQ(t.TerminalCount, c.terminals);
  // The cast keeps the comparison between signed values, since size() is unsigned.
  EXPECT_EQ(t.SymbolCount, static_cast<int>(c.entries.size()));
  EXPECT_EQ(t.ConstItem, c.constItem);
}

// The rows are named case0, case1 and so on, because a test name may not hold the spaces and
// commas of the descriptions; a new row put in the middle renumbers those after it. In the row
// where numbering runs across the lists, + is 1, ABS 2, X00 3, Y00 4, Y01 5, Z00 6 and R 7, so the
// terminals are 1 + 2 + 1 variables and the constant, 5 in all.
INSTANTIATE_TEST_SUITE_P(
    Cases, SymbolParse,
    ::testing::Values(ParseCase{"four binary, no unary",
                                {"+\\-\\*\\%\\", "", "", "", "", ""},
                                {"+", "-", "*", "%"},
                                4,
                                0,
                                0,
                                0,
                                0,
                                0,
                                ""},
                      ParseCase{"the last item without its backslash is dropped",
                                {"+\\-\\*\\%", "", "", "", "", ""},
                                {"+", "-", "*"},
                                3,
                                0,
                                0,
                                0,
                                0,
                                0,
                                ""},
                      ParseCase{"items trimmed and upper-cased",
                                {"", "", " x00 \\x01\\ ", "", "", ""},
                                {"X00", "X01"},
                                0,
                                0,
                                2,
                                0,
                                0,
                                2,
                                ""},
                      ParseCase{"tabs and control characters trimmed",
                                {"", "\tsin\t\\\x01sqrt\\", "", "", "", ""},
                                {"SIN", "SQRT"},
                                0,
                                2,
                                0,
                                0,
                                0,
                                0,
                                ""},
                      ParseCase{"no backslash: an empty list",
                                {"+-*%", "ABS COS", "", "", "", ""},
                                {},
                                0,
                                0,
                                0,
                                0,
                                0,
                                0,
                                ""},
                      ParseCase{"an empty item gives an empty entry",
                                {"", "", "a\\\\b\\", "", "", ""},
                                {"A", "", "B"},
                                0,
                                0,
                                3,
                                0,
                                0,
                                3,
                                ""},
                      ParseCase{"five characters cut to four",
                                {"", "sqrtx\\", "", "", "", ""},
                                {"SQRT"},
                                0,
                                1,
                                0,
                                0,
                                0,
                                0,
                                ""},
                      ParseCase{"the constant: first character, upper case",
                                {"+\\", "", "x00\\", "", "", " rq "},
                                {"+", "X00", "R"},
                                1,
                                0,
                                1,
                                0,
                                0,
                                2,
                                "R"},
                      ParseCase{"numbering runs across the six lists",
                                {"+\\", "ABS\\", "X00\\", "Y00\\Y01\\", "Z00\\", "R"},
                                {"+", "ABS", "X00", "Y00", "Y01", "Z00", "R"},
                                1,
                                1,
                                1,
                                2,
                                1,
                                5,
                                "R"},
                      ParseCase{"no constant: the last variable holds its number",
                                {"+\\", "", "X00\\", "Y00\\", "", ""},
                                {"+", "X00", "Y00"},
                                1,
                                0,
                                1,
                                1,
                                0,
                                2,
                                ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// IsConstant compares with SymbolCount alone. With R listed, +, X00, Y00 and R take 1 to 4 and the
// constant is 4; without it SymbolCount is 3, so Y00 answers as the constant while still being a
// terminal.
TEST(SymbolTable, ConstantIsAlwaysTheLastNumber) {
  const SymbolTable withConst = SymbolTable::Parse({"+\\", "", "X00\\", "Y00\\", "", "R"});
  EXPECT_TRUE(withConst.IsConstant(4));
  EXPECT_EQ(withConst.Name(withConst.SymbolCount), "R");
  const SymbolTable noConst = SymbolTable::Parse({"+\\", "", "X00\\", "Y00\\", "", ""});
  EXPECT_TRUE(noConst.IsConstant(3));
  EXPECT_EQ(noConst.Name(3), "Y00");
  EXPECT_TRUE(noConst.IsTerminal(3));
  EXPECT_TRUE(noConst.IsBinary(0));  // an unknown name is taken as binary
}

// Tests both sides of the limit: 74 variables and the constant make 75, which is accepted, and one
// binary function more makes 76.
TEST(SymbolTable, RefusesMoreThan75Symbols) {
  std::string seventyFive;
  // Counting from 10 keeps the names, X10 to X83, at three characters, below the cut to four, so
  // they stay distinct.
  for (int i = 0; i < 74; ++i) seventyFive += "X" + std::to_string(10 + i) + "\\";
  EXPECT_EQ(SymbolTable::Parse({"", "", seventyFive, "", "", "R"}).SymbolCount, 75);
  try {
    SymbolTable::Parse({"+\\", "", seventyFive, "", "", "R"});
    // FAIL leaves the test at once, so it is reached only if Parse returned without throwing.
    FAIL() << "76 symbols accepted";
  } catch (const ConfigError& e) {
    // Only the count is looked for, so the message can be reworded as long as it still gives the
    // total found.
    EXPECT_NE(std::string(e.what()).find("76"), std::string::npos) << e.what();
  }
  // Dropped items (no closing backslash) do not count.
  EXPECT_NO_THROW(SymbolTable::Parse({"+", "", seventyFive, "", "", "R"}));
}

// The list has a duplicate and an empty item on purpose: x00 is upper-cased into a second X00, and
// the last backslash closes an item with no text.
TEST(SymbolTable, LookupSymbol) {
  const SymbolTable t = SymbolTable::Parse({"+\\-\\", "SQRT\\", "X00\\x00\\a\\\\", "", "", "R"});
  // 1 +, 2 -, 3 SQRT, 4 X00, 5 X00 (duplicate), 6 A, 7 "" (empty), 8 R
  struct Case {
    // A std::string rather than a char pointer, so that a token can be a single zero character
    // instead of ending there.
    std::string token;
    int symbol;
  };
  // The token is cut before it is trimmed: " X00" with a tab after it loses the tab to the cut and
  // the space to the trim, leaving X00. Lookup does not upper-case, so x00 finds nothing although
  // the list item x00 was stored as X00.
  const std::vector<Case> cases = {{"+", 1},
                                   {"-", 2},
                                   {"SQRT", 3},
                                   {"SQRTX", 3} /* cut to 4 */,
                                   {"X00", 4} /* first of two */,
                                   {" X00\t", 4},
                                   {"x00", 0} /* case-sensitive */,
                                   {"A", 6},
                                   {"R", 8},
                                   {"", 0},
                                   {" ", 0} /* never the empty entry */,
                                   {std::string(1, '\0'), 0},
                                   {"Q", 0}};
  for (const Case& c : cases) EXPECT_EQ(t.LookupSymbol(c.token), c.symbol) << "'" << c.token << "'";
  // A default table has SymbolCount 0, so the search loop does not run at all.
  EXPECT_EQ(SymbolTable{}.LookupSymbol("X00"), 0);
}

}  // namespace
}  // namespace kestrin::gp
