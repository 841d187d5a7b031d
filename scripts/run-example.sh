#!/usr/bin/env bash
# Builds the programs and runs the bundled example: examples/reference is
# copied afresh to run/reference, the built programs are linked into it, and
# Primerp prepares it for a fresh run.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${root}/build/release"
run="${root}/run/reference"
programs=(Kestrinp KestrinAp Wardenp Primerp)

cmake -S "${root}" -B "${build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
available="$(cmake --build "${build}" --target help | awk '/^\.\.\. /{print $2}')"
targets=()
for p in "${programs[@]}"; do
  if grep -qxF "${p}" <<< "${available}"; then targets+=("${p}"); fi
done
cmake --build "${build}" -j2 --target "${targets[@]}"

rm -rf "${run}"
mkdir -p "$(dirname "${run}")"
cp -r "${root}/examples/reference" "${run}"
for p in "${targets[@]}"; do
  ln -s "${build}/bin/${p}" "${run}/${p}"
done

echo "run-example: preparing ${run}"
"${run}/Primerp"
grep -E '^(Running|Exit|Stop_No|No_Memory)=' "${run}/Kestrin.ini" | tr -d '\r' | paste -sd' ' |
  sed 's/^/run-example: Kestrin.ini flags: /'
