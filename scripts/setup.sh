#!/usr/bin/env bash
# Prepare a fresh Debian machine for building and testing pyliborvik:
# Debian packages (installed when run as root), a venv in .venv with the build
# and test requirements. Idempotent: finishes in seconds when all is in place.
set -euo pipefail
cd "$(dirname "$0")/.."

# chromium and chromium-driver: the headless browser of the interactive report's tests.
DEB_PACKAGES="g++ cmake make libarmadillo-dev libopenblas-dev libgtest-dev python3-venv python3-dev chromium chromium-driver"
missing=()
for pkg in $DEB_PACKAGES; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
# g++, cmake and python may come from outside Debian's packages; only ask for
# the Debian package when the tool itself is absent.
filtered=()
for pkg in "${missing[@]}"; do
  case "$pkg" in
    g++) command -v g++ >/dev/null || filtered+=("$pkg") ;;
    cmake) command -v cmake >/dev/null || filtered+=("$pkg") ;;
    make) command -v make >/dev/null || filtered+=("$pkg") ;;
    python3-venv|python3-dev) python3 -c "import venv, sysconfig, os, sys; sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h')) else 1)" 2>/dev/null || filtered+=("$pkg") ;;
    *) filtered+=("$pkg") ;;
  esac
done
if [ "${#filtered[@]}" -gt 0 ]; then
  if [ "$(id -u)" = "0" ]; then
    echo "setup: installing Debian packages: ${filtered[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${filtered[@]}" >/dev/null
  else
    echo "setup: missing Debian packages; run:" >&2
    echo "  sudo apt-get install -y ${filtered[*]}" >&2
    exit 1
  fi
fi

VENV="${VENV:-.venv}"
if [ ! -x "$VENV/bin/python" ]; then
  echo "setup: creating $VENV"
  python3 -m venv "$VENV"
fi
stamp="$VENV/.requirements-stamp"
if [ ! -f "$stamp" ] || [ requirements-dev.txt -nt "$stamp" ]; then
  echo "setup: installing Python requirements"
  "$VENV/bin/python" -m pip install -q --upgrade pip
  "$VENV/bin/python" -m pip install -q -r requirements-dev.txt
  touch "$stamp"
fi
