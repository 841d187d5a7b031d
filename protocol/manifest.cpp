/*
 * Builds the JSON record of a run and reads back the few parts of it that a resume needs. Started,
 * Stopped, Finished and Failed set the state and pass through Record, which adds one event and has
 * Write replace the whole file. There is no JSON parser: the readers search for exact line
 * beginnings, so the layout Write produces is also the input format. The settings are listed anew
 * from both files at every write.
 */
#include "protocol/manifest.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <ctime>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/ini.h"
#include "common/seed_clock.h"
#include "common/version.h"
#include "protocol/schema.h"

namespace kestrin::protocol {
namespace {

// Write and the readers share these markers, so a change of spacing here also makes manifests
// already on disk unreadable to a resume. The newline and two blanks match only at the top level,
// as nested lines are indented further.
constexpr std::string_view kClockSeedLine = "\n  \"clock_seed\": ";
constexpr std::string_view kEventsOpen = "\n  \"events\": [\n";
constexpr std::string_view kEventsClose = "\n  ],\n";

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  std::array<char, 32> text{};
  std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text.data();
}

std::string HostName() {
  std::array<char, 256> name{};
  // One byte less than the array is offered, so the last byte stays zero and ends the text even if
  // the name is cut off.
  if (::gethostname(name.data(), name.size() - 1) != 0) return "unknown";
  return name.data();
}

std::string ReadManifestText(const std::string& path) {
  // Something else in its place is no manifest to replace silently.
  if (const std::string why = NotRegularFileText(path); !why.empty()) throw IoError(why);
  if (!FileExists(path)) return {};
  try {
    // A failed read counts as no manifest: the callers get the empty text and find no marker in
    // it.
    return ReadWholeFile(path, kManifestLimit);
  } catch (const std::exception&) {
    return {};
  }
}

// The event lines of an earlier manifest, or empty.
std::string EventLines(const std::string& text) {
  const std::size_t open = text.find(kEventsOpen);
  if (open == std::string::npos) return {};
  const std::size_t begin = open + kEventsOpen.size();
  // The closing marker starts with the newline after the last event, so the lines returned have no
  // trailing newline and Record can append its separator directly.
  const std::size_t end = text.find(kEventsClose, begin);
  if (end == std::string::npos || end <= begin) return {};
  return text.substr(begin, end - begin);
}

std::string TopLevelString(const std::string& text, std::string_view key) {
  // For the key started this looks for a new line, two blanks and "started": ", so the same word
  // inside an event or a setting does not match.
  const std::string marker = "\n  \"" + std::string(key) + "\": \"";
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + marker.size();
  const std::size_t end = text.find('"', begin);
  return end == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which bytes above 127 can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The sections of a settings file with their keys, in file order, each key
// once (its value as ReadIniString gives it).
struct Section {
  std::string name;
  std::vector<std::string> keys;
};

// Lists names only; the values are looked up later. Keys ahead of the first section header are
// skipped, as are lines without "=". Names that differ only in case count as one key, kept in its
// first spelling.
std::vector<Section> ListKeys(const std::string& path) {
  std::vector<Section> sections;
  if (!FileExists(path)) return sections;
  const std::string text = ReadWholeFile(path, kSettingsFileLimit);
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    // The last line may lack a newline; it then ends with the text, and begin moves past the end
    // and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == ';' || line[first] == '#') continue;
    line.erase(0, first);
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close != std::string::npos) sections.push_back({line.substr(1, close - 1), {}});
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || sections.empty()) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    auto& keys = sections.back().keys;
    bool seen = false;
    for (const std::string& k : keys) seen = seen || Lower(k) == Lower(key);
    if (!seen && !key.empty()) keys.push_back(key);
  }
  return sections;
}

