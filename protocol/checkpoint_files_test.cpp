#include "protocol/checkpoint_files.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/test_files.h"

namespace kestrin {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// The digest is XXH3-64 whatever instructions compute it: stored exact
// states carry it.
TEST(CheckpointFiles, TheDigestIsXxh3) {
  EXPECT_EQ(TextDigest(""), 0x2D06800538D394C2u);
  std::string text;
  for (std::size_t i = 0; text.size() < (3u << 19); ++i) text += std::to_string(i * 7919) + "\r\n";
  for (const std::size_t size : {std::size_t{1}, std::size_t{240}, std::size_t{241},
                                 std::size_t{1024}, std::size_t{100'003}, text.size()}) {
    EXPECT_EQ(TextDigest(std::string_view(text).substr(0, size)), XXH3_64bits(text.data(), size))
        << size;
  }
}

TEST(CheckpointFiles, TheGenLineIsWrittenAndReadBack) {
  std::string line;
  AppendGenLine(line, 57, 0, 500);
  EXPECT_EQ(line, "GEN=57  First=0  Second=500\r\n");
  struct Case {
    const char* line;
    std::optional<std::int32_t> gen;
  } cases[] = {{"GEN=57  First=0  Second=500", 57},
               {"GEN=12", 12},
               {"GEN=-3  First", -3},
               {"GEN=+8", 8},
               {"GEN=", std::nullopt},
               {"gen=5", std::nullopt},
               {" GEN=5", std::nullopt},
               {"GEN=99999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(ParseGenLine(c.line), c.gen) << c.line;
  EXPECT_EQ(CountLines("a\r\nb\r\n"), 2u);
  EXPECT_EQ(CountLines("a\r\nb"), 2u);
  EXPECT_EQ(CountLines(""), 0u);
}

// Values come back to the bit, the last bits of a long double included.
TEST(CheckpointFiles, AnExactStateComesBackToTheBit) {
  TempDir dir;
  const long double tiny = std::numeric_limits<long double>::denorm_min();
  const long double third = 1.0L / 3;
  ExactWriter out;
  out.Put(third);
  out.Put(-0.0L);
  out.Put(tiny);
  out.Put(std::int32_t{-7});
  out.Put(std::uint32_t{4000000000u});
  out.Put(true);
  WriteExactState(dir / "s.exact", {42, "00ff", TextDigest("text"), 7, out.bytes()});

  const std::optional<ExactState> state = ReadExactState(dir / "s.exact", 7);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->gen, 42);
  EXPECT_EQ(state->run, "00ff");
  EXPECT_EQ(state->textDigest, TextDigest("text"));
  ExactReader in("s.exact", state->bytes);
  long double a = 0, b = 1, c = 0;
  std::int32_t i = 0;
  std::uint32_t u = 0;
  bool flag = false;
  in.Get(a);
  in.Get(b);
  in.Get(c);
  in.Get(i);
  in.Get(u);
  in.Get(flag);
  in.ExpectEnd();
  EXPECT_EQ(a, third);
  EXPECT_TRUE(b == 0 && std::signbit(b));
  EXPECT_EQ(c, tiny);
  EXPECT_EQ(i, -7);
  EXPECT_EQ(u, 4000000000u);
  EXPECT_TRUE(flag);
  EXPECT_THROW(in.Get(a), IoError);

  EXPECT_EQ(state->layout, 7u);
}

// A damaged, foreign or older file is no exact state, and the reader says
// why; a missing one is simply not there.
TEST(CheckpointFiles, AnExactStateThatIsNotSoundIsRefusedSayingWhy) {
  TempDir dir;
  ExactWriter out;
  out.Put(80.5L);
  out.Put(std::int32_t{500});
  WriteExactState(dir / "s.exact", {42, "00ff", TextDigest("text"), 7, out.bytes()});
  const std::string whole = ReadText(dir / "s.exact");
  std::string flipped = whole;
  flipped[whole.size() - 6] ^= 0x10;  // one bit of the value's exponent
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t layout;
    const char* problem;
  };
  const Case cases[] = {
      {"sound", whole, 7, ""},
      {"cut", whole.substr(0, whole.size() - 1), 7, "holds 13 bytes of values, its header 14"},
      {"no header", "GEN=42\n", 7, "its header is damaged"},
      {"foreign", "x" + whole, 7, "its header is damaged"},
      {"empty", "", 7, "has no header line"},
      {"another layout", whole, 8, "is of layout 7, this program reads layout 8"},
      {"a flipped bit", flipped, 7, "its values do not match their digest"},
      {"an earlier version", "GEN=5  Run=run-a  Text=a60390ddccf718c0  Bytes=0\n", 7,
       "is of an earlier version (no layout number)"},
      {"no layout", "GEN=5  Run=run-a  XXH3=a60390ddccf718c0  Bytes=0\n", 7,
       "is of an earlier version (no layout number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(dir / "case.exact", c.text);
    std::string problem = "?";
    EXPECT_EQ(ReadExactState(dir / "case.exact", c.layout, &problem).has_value(),
              *c.problem == '\0');
    EXPECT_EQ(problem, c.problem);
  }
  std::string problem = "?";
  EXPECT_FALSE(ReadExactState(dir / "missing.exact", 7, &problem).has_value());
  EXPECT_EQ(problem, "");
  std::filesystem::create_directory(dir / "dir.exact");
  EXPECT_FALSE(ReadExactState(dir / "dir.exact", 7, &problem).has_value());
  EXPECT_EQ(problem, "is not a regular file");
}

// Which text file an exact state belongs to: its run, its GEN (k or k - 1)
// and the digest of Backup1.txt, or of Backup11.txt, which then takes its
// place again.
TEST(CheckpointFiles, AnExactStateMatchesOnlyItsRunItsGenerationAndItsText) {
  TempDir dir;
  const std::string text = dir / "Backup1.txt";
  const std::string rotated = dir / "Backup11.txt";
  WriteText(text, "GEN=5 new\r\n");
  WriteText(rotated, "GEN=4 old\r\n");
  const ExactState of5{5, "run-a", TextDigest("GEN=5 new\r\n"), 1, ""};
  const ExactState of4{4, "run-a", TextDigest("GEN=4 old\r\n"), 1, ""};
  EXPECT_EQ(MatchExactState(of5, "run-a", 5, text, rotated), 5);
  EXPECT_EQ(MatchExactState(of5, "run-a", 6, text, rotated), 5);  // the counter one ahead
  EXPECT_EQ(MatchExactState(of5, "run-a", 7, text, rotated), std::nullopt);
  EXPECT_EQ(MatchExactState(of5, "run-b", 5, text, rotated), std::nullopt);
  EXPECT_EQ(MatchExactState(of5, "", 5, text, rotated), std::nullopt);
  EXPECT_EQ(MatchExactState({5, "run-a", TextDigest("other"), 1, ""}, "run-a", 5, text, rotated),
            std::nullopt);
  // Killed between the new text and its exact state: the previous state
  // matches the rotated text, which comes back as Backup1.txt.
  EXPECT_EQ(MatchExactState(of4, "run-a", 5, text, rotated), 4);
  EXPECT_EQ(ReadText(text), "GEN=4 old\r\n");
}

// Written over a spare: the state is always there whole, and the spare
// keeps the one before.
TEST(CheckpointFiles, AnExactStateOverASpareKeepsThePreviousOneThere) {
  TempDir dir;
  const std::string path = dir / "Backup1.exact";
  const std::string spare = dir / ".Backup1.exact.spare";
  FileRotation file(path, spare);
  WriteExactState(file, {1, "run-a", 11, 1, "one"});  // the first: a new file
  EXPECT_FALSE(FileExists(spare));
  WriteExactState(file, {2, "run-a", 22, 1, "second"});
  WriteExactState(file, {3, "run-a", 33, 1, "3"});  // over the longer second
  EXPECT_EQ(ReadExactState(path, 1)->bytes, "3");
  EXPECT_EQ(ReadExactState(spare, 1)->bytes, "second");
  EXPECT_EQ(ReadExactState(spare, 1)->gen, 2);
}

TEST(CheckpointFiles, ANewTextKeepsThePreviousOneUnderTheSecondName) {
  TempDir dir;
  const std::string path = dir / "Backup2.txt";
  const std::string rotated = dir / "Backup22.txt";
  int pumps = 0;
  WriteCheckpointText(path, rotated, "GEN=1\r\n", [&] { ++pumps; });  // nothing to rotate yet
  EXPECT_EQ(ReadText(path), "GEN=1\r\n");
  EXPECT_FALSE(FileExists(rotated));
  WriteCheckpointText(path, rotated, "GEN=2 a longer text\r\n");
  WriteCheckpointText(path, rotated, "GEN=3\r\n", [&] { ++pumps; });  // over the longer one
  EXPECT_EQ(ReadText(path), "GEN=3\r\n");
  EXPECT_EQ(ReadText(rotated), "GEN=2 a longer text\r\n");
  EXPECT_EQ(pumps, 2);
  // A run directory of a program that kept the previous text as a second
  // link to the same file: the rotation still leaves two separate files.
  DeleteFile(rotated);
  ASSERT_EQ(::link(path.c_str(), rotated.c_str()), 0);
  WriteCheckpointText(path, rotated, "GEN=4\r\n");
  EXPECT_EQ(ReadText(path), "GEN=4\r\n");
  EXPECT_EQ(ReadText(rotated), "GEN=3\r\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Backup2.txt", "Backup22.txt"}));
}

TEST(CheckpointFiles, SchoolScoresComeFromTheStateOfTheirGenerationOrTheNext) {
  ExactWriter out;
  for (int k = 1; k <= kSchoolScores; ++k) out.Put(static_cast<long double>(k) / 8);  // of GEN
  for (int k = 1; k <= kSchoolScores; ++k) out.Put(static_cast<long double>(k));      // of GEN - 1
  const ExactState school{9, "r", 0, kSchoolExactLayout, out.bytes()};
  const std::optional<std::string> own = SchoolScoresText(school, 9);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->substr(0, 50), " 1.25000000000000E-0001\r\n 2.50000000000000E-0001\r\n");
  const std::optional<std::string> before = SchoolScoresText(school, 8);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->substr(0, 25), " 1.00000000000000E+0000\r\n");
  EXPECT_EQ(before->size(), 500u * 25);
  EXPECT_FALSE(SchoolScoresText(school, 10).has_value());
  EXPECT_FALSE(SchoolScoresText(school, 7).has_value());
  // Scores are sums of absolute errors: a NaN or a negative one is refused,
  // named.
  for (const long double bad : {std::numeric_limits<long double>::quiet_NaN(), -2.0L}) {
    ExactState damaged = school;
    std::memcpy(damaged.bytes.data() + 10 * 2, &bad, 10);  // score 3
    std::string problem;
    EXPECT_FALSE(SchoolScoresText(damaged, 9, &problem).has_value());
    EXPECT_EQ(problem.substr(0, 11), "score 3 is ") << problem;
  }
}

}  // namespace
}  // namespace kestrin
