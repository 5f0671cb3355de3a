#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine (what
# scripts/setup-base.sh installs, plus the packages only the tests use), then configures
# and builds ndfs with its tests into build/. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

test_packages=(
  googletest libgtest-dev
  clang libclang-rt-14-dev llvm  # libFuzzer harnesses of fuzz/ (scripts/fuzz.sh)
  python3-pytest python3-pytest-timeout python3-fusepy
  prometheus  # promtool checks the metrics page
  systemd     # systemd-analyze verifies the packaged unit
  systemd-container mmdebstrap  # the system tests boot Debian nodes with systemd-nspawn
  chromium fonts-dejavu-core  # a real browser opens the Swagger UI page
  # benchmarks
  nginx-light wrk bc
)
scripts/setup-base.sh "${test_packages[@]}"

cmake -S . -B build -G Ninja -DNDFS_BUILD_TESTS=ON
cmake --build build
