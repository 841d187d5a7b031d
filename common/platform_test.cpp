#include "common/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/test_files.h"

namespace kestrin {
namespace {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

void MakeExecutable(const std::string& path, const std::string& script) {
  WriteText(path, script);
  ::chmod(path.c_str(), 0755);
}

// Restores the current directory and PATH after a test changed them.
class ProcessStateGuard {
 public:
  ProcessStateGuard()
      : cwd_(std::filesystem::current_path()),
        path_(std::getenv("PATH") ? std::getenv("PATH") : "") {}
  ~ProcessStateGuard() {
    std::filesystem::current_path(cwd_);
    ::setenv("PATH", path_.c_str(), 1);
  }

 private:
  std::filesystem::path cwd_;
  std::string path_;
};

TEST(ExeDirFromArgv0, GivesTheAbsoluteDirectoryOfTheProgramAsStarted) {
  ProcessStateGuard guard;
  TempDir dir;
  std::filesystem::create_directories(dir / "build/bin");
  std::filesystem::create_directories(dir / "run");
  MakeExecutable(dir / "build/bin/Primerp", "#!/bin/sh\n");
  // The run directory holds a link to the built program: the link counts.
  std::filesystem::create_symlink(dir / "build/bin/Primerp", dir / "run/Primerp");
  ChangeDirectory(dir.path());
  ::setenv("PATH", (dir.path() + "/nothing:" + dir.path() + "/run").c_str(), 1);

  struct Case {
    std::string argv0;
    std::string expected;
  } cases[] = {
      {dir / "run/Primerp", dir / "run/"}, {"run/Primerp", dir / "run/"},
      {"./run/Primerp", dir / "run/"},     {"run//./Primerp", dir / "run/"},
      {"./Primerp", dir.path() + "/"},     {"Primerp", dir / "run/"},  // found through PATH
  };
  for (const Case& c : cases) EXPECT_EQ(ExeDirFromArgv0(c.argv0.c_str()), c.expected) << c.argv0;

  // Not found anywhere: the directory of the running program file.
  const std::string self =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
  EXPECT_EQ(ExeDirFromArgv0("no-such-program"), self);
  EXPECT_EQ(ExeDirFromArgv0(nullptr), self);
}

TEST(ChangeDirectory, FailsNamingTheDirectory) {
  try {
    ChangeDirectory("/no/such/dir");
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("/no/such/dir"), std::string::npos);
  }
}

TEST(FreeSpaceBytes, CountsBytesOrGivesMinusOne) {
  TempDir dir;
  EXPECT_GT(FreeSpaceBytes(dir.path()), 0);
  EXPECT_EQ(FreeSpaceBytes(dir / "missing"), -1);
}

// Polls for up to ten seconds.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 200 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return pred();
}

TEST(SpawnDetached, StartsTheProgramInItsOwnSessionWithItsOutputInTheLog) {
  TempDir dir;
  const std::string program = dir / "KestrinAp";
  const std::string log = dir / "KestrinAp.log";
  // Prints its session, what it reads from standard input, and a line on
  // standard error, then marks that it is done.
  MakeExecutable(program,
                 "#!/bin/sh\n"
                 "read -r _ _ _ _ _ sid _ < /proc/$$/stat\n"
                 "echo \"session $sid\"\n"
                 "read -r line; echo \"input '$line'\"\n"
                 "echo 'to stderr' >&2\n"
                 ": > \"$0.done\"\n");
  WriteText(log, "earlier\n");
  ASSERT_TRUE(SpawnDetached(program, log));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(program + ".done"); }));
  const std::string text = ReadText(log);
  EXPECT_EQ(text.rfind("earlier\nsession ", 0), 0u) << text;
  const long session = std::atol(text.c_str() + text.find("session ") + 8);
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  EXPECT_NE(text.find("input ''\nto stderr\n"), std::string::npos) << text;

  EXPECT_FALSE(SpawnDetached(dir / "missing", log));
  EXPECT_FALSE(SpawnDetached(program, dir / "no-dir/log"));
}

// A descriptor the caller holds open without close-on-exec (a connection of
// the live page) does not live on in the started program.
TEST(SpawnDetached, StartedProgramInheritsOnlyItsStandardStreams) {
  TempDir dir;
  const std::string program = dir / "KestrinAp";
  MakeExecutable(program,
                 "#!/bin/sh\n"
                 "ls /proc/$$/fd > \"$0.fds\"\n"
                 ": > \"$0.done\"\n");
  const int held = ::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(held, 3);
  ASSERT_TRUE(SpawnDetached(program, dir / "KestrinAp.log"));
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(program + ".done"); }));
  ::close(held);
  // The shell's own descriptor for the listing may appear; the held one not.
  std::string fds = ReadText(program + ".fds");
  EXPECT_EQ(("\n" + fds).find("\n" + std::to_string(held) + "\n"), std::string::npos) << fds;
}

// The started program's own process id, to watch it by until it ends; the
// reason when it could not be started.
TEST(SpawnDetached, GivesTheProgramsProcessIdOrWhyItDidNotStart) {
  TempDir dir;
  const std::string program = dir / "KestrinAp";
  MakeExecutable(program,
                 "#!/bin/sh\n"
                 "echo $$ > \"$0.pid\"\n"
                 "while [ ! -e \"$0.go\" ]; do sleep 0.01; done\n");
  const SpawnResult started = SpawnDetachedProcess(program, dir / "KestrinAp.log");
  ASSERT_TRUE(started.started()) << started.error;
  ASSERT_TRUE(Eventually([&] {
    const std::string pid = ReadText(program + ".pid");
    return !pid.empty() && pid.back() == '\n';
  }));
  EXPECT_EQ(std::atoi(ReadText(program + ".pid").c_str()), started.pid);
  EXPECT_TRUE(ProcessAlive(started.pid));
  WriteText(program + ".go", "");
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(started.pid); }));

  const SpawnResult missing = SpawnDetachedProcess(dir / "missing", dir / "KestrinAp.log");
  EXPECT_FALSE(missing.started());
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(missing.pid, -1);
  EXPECT_FALSE(ProcessAlive(-1));
}

TEST(ExitRequest, SignalsSetTheRequest) {
  ExitRequest::Reset();
  ExitRequest::InstallSignalHandlers();
  EXPECT_FALSE(ExitRequest::Pending());
  ::raise(SIGTERM);
  EXPECT_TRUE(ExitRequest::Pending());
  ExitRequest::Reset();
  EXPECT_FALSE(ExitRequest::Pending());
  ::raise(SIGINT);
  ::raise(SIGINT);  // a second one has the same effect as the first
  EXPECT_TRUE(ExitRequest::Pending());
  ExitRequest::Reset();
  ExitRequest::Set();
  EXPECT_TRUE(ExitRequest::Pending());
  ExitRequest::Reset();
}

// With notices: the first signal asks for the stop and says so; the same
// signal again at once is the same request; a second one later ends the
// process at once, by that signal, saying so.
TEST(ExitRequestDeathTest, ASecondSignalEndsAtOnceWithItsNotice) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(
      {
        ExitRequest::Reset();
        ExitRequest::InstallSignalHandlers("stopping in order\n", "ended at once\n");
        ::raise(SIGINT);
        ::raise(SIGTERM);  // at once: the same request delivered twice
        if (!ExitRequest::Pending()) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        ::raise(SIGTERM);
        std::_Exit(4);  // not reached
      },
      ::testing::KilledBySignal(SIGTERM), "^stopping in order\nended at once\n$");
}

}  // namespace
}  // namespace kestrin
