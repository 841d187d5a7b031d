#include "protocol/scores.h"

#include "common/errors.h"
#include "common/files.h"
#include "common/format.h"
#include "common/number_reader.h"
#include "common/platform.h"

namespace kestrin::protocol {
namespace {

constexpr int kRetryMs = 3;

}  // namespace

std::string FormatScores(const ScoreTable& scores) {
  std::string out;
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

void ReadScores(const std::string& path, ScoreTable& scores, const std::function<void()>& pump) {
  std::string text;
  for (;;) {
    try {
      text = ReadWholeFile(path);
      break;
    } catch (const IoError&) {
      if (pump) pump();
      SleepMilliseconds(kRetryMs);
    }
  }
  ParseScores(path, std::move(text), scores);
}

void ParseScores(const std::string& name, std::string text, ScoreTable& scores) {
  NumberReader reader(name, std::move(text));
  for (int k = 1; k <= kScoreCount; ++k) {
    scores[k] = reader.ReadNumber();
    reader.SkipLine();
  }
}

}  // namespace kestrin::protocol
