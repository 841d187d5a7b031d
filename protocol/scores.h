// The scores file "Mape.txt": the school's scores of its 500 models, which the
// market reads after each generation the school has finished. The school
// writes it (WriteScores) and the market reads it (ReadScores); the format
// lives here, and only here.
//
// Format: 500 lines, line k the score of model k in the 23-character
// scientific form, each line ending with CR LF.
//
// What a reader gets from a file that is not complete:
//   - a file that cannot be opened or read: ReadScores waits and tries again
//     (the school has not written it yet);
//   - a short file: the scores missing at its end read as 0, the best score
//     there is (the reader's NumberReader gives 0 at the end of a file);
//   - a token that is not a number: IoError naming the file and the line,
//     for example "Market/Mape.txt:2: expected a number, found 'abc'".
// Only the first token of each line is read; the rest of a line is ignored.
// The writer replaces the file atomically, so the market never sees a file
// that the school is writing.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace kestrin::protocol {

inline constexpr std::string_view kScoresFileName = "Mape.txt";
inline constexpr int kScoreCount = 500;

// Scores[1..500]; index 0 is unused.
using ScoreTable = std::array<long double, kScoreCount + 1>;

// The text of the file.
[[nodiscard]] std::string FormatScores(const ScoreTable& scores);

// Replaces the file at path atomically with FormatScores. Throws IoError.
void WriteScores(const std::string& path, const ScoreTable& scores);

// Reads the file at path into scores[1..500], as the contract above says.
// While it cannot be opened or read, calls pump (when given), sleeps a few
// milliseconds and tries again; there is no timeout.
void ReadScores(const std::string& path, ScoreTable& scores, const std::function<void()>& pump);

// The same from the text of such a file, read from elsewhere (name names it
// in errors).
void ParseScores(const std::string& name, std::string text, ScoreTable& scores);

}  // namespace kestrin::protocol
