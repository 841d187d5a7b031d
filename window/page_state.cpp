/*
 * Turns copies of the window's memo, chart, status and run figures into one JSON text by appending
 * to a string. StateJsonHead puts the memo in reading order, splits the statistics lines into
 * fields and writes the members, but leaves the outer object open. StateJsonTail supplies the last
 * member and the closing brace, so a head can be kept and finished later with a newer exit flag.
 * The functions share no state and work only on their arguments.
 */
#include "window/page_state.h"

#include <cmath>
#include <cstdio>

namespace kestrin::window {
namespace {

// A JSON number with up to 15 significant digits, or null.
std::string JsonNumber(long double value) {
  // JSON has no notation for NaN or infinity, and printing one would make the whole document
  // unparsable.
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.15Lg", value);
  return buffer;
}

void AppendStringArray(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += JsonString(items[i]);
  }
  out += ']';
}

}  // namespace

std::vector<std::string> MemoNewestLast(const std::vector<std::string>& memo,
                                        std::int32_t msgCount) {
  const auto ring = static_cast<std::size_t>(Window::kMemoLines);
  // Below 200 no line has been overwritten yet, so the stored order is already the reading order.
  if (memo.size() != ring || msgCount < Window::kMemoLines) return memo;
  const auto oldest = static_cast<std::size_t>(msgCount % Window::kMemoLines);
  std::vector<std::string> ordered;
  ordered.reserve(ring);
  for (std::size_t k = 0; k < ring; ++k) ordered.push_back(memo[(oldest + k) % ring]);
  return ordered;
}

std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\r\n", pos);
    // Only blanks are left, so trailing blanks add no empty field.
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = line.size();
    fields.emplace_back(line.substr(start, end - start));
    pos = end;
  }
  return fields;
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters below; the unsigned copy keeps UTF-8 bytes out of it.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string StateJsonHead(const Window::Snapshot& snapshot, const Window::RunInfo& run) {
  std::string out;
  out.reserve(64 * snapshot.memo.size() + 48 * snapshot.chart.size() + 1024);
  out += "{\"caption\":\"Kestrin\",\"msgCount\":" + std::to_string(snapshot.msgCount);
  out += ",\"memo\":";
  AppendStringArray(out, MemoNewestLast(snapshot.memo, snapshot.msgCount));

  std::string generations;
  std::string prices;
  for (const ChartPoint& point : snapshot.chart) {
    // Each point adds at least one digit, so an empty string marks the first point; both lists get
    // their commas together and stay the same length.
    if (!generations.empty()) {
      generations += ',';
      prices += ',';
    }
    generations += std::to_string(point.generation);
    prices += JsonNumber(point.price);
  }
  out += ",\"chart\":{\"generation\":[" + generations + "],\"price\":[" + prices + "]}";
  out += ",\"status\":" + JsonString(snapshot.status);

  out += ",\"progress\":{\"generation\":" + std::to_string(run.generation);
  out += ",\"genNo\":" + std::to_string(run.genNo);
  out += ",\"gensPerSecond\":" + JsonNumber(run.gensPerSecond);
  // A negative value means the time left is unknown, while 0 is a real answer and is written as a
  // number.
  out += ",\"secondsLeft\":" +
         (run.secondsLeft < 0 ? std::string("null") : JsonNumber(run.secondsLeft));
  out += '}';

  out += ",\"statistics\":{\"labels\":";
  AppendStringArray(out, SplitFields(run.statisticsHeader));
  out += ",\"values\":";
  AppendStringArray(out, SplitFields(run.statisticsRow));
  out += '}';
  return out;
}

std::string_view StateJsonTail(bool exitRequested) {
  // The leading comma continues the object the head left open. Both views point to string
  // literals, so they stay valid after the return.
  return exitRequested ? ",\"exitRequested\":true}" : ",\"exitRequested\":false}";
}

std::string StateJson(const Window::Snapshot& snapshot, const Window::RunInfo& run,
                      bool exitRequested) {
  std::string out = StateJsonHead(snapshot, run);
  out += StateJsonTail(exitRequested);
  return out;
}

}  // namespace kestrin::window
