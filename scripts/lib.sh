# Shared by the scripts: where things live, and the environments they use.
# shellcheck shell=bash
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENVS=$ROOT/.venvs
PYENV_VERSIONS=${PYENV_ROOT:-$HOME/.pyenv}/versions
SYSTEM_PYTHON=${QUORVEL_SYSTEM_PYTHON:-/usr/bin/python3}

log() { printf '== %s\n' "$*"; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# pyenv_python MINOR PREFERRED: the preferred pyenv patch release, else the newest installed.
pyenv_python() {
    local minor=$1 preferred=$2 candidate
    if [[ -x $PYENV_VERSIONS/$preferred/bin/python$minor ]]; then
        echo "$PYENV_VERSIONS/$preferred/bin/python$minor"; return 0
    fi
    candidate=$(find "$PYENV_VERSIONS" -maxdepth 1 -name "$minor.*" -printf '%f\n' 2>/dev/null | sort -V | tail -n 1)
    [[ -n $candidate && -x $PYENV_VERSIONS/$candidate/bin/python$minor ]] || return 1
    echo "$PYENV_VERSIONS/$candidate/bin/python$minor"
}

# The system interpreter runs the full build too when it is a CPython 3.11 with cryptography;
# prints why not otherwise.
system_python_usable() {
    [[ -x $SYSTEM_PYTHON ]] || { echo "$SYSTEM_PYTHON is missing"; return 1; }
    local version
    version=$("$SYSTEM_PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    [[ $version == 3.11 ]] || { echo "$SYSTEM_PYTHON is CPython $version, not 3.11"; return 1; }
    "$SYSTEM_PYTHON" -c 'import cryptography, venv' 2>/dev/null \
        || { echo "$SYSTEM_PYTHON lacks the cryptography or venv module"; return 1; }
    return 0
}
