#!/usr/bin/env bash
# Makes a fresh machine ready to build and test pallacorde; does nothing when it already is.
set -euo pipefail

cd "$(dirname "$0")/.."
VENV=.venv
APT_PACKAGES=(cmake ninja-build g++ libgtest-dev libbenchmark-dev)
PY_PACKAGES=("pybind11>=3,<4" "pytest" "scikit-build-core")

install_missing_apt_packages() {
    local missing=()
    for pkg in "${APT_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "bootstrap: installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
}

find_python312() {
    if command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
        command -v python3.12
        return 0
    fi
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    local candidate
    for candidate in "$pyenv_root"/versions/3.12*/bin/python3.12; do
        [ -x "$candidate" ] && { echo "$candidate"; return 0; }
    done
    return 1
}

venv_ready() {
    [ -x "$VENV/bin/python" ] &&
        "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null &&
        "$VENV/bin/python" - <<'PY' 2>/dev/null
import importlib.metadata as md
assert int(md.version("pybind11").split(".")[0]) == 3
md.version("pytest"); md.version("scikit-build-core")
PY
}

make_venv() {
    venv_ready && return 0
    local python
    if ! python=$(find_python312); then
        echo "bootstrap: Python 3.12 not found (looked for python3.12 on PATH and in \$PYENV_ROOT/versions/3.12*)." >&2
        echo "bootstrap: install Python 3.12 and run again; the system Python is not used." >&2
        exit 1
    fi
    echo "bootstrap: creating $VENV from $python"
    rm -rf "$VENV"
    "$python" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip
    "$VENV/bin/python" -m pip install -q "${PY_PACKAGES[@]}"
}

install_missing_apt_packages
make_venv
