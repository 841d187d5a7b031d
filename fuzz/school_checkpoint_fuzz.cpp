// The school's checkpoint loader over any text, followed by the step that
// uses what it restored (the copy of every model forward, which indexes the
// slot tables by First and Second): a damaged file is refused with IoError,
// never read past a table.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/warnings.h"
#include "school/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrin;
  static Warnings warnings([](std::string_view) {});
  school::School school(warnings);
  try {
    school::ParseSchoolCheckpoint("Backup2.txt",
                                  std::string(reinterpret_cast<const char*>(data), size), school);
  } catch (const IoError&) {
    return 0;
  }
  // What the restored offsets index: slot First + k and Second + k.
  long long sum = 0;
  for (int k = 1; k <= school::kModels; ++k) {
    sum += school.TreeNo[school.First + k] + school.TreeNo[school.Second + k];
  }
  return sum == -1 ? 1 : 0;
}
