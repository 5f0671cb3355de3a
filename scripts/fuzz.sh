#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer included) into build-fuzz/ and runs each one for the given
# number of seconds (default 60), starting from its seed corpus in fuzz/corpus/<name>/.
# Fails when a harness reports a crash, a leak, undefined behaviour, an input that runs
# over 10 s or a harness that does not stop in time; the input that caused it is kept as
# build-fuzz/artifacts/<name>-<kind>-<hash> and the report in build-fuzz/logs/<name>.log.
# Replay one with: build-fuzz/fuzz/<name> build-fuzz/artifacts/<file>
#
# Usage: scripts/fuzz.sh [seconds] [harness...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=build-fuzz

# Only the harnesses and the libraries they use are built; the tests stay out.
CXX=clang++ cmake -S . -B "$build" -G Ninja -DNDFS_FUZZ=ON -DNDFS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzzers

names=("$@")
if ((${#names[@]} == 0)); then
  for seeds in fuzz/corpus/*/; do names+=("$(basename "$seeds")"); done
fi

mkdir -p "$build/artifacts" "$build/logs"
failed=()
for name in "${names[@]}"; do
  # New inputs go to a working corpus of the build; the committed seeds stay as they are.
  work=$build/corpus/$name
  mkdir -p "$work"
  echo "fuzzing $name for $seconds s"
  # -close_fd_mask=3: the code's own log lines go nowhere; libFuzzer and the sanitizers
  # keep writing their reports. The outer time-out ends a harness stuck in one input.
  # A fixed seed makes a run repeatable: a slower machine explores a prefix of the same
  # inputs instead of new ones.
  if timeout --kill-after=10 $((seconds + 60)) "$build/fuzz/$name" \
      -seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
      "$work" "fuzz/corpus/$name" >"$build/logs/$name.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$build/logs/$name.log" | tr '\n' ' '
    echo
  else
    echo "FAILED: $name (report in $build/logs/$name.log)"
    grep -E -A40 '^==[0-9]+==ERROR|runtime error|ERROR: libFuzzer|^SUMMARY' \
      "$build/logs/$name.log" | head -60 || tail -40 "$build/logs/$name.log"
    failed+=("$name")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
echo "fuzzing passed: ${names[*]}"
