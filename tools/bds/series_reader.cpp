/*
 * Gets a series in two steps that the caller chains: ReadSeriesText fetches the bytes of a file or
 * of standard input up to a fixed limit, and ReadSeries cuts them into lines and converts each
 * one. The second step touches no file, and takes a name only for its messages. Both give a
 * complete result or throw.
 */
#include "tools/bds/series_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/errors.h"
#include "common/files.h"

namespace kestrin::bds {
namespace {

// Strips blanks and tabs only; a text of nothing else gives an empty view, which ReadNumber
// reports as an empty line.
std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

double ReadNumber(std::string_view name, int line, std::string_view raw) {
  const std::string_view token = Trim(raw);
  if (token.empty()) {
    throw IoError(fmt::format("{}:{}: expected a number, found an empty line", name, line));
  }
  double value = 0;
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
  // Tested before the general error, so that "1e999" is called not finite, while "1e999x", where
  // end falls short, is called not a number.
  if (error == std::errc::result_out_of_range && end == token.data() + token.size()) {
    throw IoError(fmt::format("{}:{}: expected a finite number, found '{}'", name, line, token));
  }
  if (error != std::errc() || end != token.data() + token.size()) {
    throw IoError(fmt::format("{}:{}: expected a number, found '{}'", name, line, token));
  }
  // from_chars accepts "nan" and "inf" as doubles, so success alone does not mean a usable value.
  if (!std::isfinite(value)) {
    throw IoError(fmt::format("{}:{}: expected a finite number, found '{}'", name, line, token));
  }
  return value;
}

// Reads all of fd, at most kMaxSeriesBytes; name names it in errors.
std::string ReadBounded(int fd, const std::string& name) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowFileError(name + ": cannot read", errno);
    if (got == 0) return text;
    // Checked before appending, so text never grows past the limit; exactly kMaxSeriesBytes is
    // still accepted.
    if (text.size() + static_cast<std::size_t>(got) > kMaxSeriesBytes) {
      throw IoError(fmt::format("{}: expected at most {} bytes (one number a line), found more",
                                name, kMaxSeriesBytes));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::vector<double> ReadSeries(std::string_view name, std::string_view text) {
  std::vector<double> values;
  int line = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    // Removed here because Trim leaves "\r" alone; only one is dropped, and only at the line's
    // end.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    values.push_back(ReadNumber(name, line, raw));
    // After a final "\n" pos equals the size and the loop ends, so that line end does not count as
    // an extra empty line.
    pos = end + 1;
    ++line;
  }
  return values;
}

std::string ReadSeriesText(const std::string& path) {
  if (path == "-") return ReadBounded(STDIN_FILENO, "standard input");
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait before its type could be
  // checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowFileError(path + ": cannot open for reading", errno);
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw IoError(path + ": expected a regular file, found something else");
  }
  // The descriptor has no owner object, so it must be closed on the way out of both branches.
  try {
    std::string text = ReadBounded(fd, path);
    ::close(fd);
    return text;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace kestrin::bds
