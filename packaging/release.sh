#!/usr/bin/env bash
# Makes a release: runs the workflow of every preset that packages, each
# from a fresh configuration, and gathers what they leave into dist/ with
# one SHA256SUMS that lists every file there. It stops at the first
# workflow that fails, and dist/ is replaced only once every package is in
# place and checks: a failed run leaves the old dist/, or none.
#
#   release      kivgen_VERSION_amd64.deb, kivgen-VERSION-linux-x86_64.tar.gz
#   i686         kivgen_VERSION_i386.deb,  kivgen-VERSION-linux-i686.tar.gz
#   arm64        kivgen_VERSION_arm64.deb, kivgen-VERSION-linux-aarch64.tar.gz
#   armhf        kivgen_VERSION_armhf.deb, kivgen-VERSION-linux-armhf.tar.gz
#   s390x        kivgen-VERSION-linux-s390x.tar.gz (no .deb: CONTRIBUTING.md)
#   windows      kivgen-VERSION-windows-x86_64.zip
#   windows-x86  kivgen-VERSION-windows-x86.zip
#
# Each workflow's skips are checked against tests/expected_skips.txt. With
# --gather it runs no workflow and gathers from the build trees that they
# left, as .ci/run does once it has run and checked them.
#
# Usage: bash packaging/release.sh [--gather]
set -euo pipefail

fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
(($# == 0)) || [[ $# == 1 && $1 == --gather ]] || fail "usage: $0 [--gather]"
cd "$(dirname "$0")/.."
presets=(release i686 arm64 armhf s390x windows windows-x86)

# Packages are dated by the last commit, and must be what it holds.
[[ -z $(git status --porcelain --untracked-files=no) ]] ||
  fail "the work tree differs from its last commit: commit first, so that the release can be made again from it"

if (($# == 0)); then
  # The package step refuses any other umask, which would change the
  # packages' bytes.
  umask 022
  # Who runs the tests, as tests/expected_skips.txt names them.
  case $(id -u) in
    0) user=root ;;
    65534) user=nobody ;;
    *) user=user ;;
  esac
  for preset in "${presets[@]}"; do
    printf '\n== workflow %s\n' "$preset"
    # The packages of an earlier version would stay listed in SHA256SUMS.
    rm -f "build-$preset"/kivgen[_-]*.deb "build-$preset"/kivgen-*.tar.gz "build-$preset"/kivgen-*.zip \
      "build-$preset/SHA256SUMS" "build-$preset/packaged-commit" "build-$preset"/Testing/junit*.xml
    cmake --workflow --preset "$preset" --fresh || fail "the workflow $preset failed; dist/ is as it was"
    bash tests/check_skips.sh "$preset" "$user" "build-$preset/Testing/junit.xml" ||
      fail "the tests of $preset skipped other than tests/expected_skips.txt expects; dist/ is as it was"
  done
fi

# Every build tree's packages were made from this commit, for one version.
source packaging/build_facts.sh
commit=$(git rev-parse HEAD)
version=
for preset in "${presets[@]}"; do
  packaged=$(cat "build-$preset/packaged-commit" 2>/dev/null) || true
  [[ $packaged == "$commit" ]] ||
    fail "the packages in build-$preset were made from commit '${packaged:-none}', not $commit: run its workflow again"
  tree_version=$(build_version "build-$preset") || exit 1
  [[ -z $version || $tree_version == "$version" ]] ||
    fail "build-$preset was configured for version $tree_version, build-${presets[0]} for $version"
  version=$tree_version
done
expected=()
for arch in amd64 i386 arm64 armhf; do
  expected+=("kivgen_${version}_$arch.deb")
done
for processor in x86_64 i686 aarch64 armhf s390x; do
  expected+=("kivgen-$version-linux-$processor.tar.gz")
done
expected+=("kivgen-$version-windows-x86_64.zip" "kivgen-$version-windows-x86.zip")

# Gathered into a new folder beside dist/, which takes its place at the end.
new=$(mktemp -d dist.new.XXXXXX)
trap 'rm -rf "$new"' EXIT
for preset in "${presets[@]}"; do
  sums=build-$preset/SHA256SUMS
  [[ -s $sums ]] || fail "no packages in build-$preset: run cmake --workflow --preset $preset"
  (cd "build-$preset" && sha256sum --check --strict --quiet SHA256SUMS) || fail "sha256sum -c $sums"
  while read -r _ name; do
    [[ ! -e $new/$name ]] || fail "two presets made $name"
    cp "build-$preset/$name" "$new/"
  done <"$sums"
done
listed=$(cd "$new" && LC_ALL=C ls -A)
[[ $listed == "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" ]] ||
  fail "the packages gathered are not those of a release:"$'\n'"$listed"
(cd "$new" && LC_ALL=C sha256sum -- * >SHA256SUMS && sha256sum --check --strict --quiet SHA256SUMS) ||
  fail "the new SHA256SUMS does not check"
chmod 0755 "$new"
rm -rf dist
mv "$new" dist
trap - EXIT
echo "dist/ holds the ${#expected[@]} packages of kivgen $version and their SHA256SUMS:"
cat dist/SHA256SUMS
