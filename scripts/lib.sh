# Shared by the scripts: where things live, and the interpreters of interpreters.txt.
# shellcheck shell=bash
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENVS=$ROOT/.venvs
CONSTRAINTS=$ROOT/constraints
PYENV_VERSIONS=${PYENV_ROOT:-$HOME/.pyenv}/versions
SYSTEM_PYTHON=${QUORVEL_SYSTEM_PYTHON:-/usr/bin/python3}

log() { printf '== %s\n' "$*"; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# The table, one array per column, one index per line (see interpreters.txt).
ROW_VENV=() ROW_PYTHON=() ROW_BUILD=() ROW_FROM=() ROW_GROUPS=() ROW_RUNS=() ROW_LABEL=()
while read -r venv python build from groups runs label; do
    [[ -z $venv || $venv == \#* ]] && continue
    [[ -n $label ]] || die "interpreters.txt: the line of $venv has too few columns"
    [[ ,$runs, =~ ^(,(wheel|tree))+,$ ]] || die "interpreters.txt: $venv runs '$runs', not wheel and/or tree"
    ROW_VENV+=("$venv") ROW_PYTHON+=("$python") ROW_BUILD+=("$build") ROW_FROM+=("$from")
    ROW_GROUPS+=("$groups") ROW_RUNS+=("$runs") ROW_LABEL+=("$label")
done <"$ROOT/interpreters.txt"
ROWS=("${!ROW_VENV[@]}")
# The dependency groups of the scripts' own tools: a venv that scripts/test installs a wheel
# into gets its line's groups less these.
TOOL_GROUPS=(build lint wheels)

# row_of VENV: the index of the line of that venv.
row_of() {
    local row
    for row in "${ROWS[@]}"; do [[ ${ROW_VENV[row]} == "$1" ]] && { echo "$row"; return 0; }; done
    die "no venv $1 in interpreters.txt"
}

# row_has_group ROW GROUP: whether that line's venv gets the dependency group.
row_has_group() { [[ ,${ROW_GROUPS[$1]}, == *,$2,* ]]; }

# row_runs ROW RUN: whether the line takes part in that kind of run (wheel or tree).
row_runs() { [[ ,${ROW_RUNS[$1]}, == *,$2,* ]]; }

# row_tree ROW: the build tree whose module the line runs, py<XY>: every line of a version runs
# the module built with the venv of that name, which therefore has the build tools.
row_tree() { echo "py${ROW_PYTHON[$1]/./}"; }

# tree_python TREE: the venv interpreter that builds a tree.
tree_python() { echo "$VENVS/$1/bin/python"; }

# trees: the build trees of the table, each once, in table order.
trees() {
    local row tree seen=" "
    for row in "${ROWS[@]}"; do
        tree=$(row_tree "$row")
        [[ $seen == *" $tree "* ]] && continue
        seen+="$tree "
        echo "$tree"
    done
}

# group_venv GROUP: the first venv that gets a dependency group (the tools of scripts/lint).
group_venv() {
    local row
    for row in "${ROWS[@]}"; do row_has_group "$row" "$1" && { echo "${ROW_VENV[row]}"; return 0; }; done
    die "no venv in interpreters.txt gets the dependency group $1"
}

# base_python ROW: the interpreter a line's venv is made from; prints why not and fails when it
# is not on this machine. pyenv:<version> takes that patch release, else the newest installed of
# its minor version.
base_python() {
    local row=$1 python=${ROW_PYTHON[$1]} from=${ROW_FROM[$1]} candidate
    case $from in
        pyenv:*)
            candidate=$PYENV_VERSIONS/${from#pyenv:}/bin/python$python
            if [[ ! -x $candidate ]]; then
                candidate=$(find "$PYENV_VERSIONS" -maxdepth 1 -name "$python.*" -printf '%f\n' 2>/dev/null \
                    | sort -V | tail -n 1)
                candidate=$PYENV_VERSIONS/$candidate/bin/python$python
            fi
            [[ -x $candidate ]] || { echo "no pyenv CPython $python under $PYENV_VERSIONS"; return 1; }
            echo "$candidate"
            ;;
        system)
            [[ -x $SYSTEM_PYTHON ]] || { echo "$SYSTEM_PYTHON is missing"; return 1; }
            local version
            version=$("$SYSTEM_PYTHON" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
            [[ $version == "$python" ]] || { echo "$SYSTEM_PYTHON is CPython $version, not $python"; return 1; }
            # Its venv keeps the system's cryptography: the one input no constraints file pins.
            "$SYSTEM_PYTHON" -c 'import cryptography, venv' 2>/dev/null \
                || { echo "$SYSTEM_PYTHON lacks the cryptography or venv module"; return 1; }
            echo "$SYSTEM_PYTHON"
            ;;
        *) die "interpreters.txt: ${ROW_VENV[row]} comes from '$from', neither pyenv:<version> nor system" ;;
    esac
}

# Every line's module is built by the venv of its tree, which must have the build tools.
for _row in "${ROWS[@]}"; do
    _tree=$(row_tree "$_row")
    _builder=$(row_of "$_tree") || exit 1
    row_has_group "$_builder" build \
        || die "interpreters.txt: $_tree builds the module of ${ROW_VENV[_row]} but lacks the build group"
done
unset _row _tree _builder

# Concurrent jobs: at most JOBS_MAX at once (the machine's cores, or QUORVEL_JOBS), each in a
# process group of its own, so that an interrupt (Ctrl-C, or TERM) stops each job with
# everything it started. A script calls jobs_begin once, then job_start for each job, then
# jobs_wait; JOBS_FAILED then names the jobs that failed.
JOBS_MAX=${QUORVEL_JOBS:-$(nproc)}
((JOBS_MAX >= 1)) || JOBS_MAX=1
JOBS_FAILED=()
declare -A _JOB_NAME=() _JOB_START=() _JOB_DONE=()

jobs_begin() {
    set -m
    trap '_jobs_stop 130' INT
    trap '_jobs_stop 143' TERM
    # A script that stops early (die) leaves no job behind either.
    trap '_rc=$?; ((${#_JOB_NAME[@]} == 0)) || _jobs_stop $_rc' EXIT
}

# job_start NAME DONE COMMAND...: COMMAND in the background once a slot is free; when it ends,
# DONE (a function) gets NAME, its exit status and its duration in seconds.
job_start() {
    local name=$1 done=$2
    shift 2
    while ((${#_JOB_NAME[@]} >= JOBS_MAX)); do _job_reap; done
    "$@" &
    _JOB_NAME[$!]=$name _JOB_START[$!]=$SECONDS _JOB_DONE[$!]=$done
}

jobs_wait() { while ((${#_JOB_NAME[@]})); do _job_reap; done; }

_job_reap() {
    local pid="" rc=0
    wait -n -p pid || rc=$?
    [[ -n $pid && -n ${_JOB_NAME[$pid]+set} ]] || return 0
    local name=${_JOB_NAME[$pid]} seconds=$((SECONDS - _JOB_START[$pid])) done=${_JOB_DONE[$pid]}
    unset "_JOB_NAME[$pid]" "_JOB_START[$pid]" "_JOB_DONE[$pid]"
    ((rc == 0)) || JOBS_FAILED+=("$name")
    "$done" "$name" "$rc" "$seconds"
}

# job_done_line NAME STATUS SECONDS: the plain DONE of job_start: one line when the job ends.
job_done_line() {
    if (($2 == 0)); then log "$1: done ($(duration "$3"))"; else log "$1: FAILED (exit $2, $(duration "$3"))"; fi
}

# duration SECONDS: m:ss.
duration() { printf '%d:%02d' $(($1 / 60)) $(($1 % 60)); }

# descendants PID: every process below PID, parents first. Read from /proc by the shell itself:
# no program is started (ps, for one, hangs under a preloaded sanitizer runtime).
descendants() {
    local task child children
    for task in /proc/"$1"/task/*/children; do
        children=()
        [[ -r $task ]] && read -r -a children <"$task" || true
        for child in "${children[@]}"; do
            echo "$child"
            descendants "$child"
        done
    done
}

# On an interrupt: every process below this script (some tests start sessions of their own)
# and each job's group get TERM, and whatever is left a few seconds later KILL.
_jobs_stop() {
    trap - INT TERM EXIT
    local pid left=() all
    all=$(descendants $$)
    for pid in "${!_JOB_NAME[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
    # shellcheck disable=SC2086
    kill -TERM $all 2>/dev/null || true
    for _ in 1 2 3 4 5 6 7 8 9 10; do
        left=()
        for pid in $all; do kill -0 "$pid" 2>/dev/null && left+=("$pid"); done
        ((${#left[@]})) || break
        sleep 0.3
    done
    ((${#left[@]} == 0)) || kill -KILL "${left[@]}" 2>/dev/null || true
    if (($1 == 130 || $1 == 143)); then
        printf '\ninterrupted: every process it started is stopped\n' >&2
    fi
    exit "$1"
}

# logged LOG COMMAND...: COMMAND with its output (both streams) into LOG.
logged() {
    local file=$1
    shift
    "$@" >"$file" 2>&1
}
