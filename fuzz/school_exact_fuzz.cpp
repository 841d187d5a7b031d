// The school's exact-state loader, driven through the first generation
// after the restore (the buffers flipped, every model copied forward and
// scored, which indexes the slot tables by First and Second and opens the
// tree file TreeNo names): whatever the file holds, it is refused (IoError
// naming it), or the generation runs on values the school can take. The
// first byte of the input chooses what the rest is: 0, the whole file;
// otherwise the values alone, sealed here with a sound header.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "protocol/checkpoint_files.h"
#include "school/checkpoint.h"
#include "school/evolution.h"
#include "school/test_school.h"

namespace {

using namespace kestrin;

// The school of the school's tests, every slot holding a model.
school::testing::SchoolFixture& SmallSchool() {
  static const std::unique_ptr<school::testing::SchoolFixture> f = [] {
    auto made = std::make_unique<school::testing::SchoolFixture>();
    for (int slot = 1; slot <= school::kSlots; ++slot) made->PutTree(slot, "X00Y00+");
    return made;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  school::School& school = SmallSchool().school;
  if (size == 0) return 0;
  const std::string path = school::ExactStatePath(school);
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    testing::WriteText(path, rest);
  } else {
    WriteExactState(path, {5, "fuzz", 0, kSchoolExactLayout, rest});
  }
  const std::optional<ExactState> exact = ReadExactState(path, kSchoolExactLayout);
  if (!exact) return 0;
  try {
    school::RestoreSchoolExact(school, path, exact->bytes, exact->gen);
  } catch (const IoError& error) {
    if (std::string(error.what()).find("Backup2.exact") == std::string::npos) __builtin_trap();
    return 0;
  }
  try {
    school.First = std::abs(500 - school.First);
    school.Second = std::abs(500 - school.Second);
    school::CopyStep(school);
  } catch (const KestrinError&) {
  }
  return 0;
}
