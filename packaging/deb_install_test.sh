#!/usr/bin/env bash
# Installs the Debian package DEB with dpkg -i and removes it with dpkg -r,
# as a user would, without changing this system: the whole test runs in a
# private mount namespace in which /usr, /var and /etc are overlays whose
# changes live in a tmpfs; when the namespace ends, however the test ends,
# they are gone. Installed, kivgen must be on PATH, write a kiv.in0 that
# CHECKER accepts, and `man kivgen` must show its page; removed, none of its
# files may stay. Afterwards this system is checked to hold no trace of it.
# A package of another architecture installs beside that architecture's C
# library, and the installed kivgen runs under LAUNCHER, its qemu-user,
# which finds the installed loader and libraries of the target without -L.
# Needs root, for the mounts.
#
# Usage: packaging/deb_install_test.sh DEB CHECKER [LAUNCHER]
set -euo pipefail

fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
(($# == 2 || $# == 3)) || fail "usage: $0 DEB CHECKER [LAUNCHER]"
deb=$(realpath "$1")
checker=$(realpath "$2")
launcher=${3:-}
package=$(dpkg-deb --field "$deb" Package)
version=$(dpkg-deb --field "$deb" Version)
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\.||')

# Not installed here: a package already installed would hide what the test
# does, and the checks after it could not tell.
installed() { [[ $(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null) == installed ]]; }
! installed || fail "$package is installed on this system; the test needs it absent"
command -v unshare >/dev/null || fail "unshare is missing (Debian: util-linux)"
command -v man >/dev/null || fail "man is missing (Debian: man-db)"

inside() {
  set -euo pipefail
  mount -t tmpfs kivgen-install-test "$scratch"
  local tree
  for tree in usr var etc; do
    mkdir "$scratch/$tree-changes" "$scratch/$tree-work"
    mount -t overlay overlay \
      -o "lowerdir=/$tree,upperdir=$scratch/$tree-changes,workdir=$scratch/$tree-work" "/$tree"
  done

  DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$scratch/dpkg.log" 2>&1 ||
    fail "dpkg -i $deb: $(cat "$scratch/dpkg.log")"
  installed || fail "dpkg -i did not leave $package installed"
  [[ $(command -v kivgen) == /usr/bin/kivgen ]] || fail "kivgen is not on PATH as /usr/bin/kivgen"
  mkdir "$scratch/run"
  (cd "$scratch/run" && timeout 60 ${launcher:+"$launcher"} "$(command -v kivgen)") || fail "the installed kivgen failed"
  (cd "$scratch/run" && "$checker") || fail "the installed kivgen wrote a kiv.in0 that is not well-formed"
  local page
  page=$(MANWIDTH=80 MANPAGER=cat PAGER=cat timeout 60 man kivgen 2>&1) || fail "man kivgen: $page"
  [[ $page == "KIVGEN(1)"* && $page == *"kivgen $version"* ]] ||
    fail "man kivgen does not show kivgen's page of version $version: $page"
  echo "installed: kivgen on PATH wrote a well-formed kiv.in0, and man kivgen shows its page"

  DEBIAN_FRONTEND=noninteractive dpkg -r "$package" >"$scratch/dpkg.log" 2>&1 ||
    fail "dpkg -r $package: $(cat "$scratch/dpkg.log")"
  ! installed || fail "dpkg -r left $package installed"
  local file
  for file in $files; do
    [[ ! -e $file ]] || fail "dpkg -r left $file"
  done
  [[ ! -e /usr/share/doc/$package ]] || fail "dpkg -r left /usr/share/doc/$package"
  ! command -v kivgen >/dev/null || fail "kivgen is still on PATH after dpkg -r"
  echo "removed: none of its files is left"
}

# The tmpfs goes with the namespace; only its mount point stays here.
scratch=$(mktemp -d)
trap 'rmdir "$scratch"' EXIT
export deb checker launcher package version files scratch
export -f inside installed fail
unshare --mount --propagation private bash -c inside

# This system: no trace of the package, and no mount left.
! installed || fail "$package is installed on this system after the test"
for file in $files; do
  [[ ! -e $file ]] || fail "the test left $file on this system"
done
! ls /var/lib/dpkg/info/"$package".* >/dev/null 2>&1 || fail "the test left dpkg's records of $package"
! grep -q kivgen-install-test /proc/self/mountinfo || fail "the test left a mount"
echo "install and removal of $(basename "$deb") left nothing behind"
