#!/usr/bin/env bash
# Makes a fresh machine ready to build and test pallacorde; does nothing when it already is.
set -euo pipefail

cd "$(dirname "$0")/.."
VENV=.venv
# clang and clang-tidy serve the lock-rule build and the lint only; g++ is the main compiler.
APT_PACKAGES=(cmake ninja-build g++ libgtest-dev libbenchmark-dev clang clang-tidy)
# The venv holds the build requirements of pyproject.toml (read from there, so the pins live in one place), pytest
# and pytest-xdist, which runs the Python tests on several processes.
TEST_PACKAGES=("pytest" "pytest-xdist")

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

venv_has_python312() {
    [ -x "$VENV/bin/python" ] && "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null
}

# The requirements the venv must satisfy, one a line: pyproject.toml's build requirements, then the test packages.
python_requirements() {
    "$1" - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))
PY
    printf '%s\n' "${TEST_PACKAGES[@]}"
}

# True when every requirement is installed in the venv at a version that satisfies it.
venv_satisfies_requirements() {
    python_requirements "$VENV/bin/python" | "$VENV/bin/python" -c '
import sys
import importlib.metadata as md
from packaging.requirements import Requirement
for line in sys.stdin.read().split():
    req = Requirement(line)
    assert req.specifier.contains(md.version(req.name), prereleases=True), line
' 2>/dev/null
}

install_requirements() {
    local requirements
    mapfile -t requirements < <(python_requirements "$VENV/bin/python")
    "$VENV/bin/python" -m pip install -q --upgrade "${requirements[@]}"
}

# A venv of Python 3.12 is kept and brought up to the requirements; any other is made anew.
make_venv() {
    if venv_has_python312; then
        venv_satisfies_requirements && return 0
        echo "bootstrap: bringing $VENV up to the requirements of pyproject.toml"
        install_requirements
        return 0
    fi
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
    install_requirements
}

install_missing_apt_packages
make_venv
