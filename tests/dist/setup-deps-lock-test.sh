#!/bin/sh
# scripts/setup-deps waits for a package lock another process holds, says for whom, gives up at its limit without
# running apt, and hands apt what is left of the limit. apt, sudo and dpkg-query are stand-ins that leave a mark;
# the lock is a file of the test's own.
#   setup-deps-lock-test.sh <scripts/setup-deps>
set -u
setup_deps="$1"
. "$(dirname "$0")/test-lib.sh"

mkdir -p "$root/bin"
printf '#!/bin/sh\nexit 1\n' >"$root/bin/dpkg-query"
printf '#!/bin/sh\n"$@"\n' >"$root/bin/sudo"
printf '#!/bin/sh\necho "apt-get $*" >>"%s/marks"\n' "$root" >"$root/bin/apt-get"
chmod 0755 "$root/bin/"*
touch "$root/lock"
holder=""
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$root"' EXIT
hold_lock() {
    rm -f "$root/held"
    python3 -c 'import fcntl, sys, time
lock = open(sys.argv[1], "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(600)' "$root/lock" "$root/held" &
    holder=$!
    while [ ! -e "$root/held" ]; do sleep 0.05; done
}
release_lock() {
    kill "$holder"
    wait "$holder" 2>/dev/null
    holder=""
}
run() {
    rm -f "$root/marks"
    status=0
    env PATH="$root/bin:$PATH" KORVEL_PACKAGE_LOCKS="$root/missing $root/lock" KORVEL_PACKAGE_LOCK_WAIT="$1" \
        bash "$setup_deps" >"$root/out" 2>&1 || status=$?
}

# Held past the limit: refused, naming the holder, and apt never runs.
hold_lock
run 0
[ "$status" = 1 ] || fail "a held lock at the limit: status $status"
grep -q "still held by process $holder (python3) on $root/lock" "$root/out" || fail "no holder named: $(cat "$root/out")"
[ ! -e "$root/marks" ] || fail "apt ran under a held lock: $(cat "$root/marks")"

# Let go while it waits: apt runs, with the rest of the limit for a lock taken in between.
rm -f "$root/out"
(run 600; echo "$status" >"$root/status") &
waiting=$!
until grep -q "waiting up to 600 s for the package lock, held by process $holder (python3)" "$root/out" 2>/dev/null; do
    kill -0 "$waiting" 2>/dev/null || break
    sleep 0.05
done
release_lock
wait "$waiting"
[ "$(cat "$root/status")" = 0 ] || fail "after the lock was let go: status $(cat "$root/status"): $(cat "$root/out")"
grep -q "waiting up to 600 s" "$root/out" || fail "did not say it waits: $(cat "$root/out")"
grep -q '^apt-get -o DPkg::Lock::Timeout=[0-9]* install ' "$root/marks" 2>/dev/null &&
    ! grep -q 'Timeout=600 ' "$root/marks" || fail "apt after the wait: $(cat "$root/marks" 2>/dev/null)"

# Nothing held: no wait, the whole limit for apt.
run 30
[ "$status" = 0 ] || fail "a free lock: status $status: $(cat "$root/out")"
! grep -q waiting "$root/out" || fail "waited for a free lock"
grep -q '^apt-get -o DPkg::Lock::Timeout=30 update' "$root/marks" &&
    grep -q '^apt-get -o DPkg::Lock::Timeout=30 install ' "$root/marks" || fail "apt: $(cat "$root/marks")"

[ "$failures" -eq 0 ] || exit 1
echo "setup-deps: waited for the package lock"
