// Small file helpers with the error texts the system reports.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

// How far a replacement of a file has gone when the call returns.
enum class Durability {
  // Into the operating system's cache: the new file survives the end of the
  // process (kill -9 included), but not a power cut or a crash of the
  // system, after which the name may hold an empty or zero-filled file.
  Cached,
  // Onto the disk: the new content is synced (fsync) before it takes the
  // name, and the directory after the exchange of names, so that after a
  // power cut the name holds the old content or the new one.
  Synced,
};

// True for an errno value that means the storage itself refused: ENOSPC,
// EDQUOT, EIO, EROFS. Nothing mends these by waiting.
[[nodiscard]] bool IsDiskFailure(int error);

// Throws the error of a failed file operation: text + ": " + the system's
// text of error, as a DiskError when IsDiskFailure(error), else an IoError.
[[noreturn]] void ThrowFileError(const std::string& text, int error);

// What one kind of input file can hold at most, by its format: a reader
// never takes in more than this, whatever the file holds.
struct ReadLimit {
  std::size_t bytes = 0;
  std::string_view kind;  // for the message, as "a settings file"
};

// The widest line of a number file: one number in the widest fixed form of
// a long double (its integer digits, a sign, a point and decimals) and its
// line end.
inline constexpr std::size_t kNumberLineBytes = 5000;
// Files of open length prepared outside the run, or grown by it one row per
// generation (the data file, the window files, the dividends, the extra
// values, the statistics and trader dumps at a resume).
inline constexpr ReadLimit kDataFileLimit{std::size_t{1} << 30, "a data file"};

// Why path cannot be read as an input (refused before anything is read):
// "<path>: not a regular file (a directory)" (or a FIFO, a device, a
// socket); empty when path is a regular file or does not exist.
[[nodiscard]] std::string NotRegularFileText(const std::string& path);

// The whole content of an input file, the one way every program reads its
// inputs. The file is opened without blocking (a FIFO with no writer never
// stalls the open or the read) and refused, before anything is read, when
// it is not a regular file (a directory, a FIFO, a device such as /dev/zero)
// or holds more than limit.bytes. Throws IoError naming the file:
//   <path>: cannot open for reading: <reason>
//   <path>: not a regular file (a FIFO)
//   <path>: holds 2147483648 bytes, more than a settings file can (1048576)
std::string ReadWholeFile(const std::string& path, ReadLimit limit);

// Replaces path atomically with content: a temporary file in the same
// directory, flushed, then renamed over path. A reader sees the old file or
// the new one, never half of one. Throws IoError naming the file (DiskError
// when the disk refused the write; path is then untouched).
void WriteFileAtomically(const std::string& path, std::string_view content,
                         Durability durability = Durability::Cached);

// The hidden temporary files of WriteFileAtomically and StagedFile are
// named "." + name + ".tmp" + <writer's process id> + "-" + <count>, beside
// the file they replace. A process killed between the write and the rename
// leaves one behind for good.
//
// The writer's process id when name (without directory) is such a name;
// nullopt otherwise.
[[nodiscard]] std::optional<pid_t> TemporaryFileWriter(std::string_view name);

// Deletes the temporary files of dir (not of its subdirectories) whose
// writer no longer runs, and returns how many it deleted. Files of a live
// writer, and anything not named so, stay. A directory that cannot be read
// holds none.
int RemoveLeftTemporaryFiles(const std::string& dir);

// The replacement of WriteFileAtomically in two steps, for a write whose
// atomic last step must come at a chosen moment: Stage writes the content
// beside path under a hidden temporary name (path is not touched), Commit
// puts it in place (a reader sees the old file or the new one). Whatever is
// left under the temporary name (the old content after the exchange, or
// content never committed) is deleted when the object goes. Both steps throw
// IoError naming path (DiskError when the disk refused). With
// Durability::Synced, Stage syncs the content and Commit the directory.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // REQUIRES: nothing staged yet.
  void Stage(const std::string& path, std::string_view content,
             Durability durability = Durability::Cached);
  // REQUIRES: Stage succeeded and Commit was not called since.
  void Commit();

 private:
  std::string path_;
  std::string temp_;  // empty when nothing is left under the temporary name
  bool replacing_ = false;
  Durability durability_ = Durability::Cached;
};

