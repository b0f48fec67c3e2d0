#!/usr/bin/env bash
# check_skips_test.sh CHECKER WORK: check_skips.sh on made-up records and a
# list of its own, in the directory WORK (emptied first): it must pass on a
# run that skipped just what the list expects, and fail, naming the test,
# on an unlisted skip, on a "must" that did not happen and on a record that
# is missing, unreadable or cut short.
set -euo pipefail

fail() {
  printf 'FAILED: %s\n' "$*" >&2
  exit 1
}

(($# == 2)) || fail "usage: $0 CHECKER WORK"
checker=$1 work=$2
rm -rf "$work"
mkdir -p "$work"

cat >"$work/list.txt" <<'EOF'
# a made-up list
wine  root  must  Links/Write.Through/SymbolicLink  no links
wine  *     may   Volume.Serial/*  file system
qemu,wine  nobody  must  needs_root  root only
EOF

# record NAME CASE...: a CTest JUnit record of the CASEs, each "NAME STATUS"
# (run, fail or notrun; a notrun one is a GoogleTest skip).
record() {
  local file=$work/$1 name status
  shift
  {
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="made-up"\n\ttests="%d"\n\tskipped="0"\n\t>\n' $#
    for case in "$@"; do
      read -r name status <<<"$case"
      printf '\t<testcase name="%s" classname="%s" time="0" status="%s">\n' \
        "$name" "$name" "$status"
      if [[ $status == notrun ]]; then
        printf '\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>\n'
        printf '\t\t<system-out>[ RUN      ] %s\nx.cpp:1: Skipped\nmade-up reason\n[  SKIPPED ] %s\n</system-out>\n' \
          "$name" "$name"
      else
        printf '\t\t<system-out>[       OK ] %s\n</system-out>\n' "$name"
      fi
      printf '\t</testcase>\n'
    done
    printf '</testsuite>\n'
  } >"$file"
}

# passes CONFIGURATION USER RECORD
passes() {
  bash "$checker" "$1" "$2" "$work/$3" "$work/list.txt" >"$work/out" 2>&1 ||
    fail "$3 ($1 as $2) should pass: $(cat "$work/out")"
}

# fails CONFIGURATION USER RECORD TEXT: fails, saying TEXT
fails() {
  if bash "$checker" "$1" "$2" "$work/$3" "$work/list.txt" >"$work/out" 2>&1; then
    fail "$3 ($1 as $2) should fail: $(cat "$work/out")"
  fi
  grep -qF -- "$4" "$work/out" || fail "$3 ($1 as $2): no \"$4\" in: $(cat "$work/out")"
}

record expected.xml 'Links/Write.Through/SymbolicLink notrun' 'Volume.Serial/Ntfs notrun' 'Other.Case run'
record without_may.xml 'Links/Write.Through/SymbolicLink notrun' 'Volume.Serial/Ntfs run'
record unlisted.xml 'Links/Write.Through/SymbolicLink notrun' 'Other.Case notrun'
record missed.xml 'Links/Write.Through/SymbolicLink run' 'Other.Case run'
record nothing_skipped.xml 'Other.Case run' 'needs_root run'

passes wine root expected.xml
passes wine root without_may.xml
passes native root nothing_skipped.xml
fails wine root unlisted.xml 'unlisted skip in wine as root: Other.Case (made-up reason)'
fails native root unlisted.xml 'unlisted skip in native as root: Links/Write.Through/SymbolicLink'
fails wine root missed.xml 'listed skip did not happen in wine as root: Links/Write.Through/SymbolicLink (listed as: no links)'
fails qemu nobody nothing_skipped.xml 'listed skip did not happen in qemu as nobody: needs_root'

fails wine root absent.xml 'no record of a test run'
mkdir "$work/directory.xml"
fails wine root directory.xml 'cannot read it'
head -n 8 "$work/expected.xml" >"$work/cut_short.xml"
fails wine root cut_short.xml 'not a whole CTest JUnit record'
sed '/<testsuite/,/tests=/s/tests="3"/tests="4"/' "$work/expected.xml" >"$work/miscounted.xml"
fails wine root miscounted.xml 'holds 3 tests where its header declares 4'
record empty.xml
fails wine root empty.xml 'holds 0 tests'
fails wine someone expected.xml 'USER is root, nobody or user'

echo 'wine root sometimes X' >>"$work/list.txt"
fails wine root expected.xml 'list.txt:5: not CONFIGURATIONS USERS must|may TEST REASON'

rm -rf "$work"
echo "check_skips.sh: passes on the expected skips, fails on each fault"
