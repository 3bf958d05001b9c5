#!/bin/sh
# Runs a command on a desktop of its own: a virtual X display (Xvfb) with a window manager (openbox) and a tray
# host (trayer), and the Qt programs of the command on it.
#
#   tests/desktop/on-a-desktop.sh <command> [arguments]      e.g. build/tests/desktop_tests, or scripts/run
#   tests/desktop/on-a-desktop.sh --without-window-manager <command> [arguments]
#                                                            the X server alone: no window manager, no tray
#   tests/desktop/on-a-desktop.sh --with-accessibility-bus <command> [arguments]
#                                                            also a session bus with the accessibility bus (AT-SPI)
#                                                            on it, as under a screen reader; Qt offers its windows
#   tests/desktop/on-a-desktop.sh --status-notifier ...      a session bus and a status-notifier host (lxqt-panel)
#                                                            in place of trayer
#   tests/desktop/on-a-desktop.sh --panel=light|dark ...     the tray host's panel in that colour
#   tests/desktop/on-a-desktop.sh --window-manager=fluxbox ...
#                                                            fluxbox in place of openbox, its own toolbar off and
#                                                            a double click on a title bar maximizing, as openbox's
#
# The command sees KORVEL_DESKTOP set to "openbox", "fluxbox" or "bare", KORVEL_TRAY_HOST_PID the tray host's
# process, KORVEL_TRAY_HOST "xembed" or "status-notifier", KORVEL_PANEL_COLOUR the panel's colour (#rrggbb) if one
# was asked for, and KORVEL_ACCESSIBILITY_BUS set to the session bus that has the accessibility bus.
#
# Exits 77 (a skipped test) when the X server cannot start, or 1 with KORVEL_DESKTOP_REQUIRED=1 (CI, where a
# desktop that cannot start must not pass as journeys skipped); otherwise with the command's status.
set -u
# Why the desktop cannot be had: a skip, or a failure where one is required.
cannot_start() {
  if [ "${KORVEL_DESKTOP_REQUIRED:-0}" = 1 ]; then
    echo "on-a-desktop: failed (KORVEL_DESKTOP_REQUIRED): $1" >&2
    exit 1
  fi
  echo "on-a-desktop: skipped: $1"
  exit 77
}
desktop=openbox
accessibility=no
host=xembed
colour=""
while :; do
  case "${1:-}" in
  --without-window-manager) desktop=bare ;;
  --with-accessibility-bus) accessibility=yes ;;
  --status-notifier) host=status-notifier ;;
  --panel=light) colour="#dcdad5" ;;
  --panel=dark) colour="#2e3436" ;;
  --window-manager=fluxbox) desktop=fluxbox ;;
  *) break ;;
  esac
  shift
done
export KORVEL_DESKTOP="$desktop" KORVEL_TRAY_HOST="$host" KORVEL_PANEL_COLOUR="$colour"
if ! command -v Xvfb >/dev/null 2>&1; then
  cannot_start "Xvfb is not installed (scripts/setup-deps installs it)"
fi
wm=openbox
[ "$desktop" = fluxbox ] && wm="fluxbox xprop"
tools="$wm trayer xdotool"
[ "$host" = status-notifier ] && tools="$wm lxqt-panel dbus-daemon xdotool"
for tool in $tools; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "on-a-desktop: $tool is missing (scripts/setup-deps installs it)" >&2
    exit 1
  fi
done
# Everything the desktop writes goes into this folder; without it (a full disk) nothing starts.
folder=$(mktemp -d) && [ -d "$folder" ] || { echo "on-a-desktop: no temporary folder could be made" >&2; exit 1; }
pids=""
finish() {
  for pid in $pids; do kill "$pid" 2>/dev/null; done
  for pid in $pids; do wait "$pid" 2>/dev/null; done
  rm -rf "$folder"
}
trap finish EXIT
trap 'exit 130' INT TERM
# The server picks a free display itself and writes its number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$folder/display" 2>"$folder/xvfb.log" &
pids="$!"
tries=0
while [ ! -s "$folder/display" ]; do
  tries=$((tries + 1))
  # A loaded machine may take its time: 60 s.
  if [ "$tries" -gt 600 ] || ! kill -0 "$pids" 2>/dev/null; then
    cannot_start "the X server did not start: $(cat "$folder/xvfb.log")"
  fi
  sleep 0.1
