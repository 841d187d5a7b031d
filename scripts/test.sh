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
ctest --test-dir "${build}" --output-on-failure
