/*
 * Checks the window's memo ring, console output and chart limit through snapshots, and the event
 * pump through counting callbacks. Most windows get a null output, so only the console test writes
 * a file. The pump test uses the real steady clock, with no fake time.
 */
#include "common/window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/platform.h"
#include "common/test_files.h"

namespace kestrin {
namespace {

TEST(Window, MemoIsARingOf200NumberedLines) {
  Window window(nullptr);
  EXPECT_EQ(window.TakeSnapshot().memo, std::vector<std::string>{"edtMsg"});
  window.ReplaceLine0("Processing Generation        1 ");
  window.SetMsgCount(1);
  for (int i = 1; i <= 199; ++i) window.Output_msg("m" + std::to_string(i));
  Window::Snapshot s = window.TakeSnapshot();
  ASSERT_EQ(s.memo.size(), 200u);  // message 199 is still appended, as line 199
  EXPECT_EQ(s.memo[0], "Processing Generation        1 ");
  EXPECT_EQ(s.memo[199], "199: m199");
  window.Output_msg("m200");
  window.Output_msg("m201");
  s = window.TakeSnapshot();
  ASSERT_EQ(s.memo.size(), 200u);
  EXPECT_EQ(s.memo[0], "200: m200");  // 200 replaces line 0
  EXPECT_EQ(s.memo[1], "201: m201");
  EXPECT_EQ(s.memo[2], "2: m2");
  EXPECT_EQ(s.msgCount, 202);
  EXPECT_EQ(window.MsgCount(), 202);
}

TEST(Window, EveryMessageGoesToTheConsoleAtOnce) {
  testing::TempDir dir;
  const std::string path = dir / "out.txt";
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  Window window(out);
  window.Output_msg("P(t+1) =  80");
  // The file is still open here, so this passes only because Output_msg flushes after each line.
  EXPECT_EQ(testing::ReadText(path), "1: P(t+1) =  80\n");  // before any close
  window.Output_msg("Processing Generation     2");
  std::fclose(out);
  EXPECT_EQ(testing::ReadText(path), "1: P(t+1) =  80\n2: Processing Generation     2\n");
}

TEST(Window, ChartKeepsTheLast500GenerationsOfTheProcess) {
  struct Case {
    int startGen;
    int firstPoint;
  } cases[] = {{0, 1}, {1000, 1001}};  // a fresh start, and a resume at Stop_No = 1000
  for (const Case& c : cases) {
    Window window(nullptr);
    window.SetStartGen(c.startGen);
    // The last point is generation startGen + 500, which is not yet beyond the limit, so none is
    // dropped.
    for (int g = c.firstPoint; g < c.firstPoint + 500; ++g) window.ShowGraph(g, g * 0.5L);
    Window::Snapshot s = window.TakeSnapshot();
    ASSERT_EQ(s.chart.size(), 500u);
    EXPECT_EQ(s.chart.front().generation, c.firstPoint);
    window.ShowGraph(c.firstPoint + 500, 1);  // generation 501 (1501) removes the first point
    s = window.TakeSnapshot();
    ASSERT_EQ(s.chart.size(), 500u);
    EXPECT_EQ(s.chart.front().generation, c.firstPoint + 1);
    EXPECT_EQ(s.chart.back().generation, c.firstPoint + 500);
    EXPECT_EQ(s.chart.back().price, 1);
  }
}

TEST(EventPump, TicksAtOnceThenOnceASecondAndPicksUpExit) {
  Window window(nullptr);
  bool exitButton = false;
  int queries = 0;
  int ticks = 0;
  auto freeSpace = [&] {
    ++queries;
    return std::int64_t{123456789};
  };
  EventPump pump(
      window, freeSpace, [&] { return exitButton; }, [&] { ++ticks; });
  pump.Pump();
  EXPECT_EQ(queries, 1);  // the first pump ticks at once
  EXPECT_EQ(ticks, 1);
  // 123456789 bytes times 0.000001 gives 123.456789.
  EXPECT_EQ(window.TakeSnapshot().status, "Free Disk Space : 123.456789MB");
  // Relies on these calls finishing within one second of the first tick.
  for (int i = 0; i < 1000; ++i) pump.Pump();
  EXPECT_EQ(queries, 1);  // not again within the second
  EXPECT_FALSE(pump.ExitPressed());
  // The exit check runs on every pump, so the flag is seen although no tick is due.
  exitButton = true;
  pump.Pump();
  EXPECT_TRUE(pump.ExitPressed());

  // The empty exit check is allowed: Pump tests it before calling it.
  EventPump unknown(window, [] { return std::int64_t{-1}; }, {});
  unknown.MeasureFreeSpace();
  EXPECT_LT(unknown.FreeSpaceMB(), 0);  // an unknown free space stops the run
  // -1 byte becomes -0.000001 MB, which FormatGeneral writes with an exponent.
  EXPECT_EQ(window.TakeSnapshot().status, "Free Disk Space : -1E-6MB");
}

}  // namespace
}  // namespace kestrin
