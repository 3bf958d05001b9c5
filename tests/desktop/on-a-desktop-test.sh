#!/bin/sh
# on-a-desktop.sh with an X server that cannot start: a skip (77) by default, a failure with
# KORVEL_DESKTOP_REQUIRED=1, and the command never runs. The X server, window manager and tray are stand-ins.
#   on-a-desktop-test.sh <on-a-desktop.sh>
set -u
desktop="$1"
. "$(dirname "$0")/../dist/test-lib.sh"

mkdir -p "$root/bin"
printf '#!/bin/sh\necho "no screens found" >&2\nexit 1\n' >"$root/bin/Xvfb"
for tool in openbox trayer xdotool; do printf '#!/bin/sh\nexit 0\n' >"$root/bin/$tool"; done
chmod 0755 "$root/bin/"*

for case in "0 77 skipped" "1 1 failed"; do
    set -- $case
    status=0
    env PATH="$root/bin:$PATH" KORVEL_DESKTOP_REQUIRED="$1" sh "$desktop" touch "$root/ran" >"$root/out" 2>&1 ||
        status=$?
    [ "$status" = "$2" ] || fail "KORVEL_DESKTOP_REQUIRED=$1: status $status, not $2: $(cat "$root/out")"
    grep -q "on-a-desktop: $3.*the X server did not start: no screens found" "$root/out" ||
        fail "KORVEL_DESKTOP_REQUIRED=$1: $(cat "$root/out")"
    [ ! -e "$root/ran" ] || fail "KORVEL_DESKTOP_REQUIRED=$1: the command ran without a desktop"
done

[ "$failures" -eq 0 ] || exit 1
echo "on-a-desktop: skips, or fails where a desktop is required"
