#!/bin/sh
# Runs COMMAND with the settings under which kivgen's tests and package
# checks run programs under wine, in the wine prefix DIR/wine-prefix:
#
#   with_wine.sh DIR COMMAND [ARGUMENT...]
#
# COMMAND is wine64 or wine with a program, wineserver, or a script that
# runs those; all of them inherit the settings.
#
# - Without WINEPREFIX, wine would make ~/.wine. Its menu builder would
#   still write desktop entries into ~/.config and ~/.local: it is off.
# - wine keeps its server's lock and socket in a folder under TMPDIR, which
#   would stay in /tmp: it goes beside the prefix.
# - Of wine's own diagnostics only its errors are kept, so that a wine that
#   cannot start a program says why. The first program on a new server
#   prints errors of wine's start-up: one, as the menu builder is off, or
#   about two dozen on a new prefix.
# - No address randomisation. The 64-bit loader is linked at a fixed address
#   and the kernel puts its heap at a random place in the gigabyte above it;
#   about one start in a few thousand finds the heap on the address that
#   wine needs for its shared user data, and fails with "failed to map the
#   shared user data: c0000018". Without randomisation the heap lies just
#   above the loader, far below that address.
if [ $# -lt 2 ]; then
    echo "usage: $0 DIR COMMAND [ARGUMENT...]" >&2
    exit 2
fi
# wine takes only an absolute WINEPREFIX.
mkdir -p -- "$1/wine-tmp" && dir=$(CDPATH='' cd -- "$1" && pwd -P) || exit 1
shift
export WINEPREFIX="$dir/wine-prefix" TMPDIR="$dir/wine-tmp"
export WINEDLLOVERRIDES=winemenubuilder.exe=d WINEDEBUG=-all,err+all
# For a script that must run with all of these, not with some set by hand.
export KIVGEN_WITH_WINE_DIR="$dir"
exec setarch "$(uname -m)" --addr-no-randomize "$@"