// Fills two texts in one pass: the file's object goes to out, and each key without effect goes to
// noEffect, which Write carries over both files and places after the settings.
void AppendSettings(std::string& out, std::string& noEffect, const std::string& runDir,
                    std::string_view file) {
  const std::string path = runDir + std::string(file);
  const IniFile iniFile = file == IniFileName(IniFile::Market) ? IniFile::Market : IniFile::School;
  out += "    " + JsonString(file) + ": {";
  bool firstSection = true;
  for (const Section& section : ListKeys(path)) {
    out += firstSection ? "\n" : ",\n";
    firstSection = false;
    out += "      " + JsonString(section.name) + ": {";
    bool firstKey = true;
    for (const std::string& key : section.keys) {
      out += firstKey ? "" : ", ";
      firstKey = false;
      // The value comes from ReadIniString and not from the listed line, so the record shows what
      // a program reading the key would get.
      out += JsonString(key) + ": " + JsonString(ReadIniString(section.name, key, path));
      // Keys the programs read but whose value changes nothing in the run,
      // and keys no program reads at all.
      const SettingsKey* entry = FindSettingsKey(iniFile, section.name, key);
      std::string why;
      if (entry != nullptr && entry->effect == Effect::No) why = entry->why;
      // The schema's own reason comes first; this general one covers a key unknown to the schema
      // or listed there without readers.
      if (why.empty() && (entry == nullptr || entry->readers == kNoReader))
        why = "no program reads it";
      if (!why.empty()) {
        noEffect += noEffect.empty() ? "\n" : ",\n";
        noEffect += "    {\"file\": " + JsonString(file) +
                    ", \"section\": " + JsonString(section.name) + ", \"key\": " + JsonString(key) +
                    ", \"why\": " + JsonString(why) + "}";
      }
    }
    out += "}";
  }
  // A file that is missing or has no sections gives "{}" on one line.
  out += firstSection ? "}" : "\n    }";
}

}  // namespace

std::string_view StatusText(RunStatus status) {
  switch (status) {
    case RunStatus::Running:
      return "running";
    case RunStatus::Stopped:
      return "stopped";
    case RunStatus::Finished:
      return "finished";
    case RunStatus::Failed:
      return "failed";
  }
  return "running";
}

