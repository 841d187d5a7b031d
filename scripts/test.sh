#!/usr/bin/env bash
# Configures, builds (two jobs) and runs every test.
#   scripts/test.sh             build/release
#   scripts/test.sh --sanitize  build/sanitize, with AddressSanitizer and
#                               UndefinedBehaviorSanitizer, no benchmarks
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${root}/build/release"
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "${1:-}" in
  "") ;;
  --sanitize)
    build="${root}/build/sanitize"
    options+=(-DKESTRIN_SANITIZE=ON -DKESTRIN_BENCHMARKS=OFF)
    ;;
  *)
    echo "usage: $0 [--sanitize]" >&2
    exit 2
    ;;
esac

cmake -S "${root}" -B "${build}" "${options[@]}"
cmake --build "${build}" -j2
# Two tests at a time: most of them wait for the programs they run. The
# longest start first (their COST); those that keep a core busy themselves
# (the tools' experiments and analysis, the two browser tests, the package
# install) take turns (RESOURCE_LOCK busy), each beside the short ones.
ctest --test-dir "${build}" --output-on-failure -j2
