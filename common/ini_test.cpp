#include "common/ini.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/test_disk.h"
#include "common/test_files.h"

namespace kestrin {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(ReadIniString, FollowsTheReadingRule) {
  TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  // CRLF and LF lines mixed, odd case and blanks, a comment and a repeated
  // section name.
  WriteText(path,
            "; run settings\r\n"
            "[Common]\r\n"
            "; Running=5\r\n"
            "Running=1\r\n"
            "  tree_path1 =   ./Run/T  \r\n"
            "Exit=Not_Found\r\n"
            "Empty=\r\n"
            "Spaced = a b \n"
            "\n"
            "[Traders]\n"
            "Gen_No=300\n"
            "Running=9\n"
            "[COMMON]\n"
            "Late=yes\n");
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"Common", "Running", "1"},
      {"common", "RUNNING", "1"},
      {"Common", "Tree_Path1", "./Run/T"},
      {"Common", "Exit", ""},  // the value "Not_Found" reads as empty
      {"Common", "Empty", ""},
      {"Common", "Spaced", "a b"},
      {"Common", "Missing", ""},
      {"Traders", "Gen_No", "300"},
      {"Traders", "Running", "9"},
      {"Nowhere", "Running", ""},
      {"Common", "Late", "yes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadIniString(c.section, c.key, path), c.expected) << c.section << "/" << c.key;
  }
  EXPECT_EQ(ReadIniString("Common", "Running", dir / "missing.ini"), "");
}

TEST(ReadIniString, SeesEveryChangeAtTheNextRead) {
  TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  WriteText(path, "[Common]\r\nExit=0\r\n");
  EXPECT_EQ(ReadIniString("Common", "Exit", path), "0");
  WriteText(path, "[Common]\r\nExit=1\r\n");
  EXPECT_EQ(ReadIniString("Common", "Exit", path), "1");
}

TEST(WriteIniString, ReplacesOneValueAndKeepsEveryOtherByte) {
  TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  WriteText(path,
            "[Stock_Market]\r\n"
            "H0=0.5\r\n"
            "\r\n"
            "; flags\r\n"
            "[common]\r\n"
            "running = 1   \r\n"
            "Stop_No=57\r\n"
            "Tree_Path1=./Run/T\r\n");
  WriteIniString("Common", "Running", "0", path);
  WriteIniString("Common", "Stop_No", "58", path);
  EXPECT_EQ(ReadText(path),
            "[Stock_Market]\r\n"
            "H0=0.5\r\n"
            "\r\n"
            "; flags\r\n"
            "[common]\r\n"
            "running = 0   \r\n"
            "Stop_No=58\r\n"
            "Tree_Path1=./Run/T\r\n");
}

// Several keys in one replace of the file, as the end of a run writes
// Stop_No and Running: the same text as one write after the other.
TEST(WriteIniStrings, WritesSeveralKeysInOneReplace) {
  TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  const std::string text = "[common]\r\nrunning = 1   \r\nStop_No=57\r\n[Traders]\r\nGen_No=9\r\n";
  WriteText(path, text);
  WriteIniString("Common", "Stop_No", "0", path);
  WriteIniString("Common", "Running", "0", path);
  WriteIniString("Common", "Exit", "0", path);
  const std::string oneByOne = ReadText(path);
  WriteText(path, text);
  WriteIniStrings("Common", {{"Stop_No", "0"}, {"Running", "0"}, {"Exit", "0"}}, path);
  EXPECT_EQ(ReadText(path), oneByOne);
}

TEST(WriteIniString, AddsMissingKeysSectionsAndFiles) {
  TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  WriteText(path,
            "[Common]\n"
            "Running=1\n"
            "\n"
            "[Traders]\n"
            "Gen_No=10");  // no line end at the end
  WriteIniString("Common", "Exit", "1", path);
  WriteIniString("Traders", "Full", "50", path);
  WriteIniString("School", "Seed", "7", path);
  EXPECT_EQ(ReadText(path),
            "[Common]\n"
            "Running=1\n"
            "Exit=1\n"
            "\n"
            "[Traders]\n"
            "Gen_No=10\n"
            "Full=50\n"
            "\n"
            "[School]\n"
            "Seed=7\n");

  const std::string fresh = dir / "KestrinA.ini";
  WriteIniString("Common", "Running", "0", fresh);
  WriteIniString("Common", "Stop_No", "0", fresh);
  EXPECT_EQ(ReadText(fresh), "[Common]\r\nRunning=0\r\nStop_No=0\r\n");
}