// Quotes, backslashes and control characters are escaped; other bytes, those of UTF-8 text
// included, pass unchanged.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20) {
      std::array<char, 8> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\u%04x", u);
      out += escaped.data();
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::optional<std::uint32_t> ReadClockSeed(const std::string& runDir) {
  const std::string text = ReadManifestText(runDir + std::string(kManifestFile));
  const std::size_t at = text.find(kClockSeedLine);
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  std::size_t i = at + kClockSeedLine.size();
  const std::size_t start = i;
  // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow the 64-bit
  // sum. An eleventh digit is left standing where the comma must be, so the number is refused
  // below.
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 10) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++i;
  }
  if (i == start || i >= text.size() || text[i] != ',' || value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

RunManifest::RunManifest(std::string runDir) : runDir_(std::move(runDir)) {}

// Call this before Started. Write includes a clock seed only when clockSeed_ is set, so a resume
// that recorded its start first would replace the file without the seed it kept.
std::uint32_t RunManifest::ClockSeed(bool fresh) {
  if (!fresh) clockSeed_ = ReadClockSeed(runDir_);
  // A seed already held by this object is returned again, so repeated calls at a fresh start
  // agree.
  if (!clockSeed_) {
    SeedClock wallClock;
    clockSeed_ = wallClock.MillisecondsOfDay();
  }
  return *clockSeed_;
}

void RunManifest::Started(bool fresh, std::int32_t generation, std::int32_t genNo) {
  genNo_ = genNo;
  message_.clear();
  ended_.clear();
  events_.clear();
  started_.clear();
  if (!fresh) {
    // The old text must be read before Record below replaces the file.
    const std::string old = ReadManifestText(Path());
    events_ = EventLines(old);
    started_ = TopLevelString(old, "started");
    // Only a resume takes this from the old manifest; a fresh start keeps what SetEarlierOutputs
    // stored.
    earlierOutputs_ = TopLevelString(old, "earlier_outputs");
  }
  if (started_.empty()) started_ = UtcNow();
  Record(fresh ? "fresh start" : "resume", generation, RunStatus::Running);
}

void RunManifest::Stopped(std::int32_t generation) {
  Record("stop", generation, RunStatus::Stopped);
}

void RunManifest::Finished(std::int32_t generation) {
  Record("end", generation, RunStatus::Finished);
}

void RunManifest::Failed(std::int32_t generation, std::string_view message) {
  message_ = std::string(message);
  // A failure of the start-up can come before Started, and the record still needs a start time.
  if (started_.empty()) started_ = UtcNow();
  Record("failure", generation, RunStatus::Failed);
}

void RunManifest::Record(std::string_view event, std::int32_t generation, RunStatus status) {
  const std::string now = UtcNow();
  // The separator goes in front of every event but the first, so the last one has no comma, as
  // JSON requires.
  if (!events_.empty()) events_ += ",\n";
  events_ += "    {\"event\": " + JsonString(event) + ", \"time\": " + JsonString(now) +
             ", \"generation\": " + std::to_string(generation) + "}";
  status_ = status;
  done_ = generation;
  // While the run is going ended_ stays empty, and Write puts null for it.
  if (status != RunStatus::Running) ended_ = now;
  Write();
}

void RunManifest::Write() const {
  std::string seed;
  if (clockSeed_) {
    const std::string value = std::to_string(*clockSeed_);
    seed = "{\"source\": \"clock\", \"value\": " + value + ", \"repeat\": \"write Seed=" + value +
           " into [Common] of Kestrin.ini and KestrinA.ini\"}";
  } else {
    seed = "{\"source\": \"Seed\", \"value\": " + JsonString(seedText_) +
           ", \"repeat\": \"the same settings files repeat the run\"}";
  }
  std::string text = "{\n";
  text += "  \"format\": 1,\n";
  text += "  \"program\": \"Kestrinp\",\n";
  text += "  \"version\": " + JsonString(ProgramVersion()) + ",\n";
  text += "  \"host\": " + JsonString(HostName()) + ",\n";
  text += "  \"run_dir\": " + JsonString(runDir_) + ",\n";
  // No newline follows the comma, because both the clock seed line and the status line bring their
  // own in front. The message line below ends the same way for the lines after it.
  text += "  \"seed\": " + seed + ",";
  if (clockSeed_) text += std::string(kClockSeedLine) + std::to_string(*clockSeed_) + ",";
  text += "\n  \"status\": " + JsonString(StatusText(status_)) + ",\n";
  text += "  \"started\": " + JsonString(started_) + ",\n";
  text += "  \"ended\": " + (ended_.empty() ? std::string("null") : JsonString(ended_)) + ",\n";
  text += "  \"gen_no\": " + std::to_string(genNo_) + ",\n";
  text += "  \"generations_done\": " + std::to_string(done_) + ",\n";
  text += "  \"message\": " + JsonString(message_) + ",";
  if (!earlierOutputs_.empty())
    text += "\n  \"earlier_outputs\": " + JsonString(earlierOutputs_) + ",";
  text += std::string(kEventsOpen) + events_ + std::string(kEventsClose);
  std::string noEffect;
  text += "  \"settings\": {\n";
  AppendSettings(text, noEffect, runDir_, "Kestrin.ini");
  text += ",\n";
  AppendSettings(text, noEffect, runDir_, "KestrinA.ini");
  text += "\n  },\n";
  // Without entries this gives "[]"; otherwise the entries bring their own leading newline and the
  // bracket closes on a line of its own.
  text += "  \"no_effect\": [" + noEffect + (noEffect.empty() ? "]\n" : "\n  ]\n");
  text += "}\n";
  WriteFileAtomically(Path(), text);
}

}  // namespace kestrin::protocol
