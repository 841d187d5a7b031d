#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/errors.h"
#include "common/platform.h"

namespace kestrin {
namespace {

int OpenOrThrow(const std::string& path, int flags, const char* what) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowFileError(path + ": cannot open " + what, errno);
  return fd;
}

// What the mode names, for a message: "a directory", "a FIFO", ...
const char* KindText(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

std::string NotRegularText(const std::string& path, mode_t mode) {
  return path + ": not a regular file (" + KindText(mode) + ")";
}

// Opens path without blocking (O_NONBLOCK: a FIFO without a partner fails or
// returns at once instead of waiting) and keeps it only when it is a regular
// file; blocking is then restored, which changes nothing for such a file.
// An output (what == a writer's) is not opened through a symbolic link.
int OpenRegularOrThrow(const std::string& path, int flags, const char* what) {
  const int fd = OpenOrThrow(path, flags | O_NONBLOCK, what);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    ThrowFileError(path + ": cannot open " + what, error);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw IoError(NotRegularText(path, st.st_mode));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// OpenRegularOrThrow for a file the program writes: a symbolic link in its
// place is refused, naming it, as it would take the write elsewhere.
int OpenOutputOrThrow(const std::string& path, int flags, const char* what) {
  try {
    return OpenRegularOrThrow(path, flags | O_NOFOLLOW, what);
  } catch (const IoError&) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw IoError(path + ": is a symbolic link: refused as an output (it would write elsewhere)");
    }
    throw;
  }
}

// The directory part of path ("." for a bare name).
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes fd after an optional fsync; the errno of the first failure, or 0.
int SyncAndClose(int fd, Durability durability) {
  int error = 0;
  if (durability == Durability::Synced && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// Writes all of content; false (errno set) on a failed or short write.
bool WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A name in the directory of path that no other writer uses: hidden, and
// unique per process and call.
std::string TemporaryNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  std::size_t slash = path.rfind('/');
  std::string dir = (slash == std::string::npos) ? std::string() : path.substr(0, slash + 1);
  std::string base = (slash == std::string::npos) ? path : path.substr(slash + 1);
  return dir + "." + base + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

constexpr std::string_view kTemporaryMark = ".tmp";

bool AllDigits(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<pid_t> TemporaryFileWriter(std::string_view name) {
  // "." base ".tmp" pid "-" n, with a base of at least one character.
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const std::size_t dash = name.rfind('-');
  const std::size_t mark = name.rfind(kTemporaryMark, dash);
  if (dash == std::string_view::npos || mark == std::string_view::npos || mark < 2)
    return std::nullopt;
  const std::string_view pid =
      name.substr(mark + kTemporaryMark.size(), dash - mark - kTemporaryMark.size());
  if (!AllDigits(pid) || !AllDigits(name.substr(dash + 1))) return std::nullopt;
  const long long value = std::stoll(std::string(pid));
  if (value <= 0 || value > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(value);
}

int RemoveLeftTemporaryFiles(const std::string& dir) {
  DIR* handle = ::opendir(dir.empty() ? "." : dir.c_str());
  if (handle == nullptr) return 0;
  std::string prefix = dir;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  int removed = 0;
  while (const dirent* entry = ::readdir(handle)) {
    const std::optional<pid_t> writer = TemporaryFileWriter(entry->d_name);
    // A writer that still runs may be about to rename its file into place.
    if (!writer || *writer == ::getpid() || ProcessAlive(*writer)) continue;
    const std::string path = prefix + entry->d_name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
      ++removed;
  }
  ::closedir(handle);
  return removed;
}

bool IsDiskFailure(int error) {
  return error == ENOSPC || error == EDQUOT || error == EIO || error == EROFS;
}

void ThrowFileError(const std::string& text, int error) {
  const std::string message = text + ": " + std::strerror(error);
  if (IsDiskFailure(error)) throw DiskError(message);
  throw IoError(message);
}

void SyncDirectoryOf(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  const int fd = OpenOrThrow(dir, O_RDONLY | O_DIRECTORY, "the directory");
  if (const int error = SyncAndClose(fd, Durability::Synced); error != 0) {
    ThrowFileError(dir + ": cannot sync the directory", error);
  }
}

std::string NotRegularFileText(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return NotRegularText(path, st.st_mode);
}

std::string ReadWholeFile(const std::string& path, ReadLimit limit) {
  const int fd = OpenRegularOrThrow(path, O_RDONLY, "for reading");
  struct stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit.bytes) {
    ::close(fd);
    throw IoError(path + ": holds " + std::to_string(st.st_size) + " bytes, more than " +
                  std::string(limit.kind) + " can (" + std::to_string(limit.bytes) + ")");
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    // One byte past the limit is enough to see a file that grew beyond it.
    const std::size_t room = limit.bytes + 1 - content.size();
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      ThrowFileError(path + ": cannot read", error);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > limit.bytes) {
      ::close(fd);
      throw IoError(path + ": holds more than " + std::string(limit.kind) + " can (" +
                    std::to_string(limit.bytes) + " bytes)");
    }
  }
  ::close(fd);
  return content;
}

void StagedFile::Stage(const std::string& path, std::string_view content, Durability durability) {
  path_ = path;
  durability_ = durability;
  const std::string temp = TemporaryNameFor(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowFileError(path + ": cannot write (temporary file " + temp + ")", errno);
  temp_ = temp;
  // The new file keeps the permissions of the one it replaces.
  struct stat old {};
  replacing_ = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (replacing_) ::fchmod(fd, old.st_mode & 07777);
  const int writeError = WriteAll(fd, content) ? 0 : errno;
  const int closeError = SyncAndClose(fd, writeError == 0 ? durability : Durability::Cached);
  if (writeError != 0 || closeError != 0) {
    ThrowFileError(path + ": cannot write", writeError != 0 ? writeError : closeError);
  }
}

void StagedFile::Commit() {
  // Swapping the two names is as atomic for a reader as renaming over the
  // old file, and much cheaper on ext4, where a rename over an existing file
  // waits for the new file's data to be sent to the disk (about 2 ms on this
  // system, against 0.05 ms). The temporary name then holds the old file.
  // Without a file to replace (or without support) the plain rename is used.
  if (replacing_ &&
      ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) {
    if (durability_ == Durability::Synced) SyncDirectoryOf(path_);
    return;
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) ThrowFileError(path_ + ": cannot write", errno);
  temp_.clear();
  if (durability_ == Durability::Synced) SyncDirectoryOf(path_);
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void WriteFileAtomically(const std::string& path, std::string_view content, Durability durability) {
  StagedFile file;
  file.Stage(path, content, durability);
  file.Commit();
}

namespace {

// Cuts a file that held oldSize bytes, just overwritten from its start with
// size bytes, to that size. A file that did not get shorter is left as it
// is: a truncate to the same size still costs the file system a journalled
// change of the inode, at every generation for the checkpoints and the run
// files.
bool TrimAfter(int fd, std::size_t size, off_t oldSize) {
  return oldSize <= static_cast<off_t>(size) || ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// Writes content over the plain file previous (not a link) in place; false
// when previous is not such a file. Throws IoError when the write fails.
bool OverwritePlainFile(const std::string& previous, std::string_view content,
                        Durability durability) {
  const int fd = ::open(previous.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return false;
  }
  const bool ok = WriteAll(fd, content) && TrimAfter(fd, content.size(), st.st_size);
  const int writeError = ok ? 0 : errno;
  const int closeError = SyncAndClose(fd, ok ? durability : Durability::Cached);
  if (!ok || closeError != 0)
    ThrowFileError(previous + ": cannot write", ok ? closeError : writeError);
  return true;
}

}  // namespace

void RotateAndWrite(const std::string& path, const std::string& previous, std::string_view content,
                    Durability durability) {
  if (FileExists(path)) {
    if (OverwritePlainFile(previous, content, durability) &&
        ::renameat2(AT_FDCWD, previous.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      if (durability == Durability::Synced) SyncDirectoryOf(path);
      return;
    }
    // The new file is written before the old one moves aside, so that a
    // failed write (a full disk) leaves path as it was.
    StagedFile staged;
    staged.Stage(path, content, durability);
    DeleteFile(previous);
    if (FileExists(path)) RenameFile(path, previous);
    staged.Commit();
    return;
  }
  WriteFileAtomically(path, content, durability);
}

namespace {

// memcpy for a destination nothing reads soon (a file's pages in the
// system's cache, through a mapping: to is aligned to a page): on x86-64,
// stores that go to memory without first reading each line into the
// caches, nor leaving it there, where the rest of the program's data stays
// (a late generation copies 1.5 MB of checkpoint so).
void CopyPastCaches(char* to, const char* from, std::size_t size) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= size; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
  }
  _mm_sfence();
#endif
  std::memcpy(to + i, from + i, size - i);
}

}  // namespace

FileRotation::FileRotation(std::string path, std::string previous)
    : path_(std::move(path)), previous_(std::move(previous)) {}

FileRotation::~FileRotation() {
  for (Mapped& file : files_) file.Close();
}

void FileRotation::Mapped::Close() {
  if (data != nullptr) ::munmap(data, length);
  if (fd >= 0) ::close(fd);
  *this = Mapped{};
}

void FileRotation::Write(std::string_view content) {
  if (mappedWay_ && WriteMapped(content)) return;
  RotateAndWrite(path_, previous_, content);
}

// The mapping of the file now named name (device, inode), opened when
// neither holds it, in place of the one that does not hold the file at path.
FileRotation::Mapped* FileRotation::MappingOf(const std::string& name, dev_t device, ino_t inode,
                                              dev_t pathDevice, ino_t pathInode) {
  for (Mapped& file : files_) {
    if (file.fd >= 0 && file.device == device && file.inode == inode) return &file;
  }
  const bool firstAtPath =
      files_[0].fd >= 0 && files_[0].device == pathDevice && files_[0].inode == pathInode;
  Mapped& spare = firstAtPath ? files_[1] : files_[0];
  spare.Close();
  const int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != device || st.st_ino != inode) {
    ::close(fd);
    return nullptr;
  }
  spare.fd = fd;
  spare.device = device;
  spare.inode = inode;
  return &spare;
}

bool FileRotation::WriteMapped(std::string_view content) {
  struct stat atPath {
  }, atPrevious{};
  if (::lstat(path_.c_str(), &atPath) != 0 || !S_ISREG(atPath.st_mode)) return false;
  if (::lstat(previous_.c_str(), &atPrevious) != 0) {
    // The first rotation: previous is made, empty and with path's
    // permissions, so that path is never missing, not even then.
    if (errno != ENOENT) return false;
    const int fd =
        ::open(previous_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool made = ::fchmod(fd, atPath.st_mode & 07777) == 0 && ::fstat(fd, &atPrevious) == 0;
    ::close(fd);
    if (!made) return false;
  }
  if (!S_ISREG(atPrevious.st_mode) || atPrevious.st_nlink != 1) return false;
  Mapped* file =
      MappingOf(previous_, atPrevious.st_dev, atPrevious.st_ino, atPath.st_dev, atPath.st_ino);
  if (file == nullptr) return false;
  const std::size_t size = content.size();
  const auto held = static_cast<std::size_t>(atPrevious.st_size);
  const auto unsupported = [](int error) {
    return error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
  };
  // The storage for a longer content is taken first: a page of the mapping
  // that the disk has no room for would be a fault (SIGBUS) in the copy.
  if (size > held &&
      ::fallocate(file->fd, 0, static_cast<off_t>(held), static_cast<off_t>(size - held)) != 0) {
    if (unsupported(errno)) mappedWay_ = false;
    return false;
  }
  if (file->data == nullptr || size > file->length) {
    if (file->data != nullptr) ::munmap(file->data, file->length);
    file->data = nullptr;
    file->length = 0;
    // Room to grow for a while: the checkpoint gains a few bytes a
    // generation.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t length = (size + size / 8 + (std::size_t{1} << 16) + page - 1) / page * page;
    void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd, 0);
    if (data == MAP_FAILED) {
      mappedWay_ = false;
      return false;
    }
    file->data = static_cast<char*>(data);
    file->length = length;
  }
  CopyPastCaches(file->data, content.data(), size);
  if (size < held && ::ftruncate(file->fd, static_cast<off_t>(size)) != 0) {
    ThrowFileError(previous_ + ": cannot write", errno);
  }
  if (::renameat2(AT_FDCWD, previous_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) != 0) {
    if (unsupported(errno)) mappedWay_ = false;
    return false;
  }
  return true;
}

void WriteFileInPlace(const std::string& path, std::string_view content) {
  int fd = OpenOutputOrThrow(path, O_WRONLY | O_CREAT, "for writing");
  struct stat st {};
  const bool ok =
      ::fstat(fd, &st) == 0 && WriteAll(fd, content) && TrimAfter(fd, content.size(), st.st_size);
  const int writeError = ok ? 0 : errno;
  const int closeError = SyncAndClose(fd, Durability::Cached);
  if (!ok || closeError != 0) ThrowFileError(path + ": cannot write", ok ? closeError : writeError);
}

void AppendFile::Open(const std::string& path, bool truncate) {
  Close();
  // Emptied only once it is known to be a regular file.
  fd_ = OpenOutputOrThrow(path, O_WRONLY | O_CREAT | O_APPEND, "for appending");
  if (truncate && ::ftruncate(fd_, 0) != 0) {
    const int error = errno;
    Close();
    ThrowFileError(path + ": cannot empty the file", error);
  }
  path_ = path;
}

void AppendFile::Write(std::string_view content) {
  if (fd_ < 0) throw IoError(path_ + ": write to a file that is not open");
  if (!WriteAll(fd_, content)) ThrowFileError(path_ + ": cannot write", errno);
}

// Every Write goes straight to the operating system; nothing is held back.
void AppendFile::Flush() {
  if (fd_ < 0) throw IoError(path_ + ": flush of a file that is not open");
}

void AppendFile::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

AppendFile::~AppendFile() { Close(); }

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

void CreateEmptyFile(const std::string& path) {
  int fd = OpenOutputOrThrow(path, O_WRONLY | O_CREAT, "for writing");
  const int error = ::ftruncate(fd, 0) == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0) ThrowFileError(path + ": cannot empty the file", error);
}

void CreateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0)
    ThrowFileError(path + ": cannot create the directory", errno);
}

}  // namespace kestrin
