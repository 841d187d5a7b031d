// The control flags: the keys of section Common through which the programs of
// one run directory tell each other (and the watchdog) what state the run is
// in. Kestrin.ini holds all four; KestrinA.ini holds Running and Stop_No.
//
// Every access goes through FlagFile, so each flag name is written once, here.
// A flag is the text "0" or "1", except Stop_No, a generation counter. Each
// write replaces the settings file atomically (WriteIniString), so a reader
// sees either the old value or the new one; two writes are two steps, and the
// order of a program's writes is part of what the others may observe.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kestrin::protocol {

// The names of the two settings files in a run directory.
inline constexpr std::string_view kMarketSettingsFile = "Kestrin.ini";
inline constexpr std::string_view kSchoolSettingsFile = "KestrinA.ini";

enum class ControlFlag {
  Running,    // 1 while the program runs
  Exit,       // 1 asks both programs to stop (Kestrin.ini only)
  Stop_No,    // the generation counter at the last checkpoint; 0: next start is fresh
  No_Memory,  // 1 after an orderly stop (Kestrin.ini only)
  Agreed,     // 1 once the school found at its start that its generation fits
              // its market's (KestrinA.ini only; the market writes 0 before
              // it starts the school, protocol/pair_start.h)
};

// The key of a flag in section Common: "Running", "Exit", "Stop_No",
// "No_Memory", "Agreed".
[[nodiscard]] std::string_view FlagName(ControlFlag flag);

// The control flags of one settings file.
class FlagFile {
 public:
  explicit FlagFile(std::string path) : path_(std::move(path)) {}

  // Write "1", "0", or a counter. Throw IoError naming the file.
  void Set(ControlFlag flag) const;
  void Clear(ControlFlag flag) const;
  void Write(ControlFlag flag, std::int32_t value) const;
  // Writes several flags in one replace of the file: a reader, and a kill at
  // any instant, see all of the new values or none of them.
  void Write(std::initializer_list<std::pair<ControlFlag, std::int32_t>> flags) const;

  // The text as stored (a missing file or key gives the empty text).
  [[nodiscard]] std::string Text(ControlFlag flag) const;
  // True when the text is exactly "1".
  [[nodiscard]] bool IsSet(ControlFlag flag) const;
  // The value read leniently, as the watchdog reads it: "0" is put in front
  // of the text before it converts, so a missing file, key or empty value is
  // 0. Throws ConversionError naming the key and the file for any other text
  // that is not an integer.
  [[nodiscard]] std::int32_t Number(ControlFlag flag) const;

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A key of section Common read as FlagFile::Number reads a flag.
[[nodiscard]] std::int32_t ReadLenientInteger(std::string_view key, const std::string& iniPath);

// What Kestrin.ini shows, state by state. The README's table is
// FlagStateTable() word for word (a test holds the two together).
struct FlagState {
  std::string_view Running, Exit, Stop_No, No_Memory;
  std::string_view state;
};
inline constexpr std::array<FlagState, 6> kMarketFlagStates = {{
    {"0", "0", "0", "0", "prepared; the next start is a fresh run"},
    {"1", "0", "k", "0 (1 after a restart without the school)",
     "`Kestrinp` running (it holds `Kestrinp.lock`)"},
    {"1", "any", "k > 0", "any",
     "killed: no process holds `Kestrinp.lock`; the watchdog restarts it"},
    {"0", "0", "0", "any", "finished normally"},
    {"0", "1", "k > 0", "1", "stopped in order; the watchdog restarts it"},
    {"0", "1", "k > 0", "0", "stopped by a failure (of the market or the school); no restart"},
}};

// kMarketFlagStates as a Markdown table, a header row first, each row ending
// with "\n".
[[nodiscard]] std::string FlagStateTable();

}  // namespace kestrin::protocol
