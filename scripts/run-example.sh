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
# kestrin-bds, the BDS test of the analysis (tools/analyze.py), is built
# beside them; the run itself does not use it.
if grep -qxF kestrin-bds <<< "${available}"; then
  cmake --build "${build}" -j2 --target "${targets[@]}" kestrin-bds
else
  cmake --build "${build}" -j2 --target "${targets[@]}"
fi

rm -rf "${run}"
mkdir -p "$(dirname "${run}")"
cp -r "${root}/examples/reference" "${run}"
for p in "${targets[@]}"; do
  ln -s "${build}/bin/${p}" "${run}/${p}"
done

show_flags() {
  grep -E '^(Running|Exit|Stop_No|No_Memory)=' "${run}/Kestrin.ini" | tr -d '\r' | paste -sd' ' |
    sed 's/^/run-example: Kestrin.ini flags: /'
  grep -E '^(Running|Stop_No)=' "${run}/KestrinA.ini" | tr -d '\r' | paste -sd' ' |
    sed 's/^/run-example: KestrinA.ini flags: /'
}

echo "run-example: preparing ${run}"
"${run}/Primerp"
show_flags

# The run itself: Gen_No generations from a fresh start. Kestrinp starts the
# school KestrinAp (LibraryProb is 50), which runs detached and writes its
# messages to KestrinAp.log; both end together. Ctrl-C stops the market in
# order at the end of the current generation and the school with it; running
# this script again starts afresh, running "${run}/Kestrinp" resumes both.
gen_no="$(awk -F= '/^\[Traders\]/{s=1; next} /^\[/{s=0} s && $1=="Gen_No"{gsub(/\r/, "", $2); print $2}' "${run}/Kestrin.ini")"
echo "run-example: running Kestrinp and KestrinAp for ${gen_no} generations in ${run}"
echo "run-example: the school's messages: tail -f ${run}/KestrinAp.log"
start=${SECONDS}
status=0
"${run}/Kestrinp" || status=$?
# The school ends on its own once it has handed over the last generation.
for _ in $(seq 100); do
  grep -qE '^Running=0' "${run}/KestrinA.ini" && break
  sleep 0.1
done
echo "run-example: done in $((SECONDS - start)) s"
show_flags
cat <<OUTPUTS
run-example: outputs in ${run}:
  Market/Data1.txt               statistics, one row per generation
  Market/Data2.txt               trader dumps (generations 1, 500, 1000, ...)
  Market/Learning.txt            tries and accepted tries of the learning, per learning generation
  Market/0 .. Market/9           the traders' tree files T*.dat and best-trader reports Best*.dat
  Market/Backup1.txt, Backup11.txt   the market's checkpoints
  Market/Historyk.*, History1.*  history sets of the learning replay
  Market/Mape.txt                the school's scores of its 500 models
  Market/Backup2.txt, Backup22.txt   the school's checkpoints
  School/0 .. School/9           the school's model trees T*.dat
  KestrinAp.log                  the school's messages (its window)
  Data.txt, DimA.txt, DimB.txt, DimC.txt   latest lags and 111-point windows
OUTPUTS
exit "${status}"
