#!/usr/bin/env bash
# Builds the programs and writes the README section "What the model does":
# the reference example over several seeds, school on and off, 14,000
# generations each, as one experiment in run/model, analysed by
# tools/analyze.py. Arguments go to tools/model_facts.py (--seeds, --gen-no).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${root}/build/release"
cmake -S "${root}" -B "${build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "${build}" -j2 --target Kestrinp KestrinAp Primerp Wardenp kestrin-bds
exec /usr/bin/python3 "${root}/tools/model_facts.py" "$@"
