/*
 * Makes a random hex token, stores it in a file and compares a presented text with it. The three
 * steps share no state, so the caller carries the token between them. System call failures surface
 * as IoError, while a mismatch is just false.
 */
#include "window/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace kestrin::window {
namespace {

constexpr std::size_t kTokenBytes = 16;

// Reads errno, so call it before any other system call can overwrite it.
std::string SystemError(const std::string& path, const char* what) {
  return path + ": " + what + ": " + std::strerror(errno);
}

// Writes all of text to fd, retrying short writes and interruptions.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // If 20 of 33 bytes went out, the next write starts at offset 20 with 13 left.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string MakeToken() {
  const std::string source = "/dev/urandom";
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError(SystemError(source, "cannot open the random source"));
  std::array<unsigned char, kTokenBytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of input counts as failure too, so a partly filled array never becomes a token.
    if (n <= 0) {
      ::close(fd);
      throw IoError(source + ": expected " + std::to_string(bytes.size()) + " random bytes, read " +
                    std::to_string(got));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    // High half first: 0xa7 becomes "a7".
    token += kHex[b >> 4];
    token += kHex[b & 0x0f];
  }
  return token;
}

void WriteTokenFile(const std::string& path, const std::string& token) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw IoError(SystemError(path, "cannot create the token file"));
  // An existing file keeps its rights through open: narrow them first.
  if (::fchmod(fd, 0600) != 0 || !WriteAll(fd, token + "\n")) {
    // The message is built before close, which may change errno.
    const std::string text = SystemError(path, "cannot write the token file");
    ::close(fd);
    throw IoError(text);
  }
  // close can still report a failed write, so its result counts.
  if (::close(fd) != 0) throw IoError(SystemError(path, "cannot write the token file"));
}

bool TokensEqual(std::string_view given, std::string_view expected) {
  // Every byte of expected is looked at, whatever given holds.
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Past the end of given a 0 stands in; the length difference already in diff keeps a trailing
    // zero byte from matching.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  // An empty expected matches nothing, not even an empty given.
  return diff == 0 && !expected.empty();
}

}  // namespace kestrin::window
