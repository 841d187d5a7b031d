#include "common/kept_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/errors.h"
#include "common/test_files.h"

namespace kestrin {
namespace {

using testing::Inode;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Every write leaves exactly the content on disk, through the kept
// descriptor or not, also when the file was deleted or replaced from
// outside between two writes.
TEST(KeptFiles, EveryWriteLeavesExactlyTheContent) {
  TempDir dir;
  const std::string path = dir / "T0001.dat";
  const std::string other = dir / "T0002.dat";
  KeptFiles files(2);
  struct Step {
    const char* what;
    void (*outside)(const std::string& path, const std::string& dir);
    const char* content;
  };
  const Step steps[] = {
      {"created", nullptr, "Y09SINY09*SINX00*"},
      {"shorter", nullptr, "Y04"},
      {"longer", nullptr, "Y00Y00*Y00+SINY09*Y04"},
      {"same size", nullptr, "X00X00*X00+SINX09*X04"},
      {"after a delete", [](const std::string& p, const std::string&) { std::remove(p.c_str()); },
       "Y09"},
      {"after a rename over it",
       [](const std::string& p, const std::string& d) {
         WriteText(d + "/new", "a longer text put in place by another program");
         std::rename((d + "/new").c_str(), p.c_str());
       },
       "Y00SIN"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.outside != nullptr) step.outside(path, dir.path());
    files.Write(1, path, step.content);
    EXPECT_EQ(ReadText(path), step.content);
    EXPECT_EQ(files.kept(), 1u);
  }
  // A renamed-over file's old storage is not written any more: the second
  // key's file is untouched by the first key's writes.
  files.Write(0, other, "Y01");
  const std::uint64_t inode = Inode(path);
  files.Write(1, path, "X00");
  EXPECT_EQ(Inode(path), inode);
  EXPECT_EQ(ReadText(other), "Y01");
  EXPECT_EQ(files.kept(), 2u);

  files.CloseAll();
  EXPECT_EQ(files.kept(), 0u);
  files.Write(1, path, "Y02");
  EXPECT_EQ(ReadText(path), "Y02");
}

TEST(KeptFiles, KeysBeyondTheCapacityAreWrittenButNotKept) {
  TempDir dir;
  KeptFiles files(1);
  files.Write(5, dir / "a", "first, longer");
  files.Write(5, dir / "a", "second");
  EXPECT_EQ(ReadText(dir / "a"), "second");
  EXPECT_EQ(files.kept(), 0u);
}

TEST(KeptFiles, FailuresNameTheFileAndKeepNothing) {
  TempDir dir;
  KeptFiles files(4);
  try {
    files.Write(0, dir / "missing/T0001.dat", "Y00");
    FAIL() << "no error";
  } catch (const IoError& error) {
    EXPECT_EQ(
        std::string(error.what()).rfind(dir / "missing/T0001.dat: cannot open for writing", 0), 0u)
        << error.what();
  }
  // A device that refuses every write as a full disk would.
  EXPECT_THROW(files.Write(1, "/dev/full", "Y00"), DiskError);
  EXPECT_EQ(files.kept(), 0u);
}

// The capacity stays under the soft limit of open files, raised towards the
// hard limit when that makes room.
TEST(KeptFiles, CapacityStaysUnderTheLimitOfOpenFiles) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 300;
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1400)
    GTEST_SKIP() << "hard limit too low";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(KeptFiles::Capacity(1100), 1100u);  // raised to 1356
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 1356u);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace kestrin
