# shellcheck shell=bash
# Facts of a configured build tree, read where the build keeps them, for
# the scripts that check or gather its packages. Sourced by bash.

# build_version BUILD_DIR: the project's version, as project() set it.
build_version() {
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt" 2>/dev/null) || true
  [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || {
    printf 'FAILED: no version of three numbers in %s/CMakeCache.txt: configure it first\n' "$1" >&2
    return 1
  }
  echo "$version"
}

# build_source_date BUILD_DIR: the seconds since 1970 that its dated files
# carry (source_date.cmake).
build_source_date() {
  local epoch
  epoch=$(cat "$1/source_date_epoch" 2>/dev/null) || true
  [[ $epoch =~ ^[0-9]+$ ]] || {
    printf 'FAILED: no date in %s/source_date_epoch: configure it first\n' "$1" >&2
    return 1
  }
  echo "$epoch"
}
