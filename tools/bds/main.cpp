/*
 * Hands the arguments after the program's name to RunBdsTool and returns its status.
 */
#include <iostream>
#include <string_view>
#include <vector>

#include "tools/bds/bds_tool.h"

int main(int argc, char** argv) {
  // argc may be 0; argv + 1 would then lie past the end of the range.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestrin::bds::RunBdsTool(args, std::cout, std::cerr);
}
