#!/usr/bin/env bash
# check_skips.sh CONFIGURATION USER JUNIT [LIST]
#
# Compares the tests that a finished CTest run skipped with the skips that
# LIST (tests/expected_skips.txt unless given; its header tells its format)
# expects of CONFIGURATION run as USER (root, nobody or user). JUNIT is the
# run's record, as `ctest --output-junit` writes it; the test presets write
# Testing/junit.xml in their build tree (multi-config's, one for each
# configuration). CTest's LastTest.log would not
# serve: it logs a skip by SKIP_RETURN_CODE as a pass.
#
# Fails, naming each test, for a skip that LIST does not allow, for a
# "must" entry that no test matched, and for a record that is missing,
# unreadable, empty or cut short.
set -euo pipefail

fail() {
  printf 'check_skips: %s\n' "$*" >&2
  exit 1
}

(($# == 3 || $# == 4)) || fail "usage: check_skips.sh CONFIGURATION USER JUNIT [LIST]"
configuration=$1 user=$2 junit=$3
list=${4:-$(dirname "$0")/expected_skips.txt}
case $user in
  root | nobody | user) ;;
  *) fail "USER is root, nobody or user, not '$user'" ;;
esac
[[ -r $junit ]] || fail "$junit: no record of a test run to read (ctest --output-junit writes one)"
[[ -r $list ]] || fail "$list: cannot read the list of expected skips"

# CTest writes each <testcase ...> on a line of its own, and a skip as a
# <skipped message="..."/> inside it; its output, in <system-out>, is
# escaped, so no line of it starts an element. Prints, one a line,
# "skipped NAME<tab>REASON" for each skipped or disabled test, then
# "tests COUNTED DECLARED closed|open".
record=$(awk '
  function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s)
    gsub(/&apos;/, "\047", s); gsub(/&amp;/, "\\&", s)
    return s
  }
  function attribute(line, key,    rest) {
    if (!match(line, " " key "=\"[^\"]*\"")) return ""
    rest = substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
    return unescape(rest)
  }
  function finish() {
    if (name != "" && status != "run" && status != "fail")
      printf "skipped %s\t%s\n", name, (reason != "" ? reason : message != "" ? message : status)
    name = ""
  }
  /^<testsuite( |$)/ { in_suite = 1 }
  in_suite && /^[ \t]*tests="[0-9]+"/ && declared == "" {
    declared = $0; gsub(/[^0-9]/, "", declared)
  }
  /^[ \t]*<testcase / {
    finish(); counted++
    name = attribute($0, "name")
    status = attribute($0, "status")
    message = ""; reason = ""
    next
  }
  /^[ \t]*<skipped / { message = attribute($0, "message"); next }
  # The reason: the "SKIPPED: ..." line of a script, or the line that
  # follows the "FILE:LINE: Skipped" of GoogleTest.
  name != "" && reason == "" && after_skipped { reason = unescape($0) }
  { after_skipped = 0 }
  name != "" && reason == "" && /SKIPPED: / {
    reason = unescape($0); sub(/^.*SKIPPED: /, "", reason)
  }
  name != "" && /: Skipped$/ { after_skipped = 1 }
  /^[ \t]*<\/testcase>/ { finish() }
  /^<\/testsuite>/ { closed = 1 }
  END {
    finish()
    printf "tests %d %s %s\n", counted, (declared == "" ? "none" : declared), (closed ? "closed" : "open")
  }
' "$junit") || fail "$junit: cannot read it"

read -r _ counted declared closed < <(grep '^tests ' <<<"$record")
[[ $closed == closed && $declared != none ]] || fail "$junit: not a whole CTest JUnit record"
((counted == declared && counted > 0)) ||
  fail "$junit: holds $counted tests where its header declares $declared"

# The entries of LIST that hold for this configuration and user:
# "KIND PATTERN REASON", one a line.
entries=$(awk -v configuration="$configuration" -v user="$user" '
  function holds(field, value,    parts, i, n) {
    n = split(field, parts, ",")
    for (i = 1; i <= n; i++)
      if (parts[i] == value || parts[i] == "*") return 1
    return 0
  }
  /^[ \t]*(#|$)/ { next }
  NF < 5 || ($3 != "must" && $3 != "may") {
    printf "%s:%d: not CONFIGURATIONS USERS must|may TEST REASON\n", FILENAME, FNR > "/dev/stderr"
    bad = 1; next
  }
  holds($1, configuration) && holds($2, user) {
    reason = $0
    sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+[^ \t]+[ \t]+[^ \t]+[ \t]+/, "", reason)
    print $3, $4, reason
  }
  END { exit bad }
' "$list") || fail "$list: malformed"

problems=0
skipped_names=()
while IFS=$'\t' read -r name reason; do
  name=${name#skipped }
  skipped_names+=("$name")
  allowed=0
  while read -r _ pattern _; do
    # shellcheck disable=SC2053 # PATTERN is a glob on purpose
    [[ $name == $pattern ]] && allowed=1 && break
  done <<<"$entries"
  if ((!allowed)); then
    printf 'unlisted skip in %s as %s: %s (%s)\n' "$configuration" "$user" "$name" "$reason" >&2
    problems=$((problems + 1))
  fi
done < <(grep '^skipped ' <<<"$record" || true)

while read -r kind pattern reason; do
  [[ $kind == must ]] || continue
  matched=0
  for name in "${skipped_names[@]}"; do
    # shellcheck disable=SC2053
    [[ $name == $pattern ]] && matched=1 && break
  done
  if ((!matched)); then
    printf 'listed skip did not happen in %s as %s: %s (listed as: %s)\n' \
      "$configuration" "$user" "$pattern" "$reason" >&2
    problems=$((problems + 1))
  fi
done < <(grep . <<<"$entries" || true)

((problems == 0)) || fail "$junit: $problems test(s) differ from $list for $configuration as $user"
printf 'check_skips: %s as %s: %d tests, %d skipped, each as %s expects\n' \
  "$configuration" "$user" "$counted" "${#skipped_names[@]}" "$(basename "$list")"
