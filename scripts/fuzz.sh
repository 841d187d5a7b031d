#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build/fuzz and runs
# each for a bounded time on its corpus (fuzz/corpus/<name>, kept in the
# repository; what a run finds new goes to a temporary directory, not there).
#   scripts/fuzz.sh [seconds per target, default 20]
# A crash leaves its input as build/fuzz/crash-<target>-*, and the script
# ends non-zero.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${root}/build/fuzz"
seconds="${1:-20}"
clang="$(command -v clang++-14 || command -v clang++ || true)"
if [[ -z "${clang}" ]]; then
  echo "fuzz: clang++ is missing (scripts/setup.sh installs clang-14)" >&2
  exit 1
fi

cmake -S "${root}" -B "${build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="${clang}" \
  -DKESTRIN_FUZZ=ON -DKESTRIN_BENCHMARKS=OFF > /dev/null
cmake --build "${build}" -j2 --target fuzzers

scratch="$(mktemp -d)"
trap 'rm -rf "${scratch}"' EXIT
failed=0
passed=0
for corpus in "${root}"/fuzz/corpus/*/; do
  name="$(basename "${corpus}")"
  mkdir -p "${scratch}/${name}"
  echo "fuzz: ${name} for ${seconds} s"
  if "${build}/bin/fuzz_${name}" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="${build}/crash-${name}-" -print_final_stats=1 \
      "${scratch}/${name}" "${corpus}" > "${scratch}/${name}.log" 2>&1; then
    grep -E "^stat::number_of_executed_units" "${scratch}/${name}.log" || true
    passed=$((passed + 1))
  else
    tail -n 60 "${scratch}/${name}.log"
    echo "fuzz: ${name} failed" >&2
    failed=$((failed + 1))
  fi
done
echo "fuzz: ${passed} passed, ${failed} failed"
[[ "${failed}" -eq 0 ]]
