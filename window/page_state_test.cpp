/*
 * Checks the JSON text and the memo order against windows filled through their own calls, so the
 * numbering that Window applies is tested together with the code that unrolls it. The document
 * test compares the complete text, which pins member order and number format as well as values.
 * The last test drives a ProgressMeter with a hand-set clock and reads the results back through
 * the window, so it needs no waiting.
 */
#include "window/page_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/window.h"
#include "window/progress_meter.h"

namespace kestrin::window {
namespace {

// A memo after `messages` messages of a fresh start, built by the Window
// itself, and the message numbers the page must show, oldest first.
struct MemoCase {
  int messages;
  std::string first;
  std::string last;
  std::size_t lines;
};

TEST(PageState, MemoIsShownNewestLastAcrossTheRing) {
  const std::vector<MemoCase> cases = {
      {0, "Processing Generation        1 ", "Processing Generation        1 ", 1},
      {5, "Processing Generation        1 ", "5: m5", 6},
      {199, "Processing Generation        1 ", "199: m199", 200},
      {200, "1: m1", "200: m200", 200},  // message 200 replaced line 0
      {201, "2: m2", "201: m201", 200},
      {399, "200: m200", "399: m399", 200},
      {400, "201: m201", "400: m400", 200},
      {1234, "1035: m1035", "1234: m1234", 200},
  };
  for (const MemoCase& c : cases) {
    Window window(nullptr);
    window.ReplaceLine0("Processing Generation        1 ");
    window.SetMsgCount(1);
    for (int m = 1; m <= c.messages; ++m) window.Output_msg("m" + std::to_string(m));
    const Window::Snapshot snapshot = window.TakeSnapshot();
    const std::vector<std::string> lines = MemoNewestLast(snapshot.memo, snapshot.msgCount);
    // A fatal check, since front() and back() below must not run on an empty vector.
    ASSERT_EQ(lines.size(), c.lines) << c.messages;
    EXPECT_EQ(lines.front(), c.first) << c.messages;
    EXPECT_EQ(lines.back(), c.last) << c.messages;
    // Message numbers rise by one from line to line.
    for (std::size_t i = 2; i < lines.size(); ++i) {
      // std::stoi reads the leading number and stops at the colon. The loop starts at 2 because
      // the first line may be the unnumbered "Processing Generation" text, on which std::stoi
      // would throw.
      EXPECT_EQ(std::stoi(lines[i]), std::stoi(lines[i - 1]) + 1) << c.messages << " line " << i;
    }
  }
}

TEST(PageState, JsonStringEscapesWhatJsonRequires) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"P(t+1) =  80.5", "\"P(t+1) =  80.5\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\r\nnext\ttab", "\"line\\r\\nnext\\ttab\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"</script>", "\"</script>\""},
  };
  // The control bytes are built with an explicit length, and "</script>" shows that a slash passes
  // unescaped.
  for (const auto& [text, json] : cases) EXPECT_EQ(JsonString(text), json);
}

TEST(PageState, DocumentCarriesTheWindowAndTheRun) {
  Window window(nullptr);
  window.SetStartGen(0);
  window.ReplaceLine0("Processing Generation        1 ");
  window.SetMsgCount(1);
  window.Output_msg("P(t+1) =  80.5");
  window.ShowGraph(1, 80.5L);
  window.ShowGraph(2, 81.25L);
  // A price that is not a number must keep its place as null, so that the generation and price
  // lists still match index by index.
  window.ShowGraph(3, std::numeric_limits<long double>::quiet_NaN());
  window.SetStatus("Free Disk Space : 123.456789MB");
  window.SetProgress(3, 2000, 12.5, 159.76);
  window.SetStatistics("GEN          P(t+1)    D(t+1) Twealth1",
                       "    3        81.25000   1.25  0.31000");

  const std::string json = StateJson(window.TakeSnapshot(), window.TakeRunInfo(), false);
  // The statistics values remain strings, so "81.25000" keeps its zeros, while the chart's price
  // of the same size is printed as 81.25. msgCount is 2 after one message because it started at 1.
  EXPECT_EQ(json,
            "{\"caption\":\"Kestrin\",\"msgCount\":2,"
            "\"memo\":[\"Processing Generation        1 \",\"1: P(t+1) =  80.5\"],"
            "\"chart\":{\"generation\":[1,2,3],\"price\":[80.5,81.25,null]},"
            "\"status\":\"Free Disk Space : 123.456789MB\","
            "\"progress\":{\"generation\":3,\"genNo\":2000,\"gensPerSecond\":12.5,\"secondsLeft\":"
            "159.76},"
            "\"statistics\":{\"labels\":[\"GEN\",\"P(t+1)\",\"D(t+1)\",\"Twealth1\"],"
            "\"values\":[\"3\",\"81.25000\",\"1.25\",\"0.31000\"]},"
            "\"exitRequested\":false}");

  // Before the driver publishes anything: no progress, no statistics.
  Window fresh(nullptr);
  // A window nobody has written to must still give a complete document; its time left comes out as
  // null, not as 0, which would read as finished.
  const std::string empty = StateJson(fresh.TakeSnapshot(), fresh.TakeRunInfo(), true);
  EXPECT_NE(
      empty.find(
          "\"progress\":{\"generation\":0,\"genNo\":0,\"gensPerSecond\":0,\"secondsLeft\":null}"),
      std::string::npos)
      << empty;
  EXPECT_NE(empty.find("\"statistics\":{\"labels\":[],\"values\":[]}"), std::string::npos) << empty;
  EXPECT_NE(empty.find("\"exitRequested\":true}"), std::string::npos) << empty;
}

TEST(ProgressMeter, RateAndTimeLeftCountOnlyThisProcess) {
  // The meter's clock reads this variable by reference, so each assignment below moves time
  // forward, in seconds.
  double now = 100;
  // A resumed process: generations before start-up do not count.
  ProgressMeter meter(1000, [&now] { return now; });
  Window window(nullptr);

  // No time has passed and no generation has been done since the start at 1000, so the rate is 0
  // and the time left is negative, meaning unknown.
  meter.Publish(window, 1000, 2000);
  Window::RunInfo run = window.TakeRunInfo();
  EXPECT_EQ(run.generation, 1000);
  EXPECT_EQ(run.genNo, 2000);
  EXPECT_EQ(run.gensPerSecond, 0);
  EXPECT_LT(run.secondsLeft, 0);

  now = 104;
  // 10 generations in 4 seconds make 2.5 per second; counting from generation 0 would give 252.5.
  // The 990 still to do then take 396 seconds.
  meter.Publish(window, 1010, 2000);
  run = window.TakeRunInfo();
  EXPECT_DOUBLE_EQ(run.gensPerSecond, 2.5);
  EXPECT_DOUBLE_EQ(run.secondsLeft, 990 / 2.5);

  now = 500;
  meter.Publish(window, 2000, 2000);
  // At the last generation the time left is exactly 0, which stays distinct from the negative
  // value for unknown.
  EXPECT_EQ(window.TakeRunInfo().secondsLeft, 0);
}

}  // namespace
}  // namespace kestrin::window
