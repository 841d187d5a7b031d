// The scores file "Mape.txt": the school's scores of its 500 models, which the
// market reads after each generation the school has finished. The school
// writes it (WriteScores) and the market reads it (ReadScores); the format
// lives here, and only here.
//
// Format: 500 lines, line k the score of model k in the 23-character
// scientific form, each line ending with CR LF.
//
// The school replaces the file atomically, and always before it deletes the
// signal file of the generation; the market reads it only once that signal
// file is gone. A file the market cannot read whole is therefore never "not
// yet written": it is an error, and the generation fails naming it:
//   - a file that cannot be opened or read: IoError naming the file and why,
//     for example "Market/Mape.txt: cannot open for reading: No such file or
//     directory (the school ended its generation without writing its scores)";
//   - a file that ends before its 500th score: IoError naming the file, the
//     line where the next score was due and how many it held, for example
//     "Market/Mape.txt:124: the file ends after 123 of the 500 scores";
//   - a token that is not a number: IoError naming the file and the line and
//     how many scores came before it, for example
//     "Market/Mape.txt:2: expected a number, found 'abc' (after 1 of the 500 scores)";
//   - a negative score (a score is a sum of absolute errors): IoError naming
//     the file, the line and the score, for example
//     "Market/Mape.txt:7: score 7 is negative (-0.5); a score is a sum of ...".
// Only the first token of each line is read; the rest of a line, and
// anything after the 500th line, is ignored.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/files.h"

namespace kestrin::protocol {

inline constexpr std::string_view kScoresFileName = "Mape.txt";
inline constexpr int kScoreCount = 500;
// "Mape.txt" holds one score a line.
inline constexpr ReadLimit kScoresFileLimit{kScoreCount * kNumberLineBytes, "a scores file"};

// Scores[1..500]; index 0 is unused.
using ScoreTable = std::array<long double, kScoreCount + 1>;

// The text of the file.
[[nodiscard]] std::string FormatScores(const ScoreTable& scores);

// Replaces the file at path atomically with FormatScores. Throws IoError.
void WriteScores(const std::string& path, const ScoreTable& scores);

// Reads the file at path into scores[1..500], as the contract above says:
// once, without waiting. Throws IoError; scores may then be partly written.
void ReadScores(const std::string& path, ScoreTable& scores);

// The same from the text of such a file, read from elsewhere (name names it
// in errors).
void ParseScores(const std::string& name, std::string text, ScoreTable& scores);

}  // namespace kestrin::protocol
