#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from clang-format's output
# (the style of .clang-format). Lists the files; `clang-format -i FILE` mends one.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
formatter="$(command -v clang-format-14 || command -v clang-format || true)"
if [[ -z "${formatter}" ]]; then
  echo "check-format: clang-format is missing (scripts/setup.sh installs it)" >&2
  exit 1
fi
bad=()
while IFS= read -r -d '' file; do
  "${formatter}" --dry-run --Werror "${file}" > /dev/null 2>&1 || bad+=("${file}")
done < <(git ls-files -z '*.cpp' '*.h')
if [[ ${#bad[@]} -gt 0 ]]; then
  printf 'check-format: not in the house style: %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: every C++ file is in the house style"
