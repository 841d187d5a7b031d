// Test code only: a small disk of its own (a tmpfs mounted on a fresh
// temporary directory) that a test can fill at a chosen instant, to see
// what the programs do when a write meets a full disk. Mounting needs root
// (CAP_SYS_ADMIN); where it is not permitted, Mounted() is false and the
// reason is in Why(), for a GTEST_SKIP.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/test_files.h"

namespace kestrin::testing {

class SmallDisk {
 public:
  // A tmpfs of size bytes (a multiple of the page size) on a new directory.
  explicit SmallDisk(std::size_t size) {
    const std::string options = "size=" + std::to_string(size) + ",mode=0755";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs (") + std::strerror(errno) +
             "): the full-disk tests need root or CAP_SYS_ADMIN";
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  [[nodiscard]] bool Mounted() const { return mounted_; }
  [[nodiscard]] const std::string& Why() const { return why_; }
  [[nodiscard]] const std::string& path() const { return dir_.path(); }
  [[nodiscard]] std::string operator/(const std::string& name) const { return dir_ / name; }

  // Fills the disk with the file "filler" until a write fails, then gives
  // back leave bytes (rounded up to whole pages by the file system).
  // Returns false when the filler cannot be made.
  bool Fill(std::size_t leave = 0) const {
    const std::string filler = dir_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    static const std::string block(1 << 16, 'f');
    for (std::size_t chunk = block.size(); chunk > 0; chunk /= 2) {
      while (::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk)) {
      }
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const bool ok =
        ::ftruncate(fd, size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0) ==
        0;
    ::close(fd);
    return ok;
  }
  // Makes room again: the filler goes.
  void Free() const { ::unlink((dir_ / "filler").c_str()); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace kestrin::testing
