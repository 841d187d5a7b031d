// Tree-file text, read in both of its forms (the token list that evaluation
// walks and the node tree that the operators cut), then written back: what
// the reader makes of any text must be a tree every operation can take.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/warnings.h"
#include "gp/evaluate.h"
#include "gp/metrics.h"
#include "gp/tree.h"

namespace {

using namespace kestrin;

const gp::SymbolTable& Table() {
  static const gp::SymbolTable table =
      gp::SymbolTable::Parse({"+\\-\\*\\%\\", "SIN\\COS\\EXP\\LOG\\ABS\\SQRT\\", "X00\\X01\\",
                              "Y00\\Y01\\", "Z00\\", "R"});
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static Warnings warnings([](std::string_view) {});
  const gp::SymbolTable& table = Table();
  gp::TokenList list;
  try {
    gp::ParseTokenList(text, table, "T0001.dat", list);
  } catch (const IoError&) {
    return 0;
  }
  std::string written;
  gp::AppendTokens(written, list, table);

  static gp::Evaluator evaluator(table, gp::EvalParams{1700, 0.5L, 0.0001L}, warnings);
  static const long double x[] = {0, 80, 81};
  static const long double y[] = {0, 90, 91};
  static const long double z[] = {0, 1};
  (void)evaluator.TreeValue(list, gp::Terminals{x, y, z});

  int nodes = 0;
  int terminals = 0;
  try {
    gp::Tree tree = gp::ParseTree(text, table, "T0001.dat", warnings, nodes, terminals);
    if (gp::SameCellsInBothForms(text, table)) {
      gp::Tree built = gp::BuildTree(list, table, std::string(), warnings, nodes, terminals);
    }
    gp::TokenList flat;
    gp::Flatten(tree.get(), flat);
    std::string infix;
    gp::PrintInfix(infix, tree.get(), table);
    (void)gp::MeasureDepth(tree.get());
    (void)gp::CountNodes(tree.get());
    gp::Tree copy = gp::CopyTree(tree.get());
  } catch (const IoError&) {
  }
  return 0;
}
