#!/usr/bin/env bash
# Benchmark of the market with its school: the reference example (LibraryProb
# = 50) from a fresh start for a fixed number of generations, Kestrinp and
# KestrinAp in parallel. Reports, for each run:
#   - generations per second of the pair (wall clock, from the first
#     generation body to the market's last message, and for the whole run
#     with both start-ups),
#   - each program's CPU time (user + system), its share of the wall-clock
#     time, and its peak memory (maximum resident set size),
# and, from one more run, what each program spends while it waits: the other
# program is paused with SIGSTOP for two seconds in the middle of the run and
# the waiting program's CPU time over the pause is measured (it should be
# close to nothing: the waits sleep).
#
#   bench/pair.sh                 2000 generations, 3 runs
#   bench/pair.sh 1000 5          1000 generations, 5 runs
#   KESTRIN_BUILD=build/x bench/pair.sh   use the programs built there
#
# Each run works on a fresh copy of examples/reference in a temporary
# directory, with the live page off. The school is started by the market as
# always; a small wrapper in the run directory runs it under /usr/bin/time.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
generations="${1:-2000}"
runs="${2:-3}"
build="${KESTRIN_BUILD:-${root}/build/release}"
[[ "${build}" = /* ]] || build="${root}/${build}"

if [[ -z "${KESTRIN_BUILD:-}" ]]; then
  cmake -S "${root}" -B "${build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
  cmake --build "${build}" -j2 --target Kestrinp KestrinAp > /dev/null
fi
for p in Kestrinp KestrinAp; do
  [[ -x "${build}/bin/${p}" ]] || { echo "bench: no ${build}/bin/${p}" >&2; exit 1; }
done
(( generations >= 100 )) || { echo "bench: at least 100 generations" >&2; exit 2; }

work="$(mktemp -d)"
run="${work}/run"
market_pid=""
cleanup() {
  # Whatever of a run is left (an interrupted benchmark): end it by its id.
  local pid
  for pid in ${market_pid} $(pgrep -f "^${run}/KestrinAp.bin" || true); do
    kill -9 "${pid}" 2> /dev/null || true
  done
  rm -rf "${work}"
}
trap cleanup EXIT
ticks="$(getconf CLK_TCK)"

prepare() {
  rm -rf "${run}"
  cp -r "${root}/examples/reference" "${run}"
  ln -s "${build}/bin/Kestrinp" "${run}/Kestrinp"
  ln -s "${build}/bin/KestrinAp" "${run}/KestrinAp.bin"
  # The school as the market starts it (ExeDir + "KestrinAp"), timed. The
  # program is started through its link in the run directory, so its ExeDir
  # is the run directory.
  cat > "${run}/KestrinAp" <<'WRAPPER'
#!/bin/sh
d="$(dirname "$0")"
exec /usr/bin/time -f '%M %U %S %e' -o "$d/../school.time" "$d/KestrinAp.bin"
WRAPPER
  chmod +x "${run}/KestrinAp"
  sed -i -e "s/^Gen_No=.*/Gen_No=$1/" -e 's/^LibraryProb=.*/LibraryProb=50/' \
    -e 's/^Stop_No=.*/Stop_No=0/' -e 's/^Port=.*/Port=0/' "${run}/Kestrin.ini"
  sed -i -e "s/^Gen_No=.*/Gen_No=$1/" -e 's/^Stop_No=.*/Stop_No=0/' "${run}/KestrinA.ini"
  rm -f "${work}/school.time" "${work}/market.time"
}

# utime + stime of a process in clock ticks.
cpu_ticks() {
  local stat
  stat="$(cut -d' ' -f14,15 "/proc/$1/stat" 2> /dev/null || echo "0 0")"
  echo $(( ${stat% *} + ${stat#* } ))
}

school_pid() { pgrep -f "^${run}/KestrinAp.bin" | head -1; }

# Waits (at most 60 s) for the school to end and write its times.
wait_school() {
  local i
  for ((i = 0; i < 600; i++)); do
    [[ -s "${work}/school.time" ]] && return 0
    sleep 0.1
  done
  echo "bench: the school did not end" >&2
  return 1
}

# One run of $1 generations. Writes "generation epoch-seconds" at the first
# body and at the end to $work/marks.txt. With $2 = pause, pauses the school
# and then the market for two seconds each in the middle of the run and
# writes the other program's CPU ticks over each pause to $work/pauses.txt.
run_once() {
  local gens="$1" mode="${2:-}"
  prepare "${gens}"
  rm -f "${work}/fifo" && mkfifo "${work}/fifo"
  local start="${EPOCHREALTIME}"
  (cd "${run}" && exec /usr/bin/time -f '%M %U %S %e' -o "${work}/market.time" ./Kestrinp > "${work}/fifo" 2> "${work}/market.err") &
  local timer=$!
  local pid="" line g last="" lastg=0 first=""
  : > "${work}/pauses.txt"
  while IFS= read -r line; do
    if [[ -z "${pid}" ]]; then
      pid="$(pgrep -P "${timer}" -x Kestrinp || true)"
      market_pid="${pid}"
    fi
    if [[ "${line}" =~ Processing\ Generation\ +([0-9]+)$ ]]; then
      g="${BASH_REMATCH[1]}"
      [[ -z "${first}" && "${g}" == 2 ]] && first="${EPOCHREALTIME}"
      lastg="${g}"
      last="${EPOCHREALTIME}"
      if [[ "${mode}" == pause && "${g}" == $(( gens / 2 )) ]]; then
        local school before after
        school="$(school_pid)"
        kill -STOP "${school}"
        before="$(cpu_ticks "${pid}")"; sleep 2; after="$(cpu_ticks "${pid}")"
        kill -CONT "${school}"
        echo "market $(( (after - before) * 1000 / ticks ))" >> "${work}/pauses.txt"
        kill -STOP "${pid}"
        before="$(cpu_ticks "${school}")"; sleep 2; after="$(cpu_ticks "${school}")"
        kill -CONT "${pid}"
        echo "school $(( (after - before) * 1000 / ticks ))" >> "${work}/pauses.txt"
      fi
    fi
  done < "${work}/fifo"
  local status=0
  wait "${timer}" || status=$?
  market_pid=""
  (( status == 0 )) || { echo "bench: Kestrinp ended with status ${status}" >&2; cat "${work}/market.err" >&2; exit 1; }
  wait_school
  local end="${EPOCHREALTIME}"
  echo "${first} ${last} ${lastg} ${start} ${end}" > "${work}/marks.txt"
}

echo "bench: ${generations} generations of the reference example, school on (LibraryProb 50), ${runs} runs"
echo "bench: programs ${build}/bin/Kestrinp, ${build}/bin/KestrinAp"
best=0
market_peak=0
school_peak=0
for ((r = 1; r <= runs; r++)); do
  run_once "${generations}"
  read -r first last lastg start end < "${work}/marks.txt"
  read -r m_kb m_user m_sys m_wall < "${work}/market.time"
  read -r s_kb s_user s_sys s_wall < "${work}/school.time"
  (( m_kb > market_peak )) && market_peak="${m_kb}"
  (( s_kb > school_peak )) && school_peak="${s_kb}"
  read -r rate whole m_cpu m_share s_cpu s_share < <(awk -v f="${first}" -v l="${last}" -v g="${lastg}" \
    -v s="${start}" -v e="${end}" -v mu="${m_user}" -v ms="${m_sys}" -v mw="${m_wall}" \
    -v su="${s_user}" -v ss="${s_sys}" -v sw="${s_wall}" 'BEGIN {
      printf "%.1f %.1f %.2f %.0f %.2f %.0f\n", (g - 2) / (l - f), g / (e - s),
        mu + ms, 100 * (mu + ms) / mw, su + ss, 100 * (su + ss) / sw }')
  echo "bench: run ${r}: ${rate} generations/s (${whole} with both start-ups);" \
    "Kestrinp ${m_cpu} s CPU (${m_share}% of its wall time), peak $((m_kb / 1024)) MB;" \
    "KestrinAp ${s_cpu} s CPU (${s_share}%), peak $((s_kb / 1024)) MB"
  awk -v a="${rate}" -v b="${best}" 'BEGIN{exit !(a > b)}' && best="${rate}"
done

run_once 600 pause
read -r _ market_idle < <(grep '^market' "${work}/pauses.txt")
read -r _ school_idle < <(grep '^school' "${work}/pauses.txt")
echo "bench: CPU while waiting for a paused partner (2 s): Kestrinp ${market_idle} ms, KestrinAp ${school_idle} ms"
echo "bench: load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "bench: best ${best} generations/s for the pair (target >= 150)," \
  "peak memory Kestrinp $((market_peak / 1024)) MB, KestrinAp $((school_peak / 1024)) MB (target < 100 each)"
