#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are not
# installed yet, at their pinned versions (or at the candidate version, with
# a warning, when the pinned one is no longer offered). Quick and silent
# when everything is there; the package lists are updated only when
# something is missing.
set -euo pipefail

list="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/packages.txt"

missing=()
while read -r name version _; do
  [[ -z "${name}" || "${name}" == \#* ]] && continue
  status="$(dpkg-query -W -f='${Status} ${Version}' "${name}" 2>/dev/null || true)"
  if [[ "${status}" == "install ok installed "* ]]; then
    have="${status##* }"
    if [[ "${have}" != "${version}" ]]; then
      echo "setup: ${name} ${have} is installed (the list pins ${version}); keeping it"
    fi
    continue
  fi
  missing+=("${name} ${version}")
done < "${list}"

# The live page's npm packages, once the Debian packages are there.
web_setup="$(dirname "${list}")/setup-web.sh"

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: all packages are installed"
  bash "${web_setup}"
  exit 0
fi

sudo=()
if [[ "$(id -u)" -ne 0 ]]; then
  if ! command -v sudo > /dev/null; then
    echo "setup: root or sudo is needed to install: ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

echo "setup: installing ${#missing[@]} package(s)"
"${sudo[@]}" apt-get update -q

wanted=()
for entry in "${missing[@]}"; do
  read -r name version <<< "${entry}"
  if apt-cache madison "${name}" | awk -F'|' '{gsub(/ /, "", $2); print $2}' | grep -qxF "${version}"; then
    wanted+=("${name}=${version}")
  else
    echo "setup: warning: ${name} ${version} is not offered; installing the candidate version" >&2
    wanted+=("${name}")
  fi
done
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${wanted[@]}"
echo "setup: done"
bash "${web_setup}"
