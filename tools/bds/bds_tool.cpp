/*
 * Turns a command line into one BDS computation and its JSON text. RunBdsTool drives it:
 * ParseArguments builds an Invocation, the series reader supplies the numbers, ComputeBds does the
 * statistics and ToJson formats them. Helpers report trouble by throwing, and RunBdsTool turns
 * those exceptions into a message and an exit status. The order matters: the grid is checked
 * before the input is opened, and the JSON is complete before the first byte goes to out.
 */
#include "tools/bds/bds_tool.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <cmath>
#include <ostream>
#include <system_error>
#include <vector>

#include "tools/bds/series_reader.h"

namespace kestrin::bds {
namespace {

// The defaults shown are taken from UsualGrid(), so the help follows a change there. The two {}
// are filled in order: dimensions, then epsilon.
std::string Usage() {
  const Grid usual = UsualGrid();
  return fmt::format(
      "usage: kestrin-bds [--dimensions LIST] [--epsilon LIST] FILE\n"
      "The BDS test of independence of the series in FILE (one number a line; - reads\n"
      "standard input), as statsmodels' tsa.stattools.bds computes it, written as JSON.\n"
      "  --dimensions LIST  embedding dimensions, ascending, each at least 2 (default {})\n"
      "  --epsilon LIST     distances as multiples of the series' sd (default {})\n",
      fmt::join(usual.dimensions, ","), fmt::join(usual.epsilonSd, ","));
}

// Splits text at commas and converts each item whole. For "2,7" the first comma is at 1, giving
// "2"; pos becomes 2, no further comma is found, and "7" ends the list. The result has at least
// one value, since empty text is one empty item and throws. Range and order are left to CheckGrid.
template <typename T>
std::vector<T> ParseList(std::string_view option, std::string_view text, const char* example) {
  std::vector<T> values;
  std::size_t pos = 0;
  for (;;) {
    // find gives npos after the last comma; clamping it to the size makes the last item end with
    // the text.
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    const std::string_view item = text.substr(pos, comma - pos);
    T value{};
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
    // from_chars stops at the first character it cannot use and still reports success, so end must
    // be compared too: as an int, "2.5" would otherwise pass as 2.
    if (item.empty() || error != std::errc() || end != item.data() + item.size()) {
      throw UsageError(
          fmt::format("{}: expected a list such as {}, found '{}'", option, example, text));
    }
    values.push_back(value);
    if (comma == text.size()) return values;
    // After a trailing comma pos equals the size, which substr allows; the item is then empty and
    // is refused.
    pos = comma + 1;
  }
}

// A double as JSON: the shortest text that reads back as it, null when it is
// not finite.
std::string Number(double value) {
  return std::isfinite(value) ? fmt::format("{}", value) : std::string("null");
}

std::string NumberList(const std::vector<double>& values) {
  std::vector<std::string> texts;
  for (double v : values) texts.push_back(Number(v));
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

}  // namespace

// Options and FILE may come in any order, and a repeated option replaces the earlier list. Help
// returns at once, so neither a FILE nor a valid grid is needed for it, but a wrong argument
// before it still throws.
Invocation ParseArguments(std::span<const std::string_view> args) {
  Invocation invocation;
  bool haveInput = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      invocation.request = Request::Help;
      return invocation;
    }
    if (arg == "--dimensions" || arg == "--epsilon") {
      if (i + 1 == args.size()) throw UsageError(fmt::format("{}: expected a list", arg));
      // Taking the next argument here keeps a list such as "-1" from being read as an unknown
      // option.
      const std::string_view list = args[++i];
      if (arg == "--dimensions") {
        invocation.grid.dimensions = ParseList<int>(arg, list, "2,3,4,5");
      } else {
        invocation.grid.epsilonSd = ParseList<double>(arg, list, "0.5,1,1.5,2");
      }
      continue;
    }
    // The size test lets a lone "-" through as the input name.
    if (arg.size() > 1 && arg.front() == '-') {
      throw UsageError(fmt::format("unknown option '{}'", arg));
    }
    if (haveInput) throw UsageError(fmt::format("expected one FILE, found also '{}'", arg));
    invocation.input = std::string(arg);
    haveInput = true;
  }
  if (!haveInput) throw UsageError("expected a FILE (or - for standard input)");
  // Rethrown as UsageError so that a bad grid ends with status 2 and the usage, not with status 1
  // like a bad series.
  try {
    CheckGrid(invocation.grid);
  } catch (const BdsError& e) {
    throw UsageError(e.what());
  }
  return invocation;
}

std::string ToJson(const Result& result) {
  std::vector<std::string> statistics;
  std::vector<std::string> pValues;
  std::vector<double> epsilons;
  for (const EpsilonRow& row : result.rows) {
    statistics.push_back(NumberList(row.statistic));
    pValues.push_back(NumberList(row.pValue));
    epsilons.push_back(row.epsilon);
  }
  // Doubled braces are fmt's escape for single ones. The inner lists are already JSON text, so
  // they are only joined here.
  return fmt::format(
      "{{\"n\": {}, \"sd\": {}, \"dimensions\": [{}], \"epsilon_sd\": {}, \"epsilon\": {},\n"
      " \"statistic\": [{}],\n"
      " \"p_value\": [{}]}}\n",
      result.n, Number(result.sd), fmt::join(result.grid.dimensions, ", "),
      NumberList(result.grid.epsilonSd), NumberList(epsilons), fmt::join(statistics, ", "),
      fmt::join(pValues, ", "));
}

int RunBdsTool(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  Invocation invocation;
  try {
    invocation = ParseArguments(args);
  } catch (const UsageError& e) {
    err << "kestrin-bds: " << e.what() << "\n" << Usage();
    return 2;
  }
  if (invocation.request == Request::Help) {
    out << Usage();
    return 0;
  }
  try {
    const std::string name = invocation.input == "-" ? "standard input" : invocation.input;
    const std::vector<double> series = ReadSeries(name, ReadSeriesText(invocation.input));
    // Only the computation's errors get the name put in front; the reader's errors carry it
    // already.
    try {
      out << ToJson(ComputeBds(series, invocation.grid)) << std::flush;
    } catch (const BdsError& e) {
      throw BdsError(name + ": " + e.what());
    }
  } catch (const KestrinError& e) {
    err << "kestrin-bds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kestrin::bds
