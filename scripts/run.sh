#!/usr/bin/env bash
# Installs what is needed, builds, and runs the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/ndfs "$@"
