#!/usr/bin/env bash
# Builds korvex when needed and runs it in the current directory with the
# given arguments (default: --timertest).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
korvex_build >&2
[ $# -eq 0 ] && set -- --timertest
exec "$KORVEX_BUILD_DIR/korvex" "$@"
