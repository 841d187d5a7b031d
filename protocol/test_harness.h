// Test code only: the harness of the tests that run the real programs on a
// small run directory. It starts a program with its output redirected, waits
// for it (or for a condition) with a time-out, finds the processes of a run
// directory, and writes the two settings files from the templates that
// tools/make_example.py fills too (tools/kestrin/settings/*.ini.in).
//
// Every wait ends after kTimeout, and a Process still running when it goes is
// killed by its id, so a test that fails never leaves a program behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/test_files.h"

extern char** environ;

namespace kestrin::testing {

// Any wait longer than this is taken for a hang.
inline constexpr std::chrono::seconds kTimeout{60};

// Polls pred every 2 ms until it holds; false after timeout.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::steady_clock::duration timeout = kTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// from, from + 1, ..., to.
inline std::vector<int> Range(int from, int to) {
  std::vector<int> v;
  for (int k = from; k <= to; ++k) v.push_back(k);
  return v;
}

// The CR LF lines of a text (a last line without its line end included).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find("\r\n", begin);
    if (end == std::string::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 2;
  }
  return lines;
}

// The generation of a checkpoint file (its first line "GEN=n  ..."); -1 when
// the file does not start so.
inline int CheckpointGen(const std::string& path) {
  const std::vector<std::string> lines = Lines(ReadText(path));
  if (lines.empty() || lines[0].rfind("GEN=", 0) != 0) return -1;
  return std::atoi(lines[0].c_str() + 4);
}

// A program started by a test.
class Process {
 public:
  Process() = default;
  ~Process() { (void)Kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts program (argv[0] is its path, as ExeDir is found from it) with its
  // standard output appended to out, and its standard error written afresh
  // to err, or appended to out as well when err is empty. Throws
  // std::runtime_error when it cannot be started.
  void Start(const std::string& program, const std::string& out, const std::string& err = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err.empty()) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const int error = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + program);
    }
  }

  // Waits for the program to end: its exit status, 128 + n after signal n.
  // nullopt when it did not end within timeout; it is killed then.
  std::optional<int> Wait(std::chrono::steady_clock::duration timeout = kTimeout) {
    int status = 0;
    const bool ended =
        WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!ended) (void)Kill();
    pid_ = -1;
    if (!ended) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Kills the program, if it was started, and reaps it. Returns how it ended,
  // as Wait does: 128 + SIGKILL, or its own exit status when it had ended
  // before the kill; nullopt when nothing was started.
  std::optional<int> Kill() {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// How a process belongs to a run directory: it works there (each program
// makes its ExeDir the current directory), or its program file lies there
// (programs copied into the directory, seen from the moment they start).
enum class Belongs { WorkingDirectory, ProgramFile };

// The ids of the live processes of a run directory, except one.
inline std::vector<pid_t> ProcessesOf(const std::string& dir, Belongs belongs, pid_t except = -1) {
  namespace fs = std::filesystem;
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == except) continue;
    std::error_code error;
    const fs::path link =
        fs::path("/proc") / entry->d_name / (belongs == Belongs::ProgramFile ? "exe" : "cwd");
    const fs::path target = fs::read_symlink(link, error);
    if (error) continue;  // gone, a zombie, or not ours to look at
    const fs::path place = belongs == Belongs::ProgramFile ? target.parent_path() : target;
    if (place == fs::path(dir)) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

// Kills every process of a run directory by its id and waits until none is left.
inline void KillProcessesOf(const std::string& dir, Belongs belongs, pid_t except = -1) {
  for (pid_t pid : ProcessesOf(dir, belongs, except)) ::kill(pid, SIGKILL);
  (void)WaitUntil([&] { return ProcessesOf(dir, belongs, except).empty(); });
}

// A settings file from its template in tools/kestrin/settings (name + ".in"), each
// "{key}" replaced by its value. Throws std::runtime_error for a template
// that is missing or a placeholder left without a value.
inline std::string SettingsText(const std::string& name,
                                const std::map<std::string, std::string>& values) {
  const std::string path =
      std::string(KESTRIN_SOURCE_DIR) + "/tools/kestrin/settings/" + name + ".in";
  std::string text = ReadText(path);
  if (text.empty()) throw std::runtime_error(path + ": missing or empty");
  for (const auto& [key, value] : values) {
    const std::string placeholder = "{" + key + "}";
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  if (const std::size_t open = text.find('{'); open != std::string::npos) {
    throw std::runtime_error(path + ": no value for " +
                             text.substr(open, text.find('}', open) - open + 1));
  }
  return text;
}

// Kestrin.ini: the reference settings with these values. base is put in
// front of every path (empty: relative to the run directory).
struct MarketIniOptions {
  int Gen_No = 10;
  int G_Gap = 20;
  int LibraryProb = 0;
  std::string Seed = "4242";
  std::string base;
};
inline std::string MarketIniText(const MarketIniOptions& o) {
  return SettingsText("Kestrin.ini", {{"gen_no", std::to_string(o.Gen_No)},
                                      {"g_gap", std::to_string(o.G_Gap)},
                                      {"library_prob", std::to_string(o.LibraryProb)},
                                      {"seed", o.Seed},
                                      {"base", o.base},
                                      {"port", ""}});  // no live page
}

// KestrinA.ini: the reference settings with these values, paths relative.
struct SchoolIniOptions {
  int Gen_No = 10;
  int G_Gap = 20;
  int TryNo = 5;
  std::string Seed = "4242";
};
inline std::string SchoolIniText(const SchoolIniOptions& o) {
  return SettingsText("KestrinA.ini", {{"gen_no", std::to_string(o.Gen_No)},
                                       {"g_gap", std::to_string(o.G_Gap)},
                                       {"try_no", std::to_string(o.TryNo)},
                                       {"seed", o.Seed},
                                       {"base", ""}});
}

}  // namespace kestrin::testing
