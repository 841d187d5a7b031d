// Damaged inputs given to the real programs: every numeric settings key
// spoiled in each of six ways, every input file missing, truncated or
// garbled, or replaced by a FIFO, a device or a directory, and paths and
// links that would take a write elsewhere. Each case ends in one of three
// ways, never hangs, and writes nothing beside the run directory:
//   - refused: a non-zero exit and a message that names the file and the key
//     or the line;
//   - warned: the run goes on (what is missing reads as 0) after a warning
//     that names the file;
//   - runs: a value the programs take; the run ends (normally or by its
//     failure path) without a report of the sanitizers.
// In the sanitizer build this is also a memory-safety check of every path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/ini.h"
#include "common/test_files.h"
#include "market/checkpoint.h"
#include "protocol/checkpoint_files.h"

extern char** environ;

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

enum class Expect { Refused, Warned, Runs };

struct Outcome {
  int status = 0;  // the exit status, 128 + n for signal n
  bool hung = false;
  std::string err;
};

// Runs dir/program (started from elsewhere) until it ends, or kills it after
// a generous limit (a hang is a failure of the case, not a wait).
Outcome RunProgram(const std::string& dir, const std::string& program) {
  const std::string errFile = dir + "/../err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const std::string path = dir + "/" + program;
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  Outcome outcome;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
    outcome.status = -1;
    return outcome;
  }
  posix_spawn_file_actions_destroy(&actions);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      outcome.hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.err = ReadText(errFile);
  return outcome;
}

void LinkPrograms(const std::string& dir) {
  for (const char* program : {"Kestrinp", "KestrinAp", "Primerp"}) {
    fs::create_symlink(std::string(KESTRIN_BIN_DIR) + "/" + program, dir + "/" + program);
  }
}

