#!/usr/bin/env bash
# Runs the static program TOOL as /kivgen in ROOT, a new directory that
# holds nothing else, as its root directory (unshare -r chroot, which needs
# no privilege where user namespaces are allowed): it must exit 0, print
# nothing and write kiv.in0 there, which the command CHECKER..., run in
# ROOT from outside, finds well-formed. Exits 77, skipped, where no user
# namespace can be made.
#
# Usage: tests/empty_root.sh TOOL ROOT CHECKER...
set -euo pipefail

fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
(($# >= 3)) || fail "usage: $0 TOOL ROOT CHECKER..."
tool=$1 root=$2
shift 2
command -v unshare >/dev/null || fail "unshare is missing (Debian: util-linux)"
if ! unshare -r true 2>/dev/null; then
  echo "SKIPPED: no user namespace can be made here (unshare -r), so no empty root"
  exit 77
fi
rm -rf "$root"
mkdir "$root"
trap 'rm -rf "$root"' EXIT
cp "$tool" "$root/kivgen"

status=0
out=$(cd / && timeout 60 unshare -r chroot "$root" /kivgen 2>&1) || status=$?
((status == 0)) || fail "in an empty root, kivgen exited with status $status: $out"
[[ -z $out ]] || fail "in an empty root, kivgen printed: $out"
[[ $(ls -A "$root") == $'kiv.in0\nkivgen' ]] || fail "in an empty root, kivgen left: $(ls -A "$root")"
# The checker wants the file alone in its directory.
rm "$root/kivgen"
(cd "$root" && "$@") || fail "in an empty root, kivgen wrote a kiv.in0 that is not well-formed"
echo "in a root that holds only itself, the static kivgen wrote a well-formed kiv.in0"
