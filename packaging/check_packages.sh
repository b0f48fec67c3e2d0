#!/usr/bin/env bash
# Checks the packages that the workflow PRESET (release, i686, arm64,
# armhf, s390x, windows or windows-x86) left in build-PRESET: that
# SHA256SUMS checks them and lists them all; what each holds; that the man
# page, the changelog's newest entry, each package's name and metadata and
# the exe's version resource carry the project's version and the source's
# date, as the build tree has them; that the tarball's kivgen is
# static and the .deb's is the dynamic one, both for the right processor;
# and that each packaged tool, run as a user would (a foreign one under its
# qemu-user, without -L), writes a kiv.in0 that CHECKER (a program that
# reads kiv.in0 in its current directory) finds well-formed. Each Debian
# package also goes through lintian and through an install and removal
# (packaging/deb_install_test.sh).
#
# Usage: packaging/check_packages.sh PRESET CHECKER
set -euo pipefail

fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
(($# == 2)) || fail "usage: $0 PRESET CHECKER"
preset=$1
checker=$(realpath "$2")
[[ -x $checker ]] || fail "no checker at $2"
cd "$(dirname "$0")/.."
root=$PWD
packaging=$root/packaging

build=$root/build-$preset
[[ -d $build ]] || fail "no $build: run cmake --workflow --preset $preset first"
# The version and the date that every package carries, as the build has them.
# shellcheck source=packaging/build_facts.sh
source "$packaging/build_facts.sh"
version=$(build_version "$build")
epoch=$(build_source_date "$build")
man_date=$(date -u -d "@$epoch" +%F)
work=$build/package-check
rm -rf "$work"
mkdir "$work"
trap 'rm -rf "$work"' EXIT

# Equal, or fail naming what differs.
expect() { # WHAT EXPECTED ACTUAL
  [[ $2 == "$3" ]] || fail "$1: expected '$2', found '$3'"
}

# SHA256SUMS lists exactly the packages named, and checks.
check_sums() {
  local listed
  listed=$(sed 's/^[0-9a-f]\{64\}  //' "$build/SHA256SUMS" | sort)
  expect "the packages that $build/SHA256SUMS lists" "$(printf '%s\n' "$@" | sort)" "$listed"
  (cd "$build" && sha256sum --check --strict --quiet SHA256SUMS) || fail "sha256sum -c SHA256SUMS in $build"
}

# The man page's title line names the version and the source's date.
check_man_title() { # PAGE (plain text)
  expect "$1: title line" ".TH KIVGEN 1 \"$man_date\" \"kivgen $version\" \"User Commands\"" "$(head -n 1 "$1")"
}

# Every member of a tar listing (tar -tv --full-time) is dated from the
# source, owned by root, and has one of the modes that umask 022 gives:
# folders and programs rwxr-xr-x, other files rw-r--r--.
check_tar_members() { # WHAT LISTING
  local bad
  bad=$(awk -v when="$(date -u -d "@$epoch" '+%F %T')" \
    '$2 != "0/0" || $4 " " $5 != when || $1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--)$/' <<<"$2")
  [[ -z $bad ]] || fail "$1: members not dated $(date -u -d "@$epoch"), not root's or not of mode 755 or 644:"$'\n'"$bad"
}

# Runs a packaged tool as a user would, in an empty directory: it must exit
# 0, print nothing and leave kiv.in0 alone there, which CHECKER accepts.
run_packaged() { # NAME COMMAND...
  local name=$1 dir=$work/run-$1 status=0
  shift
  mkdir "$dir"
  (cd "$dir" && timeout 120 "$@" >"$work/$name.out" 2>&1) || status=$?
  ((status == 0)) || fail "$name exited with status $status: $(cat "$work/$name.out")"
  [[ ! -s $work/$name.out ]] || fail "$name printed: $(cat "$work/$name.out")"
  expect "$name: files left in its directory" kiv.in0 "$(ls -A "$dir")"
  (cd "$dir" && "$checker") || fail "$name wrote a kiv.in0 that is not well-formed"
  echo "$name wrote a well-formed kiv.in0"
}

# The ELF header of PROGRAM names MACHINE, and its flags hold FLAGS.
check_machine() { # PROGRAM MACHINE FLAGS
  local header
  header=$(readelf -h "$1")
  [[ $header =~ Machine:\ +$2$'\n' ]] || fail "$1 is not for $2:"$'\n'"$header"
  [[ $header =~ Flags:\ +[^$'\n']*$3 ]] || fail "$1: its ELF flags lack '$3':"$'\n'"$header"
}

# DEBIAN-ARCH is the .deb's architecture, or - for none; PROCESSOR the
# tarball's; MACHINE and FLAGS what the ELF headers of both kivgens say;
# LINK how the tarball's is linked, static-pie or static; QEMU the
# qemu-user of the processor, and RUNS native where this machine runs its
# programs itself, else foreign: they run under QEMU.
check_linux() { # DEBIAN-ARCH PROCESSOR MACHINE FLAGS LINK QEMU RUNS
  local arch=$1 processor=$2 machine=$3 flags=$4 link=$5 qemu launcher=()
  qemu=$(command -v "$6") || fail "no $6 to run the packaged kivgen (Debian: qemu-user)"
  [[ $7 == native ]] || launcher=("$qemu")
  local deb tarball top bad
  deb=kivgen_${version}_$arch.deb
  top=kivgen-$version-linux-$processor
  tarball=$top.tar.gz
  if [[ $arch == - ]]; then
    check_sums "$tarball"
  else
    check_sums "$deb" "$tarball"
  fi

  # The hardening flags are Debian's, as dpkg-buildflags gives them today,
  # less the optimisation, the debugging information and the path map.
  local wanted given flag
  wanted=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
  wanted+=" "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
  given=" $(sed -n 's/^KIVGEN_TOOL_COMPILE_OPTIONS:STRING=//p' "$build/CMakeCache.txt") "
  for flag in $wanted; do
    case $flag in -g | -O* | -ffile-prefix-map=*) continue ;; esac
    [[ $given == *" $flag "* ]] || fail "the $preset build's compile options lack Debian's $flag"
  done
  given=" $(sed -n 's/^KIVGEN_TOOL_LINK_OPTIONS:STRING=//p' "$build/CMakeCache.txt") "
  for flag in $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS); do
    [[ $given == *" $flag "* ]] || fail "the $preset build's link options lack Debian's $flag"
  done
  expect "the $preset build's Release optimisation" -O3 \
    "$(sed -n 's/^KIVGEN_RELEASE_OPTIMIZATION:STRING=//p' "$build/CMakeCache.txt")"

  [[ $arch == - ]] || check_deb
  check_tarball
}

