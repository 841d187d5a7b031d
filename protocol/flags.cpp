/*
 * Turns control flags into keys of one settings section and reads or writes their text there.
 * FlagName is the one place that maps a flag to its key, and the FlagFile methods here go through
 * it. IsSet compares the stored text, while Number converts it and so can throw. FlagStateTable
 * works on constants alone and touches no file.
 */
#include "protocol/flags.h"

#include <vector>

#include "common/convert.h"
#include "common/ini.h"

namespace kestrin::protocol {
namespace {

constexpr std::string_view kSection = "Common";

}  // namespace

std::string_view FlagName(ControlFlag flag) {
  switch (flag) {
    case ControlFlag::Running:
      return "Running";
    case ControlFlag::Exit:
      return "Exit";
    case ControlFlag::Stop_No:
      return "Stop_No";
    case ControlFlag::No_Memory:
      return "No_Memory";
    case ControlFlag::Agreed:
      return "Agreed";
  }
  return {};
}

void FlagFile::Set(ControlFlag flag) const { WriteIniString(kSection, FlagName(flag), "1", path_); }

void FlagFile::Clear(ControlFlag flag) const {
  WriteIniString(kSection, FlagName(flag), "0", path_);
}

void FlagFile::Write(ControlFlag flag, std::int32_t value) const {
  WriteIniString(kSection, FlagName(flag), std::to_string(value), path_);
}

// The keys hold views into values, so all the strings are built first: growing the vector later
// would move them and leave the views dangling.
void FlagFile::Write(std::initializer_list<std::pair<ControlFlag, std::int32_t>> flags) const {
  std::vector<std::string> values;
  std::vector<std::pair<std::string_view, std::string_view>> keys;
  values.reserve(flags.size());
  for (const auto& [flag, value] : flags) values.push_back(std::to_string(value));
  for (std::size_t i = 0; i < flags.size(); ++i)
    keys.emplace_back(FlagName(flags.begin()[i].first), values[i]);
  WriteIniStrings(kSection, keys, path_);
}

std::string FlagFile::Text(ControlFlag flag) const {
  return ReadIniString(kSection, FlagName(flag), path_);
}

bool FlagFile::IsSet(ControlFlag flag) const { return Text(flag) == "1"; }

std::int32_t FlagFile::Number(ControlFlag flag) const {
  return ReadLenientInteger(FlagName(flag), path_);
}

// A stored "12" converts as "012", which is 12, and an empty text converts as "0".
std::int32_t ReadLenientInteger(std::string_view key, const std::string& iniPath) {
  // The "0" in front makes an empty or missing value read as 0.
  return ToInteger("0" + ReadIniString(kSection, key, iniPath), key, iniPath);
}

std::string FlagStateTable() {
  std::string text =
      "| `Running` | `Exit` | `Stop_No` | `No_Memory` | State |\n|---|---|---|---|---|\n";
  for (const FlagState& s : kMarketFlagStates) {
    // The order of the cells must match the columns of the header row above.
    for (std::string_view cell : {s.Running, s.Exit, s.Stop_No, s.No_Memory, s.state}) {
      text += "| ";
      text += cell;
      text += ' ';
    }
    text += "|\n";
  }
  return text;
}

}  // namespace kestrin::protocol
