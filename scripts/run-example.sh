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

# The market run itself: Gen_No generations from a fresh start (the school is
# off in the reference example). Ctrl-C stops it in order; running this
# script again starts afresh, running "${run}/Kestrinp" resumes.
gen_no="$(awk -F= '/^\[Traders\]/{s=1; next} /^\[/{s=0} s && $1=="Gen_No"{gsub(/\r/, "", $2); print $2}' "${run}/Kestrin.ini")"
echo "run-example: running Kestrinp for ${gen_no} generations in ${run}"
start=${SECONDS}
"${run}/Kestrinp"
echo "run-example: done in $((SECONDS - start)) s"
grep -E '^(Running|Exit|Stop_No|No_Memory)=' "${run}/Kestrin.ini" | tr -d '\r' | paste -sd' ' |
  sed 's/^/run-example: Kestrin.ini flags: /'
cat <<OUTPUTS
run-example: outputs in ${run}:
  Market/Data1.txt               statistics, one row per generation
  Market/Data2.txt               trader dumps (generations 1, 500, 1000, ...)
  Market/0 .. Market/9           tree files T*.dat and best-trader reports Best*.dat
  Market/Backup1.txt, Backup11.txt   checkpoints
  Market/Historyk.*, History1.*  history sets of the learning replay
  Data.txt, DimA.txt, DimB.txt, DimC.txt   latest lags and 111-point windows
OUTPUTS
