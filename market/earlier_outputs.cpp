#include "market/earlier_outputs.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "protocol/flags.h"
#include "protocol/manifest.h"

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEarlierDir = "Earlier";
constexpr std::array<std::string_view, 9> kTreePath1Files = {
    "Data2.txt",     "Learning.txt", "Mape.txt",     "Backup1.txt",  "Backup11.txt",
    "Backup1.exact", "Backup2.txt",  "Backup22.txt", "Backup2.exact"};

fs::path RunDir(const OutputPlaces& places) {
  fs::path dir = fs::path(places.runDir).lexically_normal();
  return dir.has_filename() ? dir : dir.parent_path();
}

// A directory of the settings, absolute, without a trailing separator.
fs::path Resolve(const OutputPlaces& places, const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) p = RunDir(places) / p;
  p = p.lexically_normal();
  return p.has_filename() ? p : p.parent_path();
}

// Where the contents of dir go inside the earlier run's directory: its path
// relative to the run directory, or fallback for one outside it.
fs::path PlaceInside(const fs::path& runDir, const fs::path& dir, const fs::path& fallback) {
  const fs::path relative = dir.lexically_relative(runDir);
  if (relative.empty() || *relative.begin() == "..") return fallback;
  return relative == "." ? fs::path() : relative;
}

// Tree directory d of a tree path, absolute: the digit appended to the
// configured text, as the programs name it, so inside the directory when
// the text ends with a separator ("Market/" gives "Market/0") and beside it
// when not ("Mkt" gives "Mkt0").
fs::path TreeDirectory(const OutputPlaces& places, const std::string& treePath, int d) {
  return Resolve(places, treePath + std::to_string(d));
}

// The run identity as a directory name: it comes from Kestrin.ini, so
// anything but letters, digits, '-' and '_' (a separator, "..") is replaced.
std::string SafeName(const std::string& run) {
  if (run.empty()) return "run-unknown";
  std::string name = "run-";
  for (const char c : run) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    name += plain ? c : '_';
  }
  return name;
}

void Move(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directories(to.parent_path(), error);
  if (!error) fs::rename(from, to, error);
  if (error) {
    throw IoError(from.string() + ": cannot move the earlier run's output to " + to.string() +
                  ": " + error.message() +
                  "; nothing of the new run was written: move or remove it by hand");
  }
}

}  // namespace

bool HoldsEarlierOutputs(const OutputPlaces& places) {
  const std::string path = Resolve(places, places.treePath1) / "Data1.txt";
  if (!FileExists(path) && NotRegularFileText(path).empty()) return false;
  const std::string text = ReadWholeFile(path, kDataFileLimit);
  const std::size_t header = text.find('\n');
  if (header == std::string::npos) return false;
  const std::size_t rowEnd = text.find('\n', header + 1);
  if (rowEnd == std::string::npos) return false;
  return text.substr(header + 1, rowEnd - header - 1).find_first_not_of(" \r\t") !=
         std::string::npos;
}

std::optional<std::string> MoveEarlierOutputs(const OutputPlaces& places,
                                              const std::string& earlierRun) {
  if (!HoldsEarlierOutputs(places)) return std::nullopt;
  const fs::path runDir = RunDir(places);
  const fs::path tree1 = Resolve(places, places.treePath1);

  std::string name = std::string(kEarlierDir) + "/" + SafeName(earlierRun);
  for (int k = 2; fs::exists(runDir / name); ++k) {
    name = std::string(kEarlierDir) + "/" + SafeName(earlierRun) + "-" + std::to_string(k);
  }
  const fs::path target = runDir / name;
  const fs::path target1 = target / PlaceInside(runDir, tree1, "Tree_Path1");
  // A tree directory outside the run directory goes to Tree_Path1/ or
  // Tree_Path2/ under its own name.
  const auto treeTarget = [&](const fs::path& dir, std::string_view fallback) {
    return target / PlaceInside(runDir, dir, fs::path(fallback) / dir.filename());
  };

  std::vector<std::pair<fs::path, fs::path>> moves;
  const auto add = [&](const fs::path& from, const fs::path& to) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(from, error))) moves.emplace_back(from, to);
  };
  for (std::string_view file : kTreePath1Files) add(tree1 / file, target1 / file);
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(tree1, error)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with("Historyk.") || file.starts_with("History1."))
      add(entry.path(), target1 / file);
  }
  for (int d = 0; d <= 9; ++d) {
    const fs::path own = TreeDirectory(places, places.treePath1, d);
    const fs::path school = TreeDirectory(places, places.treePath2, d);
    add(own, treeTarget(own, "Tree_Path1"));
    // Both tree paths may name one directory.
    if (school != own) add(school, treeTarget(school, "Tree_Path2"));
  }
  add(runDir / std::string(protocol::kManifestFile), target / std::string(protocol::kManifestFile));
  add(tree1 / "Data1.txt", target1 / "Data1.txt");  // last: it marks the earlier run

  fs::create_directories(target, error);
  for (const std::string_view ini :
       {protocol::kMarketSettingsFile, protocol::kSchoolSettingsFile}) {
    // A record of what produced the outputs; a copy that fails is no reason
    // to stop.
    std::error_code ignored;
    if (fs::exists(runDir / ini, ignored)) fs::copy_file(runDir / ini, target / ini, ignored);
  }
  for (const auto& [from, to] : moves) Move(from, to);
  return name + "/";
}

}  // namespace kestrin::market
