// The school's delete of a signal file retries while the file is held, but
// never on a disk that refuses it: that would spin for ever.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>

#include "common/errors.h"
#include "common/test_disk.h"
#include "common/test_files.h"
#include "school/driver.h"

namespace kestrin::school {
namespace {

TEST(DeleteUntilGone, ADiskThatRefusesTheDeleteFailsAtOnce) {
  testing::SmallDisk disk(64 << 10);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
  const std::string signal = disk / "Gen3";
  testing::WriteText(signal, "");
  DeleteUntilGone(disk / "Gen2");  // nothing there: nothing to do
  ASSERT_EQ(::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  try {
    DeleteUntilGone(signal);
    ADD_FAILURE() << "no error";
  } catch (const DiskError& e) {
    EXPECT_EQ(std::string(e.what()), signal + ": cannot delete: Read-only file system");
  }
}

}  // namespace
}  // namespace kestrin::school
