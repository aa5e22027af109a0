#!/usr/bin/env bash
# Prepares a fresh Debian machine for building and testing: system packages, a Python 3.12
# virtual environment in .venv and the pinned Python packages (every version comes from
# scripts/constraints.txt). Safe to run again: each step is skipped when its result is already
# in place.
# Usage: setup.sh [dev|demo|docs]. dev (the default) installs every tool: build, test, stubs,
# fuzzing; demo only what `make demo` needs (scripts/requirements-demo.txt); docs what `make docs`
# needs (scripts/requirements-docs.txt), beside any other set in the same .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(build-essential libeigen3-dev libopenblas-openmp-dev libgtest-dev)
VENV=.venv
SET=${1:-dev}
REQUIREMENTS=scripts/requirements-$SET.txt
CONSTRAINTS=scripts/constraints.txt
[ -f "$REQUIREMENTS" ] || { echo "setup: no requirement set '$SET' ($REQUIREMENTS)" >&2; exit 1; }
# The documentation site's test opens it in headless Chromium (make test builds the site).
case "$SET" in dev|docs) DEB_PACKAGES+=(chromium) ;; esac

missing=()
for pkg in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: installing Debian packages needs root; run as root or install them yourself: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

find_python312() {
  local candidate
  for candidate in "${PYTHON312:-}" "$(command -v python3.12 2>/dev/null || true)" \
      "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 /usr/bin/python3.12 /usr/local/bin/python3.12; do
    [ -n "$candidate" ] && [ -x "$candidate" ] || continue
    if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

if [ ! -x "$VENV/bin/python" ]; then
  if ! py=$(find_python312); then
    echo "setup: Python 3.12 not found. Install it (for example 'pyenv install 3.12' or Debian's python3.12 and python3.12-venv) or point PYTHON312 at its interpreter." >&2
    exit 1
  fi
  echo "setup: creating $VENV with $py"
  "$py" -m venv "$VENV"
fi

# The tests also run the products on MKL, which PyPI has for x86-64 only.
REQUIREMENT_FILES=("$REQUIREMENTS")
if [ "$SET" = dev ] && [ "$(uname -m)" = x86_64 ]; then
  REQUIREMENT_FILES+=(scripts/requirements-mkl.txt)
fi

stamp="$VENV/.requirements.sha256"
[ "$SET" = dev ] || stamp="$VENV/.requirements-$SET.sha256"
want=$(cat "${REQUIREMENT_FILES[@]}" "$CONSTRAINTS" | sha256sum | cut -d' ' -f1)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: installing Python packages from ${REQUIREMENT_FILES[*]}"
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
    $(printf -- '-r %s ' "${REQUIREMENT_FILES[@]}") -c "$CONSTRAINTS"
  echo "$want" > "$stamp"
fi
