#!/usr/bin/env bash
# Runs the real kivgen.exe under wine through failed writes and checks that
# it reports one error and leaves no partial content under any name. The
# faults come from the host: a file-size limit, a small full disk, and hard
# and symbolic links made here, since wine cannot make them itself; and a
# reader that holds the file open, HOLD_OPEN_EXE under the same wine server:
# one that shares everything, one that does not share deletion, one that does
# not share writing, and one with a view of the file mapped.
#
# Usage: with_wine.sh SCRATCH_DIR \
#            wine_failures.sh KIVGEN_EXE HOLD_OPEN_EXE WINE WINESERVER SCRATCH_DIR
#
# WINE is the launcher for both programs: wine64 for 64-bit ones, wine for
# 32-bit ones.
#
# Each case runs in a private mount namespace of its own, so the small disk
# is never visible outside it and goes away with it; for a normal user, that
# namespace lies inside a user namespace of its own. Exits 0 when every case
# passes, 1 when one fails, and 77 (skipped) when one could not run here and
# none failed.
set -u

if (($# < 5)); then
    echo "usage: with_wine.sh SCRATCH_DIR $0 KIVGEN_EXE HOLD_OPEN_EXE WINE WINESERVER SCRATCH_DIR" >&2
    exit 2
fi
# Absolute, as each case runs in a directory of its own.
kivgen_exe=$(realpath -- "$1") || exit 1
hold_open_exe=$(realpath -- "$2") || exit 1
wine=$3
wineserver=$4
scratch=$(realpath -m -- "$5") || exit 1
# A prefix of the script's own, which cmake/with_wine.sh sets up with the
# rest of wine's settings: killing its server cannot disturb other tests.
if [[ ${KIVGEN_WITH_WINE_DIR-} != "$scratch" || ${WINEPREFIX-} != "$scratch/wine-prefix" ]]; then
    echo "FAIL: run this through cmake/with_wine.sh $scratch, with no WINEPREFIX of its own" >&2
    exit 2
fi
mkdir -p -- "$scratch" || exit 1
# With a sixth argument the script is its own child, inside the mount
# namespace made for that one case.
case_name=${6-}

readonly skip_status=77

# The cases, one row each, read by add_case:
#   NAME  FAULT  SET-UP  LISTING  ERRORS  READER
# FAULT: size-limit, a 100-byte file-size limit; or full-disk, a 16 KiB
#   tmpfs filled up.
# SET-UP: shell commands that make what the case's directory holds before
#   the run.
# LISTING: what the directory must hold after the run, as `listing` shows it,
#   ";" between lines; or "as-before": what it held before, and kiv.in0, if
#   there was one, with its bytes unchanged.
# ERRORS: the lines the run must print on stderr, as patterns, ";" between
#   them. wine maps a write past the size limit to no Windows error, which
#   the tool then reports as an I/O error rather than with a reason left
#   from another call.
# READER: "-", or how hold_open holds kiv.in0 through the run. A reader that
#   does not share deletion keeps the file from being deleted; one that does
#   not share writing, or has a view of it mapped, keeps the run from opening
#   it for writing at all, and then the listing is "as-before".
declare -a cases=()
declare -A case_fault=() case_set_up=() case_listing=() case_errors=() case_reader=()
add_case()
{
    cases+=("$1")
    case_fault[$1]=$2
    case_set_up[$1]=$3
    case_listing[$1]=$4
    case_errors[$1]=$5
    case_reader[$1]=$6
}
readonly write_failed="kivgen: kiv.in0: Input/output error"
readonly old_file="write_bytes 1000 kiv.in0"
readonly in_use="the file is open in another program"

add_case new-file size-limit : "" "$write_failed" -
add_case old-file size-limit "$old_file" "" "$write_failed" -
add_case hard-link size-limit "$old_file && ln kiv.in0 other.in0" \
    "file 0 other.in0" "$write_failed" -
add_case symbolic-link size-limit \
    "mkdir elsewhere && write_bytes 1000 elsewhere/target.in0 && ln -s elsewhere/target.in0 kiv.in0" \
    "dir elsewhere;link kiv.in0 -> elsewhere/target.in0" "$write_failed" -
add_case full-disk full-disk fill_disk as-before "kivgen: kiv.in0: No space left on device" -
add_case reader-sharing-deletion size-limit "$old_file" "" "$write_failed" share-delete
add_case reader-not-sharing-deletion size-limit "$old_file" "file 0 kiv.in0" \
    "$write_failed;kivgen: kiv.in0: cannot remove the incomplete file: $in_use" no-share-delete
add_case reader-not-sharing-writing size-limit "$old_file" as-before "kivgen: kiv.in0: $in_use" \
    no-share-write
add_case reader-with-mapped-view size-limit "$old_file" as-before "kivgen: kiv.in0: $in_use" mapped

# Stops the server of this prefix, and kills what of wine runs on without
# it: a winedevice.exe was once left behind, waiting on a pipe. Only wine's
# own programs are killed, of this prefix alone, never this script.
stop_wineserver()
{
    timeout -k 5 30 "$wineserver" -k 2>/dev/null
    local environ pid
    while read -r environ; do
        pid=${environ#/proc/}
        pid=${pid%/environ}
        ((pid != $$ && pid != BASHPID)) || continue
        case $(readlink -- "/proc/$pid/exe" 2>/dev/null) in
        */wine | */wine64 | */wineserver32 | */wineserver64 | */wine-preloader | */wine64-preloader)
            kill -KILL "$pid" 2>/dev/null
            ;;
        esac
    done < <(grep -lzxF -- "WINEPREFIX=$WINEPREFIX" /proc/[0-9]*/environ 2>/dev/null)
    return 0
}
# A signal ends the script through its exit trap, which stops the server.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Writes `count` bytes of filler to `file`.
write_bytes()
{
    local count=$1 file=$2
    head -c "$count" /dev/zero | tr '\0' x >"$file"
}

# What the current directory holds, one sorted line per entry.
listing()
{
    find . -mindepth 1 \( -type l -printf 'link %P -> %l\n' \) -o \
        \( -type d -printf 'dir %P\n' \) -o \( -type f -printf 'file %s %P\n' \) -o \
        -printf 'other %P\n' | LC_ALL=C sort
}

# Fills the disk of the current directory. dd stops when the disk is full,
# and in any case at 64 KiB; one more byte must not fit.
fill_disk()
{
    dd if=/dev/zero of=filler bs=1024 count=64 2>/dev/null
    if printf x 2>/dev/null >>filler; then
        echo "the disk still takes bytes after filling it" >&2
        return 1
    fi
}

# Runs kivgen.exe in the current directory, bounded in time, under a 100-byte
# file-size limit for the size-limit fault. The limit would also cut the
# tool's output if that went to files, so it goes through pipes. Windows has
# no SIGXFSZ to ignore, so the harness ignores it for the tool.
run_tool()
{
    local limit=()
    [[ ${case_fault[$case_name]} == size-limit ]] && limit=(prlimit --fsize=100)
    {
        {
            (
                trap '' XFSZ
                exec timeout -k 5 60 "${limit[@]}" "$wine" "$kivgen_exe"
            )
            echo $? >"$results/status"
        } 2>&1 1>&3 3>&- | cat >"$results/stderr"
    } 3>&1 | cat >"$results/stdout"
}

failed=0
fail()
{
    echo "FAIL $case_name: $*"
    failed=1
}

check_status()
{
    local status
    status=$(<"$results/status")
    [[ $status == 1 ]] || fail "expected exit status 1, found $status (124: timed out)"
}

check_stdout()
{
    [[ ! -s $results/stdout ]] ||
        fail "expected nothing on stdout, found $(od -c "$results/stdout" | head -5)"
}

# One line for each pattern, in order, each matching it and ended by LF or
# by the CR LF that the C runtime writes for a line end on stderr.
check_stderr()
{
    local patterns=("$@") text lines index
    text=$(
        cat "$results/stderr"
        echo .
    )
    text=${text%.}
    mapfile -t lines <<<"${text%$'\n'}"
    local matches=$((${#lines[@]} == ${#patterns[@]}))
    [[ $text == *$'\n' ]] || matches=0
    for ((index = 0; matches && index < ${#patterns[@]}; index++)); do
        # shellcheck disable=SC2053 # the pattern is meant as one
        [[ ${lines[index]%$'\r'} == ${patterns[index]} ]] || matches=0
    done
    ((matches)) ||
        fail "expected on stderr lines matching $(printf '"%s" ' "${patterns[@]}")found $(printf %q "$text")"
}

check_listing()
{
    local expected=$1 found
    found=$(listing)
    [[ $found == "$expected" ]] ||
        fail "$(printf 'expected the directory to hold\n%s\nfound\n%s' "${expected:-(nothing)}" "${found:-(nothing)}")"
}

# Starts the reader of the case on kiv.in0, in the background, sharing it as
# its row says, and waits until it holds the file. Its marks go with the
# results, so that the directory holds nothing of its own.
start_reader()
{
    local sharing=${case_reader[$case_name]} marks
    marks=$(realpath --relative-to=. -- "$results") || return 1
    timeout -k 5 150 "$wine" "$hold_open_exe" kiv.in0 "$sharing" "$marks/reader-ready" \
        "$marks/reader-release" >"$results/reader-output" 2>&1 &
    reader=$!
    local tries
    for ((tries = 0; tries < 600; tries++)); do
        [[ -e $results/reader-ready ]] && return 0
        kill -0 "$reader" 2>/dev/null || break
        sleep 0.1
    done
    echo "FAIL $case_name: the reader did not start holding the file: $(<"$results/reader-output")"
    return 1
}

# While the reader holds the file it keeps its name, emptied, or untouched
# when the run could not open it; once it lets go, the file is deleted if
# the run could mark it for deletion.
release_reader()
{
    if [[ ${case_listing[$case_name]} == as-before ]]; then
        check_listing "$(<"$results/before")"
    else
        check_listing "file 0 kiv.in0"
    fi
    touch "$results/reader-release"
    local status=0
    wait "$reader" || status=$?
    ((status == 0)) ||
        fail "the reader exited with status $status (124: timed out): $(<"$results/reader-output")"
}

# Inside the namespace: sets up the case as its row says, runs the tool and
# checks it all.
run_case_here()
{
    [[ -n ${case_fault[$case_name]-} ]] || {
        echo "FAIL $case_name: no such case"
        return 1
    }
    local dir=$scratch/cases/$case_name
    results=$scratch/results/$case_name
    mkdir -p "$dir" "$results" || return 1
    if [[ ${case_fault[$case_name]} == full-disk ]] &&
        ! mount -t tmpfs -o size=16k,mode=0755 kivgen-full-disk "$dir"; then
        echo "SKIPPED: $case_name: cannot mount a 16 KiB tmpfs here"
        return $skip_status
    fi
    cd "$dir" || return 1
    eval "${case_set_up[$case_name]}" || {
        echo "FAIL $case_name: setting up the case failed"
        return 1
    }
    listing >"$results/before"
    [[ -f kiv.in0 ]] && cp kiv.in0 "$results/original"
    # The server opens files for the tool, so it must see this namespace's
    # disk; and one started under the size limit would crash. It keeps what
    # it prints, and outlives its last program by a minute, so that it ends
    # by itself should this script be killed before it can stop it.
    trap stop_wineserver EXIT
    stop_wineserver
    timeout -k 5 30 "$wineserver" -p60 </dev/null >"$results/wine-server" 2>&1 || {
        echo "FAIL $case_name: cannot start the wine server: $(<"$results/wine-server")"
        return 1
    }
    # The server's first program starts wine's own background programs,
    # which inherit its limits and keep its output open until the server
    # stops them. That program is this one, run without either, so that the
    # tool's run holds the tool alone.
    (cd "$results" && exec timeout -k 5 120 "$wine" cmd /c exit 0 </dev/null >wine-start 2>&1) || {
        echo "FAIL $case_name: wine cannot start a program: $(<"$results/wine-start")"
        return 1
    }
    local reading=0
    [[ ${case_reader[$case_name]} != - ]] && reading=1
    if ((reading)); then
        start_reader || return 1
    fi
    run_tool
    ((reading)) && release_reader
    check_status
    check_stdout
    local errors expected
    IFS=';' read -r -a errors <<<"${case_errors[$case_name]}"
    check_stderr "${errors[@]}"
    if [[ ${case_listing[$case_name]} == as-before ]]; then
        expected=$(<"$results/before")
        if [[ -f $results/original ]]; then
            cmp -s kiv.in0 "$results/original" || fail "the bytes of kiv.in0 changed"
        fi
    else
        expected=${case_listing[$case_name]//;/$'\n'}
    fi
    check_listing "$expected"
    return $failed
}

if [[ -n $case_name ]]; then
    run_case_here
    exit
fi

# How each case gets its private mount namespace: root makes one alone;
# anyone else, where that is refused, inside a user namespace of its own,
# as its root, since mount refuses any other user. Sets `namespace` to the
# command, or `reason` to why no case can run here.
namespace=()
reason=
choose_namespace()
{
    local program
    for program in unshare prlimit mount; do
        command -v "$program" >/dev/null || {
            reason="$program is not installed (Debian: util-linux, mount)"
            return
        }
    done
    if unshare -m --propagation private true 2>/dev/null; then
        namespace=(unshare -m --propagation private)
    elif ((EUID == 0)); then
        reason="cannot make a private mount namespace (unshare -m needs CAP_SYS_ADMIN)"
    elif unshare --map-root-user -m --propagation private true 2>/dev/null; then
        namespace=(unshare --map-root-user -m --propagation private)
    else
        reason="cannot make a private mount namespace, alone (unshare -m needs CAP_SYS_ADMIN) or inside a user namespace (unshare -Urm true shows whether the kernel allows one)"
    fi
}

for program in "$kivgen_exe" "$hold_open_exe" "$wine" "$wineserver"; do
    [[ -x $program ]] || {
        echo "FAIL: $program is not an executable program"
        exit 1
    }
done
choose_namespace
if [[ -n $reason ]]; then
    echo "SKIPPED: every case: $reason"
    exit $skip_status
fi

trap stop_wineserver EXIT
# Setting up a prefix takes seconds, so it is kept between runs; the mark
# says that its set-up finished.
if [[ ! -e $WINEPREFIX/.kivgen-ready ]]; then
    rm -rf "$WINEPREFIX"
    if ! timeout -k 5 240 "$wine" wineboot -i >/dev/null 2>&1; then
        echo "FAIL: cannot set up the wine prefix $WINEPREFIX"
        exit 1
    fi
    touch "$WINEPREFIX/.kivgen-ready"
fi
rm -rf "$scratch/cases" "$scratch/results"

any_failed=0
any_skipped=0
for case_name in "${cases[@]}"; do
    timeout -k 10 240 "${namespace[@]}" bash "$0" "$kivgen_exe" "$hold_open_exe" \
        "$wine" "$wineserver" "$scratch" "$case_name"
    status=$?
    case $status in
    0) echo "PASS $case_name" ;;
    1) any_failed=1 ;; # the case has said why
    "$skip_status") any_skipped=1 ;;
    *)
        echo "FAIL $case_name: the case did not finish (status $status; 124: timed out)"
        any_failed=1
        ;;
    esac
done
if ((any_failed)); then
    exit 1
fi
if ((any_skipped)); then
    exit $skip_status
fi
