#include "gp/tree_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/test_files.h"
#include "gp/gp_test_util.h"

namespace kestrin::gp {
namespace {

using kestrin::testing::ReadText;
using kestrin::testing::TempDir;
using kestrin::testing::WriteText;
using testing::Constant;
using testing::Node;
using testing::RecordedWarnings;

TEST(TreeFileName, DigitDirectoryAndPaddedIndex) {
  struct Case {
    const char* prefix;
    int index;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"T", 0, "Run/Tree0/T0000.dat"},          {"T", 7, "Run/Tree0/T0007.dat"},
      {"T", 99, "Run/Tree0/T0099.dat"},         {"T", 100, "Run/Tree1/T0100.dat"},
      {"T", 999, "Run/Tree9/T0999.dat"},        {"T", 1000, "Run/Tree9/T1000.dat"},
      {"T", 1099, "Run/Tree9/T1099.dat"},       {"Best", 1100, "Run/Tree9/Best1100.dat"},
      {"Best", 9999, "Run/Tree9/Best9999.dat"}, {"Best", 12345, "Run/Tree9/Best12345.dat"},
  };
  for (const Case& c : cases) EXPECT_EQ(TreeFileName("Run/Tree", c.prefix, c.index), c.name);
  // The digit follows the configured value as it is: inside a directory
  // that ends with a separator, siblings otherwise.
  EXPECT_EQ(TreeFileName("Run/", "T", 250), "Run/2/T0250.dat");
}

class TreeStoreTest : public ::testing::Test {
 protected:
  TreeStoreTest() {
    for (const std::string& dir : {own_, school_}) {
      for (int d = 0; d <= 9; ++d) std::filesystem::create_directories(dir + std::to_string(d));
    }
  }

  TreeStore MarketStore() { return TreeStore({own_, school_}, table_, warnings_.warnings); }
  std::string OwnFile(int index) const { return TreeFileName(own_, "T", index); }
  std::string SchoolFile(int index) const { return TreeFileName(school_, "T", index); }

  static ino_t Inode(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_ino;
  }

