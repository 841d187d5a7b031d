// Files rewritten in place again and again (the tree files of a run), each
// kept open for writing between its rewrites.
//
// A rewrite through a kept descriptor is a check that the file still has its
// name (fstat: not deleted, not replaced by a rename), one pwrite at offset 0
// and, when the new content is shorter, an ftruncate; without it the same
// rewrite opens the file by name and closes it again. On a virtual machine
// where each system call costs about a microsecond on its own, the kept
// descriptor halves the cost of rewriting a small file.
//
// The files on disk are the same either way: the content written over the
// file, trimmed to its size. A file deleted or renamed over from outside is
// found by its link count and opened again by name (created afresh when it
// is gone). At most `capacity` descriptors are kept; further files are
// opened and closed at every write.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

class KeptFiles {
 public:
  // capacity: the most descriptors kept open at once; keys are 0..capacity-1
  // and larger keys are never kept. KeptFiles::Capacity gives a capacity
  // that leaves room under the process's limit of open files.
  explicit KeptFiles(std::size_t capacity);
  ~KeptFiles();
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;

  // Writes content over the file at path, trimmed to content's size, as
  // WriteFileInPlace does (created with mode 0666 less the umask when
  // missing); key names the file among those of this object (a file has one
  // key; a key one path). Throws IoError "<path>: cannot open for writing"
  // or "<path>: cannot write" with the system's text (DiskError when the
  // disk refused); the file's descriptor is then not kept.
  void Write(std::size_t key, const std::string& path, std::string_view content);

  // Closes every kept descriptor (after files may have changed behind the
  // object); the next writes open them again.
  void CloseAll();

  // The number of descriptors kept now.
  [[nodiscard]] std::size_t kept() const;

  // A capacity for `wanted` files: the process's soft limit of open files
  // (RLIMIT_NOFILE) is raised towards its hard limit as far as needed to
  // keep `reserve` descriptors free beside them; wanted, or fewer when the
  // limits do not allow it.
  [[nodiscard]] static std::size_t Capacity(std::size_t wanted, std::size_t reserve = 256);

 private:
  void Forget(std::size_t key);

  std::vector<int> fds_;  // by key, -1 when not kept
};

}  // namespace kestrin
