// The cost of replacing a checkpoint (the market's is 1.5 MB at generation
// 14,000) while keeping the previous one, as every generation does. The CPU
// time includes the kernel's work in the calls (thread CPU time); the work
// the kernel defers to its own threads (writing the pages to the disk) is
// not in it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/files.h"

namespace {

class Directory {
 public:
  Directory() {
    char name[] = "/tmp/kestrin-bench-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~Directory() { std::filesystem::remove_all(path_); }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  [[nodiscard]] std::string operator/(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string Text(std::size_t size, char fill) {
  std::string text(size, fill);
  for (std::size_t i = 25; i < size; i += 26) text[i] = '\n';
  return text;
}

// The two files of a rotation and two texts of the size to write, in turn.
struct Rotation {
  explicit Rotation(const benchmark::State& state)
      : size(static_cast<std::size_t>(state.range(0))),
        current(dir / "Backup1.txt"),
        previous(dir / "Backup11.txt"),
        texts{Text(size, 'a'), Text(size, 'b')} {}
  std::size_t size;
  Directory dir;
  std::string current;
  std::string previous;
  std::string texts[2];
};

// Delete the older file, rename the current one, write a new one beside it
// and rename it into place.
void BM_RotateDeleteRenameWrite(benchmark::State& state) {
  Rotation r(state);
  int i = 0;
  for (auto _ : state) {
    kestrin::DeleteFile(r.previous);
    kestrin::RenameFile(r.current, r.previous);
    kestrin::WriteFileAtomically(r.current, r.texts[i++ & 1]);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RotateDeleteRenameWrite)->Arg(200 << 10)->Arg(1500 << 10);

// The same end state, the new text written over the older file in place.
void BM_RotateAndWrite(benchmark::State& state) {
  Rotation r(state);
  int i = 0;
  for (auto _ : state) kestrin::RotateAndWrite(r.current, r.previous, r.texts[i++ & 1]);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RotateAndWrite)->Arg(200 << 10)->Arg(1500 << 10);

}  // namespace