// A file cut after the CR of its last CR LF: that CR ends the last line, so
// a key added after it (in its section, or in a new one) leaves the last
// value as it was. So does a value that itself ends in a CR, in a file of
// LF line ends: the new line end must not take that CR as its own; and a
// key added in an earlier section leaves the last line alone.
TEST(WriteIniString, LastLineEndedByABareCarriageReturn) {
  TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  struct Case {
    const char* content;
    const char* section;
    const char* expected;
    const char* stopNo;
  } cases[] = {
      {"[Common]\r\nStop_No=0\r", "Common", "[Common]\r\nStop_No=0\r\nExit=1\r\n", "0"},
      {"[Common]\r\nStop_No=0\r", "Traders", "[Common]\r\nStop_No=0\r\n\r\n[Traders]\r\nExit=1\r\n",
       "0"},
      {"[Common]\nStop_No=0\r\r", "Common", "[Common]\nStop_No=0\r\r\nExit=1\n", "0\r"},
      {"[Common]\nStop_No=0\r\r", "Traders", "[Common]\nStop_No=0\r\r\n\n[Traders]\nExit=1\n",
       "0\r"},
      // A key added in an earlier section leaves the end of the file as it was.
      {"[Traders]\nX=1\n[Common]\nStop_No=0\r\r", "Traders",
       "[Traders]\nX=1\nExit=1\n[Common]\nStop_No=0\r\r", "0\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteText(path, c.content);
    WriteIniString(c.section, "Exit", "1", path);
    EXPECT_EQ(ReadText(path), c.expected);
    EXPECT_EQ(ReadIniString("Common", "Stop_No", path), c.stopNo);
    EXPECT_EQ(ReadIniString(c.section, "Exit", path), "1");
  }
}

TEST(WriteIniString, FailsNamingTheFile) {
  TempDir dir;
  const std::string path = dir / "no-such-dir/Kestrin.ini";
  try {
    WriteIniString("Common", "Exit", "1", path);
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

// A reader running beside a writer sees a complete file every time, and two
// writers of different keys never lose each other's writes.
// A full disk has no room for the new copy of the file: a flag still gets
// through, written in place, as long as the file's own storage holds it.
TEST(WriteIniString, AFullDiskStillTakesAFlag) {
  testing::SmallDisk disk(64 << 10);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const std::string path = disk / "Kestrin.ini";
  const std::string text = "[Common]\r\nRunning=1\r\nExit=0\r\nStop_No=9\r\nNo_Memory=0\r\n";
  WriteText(path, text);
  ASSERT_TRUE(disk.Fill());
  ASSERT_THROW(WriteFileAtomically(disk / "probe", "x"), DiskError) << "the disk is not full";
  WriteIniString("Common", "Exit", "1", path);
  WriteIniString("Common", "Stop_No", "10", path, Durability::Synced);  // one byte longer
  WriteIniString("Common", "Running", "0", path);
  EXPECT_EQ(ReadText(path), "[Common]\r\nRunning=0\r\nExit=1\r\nStop_No=10\r\nNo_Memory=0\r\n");
  // A text beyond the file's storage cannot be written: the error names the
  // file and nothing changed.
  const std::string before = ReadText(path);
  try {
    WriteIniString("Common", "Run", std::string(5000, '7'), path);
    ADD_FAILURE() << "no error";
  } catch (const DiskError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadText(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.path()), {}),
            2);  // no temporary left
}

TEST(WriteIniString, ConcurrentReadersAndWritersSeeWholeFiles) {
  TempDir dir;
  const std::string path = dir / "Kestrin.ini";
  WriteText(path, "[Common]\r\nRunning=1\r\nStop_No=0\r\nExit=0\r\nTree_Path1=./T\r\n");
  constexpr int kWrites = 300;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::atomic<int> lostWrites{0};
  auto writer = [&](const char* key) {
    for (int i = 1; i <= kWrites; ++i) {
      WriteIniString("Common", key, std::to_string(i), path);
      if (ReadIniString("Common", key, path) != std::to_string(i)) ++lostWrites;
    }
  };
  std::thread reader([&] {
    while (!done) {
      if (ReadIniString("Common", "Tree_Path1", path) != "./T") ++badReads;
    }
  });
  std::thread a(writer, "Stop_No");
  std::thread b(writer, "Exit");
  a.join();
  b.join();
  done = true;
  reader.join();
  EXPECT_EQ(badReads, 0);
  EXPECT_EQ(lostWrites, 0);
  EXPECT_EQ(ReadIniString("Common", "Stop_No", path), std::to_string(kWrites));
  EXPECT_EQ(ReadIniString("Common", "Exit", path), std::to_string(kWrites));
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace kestrin
