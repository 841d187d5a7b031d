// Test code only: a small market run directory in a temporary directory,
// with the reference settings (500 traders), a fixed Seed and a few hundred
// dividends, and helpers to read what a run left in it.
#pragma once

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/ini.h"
#include "common/test_files.h"
#include "protocol/run_comparison.h"
#include "protocol/test_harness.h"

namespace kestrin::testing {

struct RunDirOptions {
  int Gen_No = 10;
  int G_Gap = 20;
  int LibraryProb = 0;
  std::string Seed = "4242";
  // Directory of the settings' relative paths; empty gives relative paths
  // (a program that runs in the directory), the directory itself gives
  // absolute ones (a driver run in-process from elsewhere).
  bool absolutePaths = false;
  int dividends = 600;
};

// Writes Kestrin.ini, Data.txt, DimA.txt, DimB.txt, DimC.txt and
// Market/Dstar.txt into dir (which exists). The market starts at its
// equilibrium price 80 with dividends around 10.
inline void WriteRunDir(const std::string& dir, const RunDirOptions& o = {}) {
  namespace fs = std::filesystem;
  const std::string base = o.absolutePaths ? dir + "/" : std::string();
  fs::create_directories(dir + "/Market");
  fs::create_directories(dir + "/School");
  const auto dividend = [](int k) {  // deterministic, spread like N(10, 4)
    return std::round((10.0 + 2.0 * std::sin(1.7 * k) + 0.8 * std::cos(0.37 * k * k)) * 1000) /
           1000;
  };
  std::string dstar;
  for (int k = 1; k <= o.dividends; ++k) dstar += FormatFixed(dividend(k + 200), 0, 3) + "\r\n";
  WriteText(dir + "/Market/Dstar.txt", dstar);
  std::string a, b;
  for (int i = 1; i <= 111; ++i) {
    a += FormatScientific(80 + dividend(i)) + "\r\n";
    b += FormatScientific(80) + "\r\n";
  }
  WriteText(dir + "/DimA.txt", a);
  WriteText(dir + "/DimB.txt", b);
  WriteText(dir + "/DimC.txt", a);
  std::string x, y;
  for (int k = 0; k < 10; ++k) {
    x += FormatFixed(80, 7, 3) + "  ";
    y += FormatFixed(80 + dividend(111 - k), 7, 3) + "  ";
  }
  WriteText(dir + "/Data.txt", x + "\r\n" + y);

  WriteText(dir + "/Kestrin.ini", MarketIniText({.Gen_No = o.Gen_No,
                                                 .G_Gap = o.G_Gap,
                                                 .LibraryProb = o.LibraryProb,
                                                 .Seed = o.Seed,
                                                 .base = base}));
}

inline std::string Flag(const std::string& dir, const std::string& key) {
  return ReadIniString("Common", key, dir + "/Kestrin.ini");
}

// The generation numbers of the rows of Data1.txt (the header skipped).
inline std::vector<int> RowGenerations(const std::string& data1Text) {
  std::vector<int> gens;
  const auto lines = Lines(data1Text);
  for (std::size_t i = 1; i < lines.size(); ++i) gens.push_back(std::stoi(lines[i].substr(0, 5)));
  return gens;
}

// Every regular file under dir with its content, by relative path; but the
// run manifest, which records where and when the run ran, and the run locks,
// which name the process that held them last.
inline std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().filename() == "Manifest.json" || entry.path().extension() == ".lock") continue;
    if (entry.is_regular_file() && !entry.is_symlink()) {
      files[std::filesystem::relative(entry.path(), dir).string()] =
          ReadText(entry.path().string());
    }
  }
  return files;
}

// FilesUnder without what differs between any two runs of the same
// settings (protocol/run_comparison.h): what carries the run's identity,
// which every fresh start draws anew, and the outputs of earlier runs.
inline std::map<std::string, std::string> RunOutputs(const std::string& dir) {
  std::map<std::string, std::string> files = FilesUnder(dir);
  std::erase_if(files, [](const auto& file) {
    return protocol::IsLeftOutOfComparison(file.first, protocol::Comparison::TwoRuns);
  });
  return files;
}

// RunOutputs without, in addition, what a stop or a kill and the resume
// that follows change (protocol/run_comparison.h): what a run straight
// through and one resumed have in common, byte for byte.
inline std::map<std::string, std::string> ResumedRunOutputs(const std::string& dir) {
  std::map<std::string, std::string> files = FilesUnder(dir);
  std::erase_if(files, [](const auto& file) {
    return protocol::IsLeftOutOfComparison(file.first, protocol::Comparison::AfterAResume);
  });
  return files;
}

}  // namespace kestrin::testing
