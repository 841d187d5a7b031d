#!/usr/bin/env bash
# Installs the live page's npm packages (the chart library it bundles and
# the browser test's driver) into window/web/node_modules, exactly as
# window/web/package-lock.json pins them. Needs Node.js and npm: the
# machine's own when present, Debian's otherwise. Quick and silent when the
# installed packages already match the lock file.
set -euo pipefail

web="$(cd "$(dirname "${BASH_SOURCE[0]}")/../window/web" && pwd)"

if ! command -v node > /dev/null || ! command -v npm > /dev/null; then
  sudo=()
  [[ "$(id -u)" -ne 0 ]] && sudo=(sudo)
  echo "setup-web: installing Node.js and npm"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends nodejs npm
fi

stamp="${web}/node_modules/.kestrin-lock.sha256"
want="$(sha256sum "${web}/package-lock.json" | cut -d' ' -f1)"
if [[ -f "${stamp}" && "$(cat "${stamp}")" == "${want}" ]]; then
  echo "setup-web: npm packages are installed"
  exit 0
fi

echo "setup-web: installing the npm packages of window/web"
(cd "${web}" && npm ci --no-fund --no-audit --loglevel=error)
echo "${want}" > "${stamp}"
echo "setup-web: done"
