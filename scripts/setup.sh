# Shared by the set-up scripts and CI (source it, do not run it): installs
# the Debian packages korvex needs when they are missing, and builds the
# CPU-device build.

KORVEX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KORVEX_BUILD_DIR="${KORVEX_BUILD_DIR:-$KORVEX_ROOT/build}"
KORVEX_PACKAGES=(cmake g++ make libgtest-dev libgmp-dev python3)  # python3: JSON checks in the tests

# parallel jobs of builds and tests: KORVEX_JOBS, else one per core
korvex_jobs() { echo "${KORVEX_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# Installs those of the given Debian packages that are missing (apt-get
# update runs once, only when something is missing).
korvex_install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing missing packages: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q &&
    "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures (first time) and builds the CPU-device build in $KORVEX_BUILD_DIR;
# arguments go to `cmake --build` (e.g. --target korvex: the program alone).
korvex_build() {
  korvex_install_packages "${KORVEX_PACKAGES[@]}" || return 1
  if [ ! -f "$KORVEX_BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$KORVEX_ROOT" -B "$KORVEX_BUILD_DIR" -DCMAKE_BUILD_TYPE=Release || return 1
  fi
  cmake --build "$KORVEX_BUILD_DIR" -j "$(korvex_jobs)" "$@"
}
