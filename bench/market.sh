#!/usr/bin/env bash
# Benchmark of the market: the reference example from a fresh start for a
# fixed number of generations (the school off). Reports, for each run:
#   - generations per second of wall-clock time and of the program's own CPU
#     time (user + system; on a machine shared with other work the wall-clock
#     figure drops while the CPU figure holds),
#   - the same two rates over each tenth of the run (flat rates mean no work
#     that grows with the generation number),
#   - the peak memory (maximum resident set size).
#
#   bench/market.sh                 1000 generations, 3 runs
#   bench/market.sh 2000 5          2000 generations, 5 runs
#   KESTRIN_BUILD=build/x bench/market.sh   use the programs built there
#
# Each run works on a fresh copy of examples/reference in a temporary
# directory. The rates are measured from the first generation body to the
# end of the run (the start-up's initial population is not part of them).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
generations="${1:-1000}"
runs="${2:-3}"
build="${KESTRIN_BUILD:-${root}/build/release}"
[[ "${build}" = /* ]] || build="${root}/${build}"

if [[ -z "${KESTRIN_BUILD:-}" ]]; then
  cmake -S "${root}" -B "${build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "${build}" -j2 --target Kestrinp > /dev/null
fi
program="${build}/bin/Kestrinp"
[[ -x "${program}" ]] || { echo "bench: no ${program}" >&2; exit 1; }
(( generations >= 20 )) || { echo "bench: at least 20 generations" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "${work}"' EXIT
ticks="$(getconf CLK_TCK)"

prepare() {
  rm -rf "${work}/run"
  cp -r "${root}/examples/reference" "${work}/run"
  ln -s "${program}" "${work}/run/Kestrinp"
  sed -i -e "s/^Gen_No=.*/Gen_No=${generations}/" -e 's/^LibraryProb=.*/LibraryProb=0/' \
    -e 's/^Stop_No=.*/Stop_No=0/' -e 's/^Port=.*/Port=0/' "${work}/run/Kestrin.ini"
}

# Runs the program once; writes "generation wall-seconds cpu-ticks" at each
# tenth of the run to $work/marks.txt and the peak memory (kB) to $work/peak.
run_once() {
  prepare
  rm -f "${work}/fifo" && mkfifo "${work}/fifo"
  (cd "${work}/run" && exec /usr/bin/time -f '%M' -o "${work}/peak" ./Kestrinp > "${work}/fifo" 2> /dev/null) &
  local timer=$!
  local pid="" step=$(( (generations - 1) / 10 )) next=2 line g stat
  : > "${work}/marks.txt"
  while IFS= read -r line; do
    [[ -z "${pid}" ]] && pid="$(pgrep -P "${timer}" -x Kestrinp || true)"
    if [[ "${line}" =~ Processing\ Generation\ +([0-9]+)$ ]]; then
      g="${BASH_REMATCH[1]}"
      if (( g == next )); then
        # utime + stime of the program (fields 14 and 15 of its stat line).
        stat="$(cut -d' ' -f14,15 "/proc/${pid}/stat" 2> /dev/null || echo "0 0")"
        echo "${g} ${EPOCHREALTIME} $(( ${stat% *} + ${stat#* } ))" >> "${work}/marks.txt"
        next=$(( next + step ))
      fi
    fi
  done < "${work}/fifo"
  wait "${timer}"
}

echo "bench: ${generations} generations of the reference example, school off, ${runs} runs"
echo "bench: program ${program}"
best_wall=0
best_cpu=0
peak_kb=0
for ((r = 1; r <= runs; r++)); do
  run_once
  kb="$(tail -1 "${work}/peak")"
  (( kb > peak_kb )) && peak_kb="${kb}"
  read -r wall cpu tenths_wall tenths_cpu < <(awk -v hz="${ticks}" '
    { g[NR] = $1; t[NR] = $2; c[NR] = $3 / hz }
    END {
      n = g[NR] - g[1]
      wall = n / (t[NR] - t[1]); cpu = (c[NR] > c[1]) ? n / (c[NR] - c[1]) : 0
      tw = ""; tc = ""
      for (k = 2; k <= NR; k++) {
        d = g[k] - g[k - 1]
        tw = tw sprintf("%s%.0f", (k > 2 ? "," : ""), d / (t[k] - t[k - 1]))
        tc = tc sprintf("%s%.0f", (k > 2 ? "," : ""), (c[k] > c[k - 1]) ? d / (c[k] - c[k - 1]) : 0)
      }
      printf "%.1f %.1f %s %s\n", wall, cpu, tw, tc
    }' "${work}/marks.txt")
  echo "bench: run ${r}: ${wall} generations/s (wall), ${cpu} generations/s (CPU), peak memory $((kb / 1024)) MB"
  echo "bench:   by tenths, wall: ${tenths_wall//,/ }"
  echo "bench:   by tenths, CPU:  ${tenths_cpu//,/ }"
  awk -v a="${wall}" -v b="${best_wall}" 'BEGIN{exit !(a > b)}' && best_wall="${wall}"
  awk -v a="${cpu}" -v b="${best_cpu}" 'BEGIN{exit !(a > b)}' && best_cpu="${cpu}"
done
echo "bench: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "bench: best ${best_wall} generations/s wall, ${best_cpu} generations/s CPU (target >= 200)," \
  "peak memory $((peak_kb / 1024)) MB (target < 100)"
