/*
 * Checks the run lock and the clean-up of temporary files against real files, in a fresh temporary
 * directory for each test that touches the disk. The lock tests take a RunLock and look at it from
 * outside through IsHeld and LastHolder, with a second taker, a forked child and a second thread.
 * The clean-up tests read a writer's process id from a file name, then kill a child in mid-write
 * and let RemoveFilesLeftByKills tell its leftover from a live writer's file.
 */
#include "protocol/run_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/test_files.h"

namespace kestrin::protocol {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

TEST(RunLock, TheHolderIsNamedAndASecondTakerRefusedUntilTheLockGoes) {
  TempDir dir;
  const std::string me = std::to_string(::getpid());
  for (RunRole role : {RunRole::Market, RunRole::School}) {
    const std::string path = LockFilePath(dir.path(), role);
    EXPECT_FALSE(IsHeld(dir.path(), role));
    {
      const RunLock lock = RunLock::Acquire(dir.path() + "/", role);
      EXPECT_EQ(lock.path(), path);
      EXPECT_EQ(ReadText(path), me + "\n");
      EXPECT_TRUE(IsHeld(dir.path(), role));
      // flock locks belong to the open file: a second taking fails even in
      // the same process.
      try {
        (void)RunLock::Acquire(dir.path(), role);
        ADD_FAILURE() << "a second lock was taken";
      } catch (const RunLockHeld& e) {
        EXPECT_EQ(e.holder(), ::getpid());
        const std::string program = role == RunRole::Market ? "Kestrinp" : "KestrinAp";
        EXPECT_EQ(std::string(e.what()), program +
                                             " is already running in this directory (process " +
                                             me + " holds " + path + ")");
      }
    }
    EXPECT_FALSE(IsHeld(dir.path(), role));
    // The lock file outlives the lock, so an id in it does not mean that anyone holds it; IsHeld
    // answers that.
    EXPECT_EQ(LastHolder(dir.path(), role), ::getpid()) << "the file names the last holder";
  }
  EXPECT_EQ(LockFileName(RunRole::Market), "Kestrinp.lock");
  EXPECT_EQ(LockFileName(RunRole::School), "KestrinAp.lock");
}

// The point of flock: kill -9 of the holder frees the lock.
TEST(RunLock, TheLockGoesWithAKilledHolder) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const RunLock lock = RunLock::Acquire(dir.path(), RunRole::Market);
    (void)!::write(ready[1], "x", 1);
    // The child never leaves this loop, so the destructor of lock cannot run and the signal alone
    // ends its hold.
    for (;;) ::pause();
  }
  char x;
  // This read blocks until the child has written its byte, which it does after Acquire, so the
  // checks below cannot run too early.
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  EXPECT_TRUE(IsHeld(dir.path(), RunRole::Market));
  EXPECT_EQ(LastHolder(dir.path(), RunRole::Market), child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid has to come first: right after kill the child may still exist with its descriptors
  // open.
  EXPECT_FALSE(IsHeld(dir.path(), RunRole::Market));
  EXPECT_TRUE(RunLock::Acquire(dir.path(), RunRole::Market).IsHeld());
  ::close(ready[0]);
  ::close(ready[1]);
}

// A look at the lock holds it shared for an instant; a start in that
// instant waits it out instead of being refused.
TEST(RunLock, AStartIsNotRefusedByALook) {
  TempDir dir;
  std::atomic<bool> looking{true};
  std::thread looker([&] {
    while (looking) (void)IsHeld(dir.path(), RunRole::School);
  });
  for (int i = 0; i < 200; ++i) {
    // The temporary lock is gone at the end of the statement, so the next round cannot be refused
    // by this one.
    EXPECT_NO_THROW((void)RunLock::Acquire(dir.path(), RunRole::School)) << i;
  }
  looking = false;
  looker.join();
}

TEST(RunLock, LastHolderReadsOnlyAProcessId) {
  TempDir dir;
  const std::string path = LockFilePath(dir.path(), RunRole::Market);
  struct Case {
    const char* text;
    std::optional<pid_t> pid;
  };
  // A missing line end is accepted, while trailing letters, a sign, zero and a number too large
  // for pid_t give no id.
  for (const Case& c : {Case{"1234\n", 1234}, Case{"1234", 1234}, Case{"", std::nullopt},
                        Case{"12a\n", std::nullopt}, Case{"-5\n", std::nullopt},
                        Case{"0\n", std::nullopt}, Case{"99999999999999\n", std::nullopt}}) {
    WriteText(path, c.text);
    EXPECT_EQ(LastHolder(dir.path(), RunRole::Market), c.pid) << c.text;
  }
  EXPECT_EQ(HolderText(std::nullopt), "another process");
  EXPECT_EQ(HolderText(77), "process 77");
}

TEST(TemporaryFiles, TheNamesOfAtomicWritesAreRecognisedWithTheirWriter) {
  struct Case {
    const char* name;
    std::optional<pid_t> writer;
  };
  // A name must be a dot, the target's name, .tmp, the writer's id, a dash and a number. In
  // .a.tmp.tmp5-1 the target is a.tmp and the writer 5; ..tmp123-0 has no target name, so it gives
  // no writer.
  for (const Case& c : {Case{".Kestrin.ini.tmp123-0", 123}, Case{".Backup1.txt.tmp9-17", 9},
                        Case{".a.tmp.tmp5-1", 5}, Case{"Kestrin.ini.tmp123-0", std::nullopt},
                        Case{"..tmp123-0", std::nullopt}, Case{".x.tmp-0", std::nullopt},
                        Case{".x.tmp12-", std::nullopt}, Case{".x.tmp12-3a", std::nullopt},
                        Case{".x.tmp0-3", std::nullopt}, Case{".x.tmp99999999999-3", std::nullopt},
                        Case{".x.tmp", std::nullopt}}) {
    EXPECT_EQ(TemporaryFileWriter(c.name), c.writer) << c.name;
  }
}

// What WriteFileAtomically leaves when its writer is killed before the
// rename is found by the clean-up (the two agree on the name).
TEST(TemporaryFiles, TheCleanUpFindsWhatAKilledWriterLeft) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StagedFile file;
    file.Stage(dir.path() + "/Kestrin.ini", "text");
    ::raise(SIGKILL);
  }
  ::waitpid(child, nullptr, 0);
  // The name carries this test's own process id, and this process is alive, so the clean-up must
  // leave the file.
  WriteText(dir / ".Kestrin.ini.tmp" + std::to_string(::getpid()) + "-99", "a live writer's");
  // The same directory in three spellings must be cleaned and named once.
  const std::string note =
      RemoveFilesLeftByKills({dir.path(), dir.path() + "/", dir.path() + "/."});
  EXPECT_EQ(note, "note: removed 1 temporary file left by killed processes in " + dir.path());
  EXPECT_EQ(RemoveFilesLeftByKills({dir.path()}), "");
  EXPECT_EQ(ReadText(dir / ".Kestrin.ini.tmp" + std::to_string(::getpid()) + "-99"),
            "a live writer's");
}

}  // namespace
}  // namespace kestrin::protocol
