#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and end-to-end tests
# with CTest, the unit tests again built with AddressSanitizer and
# UndefinedBehaviorSanitizer, each fuzzing harness for 60 s, and the system tests on
# booted Debian nodes. Every step has a time
# limit; each step runs even when an earlier test step failed, and the script fails
# when any step failed. Arguments go to the main CTest run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

failed=()
# Runs one step under a time limit (seconds) and notes its failure.
step() {
  local name=$1 limit=$2
  shift 2
  echo "=== $name (at most $limit s)"
  local start=$SECONDS
  if timeout --kill-after=30 "$limit" "$@"; then
    echo "=== $name passed in $((SECONDS - start)) s"
  else
    echo "=== $name FAILED (status $?) after $((SECONDS - start)) s"
    failed+=("$name")
  fi
}

# Nothing else can run without the packages and the build.
timeout --kill-after=30 2400 scripts/setup.sh

step "unit and end-to-end tests" 2700 \
  bash -c 'cd build && ctest --output-on-failure --timeout 2400 "$@"' ctest "$@"

# The sanitizer build makes only the unit test binaries; the end-to-end tests stay with
# the main build. It keeps the release build type: the tests of stack resolution expect
# the code as it ships.
sanitized() {
  cmake -S "$root" -B "$root/build-asan" -G Ninja -DNDFS_SANITIZE=ON >/dev/null &&
    cmake --build "$root/build-asan" --target unit_tests &&
    cd "$root/build-asan" &&
    # The sanitizers' frames are several times larger: deep recursions that fit the
    # usual 8 MiB main stack (nesting at the request binder's limit) need more room.
    ulimit -s 65536 &&
    ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      LSAN_OPTIONS=suppressions=$root/tests/lsan.supp \
      ctest --output-on-failure --timeout 300 -E '^e2e$'
}
export -f sanitized
export root
step "unit tests under ASan and UBSan" 2400 bash -c sanitized

step "fuzzing" 900 scripts/fuzz.sh 60

# The package on booted Debian 12 nodes (tests/system): builds a root with mmdebstrap,
# the .deb with the package target, and runs one node and a three-node cluster.
step "system tests" 900 \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --timeout=840 tests/system

if ((${#failed[@]})); then
  echo "failed steps: ${failed[*]}"
  exit 1
fi
echo "every step passed"
