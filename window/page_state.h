// What the page shows, as the JSON document the page polls: the memo with
// the newest line last, the chart's points, the status text, the run's
// progress and the latest statistics row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/window.h"

namespace kestrin::window {

// The memo's lines in the order they were written, newest last. The memo is
// a ring of 200 lines once message 200 has been written: line m mod 200
// holds message m, so the line after the newest one is the oldest.
[[nodiscard]] std::vector<std::string> MemoNewestLast(const std::vector<std::string>& memo,
                                                      std::int32_t msgCount);

// The blank-separated fields of a line (the statistics header and rows).
[[nodiscard]] std::vector<std::string> SplitFields(std::string_view line);

// text as a JSON string literal, quotes included; control characters are
// escaped, other bytes pass unchanged.
[[nodiscard]] std::string JsonString(std::string_view text);

// The page's state document:
//   {"caption", "msgCount", "memo": [lines, newest last],
//    "chart": {"generation": [...], "price": [...]}, "status",
//    "progress": {"generation", "genNo", "gensPerSecond", "secondsLeft"},
//    "statistics": {"labels": [...], "values": [...]}, "exitRequested"}
// A price or rate that is not finite is null; so is an unknown time left.
[[nodiscard]] std::string StateJson(const Window::Snapshot& snapshot, const Window::RunInfo& run,
                                    bool exitRequested);

// The document in two parts: everything before its last member, made from a
// snapshot, and that member, "exitRequested", with the closing brace, added
// when the document is served (an Exit may be taken between two
// snapshots). StateJson is their concatenation.
[[nodiscard]] std::string StateJsonHead(const Window::Snapshot& snapshot,
                                        const Window::RunInfo& run);
[[nodiscard]] std::string_view StateJsonTail(bool exitRequested);

}  // namespace kestrin::window