// The two run directories every case starts from, made once: the example's
// inputs for 3 generations with the school on, and the same run completed
// (its checkpoints, trees and outputs in place).
class DamagedInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir;
    for (const char* name : {"inputs", "finished", "another_seed"}) {
      const std::string dir = *root_ / name;
      const std::string command = "/usr/bin/python3 " + std::string(KESTRIN_SOURCE_DIR) +
                                  "/tools/make_example.py " + dir + " --gen-no 3";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      LinkPrograms(dir);
    }
    // The same run with another seed, for its checkpoints.
    WriteIniString("Common", "Seed", "777", *root_ / "another_seed/Kestrin.ini");
    for (const char* name : {"finished", "another_seed"}) {
      const Outcome run = RunProgram(*root_ / name, "Kestrinp");
      ASSERT_EQ(run.status, 0) << run.err;
      // The school ends with the market; wait until it has written its end.
      for (int i = 0; i < 3000; ++i) {
        if (ReadIniString("Common", "Running", *root_ / (std::string(name) + "/KestrinA.ini")) ==
            "0")
          break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  // A copy of one of the two, in a directory of its own.
  std::string CaseDir(const std::string& from) {
    const std::string dir = *root_ / ("case" + std::to_string(++cases_) + "/run");
    fs::create_directories(dir);
    fs::copy(*root_ / from, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    return dir;
  }

  struct Case {
    std::string what;
    std::string from;     // "inputs" or "finished"
    std::string program;  // "Kestrinp" or "KestrinAp"
    std::function<void(const std::string& dir)> damage;
    Expect expect;
    std::vector<std::string> mentions;  // what the message must name
    // When set: the run's Data1.txt and Data2.txt equal those of the same
    // case with this damage instead (a resume from the text alone, say).
    std::function<void(const std::string& dir)> sameAs = {};
  };

  // What lies beside the run directory (a case's link targets, say), by
  // name and content, and whether a file the run writes exists in the root
  // directory (where an empty path prefix would put it).
  static std::map<std::string, std::string> Beside(const std::string& dir) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(fs::path(dir).parent_path())) {
      const std::string name = entry.path().filename();
      if (name == "run" || name == "err.txt") continue;
      found[name] = entry.is_regular_file() ? ReadText(entry.path()) : "<not a file>";
    }
    for (const char* name : {"/Data1.txt", "/Data2.txt", "/Learning.txt", "/Backup1.txt"})
      found[name] = fs::exists(name) ? "exists" : "";
    return found;
  }

  void Check(const Case& c) {
    SCOPED_TRACE(c.what);
    const std::string dir = CaseDir(c.from);
    c.damage(dir);
    const std::map<std::string, std::string> before = Beside(dir);
    const Outcome out = RunProgram(dir, c.program);
    ASSERT_FALSE(out.hung) << "no end within 120 s";
    EXPECT_EQ(Beside(dir), before) << "a write outside the run directory";
    EXPECT_EQ(out.err.find("Sanitizer"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("runtime error"), std::string::npos) << out.err;
    switch (c.expect) {
      case Expect::Refused:
        EXPECT_NE(out.status, 0) << out.err;
        break;
      case Expect::Warned:
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_NE(out.err.find("warning: "), std::string::npos) << out.err;
        break;
      case Expect::Runs:
        EXPECT_TRUE(out.status == 0 || out.status == 1) << out.status << "\n" << out.err;
        if (out.status != 0) {
          EXPECT_FALSE(out.err.empty());
        }
        break;
    }
    for (const std::string& text : c.mentions)
      EXPECT_NE(out.err.find(text), std::string::npos) << out.err;
    if (c.sameAs) {
      const std::string other = CaseDir(c.from);
      c.sameAs(other);
      const Outcome expected = RunProgram(other, c.program);
      ASSERT_EQ(expected.status, 0) << expected.err;
      for (const char* file : {"/Market/Data1.txt", "/Market/Data2.txt"}) {
        EXPECT_EQ(ReadText(dir + file), ReadText(other + file)) << file;
      }
    }
  }

  static TempDir* root_;
  static inline int cases_ = 0;
};

TempDir* DamagedInput::root_ = nullptr;

// Sets one key of a settings file; "<missing>" removes its line.
std::function<void(const std::string&)> SetKey(const std::string& file, const std::string& section,
                                               const std::string& key, const std::string& value,
                                               bool schoolOff) {
  return [=](const std::string& dir) {
    if (schoolOff) WriteIniString("Traders", "LibraryProb", "0", dir + "/Kestrin.ini");
    const std::string path = dir + "/" + file;
    if (value != "<missing>") {
      WriteIniString(section, key, value, path);
      return;
    }
    std::string text = ReadText(path);
    const std::size_t at = text.find("\n" + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    text.erase(at + 1, text.find('\n', at + 1) - at);
    WriteText(path, text);
  };
}

// The six ways of spoiling a numeric key, with what each must give. Keys
// with no range of their own take any negative or large finite value; the
// range column gives the first value outside a key's range ("" for none).
struct NumericKey {
  const char* section;
  const char* key;
  bool integer;
  Expect negative;
  const char* outOfRange;
};

TEST_F(DamagedInput, SettingsKeys) {
  struct FileKeys {
    std::string file;
    std::string program;
    std::vector<NumericKey> keys;
  };
  const std::vector<FileKeys> files = {
      {"Kestrin.ini",
       "Kestrinp",
       {
           {"Stock_Market", "H0", false, Expect::Runs, ""},
           {"Stock_Market", "M0", false, Expect::Runs, ""},
           {"Stock_Market", "Irate", false, Expect::Runs, "0"},
           {"Stock_Market", "Beta", false, Expect::Runs, ""},
           // 5 x (Full + Grow) must fill the 500 places; 0 or less counts as 1.
           {"Traders", "Full", true, Expect::Refused, "51"},
           {"Traders", "Grow", true, Expect::Refused, "51"},
           // Compared with a draw: beyond its range always or never.
           {"Traders", "Reproduct", true, Expect::Runs, ""},
           {"Traders", "Mutation", true, Expect::Runs, ""},
           {"Traders", "MutProb", false, Expect::Runs, ""},
           {"Traders", "DepthLimit", true, Expect::Refused, "256"},
           {"Traders", "LeaveProb", true, Expect::Runs, ""},
           {"Traders", "MaxExp", false, Expect::Runs, ""},
           {"Traders", "MutMode", true, Expect::Refused, "256"},
           {"Traders", "LibraryProb", true, Expect::Runs, ""},
           {"Traders", "Lambda", false, Expect::Runs, ""},
           {"Traders", "Theta1", false, Expect::Runs, ""},
           {"Traders", "Theta2", false, Expect::Runs, ""},
           {"Traders", "Theta3", false, Expect::Runs, ""},
           {"Traders", "TryNo", true, Expect::Refused, "256"},
           {"Traders", "Gen_No", true, Expect::Runs, ""},  // 1 or less: generation 1 only
           {"Common", "Stop_No", true, Expect::Refused, ""},
           {"Common", "Do_Dim", true, Expect::Refused, "256"},
       }},
      // The school alone: a refusal ends it at its start (a school that
      // starts would wait for its market, so only refusals are run).
      {"KestrinA.ini",
       "KestrinAp",
       {
           {"Business_School", "Full", true, Expect::Refused, "51"},
           {"Business_School", "Reproduct", true, Expect::Runs, ""},
           {"Business_School", "Mutation", true, Expect::Runs, ""},
           {"Business_School", "MutProb", false, Expect::Runs, ""},
           {"Business_School", "DepthLimit", true, Expect::Refused, "1001"},
           {"Business_School", "LeaveProb", true, Expect::Runs, ""},
           {"Business_School", "MaxExp", false, Expect::Runs, ""},
           {"Business_School", "MutMode", true, Expect::Refused, "256"},
           {"Business_School", "Theta1", false, Expect::Runs, ""},
           {"Business_School", "TryNo", true, Expect::Refused, "256"},
           {"Business_School", "Gen_No", true, Expect::Runs, ""},
           {"Common", "Stop_No", true, Expect::Refused, ""},
           {"Common", "Do_Dim", true, Expect::Refused, "256"},
       }},
  };
  for (const FileKeys& f : files) {
    const bool school = f.program == "KestrinAp";
    for (const NumericKey& k : f.keys) {
      const std::string name = f.file + " " + k.key;
      const std::vector<std::string> mentions = {f.file, std::string("key ") + k.key};
      const auto set = [&](const std::string& value) {
        return SetKey(f.file, k.section, k.key, value, !school);
      };
      std::vector<Case> cases = {
          {name + " missing", "inputs", f.program, set("<missing>"), Expect::Refused, mentions},
          {name + " empty", "inputs", f.program, set(""), Expect::Refused, mentions},
          {name + " text", "inputs", f.program, set("ten"), Expect::Refused, mentions},
          {name + " huge", "inputs", f.program, set(k.integer ? "99999999999" : "1e99999"),
           Expect::Refused, mentions},
      };
      // A large finite real the formulas meet (the run may then fail in a
      // generation, in order); the school alone runs only refusals.
      if (!k.integer && (!school || k.negative == Expect::Refused)) {
        cases.push_back({name + " large", "inputs", f.program, set("1e300"), k.negative,
                         k.negative == Expect::Refused ? mentions : std::vector<std::string>{}});
      }
      if (!school || k.negative == Expect::Refused) {
        cases.push_back({name + " negative", "inputs", f.program, set(k.integer ? "-7" : "-7.5"),
                         k.negative,
                         k.negative == Expect::Refused ? mentions : std::vector<std::string>{}});
      }
      if (*k.outOfRange != '\0') {
        cases.push_back({name + " out of range",
                         "inputs",
                         f.program,
                         set(k.outOfRange),
                         Expect::Refused,
                         {f.file, k.key}});
      }
      for (const Case& c : cases) Check(c);
    }
  }
  // The vocabulary: more symbols than the lag tables hold, or too few for
  // the formulas, in either program.
  const std::string sixteen =
      "A00\\A01\\A02\\A03\\A04\\A05\\A06\\A07\\A08\\A09\\A10\\A11\\A12\\A13\\A14\\A15\\";
  for (const auto& [file, program] :
       {std::pair{"Kestrin.ini", "Kestrinp"}, std::pair{"KestrinA.ini", "KestrinAp"}}) {
    const bool school = std::string(program) == "KestrinAp";
    for (const auto& [key, value] :
         {std::pair{"X_Var", sixteen}, std::pair{"Y_Var", sixteen}, std::pair{"Extra_Var", sixteen},
          std::pair{"X_Var", std::string("X00\\")}, std::pair{"Y_Var", std::string()},
          std::pair{"X_Var", std::string("X00\\X01")}, std::pair{"UnarySet", std::string("SIN")},
          std::pair{"BinarySet", std::string()}, std::pair{"Const_Item", std::string()}}) {
      Check({std::string(file) + " " + key + " = '" + value + "'",
             "inputs",
             program,
             SetKey(file, "Common", key, value, !school),
             Expect::Refused,
             {file, std::string("key ") + key}});
    }
  }
}

// Replaces a file's text by what edit makes of it.
std::function<void(const std::string&)> Edit(
    const std::string& file, const std::function<std::string(const std::string&)>& edit) {
  return [=](const std::string& dir) {
    const std::string path = dir + "/" + file;
    WriteText(path, edit(ReadText(path)));
  };
}

std::string Truncated(const std::string& text) { return text.substr(0, text.size() / 3); }

// Letters in place of digits from the middle on: a number becomes a token
// that is not a number.
std::string Garbled(const std::string& text) {
  std::string out = text;
  for (std::size_t i = out.size() / 2; i < out.size(); ++i) {
    if (out[i] >= '0' && out[i] <= '9') out[i] = static_cast<char>('g' + (out[i] - '0'));
  }
  return out;
}

// A FIFO, a device (a link to /dev/zero) or a directory in a file's place:
// each must be refused by name, without a read that blocks or never ends.
void ReplaceByFifo(const std::string& path) {
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}
void ReplaceByDevice(const std::string& path) {
  fs::remove(path);
  fs::create_symlink("/dev/zero", path);
}
void ReplaceByDirectory(const std::string& path) {
  fs::remove(path);
  fs::create_directory(path);
}

// Spoils a settings file's encoding or line ends.
std::string WithByteOrderMark(const std::string& text) { return "\xEF\xBB\xBF" + text; }
std::string AsUtf16(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}
std::string WithCrLineEnds(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\n') {
      out += c;
    } else if (out.empty() || out.back() != '\r') {
      out += '\r';
    }
  }
  return out;
}
std::string WithLfLineEnds(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

// Replaces the bytes of entry index (1-based) of a field of the market's
// exact state. With sealed, its header is written anew, with the digest of
// the values as they now are (a state that only its values' checks can
// refuse); otherwise the damage is left for the digest to find.
std::function<void(const std::string&)> PatchExact(const std::string& field, int index,
                                                   std::string bytes, bool sealed) {
  return [=](const std::string& dir) {
    const std::string path = dir + "/Market/Backup1.exact";
    std::optional<ExactState> state = ReadExactState(path, kMarketExactLayout);
    ASSERT_TRUE(state.has_value());
    const std::optional<std::size_t> offset = MarketExactOffset(field);
    ASSERT_TRUE(offset.has_value()) << field;
    const std::size_t at = *offset + static_cast<std::size_t>(index - 1) * bytes.size();
    if (sealed) {
      state->bytes.replace(at, bytes.size(), bytes);
      WriteExactState(path, *state);
      return;
    }
    std::string text = ReadText(path);
    text.replace(text.find('\n') + 1 + at, bytes.size(), bytes);
    WriteText(path, text);
  };
}

std::string Int32Bytes(std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// One bit flipped in the byte of a field's value at byteInValue.
std::function<void(const std::string&)> FlipExactBit(const std::string& field, int index,
                                                     int byteInValue) {
  return [=](const std::string& dir) {
    const std::string path = dir + "/Market/Backup1.exact";
    std::string text = ReadText(path);
    const std::size_t at = text.find('\n') + 1 + MarketExactOffset(field).value() +
                           static_cast<std::size_t>(index - 1) * 10 +
                           static_cast<std::size_t>(byteInValue);
    text[at] = static_cast<char>(text[at] ^ 0x02);
    WriteText(path, text);
  };
}

TEST_F(DamagedInput, InputFiles) {
  const auto schoolOff = [](const std::function<void(const std::string&)>& damage) {
    return [=](const std::string& dir) {
      WriteIniString("Traders", "LibraryProb", "0", dir + "/Kestrin.ini");
      damage(dir);
    };
  };
  const auto remove = [](const std::string& file) {
    return [=](const std::string& dir) { fs::remove(dir + "/" + file); };
  };
  // A resume at generation 2 of the finished run (its checkpoints hold
  // generations 1 and 2).
  const auto resume = [](const std::function<void(const std::string&)>& damage) {
    return [=](const std::string& dir) {
      WriteIniString("Common", "Stop_No", "2", dir + "/Kestrin.ini");
      damage(dir);
    };
  };
  // A resume of the school from its text alone (a run directory without
  // exact states): a whole exact state resumes without the text.
  const auto schoolResume = [](const std::function<void(const std::string&)>& damage) {
    return [=](const std::string& dir) {
      WriteIniString("Common", "Stop_No", "2", dir + "/KestrinA.ini");
      fs::remove(dir + "/Market/Backup2.exact");
      damage(dir);
    };
  };
  const auto in = [](void (*replace)(const std::string&), const std::string& file) {
    return [=](const std::string& dir) { replace(dir + "/" + file); };
  };
  // The finished run's trees of trader 1 (both buffers), spoiled alike.
  const auto trees = [](const std::function<void(const std::string&)>& spoil) {
    return [=](const std::string& dir) {
      spoil(dir + "/Market/0/T0001.dat");
      spoil(dir + "/Market/5/T0501.dat");
    };
  };
  const auto text = [](const std::string& what) {
    return [=](const std::string& path) { WriteText(path, what); };
  };
  // One extra variable, read from Extra.txt.
  const auto extraFile = [](const std::string& content) {
    return [=](const std::string& dir) {
      WriteIniString("Common", "Extra_Var", "Z00\\", dir + "/Kestrin.ini");
      WriteIniString("Common", "ExData_File", "Extra.txt", dir + "/Kestrin.ini");
      if (content == "<fifo>") {
        ReplaceByFifo(dir + "/Extra.txt");
      } else {
        WriteText(dir + "/Extra.txt", content);
      }
    };
  };
  const auto repeatKey = [](const std::string& dir) {
    const std::string path = dir + "/Kestrin.ini";
    std::string t = ReadText(path);
    t.insert(t.find("Grow="), "Full=7\r\n");
    t += "\r\n[Traders]\r\nGen_No=1\r\n";
    WriteText(path, t);
  };
  // The same resume from the text alone (no exact state beside it).
  const auto textOnly = schoolOff(resume(remove("Market/Backup1.exact")));
  const std::vector<Case> cases = {
      // The settings files in the place of a file, or unreadable as text.
      {"Kestrin.ini a directory",
       "inputs",
       "Kestrinp",
       in(ReplaceByDirectory, "Kestrin.ini"),
       Expect::Refused,
       {"Kestrin.ini: not a regular file (a directory)"}},
      {"Kestrin.ini a FIFO",
       "inputs",
       "Kestrinp",
       in(ReplaceByFifo, "Kestrin.ini"),
       Expect::Refused,
       {"Kestrin.ini: not a regular file (a FIFO)"}},
      {"Kestrin.ini a device",
       "inputs",
       "Kestrinp",
       in(ReplaceByDevice, "Kestrin.ini"),
       Expect::Refused,
       {"Kestrin.ini: not a regular file (a device)"}},
      {"Kestrin.ini a FIFO under Primerp",
       "inputs",
       "Primerp",
       in(ReplaceByFifo, "Kestrin.ini"),
       Expect::Refused,
       {"Kestrin.ini: not a regular file (a FIFO)"}},
      {"KestrinA.ini a device under Primerp",
       "inputs",
       "Primerp",
       in(ReplaceByDevice, "KestrinA.ini"),
       Expect::Refused,
       {"KestrinA.ini: not a regular file (a device)"}},
      {"Kestrin.ini with a byte-order mark",
       "inputs",
       "Kestrinp",
       Edit("Kestrin.ini", WithByteOrderMark),
       Expect::Refused,
       {"Kestrin.ini: starts with a UTF-8 byte-order mark"}},
      {"Kestrin.ini in UTF-16",
       "inputs",
       "Kestrinp",
       Edit("Kestrin.ini", AsUtf16),
       Expect::Refused,
       {"Kestrin.ini: is UTF-16 text (little-endian)"}},
      {"Kestrin.ini with CR line ends",
       "inputs",
       "Kestrinp",
       Edit("Kestrin.ini", WithCrLineEnds),
       Expect::Refused,
       {"Kestrin.ini: its lines end with CR alone"}},
      {"Kestrin.ini with a repeated key and section",
       "inputs",
       "Kestrinp",
       schoolOff(repeatKey),
       Expect::Warned,
       {"Kestrin.ini:9: warning: key Full appears again in [Traders] (first at line 8)",
        "warning: section [Traders] appears again (first at line 7)"}},
      {"KestrinA.ini a FIFO",
       "inputs",
       "KestrinAp",
       in(ReplaceByFifo, "KestrinA.ini"),
       Expect::Refused,
       {"KestrinA.ini: not a regular file (a FIFO)"}},
      {"KestrinA.ini a FIFO under the market",
       "inputs",
       "Kestrinp",
       in(ReplaceByFifo, "KestrinA.ini"),
       Expect::Refused,
       {"KestrinA.ini: not a regular file (a FIFO)"}},
      // Paths that would take the run's files elsewhere.
      {"Tree_Path1 empty",
       "inputs",
       "Kestrinp",
       schoolOff(SetKey("Kestrin.ini", "Common", "Tree_Path1", "", false)),
       Expect::Refused,
       {"Kestrin.ini: key Tree_Path1: the path is empty"}},
      {"Data_File empty",
       "inputs",
       "Kestrinp",
       SetKey("Kestrin.ini", "Common", "Data_File", "", false),
       Expect::Refused,
       {"Kestrin.ini: key Data_File: the path is empty"}},
      {"Tree_Path of the school empty",
       "inputs",
       "KestrinAp",
       SetKey("KestrinA.ini", "Common", "Tree_Path", "", false),
       Expect::Refused,
       {"KestrinA.ini: key Tree_Path: the path is empty"}},
      {"Tree_Path2 the same as Tree_Path1",
       "inputs",
       "Kestrinp",
       SetKey("Kestrin.ini", "Common", "Tree_Path2", "./Market//", false),
       Expect::Refused,
       {"Kestrin.ini: key Tree_Path2: './Market//' names tree directories of key Tree_Path1"}},
      {"Tree_Path2 a link to Tree_Path1",
       "inputs",
       "Kestrinp",
       schoolOff([](const std::string& dir) {
         fs::create_directory_symlink("Market", dir + "/Linked");
         WriteIniString("Common", "Tree_Path2", "Linked/", dir + "/Kestrin.ini");
       }),
       Expect::Refused,
       {"Kestrin.ini: key Tree_Path2: 'Linked/'"}},
      {"Kestrinp.lock a link out of the run directory",
       "inputs",
       "Kestrinp",
       [](const std::string& dir) {
         WriteText(dir + "/../outside.txt", "kept\n");
         fs::remove(dir + "/Kestrinp.lock");
         fs::create_symlink("../outside.txt", dir + "/Kestrinp.lock");
       },
       Expect::Refused,
       {"Kestrinp.lock: the run lock is a symbolic link"}},
      {"Data1.txt a link out of the run directory",
       "inputs",
       "Kestrinp",
       schoolOff([](const std::string& dir) {
         WriteText(dir + "/../outside.txt", "");
         fs::create_symlink("../../outside.txt", dir + "/Market/Data1.txt");
       }),
       Expect::Refused,
       {"Data1.txt: is a symbolic link"}},
      {"Kestrin.ini missing",
       "inputs",
       "Kestrinp",
       remove("Kestrin.ini"),
       Expect::Refused,
       {"Kestrin.ini Not Found!"}},
      {"Kestrin.ini truncated",
       "inputs",
       "Kestrinp",
       Edit("Kestrin.ini", Truncated),
       Expect::Refused,
       {"Kestrin.ini: key "}},
      {"Kestrin.ini garbled",
       "inputs",
       "Kestrinp",
       Edit("Kestrin.ini", Garbled),
       Expect::Refused,
       {"Kestrin.ini: key "}},
      {"KestrinA.ini missing",
       "inputs",
       "KestrinAp",
       remove("KestrinA.ini"),
       Expect::Refused,
       {"KestrinA.ini"}},
      {"KestrinA.ini truncated",
       "inputs",
       "KestrinAp",
       Edit("KestrinA.ini", Truncated),
       Expect::Refused,
       {"KestrinA.ini: key "}},
      {"KestrinA.ini garbled",
       "inputs",
       "KestrinAp",
       Edit("KestrinA.ini", Garbled),
       Expect::Refused,
       {"KestrinA.ini: key "}},
      {"Data.txt a FIFO",
       "inputs",
       "Kestrinp",
       schoolOff(in(ReplaceByFifo, "Data.txt")),
       Expect::Refused,
       {"Data.txt: not a regular file (a FIFO)"}},
      {"Data.txt a device",
       "inputs",
       "Kestrinp",
       schoolOff(in(ReplaceByDevice, "Data.txt")),
       Expect::Refused,
       {"Data.txt: not a regular file (a device)"}},
      {"DimA.txt a FIFO",
       "inputs",
       "Kestrinp",
       schoolOff(in(ReplaceByFifo, "DimA.txt")),
       Expect::Refused,
       {"DimA.txt: not a regular file (a FIFO)"}},
      {"Dstar.txt a device",
       "inputs",
       "Kestrinp",
       schoolOff(in(ReplaceByDevice, "Market/Dstar.txt")),
       Expect::Refused,
       {"Dstar.txt: not a regular file (a device)"}},
      {"Manifest.json a FIFO at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(in(ReplaceByFifo, "Manifest.json"))),
       Expect::Refused,
       {"Manifest.json: not a regular file (a FIFO)"}},
      {"ExData_File empty",
       "inputs",
       "Kestrinp",
       schoolOff(extraFile("")),
       Expect::Warned,
       {"Extra.txt holds 0 of the 1 extra values a line needs (Extra_Var 1)"}},
      {"ExData_File a FIFO",
       "inputs",
       "Kestrinp",
       schoolOff(extraFile("<fifo>")),
       Expect::Refused,
       {"Extra.txt: not a regular file (a FIFO)"}},
      {"ExData_File empty in the settings",
       "inputs",
       "Kestrinp",
       schoolOff([&](const std::string& dir) {
         extraFile("1\r\n")(dir);
         WriteIniString("Common", "ExData_File", "", dir + "/Kestrin.ini");
       }),
       Expect::Refused,
       {"Kestrin.ini: key ExData_File: the path is empty"}},
      {"Data.txt missing",
       "inputs",
       "Kestrinp",
       schoolOff(remove("Data.txt")),
       Expect::Refused,
       {"Data.txt"}},
      {"Data.txt truncated",
       "inputs",
       "Kestrinp",
       schoolOff(Edit("Data.txt", Truncated)),
       Expect::Warned,
       {"Data.txt holds "}},
      {"Data.txt garbled",
       "inputs",
       "Kestrinp",
       schoolOff(Edit("Data.txt", Garbled)),
       Expect::Refused,
       {"Data.txt:2: expected a number"}},
      {"DimA.txt missing",
       "inputs",
       "Kestrinp",
       schoolOff(remove("DimA.txt")),
       Expect::Refused,
       {"DimA.txt"}},
      {"DimB.txt truncated",
       "inputs",
       "Kestrinp",
       schoolOff(Edit("DimB.txt", Truncated)),
       Expect::Warned,
       {"DimB.txt holds "}},
      {"DimC.txt garbled",
       "inputs",
       "Kestrinp",
       schoolOff(Edit("DimC.txt", Garbled)),
       Expect::Refused,
       {"DimC.txt:56: expected a number"}},
      {"Dstar.txt missing",
       "inputs",
       "Kestrinp",
       schoolOff(remove("Market/Dstar.txt")),
       Expect::Refused,
       {"Dstar.txt: cannot open"}},
      {"Dstar.txt truncated",
       "inputs",
       "Kestrinp",
       schoolOff(Edit("Market/Dstar.txt",
                      [](const std::string& t) { return t.substr(0, t.find('\n') + 1); })),
       Expect::Warned,
       {"Dstar.txt holds 1 dividends, the run needs 3"}},
      {"Dstar.txt garbled",
       "inputs",
       "Kestrinp",
       schoolOff(
           Edit("Market/Dstar.txt", [](const std::string& t) { return "8.5\r\n9.x\r\n" + t; })),
       Expect::Refused,
       {"Dstar.txt:2: expected a number, found '9.x'"}},
      {"Backup1.txt missing at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(remove("Market/Backup1.txt"))),
       Expect::Runs,
       {}},
      {"Backup1.txt truncated at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(Edit("Market/Backup1.txt", Truncated))),
       Expect::Refused,
       {"Backup1.txt"}},
      {"Backup1.txt garbled at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(Edit("Market/Backup1.txt", Garbled))),
       Expect::Refused,
       {"Backup1.txt:"}},
      // The exact state damaged: a warning that names it and what is wrong,
      // and the resume goes on from the text exactly as without it.
      {"Backup1.exact First = 12345",
       "finished",
       "Kestrinp",
       schoolOff(resume(PatchExact("GEN", 2, Int32Bytes(12345), true))),
       Expect::Warned,
       {"Backup1.exact holds a value refused: First: expected the offsets"},
       textOnly},
      {"Backup1.exact Second = -500",
       "finished",
       "Kestrinp",
       schoolOff(resume(PatchExact("GEN", 3, Int32Bytes(-500), true))),
       Expect::Warned,
       {"Backup1.exact holds a value refused: First: expected the offsets"},
       textOnly},
      {"Backup1.exact Ranking[2] = -5",
       "finished",
       "Kestrinp",
       schoolOff(resume(PatchExact("Ranking", 2, Int32Bytes(-5), true))),
       Expect::Warned,
       {"Backup1.exact holds a value refused: Ranking[2]: expected a trader 1 to 500, found -5"},
       textOnly},
      {"Backup1.exact a bit of NewPrice flipped",
       "finished",
       "Kestrinp",
       schoolOff(resume(FlipExactBit("NewPrice", 1, 3))),
       Expect::Warned,
       {"Backup1.exact its values do not match their digest"},
       textOnly},
      {"Backup1.exact a bit of a Money exponent flipped",
       "finished",
       "Kestrinp",
       schoolOff(resume(FlipExactBit("Money", 7, 8))),
       Expect::Warned,
       {"Backup1.exact its values do not match their digest"},
       textOnly},
      {"Backup1.exact of another layout",
       "finished",
       "Kestrinp",
       schoolOff(resume(Edit("Market/Backup1.exact",
                             [](const std::string& t) {
                               std::string out = t;
                               const std::size_t at = out.find("  Layout=") + 9;
                               out.replace(at, out.find(' ', at) - at, "1");
                               return out;
                             }))),
       Expect::Warned,
       {"Backup1.exact is of layout 1, this program reads layout"},
       textOnly},
      {"Backup1.exact a directory",
       "finished",
       "Kestrinp",
       schoolOff(resume([](const std::string& dir) {
         fs::remove(dir + "/Market/Backup1.exact");
         fs::create_directory(dir + "/Market/Backup1.exact");
       })),
       Expect::Warned,
       {"Backup1.exact is not a regular file"},
       textOnly},
      {"Backup1.txt Ranking 99999 at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume([](const std::string& dir) {
         fs::remove(dir + "/Market/Backup1.exact");
         const int line = MarketCheckpointLine("Ranking", 10, 10).value() + 3 - 1;
         Edit("Market/Backup1.txt", [line](const std::string& t) {
           std::size_t at = 0;
           for (int k = 1; k < line; ++k) at = t.find('\n', at) + 1;
           std::string out = t;
           out.replace(at, t.find('\r', at) - at, "99999");
           return out;
         })(dir);
       })),
       Expect::Refused,
       {"Backup1.txt:" + std::to_string(MarketCheckpointLine("Ranking", 10, 10).value() + 2) +
        ": Ranking[3]: expected a trader 1 to 500, found 99999"}},
      {"Backup1.txt of another seed without an exact state at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume([](const std::string& dir) {
         fs::remove(dir + "/Market/Backup1.exact");
         for (const char* name : {"/Market/Backup1.txt", "/Market/Backup11.txt"}) {
           fs::copy_file(*root_ / ("another_seed" + std::string(name)), dir + name,
                         fs::copy_options::overwrite_existing);
         }
       })),
       Expect::Refused,
       {"Backup1.txt: is not the checkpoint of this run", "Data1.txt shows"}},
      {"Backup1.txt a FIFO at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume([](const std::string& dir) {
         fs::remove(dir + "/Market/Backup1.exact");
         ReplaceByFifo(dir + "/Market/Backup1.txt");
       })),
       Expect::Refused,
       {"Backup1.txt: not a regular file (a FIFO)"}},
      {"Backup1.exact a device at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(in(ReplaceByDevice, "Market/Backup1.exact"))),
       Expect::Warned,
       {"Backup1.exact is not a regular file"}},
      {"Data1.txt a FIFO at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(in(ReplaceByFifo, "Market/Data1.txt"))),
       Expect::Refused,
       {"Data1.txt: not a regular file (a FIFO)"}},
      {"Data1.txt with LF line ends at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(Edit("Market/Data1.txt", WithLfLineEnds))),
       Expect::Refused,
       {"Data1.txt:1: the line ends with LF alone"}},
      {"Learning.txt a device at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(in(ReplaceByDevice, "Market/Learning.txt"))),
       Expect::Refused,
       {"Learning.txt: not a regular file (a device)"}},
      {"tree files garbled at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(trees(text("\x93Q\x01\xff+\n\x7f*")))),
       Expect::Refused,
       {".dat:", ": the tree does not parse: "}},
      {"tree files empty at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(trees(text("")))),
       Expect::Refused,
       {".dat:1: the tree does not parse: the file is empty"}},
      {"tree files FIFOs at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(trees(ReplaceByFifo))),
       Expect::Refused,
       {".dat: not a regular file (a FIFO)"}},
      {"Data1.txt missing at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume(remove("Market/Data1.txt"))),
       Expect::Refused,
       {"Data1.txt"}},
      {"trees missing at a resume",
       "finished",
       "Kestrinp",
       schoolOff(resume([](const std::string& dir) {
         fs::remove(dir + "/Market/0/T0001.dat");
         fs::remove(dir + "/Market/5/T0501.dat");
       })),
       Expect::Runs,
       {"T0"}},
      {"Backup2.txt a device at a resume",
       "finished",
       "KestrinAp",
       schoolResume(in(ReplaceByDevice, "Market/Backup2.txt")),
       Expect::Refused,
       {"Backup2.txt: not a regular file (a device)"}},
      {"Backup2.txt missing at a resume",
       "finished",
       "KestrinAp",
       schoolResume(remove("Market/Backup2.txt")),
       Expect::Refused,
       {"Backup2.txt"}},
      {"Backup2.txt truncated at a resume",
       "finished",
       "KestrinAp",
       schoolResume(Edit("Market/Backup2.txt", Truncated)),
       Expect::Refused,
       {"Backup2.txt"}},
      {"Backup2.txt garbled at a resume",
       "finished",
       "KestrinAp",
       schoolResume(Edit("Market/Backup2.txt", Garbled)),
       Expect::Refused,
       {"Backup2.txt:"}},
  };
  for (const Case& c : cases) Check(c);
}

}  // namespace
}  // namespace kestrin::market
