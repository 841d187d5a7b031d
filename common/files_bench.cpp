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
#include "common/ini.h"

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

// What it costs to have a checkpoint survive a power cut: the rotation with
// the new text synced before the exchange of names and the directory after
// it. Most of the cost is waiting for the disk, so the time is wall-clock
// time (the CPU column shows the calls' own work).
void BM_RotateAndWriteSynced(benchmark::State& state) {
  Rotation r(state);
  int i = 0;
  for (auto _ : state) {
    kestrin::RotateAndWrite(r.current, r.previous, r.texts[i++ & 1], kestrin::Durability::Synced);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RotateAndWriteSynced)->Arg(200 << 10)->Arg(1500 << 10)->UseRealTime();

// The exact state beside the checkpoint (87 KB early in a run), replaced
// atomically, cached and synced.
void BM_WriteExactSized(benchmark::State& state) {
  Directory dir;
  const std::string path = dir / "Backup1.exact";
  const std::string text = Text(87 << 10, 'e');
  const auto durability = static_cast<kestrin::Durability>(state.range(0));
  for (auto _ : state) kestrin::WriteFileAtomically(path, text, durability);
}
BENCHMARK(BM_WriteExactSized)
    ->Arg(static_cast<int>(kestrin::Durability::Cached))
    ->Arg(static_cast<int>(kestrin::Durability::Synced))
    ->UseRealTime();

// One control flag written into a settings file of the reference size
// (Stop_No, every generation), cached and synced.
void BM_WriteFlag(benchmark::State& state) {
  Directory dir;
  const std::string path = dir / "Kestrin.ini";
  kestrin::WriteFileAtomically(path, "[Common]\r\n" + Text(1800, 'k') + "\r\nStop_No=1\r\n");
  const auto durability = static_cast<kestrin::Durability>(state.range(0));
  int n = 0;
  for (auto _ : state)
    kestrin::WriteIniString("Common", "Stop_No", std::to_string(++n), path, durability);
}
BENCHMARK(BM_WriteFlag)
    ->Arg(static_cast<int>(kestrin::Durability::Cached))
    ->Arg(static_cast<int>(kestrin::Durability::Synced))
    ->UseRealTime();

}  // namespace
