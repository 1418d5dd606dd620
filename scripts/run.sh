#!/usr/bin/env bash
# Builds korvex when needed and runs it in the current directory with the
# given arguments (default: a factoring job that finds a factor of M45247207).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
korvex_build >&2
[ $# -eq 0 ] && set -- -tf 45247207 1 56
exec "$KORVEX_BUILD_DIR/korvex" "$@"
