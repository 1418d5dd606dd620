#!/usr/bin/env bash
# Builds the korvex program when needed (not the tests) and runs it.
# Without arguments: a factoring job that finds a factor of M45247207, in
# the working folder $KORVEX_RUN_DIR (default ~/korvex-run, outside the
# sources), which gets the shipped korvex.ini the first time. With
# arguments: korvex with them, in the current directory.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
korvex_build --target korvex >&2
if [ $# -eq 0 ]; then
  run_dir="${KORVEX_RUN_DIR:-$HOME/korvex-run}"
  mkdir -p "$run_dir"
  [ -f "$run_dir/korvex.ini" ] || cp "$KORVEX_ROOT/korvex.ini" "$run_dir/"
  echo "working folder: $run_dir" >&2
  cd "$run_dir"
  set -- -tf 45247207 1 56
fi
exec "$KORVEX_BUILD_DIR/korvex" "$@"
