#include "market/earlier_outputs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/test_files.h"

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The tree directories are the tree path's text with a digit appended:
// inside the directory when the text ends with a separator, beside it when
// not. Either way the earlier run's trees move with its statistics.
TEST(MoveEarlierOutputs, TakesTheTreeDirectoriesAsTheProgramsNameThem) {
  struct Case {
    const char* tree1;
    const char* tree2;
    std::vector<std::string> trees;  // a tree file in each directory 3, as the programs name it
    std::vector<std::string> moved;  // where they are in the earlier run's directory
  };
  const Case cases[] = {
      {"Market/",
       "School/",
       {"Market/3/T0003.dat", "School/3/T0003.dat"},
       {"Market/3/T0003.dat", "School/3/T0003.dat"}},
      {"Market",
       "School",
       {"Market3/T0003.dat", "School3/T0003.dat"},
       {"Market3/T0003.dat", "School3/T0003.dat"}},
      // A tree path outside the run directory.
      {"Market",
       "../outside/Sch",
       {"Market3/T0003.dat", "../outside/Sch3/T0003.dat"},
       {"Market3/T0003.dat", "Tree_Path2/Sch3/T0003.dat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree1);
    TempDir tmp;
    const std::string run = tmp / "run";
    fs::create_directories(run + "/Market");
    WriteText(run + "/Kestrin.ini", "[Common]\r\nRun=abc\r\n");
    WriteText(run + "/Market/Data1.txt", "GEN  P(t+1)\r\n    1  80.0\r\n");
    WriteText(run + "/Market/Backup1.txt", "GEN=1\r\n");
    for (const std::string& tree : c.trees) {
      fs::create_directories(fs::path(run + "/" + tree).parent_path());
      WriteText(run + "/" + tree, tree);
    }

    const std::optional<std::string> moved =
        MoveEarlierOutputs({run + "/", c.tree1, c.tree2}, "abc");
    ASSERT_EQ(moved, "Earlier/run-abc/");
    const std::string earlier = run + "/Earlier/run-abc/";
    for (std::size_t k = 0; k < c.trees.size(); ++k) {
      EXPECT_FALSE(fs::exists(run + "/" + c.trees[k])) << c.trees[k];
      ASSERT_TRUE(fs::exists(earlier + c.moved[k])) << c.moved[k];
      EXPECT_EQ(ReadText(earlier + c.moved[k]), c.trees[k]);
    }
    EXPECT_TRUE(fs::exists(earlier + "Market/Data1.txt"));
    EXPECT_TRUE(fs::exists(earlier + "Market/Backup1.txt"));
    EXPECT_FALSE(fs::exists(run + "/Market/Data1.txt"));
  }
}

}  // namespace
}  // namespace kestrin::market
