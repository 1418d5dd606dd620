#!/bin/sh
# Installs the build into a scratch prefix, sets up a working folder from the
# installed files as the README says, runs a short job with them, and builds
# the Debian package into a scratch directory. Leaves nothing behind.
# usage: check_install.sh <build dir> <source dir>
set -eu
build=$1 source=$2
scratch=$(mktemp -d /tmp/korvex_install.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/korvex" ] || fail "bin/korvex not installed"
cmp "$prefix/share/korvex/korvex.ini" "$source/korvex.ini" || fail "share/korvex/korvex.ini"
cmp "$prefix/share/doc/korvex/README.md" "$source/README.md" || fail "README.md"
cmp "$prefix/share/doc/korvex/COPYING" "$source/COPYING" || fail "COPYING"

# a working folder: the settings file and the work
work=$scratch/work
mkdir "$work"
cp "$prefix/share/korvex/korvex.ini" "$work/"
echo "Factor=45247207,1,45" > "$work/worktodo.txt"
(cd "$work" && KORVEX_CPU_DEVICE=mp=2 "$prefix/bin/korvex" > out.txt 2>&1) ||
  fail "korvex ended with $?: $(cat "$work/out.txt")"
if grep -q WARNING "$work/out.txt"; then fail "warnings: $(grep WARNING "$work/out.txt")"; fi
grep -qx "M45247207 has a factor: 24374851399729 \[TF:1:45:korvex .*\]" "$work/results.txt" ||
  fail "factor not in results.txt: $(cat "$work/results.txt")"
[ ! -s "$work/worktodo.txt" ] || fail "assignment left in worktodo.txt"

# the Debian package holds the same files under /usr
cpack -G DEB -B "$scratch/package" --config "$build/CPackConfig.cmake" >/dev/null
deb=$(ls "$scratch"/package/*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/korvex ./usr/share/korvex/korvex.ini ./usr/share/doc/korvex/README.md \
         ./usr/share/doc/korvex/COPYING; do
  echo "$contents" | grep -q " $f\$" || fail "$f missing from $deb"
done
dpkg-deb -f "$deb" Depends | grep -q libstdc++ || fail "package without library dependencies"
echo "install and package OK"
