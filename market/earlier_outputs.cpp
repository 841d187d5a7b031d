#include "market/earlier_outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "protocol/flags.h"
#include "protocol/manifest.h"

namespace kestrin::market {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEarlierDir = "Earlier";
// In kEarlierDir while a move is in progress: the name of its directory.
constexpr std::string_view kMoveMarker = ".moving";
constexpr ReadLimit kMarkerLimit{256, "a move marker"};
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

bool IsSafeName(std::string_view name) {
  if (!name.starts_with("run-")) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// The directory of the move that a start before this one left half done,
// as its marker names it. A marker that is not a regular file holding a
// short safe name and a line end (one that a kill cut short) is no marker:
// it is written before the move's directory is made.
std::optional<std::string> MoveInProgress(const fs::path& earlier) {
  const fs::path marker = earlier / kMoveMarker;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(marker, error);
  if (error || !fs::is_regular_file(status)) return std::nullopt;
  std::string name;
  try {
    name = ReadWholeFile(marker.string(), kMarkerLimit);
  } catch (const IoError&) {
    return std::nullopt;
  }
  if (!name.ends_with('\n')) return std::nullopt;
  name.pop_back();
  if (!IsSafeName(name)) return std::nullopt;
  return name;
}

// The marker of the move into name, written in place (it is read only with
// its line end) and never through a link.
void WriteMoveMarker(const fs::path& earlier, const std::string& name) {
  const fs::path marker = earlier / kMoveMarker;
  std::error_code error;
  fs::create_directories(earlier, error);
  if (!error) fs::remove(marker, error);
  const std::string text = name + "\n";
  int fd = -1;
  if (!error) {
    do {
      fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
  }
  const bool written =
      fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int writeError = error ? error.value() : (errno != 0 ? errno : ENOSPC);
  if (fd >= 0) ::close(fd);
  if (!written) {
    ThrowFileError(marker.string() +
                       ": cannot write the marker of the move of the earlier run's "
                       "outputs; the new run has not started",
                   writeError);
  }
}

void Move(const fs::path& from, const fs::path& to) {
  std::error_code error;
  // Already there: moved by the start before, which then made it anew.
  if (fs::exists(fs::symlink_status(to, error))) return;
  fs::create_directories(to.parent_path(), error);
  if (!error) fs::rename(from, to, error);
  if (error) {
    throw IoError(from.string() + ": cannot move the earlier run's output to " + to.string() +
                  ": " + error.message() +
                  "; the new run has not started: move or remove it by hand, and the next start "
                  "goes on with the move");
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

void CheckEarlierOutputsCanMove(const OutputPlaces& places) {
  if (!HoldsEarlierOutputs(places)) return;
  const fs::path earlier = RunDir(places) / kEarlierDir;
  std::error_code error;
  const fs::file_status status = fs::status(earlier, error);
  if (!fs::exists(status) || fs::is_directory(status)) return;
  throw IoError(earlier.string() +
                ": is not a directory, so the outputs of the earlier run in this directory "
                "cannot be moved into it; nothing was written: rename or remove it and start "
                "again");
}

void EndEarlierMove(const std::string& runDir) {
  const fs::path marker = fs::path(runDir) / kEarlierDir / kMoveMarker;
  std::error_code error;
  fs::remove(marker, error);
  if (error) throw IoError(marker.string() + ": cannot remove: " + error.message());
}

std::optional<std::string> MoveEarlierOutputs(const OutputPlaces& places,
                                              const std::string& earlierRun) {
  const fs::path runDir = RunDir(places);
  const fs::path earlier = runDir / kEarlierDir;
  const std::optional<std::string> goingOn = MoveInProgress(earlier);
  // A marker whose directory was never made belongs to a move that had not
  // begun: with nothing to move there is nothing to go on with.
  std::error_code error;
  const bool begun = goingOn && fs::is_directory(fs::symlink_status(earlier / *goingOn, error));
  if (!begun && !HoldsEarlierOutputs(places)) return std::nullopt;
  const fs::path tree1 = Resolve(places, places.treePath1);

  std::string dirName = goingOn.value_or(SafeName(earlierRun));
  for (int k = 2; !goingOn && fs::exists(earlier / dirName); ++k) {
    dirName = SafeName(earlierRun) + "-" + std::to_string(k);
  }
  const std::string name = std::string(kEarlierDir) + "/" + dirName;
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

  if (!goingOn) WriteMoveMarker(earlier, dirName);
  fs::create_directories(target, error);
  if (error) {
    throw IoError(target.string() + ": cannot make the directory for the earlier run's outputs: " +
                  error.message() + "; the new run has not started");
  }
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
