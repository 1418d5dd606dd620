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
cmp "$prefix/share/doc/korvex/copyright" "$source/docs/copyright" || fail "copyright"
zcat "$prefix/share/doc/korvex/changelog.gz" | cmp - "$source/CHANGELOG.md" || fail "changelog.gz"
zcat "$prefix/share/doc/korvex/changelog.gz" | grep -q "^## $("$prefix/bin/korvex" --version |
  cut -d' ' -f2 | tr -d ,)\$" || fail "the changelog has no entry for this version"

# the man page: this version, and every option of the usage text
man_page=$prefix/share/man/man1/korvex.1.gz
[ -f "$man_page" ] || fail "share/man/man1/korvex.1.gz not installed"
version_line=$("$prefix/bin/korvex" --version)
zcat "$man_page" | grep -q "^\.TH KORVEX 1 .*\"korvex $(echo "$version_line" | cut -d' ' -f2 | tr -d ,)\"" ||
  fail "man page of another version ($version_line)"
for option in $("$prefix/bin/korvex" --help | sed -n 's/^  \(-[-a-z0-9]*\).*/\1/p'); do
  zcat "$man_page" | sed 's/\\-/-/g' | grep -q "^\.B[I]* $option\b" ||
    fail "option $option of the usage text missing from the man page"
done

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
         ./usr/share/doc/korvex/COPYING ./usr/share/doc/korvex/copyright \
         ./usr/share/doc/korvex/changelog.gz ./usr/share/doc/korvex/korvex.service \
         ./usr/share/man/man1/korvex.1.gz; do
  echo "$contents" | grep -q " $f\$" || fail "$f missing from $deb"
done
dpkg-deb -f "$deb" Depends | grep -q libstdc++ || fail "package without library dependencies"
echo "install and package OK"
