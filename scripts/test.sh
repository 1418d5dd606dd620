#!/usr/bin/env bash
# Builds korvex and its tests when needed and runs the whole test suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
korvex_build
cd "$KORVEX_BUILD_DIR"
ctest --output-on-failure -j"$(korvex_jobs)"
