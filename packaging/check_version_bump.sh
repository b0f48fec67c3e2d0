#!/usr/bin/env bash
# Checks that the version, typed once in CMakeLists.txt's project(), is
# the one that every package carries: a copy of this work tree, with its
# version bumped to 9.8.7 and a NEWS entry for it, is built without tests as
# the presets release and windows and packaged, and packaging/
# check_packages.sh must then find 9.8.7 in what it reads: the packages'
# names and metadata, the man page, the Debian changelog and the version
# resource of kivgen.exe. A version typed a second time anywhere fails
# there. CHECKER is as for check_packages.sh; the copy goes into SCRATCH
# (an existing directory) and is removed afterwards.
#
# Usage: packaging/check_version_bump.sh SCRATCH CHECKER
set -euo pipefail

fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
(($# == 2)) || fail "usage: $0 SCRATCH CHECKER"
scratch=$(realpath "$1")
checker=$(realpath "$2")
cd "$(dirname "$0")/.."
bumped=9.8.7
printf '\n== packages of a copy with the version %s: the new version everywhere\n' "$bumped"

# The packages are dated as those of this commit; the copy is no clone.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
copy=$scratch/version-bump
rm -rf "$copy"
mkdir "$copy"
trap 'rm -rf "$copy"' EXIT
# The files that git tracks, as they are in the work tree.
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$copy"
cd "$copy"

old=$(sed -n 's/^project(kivgen VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $old && $old != "$bumped" ]] || fail "CMakeLists.txt's project() gives no version other than $bumped"
sed -i "s/^project(kivgen VERSION $old/project(kivgen VERSION $bumped/" CMakeLists.txt
# A new newest entry; the one it pushes down gets the date that every
# entry but the newest carries, a day before the new one's.
[[ $(head -n 1 NEWS) =~ ^kivgen\ $old(\;.*)?$ ]] || fail "NEWS does not start with the entry for $old"
sed -i "1s/^kivgen $old\$/kivgen $old; $(date -u -d "@$((SOURCE_DATE_EPOCH - 86400))" -R)/" NEWS
printf 'kivgen %s\n\n* A version made only to check that it reaches every package.\n\n' "$bumped" |
  cat - NEWS >NEWS.bumped
mv NEWS.bumped NEWS

for preset in release windows; do
  log=$copy/$preset.log
  { cmake --preset "$preset" -DBUILD_TESTING=OFF --no-warn-unused-cli &&
    cmake --build --preset "$preset" &&
    (umask 022 && cpack --preset "$preset"); } >"$log" 2>&1 ||
    fail "building and packaging $preset at $bumped: $(cat "$log")"
  bash packaging/check_packages.sh "$preset" "$checker" | tee "$log"
  grep -qx "the packages of $preset hold what they should and carry version $bumped" "$log" ||
    fail "the packages of $preset were not checked for version $bumped"
done