  TempDir dir_;
  std::string own_ = dir_ / "Tree";
  std::string school_ = dir_ / "School/Tree";
  SymbolTable table_ = testing::SmallTable();  // 1 + 2 - 3 ABS 4 X00 5 X01 6 R
  RecordedWarnings warnings_;
};

TEST_F(TreeStoreTest, SaveAndLoadBothForms) {
  TreeStore store = MarketStore();
  Tree tree = Node(2, Node(1, Node(4), Constant(6, 1.5L)), Node(3, Node(5)));
  store.SaveTree(tree, 7);
  EXPECT_EQ(tree, nullptr);  // writing releases the caller's tree
  EXPECT_EQ(ReadText(OwnFile(7)), "X00R(1.50 )+X01ABS-");

  TokenList list;
  store.LoadTokenList(7, list);
  std::vector<int> symbols;
  for (const TokenCell& cell : list) symbols.push_back(cell.Symbol);
  EXPECT_EQ(symbols, (std::vector<int>{4, 6, 1, 5, 3, 2}));
  EXPECT_EQ(list[1].Value, 1.5L);

  store.SaveTokenList(list, 1000);
  EXPECT_EQ(ReadText(OwnFile(1000)), "X00R(1.50 )+X01ABS-");

  int nodes = 0;
  int terminals = 0;
  Tree back = store.LoadTree(1000, nodes, terminals);
  EXPECT_EQ(testing::Postfix(back.get(), table_), "X00R(1.50 )+X01ABS-");
  EXPECT_EQ(nodes, 6);
  EXPECT_EQ(terminals, 3);
  EXPECT_EQ(store.ReadText(7), "X00R(1.50 )+X01ABS-");
}

TEST_F(TreeStoreTest, NeverReadsAgainWhatItHolds) {
  WriteText(OwnFile(3), "X00X01+");
  TreeStore store = MarketStore();
  TokenList list;
  store.LoadTokenList(3, list);
  WriteText(OwnFile(3), "X01");  // behind the store's back
  store.LoadTokenList(3, list);
  EXPECT_EQ(list.size(), 3u);
  int nodes = 0;
  int terminals = 0;
  EXPECT_EQ(testing::Postfix(store.LoadTree(3, nodes, terminals).get(), table_), "X00X01+");
  store.ForgetCache();
  store.LoadTokenList(3, list);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(TreeStoreTest, RewritesOnlyChangedTextInPlace) {
  TreeStore store = MarketStore();
  Tree tree = Node(1, Node(4), Node(5));
  store.SaveTree(tree, 12);
  const ino_t inode = Inode(OwnFile(12));
  WriteText(OwnFile(12), "marker");  // shows whether the next save writes
  tree = Node(1, Node(4), Node(5));
  store.SaveTree(tree, 12);
  EXPECT_EQ(ReadText(OwnFile(12)), "marker");  // same text: not written again

  tree = Node(3, Node(4));
  store.SaveTree(tree, 12);
  EXPECT_EQ(ReadText(OwnFile(12)), "X00ABS");  // shorter text: trimmed to size
  EXPECT_EQ(Inode(OwnFile(12)), inode);        // overwritten in place, not renamed
}

// CopyTokenList writes what LoadTokenList and SaveTokenList write, also for
// a file not in token form and after the source changed; for indices the
// cache keeps and for those it does not.
TEST_F(TreeStoreTest, CopyTokenListWritesWhatALoadAndASaveWrite) {
  for (const int from : {3, 1200}) {
    WriteText(OwnFile(from), "X00R(1.5 )+");  // not as the store prints a constant
    TreeStore copier = MarketStore();
    TreeStore reference = MarketStore();
    TokenList list;
    for (const char* next : {"X01ABS", "X00X01-"}) {
      copier.CopyTokenList(from, from + 1);
      reference.LoadTokenList(from, list);
      reference.SaveTokenList(list, from + 2);
      EXPECT_EQ(ReadText(OwnFile(from + 1)), ReadText(OwnFile(from + 2))) << from;
      EXPECT_EQ(copier.TokenListOf(from + 1).size(), list.size()) << from;
      // The source changes through the copier's own save: the copy follows.
      WriteText(OwnFile(from + 3), next);
      reference.ForgetCache();
      reference.LoadTokenList(from + 3, list);
      copier.SaveTokenList(list, from);
    }
  }
  EXPECT_EQ(ReadText(OwnFile(4)), "X01ABS");

  // The same copy again writes nothing (a marker put behind the store's
  // back stays); after the target changed, it writes the source again.
  TreeStore copier = MarketStore();
  TokenList list;
  copier.CopyTokenList(3, 4);
  WriteText(OwnFile(4), "marker");
  copier.CopyTokenList(3, 4);
  EXPECT_EQ(ReadText(OwnFile(4)), "marker");
  ParseTokenList("X01", table_, "test", list);
  copier.SaveTokenList(list, 4);
  copier.CopyTokenList(3, 4);
  EXPECT_EQ(ReadText(OwnFile(4)), ReadText(OwnFile(3)));
}

TEST_F(TreeStoreTest, DeferredSavesWriteEachFileOnceWithItsLastText) {
  // A "marker" put behind the store's back shows whether a file is written.
  struct Case {
    const char* what;
    std::vector<const char*> saves;  // onto a file that holds "X00X01+"
    const char* file;                // after WriteDeferred
  };
  const std::vector<Case> cases = {
      {"changed, then back", {"X01", "X00X01+"}, "marker"},
      {"changed twice", {"X01", "X00ABS"}, "X00ABS"},
      {"the same text", {"X00X01+"}, "marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreeStore store = MarketStore();
    TokenList list;
    ParseTokenList("X00X01+", table_, "test", list);
    store.SaveTokenList(list, 9);
    WriteText(OwnFile(9), "marker");
    store.DeferWrites();
    for (const char* text : c.saves) {
      ParseTokenList(text, table_, "test", list);
      store.SaveTokenList(list, 9);
      TokenList loaded;
      store.LoadTokenList(9, loaded);  // the store sees its last save
      EXPECT_EQ(loaded.size(), list.size());
    }
    EXPECT_EQ(ReadText(OwnFile(9)), "marker");  // nothing written yet
    store.WriteDeferred();
    EXPECT_FALSE(store.deferring());
    EXPECT_EQ(ReadText(OwnFile(9)), c.file);
  }
}

TEST_F(TreeStoreTest, DeferredSaveThatCannotBeWrittenFailsAtTheWrite) {
  std::vector<std::string> reports;
  TreeStore store({own_, "",
                   [&](int mode, const std::string& path) {
                     reports.push_back(std::to_string(mode) + " " + path);
                   }},
                  table_, warnings_.warnings);
  WriteText(OwnFile(302), "X01");
  store.DeferWrites();
  Tree tree = Node(4);
  store.SaveTree(tree, 301);  // its directory goes before the write
  tree = Node(4);
  store.SaveTree(tree, 302);
  std::filesystem::remove_all(own_ + "3");
  EXPECT_THROW(store.WriteDeferred(), IoError);
  EXPECT_EQ(reports, (std::vector<std::string>{"1 " + OwnFile(301)}));
  // What was not written is read from disk again: here it is gone.
  TokenList list;
  EXPECT_THROW(store.LoadTokenList(302, list), IoError);
}

TEST_F(TreeStoreTest, SchoolStoreIsAlwaysReadFromDisk) {
  TreeStore store = MarketStore();
  WriteText(SchoolFile(501), "X00X01-");
  WriteText(OwnFile(501), "X00");
  TokenList list;
  store.LoadSchoolTokenList(501, list);
  EXPECT_EQ(list.size(), 3u);
  WriteText(SchoolFile(501), "X01ABS");
  store.LoadSchoolTokenList(501, list);
  EXPECT_EQ(list.size(), 2u);
  int nodes = 0;
  int terminals = 0;
  EXPECT_EQ(testing::Postfix(store.LoadSchoolTree(501, nodes, terminals).get(), table_), "X01ABS");
  EXPECT_EQ(testing::Postfix(store.LoadTree(501, nodes, terminals).get(), table_), "X00");
}

// Trees the programs write always parse: a file that does not (empty, cut
// short, surplus operands, bytes that are no symbol) is refused in both
// forms, naming the file and the line, rather than evaluated through the
// engine's stack rules.
TEST_F(TreeStoreTest, AFileThatDoesNotParseIsRefusedInBothForms) {
  const struct {
    const char* text;
    const char* error;  // after the file's name
  } cases[] = {
      {"", ":1: the tree does not parse: the file is empty"},
      {"X00+", ":1: the tree does not parse: '+' (node 2) finds 1 of its 2 operands"},
      {"X00X01", ":1: the tree does not parse: 2 values are left where the tree gives one"},
      {"X00\n\x01X01", ":2: the tree does not parse: a token that is no symbol (node 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TreeStore store = MarketStore();
    WriteText(OwnFile(5), c.text);
    const std::string expected = OwnFile(5) + c.error;
    TokenList list;
    int nodes = -1;
    int terminals = -1;
    for (const std::function<void()>& load : std::vector<std::function<void()>>{
             [&] { store.LoadTokenList(5, list); }, [&] { store.LoadTree(5, nodes, terminals); }}) {
      try {
        load();
        ADD_FAILURE() << "no error";
      } catch (const IoError& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
      }
    }
  }
}

TEST_F(TreeStoreTest, MarketOpenFailureIsAnInputErrorNamingTheFile) {
  TreeStore store = MarketStore();
  TokenList list;
  try {
    store.LoadTokenList(42, list);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find(OwnFile(42)), std::string::npos) << e.what();
  }
  int nodes = 0;
  int terminals = 0;
  EXPECT_THROW(store.LoadSchoolTree(42, nodes, terminals), IoError);
  EXPECT_EQ(warnings_.warnings.count(), 0);
}

TEST_F(TreeStoreTest, TheOpenFailureHookRunsBeforeTheInputError) {
  std::vector<std::string> reports;
  TreeStore store({own_, "",
                   [&](int mode, const std::string& path) {
                     reports.push_back(std::to_string(mode) + " " + path);
                   }},
                  table_, warnings_.warnings);
  TokenList list;
  EXPECT_THROW(store.LoadTokenList(42, list), IoError);
  std::filesystem::remove_all(own_ + "3");
  Tree tree = Node(4);
  EXPECT_THROW(store.SaveTree(tree, 301), IoError);
  EXPECT_EQ(reports, (std::vector<std::string>{"0 " + OwnFile(42), "1 " + OwnFile(301)}));
}

// The cached path (a token list built into a tree) refuses a deep tree too,
// naming the file.
TEST_F(TreeStoreTest, TooDeepTreeIsAnInputErrorNamingTheFile) {
  std::string text = "X00";
  for (int i = 0; i < kMaxTreeDepth; ++i) text += "ABS";
  WriteText(OwnFile(3), text);
  TreeStore store = MarketStore();
  int nodes = 0;
  int terminals = 0;
  try {
    store.LoadTree(3, nodes, terminals);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(OwnFile(3) + ": the tree is deeper than 1000 levels", 0),
              0u)
        << e.what();
  }
}

TEST_F(TreeStoreTest, LongNamesAreNotCut) {
  const std::string deep = dir_ / "a-directory-name-that-is-long-enough/to-pass-fifty/Tree";
  ASSERT_GT(TreeFileName(deep, "T", 1).size(), 50u);
  std::filesystem::create_directories(deep + "0");
  TreeStore store({deep, ""}, table_, warnings_.warnings);
  Tree tree = Node(4);
  store.SaveTree(tree, 1);
  EXPECT_EQ(ReadText(deep + "0/T0001.dat"), "X00");
}

}  // namespace
}  // namespace kestrin::gp
