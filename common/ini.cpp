// Settings files are small; each call reads the whole file, looks the key up
// line by line and (for a write) edits that one line in place, so every other
// line keeps its exact text, comments and line ends included.
//
// Writers serialise on an advisory lock of the file itself: read, edit and
// rename happen under the lock, so two programs writing different keys at
// the same moment cannot lose one of the two writes. Readers take no lock;
// the rename makes every reader see a complete old or new file.
#include "common/ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace kestrin {
namespace {

constexpr std::string_view kNotFound = "Not_Found";

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One line of the file, without its line end.
struct Line {
  std::string_view text;
  std::size_t begin = 0;  // offset of the line in the file
  std::size_t end = 0;    // offset of the line end (or of the end of the file)
};

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::size_t next = (nl == std::string_view::npos) ? content.size() : nl + 1;
    std::size_t end = (nl == std::string_view::npos) ? content.size() : nl;
    if (end > pos && content[end - 1] == '\r') --end;
    lines.push_back({content.substr(pos, end - pos), pos, end});
    pos = next;
  }
  return lines;
}

// "[Name]" gives Name; any other line gives nothing.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = TrimBlanks(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return TrimBlanks(line.substr(1, close - 1));
}

bool IsComment(std::string_view line) {
  line = TrimBlanks(line);
  return !line.empty() && (line.front() == ';' || line.front() == '#');
}

// Where a key was found: the line, and the offset of the value's first
// character (after the blanks that follow "=") and of its end.
struct KeyHit {
  std::size_t lineIndex = 0;
  std::size_t valueBegin = 0;
  std::size_t valueEnd = 0;
};

struct Lookup {
  std::optional<KeyHit> key;
  // Index of the last line of the first matching section (the header line
  // when the section is empty); nothing when the section is absent.
  std::optional<std::size_t> sectionLastLine;
};

Lookup FindKey(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Lookup result;
  bool inSection = false;
  bool firstSectionDone = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view text = lines[i].text;
    if (auto name = SectionName(text)) {
      if (inSection) firstSectionDone = true;
      inSection = EqualNoCase(*name, section);
      if (inSection && !firstSectionDone) result.sectionLastLine = i;
      continue;
    }
    if (!inSection) continue;
    if (!firstSectionDone && !TrimBlanks(text).empty()) result.sectionLastLine = i;
    if (IsComment(text)) continue;
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualNoCase(TrimBlanks(text.substr(0, eq)), key)) continue;
    std::size_t vb = eq + 1;
    while (vb < text.size() && (text[vb] == ' ' || text[vb] == '\t')) ++vb;
    std::size_t ve = text.size();
    while (ve > vb && (text[ve - 1] == ' ' || text[ve - 1] == '\t')) --ve;
    result.key = KeyHit{i, lines[i].begin + vb, lines[i].begin + ve};
    return result;
  }
  return result;
}

std::string EditedContent(const std::string& content, std::string_view section,
                          std::string_view key, std::string_view value) {
  std::vector<Line> lines = SplitLines(content);
  Lookup found = FindKey(lines, section, key);
  if (found.key) {
    std::string out = content.substr(0, found.key->valueBegin);
    out += value;
    out += std::string_view(content).substr(found.key->valueEnd);
    return out;
  }
  // A file that ends in a bare CR (its last line's CR LF cut after the CR)
  // ends that line with it: the new line end replaces it, so the CR does not
  // become part of the last value.
  std::string_view body = content;
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  // New lines take the file's own line end; a new file gets CR LF.
  const bool lf =
      content.find('\n') != std::string::npos && content.find("\r\n") == std::string::npos;
  const std::string_view eol = lf ? "\n" : "\r\n";
  // The line end that closes an unterminated last line: a CR that is part of
  // its value must not pair with a new LF into a line end, so such a line
  // gets CR LF, of which the reader takes the CR as the line end.
  const std::string_view closeLast =
      (!lines.empty() && !lines.back().text.empty() && lines.back().text.back() == '\r') ? "\r\n"
                                                                                         : eol;
  std::string keyLine = std::string(key) + "=" + std::string(value) + std::string(eol);
  if (found.sectionLastLine) {
    const Line& last = lines[*found.sectionLastLine];
    const std::size_t nl = content.find('\n', last.end);
    if (nl != std::string::npos) {
      // Keep the section's last line with its own line end, then the new
      // line, then the rest of the file as it was, to its last byte.
      std::string out = content.substr(0, nl + 1);
      out += keyLine;
      out += std::string_view(content).substr(nl + 1);
      return out;
    }
    // The section's last line is the file's: its line end (a bare CR, or
    // none) is replaced.
    std::string out = content.substr(0, last.end);
    out += closeLast;
    out += keyLine;
    return out;
  }
  std::string out(body);
  if (!out.empty() && out.back() != '\n') out += closeLast;
  if (!out.empty()) out += eol;
  out += "[" + std::string(section) + "]" + std::string(eol);
  out += keyLine;
  return out;
}

