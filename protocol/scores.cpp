/*
 * Converts between the score table in memory and the text of the scores file. Writing formats all
 * the scores before the file is touched; reading loads the whole text and hands it to ParseScores,
 * which fills the table in order and stops at the first bad entry with an IoError.
 */
#include "protocol/scores.h"

#include <algorithm>

#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/number_reader.h"

namespace kestrin::protocol {

std::string FormatScores(const ScoreTable& scores) {
  std::string out;
  // 23 characters a score plus CR LF make 25 bytes a line, 12500 for 500 scores.
  out.reserve(kScoreCount * 25);
  for (int k = 1; k <= kScoreCount; ++k) {
    AppendScientific(out, scores[k]);
    out += "\r\n";
  }
  return out;
}

void WriteScores(const std::string& path, const ScoreTable& scores) {
  WriteFileAtomically(path, FormatScores(scores));
}

void ReadScores(const std::string& path, ScoreTable& scores) {
  std::string text;
  try {
    text = ReadWholeFile(path, kScoresFileLimit);
  } catch (const IoError& error) {
    throw IoError(std::string(error.what()) +
                  " (the school ended its generation without writing its scores)");
  }
  ParseScores(path, std::move(text), scores);
}

void ParseScores(const std::string& name, std::string text, ScoreTable& scores) {
  NumberReader reader(name, std::move(text));
  // Takes the number of the score that is due, so k = 124 gives "123 of the 500 scores".
  const auto held = [](int k) {
    return std::to_string(k - 1) + " of the " + std::to_string(kScoreCount) + " scores";
  };
  for (int k = 1; k <= kScoreCount; ++k) {
    if (!reader.HasToken()) {
      // The line after the last one: where the next score was due.
      const auto lines = std::count(reader.text().begin(), reader.text().end(), '\n') + 1;
      throw IoError(name + ":" + std::to_string(lines) + ": the file ends after " + held(k));
    }
    try {
      scores[k] = reader.ReadNumber();
    } catch (const IoError& error) {
      throw IoError(std::string(error.what()) + " (after " + held(k) + ")");
    }
    // A score is a sum of absolute errors; a negative one would rank its
    // model above every working model.
    if (scores[k] < 0) {
      throw IoError(name + ":" + std::to_string(reader.line()) + ": score " + std::to_string(k) +
                    " is negative (" + FormatGeneral(scores[k]) +
                    "); a score is a sum of absolute errors");
    }
    // Without this, a second token on line k would be taken as score k + 1.
    reader.SkipLine();
  }
}

}  // namespace kestrin::protocol