done
DISPLAY=":$(cat "$folder/display")"
export DISPLAY
# The tray is the X one (no session bus, so no status-notifier host either), the platform X11.
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY KORVEL_ACCESSIBILITY_BUS
export QT_QPA_PLATFORM=xcb
if [ "$accessibility" = yes ]; then
  for tool in dbus-daemon dbus-send /usr/libexec/at-spi-bus-launcher; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "on-a-desktop: $tool is missing (scripts/setup-deps installs it)" >&2
      exit 1
    fi
  done
  # A session bus of its own; the launcher starts the accessibility bus and its registry beside it. No
  # status-notifier host runs there, so the tray stays the X one.
  # Waits for the command to succeed, else shows the log and fails.
  wait_for() {
    what=$1 log=$2
    shift 2
    tries=0
    until "$@" >/dev/null 2>&1; do
      tries=$((tries + 1))
      if [ "$tries" -gt 100 ]; then
        echo "on-a-desktop: the $what did not start:" >&2
        cat "$log" >&2
        exit 1
      fi
      sleep 0.1
    done
  }
  dbus-daemon --session --nofork --nopidfile --print-address=4 4>"$folder/session-bus" 2>"$folder/dbus.log" &
  pids="$pids $!"
  wait_for "session bus" "$folder/dbus.log" test -s "$folder/session-bus"
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$folder/session-bus")
  export DBUS_SESSION_BUS_ADDRESS
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$folder/at-spi.log" 2>&1 &
  pids="$pids $!"
  wait_for "accessibility bus" "$folder/at-spi.log" \
    dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus org.a11y.Bus.GetAddress
  # As a screen reader's start does: applications then offer their windows.
  dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus org.freedesktop.DBus.Properties.Set \
    string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null
  # Tests keep this session bus where they would take none.
  export KORVEL_ACCESSIBILITY_BUS="$DBUS_SESSION_BUS_ADDRESS"