// Overwrites path in place with content and trims it to size (creating it
// when missing). Cheaper than a rename; for files whose readers are kept
// away by the hand-over protocol. Throws IoError naming the file, also when
// path is a symbolic link or not a regular file (nothing is then written).
void WriteFileInPlace(const std::string& path, std::string_view content);

// The rotation of a file that keeps one older version: afterwards path holds
// content and previous holds what path held (the older previous is gone),
// as deleting previous, renaming path to previous and writing path would
// leave them. When both exist as plain files, the storage of the older
// previous is reused: content is written over it in place and the two names
// are then exchanged in one atomic step, which spares the kernel freeing one
// file and allocating another (a megabyte and more, every generation, for
// the market's checkpoint). A reader of path sees the old file or the new
// one, never part of either; previous is incomplete while the write runs.
// Otherwise (no previous yet, a link, no support for the exchange) it falls
// back to the three steps, the new file written first and put in place
// last, and a failed delete or rename is ignored. Without a file at path, only path is written.
// Throws IoError naming the file when content cannot be written (DiskError when the disk refused).
// With Durability::Synced the content is synced before the exchange of names and the directory
// after it.
void RotateAndWrite(const std::string& path, const std::string& previous, std::string_view content,
                    Durability durability = Durability::Cached);

// RotateAndWrite (Durability::Cached) for a pair of files rewritten again
// and again: the market's checkpoint, 1.5 MB every generation late in a
// long run. Both files stay open and mapped into memory, so that the new
// content reaches the system's cache by one copy; a write spends more than
// that copy finding, locking and marking each page once the processor's
// caches are cold. The files end as RotateAndWrite leaves them, and a
// reader of path sees the old file or the new one; path is never missing,
// not even at the first rotation, which makes previous. Whatever the mapped
// way cannot do (no path yet, a link, a file system without the calls it
// needs, a file that must grow on a full disk) goes to RotateAndWrite, with
// its errors. Room for a longer content is taken before the copy
// (fallocate), so that a full disk is an error and never a fault in the
// copy. Only this object may write the two files while it holds them.
class FileRotation {
 public:
  FileRotation(std::string path, std::string previous);
  ~FileRotation();
  FileRotation(const FileRotation&) = delete;
  FileRotation& operator=(const FileRotation&) = delete;

  void Write(std::string_view content);

 private:
  struct Mapped {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    char* data = nullptr;
    std::size_t length = 0;  // of the mapping, which may reach past the file's end
    void Close();
  };
  // False when the mapped way cannot do it (nothing written then, or
  // previous written but not yet exchanged).
  bool WriteMapped(std::string_view content);
  Mapped* MappingOf(const std::string& name, dev_t device, ino_t inode, dev_t pathDevice,
                    ino_t pathInode);

  std::string path_;
  std::string previous_;
  Mapped files_[2];
  bool mappedWay_ = true;  // false once the file system lacked a call
};

// Syncs the directory that holds path (its entries: names made, exchanged
// or removed), so that a rename survives a power cut. Throws IoError naming
// the directory.
void SyncDirectoryOf(const std::string& path);

// Appends content to an already open stream-like file and flushes it.
// (Data1.txt and Data2.txt; see AppendFile.)
class AppendFile {
 public:
  AppendFile() = default;
  // Opens path for appending; truncate empties it first. Throws IoError,
  // also when path is a symbolic link or not a regular file (a FIFO never
  // blocks the open; nothing is then emptied or written).
  void Open(const std::string& path, bool truncate);
  // Writes content; throws IoError on a failed write (disk full).
  void Write(std::string_view content);
  // Flushes to the operating system; throws IoError on failure.
  void Flush();
  void Close();
  [[nodiscard]] bool IsOpen() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& path() const { return path_; }
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

 private:
  int fd_ = -1;
  std::string path_;
};

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Deletes a file; returns false when it could not be deleted (errno says
// why).
bool DeleteFile(const std::string& path);
// Renames a file; returns false on failure.
bool RenameFile(const std::string& from, const std::string& to);
// Creates an empty file, replacing an existing one. Throws IoError, also
// when path is a symbolic link or not a regular file.
void CreateEmptyFile(const std::string& path);
// Creates one directory (not its parents). Throws IoError.
void CreateDirectory(const std::string& path);

}  // namespace kestrin
