#!/bin/bash
# Runs the fuzz targets built in a fuzz build (make fuzz): each for a given
# number of seconds, at most a given number at once, on a working corpus of
# its own (the build's corpus/<target>, seeded from fuzz/corpus/<target> and
# fuzz/regressions/<target>; the repository's folders are never written).
# Prints executions, speed (per second of the run, and per second of the
# processor time the target had: on a shared machine the second is the
# target's own), coverage, corpus size and findings per target. A finding
# (crash, sanitizer report, leak, timeout, out of memory) is kept under
# findings/<target>/ in the build and makes the run fail; what an earlier run
# kept there stays, and is not counted again. An input libFuzzer
# calls slow is run again on its own under the same limits: a finding only
# when it fails then (a machine that stalls makes any input slow).
#
#   scripts/fuzz.sh <build> <seconds> <parallel> [target ...]
set -u

build=$1
seconds=$2
parallel=$3
shift 3
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for exe in "$build"/bin/fuzz_*; do
        targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
    done
fi

export QT_QPA_PLATFORM=offscreen
export OS2_DIAG=
export LSAN_OPTIONS="suppressions=$source_dir/tests/lsan.supp"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# No allocation stack in a report (unwinding on every malloc and free took a
# fifth of a parser's time) and a small quarantine (a parser's input is a few
# kilobytes; 256 MB of freed blocks only misses the cache). A kept finding
# replays with the full report: ASAN_OPTIONS= fuzz_<target> <file>. A caller's
# own ASAN_OPTIONS win.
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=0:quarantine_size_mb=16}"

# Runs a target with the given arguments, then removes the scratch folder it
# made (fuzz/scratch.h; named by its pid), which a target that crashed,
# timed out or ran out of memory leaves behind. Answers the target's status.
run_target() {
    local exe=$1
    shift
    "$exe" "$@" &
    local pid=$!
    wait "$pid"
    local rc=$?
    local base
    for base in "${TMPDIR:-}" /dev/shm /tmp; do
        [ -n "$base" ] && rm -rf "$base/audigrab-fuzz-$pid"
    done
    return "$rc"
}

run_one() {
    local name=$1
    local exe="$build/bin/fuzz_$name"
    local corpus="$build/corpus/$name"
    local findings="$build/findings/$name"
    local log="$build/logs/$name.log"
    mkdir -p "$corpus" "$findings" "$build/logs"
    # What this run finds is what is newer than this; findings of earlier
    # runs stay where they are, and count for those runs only.
    touch "$build/logs/$name.start"
    for seeds in "$source_dir/fuzz/corpus/$name" "$source_dir/fuzz/regressions/$name"; do
        [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null
    done
    local dict=()
    [ -f "$source_dir/fuzz/dict/$name.dict" ] && dict=("-dict=$source_dir/fuzz/dict/$name.dict")
    # A target's own libFuzzer flags (fuzz/options/<target>.options: one a
    # line, "#" starts a comment that says why).
    local options=()
    if [ -f "$source_dir/fuzz/options/$name.options" ]; then
        read -r -a options <<<"$(sed 's/#.*//' "$source_dir/fuzz/options/$name.options" | tr '\n' ' ')"
    fi
    run_target "$exe" "$corpus" "${dict[@]}" "${options[@]}" -max_total_time="$seconds" $limits \
        -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1
    echo $? >"$build/logs/$name.rc"
    # Processor seconds of the target (user and system), from the shell's
    # account of its finished children.
    times >"$build/logs/$name.times"
    tail -1 "$build/logs/$name.times" | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/);
                                              print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' >"$build/logs/$name.cpu"
    for slow in "$findings"/slow-unit-*; do
        [ -e "$slow" ] || continue
        if run_target "$exe" $limits "$slow" >>"$log" 2>&1; then
            mv "$slow" "$build/logs/$name.$(basename "$slow").passed-alone"
        fi
    done
}

limits="-rss_limit_mb=512 -timeout=5"

rm -rf "$build/logs"
running=0
for name in "${targets[@]}"; do
    if [ ! -x "$build/bin/fuzz_$name" ]; then
        echo "fuzz: no target $name" >&2
        exit 2
    fi
    run_one "$name" &
    running=$((running + 1))
    if [ "$running" -ge "$parallel" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

failed=0
printf '%-12s %12s %8s %10s %6s %6s %7s  %s\n' target executions exec/s exec/cpu-s cov ft corpus findings
for name in "${targets[@]}"; do
    log="$build/logs/$name.log"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
    cpu=$(cat "$build/logs/$name.cpu")
    percpu=$(awk -v n="${execs:-0}" -v c="$cpu" 'BEGIN { if (c > 0) printf "%d", n / c; else print "?" }')
    corpus=$(ls "$build/corpus/$name" | wc -l)
    found=$(find "$build/findings/$name" -type f -newer "$build/logs/$name.start" | wc -l)
    rc=$(cat "$build/logs/$name.rc")
    verdict=none
    if [ "$found" -gt 0 ] || [ "$rc" -ne 0 ]; then
        verdict="$found kept in findings/$name (exit $rc; log logs/$name.log)"
        failed=1
    fi
    printf '%-12s %12s %8s %10s %6s %6s %7s  %s\n' "$name" "${execs:-?}" "${speed:-?}" "$percpu" "${cov:-?}" \
        "${ft:-?}" "$corpus" "$verdict"
done
if [ "$failed" -ne 0 ]; then
    echo "fuzz: findings; each input replays with $build/bin/fuzz_<target> <file>" >&2
    exit 1
fi