std::string ErrnoText() { return std::strerror(errno); }

// An open descriptor of the file at path, locked for writing, that is still
// the file at path (a writer that renamed over it while we waited for the
// lock leaves us holding the old one; then we open again).
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    for (;;) {
      // Without blocking: a FIFO in the file's place must not stall the
      // program; it is refused below.
      fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
      if (fd_ < 0) throw IoError(path + ": cannot open the settings file: " + ErrnoText());
      if (const std::string why = NotRegularFileText(path); !why.empty()) {
        ::close(fd_);
        throw IoError(why);
      }
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
          std::string why = ErrnoText();
          ::close(fd_);
          throw IoError(path + ": cannot lock the settings file: " + why);
        }
      }
      struct stat held {
      }, current{};
      if (::fstat(fd_, &held) == 0 && ::stat(path.c_str(), &current) == 0 &&
          held.st_ino == current.st_ino && held.st_dev == current.st_dev) {
        return;
      }
      ::close(fd_);
    }
  }
  ~WriteLock() { ::close(fd_); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string ReadDescriptor(int fd, const std::string& path) {
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError(path + ": cannot read the settings file: " + ErrnoText());
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > kSettingsFileLimit.bytes) {
      throw IoError(path + ": holds more than a settings file can (" +
                    std::to_string(kSettingsFileLimit.bytes) + " bytes)");
    }
  }
  return content;
}