fi
touch "$folder/openbox.log" "$folder/trayer.log"
if [ "$desktop" != bare ]; then
  if [ "$desktop" = fluxbox ]; then
    # Debian's configuration, but the tray is the tray host's, not the toolbar's, and the title bar's double click
    # maximizes (Debian's shades).
    mkdir -p "$folder/fluxbox"
    sed 's/^OnTitlebar Double Mouse1 :Shade$/OnTitlebar Double Mouse1 :Maximize/' /etc/X11/fluxbox/keys \
      >"$folder/fluxbox/keys"
    # Its configuration's version, or its start rewrites the key bindings to its own.
    printf '%s\n' "session.keyFile: $folder/fluxbox/keys" 'session.screen0.toolbar.visible: false' \
      'session.screen0.workspaces: 1' 'session.configVersion: 13' >"$folder/fluxbox/init"
  fi
  start_window_manager() {
    if [ "$desktop" = fluxbox ]; then
      fluxbox -rc "$folder/fluxbox/init" >>"$folder/openbox.log" 2>&1 &
      window_manager=$!
      # It has no start-up hook: it manages the screen once it has named itself on the root window.
      (
        tries=0
        until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
          tries=$((tries + 1))
          [ "$tries" -gt 600 ] && exit 1
          sleep 0.1
        done
        touch "$folder/openbox.ready"
      ) &
    else
      # Its start-up command runs once it is wholly up, key bindings included.
      openbox --sm-disable --startup "touch $folder/openbox.ready" >>"$folder/openbox.log" 2>&1 &
      window_manager=$!
    fi
    pids="$pids $window_manager"
  }
  start_window_manager
  if [ "$host" = status-notifier ]; then
    # A bus of this desktop's own; the host's panel holds nothing but the status-notifier items.
    dbus-daemon --session --nofork --address="unix:path=$folder/bus" --print-address=4 4>"$folder/bus-address" \
      2>"$folder/trayer.log" &
    pids="$pids $!"
    tries=0
    while [ ! -s "$folder/bus-address" ] && [ "$tries" -lt 100 ]; do tries=$((tries + 1)); sleep 0.1; done
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$folder/bus-address")
    export DBUS_SESSION_BUS_ADDRESS
    mkdir -p "$folder/config/lxqt"
    printf '%s\n' '[General]' 'panels=panel1' '[panel1]' 'plugins=statusnotifier' 'position=Top' 'alignment=1' \
      'width=100' 'width-percent=false' 'panelSize=28' 'iconSize=22' "background-color=${colour:-#efefef}" \
      'desktop=0' '[statusnotifier]' 'type=statusnotifier' >"$folder/config/lxqt/panel.conf"
    XDG_CONFIG_HOME="$folder/config" lxqt-panel >>"$folder/trayer.log" 2>&1 &
    # Qt asks once, at its first tray item, whether a host is there; the command starts after the host.
    tries=0
    until dbus-send --session --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
      org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher \
      string:IsStatusNotifierHostRegistered 2>/dev/null | grep -q 'boolean true'; do
      tries=$((tries + 1))
      if [ "$tries" -gt 100 ]; then
        echo "on-a-desktop: the status-notifier host did not come up:" >&2
        cat "$folder/trayer.log" >&2
        exit 1
      fi
      sleep 0.1
    done
  else
    tint=""
    [ -n "$colour" ] && tint="--transparent true --alpha 0 --tint 0x${colour#\#}"
    start_tray_host() {
      # shellcheck disable=SC2086 # the tint's words
      trayer --edge top --align right --widthtype request --height 24 --SetDockType true --expand true $tint \
        >>"$folder/trayer.log" 2>&1 &
      tray_host=$!
      pids="$pids $tray_host"
    }
    start_tray_host
  fi
  [ "$host" = status-notifier ] && { tray_host=$!; pids="$pids $tray_host"; }
  # Each journey has a desktop of its own: it starts once the window manager manages the screen and the tray
  # host's panel is up, not while a loaded machine still brings them up.
  # (The status-notifier host was waited for above: it has registered.)
  panel=trayer
  [ "$host" = status-notifier ] && panel=lxqt-panel
  # One that died or hangs on the way up is started again, at most twice: a loaded machine's run once lost both
  # for a minute with nothing in their logs.
  tries=0
  restarts=0
  until [ -e "$folder/openbox.ready" ] && xdotool search --onlyvisible --class "$panel" >/dev/null 2>&1; do
    tries=$((tries + 1))
    stalled=no
    [ $((tries % 200)) -eq 0 ] && stalled=yes
    if [ ! -e "$folder/openbox.ready" ] && { [ "$stalled" = yes ] || ! kill -0 "$window_manager" 2>/dev/null; }; then
      [ "$restarts" -ge 2 ] && cannot_start "the window manager did not come up: $(cat "$folder/openbox.log")"
      restarts=$((restarts + 1))
      echo "on-a-desktop: the window manager is started again" >>"$folder/openbox.log"
      kill "$window_manager" 2>/dev/null
      start_window_manager
    elif [ "$host" = xembed ] && [ -e "$folder/openbox.ready" ] &&
      { [ "$stalled" = yes ] || ! kill -0 "$tray_host" 2>/dev/null; }; then
      [ "$restarts" -ge 2 ] && cannot_start "the tray host did not come up: $(cat "$folder/trayer.log")"
      restarts=$((restarts + 1))
      echo "on-a-desktop: the tray host is started again" >>"$folder/trayer.log"
      kill "$tray_host" 2>/dev/null
      start_tray_host
    fi
    if [ "$tries" -gt 900 ]; then
      cannot_start "the window manager or the tray host did not come up: $(cat "$folder/openbox.log" "$folder/trayer.log")"
    fi
    sleep 0.1
  done
  # The journeys hold the tray host back to show they wait for it.
  export KORVEL_TRAY_HOST_PID="$tray_host"
  # The first synthetic key on a new server sets its modifiers up, and a journey's own first key (Alt+F4 to the
  # window manager) was lost about one time in three: one key that does nothing goes first.
  xdotool key --clearmodifiers shift
fi
"$@"
status=$?
if [ "$status" -ne 0 ]; then
  echo "on-a-desktop: the command ended with $status; the window manager and tray said:"
  cat "$folder/openbox.log" "$folder/trayer.log"
fi
exit "$status"