# The Debian package: its fields, its files, and lintian; then an install.
check_deb() {
  local field value
  for field in Package:kivgen Version:"$version" Architecture:"$arch" Section:utils Priority:optional; do
    value=$(dpkg-deb --field "$build/$deb" "${field%%:*}")
    expect "$deb: ${field%%:*}" "${field#*:}" "$value"
  done
  value=$(dpkg-deb --field "$build/$deb" Maintainer)
  [[ $value =~ ^kivgen\ authors\ \<[^@\>]+@example\.(org|com|net)\>$ ]] ||
    fail "$deb: the maintainer is not the kivgen authors at a domain reserved for examples: $value"
  value=$(dpkg-deb --field "$build/$deb" Depends)
  [[ $value == *libc6* ]] || fail "$deb: Depends does not name the C library (dpkg-shlibdeps): $value"
  # Each package it names is one that a system of its architecture has,
  # never a cross toolchain's: this system has it, for that architecture.
  local dependency name
  for dependency in ${value//,/ }; do
    [[ $dependency =~ ^[a-z0-9][a-z0-9.+-]+$ ]] || continue
    name=$dependency
    [[ $name != *-cross ]] || fail "$deb: Depends names the cross toolchain's $name: $value"
    [[ $(dpkg-query -W -f='${Architecture}' "$name:$arch" 2>/dev/null) == "$arch" ]] ||
      fail "$deb: Depends names $name, which this system has not installed for $arch: $value"
  done
  echo "$deb: Depends: $value"
  value=$(dpkg-deb --field "$build/$deb" Description)
  (($(wc -l <<<"$value") >= 3)) || fail "$deb: no long description: $value"

  expect "$deb: files" "$(printf '%s\n' ./usr/bin/kivgen ./usr/share/doc/kivgen/changelog.gz \
    ./usr/share/doc/kivgen/cleanup.md ./usr/share/doc/kivgen/copyright ./usr/share/man/man1/kivgen.1.gz)" \
    "$(dpkg-deb --fsys-tarfile "$build/$deb" | tar -t | grep -v '/$' | sort)"
  check_tar_members "$deb" "$(dpkg-deb --fsys-tarfile "$build/$deb" | tar -tv --numeric-owner --full-time)"
  mkdir "$work/deb"
  dpkg-deb --extract "$build/$deb" "$work/deb"
  local doc=$work/deb/usr/share/doc/kivgen
  cmp "$doc/copyright" LICENSE || fail "$deb: the copyright file is not LICENSE"
  cmp "$doc/cleanup.md" docs/cleanup.md || fail "$deb: cleanup.md is not docs/cleanup.md"
  # The outer members of the .deb: their modes follow the umask of cpack.
  bad=$(ar tv "$build/$deb" | grep -v '^rw-r--r-- 0/0 ' || true)
  [[ -z $bad ]] || fail "$deb: outer members not root's or not of mode 644:"$'\n'"$bad"
  gzip -dc "$work/deb/usr/share/man/man1/kivgen.1.gz" >"$work/kivgen.1"
  check_man_title "$work/kivgen.1"
  grep -qx '\.IR /usr/share/doc/kivgen/cleanup\.md ,' "$work/kivgen.1" ||
    fail "$deb: the man page does not name /usr/share/doc/kivgen/cleanup.md"
  gzip -dc "$doc/changelog.gz" >"$work/changelog"
  expect "$deb: the changelog's newest entry" "$version" "$(dpkg-parsechangelog -l "$work/changelog" -S Version)"
  expect "$deb: the changelog's date" "$epoch" "$(dpkg-parsechangelog -l "$work/changelog" -S Timestamp)"
  expect "$deb: symbol table in usr/bin/kivgen" 0 \
    "$(readelf -S --wide "$work/deb/usr/bin/kivgen" | grep -c ' \.symtab ' || true)"
  check_machine "$work/deb/usr/bin/kivgen" "$machine" "$flags"
  readelf -l "$work/deb/usr/bin/kivgen" | grep -q INTERP ||
    fail "$deb: usr/bin/kivgen is static, and a .deb's must be linked dynamically"

  # lintian leaves cache files in TMPDIR: here, they go with the rest.
  local lintian_log=$work/lintian.log
  TMPDIR=$work lintian --fail-on error,warning "$build/$deb" >"$lintian_log" 2>&1 ||
    fail "lintian finds errors or warnings in $deb:"$'\n'"$(cat "$lintian_log")"
  TMPDIR=$work lintian -I "$build/$deb" >"$lintian_log" 2>&1 ||
    fail "lintian -I failed on $deb:"$'\n'"$(cat "$lintian_log")"
  ! grep -q 'hardening-' "$lintian_log" || fail "lintian -I: $(grep 'hardening-' "$lintian_log")"
  echo "lintian -I on $deb:"
  grep -v 'running with root privileges' "$lintian_log" || echo "(nothing)"

  bash "$packaging/deb_install_test.sh" "$build/$deb" "$checker" "${launcher[@]}"
}

# The tarball: the static tool, the man page, the licence, NEWS, the README
# and the account of failed runs in one folder.
check_tarball() {
  expect "$tarball: files" "$(printf "$top/%s\n" bin/kivgen share/doc/kivgen/LICENSE \
    share/doc/kivgen/NEWS share/doc/kivgen/README share/doc/kivgen/cleanup.md share/man/man1/kivgen.1)" \
    "$(tar -tzf "$build/$tarball" | grep -v '/$' | sort)"
  check_tar_members "$tarball" "$(tar -tvz --numeric-owner --full-time -f "$build/$tarball")"
  mkdir "$work/tgz"
  tar -xzf "$build/$tarball" -C "$work/tgz"
  cmp "$work/tgz/$top/share/doc/kivgen/LICENSE" LICENSE || fail "$tarball: LICENSE differs"
  cmp "$work/tgz/$top/share/doc/kivgen/NEWS" NEWS || fail "$tarball: NEWS differs"
  cmp "$work/tgz/$top/share/doc/kivgen/cleanup.md" docs/cleanup.md || fail "$tarball: cleanup.md differs"
  # README is README.md with its pointers turned to the files beside it.
  sed -e 's/\[docs\/cleanup\.md\](docs\/cleanup\.md\(#[a-z-]*\)\?)/cleanup.md/g' \
    -e 's/\[LICENSE\](LICENSE)/LICENSE/g' -e 's/ Contributing: \[CONTRIBUTING\.md\](CONTRIBUTING\.md)\.//' \
    README.md | cmp - "$work/tgz/$top/share/doc/kivgen/README" ||
    fail "$tarball: README is not README.md with the names of the files beside it"
  ! grep -nE '\]\(|docs/|CONTRIBUTING' "$work/tgz/$top/share/doc/kivgen/README" ||
    fail "$tarball: README points to files that the tarball does not hold"
  check_man_title "$work/tgz/$top/share/man/man1/kivgen.1"

  # Static, for its processor, and the oldest kernel it runs on is the
  # one that the README gives.
  local program=$work/tgz/$top/bin/kivgen kernel
  check_machine "$program" "$machine" "$flags"
  cmake -DREADELF=readelf -DTOOL="$program" -DKIND="$link" -P "$packaging/static_check.cmake" ||
    fail "$tarball: bin/kivgen is not linked $link"
  kernel=$(readelf -n "$program" | sed -n 's/^ *OS: Linux, ABI: \([0-9.]*\)$/\1/p')
  [[ -n $kernel ]] || fail "$tarball: bin/kivgen carries no ABI note with the kernel it needs"
  # The README gives one kernel for all, "Linux K or later", and those of
  # the processors that need another, "`PROCESSOR`: K or later".
  local section wanted
  section=$(sed -n '/^### Any other Linux/,/^#/p' README.md | tr '\n' ' ')
  if [[ $section == *"\`$processor\`: "[0-9]* ]]; then
    wanted="\`$processor\`: ${kernel%.0} or later"
  else
    wanted="Linux ${kernel%.0} or later"
  fi
  [[ $section == *"$wanted"* ]] ||
    fail "$tarball: bin/kivgen needs Linux $kernel, and the README's \"Any other Linux\" does not say \"$wanted\""
  echo "$tarball: bin/kivgen is linked $link and needs Linux $kernel or later"
  run_packaged tarball "${launcher[@]}" "$program"
  # Its clock pinned: faketime preloaded into the emulator, which reads the
  # clock for it.
  local pinned=$work/pinned
  mkdir "$pinned"
  (cd "$pinned" && TZ=UTC timeout 120 faketime -f "2038-01-19 03:14:08" "$qemu" -U LD_PRELOAD "$program") ||
    fail "$tarball: bin/kivgen failed with its clock pinned"
  cmp "$pinned/kiv.in0" tests/data/seed-0.in0 ||
    fail "$tarball: bin/kivgen, at 2038-01-19 03:14:08 UTC, did not write the file of seed 0"
  echo "$tarball: bin/kivgen, its clock pinned, wrote the pinned file"
  # With nothing around it, where this machine runs it natively.
  if ((${#launcher[@]} == 0)); then
    bash tests/empty_root.sh "$program" "$work/empty-root" "$checker"
  fi
}

check_windows() { # PROCESSOR TRIPLE PE-FORMAT WINE
  local processor=$1 triple=$2 format=$3 wine=$4 top zip
  top=kivgen-$version-windows-$processor
  zip=$top.zip
  check_sums "$zip"
  expect "$zip: files" "$(printf "$top/%s\n" LICENSE.txt NEWS.txt README.txt cleanup.txt kivgen.exe)" \
    "$(unzip -Z1 "$build/$zip" | grep -v '/$' | sort)"
  local when
  when=$(date -u -d "@$epoch" +%Y%m%d.%H%M%S)
  expect "$zip: dates of its members" "$when" "$(TZ=UTC unzip -Z -T "$build/$zip" | awk '/^[-d]/ { print $7 }' | sort -u)"
  mkdir "$work/zip"
  unzip -q "$build/$zip" -d "$work/zip"
  local dir=$work/zip/$top
  # The texts as any Windows editor shows them right: CR LF throughout.
  sed 's/$/\r/' LICENSE | cmp - "$dir/LICENSE.txt" || fail "$zip: LICENSE.txt is not LICENSE with CR LF line ends"
  sed 's/$/\r/' docs/cleanup.md | cmp - "$dir/cleanup.txt" || fail "$zip: cleanup.txt is not docs/cleanup.md with CR LF line ends"
  sed 's/$/\r/' NEWS | cmp - "$dir/NEWS.txt" || fail "$zip: NEWS.txt is not NEWS with CR LF line ends"
  # README.txt is README.md with its pointers turned to the zip's files,
  # and every zip it names this one.
  sed -e 's/\[docs\/cleanup\.md\](docs\/cleanup\.md\(#[a-z-]*\)\?)/cleanup.txt/g' \
    -e "s/kivgen-[0-9.]*-windows-[a-z0-9_]*\.zip/$zip/g" \
    -e 's/\[LICENSE\](LICENSE)/LICENSE.txt/g' -e 's/ Contributing: \[CONTRIBUTING\.md\](CONTRIBUTING\.md)\.//' \
    -e 's/kivgen(1)/cleanup.txt/g' -e 's/$/\r/' README.md | cmp - "$dir/README.txt" ||
    fail "$zip: README.txt is not README.md with the zip's names and CR LF line ends"
  ! grep -nE '\]\(|docs/|CONTRIBUTING|kivgen\(1\)' "$dir/README.txt" ||
    fail "$zip: README.txt points to files that the zip does not hold"
  grep -q "$zip" "$dir/README.txt" || fail "$zip: README.txt does not name its zip"

  local exe=$dir/kivgen.exe
  expect "$zip: kivgen.exe's format" "$format" "$("$triple-objdump" -f "$exe" | sed -n 's/.*file format //p')"
  # No link time in the header: it would differ between two builds.
  local link_time
  link_time=$("$triple-objdump" -p "$exe" | sed -n 's/^Time\/Date[[:space:]]*//p')
  expect "$zip: kivgen.exe's link time" "Thu Jan  1 00:00:00 1970" "$link_time"
  # The version resource, which Windows shows in the file's Properties.
  "$triple-windres" --input "$exe" --output "$work/version.rc" --output-format rc
  local numbers=${version//./, }
  grep -qx " FILEVERSION $numbers, 0" "$work/version.rc" || fail "$zip: FILEVERSION is not $version"
  grep -qx " PRODUCTVERSION $numbers, 0" "$work/version.rc" || fail "$zip: PRODUCTVERSION is not $version"
  grep -qx "      VALUE \"FileVersion\", \"$version\"" "$work/version.rc" || fail "$zip: the FileVersion string is not $version"
  grep -qx "      VALUE \"ProductVersion\", \"$version\"" "$work/version.rc" || fail "$zip: the ProductVersion string is not $version"

  # The exe as unpacked from the zip, under wine, in the build tree's wine
  # prefix and with the tests' settings, on a server that the tests'
  # fixture starts and stops (tests/wine_server.cmake): so the exe is not
  # the first program on a new server, which would print wine's start-up
  # error. Should a check fail, the exit stops the server too.
  local launcher
  launcher=$(command -v "$wine" || command -v "/usr/lib/wine/$wine") || fail "no $wine to run kivgen.exe"
  server=(sh "$root/cmake/with_wine.sh" "$build" cmake -DWINE="$launcher"
    -DWINESERVER="$(dirname "$launcher")/wineserver" -DPERSIST_SECONDS=60 -DLOG_DIR="$work/wine-server")
  trap '"${server[@]}" -DACTION=stop -P "$root/tests/wine_server.cmake" >/dev/null 2>&1; rm -rf "$work"' EXIT
  "${server[@]}" -DACTION=start -P "$root/tests/wine_server.cmake" || fail "cannot start the wine server of $build/wine-prefix"
  run_packaged "$zip:kivgen.exe" sh "$root/cmake/with_wine.sh" "$build" "$launcher" "$exe"
  "${server[@]}" -DACTION=stop -P "$root/tests/wine_server.cmake" || fail "the wine server of $build/wine-prefix did not end"
}

case $preset in
  release) check_linux amd64 x86_64 "Advanced Micro Devices X86-64" "" static-pie qemu-x86_64 native ;;
  i686) check_linux i386 i686 "Intel 80386" "" static-pie qemu-i386 native ;;
  arm64) check_linux arm64 aarch64 AArch64 "" static-pie qemu-aarch64 foreign ;;
  armhf) check_linux armhf armhf ARM "hard-float ABI" static qemu-arm foreign ;;
  s390x) check_linux - s390x "IBM S/390" "" static qemu-s390x foreign ;;
  windows) check_windows x86_64 x86_64-w64-mingw32 pei-x86-64 wine64 ;;
  windows-x86) check_windows x86 i686-w64-mingw32 pei-i386 wine ;;
  *) fail "no packages known for the preset $preset" ;;
esac
echo "the packages of $preset hold what they should and carry version $version"