// The last resort of a write on a full disk: the part of edited that differs
// from content, written over the file in place. True when done; false when
// the new text does not fit in the storage the file holds, or the write
// failed (nothing is then changed, or a part of the changed bytes).
bool OverwriteChangedPart(const std::string& path, const std::string& content,
                          const std::string& edited, Durability durability) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    (edited.size() <= content.size() ||
                     edited.size() <= static_cast<std::size_t>(st.st_blocks) * 512);
  std::size_t from = 0;
  while (from < content.size() && from < edited.size() && content[from] == edited[from]) ++from;
  bool ok = fits;
  for (std::size_t at = from; ok && at < edited.size();) {
    const ssize_t n = ::pwrite(fd, edited.data() + at, edited.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
  if (ok && edited.size() < content.size())
    ok = ::ftruncate(fd, static_cast<off_t>(edited.size())) == 0;
  if (ok && durability == Durability::Synced) ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// What makes content unreadable by the key reads, or empty. The remedy
// follows each finding, as an editor names it.
std::string EncodingProblem(std::string_view content) {
  constexpr std::string_view kSave =
      ": save it as plain text (ASCII, or UTF-8 without a byte-order mark)";
  if (content.starts_with("\xEF\xBB\xBF"))
    return ": starts with a UTF-8 byte-order mark" + std::string(kSave);
  if (content.starts_with("\xFF\xFE"))
    return ": is UTF-16 text (little-endian)" + std::string(kSave);
  if (content.starts_with("\xFE\xFF")) return ": is UTF-16 text (big-endian)" + std::string(kSave);
  if (content.find('\0') != std::string_view::npos) {
    return ": holds NUL bytes (UTF-16 text without a byte-order mark, or not a text file)" +
           std::string(kSave);
  }
  if (content.find('\r') != std::string_view::npos &&
      content.find('\n') == std::string_view::npos) {
    return ": its lines end with CR alone (classic Mac OS line ends): save it with CR LF or LF "
           "line ends";
  }
  return {};
}

}  // namespace

std::vector<std::string> CheckSettingsFile(const std::string& path) {
  if (const std::string why = NotRegularFileText(path); !why.empty()) throw ConfigError(why);
  if (!FileExists(path)) throw ConfigError(path + " Not Found!");
  std::string content;
  try {
    content = ReadWholeFile(path, kSettingsFileLimit);
  } catch (const IoError& error) {
    throw ConfigError(error.what());
  }
  if (const std::string problem = EncodingProblem(content); !problem.empty())
    throw ConfigError(path + problem);

  std::vector<std::string> warnings;
  const auto at = [&path](std::size_t index) { return path + ":" + std::to_string(index + 1); };
  std::vector<std::pair<std::string, std::size_t>> sections;  // lower-case name, first line
  std::vector<std::pair<std::string, std::size_t>> keys;      // of the current section
  bool readSection = false;  // the current section is the first of its name
  std::string sectionName;
  const std::vector<Line> lines = SplitLines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = lines[i].text;
    if (auto name = SectionName(text)) {
      keys.clear();
      sectionName = std::string(*name);
      const std::string lower = LowerCase(*name);
      readSection = true;
      for (const auto& [seen, line] : sections) {
        if (seen != lower) continue;
        warnings.push_back(at(i) + ": warning: section [" + sectionName +
                           "] appears again (first at line " + std::to_string(line + 1) +
                           "): its keys here are not read");
        readSection = false;
        break;
      }
      if (readSection) sections.emplace_back(lower, i);
      continue;
    }
    if (!readSection || IsComment(text)) continue;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimBlanks(text.substr(0, eq));
    const std::string lower = LowerCase(key);
    bool repeated = false;
    for (const auto& [seen, line] : keys) {
      if (seen != lower) continue;
      warnings.push_back(at(i) + ": warning: key " + std::string(key) + " appears again in [" +
                         sectionName + "] (first at line " + std::to_string(line + 1) +
                         "): the first value is used");
      repeated = true;
      break;
    }
    if (!repeated) keys.emplace_back(lower, i);
  }
  return warnings;
}

std::string ReadIniString(std::string_view section, std::string_view key, const std::string& path) {
  std::string content;
  try {
    content = ReadWholeFile(path, kSettingsFileLimit);
  } catch (const IoError&) {
    return {};  // a missing or unreadable file reads like a missing key
  }
  std::vector<Line> lines = SplitLines(content);
  Lookup found = FindKey(lines, section, key);
  if (!found.key) return {};
  std::string value =
      content.substr(found.key->valueBegin, found.key->valueEnd - found.key->valueBegin);
  if (value == kNotFound) return {};
  return value;
}

void WriteIniString(std::string_view section, std::string_view key, std::string_view value,
                    const std::string& path, Durability durability) {
  WriteLock lock(path);
  const std::string content = ReadDescriptor(lock.fd(), path);
  const std::string edited = EditedContent(content, section, key, value);
  try {
    WriteFileAtomically(path, edited, durability);
  } catch (const DiskError&) {
    if (!OverwriteChangedPart(path, content, edited, durability)) throw;
  }
}

void WriteIniStrings(std::string_view section,
                     const std::vector<std::pair<std::string_view, std::string_view>>& keys,
                     const std::string& path) {
  WriteLock lock(path);
  std::string content = ReadDescriptor(lock.fd(), path);
  for (const auto& [key, value] : keys) content = EditedContent(content, section, key, value);
  WriteFileAtomically(path, content);
}

}  // namespace kestrin
