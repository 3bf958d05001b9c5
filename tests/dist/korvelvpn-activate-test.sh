#!/bin/sh
# The activation script on a copy whose /etc folder and PATH point into a temporary root, with a fake systemctl.
# Usage: korvelvpn-activate-test.sh <path of korvelvpn-activate>
set -u

script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/korvelvpn-activate.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

if [ "$(id -u)" != 0 ]; then
    echo "SKIP: the script writes root-owned files and checks that it runs as root"
    exit 77
fi

mkdir -p "$work/bin" "$work/root/etc"
cat >"$work/bin/systemctl" <<'FAKE'
#!/bin/sh
echo "$*" >>"$FAKE_SYSTEMCTL_LOG"
exit "${FAKE_SYSTEMCTL_STATUS:-0}"
FAKE
chmod 0755 "$work/bin/systemctl"

copy="$work/korvelvpn-activate"
sed -e "s|^ETC_DIR=/etc/korvelvpn\$|ETC_DIR=$work/root/etc/korvelvpn|" \
    -e "s|^PATH=/usr/sbin:/usr/bin:/sbin:/bin\$|PATH=$work/bin:/usr/sbin:/usr/bin:/sbin:/bin|" "$script" >"$copy"
if ! grep -q "^ETC_DIR=$work/" "$copy" || ! grep -q "^PATH=$work/bin:" "$copy"; then
    echo "FAIL: the script's fixed paths were not found"
    exit 1
fi

etc="$work/root/etc/korvelvpn"
allowed="$etc/allowed-users"
log="$work/systemctl.log"
expected_calls="daemon-reload
enable --now korvelvpn-tunnel.service"

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# run <uid or "unset"> [systemctl status]: runs the copy; its status in $status.
run() {
    rm -f "$log"
    if [ "$1" = unset ]; then
        env -u PKEXEC_UID FAKE_SYSTEMCTL_LOG="$log" FAKE_SYSTEMCTL_STATUS="${2:-0}" sh "$copy" 2>"$work/stderr"
    else
        env PKEXEC_UID="$1" FAKE_SYSTEMCTL_LOG="$log" FAKE_SYSTEMCTL_STATUS="${2:-0}" sh "$copy" 2>"$work/stderr"
    fi
    status=$?
}

expect_file() { # <name> <expected lines> [no-final-newline]
    actual=$(cat "$allowed" 2>/dev/null; echo x)
    if [ "${3:-}" = no-final-newline ]; then wanted="$2x"; else wanted="$2
x"; fi
    [ "$actual" = "$wanted" ] || fail "$1: allowed-users holds [$(cat "$allowed" 2>/dev/null)]"
}

expect_calls() { # <name> <expected calls, "" for none>
    actual=$(cat "$log" 2>/dev/null)
    [ "$actual" = "$2" ] || fail "$1: systemctl got [$actual]"
}

# A first activation makes the folder and the file, root-owned and readable by all.
run 1000
[ "$status" = 0 ] || fail "first activation exited $status: $(cat "$work/stderr")"
expect_file "first activation" "1000"
expect_calls "first activation" "$expected_calls"
[ "$(stat -c '%u %a' "$etc")" = "0 755" ] || fail "folder is $(stat -c '%u %a' "$etc")"
[ "$(stat -c '%u %g %a' "$allowed")" = "0 0 644" ] || fail "file is $(stat -c '%u %g %a' "$allowed")"

# The same user again: listed once, the service still enabled.
run 1000
[ "$status" = 0 ] || fail "second activation exited $status"
expect_file "second activation" "1000"
expect_calls "second activation" "$expected_calls"

# An administrator's file: comments and a last line without newline are kept, a listed uid is found
# whatever surrounds it, a longer uid that merely contains it is not the same user.
printf '# admins\n  1000  # me\n11001\nalice' >"$allowed"
chmod 0600 "$allowed"
run 1000
expect_file "listed with comment" "# admins
  1000  # me
11001
alice" no-final-newline
run 1001
[ "$status" = 0 ] || fail "adding to an existing file exited $status"
expect_file "added after a line without newline" "# admins
  1000  # me
11001
alice
1001"
[ "$(stat -c '%a' "$allowed")" = "644" ] || fail "mode after rewrite is $(stat -c '%a' "$allowed")"
[ -z "$(find "$etc" -name '.allowed-users.*')" ] || fail "a temporary file was left"

# Root needs no line.
printf '1000\n' >"$allowed"
run 0
[ "$status" = 0 ] || fail "root exited $status"
expect_file "root" "1000"
expect_calls "root" "$expected_calls"

# Anything but a plain uid changes nothing and starts nothing.
for bad in unset "" abc "10 00" "1000;id" "-1" "+1000" "01000" "4294967295" "99999999999" "1000
1001"; do
    run "$bad"
    [ "$status" != 0 ] || fail "PKEXEC_UID [$bad] was accepted"
    expect_file "PKEXEC_UID [$bad]" "1000"
    expect_calls "PKEXEC_UID [$bad]" ""
done

# A link in place of the file is not written through.
printf '1000\n' >"$work/elsewhere"
rm -f "$allowed"
ln -s "$work/elsewhere" "$allowed"
run 1002
[ "$status" != 0 ] || fail "a linked allowed-users was accepted"
[ "$(cat "$work/elsewhere")" = "1000" ] || fail "the link's target was written"
expect_calls "linked file" ""
rm -f "$allowed"

# A folder that is not root's alone is refused before anything is written or started.
printf '1000\n' >"$allowed"
for bad in "chmod 0775" "chmod 0757" "chmod 1777" "chown 4242"; do
    $bad "$etc"
    run 1003
    [ "$status" != 0 ] || fail "a folder after [$bad] was accepted"
    expect_file "folder after [$bad]" "1000"
    expect_calls "folder after [$bad]" ""
    chown 0 "$etc"
    chmod 0755 "$etc"
done

# A failing systemctl fails the activation.
run 1000 1
[ "$status" != 0 ] || fail "a failing systemctl was reported as success"

[ "$failures" = 0 ] || exit 1
echo "all activation cases passed"
