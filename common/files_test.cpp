#include "common/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/errors.h"
#include "common/test_disk.h"
#include "common/test_files.h"

namespace kestrin {
namespace {

using testing::Inode;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

int EntryCount(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(Files, WholeFileWritesReplaceTheContent) {
  TempDir dir;
  const std::string path = dir / "Backup1.txt";
  WriteFileAtomically(path, "first version, rather long\r\n");
  ::chmod(path.c_str(), 0640);
  WriteFileAtomically(path, "second\r\n");
  EXPECT_EQ(ReadWholeFile(path, kDataFileLimit), "second\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);   // the replacement keeps the permissions
  EXPECT_EQ(EntryCount(dir.path()), 1);  // no temporary file left

  WriteFileInPlace(path, "a much longer third version\r\n");
  WriteFileInPlace(path, "4\r\n");  // shorter: the old tail is cut off
  EXPECT_EQ(ReadText(path), "4\r\n");
  WriteFileInPlace(dir / "new.txt", "created");
  EXPECT_EQ(ReadText(dir / "new.txt"), "created");
}

// The rotation ends as delete, rename and write would, whatever exists
// before; with both files there it reuses the older file's storage, and it
// never writes through a link.
TEST(Files, RotateAndWriteKeepsOneOlderVersion) {
  TempDir dir;
  const std::string path = dir / "Backup1.txt";
  const std::string previous = dir / "Backup11.txt";
  RotateAndWrite(path, previous, "gen 1\r\n");  // nothing yet: previous stays absent
  EXPECT_EQ(ReadText(path), "gen 1\r\n");
  EXPECT_FALSE(std::filesystem::exists(previous));

  RotateAndWrite(path, previous, "gen 2, longer\r\n");
  EXPECT_EQ(ReadText(previous), "gen 1\r\n");
  EXPECT_EQ(ReadText(path), "gen 2, longer\r\n");

  const std::uint64_t older = Inode(previous);
  RotateAndWrite(path, previous, "gen 3\r\n");  // shorter than the file it reuses
  EXPECT_EQ(ReadText(previous), "gen 2, longer\r\n");
  EXPECT_EQ(ReadText(path), "gen 3\r\n");
  EXPECT_EQ(Inode(path), older);
  EXPECT_EQ(EntryCount(dir.path()), 2);

  // A previous that is a link is replaced, not written through.
  const std::string target = dir / "elsewhere.txt";
  WriteText(target, "not ours\r\n");
  std::filesystem::remove(previous);
  std::filesystem::create_symlink(target, previous);
  RotateAndWrite(path, previous, "gen 4\r\n");
  EXPECT_EQ(ReadText(target), "not ours\r\n");
  EXPECT_EQ(ReadText(previous), "gen 3\r\n");
  EXPECT_EQ(ReadText(path), "gen 4\r\n");
  EXPECT_EQ(EntryCount(dir.path()), 3);
}

// A kept rotation leaves the two files as RotateAndWrite does, through
// contents that grow past its mapping and shrink, and whatever replaces or
// removes its files between two writes.
TEST(Files, AKeptRotationEndsAsRotateAndWrite) {
  TempDir dir;
  const std::string path = dir / "Backup1.txt";
  const std::string previous = dir / "Backup11.txt";
  FileRotation rotation(path, previous);
  std::string last;
  auto write = [&](const std::string& content) {
    rotation.Write(content);
    EXPECT_EQ(ReadText(path), content);
    if (!last.empty()) {
      EXPECT_EQ(ReadText(previous), last);
    }
    last = content;
  };
  write("gen 1\r\n");  // no file yet
  EXPECT_FALSE(std::filesystem::exists(previous));
  for (const std::size_t size : {10, 300000, 5, 5, 2000000, 1999999, 17, 1 << 20}) {
    write(std::string(size, static_cast<char>('a' + size % 26)));
  }
  std::filesystem::remove(previous);
  write("after previous went\r\n");
  WriteFileAtomically(previous, "replaced from outside, and longer than before\r\n");
  write("after previous was replaced\r\n");
  WriteFileAtomically(path, "path replaced\r\n");
  last = "path replaced\r\n";
  write("after path was replaced\r\n");
  write(std::string(70000, 'z'));
  EXPECT_EQ(EntryCount(dir.path()), 2);
}

// A staged file leaves path alone until the commit; whatever stays under
// the temporary name goes with the object, committed or not.
TEST(Files, AStagedFileReplacesThePathOnlyWhenCommitted) {
  TempDir dir;
  const std::string path = dir / "Data.txt";
  WriteText(path, "old\r\n");
  {
    StagedFile file;
    file.Stage(path, "new\r\n");
    EXPECT_EQ(ReadText(path), "old\r\n");
    file.Commit();
    EXPECT_EQ(ReadText(path), "new\r\n");
  }
  EXPECT_EQ(EntryCount(dir.path()), 1);
  {
    StagedFile file;
    file.Stage(path, "never\r\n");  // a stop before the commit
  }
  EXPECT_EQ(ReadText(path), "new\r\n");
  EXPECT_EQ(EntryCount(dir.path()), 1);
}

TEST(Files, FailuresNameTheFile) {
  TempDir dir;
  const std::string missing = dir / "no-dir/file.txt";
  auto expectNamed = [&](auto action) {
    try {
      action();
      ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
  };
  expectNamed([&] { ReadWholeFile(missing, kDataFileLimit); });
  expectNamed([&] { WriteFileAtomically(missing, "x"); });
  expectNamed([&] { WriteFileInPlace(missing, "x"); });
  expectNamed([&] { CreateEmptyFile(missing); });
  expectNamed([&] {
    AppendFile f;
    f.Open(missing, false);
  });
  EXPECT_EQ(EntryCount(dir.path()), 0);
}

// An input that is not a regular file is refused by name before anything is
// read (a FIFO without a writer neither blocks nor is waited for, a device
// is never read), and so is one longer than its format holds; an output in
// such a place, or behind a link, is refused before anything is written.
TEST(Files, OnlyRegularFilesWithinTheirLimitAreReadOrWrittenInPlace) {
  TempDir dir;
  const std::string fifo = dir / "Data.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string device = dir / "Dstar.txt";
  std::filesystem::create_symlink("/dev/zero", device);
  const std::string big = dir / "Kestrin.ini";
  WriteText(big, std::string(101, 'x'));
  WriteText(dir / "outside.txt", "kept");
  const std::string link = dir / "Data1.txt";
  std::filesystem::create_symlink("outside.txt", link);
  constexpr ReadLimit kSmall{100, "a small file"};
  const struct {
    std::string path;
    std::string error;
  } inputs[] = {
      {fifo, fifo + ": not a regular file (a FIFO)"},
      {device, device + ": not a regular file (a device)"},
      {dir.path(), dir.path() + ": not a regular file (a directory)"},
      {big, big + ": holds 101 bytes, more than a small file can (100)"},
  };
  for (const auto& c : inputs) {
    try {
      ReadWholeFile(c.path, kSmall);
      ADD_FAILURE() << c.path;
    } catch (const IoError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(NotRegularFileText(c.path), c.path == big ? "" : c.error);
  }
  EXPECT_EQ(ReadWholeFile(link, kSmall), "kept");  // an input may be a link

  for (const std::string& path : {fifo, device, link}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(WriteFileInPlace(path, "x"), IoError);
    EXPECT_THROW(CreateEmptyFile(path), IoError);
    AppendFile f;
    EXPECT_THROW(f.Open(path, true), IoError);
  }
  EXPECT_EQ(ReadText(dir / "outside.txt"), "kept");
}

// A write the full disk refuses is a DiskError naming the file, and leaves
// the file it was to replace as it was.
TEST(Files, AFullDiskIsADiskErrorAndKeepsTheOldFile) {
  testing::SmallDisk disk(64 << 10);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const std::string path = disk / "Backup1.txt";
  const std::string previous = disk / "Backup11.txt";
  WriteFileAtomically(path, "old\r\n");
  WriteFileAtomically(previous, "older\r\n");
  ASSERT_TRUE(disk.Fill());
  const std::string big(20000, 'n');
  auto expectDiskError = [&](const std::string& named, auto action) {
    try {
      action();
      ADD_FAILURE() << "no error for " << named;
    } catch (const DiskError& e) {
      EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
          << e.what();
    }
  };
  expectDiskError(path, [&] { WriteFileAtomically(path, big, Durability::Synced); });
  expectDiskError(previous, [&] { RotateAndWrite(path, previous, big); });  // over the older file
  ASSERT_TRUE(DeleteFile(previous));
  expectDiskError(path, [&] { RotateAndWrite(path, previous, big); });  // the new file beside it
  expectDiskError("Data1.txt", [&] {
    AppendFile file;
    file.Open(disk / "Data1.txt", false);
    file.Write(big);
  });
  EXPECT_EQ(ReadText(path), "old\r\n");
  // A kept rotation refuses a longer content as RotateAndWrite does; one
  // that fits in what the older file holds is written.
  disk.Free();
  WriteFileAtomically(previous, std::string(8192, 'o'));
  ASSERT_TRUE(disk.Fill());
  FileRotation rotation(path, previous);
  expectDiskError(previous, [&] { rotation.Write(big); });
  EXPECT_EQ(ReadText(path), "old\r\n");
  rotation.Write("fits\r\n");
  EXPECT_EQ(ReadText(path), "fits\r\n");
  EXPECT_TRUE(IsDiskFailure(EIO) && IsDiskFailure(ENOSPC) && IsDiskFailure(EDQUOT) &&
              IsDiskFailure(EROFS));
  EXPECT_FALSE(IsDiskFailure(ENOENT) || IsDiskFailure(EACCES));
}

// Synced writes end as cached ones do.
TEST(Files, SyncedWritesEndAlike) {
  TempDir dir;
  const std::string path = dir / "Backup1.txt";
  const std::string previous = dir / "Backup11.txt";
  WriteFileAtomically(path, "1", Durability::Synced);
  RotateAndWrite(path, previous, "2", Durability::Synced);
  RotateAndWrite(path, previous, "3", Durability::Synced);
  EXPECT_EQ(ReadText(path), "3");
  EXPECT_EQ(ReadText(previous), "2");
  EXPECT_EQ(EntryCount(dir.path()), 2);
  EXPECT_NO_THROW(SyncDirectoryOf(path));
  EXPECT_THROW(SyncDirectoryOf(dir / "no-dir/file"), IoError);
}

TEST(AppendFile, AppendsOrStartsEmpty) {
  TempDir dir;
  const std::string path = dir / "Data1.txt";
  WriteText(path, "old\r\n");
  {
    AppendFile file;
    file.Open(path, false);
    EXPECT_TRUE(file.IsOpen());
    file.Write("row 1\r\n");
    file.Flush();
    EXPECT_EQ(ReadText(path), "old\r\nrow 1\r\n");  // visible before the close
  }
  AppendFile file;
  file.Open(path, true);
  file.Write("header\r\n");
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadText(path), "header\r\n");
}

TEST(AppendFile, AFullDiskIsAnError) {
  testing::SmallDisk disk(64 << 10);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const std::string path = disk / "Data1.txt";
  AppendFile file;
  file.Open(path, false);
  ASSERT_TRUE(disk.Fill());
  try {
    file.Write(std::string(1 << 16, 'r'));
    FAIL() << "no error";
  } catch (const DiskError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

TEST(Files, SmallHelpers) {
  TempDir dir;
  const std::string file = dir / "Gen1";
  const std::string sub = dir / "T0";
  EXPECT_FALSE(FileExists(file));
  WriteText(file, "not empty");
  CreateEmptyFile(file);
  EXPECT_EQ(ReadText(file), "");
  EXPECT_TRUE(FileExists(file));
  CreateDirectory(sub);
  EXPECT_THROW(CreateDirectory(sub), IoError);
  EXPECT_TRUE(DirectoryExists(sub));
  EXPECT_FALSE(FileExists(sub));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_TRUE(RenameFile(file, dir / "Gen2"));
  EXPECT_FALSE(RenameFile(file, dir / "Gen3"));
  EXPECT_TRUE(DeleteFile(dir / "Gen2"));
  EXPECT_FALSE(DeleteFile(dir / "Gen2"));
  // A doubled separator reaches the file meant.
  WriteText(dir / "Data1.txt", "x");
  EXPECT_TRUE(FileExists(dir.path() + "//Data1.txt"));
}

}  // namespace
}  // namespace kestrin
