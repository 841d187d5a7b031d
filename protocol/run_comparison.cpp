/*
 * Keeps one table of file patterns and answers from it both ways: IsLeftOutOfComparison asks each
 * entry's matcher about a path, and LeftOutOfComparisonTable prints the same entries as Markdown.
 * A new entry therefore changes the comparison and the expected README table together. Entries are
 * independent, so their order matters only for the printed table.
 */
#include "protocol/run_comparison.h"

#include <array>

#include "common/files.h"

namespace kestrin::protocol {
namespace {

// Returns the part after the last "/", or the whole path when there is none. The result is a view
// into the caller's text and must not outlive it.
std::string_view FileName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The matchers capture nothing, so they convert to the plain function pointers of LeftOutFile and
// the table can be built at compile time.
constexpr std::array kLeftOut = {
    LeftOutFile{
        "`Kestrin.ini`",
        [](std::string_view path) { return FileName(path) == "Kestrin.ini"; },
        Comparison::TwoRuns,
        "holds `Run`, the run's identity, which every fresh start draws anew",
    },
    LeftOutFile{
        "`*.exact`, `*.exact.spare`",
        [](std::string_view path) {
          // A test of the ending covers the file in whatever directory it stands, such as
          // Market/Backup1.exact.
          return path.ends_with(".exact") || path.ends_with(".exact.spare");
        },
        Comparison::TwoRuns,
        "the exact states carry the run's identity",
    },
    LeftOutFile{
        "`Manifest.json`",
        [](std::string_view path) { return FileName(path) == "Manifest.json"; },
        Comparison::TwoRuns,
        "records where, when and with which build the run ran",
    },
    LeftOutFile{
        "`Kestrinp.lock`, `KestrinAp.lock`",
        [](std::string_view path) { return path.ends_with(".lock"); },
        Comparison::TwoRuns,
        "name the process that held them last",
    },
    LeftOutFile{
        "`Earlier/`",
        [](std::string_view path) { return path.starts_with("Earlier/"); },
        Comparison::TwoRuns,
        "the outputs of earlier runs of the directory, moved there by a fresh start",
    },
    LeftOutFile{
        "`Backup1.txt`, `Backup11.txt`",
        [](std::string_view path) {
          // The full name is compared, since a test for the beginning "Backup1" would also take in
          // names such as Backup12.txt.
          const std::string_view name = FileName(path);
          return name == "Backup1.txt" || name == "Backup11.txt";
        },
        Comparison::AfterAResume,
        "the market's checkpoints hold `MsgCount`, the count of the messages since the last "
        "start, which starts again at 1 at every resume",
    },
    LeftOutFile{
        "`*.log`",
        [](std::string_view path) { return path.ends_with(".log"); },
        Comparison::AfterAResume,
        "the messages of every start",
    },
    LeftOutFile{
        "`.<name>.tmp<pid>-<n>`",
        [](std::string_view path) { return TemporaryFileWriter(FileName(path)).has_value(); },
        Comparison::AfterAResume,
        "the temporary file of a write that a kill cut short (a start removes those it finds "
        "where it writes)",
    },
};

std::string_view ComparisonText(Comparison comparison) {
  return comparison == Comparison::TwoRuns ? "any two runs" : "a resumed run";
}

}  // namespace

// The span points at a constant that lives as long as the program, so callers may keep it.
std::span<const LeftOutFile> LeftOutFiles() { return kLeftOut; }

bool IsLeftOutOfComparison(std::string_view path, Comparison comparison) {
  for (const LeftOutFile& file : kLeftOut) {
    // Relies on TwoRuns being declared before AfterAResume: an entry from TwoRuns applies to both
    // comparisons, while a log, from AfterAResume, is still compared between two straight runs.
    if (file.from <= comparison && file.matches(path)) return true;
  }
  return false;
}

std::string LeftOutOfComparisonTable() {
  std::string text = "| Files | Left out when comparing | Why |\n|---|---|---|\n";
  for (const LeftOutFile& file : kLeftOut) {
    // The texts go in as they are, so a "|" inside shown or why would split the cell.
    text += "| ";
    text += file.shown;
    text += " | ";
    text += ComparisonText(file.from);
    text += " | ";
    text += file.why;
    text += " |\n";
  }
  return text;
}

}  // namespace kestrin::protocol
