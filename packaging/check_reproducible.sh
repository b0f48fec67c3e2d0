#!/usr/bin/env bash
# Makes the packages of every preset that packages (release, i686, arm64,
# armhf, s390x, windows and windows-x86) a second time, from a fresh clone
# of this commit in another directory and at a later time, and checks that
# they are byte for byte those that the workflows left in build-PRESET.
# The second builds are configured with -DBUILD_TESTING=OFF and run in a
# private mount namespace in which wine and GoogleTest are hidden: a build
# without tests must need neither (nor any other emulator), and it must
# still give the same packages, as the tests change no flag of the tool.
# The presets are built side by side, each in its own tree.
# They run in another time zone, and cpack must refuse a umask other than
# 022 there (the modes of a .deb's outer members follow it) and then make
# the same packages with 022.
# Where packages differ, diffoscope shows how. Needs root, for the mounts.
#
# Usage: packaging/check_reproducible.sh SCRATCH  (an empty directory)
set -euo pipefail

fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
(($# == 1)) || fail "usage: $0 SCRATCH"
cd "$(dirname "$0")/.."
first=$PWD
presets=(release i686 arm64 armhf s390x windows windows-x86)
for preset in "${presets[@]}"; do
  [[ -s build-$preset/SHA256SUMS ]] ||
    fail "no packages in build-$preset: run cmake --workflow --preset $preset first"
done
command -v diffoscope >/dev/null || fail "diffoscope is missing (Debian: diffoscope)"
[[ -z $(git status --porcelain --untracked-files=no) ]] ||
  fail "the work tree differs from its last commit, which a clone would not hold"

# Another directory, at another depth, another time and another time
# zone (of another date for most of the day).
second=$(realpath "$1")/second/kivgen-clone
git clone --quiet . "$second"
sleep 2
export TZ=Pacific/Kiritimati

hidden=(/usr/lib/wine /usr/src/googletest /usr/include/gtest /usr/lib/"$(gcc -print-multiarch)"/cmake/GTest)
build_without_tests() {
  set -euo pipefail
  local dir
  for dir in "${hidden[@]}"; do
    [[ ! -d $dir ]] || mount -t tmpfs kivgen-hidden "$dir"
  done
  for dir in "${hidden[@]}"; do
    [[ -z $(ls -A "$dir" 2>/dev/null) ]] || fail "$dir is still there to be found"
  done
  cd "$second"
  local preset status=0
  for preset in "${presets[@]}"; do
    build_one "$preset" &
  done
  for preset in "${presets[@]}"; do
    wait -n || status=1
  done
  return $status
}
build_one() {
  set -euo pipefail
  local preset=$1
  cmake --preset "$preset" -DBUILD_TESTING=OFF --no-warn-unused-cli >"$second/configure-$preset.log" ||
    fail "configuring $preset without tests: $(cat "$second/configure-$preset.log")"
  if [[ $preset == windows* ]]; then
    grep -qx 'KIVGEN_WINE_PROGRAM:FILEPATH=KIVGEN_WINE_PROGRAM-NOTFOUND' "build-$preset/CMakeCache.txt" ||
      fail "$preset without tests found wine, which was to be hidden"
  fi
  cmake --build --preset "$preset" >"$second/build-$preset.log" ||
    fail "building $preset without tests: $(cat "$second/build-$preset.log")"
  # Another umask would give other modes, so cpack refuses it, saying
  # what to do, and leaves no package.
  if (umask 002 && cpack --preset "$preset") >"$second/package-$preset-umask-002.log" 2>&1; then
    fail "packaging $preset with umask 002 did not fail: $(cat "$second/package-$preset-umask-002.log")"
  fi
  grep -q 'make the packages with umask 022' "$second/package-$preset-umask-002.log" ||
    fail "packaging $preset with umask 002 failed without saying why: $(cat "$second/package-$preset-umask-002.log")"
  [[ ! -e build-$preset/SHA256SUMS ]] || fail "packaging $preset with umask 002 left a SHA256SUMS"
  echo "$preset: cpack refuses umask 002: $(grep -o 'The umask is .*' "$second/package-$preset-umask-002.log" | head -n 1)"
  (umask 022 && cpack --preset "$preset") >"$second/package-$preset.log" ||
    fail "packaging $preset without tests: $(cat "$second/package-$preset.log")"
}
# The builds share the cores.
export CMAKE_BUILD_PARALLEL_LEVEL=$((($(nproc) + 3) / 4))
unshare --mount --propagation private bash -c \
  "$(declare -p presets hidden second; declare -f fail build_without_tests build_one); build_without_tests"

status=0
for preset in "${presets[@]}"; do
  while read -r sum name; do
    other=$second/build-$preset/$name
    [[ -f $other ]] || fail "the second build of $preset made no $name"
    if [[ $(sha256sum <"$other") == "$sum  -" ]]; then
      echo "$sum  $name: the same from both builds"
    else
      echo "FAILED: $name differs between $first/build-$preset and $second/build-$preset:" >&2
      diffoscope --text - "$first/build-$preset/$name" "$other" | head -n 200 >&2 || true
      status=1
    fi
  done <"build-$preset/SHA256SUMS"
  cmp "build-$preset/SHA256SUMS" "$second/build-$preset/SHA256SUMS" ||
    { echo "FAILED: the SHA256SUMS of $preset differ" >&2; status=1; }
done
exit $status
